# Each method of hwsclient.Client against hws-sim, with the answers of its default inventory;
# bytes-like inputs, arguments out of range, the timeout, and the connection's life.
import time

import pytest
from conftest import SIM_VERSION, answer_bytes, wait_for

import hwsclient

QUERY_VERSION = (29, 30, 31)
MACHINE = (47, 48, 49)  # the host's machine type and serial number, a triple without a name


def test_each_list_is_the_inventorys(hws_sim, inventory):
    queries = inventory["queries"]
    with hws_sim.client(timeout=5) as client:
        assert client.bpa_list() == answer_bytes(queries["GLOBAL_BPAS"])
        for manager in ("1", "2"):
            assert client.vk_bpa_list(int(manager)) == answer_bytes(queries["VK_BPAS"][manager])
            assert client.fsp_list(int(manager)) == answer_bytes(queries["FSPS"][manager])
        assert client.vk_bpa_list(7) == b""  # a connection manager with nothing: empty
        assert client.query(*QUERY_VERSION) == SIM_VERSION
        assert client.query(*MACHINE, data=b"\x00\x01") == answer_bytes(queries["47"])


@pytest.mark.parametrize(
    "port, command, options, status, data",
    [
        (0x0101, b"\x01", {}, 0, b"frame=1 side=A power=on"),
        (0x0101, b"\x02", {}, 6, b""),  # a status of the assembly's own, no data
        (0x0102, b"\x07\x08", {}, 0, b"\x07\x08"),  # any other command is echoed
        (0x0101, b"\x01", {"data_expected": False}, 0, b""),
        (0x0101, b"\x01", {"cage": 3}, 0, b"frame=1 side=A power=on"),
        (0x0201, b"\x01", {"newer": True, "dca": True}, 0, b"frame=1 side=A power=on"),
        (0x0202, b"\x01", {"newer": True}, 0, b"frame=1 side=B power=on"),
        (0x0211, b"\xaa" * 1000, {"newer": True, "dca": True}, 0, b"\xaa" * 1000),
    ],
)
def test_pass_through(hws_sim, port, command, options, status, data):
    with hws_sim.client(timeout=5) as client:
        reply = client.pass_through(port, command, **options)
    assert reply == hwsclient.PassThruReply(status, data)
    assert (reply.status, reply.data) == (status, data)
    assert isinstance(reply.data, bytes)


@pytest.mark.parametrize(
    "data",
    [b"\x05\x06\x07", bytearray(b"\x05\x06\x07"), memoryview(b"\x05\x06\x07"),
     memoryview(b"\x00\x05\x06\x07\x00")[1:4]],
    ids=["bytes", "bytearray", "memoryview", "memoryview slice"],
)
def test_data_may_be_any_contiguous_bytes_like_object(hws_sim, data):
    with hws_sim.client(timeout=5) as client:
        assert client.pass_through(0x0102, data) == (0, b"\x05\x06\x07")
        assert client.query(*QUERY_VERSION, data=data) == SIM_VERSION


@pytest.mark.parametrize(
    "data", ["text", None, 5, memoryview(b"abcdef")[::2]], ids=["str", "None", "int", "strided"]
)
def test_data_that_is_not_bytes_is_refused_before_anything_is_sent(hws_sim, data):
    with hws_sim.client(timeout=5) as client:
        with pytest.raises(TypeError, match="bytes-like"):
            client.pass_through(0x0102, data)
        with pytest.raises(TypeError, match="bytes-like"):
            client.query(*QUERY_VERSION, data=data)
    assert hws_sim.counters()["requests"] == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.vk_bpa_list(-1), r"connection_manager must be in range\(0, 4294967296\), not -1"),
        (lambda c: c.fsp_list(2**32), r"connection_manager must be in range\(0, 4294967296\)"),
        (lambda c: c.query(256, 30, 31), r"request must be in range\(0, 256\), not 256"),
        (lambda c: c.query(29, 30, -1), r"failure must be in range\(0, 256\)"),
        (lambda c: c.pass_through(2**64, b""), r"port must be in range\(0, 4294967296\)"),
        (lambda c: c.pass_through(1, b"", cage=256), r"cage must be in range\(0, 256\)"),
    ],
)
def test_numbers_out_of_range_are_refused(hws_sim, call, message):
    with hws_sim.client(timeout=5) as client, pytest.raises(ValueError, match=message):
        call(client)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"port": 65536}, r"port must be in range\(0, 65536\), not 65536"),
        ({"port": -1}, r"port must be in range\(0, 65536\)"),
        ({"timeout": 0}, r"timeout must be a positive number of seconds or None, not 0\.0"),
        ({"timeout": -2.5}, r"timeout must be a positive number"),
        ({"timeout": float("nan")}, r"timeout must be a positive number"),
        ({"connect_timeout": 0}, r"connect_timeout must be a positive number"),
    ],
)
def test_the_constructor_refuses_what_cannot_be_meant(hws_sim, options, message):
    with pytest.raises(ValueError, match=message):
        hwsclient.Client(**{"host": hws_sim.host, "port": hws_sim.port, **options})
    assert hws_sim.counters()["connections"] == 0


