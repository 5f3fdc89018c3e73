# Each exception class from what causes it: fault rules of hws-sim, a name that does not
# resolve, a port with no listener, a request too long, a connect that is never answered.
import pickle
import select
import socket
import time

import pytest
from conftest import SIM_VERSION

import hwsclient

BPA_LIST = r" \(request: bpaList, virtual port 0x0, minor 0x1a\)"

# fault rule -> class, code, name, message (a regular expression)
FAULTS = [
    ("no_answer", hwsclient.TimedOut, 1206, "HWS_RC_TIMED_OUT", r"no answer header within 300 ms"),
    ("delay_payload,ms=5000", hwsclient.TimedOut, 1206, "HWS_RC_TIMED_OUT",
     r"answer incomplete: 30 of \d+ bytes arrived within 300 ms"),
    ("close_after,bytes=10", hwsclient.ConnectionClosed, 1205, "HWS_RC_CONNECTION_CLOSED",
     r"connection closed by 127\.0\.0\.1:\d+ after 10 of 30 answer bytes"),
    ("reset,bytes=10", hwsclient.ConnectionClosed, 1205, "HWS_RC_CONNECTION_CLOSED",
     r"connection reset by 127\.0\.0\.1:\d+ after 10 of 30 answer bytes"),
    ("wrong,field=correlator", hwsclient.BadResponse, 1202, "HWS_RC_BAD_RESPONSE",
     r'answer rejected: correlator "IwSComm:0:" is not the request\'s "HwSComm:0:"' + BPA_LIST),
    ("hs_error,payload=0102", hwsclient.BadResponse, 1202, "HWS_RC_BAD_RESPONSE",
     r"answer rejected: major 0xb0 \(HS_ERROR\) .*" + BPA_LIST),
    ("failure,rc=HS_MSG_TIME_OUT", hwsclient.FailureAnswer, 1004, "HS_MSG_TIME_OUT",
     r"failure answer of the hardware server: HS_MSG_TIME_OUT \(1004\)" + BPA_LIST),
    ("failure,rc=HS_BAD_VPORT", hwsclient.FailureAnswer, 1003, "HS_BAD_VPORT",
     r"failure answer of the hardware server: HS_BAD_VPORT \(1003\)" + BPA_LIST),
]


@pytest.mark.parametrize("rule, kind, code, name, message", FAULTS, ids=[f[0] for f in FAULTS])
def test_each_fault_raises_its_class(hws_sim_factory, rule, kind, code, name, message):
    sim = hws_sim_factory(faults=[rule])
    with sim.client(timeout=0.3) as client:
        with pytest.raises(kind, match="^" + message + "$") as raised:
            client.bpa_list()
    error = raised.value
    assert isinstance(error, hwsclient.Error)
    assert (error.code, error.name) == (code, name)
    assert str(error) == error.message
    assert hwsclient.code_name(code) == name


PADDED = 5 * b"\0"  # the correlator's 15 compared bytes after "HwSComm:0:"

# fault rule, call -> field, received, expected, request
FACTS = [
    ("wrong,field=vport,value=0x77", lambda c: c.bpa_list(), "port", 0x77, 0, ("bpaList", 0, 26)),
    ("wrong,field=minor", lambda c: c.vk_bpa_list(1), "minor", 53, 54, ("vkBpaList", 0, 53)),
    ("wrong,field=mark", lambda c: c.fsp_list(1), "mark", 0, 0xABABABAB, ("fspList", 0, 32)),
    ("wrong,field=cage", lambda c: c.pass_through(0x101, b"\x01", cage=2), "cage", 3, 2,
     ("passThrough", 0x101, 84)),
    ("wrong,field=correlator", lambda c: c.query(29, 30, 31), "correlator",
     b"IwSComm:0:" + PADDED, b"HwSComm:0:" + PADDED, ("query", 0, 29)),
    ("failure,rc=HS_BAD_VPORT", lambda c: c.pass_through(0x201, b"\x01", newer=True, dca=True),
     None, None, None, ("passThrough", 0x201, 115)),
    ("no_answer", lambda c: c.bpa_list(), None, None, None, None),
]


@pytest.mark.parametrize("rule, call, field, received, expected, sent", FACTS,
                         ids=[f[0] for f in FACTS])
def test_an_error_about_an_answer_has_its_facts(hws_sim_factory, rule, call, field, received,
                                                 expected, sent):
    sim = hws_sim_factory(faults=[rule])
    with sim.client(timeout=0.3) as client, pytest.raises(hwsclient.Error) as raised:
        call(client)
    error = raised.value
    assert (error.field, error.received, error.expected) == (field, received, expected)
    assert error.request == (None if sent is None else hwsclient.SentRequest(*sent))
    if sent is not None:  # the message and the attribute name the request alike
        assert f"(request: {sent[0]}, " in error.message
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.field, copy.received, copy.request) == (field, received, error.request)


