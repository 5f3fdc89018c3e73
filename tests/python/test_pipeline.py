# Client.pipeline against hws-sim: each result is what its single call returns or raises, in
# the order of the requests, whatever order the answers come in; a failure among successes;
# the arguments checked before anything is sent.
import re
import time

import pytest
from conftest import SIM_VERSION, answer_bytes

import hwsclient
from hwsclient import Request

VERSION = (29, 30, 31)
UNKNOWN_PORT = 0x0999  # no assembly there: a failure answer, HS_BAD_VPORT

# Each of the five kinds, as a Request and as the single call that it stands for.
CALLS = [
    (Request.bpa_list(), lambda c: c.bpa_list()),
    (Request.vk_bpa_list(1), lambda c: c.vk_bpa_list(1)),
    (Request.fsp_list(2), lambda c: c.fsp_list(2)),
    (Request.query(*VERSION, data=bytearray(b"\x01")), lambda c: c.query(*VERSION, b"\x01")),
    (Request.pass_through(0x0101, b"\x01"), lambda c: c.pass_through(0x0101, b"\x01")),
    (Request.pass_through(0x0201, memoryview(b"\x01"), newer=True, dca=True),
     lambda c: c.pass_through(0x0201, b"\x01", newer=True, dca=True)),
    (Request.pass_through(0x0102, b"\x07\x08", cage=3, data_expected=False),
     lambda c: c.pass_through(0x0102, b"\x07\x08", cage=3, data_expected=False)),
]


def single(client, call):
    """What a single call returns, or the exception it raises."""
    try:
        return call(client)
    except hwsclient.Error as error:
        return error


def facts(error):
    # The message of a stream failure is the batch's own ("with 1 requests in flight"); a
    # failure answer's and a rejected answer's are the single call's, but for the correlator's
    # number, which counts the connection's requests.
    message = None
    if isinstance(error, (hwsclient.FailureAnswer, hwsclient.BadResponse)):
        message = re.sub(r"Comm:\d+:", "Comm:N:", error.message)
    return error.code, error.name, message, error.field, error.request


def same(result, expected):
    if isinstance(expected, hwsclient.Error):
        assert type(result) is type(expected)
        assert facts(result) == facts(expected)
    else:
        assert type(result) is type(expected)
        assert result == expected


@pytest.mark.parametrize("depth", [1, 4, 64])
def test_each_result_is_its_single_calls_in_request_order(hws_sim, depth):
    with hws_sim.client(timeout=5) as client:
        expected = [single(client, call) for _, call in CALLS]
        results = client.pipeline([request for request, _ in CALLS] * 3, depth)
    assert len(results) == 3 * len(CALLS)
    for result, wanted in zip(results, expected * 3):
        same(result, wanted)
    assert isinstance(results[4], hwsclient.PassThruReply)


def test_batches_in_a_row_on_one_client_each_return_their_own_results(hws_sim):
    # The Client reads each batch's answers into the buffers of the last batch's: a reply
    # never shows bytes of the one before it, whatever their lengths and kinds.
    with hws_sim.client(timeout=5) as client:
        expected = [single(client, call) for _, call in CALLS]
        kept = client.pipeline([request for request, _ in CALLS] * 2, 4)
        for start in (3, 1, 0):
            order = list(range(start, len(CALLS))) + list(range(start))
            results = client.pipeline([CALLS[i][0] for i in order], 4)
            for result, i in zip(results, order):
                same(result, expected[i])
    for result, wanted in zip(kept, expected * 2):
        same(result, wanted)


def test_answers_out_of_order_come_back_in_request_order(hws_sim_factory, inventory):
    # The first request's answer is the latest: --concurrent sends the others before it.
    sim = hws_sim_factory(args=["--concurrent"], faults=[
        "delay_header,ms=900,nth=1", "delay_header,ms=600,nth=2", "delay_header,ms=300,nth=3"])
    requests = [Request.fsp_list(1), Request.fsp_list(2), Request.query(*VERSION),
                Request.pass_through(0x0102, b"\x05")]
    with sim.client(timeout=5) as client:
        started = time.monotonic()
        results = hwsclient.pipeline(client, requests, 4)
        spent = time.monotonic() - started
    fsps = inventory["queries"]["FSPS"]
    assert results == [answer_bytes(fsps["1"]), answer_bytes(fsps["2"]), SIM_VERSION,
                       (0, b"\x05")]
    # All four were in flight at once: one after the other would take 1.8 s.
    assert spent < 1.6
    assert sim.counters()["connections"] == 1


