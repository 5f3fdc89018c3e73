"""The exceptions of hwsclient, one class for each kind of failure (also importable from
``hwsclient`` itself).

They fit the builtins' families, so that code written for sockets catches them:
:class:`TimedOut` is also a :class:`TimeoutError`, :class:`NoConnection` and
:class:`ConnectionClosed` are also :class:`ConnectionError`.
"""

from typing import Any, Dict, NamedTuple, Optional, Tuple, Type, Union

from ._native import code_name

__all__ = [
    "SentRequest",
    "Error",
    "NoHostname",
    "NoConnection",
    "BadResponse",
    "WriteFailed",
    "ConnectionClosed",
    "TimedOut",
    "Cancelled",
    "FailureAnswer",
]


class SentRequest(NamedTuple):
    """The request that a rejected answer or a failure answer answered."""

    method: str
    """The request, by the library's name, as the error's message writes it: "bpaList",
    "vkBpaList", "fspList", "query" or "passThrough"."""
    port: int
    """Its virtual port (0 for the queries)."""
    minor: int
    """Its minor code."""


class Error(Exception):
    """A failed call: ``code`` and its ``name``, and ``message``, one line that says what
    happened with the values involved (also ``str()`` of the error). An error about an answer
    has its facts too: for a rejected header (BadResponse) the ``field`` with the values
    ``received`` and ``expected``, and for it and a FailureAnswer the ``request`` answered;
    each None where it does not apply. ``index`` is the position of its request in a batch
    that raised it (``pipeline(..., raise_on_error=True)``), else None."""

    code: int
    """The library's 1200 to 1207, or the hardware server's return code (0 to 2**32 - 1)."""
    name: str
    """The code's name, as :func:`code_name` gives it."""
    message: str
    """What happened, e.g. ``no answer header within 250 ms``."""
    field: Optional[str]
    """The header field that an answer got wrong: "mark", "major", "port", "cage",
    "correlator", "minor" or "failure_length"."""
    received: Union[int, bytes, None]
    """That field's value in the answer: a number as the header holds it (the mark's four
    bytes with the first lowest), or for the correlator its 15 compared bytes."""
    expected: Union[int, bytes, None]
    """The value the request called for, in the same form (the response's minor for
    "minor", 4 for "failure_length")."""
    request: Optional[SentRequest]
    """The request that the answer answered."""
    index: Optional[int]
    """The position of its request in the batch that raised it."""

    def __init__(
        self,
        code: int,
        message: str,
        *,
        field: Optional[str] = None,
        received: Union[int, bytes, None] = None,
        expected: Union[int, bytes, None] = None,
        request: Optional[Tuple[str, int, int]] = None,
    ) -> None:
        super().__init__(code, message)
        self.code = code
        self.name = code_name(code)
        self.message = message
        self.field = field
        self.received = received
        self.expected = expected
        self.request = None if request is None else SentRequest(*request)
        self.index = None

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.code, self.message), self.__dict__)


class NoHostname(Error):
    """1200: the host name could not be resolved."""


class NoConnection(Error, ConnectionError):
    """1201: the connection could not be made (refused, unreachable), or the client is
    closed (by close(), or inherited by a child of os.fork())."""


class BadResponse(Error):
    """1202: the answer was rejected (wrong header, too short) or could not be read."""


class WriteFailed(Error):
    """1204: the request could not be written (or is longer than a request can be)."""


class ConnectionClosed(Error, ConnectionError):
    """1205: the hardware server closed the connection."""


class TimedOut(Error, TimeoutError):
    """1206: the call's deadline (or the connect timeout) passed."""


class Cancelled(Error):
    """1207: the call ended before its answer: a signal (Ctrl-C) interrupted it and its Python
    handler raised nothing in its place (the connection is closed, the answer's fate unknown),
    or it was cancelled (the C++ AsyncClient's, the asyncio client's close)."""


class FailureAnswer(Error):
    """The hardware server answered with a failure: ``code`` is its return code and
    ``name`` that code's name (``HS_BAD_VPORT``). The connection stays open."""


_BY_CODE: Dict[int, Type[Error]] = {
    1200: NoHostname,
    1201: NoConnection,
    1202: BadResponse,
    1204: WriteFailed,
    1205: ConnectionClosed,
    1206: TimedOut,
    1207: Cancelled,
}


def _error(code: int, message: str, **facts: Any) -> BaseException:
    """The exception that a failure with ``code`` raises (called by the extension)."""
    if code == 1203:
        return MemoryError(message)
    return _BY_CODE.get(code, FailureAnswer)(code, message, **facts)
