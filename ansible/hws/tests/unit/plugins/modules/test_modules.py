# The modules run with their arguments against hws-sim: what each returns, check mode (what is
# sent and what is not, from the simulator's own counters), failures with their facts, a
# timeout that holds, and a missing package named with the interpreter.
import sys
import time

import pytest

from ansible_collections.hwsclient.hws.plugins.module_utils import hws
from ansible_collections.hwsclient.hws.plugins.modules import hws_batch, hws_info, hws_passthru, hws_query, hws_wait

# The simulator answers the version query with its own version, the project's.
SIM_VERSION = "hws-sim " + hws.hwsclient.__version__


def at(sim, **args):
    return dict(args, host=sim.host, port=sim.port)


def test_info_asks_everything_on_one_connection(run_module, hws_sim):
    result = run_module(
        hws_info,
        at(hws_sim, lists=["bpas", "vk_bpas", "fsps"], connection_managers=[1, 2], queries=["version", "GLOBAL_IPS"]),
        check_mode=True,
    )
    hws_result = result["hws"]
    assert not result["changed"] and "failed" not in result
    assert hws_result["bpas"]["text"].startswith("frame=1 side=A vport=0x0101 ip=192.0.2.11\n")
    assert hws_result["vk_bpas"]["2"]["text"].startswith("frame=2 side=A vport=0x0211")
    assert hws_result["fsps"]["1"]["length"] == len(bytes.fromhex(hws_result["fsps"]["1"]["hex"]))
    assert hws_result["queries"] == {
        "version": dict(length=len(SIM_VERSION), hex=SIM_VERSION.encode().hex(), text=SIM_VERSION),
        "GLOBAL_IPS": dict(length=0, hex="", text=""),
    }
    counters = hws_sim.counters()
    assert (counters["requests"], counters["connections"]) == (7, 1)


@pytest.mark.parametrize(
    "args, problem",
    [
        (dict(queries=["version", "power"]), "unknown query name 'power'; hwsclient.QUERIES holds the names"),
        (dict(lists=["fsps"]), "lists fsps needs connection_managers"),
        (dict(timeout=0), "timeout must be a positive number of seconds, not 0.0"),
    ],
)
def test_info_refuses_bad_options_before_sending(run_module, hws_sim, args, problem):
    result = run_module(hws_info, at(hws_sim, **args))
    assert result["failed"] and result["msg"] == problem
    assert hws_sim.counters()["requests"] == 0


def test_a_query_by_name_or_minors_with_data(run_module, hws_sim):
    by_name = run_module(hws_query, at(hws_sim, name="vk-bpas", data="01 00 00 00"))
    by_minors = run_module(hws_query, at(hws_sim, minors=[53, 54, 55], data="0x01,0x00,0x00,0x00"))
    assert by_name == by_minors
    assert by_name["text"].startswith("frame=1 side=A vport=0x0201") and not by_name["changed"]


def test_a_failure_answer_is_a_failed_result_with_its_request(run_module, hws_sim):
    result = run_module(hws_passthru, at(hws_sim, vport=0x0999, command="01", changes=False))
    assert result["failed"] and result["sent"]
    assert result["msg"].startswith("%d HS_BAD_VPORT: " % result["rc"])
    assert result["request"] == dict(method="passThrough", port=0x0999, minor=84)


@pytest.mark.parametrize(
    "args, check_mode, sent, changed",
    [
        (dict(changes=True), True, False, True),
        (dict(changes=False), True, True, False),
        (dict(changes=True), False, True, True),
    ],
)
def test_check_mode_sends_only_reads(run_module, hws_sim, args, check_mode, sent, changed):
    result = run_module(hws_passthru, at(hws_sim, vport=0x0101, command="01", **args), check_mode=check_mode)
    assert (result["sent"], result["changed"]) == (sent, changed)
    assert hws_sim.counters()["requests"] == (1 if sent else 0)
    if sent:
        assert (result["status"], result["text"]) == (0, "frame=1 side=A power=on")


