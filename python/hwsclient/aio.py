"""hwsclient.aio: the hardware server's client for asyncio.

A :class:`Client` drives the C++ library's protocol engine from the running event loop, with
no thread of its own: bytes read go into the engine, what it has to write goes to the
transport, and one loop timer waits for the earliest deadline. Its calls are coroutines with
the sync Client's names, arguments, results and exceptions::

    import asyncio
    import hwsclient.aio

    async def main() -> None:
        async with hwsclient.aio.Client("127.0.0.1", 8877, timeout=2.0) as client:
            listing = await client.bpa_list()
            versions = await asyncio.gather(*(client.query_named("version") for _ in range(8)))

Calls wait in one queue, in order, and each is written on the first connection with a free
place (``max_in_flight`` per connection, ``connections`` connections at most, each made when
the calls need it). Answers are matched by correlator, in whatever order they come.

Cancelling the task that awaits a call cancels the call: one not yet written is never
written; the answer of one written is dropped when it comes and the connection goes on, its
place taken until then (or until the call's deadline). So ``asyncio.timeout()`` and
``asyncio.wait_for()`` leave nothing behind.
"""

import asyncio
import collections
import errno
import socket
from typing import Any, Deque, Dict, List, Optional

from . import PassThruReply
from .exceptions import _error
from ._native import Engine, Request, milliseconds, spoilt_while_idle

__all__ = ["Client"]

_NO_CONNECTION = 1201
_CONNECTION_CLOSED = 1205
_CANCELLED = 1207

# A connection that could not be made is tried again after 100 ms, then twice as long each
# time, at most 5 s.
_FIRST_RETRY = 0.1
_MOST_RETRY = 5.0
# A connection idle this long is looked at before a request goes out on it.
_IDLE = 0.001
_DEFAULT: Any = object()


class _Call:
    __slots__ = ("request", "pass_through", "timeout_ms", "start", "deadline", "future",
                 "link", "ticket")

    def __init__(self, request: Request, pass_through: bool, timeout_ms: int, start: float,
                 future: "asyncio.Future[Any]") -> None:
        self.request = request
        self.pass_through = pass_through
        self.timeout_ms = timeout_ms
        self.start = start
        self.deadline = None if timeout_ms < 0 else start + timeout_ms / 1000
        self.future = future
        self.link: Optional[_Link] = None
        self.ticket = 0


class _Stream(asyncio.Protocol):
    """One connection's transport events, passed to its _Link while it is the link's."""

    def __init__(self, link: "_Link") -> None:
        self.link = link
        self.transport: Optional[asyncio.Transport] = None
        self.paused = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        # Bytes stay with the engine while the socket takes no more: a request whose deadline
        # passes meanwhile never leaves.
        transport.set_write_buffer_limits(high=0)

    def data_received(self, data: bytes) -> None:
        if self.link.stream is self:
            self.link.received(data)

    def eof_received(self) -> None:
        return None  # the transport closes: connection_lost follows

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self.link.stream is self:
            self.link.lost(exc)

    def pause_writing(self) -> None:
        self.paused = True

    def resume_writing(self) -> None:
        self.paused = False
        if self.link.stream is self:
            self.link.pump()
            self.link.client._dispatch()


