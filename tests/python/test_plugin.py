# The plugin hwsclient.testing: its simulator's control socket, options and log, and how a
# simulator that does not start or that dies is reported (through pytest's own pytester).
import pytest
from conftest import wait_for

import hwsclient
from hwsclient.testing import ControlError, HwsSim, SimError


def test_rules_are_added_removed_and_cleared_while_it_runs(hws_sim):
    with hws_sim.client(timeout=5) as client:
        late = hws_sim.add_fault("failure,rc=HS_BAD_VPORT,minor=QUERY_GLOBAL_BPAS_REQUEST")
        other = hws_sim.add_fault("failure,rc=HS_MSG_TIME_OUT,minor=QUERY_FSPS_REQUEST")
        assert other > late
        with pytest.raises(hwsclient.FailureAnswer, match="HS_BAD_VPORT"):
            client.bpa_list()
        hws_sim.remove_fault(late)
        assert client.bpa_list().startswith(b"frame=1")
        with pytest.raises(hwsclient.FailureAnswer, match="HS_MSG_TIME_OUT"):
            client.fsp_list(1)
        assert hws_sim.clear_faults() == 1
        assert client.fsp_list(1).startswith(b"frame=1")
    with pytest.raises(ControlError):
        hws_sim.remove_fault(late)  # gone already


def test_the_control_socket_counts_and_refuses_bad_rules(hws_sim):
    with hws_sim.client(timeout=5) as client:
        client.bpa_list()
        client.fsp_list(2)
    # Answers are counted once out, and the close once seen: after the client has them.
    wait_for(lambda: [hws_sim.counters()[k] for k in ("answers", "open")] == [2, 0])
    counters = hws_sim.counters()
    assert (counters["requests"], counters["connections"]) == (2, 1)
    with pytest.raises(ControlError, match="nosuch"):
        hws_sim.add_fault("nosuch,ms=1")
    assert hws_sim.clear_faults() == 0


def test_the_log_holds_what_it_wrote(hws_sim):
    with hws_sim.client(timeout=5) as client:
        client.bpa_list()
    assert f"hws-sim: listening on 127.0.0.1:{hws_sim.port}" in hws_sim.log
    # Its line of an exchange may follow the answer: once stopped, the log is whole.
    assert hws_sim.stop() == 0
    assert hws_sim.stop() == 0  # again: the same status
    assert " #1 major=0x10 minor=0x1a " in hws_sim.log
    assert "hws-sim: served 1 connection(s)" in hws_sim.log


def test_start_up_faults_config_and_options(hws_sim_factory):
    config = {
        "queries": {"VERSION": {"text": "lab 2.0"}},
        "vports": {"0x0300": {"generation": "older"}},
    }
    sim = hws_sim_factory(faults=["failure,rc=HS_BAD_VPORT,nth=2"], config=config,
                          args=["--quiet"])
    with sim.client(timeout=5) as client:
        assert client.query(29, 30, 31) == b"lab 2.0"
        with pytest.raises(hwsclient.FailureAnswer, match="HS_BAD_VPORT"):
            client.pass_through(0x0300, b"\x09")
        assert client.pass_through(0x0300, b"\x09") == (0, b"\x09")
    assert "#1 major" not in sim.log  # --quiet


def test_a_recording_is_replayed(hws_sim_factory, tmp_path):
    record = tmp_path / "record.jsonl"
    recorder = hws_sim_factory(args=["--record", str(record)])
    with recorder.client(timeout=5) as client:
        listing = client.bpa_list()
        reply = client.pass_through(0x0101, b"\x01")
    assert recorder.stop() == 0
    player = hws_sim_factory(replay=record)
    with player.client(timeout=5) as client:
        assert client.bpa_list() == listing
        assert client.pass_through(0x0101, b"\x01") == reply
        with pytest.raises(hwsclient.FailureAnswer, match="HS_INVALID_MINOR_OPCODE"):
            client.fsp_list(1)  # never recorded


def test_it_listens_where_args_say(hws_sim_factory):
    sim = hws_sim_factory(args=["--listen", "[::1]:0"])
    assert sim.host == "::1" and sim.port > 0
    with sim.client(timeout=5) as client:
        assert client.bpa_list().startswith(b"frame=1")
        assert repr(client) == f"<hwsclient.Client [::1]:{sim.port}>"