def test_the_timeout_is_read_and_set_in_seconds(hws_sim):
    hws_sim.add_fault("delay_header,ms=2000,minor=QUERY_GLOBAL_BPAS_REQUEST")
    with hws_sim.client(timeout=5) as client:
        assert client.timeout == 5.0
        client.timeout = 0.25
        assert client.timeout == 0.25
        client.timeout = 0.0001  # counted in whole milliseconds, rounded up
        assert client.timeout == 0.001
        client.timeout = 0.25
        started = time.monotonic()
        with pytest.raises(hwsclient.TimedOut, match="^no answer header within 250 ms$"):
            client.bpa_list()
        spent = time.monotonic() - started
        assert 0.245 <= spent < 0.25 + 0.7
        with pytest.raises(ValueError):
            client.timeout = -1
        assert client.timeout == 0.25
        # The timed-out call closed the stream; the next call connects again.
        assert client.vk_bpa_list(1).startswith(b"frame=1")
    assert hws_sim.counters()["connections"] == 2


@pytest.mark.parametrize("value", [None, float("inf"), 1e300])
def test_none_is_no_limit(hws_sim, value):
    hws_sim.add_fault("delay_header,ms=300")
    with hwsclient.Client(hws_sim.host, hws_sim.port, timeout=value, connect_timeout=value) as c:
        assert c.timeout is None
        assert c.bpa_list().startswith(b"frame=1")
        c.timeout = 2
        assert c.timeout == 2.0
        c.timeout = value
        assert c.timeout is None


def test_a_failure_answer_leaves_the_connection_open(hws_sim):
    hws_sim.add_fault("failure,rc=HS_BAD_VPORT,nth=1")
    with hws_sim.client(timeout=5) as client:
        with pytest.raises(hwsclient.FailureAnswer):
            client.bpa_list()
        assert client.bpa_list().startswith(b"frame=1")
    assert hws_sim.counters()["connections"] == 1


def test_the_context_manager_closes_the_connection(hws_sim):
    with hws_sim.client(timeout=5) as client:
        assert isinstance(client, hwsclient.Client)
        client.bpa_list()
        assert hws_sim.counters()["open"] == 1
        assert repr(client) == f"<hwsclient.Client {hws_sim.host}:{hws_sim.port}>"
    wait_for(lambda: hws_sim.counters()["open"] == 0)
    assert repr(client) == f"<hwsclient.Client {hws_sim.host}:{hws_sim.port} closed>"
    with pytest.raises(hwsclient.NoConnection, match="^the client is closed$"):
        client.bpa_list()
    client.close()  # again: nothing
    assert hws_sim.counters()["connections"] == 1


def test_an_exception_in_the_block_closes_and_passes_on(hws_sim):
    with pytest.raises(KeyError):
        with hws_sim.client(timeout=5) as client:
            raise KeyError("the caller's")
    with pytest.raises(hwsclient.NoConnection):
        client.fsp_list(1)
    wait_for(lambda: hws_sim.counters()["open"] == 0)


def test_a_client_let_go_closes_its_connection(hws_sim):
    client = hws_sim.client(timeout=5)
    client.bpa_list()
    del client
    wait_for(lambda: hws_sim.counters()["open"] == 0)


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda s: hwsclient.Client("127.0.0.1\0junk", s.port), ValueError,
         r"host must not hold a NUL character, not '127\.0\.0\.1\\x00junk'"),
        (lambda s: hwsclient.Client(s.host, True), TypeError, "port must be an integer, not bool"),
        (lambda s: hwsclient.Client(s.host, s.port, timeout=True), TypeError,
         "timeout must be a number of seconds or None, not bool"),
        (lambda s: hwsclient.Client(s.host, s.port, connect_timeout="5"), TypeError,
         "connect_timeout must be a number of seconds or None, not str"),
        (lambda s: s.client().pass_through(0x0101, b"\x01", newer=None), TypeError, ""),
        (lambda s: s.client().pass_through(0x0101, b"\x01", data_expected=1), TypeError, ""),
        (lambda s: s.client().pass_through(0x0101, b"\x01", cage=False), TypeError,
         "cage must be an integer, not bool"),
        (lambda s: s.client().fsp_list(True), TypeError, "connection_manager must be an integer"),
        (lambda s: hwsclient.Request.pass_through(0x0101, b"", dca=None), TypeError, ""),
        (lambda s: s.client().pipeline([], True), TypeError, "depth must be an integer"),
        (lambda s: s.client().pipeline([], 1, raise_on_error=None), TypeError, ""),
    ],
    ids=["NUL in host", "port True", "timeout True", "timeout str", "newer None",
         "data_expected 1", "cage False", "manager True", "Request dca None", "depth True",
         "raise_on_error None"],
)
def test_a_bool_or_none_where_it_cannot_be_meant_is_refused(hws_sim, make, kind, message):
    with pytest.raises(kind, match=message):
        make(hws_sim)
    assert hws_sim.counters()["requests"] == 0


def test_where_it_connects_is_readable(hws_sim):
    with hwsclient.Client(hws_sim.host, hws_sim.port, timeout=2, connect_timeout=None) as client:
        assert (client.host, client.port) == (hws_sim.host, hws_sim.port)
        assert (client.timeout, client.connect_timeout) == (2.0, None)
        with pytest.raises(AttributeError):
            client.port = 1
    assert hws_sim.client().connect_timeout == 5.0