class _Link:
    """One of the client's connections: its engine, its transport, its calls by ticket."""

    def __init__(self, client: "Client") -> None:
        self.client = client
        self.engine = Engine(client._max_in_flight)
        self.engine.set_peer(client._host, client._port)
        self.stream: Optional[_Stream] = None
        self.calls: Dict[int, _Call] = {}
        self.connecting: Optional["asyncio.Task[None]"] = None
        self.backing_off: Optional[asyncio.TimerHandle] = None
        self.failures = 0
        self.heard = 0.0

    def up(self) -> bool:
        return self.stream is not None and self.connecting is None and self.engine.open

    def received(self, data: bytes) -> None:
        client = self.client
        self.heard = client._loop_time()
        self.engine.receive(data)
        # An answer frees a place, its call's or that of one given up while it was written.
        self.pump()
        # The queue goes out once the tasks its answers woke have run: their next calls go
        # together, in one write.
        client._wake()

    def lost(self, exc: Optional[Exception]) -> None:
        self.stream = None
        if self.engine.open:
            # The engine words the end: 0 for the server's close, else the errno.
            if exc is None:
                error = 0
            elif isinstance(exc, (ConnectionResetError, BrokenPipeError)):
                error = errno.ECONNRESET
            else:
                error = getattr(exc, "errno", None) or errno.EIO
            self.engine.read_failed(error)
        self.pump()
        self.client._dispatch()

    def drop(self) -> None:
        """Closes the transport, its later events ignored."""
        stream, self.stream = self.stream, None
        if stream is not None and stream.transport is not None:
            stream.transport.abort()

    def lose(self, code: int, message: str) -> None:
        self.engine.disconnect(code, message)
        self.drop()
        self.pump()

    def pump(self) -> None:
        """Writes what the engine has, drops a broken stream, completes what is done: what
        follows every change of the engine (a request, bytes read, a cancel, a deadline, the
        stream's end), so that nothing waits with a place free."""
        engine = self.engine
        stream = self.stream
        # The engine's output is taken whole each time: only its queue has bytes to write.
        if (engine.queued and engine.open and stream is not None and not stream.paused
                and self.connecting is None):
            data = engine.take_output()
            if data:
                assert stream.transport is not None
                stream.transport.write(data)
        if not engine.open:
            if stream is not None and self.connecting is None:
                self.drop()
            if engine.queued > 0 and self.connecting is None and self.backing_off is None:
                self.client._connect(self)
        self.deliver()

    def deliver(self) -> None:
        calls = self.calls
        for ticket, status, data, error in self.engine.completed():
            call = calls.pop(ticket, None)
            if call is None:
                continue
            if error is not None:
                self.client._fail(call, error)
            elif not call.future.done():
                assert data is not None
                call.future.set_result(PassThruReply(status, data) if call.pass_through else data)

    def spoilt(self) -> bool:
        stream = self.stream
        if stream is None or stream.transport is None:
            return True
        sock = stream.transport.get_extra_info("socket")
        return sock is None or spoilt_while_idle(sock.fileno())


