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

:data:`QUERIES` maps the query names, as ``hwsq query --list`` gives them ("version",
"global-bpas", ...), to their (request, response, failure) minor codes; ``query_named``
sends one by its name.

:func:`pipeline` sends a batch of :class:`Request` values with several in flight at once.

The exceptions live in :mod:`hwsclient.exceptions`; ``TimedOut`` is also a
``TimeoutError``, ``NoConnection`` and ``ConnectionClosed`` are also ``ConnectionError``.

``hwsclient.aio`` is the client for asyncio programs: the same calls as coroutines.

``hwsclient.testing`` is a pytest plugin that runs the simulator, hws-sim, for a test.
"""

from typing import Iterable, List, NamedTuple, Union

from ._native import QUERIES, Client, Request, __version__, code_name
from .exceptions import (
    BadResponse,
    Cancelled,
    ConnectionClosed,
    Error,
    FailureAnswer,
    NoConnection,
    NoHostname,
    SentRequest,
    TimedOut,
    WriteFailed,
    _error,
)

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
    "QUERIES",
    "__version__",
]


class PassThruReply(NamedTuple):
    """A power assembly's answer to a pass-through command."""

    status: int
    """Its status byte, 0 to 255 (the assembly's own meaning)."""
    data: bytes
    """The data after the status byte."""


def pipeline(
    client: Client, requests: Iterable[Request], depth: int, raise_on_error: bool = False
) -> List[Union[bytes, PassThruReply, BaseException]]:
    """``client.pipeline(requests, depth, raise_on_error)``: the results of ``requests`` in
    their order, each the reply of its single call or the exception that call would raise
    (not raised; with ``raise_on_error`` the first of them is raised once every answer is in,
    its ``index`` the request's)."""
    return client.pipeline(requests, depth, raise_on_error)