def test_a_return_code_above_0x7fffffff_is_the_servers_unsigned_value(hws_sim_factory):
    sim = hws_sim_factory(faults=["failure,rc=0xFFFFFFFE"])
    with sim.client(timeout=5) as client, pytest.raises(hwsclient.FailureAnswer) as raised:
        client.bpa_list()
    assert raised.value.code == 0xFFFFFFFE
    assert hwsclient.code_name(0xFFFFFFFE) == hwsclient.code_name(-2) == raised.value.name


def test_a_name_that_does_not_resolve_is_no_hostname():
    with pytest.raises(hwsclient.NoHostname, match=r'^resolve "no-such-host\.invalid": .+') as e:
        hwsclient.Client("no-such-host.invalid", 1, connect_timeout=5)
    assert (e.value.code, e.value.name) == (1200, "HWS_RC_NO_HOSTNAME")


def test_a_port_without_a_listener_is_no_connection(closed_port):
    with pytest.raises(hwsclient.NoConnection) as raised:
        hwsclient.Client("127.0.0.1", closed_port)
    assert str(raised.value) == f"connect to 127.0.0.1:{closed_port}: Connection refused"
    assert raised.value.code == 1201


def test_a_request_too_long_for_its_header_is_write_failed(hws_sim):
    with hws_sim.client(timeout=5) as client:
        with pytest.raises(hwsclient.WriteFailed, match=r"^request of 65536 payload bytes") as e:
            client.query(29, 30, 31, data=bytes(65536))
        assert e.value.code == 1204
        assert client.query(29, 30, 31, data=bytes(65535)) == SIM_VERSION


def test_a_connect_never_answered_times_out_by_the_connect_timeout():
    with socket.socket() as full:
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        # Connections that the listener never accepts fill its queue; the next one hangs.
        queued = []
        try:
            for _ in range(8):
                waiting = socket.socket()
                waiting.setblocking(False)
                queued.append(waiting)
                waiting.connect_ex(("127.0.0.1", port))
                if not select.select([], [waiting], [], 0.1)[1]:
                    break
            started = time.monotonic()
            with pytest.raises(hwsclient.TimedOut) as raised:
                hwsclient.Client("127.0.0.1", port, connect_timeout=0.3)
            spent = time.monotonic() - started
        finally:
            for waiting in queued:
                waiting.close()
    assert str(raised.value) == f"connect to 127.0.0.1:{port}: no answer within 300 ms"
    assert 0.295 <= spent < 0.3 + 0.7


@pytest.mark.parametrize("kind, builtin", [
    (hwsclient.TimedOut, TimeoutError),
    (hwsclient.NoConnection, ConnectionError),
    (hwsclient.ConnectionClosed, ConnectionError),
])
def test_errors_are_caught_as_the_builtins_of_their_kind(kind, builtin):
    assert issubclass(kind, hwsclient.Error) and issubclass(kind, builtin)
    assert hwsclient.exceptions.TimedOut is hwsclient.TimedOut
    assert not issubclass(hwsclient.FailureAnswer, OSError)


def test_a_timeout_is_a_timeout_error_with_its_facts_after_pickling(hws_sim_factory):
    sim = hws_sim_factory(faults=["no_answer"])
    with sim.client(timeout=0.2) as client, pytest.raises(TimeoutError) as raised:
        client.bpa_list()
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is hwsclient.TimedOut
    assert (copy.code, copy.name, str(copy)) == (1206, "HWS_RC_TIMED_OUT",
                                                 "no answer header within 200 ms")


def test_errors_survive_pickling(closed_port):
    with pytest.raises(ConnectionError) as raised:
        hwsclient.Client("127.0.0.1", closed_port)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is hwsclient.NoConnection
    assert (copy.code, copy.name, copy.message) == (1201, "HWS_RC_NO_CONNECTION", str(raised.value))


def test_every_library_code_has_its_own_exception():
    # 1203 is Python's MemoryError; a code the library does not own is a failure answer.
    for code, kind in [(1200, hwsclient.NoHostname), (1201, hwsclient.NoConnection),
                       (1202, hwsclient.BadResponse), (1203, MemoryError),
                       (1204, hwsclient.WriteFailed), (1205, hwsclient.ConnectionClosed),
                       (1206, hwsclient.TimedOut), (1207, hwsclient.Cancelled),
                       (1003, hwsclient.FailureAnswer)]:
        error = hwsclient._error(code, "what happened")
        assert type(error) is kind, code
        if isinstance(error, hwsclient.Error):
            assert (error.code, error.name) == (code, hwsclient.code_name(code))