class Client:
    """Calls to a hardware server from an asyncio event loop, many at once.

    `host` (a name, an IPv4 or an IPv6 literal), `port`, `timeout` and `connect_timeout` as
    for :class:`hwsclient.Client`; each call ends within its timeout, counted from the call,
    and raises TimedOut when that passes. `max_in_flight` requests are written on a
    connection ahead of their answers (1, the default, is what a hardware server is known to
    take; more only for a server known to accept pipelined requests), over at most
    `connections` connections. Nothing connects before the first call; a connection that
    could not be made is tried again after 100 ms, then twice as long each time, at most 5 s,
    while calls wait, and when no connection is up or being made the calls waiting fail with
    its error (NoHostname, NoConnection, TimedOut). A failure of the stream fails the calls
    written on it; those not yet written go on on a new connection. An idle connection on
    which the server sent bytes, or which it closed, is replaced before a request goes out.

    The client belongs to the event loop of its first call. Use it with ``async with``, or
    ``await client.aclose()``.
    """

    def __init__(
        self,
        host: str = "localhost",
        port: int = 8877,
        *,
        timeout: Optional[float] = 120.0,
        connect_timeout: Optional[float] = 5.0,
        max_in_flight: int = 1,
        connections: int = 1,
    ) -> None:
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        if "\0" in host:
            raise ValueError(f"host must not hold a NUL character, not {host!r}")
        self._host = host
        self._port = _bounded(port, "port", 0, 65535)
        self._timeout_ms = milliseconds(timeout, "timeout")
        self._connect_timeout_ms = milliseconds(connect_timeout, "connect_timeout")
        self._max_in_flight = _bounded(max_in_flight, "max_in_flight", 1, 1 << 20)
        self._connections = _bounded(connections, "connections", 1, 1 << 10)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._links: List[_Link] = []
        self._queue: Deque[_Call] = collections.deque()
        self._queue_in_order = True
        self._timer: Optional[asyncio.TimerHandle] = None
        self._armed = float("inf")
        self._last_connect_error = ""
        self._closed = False
        self._woken = False

    # -- the calls ------------------------------------------------------------------------

    async def bpa_list(self, *, timeout: Optional[float] = _DEFAULT) -> bytes:
        """The global list of power assemblies: the answer's payload, b"" for an empty one."""
        result: bytes = await self._call(Request.bpa_list(), False, timeout)
        return result

    async def vk_bpa_list(self, connection_manager: int, *,
                          timeout: Optional[float] = _DEFAULT) -> bytes:
        """The newer generation's power assemblies of one connection manager (0 to
        2**32 - 1): the answer's payload."""
        result: bytes = await self._call(Request.vk_bpa_list(connection_manager), False, timeout)
        return result

    async def fsp_list(self, connection_manager: int, *,
                       timeout: Optional[float] = _DEFAULT) -> bytes:
        """The service processors of one connection manager (0 to 2**32 - 1): the answer's
        payload."""
        result: bytes = await self._call(Request.fsp_list(connection_manager), False, timeout)
        return result

    async def query(self, request: int, response: int, failure: int, data: Any = b"", *,
                    timeout: Optional[float] = _DEFAULT) -> bytes:
        """Any query by its three minor codes (0 to 255), with `data` (bytes-like, at most
        65535 bytes) as its payload: the answer's payload."""
        result: bytes = await self._call(Request.query(request, response, failure, data),
                                         False, timeout)
        return result

    async def query_named(self, name: str, data: Any = b"", *,
                          timeout: Optional[float] = _DEFAULT) -> bytes:
        """A query by its name in hwsclient.QUERIES ("version", "global-bpas", ...; any case,
        "_" for "-"); ValueError for an unknown name."""
        result: bytes = await self._call(Request.query_named(name, data), False, timeout)
        return result

    async def pass_through(self, port: int, data: Any, cage: int = 0,
                           data_expected: bool = True, newer: bool = False, dca: bool = False,
                           *, timeout: Optional[float] = _DEFAULT) -> PassThruReply:
        """Passes the command `data` (bytes-like) through to the power assembly behind virtual
        port `port`: its PassThruReply, as :meth:`hwsclient.Client.pass_through`."""
        for name, flag in (("data_expected", data_expected), ("newer", newer), ("dca", dca)):
            if not isinstance(flag, bool):
                raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
        result: PassThruReply = await self._call(
            Request.pass_through(port, data, cage, data_expected, newer, dca), True, timeout)
        return result

    # -- the client -----------------------------------------------------------------------

    @property
    def host(self) -> str:
        """The host it connects to, as given."""
        return self._host

    @property
    def port(self) -> int:
        """The port it connects to."""
        return self._port

    @property
    def timeout(self) -> Optional[float]:
        """The deadline of each call in seconds, or None for no limit; a new value applies
        to the calls made after it."""
        return _seconds(self._timeout_ms)

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._timeout_ms = milliseconds(seconds, "timeout")

    @property
    def connect_timeout(self) -> Optional[float]:
        """The connect timeout in seconds, or None for no limit."""
        return _seconds(self._connect_timeout_ms)

    @property
    def max_in_flight(self) -> int:
        """Requests written on a connection ahead of their answers."""
        return self._max_in_flight

    @property
    def connections(self) -> int:
        """Connections at most."""
        return self._connections

    async def aclose(self) -> None:
        """Every pending call raises Cancelled, the connections close and nothing of the
        client's stays on the loop; later calls raise NoConnection. Closing again does
        nothing."""
        if self._closed:
            return
        self._closed = True
        error = _error(_CANCELLED, "the client was closed")
        self._fail_queue(error)
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        tasks = []
        for link in self._links:
            for call in link.calls.values():
                self._fail(call, error)
            link.calls.clear()
            if link.backing_off is not None:
                link.backing_off.cancel()
                link.backing_off = None
            if link.connecting is not None:
                link.connecting.cancel()
                tasks.append(link.connecting)
            link.drop()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return (f"<hwsclient.aio.Client {self._peer()}"
                f"{' closed' if self._closed else ''}>")

    # -- the queue ------------------------------------------------------------------------

    async def _call(self, request: Request, pass_through: bool, timeout: Optional[float]) -> Any:
        if self._closed:
            raise _error(_NO_CONNECTION, "the client is closed")
        loop = self._loop
        if loop is None:
            loop = self._loop = asyncio.get_running_loop()
            self._links = [_Link(self) for _ in range(self._connections)]
        timeout_ms = self._timeout_ms if timeout is _DEFAULT else milliseconds(timeout, "timeout")
        future = loop.create_future()
        call = _Call(request, pass_through, timeout_ms, loop.time(), future)
        queue = self._queue
        if queue and self._queue_in_order and _later(queue[-1].deadline, call.deadline):
            self._queue_in_order = False
        queue.append(call)
        if call.deadline is not None and call.deadline < self._armed:
            self._arm_at(call.deadline)
        # With answers awaited, the calls of one turn of the loop go out together, in one
        # write; otherwise at once.
        if not self._woken:
            for link in self._links:
                if link.calls:
                    self._woken = True
                    loop.call_soon(self._dispatch)
                    break
            else:
                self._dispatch()
        try:
            return await future
        except asyncio.CancelledError:
            self._withdraw(call)
            raise

    def _withdraw(self, call: _Call) -> None:
        link = call.link
        if link is None:
            try:
                self._queue.remove(call)
            except ValueError:
                pass
            return
        if link.calls.pop(call.ticket, None) is not None:
            link.engine.cancel(call.ticket)
            link.pump()
            self._dispatch()

    def _fail(self, call: _Call, error: BaseException) -> None:
        if not call.future.done():
            call.future.set_exception(error)

    def _fail_queue(self, error: BaseException) -> None:
        """Every call waiting in the queue fails with `error`."""
        queue = list(self._queue)
        self._queue.clear()
        self._queue_in_order = True
        for call in queue:
            self._fail(call, error)

    def _wake(self) -> None:
        """_dispatch() once the loop has run what is ready."""
        if not self._woken:
            self._woken = True
            assert self._loop is not None
            self._loop.call_soon(self._dispatch)

    def _dispatch(self) -> None:
        """The queue goes out on the connections with a free place; connections are made for
        what is left."""
        self._woken = False
        if self._closed or self._loop is None:
            return
        queue = self._queue
        if queue:
            now = self._loop.time()
            first = self._next_queued()
            if first is not None and first <= now:
                self._expire_queue(now)
        touched: List[_Link] = []
        alone = len(self._links) == 1
        while queue:
            link = self._free_link()
            if link is None:
                break
            engine, calls = link.engine, link.calls
            # The only connection takes what it has room for; of several, the least loaded
            # takes one call at a time.
            room = self._max_in_flight - engine.load if alone else 1
            while room and queue:
                call = queue.popleft()
                if call.future.done():
                    continue
                call.link = link
                call.ticket = ticket = engine.submit(call.request, call.timeout_ms, call.start)
                calls[ticket] = call
                room -= 1
            if link not in touched:
                touched.append(link)
            if alone:
                break
        for link in touched:
            link.pump()
        if not queue:
            self._queue_in_order = True
        waiting = len(queue)
        depth = self._max_in_flight
        for link in self._links:
            if link.connecting is not None:
                waiting -= min(waiting, depth)
        for link in self._links:
            if waiting == 0:
                break
            if (not link.engine.open and link.connecting is None and link.backing_off is None):
                self._connect(link)
                waiting -= min(waiting, depth)

    def _free_link(self) -> Optional[_Link]:
        """The least loaded connection up with a free place, checked first when idle. A
        place is the engine's: a call given up after it was written holds its own until the
        answer comes."""
        best: Optional[_Link] = None
        least = self._max_in_flight
        for link in self._links:
            if link.stream is None or link.connecting is not None:
                continue
            engine = link.engine
            load = engine.load
            if load >= least or not engine.open:
                continue
            if (load == 0 and self._loop_time() - link.heard >= _IDLE and link.spoilt()):
                link.lose(_CONNECTION_CLOSED, f"connection to {self._peer()} lost while idle")
                continue
            best, least = link, load
            if load == 0:
                break
        return best

    def _next_queued(self) -> Optional[float]:
        if not self._queue:
            return None
        if self._queue_in_order:
            return self._queue[0].deadline
        deadlines = [call.deadline for call in self._queue if call.deadline is not None]
        return min(deadlines) if deadlines else None

    def _expire_queue(self, now: float) -> None:
        """Calls whose deadline passed in the queue: they were never written."""
        queue = self._queue
        late = [c for c in queue if c.deadline is not None and c.deadline <= now]
        if not late:
            return
        # In place: the queue is one object for the client's life, so that no caller holding
        # it sends what it held again.
        kept = [c for c in queue if c.deadline is None or c.deadline > now]
        queue.clear()
        queue.extend(kept)
        waited = self._waited_for()
        for call in late:
            self._fail(call, Engine.unwritten(call.timeout_ms, waited))

    def _waited_for(self) -> str:
        up = sum(1 for link in self._links if link.up())
        if up:
            return f"every place on {up} connection{'s' if up > 1 else ''} taken"
        if any(link.connecting is not None for link in self._links):
            return f"connecting to {self._peer()}"
        error = f" ({self._last_connect_error})" if self._last_connect_error else ""
        return f"no connection{error}"

    def _arm(self) -> None:
        """One timer for the earliest deadline, set again only for an earlier one."""
        assert self._loop is not None
        deadlines = [self._next_queued()]
        deadlines.extend(link.engine.next_deadline() for link in self._links)
        known = [d for d in deadlines if d is not None]
        if known:
            self._arm_at(min(known))

    def _arm_at(self, next_at: float) -> None:
        if next_at >= self._armed:
            return
        assert self._loop is not None
        if self._timer is not None:
            self._timer.cancel()
        self._armed = next_at
        self._timer = self._loop.call_at(next_at, self._on_timer)

    def _on_timer(self) -> None:
        self._timer = None
        self._armed = float("inf")
        for link in self._links:
            link.engine.tick()
            link.pump()
        self._dispatch()
        self._arm()

    # -- connections ----------------------------------------------------------------------

    def _loop_time(self) -> float:
        assert self._loop is not None
        return self._loop.time()

    def _peer(self) -> str:
        host = f"[{self._host}]" if ":" in self._host else self._host
        return f"{host}:{self._port}"

    def _connect(self, link: _Link) -> None:
        link.drop()
        assert self._loop is not None
        link.connecting = self._loop.create_task(self._open(link))

    async def _open(self, link: _Link) -> None:
        assert self._loop is not None
        stream = _Stream(link)
        limit = _seconds(self._connect_timeout_ms)
        try:
            await asyncio.wait_for(
                self._loop.create_connection(lambda: stream, self._host, self._port), limit)
        except asyncio.CancelledError:
            if stream.transport is not None:
                stream.transport.abort()
            raise
        except (asyncio.TimeoutError, TimeoutError):
            return self._connect_failed(
                link, Engine.connect_timed_out(self._peer(), self._connect_timeout_ms))
        except socket.gaierror as error:
            return self._connect_failed(
                link, Engine.resolve_failed(self._host, str(error.strerror or error)))
        except OSError as error:
            return self._connect_failed(
                link, Engine.connect_failed(self._peer(), str(error.strerror or error)))
        link.connecting = None
        if self._closed:
            assert stream.transport is not None
            stream.transport.abort()
            return
        link.stream = stream
        link.failures = 0
        link.heard = self._loop.time()
        link.engine.connected()
        link.pump()
        self._dispatch()

    def _connect_failed(self, link: _Link, error: BaseException) -> None:
        """Tried again after a growing delay; with no other connection up or being made,
        the calls waiting fail with `error`."""
        assert self._loop is not None
        link.connecting = None
        self._last_connect_error = str(error)
        delay = min(_FIRST_RETRY * (1 << min(link.failures, 6)), _MOST_RETRY)
        link.failures += 1
        link.backing_off = self._loop.call_later(delay, self._backed_off, link)
        if not any(other.engine.open or other.connecting is not None for other in self._links):
            self._fail_queue(error)
            code, message = getattr(error, "code", _NO_CONNECTION), str(error)
            for other in self._links:
                other.engine.fail(code, message)
                other.pump()
        self._dispatch()

    def _backed_off(self, link: _Link) -> None:
        link.backing_off = None
        if not self._closed:
            link.pump()
            self._dispatch()


def _seconds(ms: int) -> Optional[float]:
    """Milliseconds as seconds; -1 (no limit) as None."""
    return None if ms < 0 else ms / 1000


def _later(a: Optional[float], b: Optional[float]) -> bool:
    """Whether deadline `a` is after `b` (None: no deadline, the latest)."""
    if a is None:
        return b is not None
    return b is not None and a > b


def _bounded(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be in range({low}, {high + 1}), not {value!r}")
    return value