def test_restart_comes_back_on_its_address_with_its_start_up_rules(hws_sim_factory):
    sim = hws_sim_factory(faults=["failure,rc=HS_BAD_VPORT,minor=QUERY_FSPS_REQUEST"])
    added = sim.add_fault("delay_header,ms=1")
    assert [(r["from"], r["id"]) for r in sim.list_faults()] == [("--fault", 1), ("control", added)]
    with sim.client(timeout=5) as client:
        client.bpa_list()
    address, pid = sim.address, sim.pid
    sim.restart()
    assert (sim.address, sim.running, sim.status) == (address, True, None)
    assert sim.pid != pid
    assert [r["rule"] for r in sim.list_faults()] == ["failure,minor=QUERY_FSPS_REQUEST,rc=1003"]
    assert sim.counters()["requests"] == 0
    with sim.client(timeout=5) as client, pytest.raises(hwsclient.FailureAnswer):
        client.fsp_list(1)


def test_hws_sim_serves_a_script_without_pytest(monkeypatch, tmp_path):
    with HwsSim(args=["--quiet"]) as sim:
        with sim.client(timeout=5) as client:
            assert client.bpa_list().startswith(b"frame=1")
        sim.add_fault("failure,rc=HS_BAD_VPORT")
        sim.reset()  # the rules added go, the counters count from zero
        assert sim.list_faults() == [] and sim.counters()["requests"] == 0
    assert sim.status == 0 and not sim.running
    monkeypatch.setenv("HWS_SIM", str(tmp_path / "no-such-sim"))
    with pytest.raises(SimError, match="hws-sim did not start: .*no-such-sim.*No such file"):
        HwsSim()


# The inner test files below run in a pytest session of their own, as a user's would.
def run_inner(pytester, source):
    pytester.makepyfile(test_inner=source)
    return pytester.runpytest_inprocess("-p", "hwsclient.testing", "-p", "no:cacheprovider")


def test_a_simulator_that_does_not_start_is_an_error_that_says_why(pytester):
    result = run_inner(pytester, """
        import pytest

        @pytest.fixture
        def lab(hws_sim_factory):
            return hws_sim_factory(config={"vports": {"0x0101": {"generation": "old"}}})

        def test_it(lab):
            pass
    """)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines([
        "*hws-sim did not start: *--config *config.json exited with status 2 before it listened*",
        '*vports.0x0101.generation: must be "older" or "newer", not "old"*',
    ])


def test_a_missing_simulator_is_an_error_that_names_it(pytester, monkeypatch):
    monkeypatch.setenv("HWS_SIM", str(pytester.path / "no-such-sim"))
    result = run_inner(pytester, "def test_it(hws_sim):\n    pass\n")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*hws-sim did not start: *no-such-sim*No such file*"])


@pytest.mark.parametrize("reaped", [True, False], ids=["reaped", "just killed"])
def test_a_simulator_that_dies_during_the_test_fails_it_at_teardown(pytester, reaped):
    result = run_inner(pytester, f"""
        import os, signal

        def test_it(hws_sim):
            os.kill(hws_sim.pid, signal.SIGKILL)
            if {reaped}:
                hws_sim._process.wait()
    """)
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*hws-sim 127.0.0.1:* exited during the test (status -9)*"])


def test_one_simulator_serves_the_run_reset_for_each_test(pytester):
    pytester.makeconftest("""
        import pytest

        @pytest.fixture(scope="session")
        def hws_sim_args():
            return {"faults": ["failure,rc=HS_BAD_VPORT,minor=QUERY_FSPS_REQUEST"]}
    """)
    result = run_inner(pytester, """
        import os, signal
        import pytest
        import hwsclient

        seen = []

        @pytest.mark.parametrize("turn", range(3))
        def test_it(hws_sim_shared, turn):
            sim = hws_sim_shared
            assert [r["from"] for r in sim.list_faults()] == ["--fault"]
            assert sim.counters()["requests"] == 0
            with sim.client(timeout=5) as client:
                with pytest.raises(hwsclient.FailureAnswer):
                    client.fsp_list(1)
                sim.add_fault("failure,rc=HS_MSG_TIME_OUT")
                with pytest.raises(hwsclient.FailureAnswer, match="HS_MSG_TIME_OUT"):
                    client.bpa_list()
            seen.append(sim.pid)
            if turn == 1:
                os.kill(sim.pid, signal.SIGKILL)

        def test_after(hws_sim_session):
            assert seen[0] == seen[1] != hws_sim_session.pid  # started again after the kill
    """)
    result.assert_outcomes(passed=4, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_it?1?*",
                                 "*hws-sim 127.0.0.1:* exited during the test (status -9)*"])
