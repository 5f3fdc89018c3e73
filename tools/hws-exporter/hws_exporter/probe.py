"""One probe of the hardware server: its queries, asked in turn under one deadline."""

import time
from typing import Callable, Dict, List, NamedTuple, Optional

import hwsclient

# The smallest deadline the library counts (it counts whole milliseconds).
SMALLEST_TIMEOUT = 0.001
# A version text longer than this is cut: a label value stays small whatever the server sends.
VERSION_TEXT_LIMIT = 128


def _query(name: str) -> Callable[[hwsclient.Client], bytes]:
    return lambda client: client.query_named(name)


# The queries a probe may ask, by name: none takes data, so that any server can answer them.
QUERIES: Dict[str, Callable[[hwsclient.Client], bytes]] = {
    "version": _query("version"),
    "bpa-list": lambda client: client.bpa_list(),
    "global-csps": _query("global-csps"),
    "global-ips": _query("global-ips"),
}
DEFAULT_QUERIES = ("version", "bpa-list")


class Result(NamedTuple):
    """What one probe found."""

    up: bool
    """Whether every query was answered."""
    duration: float
    """Seconds from its start to its end, the connection's set-up included."""
    round_trips: Dict[str, float]
    """The seconds of each query that was answered, by name."""
    server_version: Optional[str]
    """The version query's answer as text, when it was asked and answered."""
    failure: Optional[str]
    """The name of the result code that ended the probe (HWS_RC_TIMED_OUT, HS_BAD_VPORT)."""
    message: str
    """What went wrong, one line; "" when up."""


def version_text(answer: bytes) -> str:
    """The version answer as a label's text: up to its first NUL, printable characters only,
    runs of blanks as one space, at most VERSION_TEXT_LIMIT characters."""
    text = answer.split(b"\0", 1)[0].decode("utf-8", "replace")
    text = "".join(ch if ch.isprintable() else " " for ch in text)
    return " ".join(text.split())[:VERSION_TEXT_LIMIT]


def probe(host: str, port: int, queries: List[str], budget: float) -> Result:
    """Connects to host:port and asks ``queries`` in turn, all within ``budget`` seconds;
    stops at the first failure."""
    start = time.monotonic()
    deadline = start + budget
    round_trips: Dict[str, float] = {}
    server_version: Optional[str] = None
    failure: Optional[str] = None
    message = ""
    try:
        with hwsclient.Client(host, port, timeout=budget, connect_timeout=budget) as client:
            for name in queries:
                remaining = deadline - time.monotonic()
                if remaining < SMALLEST_TIMEOUT:
                    raise hwsclient.TimedOut(
                        1206, f"no time left for {name} within {budget:g} s")
                client.timeout = remaining
                asked = time.monotonic()
                answer = QUERIES[name](client)
                round_trips[name] = time.monotonic() - asked
                if name == "version":
                    server_version = version_text(answer)
    except hwsclient.Error as error:
        failure, message = error.name, f"{error.name}: {error}"
    except MemoryError as error:
        failure = hwsclient.code_name(1203)
        message = f"{failure}: {error}"
    return Result(failure is None, time.monotonic() - start, round_trips, server_version,
                  failure, message)
