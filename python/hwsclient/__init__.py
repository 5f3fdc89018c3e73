"""hwsclient: the hardware server's client library for Python.

A :class:`Client` speaks the hardware server's protocol through the C++ library's
``hwsclient::Client``: the same bytes on the wire, the same checks of every answer, a
deadline on every call. Failures are raised as :class:`Error`, one subclass for each kind of
failure::

    import hwsclient
    with hwsclient.Client(host="127.0.0.1", port=8877, timeout=2.0) as client:
        try:
            listing = client.bpa_list()
        except hwsclient.TimedOut as error:
            print(error.code, error.name, error)  # 1206 HWS_RC_TIMED_OUT no answer header ...

:func:`pipeline` sends a batch of :class:`Request` values with several in flight at once.

``hwsclient.testing`` is a pytest plugin that runs the simulator, hws-sim, for a test.
"""

from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Tuple, Type, Union

from ._native import Client, Request, __version__, code_name

__all__ = [
    "Client",
    "Request",
    "pipeline",
    "PassThruReply",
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
    "code_name",
    "__version__",
]


class PassThruReply(NamedTuple):
    """A power assembly's answer to a pass-through command."""

    status: int
    """Its status byte, 0 to 255 (the assembly's own meaning)."""
    data: bytes
    """The data after the status byte."""


class SentRequest(NamedTuple):
    """The request that a rejected answer or a failure answer answered."""

    method: str
    """The Client's method that sent it: "bpa_list", "vk_bpa_list", "fsp_list", "query" or
    "pass_through"."""
    port: int
    """Its virtual port (0 for the queries)."""
    minor: int
    """Its minor code."""


# The library's names of the Client's methods, as facts of its errors give them.
_METHODS = {
    "bpaList": "bpa_list",
    "vkBpaList": "vk_bpa_list",
    "fspList": "fsp_list",
    "query": "query",
    "passThrough": "pass_through",
}


class Error(Exception):
    """A failed call: ``code`` and its ``name``, and ``message``, one line that says what
    happened with the values involved (also ``str()`` of the error). An error about an answer
    has its facts too: for a rejected header (BadResponse) the ``field`` with the values
    ``received`` and ``expected``, and for it and a FailureAnswer the ``request`` answered;
    each None where it does not apply."""

    code: int
    """The library's 1200 to 1206, or the hardware server's return code (0 to 2**32 - 1)."""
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
        self.request = None
        if request is not None:
            method, port, minor = request
            self.request = SentRequest(_METHODS.get(method, method), port, minor)

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.code, self.message), self.__dict__)


class NoHostname(Error):
    """1200: the host name could not be resolved."""


class NoConnection(Error):
    """1201: the connection could not be made (refused, unreachable), or the client is
    closed."""


class BadResponse(Error):
    """1202: the answer was rejected (wrong header, too short) or could not be read."""


class WriteFailed(Error):
    """1204: the request could not be written (or is longer than a request can be)."""


class ConnectionClosed(Error):
    """1205: the hardware server closed the connection."""


class TimedOut(Error):
    """1206: the call's deadline (or the connect timeout) passed."""


class Cancelled(Error):
    """1207: the call was cancelled before its answer (the C++ AsyncClient's; the Client never
    raises it)."""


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


def pipeline(
    client: Client, requests: Iterable[Request], depth: int
) -> List[Union[bytes, PassThruReply, BaseException]]:
    """``client.pipeline(requests, depth)``: the results of ``requests`` in their order, each
    the reply of its single call or the exception that call would raise (not raised)."""
    return client.pipeline(requests, depth)