# The requests of a batch with a failure among them, as Requests and as single calls.
BATCH = [
    (Request.bpa_list(), lambda c: c.bpa_list()),
    (Request.pass_through(0x0102, b"\x01"), lambda c: c.pass_through(0x0102, b"\x01")),
    (Request.query(*VERSION), lambda c: c.query(*VERSION)),
    (Request.pass_through(UNKNOWN_PORT, b"\x01"), lambda c: c.pass_through(UNKNOWN_PORT, b"\x01")),
    (Request.fsp_list(1), lambda c: c.fsp_list(1)),
]
# faults, depth -> the classes of the results of BATCH (None for a success)
FAILURES = [
    ([], 4, [None, None, None, hwsclient.FailureAnswer, None]),
    (["failure,rc=HS_MSG_TIME_OUT,vport=0x0102"], 4,
     [None, hwsclient.FailureAnswer, None, hwsclient.FailureAnswer, None]),
    # Stream failures: what was not yet written goes on on a new connection.
    (["close_after,bytes=10,vport=0x0102"], 1,
     [None, hwsclient.ConnectionClosed, None, hwsclient.FailureAnswer, None]),
    (["wrong,field=correlator,vport=0x0102"], 1,
     [None, hwsclient.BadResponse, None, hwsclient.FailureAnswer, None]),
]


@pytest.mark.parametrize("faults, depth, kinds", FAILURES,
                         ids=["failure answer", "fault rule", "closed", "wrong answer"])
def test_a_failure_among_successes_is_its_single_calls_exception(
        hws_sim_factory, faults, depth, kinds):
    sim = hws_sim_factory(faults=faults)
    with sim.client(timeout=5) as client:
        expected = [single(client, call) for _, call in BATCH]
        results = client.pipeline([request for request, _ in BATCH], depth)
    assert [type(r) if isinstance(r, BaseException) else None for r in results] == kinds
    for result, wanted in zip(results, expected):
        same(result, wanted)
    assert results[3].name == "HS_BAD_VPORT"


def test_raise_on_error_raises_the_first_failure_once_every_answer_is_in(hws_sim_factory):
    sim = hws_sim_factory(faults=["failure,rc=HS_MSG_TIME_OUT,vport=0x0102"])
    requests = [request for request, _ in BATCH]
    with sim.client(timeout=5) as client:
        with pytest.raises(hwsclient.FailureAnswer) as raised:
            client.pipeline(requests, 4, raise_on_error=True)
        assert (raised.value.index, raised.value.name) == (1, "HS_MSG_TIME_OUT")
        assert "request 1 of the batch" in raised.value.__notes__
        assert sim.counters()["requests"] == len(requests)  # the later ones went out too
        # Without failures, the list; raise_on_error=False keeps them in it.
        ok = client.pipeline([requests[0], requests[2]], 4, raise_on_error=True)
        assert ok[0].startswith(b"frame=1")
        results = hwsclient.pipeline(client, requests, 4)
    assert [type(r) for r in results][1] is hwsclient.FailureAnswer and results[1].index is None


@pytest.mark.parametrize("depth", [1, 4])
def test_a_request_too_long_fails_at_once(hws_sim, depth):
    # Its turn comes, it fails with 1204, and the batch does not wait for an answer to it.
    too_long = Request.query(*VERSION, data=bytes(70000))
    with hws_sim.client(timeout=2) as client:
        started = time.monotonic()
        results = client.pipeline([Request.query(*VERSION), too_long, too_long], depth)
        spent = time.monotonic() - started
    assert results[0] == SIM_VERSION
    assert [type(r) for r in results[1:]] == [hwsclient.WriteFailed] * 2
    assert "70000 payload bytes" in str(results[1])
    assert spent < 1.0


def test_a_closed_client_fails_each_request(hws_sim):
    client = hws_sim.client(timeout=5)
    client.close()
    results = client.pipeline([Request.bpa_list(), Request.fsp_list(1)], 2)
    assert [type(r) for r in results] == [hwsclient.NoConnection] * 2
    assert str(results[0]) == "the client is closed"
    assert client.pipeline([], 1) == []


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda c: c.pipeline([Request.bpa_list()], 0), ValueError, "depth must be at least 1"),
        (lambda c: c.pipeline([Request.bpa_list()], -1), ValueError, "depth must be in range"),
        (lambda c: c.pipeline([Request.bpa_list(), "bpa_list"], 1), TypeError,
         "requests must be hwsclient.Request values, not str"),
        (lambda c: c.pipeline(None, 1), TypeError, ""),
        (lambda c: Request.fsp_list(2**32), ValueError, "connection_manager must be in range"),
        (lambda c: Request.query(256, 0, 0), ValueError, "request must be in range"),
        (lambda c: Request.query(*VERSION, data="text"), TypeError, "data must be a bytes-like"),
        (lambda c: Request.pass_through(0x0101, b"", cage=256), ValueError, "cage must be in"),
    ],
    ids=["depth 0", "depth negative", "not a Request", "not iterable", "manager", "minor",
         "str data", "cage"],
)
def test_bad_arguments_raise_before_anything_is_sent(hws_sim, make, kind, message):
    with hws_sim.client(timeout=5) as client:
        with pytest.raises(kind, match=message):
            make(client)
    assert hws_sim.counters()["requests"] == 0
