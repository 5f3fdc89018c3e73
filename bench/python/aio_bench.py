"""hwsclient.aio against its floors, in one run, against one hws-sim --concurrent: calls per
second of each case and the ratio the case must reach.

    PYTHONPATH=<build>/python HWS_SIM=<build>/tools/hws-sim/hws-sim python3 aio_bench.py [SECONDS]
"""

import asyncio
import collections
import statistics
import sys
import time
from typing import Awaitable, Callable, Deque, List

import hwsclient
import hwsclient.aio
from hwsclient.testing import HwsSim

TASKS = 16
HEADER = 30
REPEATS = 5


def request_bytes() -> bytes:
    """The bytes a version query goes out as, from the engine itself."""
    engine = hwsclient._native.Engine(1)
    engine.submit(hwsclient.Request.query_named("version"), -1, time.monotonic())
    engine.connected()
    return engine.take_output()


class Replay(asyncio.Protocol):
    """The floor: the same request bytes written, each answer's header read for its length,
    the oldest waiter woken, nothing checked."""

    def __init__(self) -> None:
        self.transport: asyncio.Transport
        self.buffer = bytearray()
        self.waiting: Deque["asyncio.Future[None]"] = collections.deque()

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        buffer = self.buffer
        buffer += data
        while len(buffer) >= HEADER:
            size = HEADER + (buffer[6] | buffer[7] << 8)
            if len(buffer) < size:
                break
            del buffer[:size]
            self.waiting.popleft().set_result(None)

    async def call(self, request: bytes) -> None:
        future = asyncio.get_running_loop().create_future()
        self.waiting.append(future)
        self.transport.write(request)
        await future


async def rate(tasks: int, seconds: float, call: Callable[[], Awaitable[object]]) -> float:
    """Calls per second of `tasks` tasks each calling one after the other."""
    count = 0
    end = time.perf_counter() + seconds

    async def worker() -> None:
        nonlocal count
        while time.perf_counter() < end:
            await call()
            count += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(tasks)))
    return count / (time.perf_counter() - start)


def sync_rate(seconds: float, client: hwsclient.Client) -> float:
    count = 0
    start = time.perf_counter()
    end = start + seconds
    while time.perf_counter() < end:
        client.query_named("version")
        count += 1
    return count / (time.perf_counter() - start)


async def measure(host: str, port: int, seconds: float) -> List[List[float]]:
    loop = asyncio.get_running_loop()
    request = request_bytes()
    _, replay = await loop.create_connection(Replay, host, port)
    sync = hwsclient.Client(host, port)
    threaded = [hwsclient.Client(host, port) for _ in range(TASKS)]
    free = list(threaded)

    async def in_thread() -> object:
        client = free.pop()
        try:
            return await asyncio.to_thread(client.query_named, "version")
        finally:
            free.append(client)

    rows: List[List[float]] = [[] for _ in range(6)]
    async with hwsclient.aio.Client(host, port) as one, hwsclient.aio.Client(
        host, port, max_in_flight=TASKS
    ) as many:
        for _ in range(REPEATS):
            rows[0].append(await rate(1, seconds, lambda: one.query_named("version")))
            rows[1].append(sync_rate(seconds, sync))
            rows[2].append(await rate(TASKS, seconds, lambda: many.query_named("version")))
            rows[3].append(await rate(TASKS, seconds, lambda: replay.call(request)))
            rows[4].append(await rate(TASKS, seconds, in_thread))
            rows[5].append(await rate(1, seconds, in_thread))
    replay.transport.close()
    sync.close()
    for client in threaded:
        client.close()
    return rows


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5
    with HwsSim(args=["--concurrent", "--quiet"]) as sim:
        rows = asyncio.run(measure(sim.host, sim.port, seconds))
    aio1, sync1, aio16, replay16, thread16, thread1 = (statistics.median(row) for row in rows)
    # The sync Client as an asyncio program has it, one call at a time; blocking, outside any
    # event loop, it is shown beside (no asyncio driver comes near a blocking socket).
    cases = [
        ("aio sequential / sync Client one at a time, asyncio.to_thread", aio1, thread1, 0.8),
        ("aio sequential / sync Client one at a time, blocking (shown)", aio1, sync1, 0.0),
        ("aio 16 tasks, max_in_flight 16 / bare Protocol replay, 16 tasks", aio16, replay16, 0.8),
        ("aio 16 tasks, max_in_flight 16 / 16 asyncio.to_thread over sync Clients", aio16,
         thread16, 8.0),
    ]
    print(f"{'python case':<74} {'calls/s':>9} {'floor/s':>9} {'ratio':>6} {'target':>7}")
    for name, value, floor, target in cases:
        ratio = value / floor
        mark = "" if ratio >= target else "  below target"
        goal = f">= {target}" if target else "-"
        print(f"{name:<74} {value:>9.0f} {floor:>9.0f} {ratio:>6.2f} {goal:>7}{mark}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
