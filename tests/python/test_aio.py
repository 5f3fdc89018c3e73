# hwsclient.aio against hws-sim: what the sync Client gives, many calls at once, cancellation
# that leaves nothing behind, deadlines, connections replaced, the end of the client.
import asyncio
import os
import subprocess
import sys
import time

import pytest

import hwsclient
import hwsclient.aio

pytestmark = pytest.mark.asyncio

CALLS = [
    ("bpa_list", ()),
    ("vk_bpa_list", (1,)),
    ("fsp_list", (1,)),
    ("query_named", ("version",)),
    ("query", (0x01, 0x02, 0x03, b"\x01")),
    ("pass_through", (0x0101, b"\x01")),
    ("pass_through", (0x0211, b"\xaa" * 1000, 0, True, True, True)),
    ("pass_through", (0x10000, b"\x01")),  # a failure answer, with its facts
]


def outcome(call):
    try:
        return call()
    except hwsclient.Error as error:
        return type(error), error.code, str(error), error.request


async def async_outcome(call):
    try:
        return await call()
    except hwsclient.Error as error:
        return type(error), error.code, str(error), error.request


@pytest.mark.parametrize("method, args", CALLS)
async def test_each_call_gives_what_the_sync_clients_gives(hws_sim, method, args):
    with hws_sim.client(timeout=5) as sync:
        expected = outcome(lambda: getattr(sync, method)(*args))
    async with hwsclient.aio.Client(hws_sim.host, hws_sim.port, timeout=5) as client:
        got = await async_outcome(lambda: getattr(client, method)(*args))
    assert got == expected
    assert type(got) is type(expected)


async def test_gather_spreads_over_connections_times_places(hws_sim_factory):
    sim = hws_sim_factory(args=["--concurrent"])
    async with hwsclient.aio.Client(sim.host, sim.port, max_in_flight=4, connections=3,
                                    timeout=5) as client:
        names = ["version", "global-bpas"] * 30
        replies = await asyncio.gather(*(client.query_named(name) for name in names))
        versions = {reply for name, reply in zip(names, replies) if name == "version"}
        assert versions == {f"hws-sim {hwsclient.__version__}".encode()}
        assert sim.counters()["connections"] == 3
        assert sim.counters()["requests"] == 60


async def test_a_cancelled_call_never_written_is_never_written(hws_sim_factory):
    sim = hws_sim_factory(faults=["delay_header,ms=300,nth=1"])
    async with hwsclient.aio.Client(sim.host, sim.port, timeout=5) as client:
        first = asyncio.ensure_future(client.bpa_list())
        second = asyncio.ensure_future(client.query_named("version"))
        await asyncio.sleep(0.05)
        second.cancel()
        with pytest.raises(asyncio.CancelledError):
            await second
        assert await first
        await asyncio.sleep(0.05)
        assert sim.counters()["requests"] == 1
        assert await client.query_named("version")
        assert sim.counters()["connections"] == 1


@pytest.mark.parametrize("give_up", ["wait_for", "timeout"])
@pytest.mark.parametrize("connections, wait", [(1, 3), (2, 0.7)])
async def test_a_written_call_given_up_leaves_nothing_behind(hws_sim_factory, give_up,
                                                             connections, wait):
    # The answer to the first request, a bpa_list, comes a second late: its call is given up
    # after it was written.
    sim = hws_sim_factory(faults=["delay_header,ms=1000,minor=0x1a,nth=1"])
    async with hwsclient.aio.Client(sim.host, sim.port, timeout=5,
                                    connections=connections) as client:
        with pytest.raises(TimeoutError):
            if give_up == "wait_for":
                await asyncio.wait_for(client.bpa_list(), 0.05)
            else:
                async with asyncio.timeout(0.05):
                    await client.bpa_list()
        # Its place stays taken until the late answer comes and is dropped: the next call
        # waits for it on the one connection, or goes at once on another.
        version = await client.query_named("version", timeout=wait)
        assert version == f"hws-sim {hwsclient.__version__}".encode()
        assert sim.counters()["connections"] == connections
        # The connection with the late answer goes on.
        assert await asyncio.gather(*(client.bpa_list() for _ in range(4)))
        assert sim.counters()["connections"] == connections


async def test_deadlines_of_calls_queued_and_written(hws_sim_factory):
    sim = hws_sim_factory(faults=["no_answer,nth=1"])
    async with hwsclient.aio.Client(sim.host, sim.port, timeout=0.3) as client:
        first = asyncio.ensure_future(client.bpa_list())
        await asyncio.sleep(0.05)
        with pytest.raises(hwsclient.TimedOut) as queued:
            await client.query_named("version", timeout=0.1)
        assert str(queued.value) == ("request not written within 100 ms: queued, every place "
                                     "on 1 connection taken")
        with pytest.raises(TimeoutError) as written:
            await first
        assert isinstance(written.value, hwsclient.TimedOut)
        assert str(written.value) == "no answer header within 300 ms"
        assert sim.counters()["requests"] == 1