def test_a_status_outside_expect_status_fails_with_it(run_module, hws_sim):
    refused = run_module(hws_passthru, at(hws_sim, vport=0x0101, command="02"))
    assert refused["failed"] and refused["status"] == 6 and refused["changed"]
    assert refused["msg"] == "status 6 of virtual port 0x101 is not in expect_status [0]"
    assert not run_module(hws_passthru, at(hws_sim, vport=0x0101, command="02", expect_status=[0, 6])).get("failed")


def test_a_batch_keeps_order_errors_and_check_mode(run_module, hws_sim):
    requests = [
        dict(kind="bpas"),
        dict(kind="passthru", vport=0x0102, command="0a0b"),
        dict(kind="query", name="version"),
        dict(kind="passthru", vport=0x0999, command="01", changes=False),
        dict(kind="passthru", vport=0x0201, command="01", newer=True, dca=True, changes=False),
    ]
    normal = run_module(hws_batch, at(hws_sim, requests=requests, depth=3, fail_on_error=False))
    assert normal["changed"] and normal["failures"] == 1 and not normal["failed"]
    results = normal["results"]
    assert [r["kind"] for r in results] == ["bpas", "passthru", "query", "passthru", "passthru"]
    assert (results[1]["sent"], results[1]["status"], results[1]["hex"]) == (True, 0, "0a0b")
    assert results[2]["text"] == SIM_VERSION
    assert results[3]["failed"] and results[3]["rc_name"] == "HS_BAD_VPORT"
    assert results[4]["text"] == "frame=1 side=A power=on"
    assert hws_sim.counters()["requests"] == 5

    checked = run_module(hws_batch, at(hws_sim, requests=requests), check_mode=True)
    assert checked["failed"] and checked["msg"].startswith("1 of 5 requests failed; the first: ")
    assert checked["results"][1] == dict(kind="passthru", sent=False, check_mode_skipped=True)
    assert hws_sim.counters()["requests"] == 5 + 4


@pytest.mark.parametrize(
    "request_options, problem",
    [
        (dict(kind="bpas", connection_manager=1), "requests[1]: connection_manager does not apply to a request of kind bpas"),
        (dict(kind="passthru", vport=1, command="xyz"), "requests[1]: command: 'xyz' is not hex bytes (write them as 0a0b, 0a 0b or 0x0a,0x0b)"),
    ],
)
def test_a_batch_refuses_a_bad_request_before_sending_any(run_module, hws_sim, request_options, problem):
    result = run_module(hws_batch, at(hws_sim, requests=[dict(kind="bpas"), request_options]))
    assert result["failed"] and result["msg"] == problem
    assert hws_sim.counters()["requests"] == 0


def test_the_timeout_holds_against_a_server_that_does_not_answer(run_module, hws_sim_factory):
    sim = hws_sim_factory(faults=["no_answer"])
    started = time.monotonic()
    result = run_module(hws_info, at(sim, timeout=0.5))
    took = time.monotonic() - started
    assert result["failed"] and result["rc_name"] == "HWS_RC_TIMED_OUT"
    assert result["msg"] == "1206 HWS_RC_TIMED_OUT: no answer header within 500 ms"
    assert 0.5 <= took < 1.5


def test_wait_until_answered_or_its_timeout(run_module, hws_sim, closed_port):
    answered = run_module(hws_wait, at(hws_sim, timeout=5))
    assert answered["attempts"] == 1 and not answered.get("failed")
    started = time.monotonic()
    gave_up = run_module(hws_wait, dict(port=closed_port, timeout=1, sleep=0.2))
    assert time.monotonic() - started < 2
    assert gave_up["failed"] and gave_up["rc"] == 1201 and gave_up["attempts"] >= 3
    assert gave_up["msg"].endswith("(no answer within 1 s, %d attempts)" % gave_up["attempts"])


def test_without_the_package_the_failure_names_it_and_the_interpreter(run_module, monkeypatch):
    monkeypatch.setattr(hws, "hwsclient", None)
    monkeypatch.setattr(hws, "IMPORT_ERROR", "Traceback: No module named 'hwsclient'")
    result = run_module(hws_query, dict(name="version"))
    assert result["failed"]
    assert "Failed to import the required Python library (hwsclient)" in result["msg"]
    assert "Python %s" % sys.executable in result["msg"]
    assert "python3-hwsclient, built for /usr/bin/python3" in result["msg"]