async def test_a_queue_expired_as_places_free_writes_each_request_once(hws_sim_factory):
    # The loop is held while the first two answers come and the third call's deadline
    # passes: all of it is then handled in one turn of the loop.
    sim = hws_sim_factory(faults=["delay_header,ms=100,nth=1-2"])
    async with hwsclient.aio.Client(sim.host, sim.port, timeout=5, max_in_flight=2) as client:
        written = [asyncio.ensure_future(client.bpa_list()) for _ in range(2)]
        late = asyncio.ensure_future(client.query_named("version", timeout=0.15))
        queued = asyncio.ensure_future(client.query_named("version"))
        await asyncio.sleep(0.05)
        time.sleep(0.4)
        assert all(await asyncio.gather(*written))
        with pytest.raises(hwsclient.TimedOut, match="not written"):
            await late
        assert await queued
        assert await client.bpa_list()
        assert sim.counters()["requests"] == 4


async def test_a_connection_the_server_closed_is_replaced(hws_sim):
    async with hwsclient.aio.Client(hws_sim.host, hws_sim.port, timeout=5) as client:
        assert await client.bpa_list()
        hws_sim.restart()
        await asyncio.sleep(0.05)
        assert await client.bpa_list()


@pytest.mark.parametrize("fault, kind", [("close_after,bytes=10", hwsclient.ConnectionClosed),
                                         ("reset,bytes=10", hwsclient.ConnectionClosed)])
async def test_the_end_of_a_stream_is_worded_as_the_batchs(hws_sim_factory, fault, kind):
    sim = hws_sim_factory(faults=[fault])
    with sim.client(timeout=5) as sync:
        [expected] = sync.pipeline([hwsclient.Request.bpa_list()], 1)
    async with hwsclient.aio.Client(sim.host, sim.port, timeout=5) as client:
        with pytest.raises(kind) as ended:
            await client.bpa_list()
    assert type(expected) is kind and str(ended.value) == str(expected)


async def test_a_failed_connect_fails_the_calls_and_is_tried_again(closed_port, hws_sim):
    async with hwsclient.aio.Client("127.0.0.1", closed_port, timeout=5) as client:
        with pytest.raises(ConnectionError) as raised:
            await client.bpa_list()
        assert isinstance(raised.value, hwsclient.NoConnection)
        assert str(raised.value).startswith(f"connect to 127.0.0.1:{closed_port}: ")
    async with hwsclient.aio.Client("name.invalid", 1) as client:
        with pytest.raises(hwsclient.NoHostname):
            await client.bpa_list()


async def test_the_end_cancels_what_waits_and_refuses_what_comes(hws_sim_factory):
    sim = hws_sim_factory(faults=["no_answer"])
    client = hwsclient.aio.Client(sim.host, sim.port)
    pending = asyncio.ensure_future(client.bpa_list())
    await asyncio.sleep(0.05)
    await client.aclose()
    with pytest.raises(hwsclient.Cancelled):
        await pending
    with pytest.raises(hwsclient.NoConnection, match="the client is closed"):
        await client.bpa_list()
    await client.aclose()
    assert "closed" in repr(client)


@pytest.mark.parametrize(
    "arguments, kind, message",
    [
        ({"host": "127.0.0.1\0junk"}, ValueError, "host must not hold a NUL character"),
        ({"port": True}, TypeError, "port must be an integer, not bool"),
        ({"port": 65536}, ValueError, r"port must be in range\(0, 65536\)"),
        ({"timeout": 0}, ValueError, "timeout must be a positive number of seconds or None"),
        ({"max_in_flight": 0}, ValueError, "max_in_flight must be in range"),
        ({"connections": 1.5}, TypeError, "connections must be an integer"),
    ],
)
async def test_arguments_are_checked_as_the_sync_clients(arguments, kind, message):
    with pytest.raises(kind, match=message):
        hwsclient.aio.Client(**arguments)


async def test_attributes():
    client = hwsclient.aio.Client("::1", 9, timeout=None, connect_timeout=1.5, max_in_flight=4)
    assert (client.host, client.port, client.timeout, client.connect_timeout,
            client.max_in_flight, client.connections) == ("::1", 9, None, 1.5, 4, 1)
    assert repr(client) == "<hwsclient.aio.Client [::1]:9>"
    with pytest.raises(ValueError):
        await client.bpa_list(timeout=-1)
    await client.aclose()


USER = """
import asyncio
from typing import List

import hwsclient
import hwsclient.aio


async def listing(host: str, port: int) -> List[bytes]:
    async with hwsclient.aio.Client(host, port, timeout=2.0, max_in_flight=4) as client:
        reply: hwsclient.PassThruReply = await client.pass_through(0x0101, b"\\x01", timeout=1)
        try:
            return list(await asyncio.gather(client.bpa_list(), client.query_named("version")))
        except TimeoutError as error:
            assert isinstance(error, hwsclient.TimedOut)
            raise
"""


async def test_a_users_module_passes_mypy_strict(tmp_path):
    (tmp_path / "user.py").write_text(USER)
    package = os.path.dirname(os.path.dirname(os.path.abspath(hwsclient.__file__)))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "user.py"], cwd=tmp_path, capture_output=True, text=True,
        env={**os.environ, "MYPYPATH": package})
    assert done.returncode == 0, done.stdout + done.stderr
