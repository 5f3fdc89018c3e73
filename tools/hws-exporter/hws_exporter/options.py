"""The command line: every value bounded, a wrong one refused with one line."""

import argparse
import math
import sys
from typing import Callable, List, NoReturn, Optional, Sequence, Tuple

from .metrics import VERSION
from .probe import DEFAULT_QUERIES, QUERIES

# The exit statuses (hws-exporter(1), EXIT STATUS).
EXIT_STOPPED = 0
EXIT_USAGE = 2
EXIT_LISTEN = 3
EXIT_TEXTFILE = 4

DEFAULT_LISTEN = "127.0.0.1:9877"
DEFAULT_HWS = "127.0.0.1:8877"
# No argument is longer than a path can be.
ARGUMENT_LIMIT = 4096


class Options(argparse.Namespace):
    listen: Tuple[str, int]
    timeout_offset: float
    max_connections: int
    hws: Tuple[str, int]
    timeout: float
    probe: List[str]
    textfile: Optional[str]
    interval: Optional[float]
    once: bool


def endpoint(text: str) -> Tuple[str, int]:
    """HOST:PORT, HOST a name, an IPv4 literal or an IPv6 one in brackets."""
    host, colon, port = text.rpartition(":")
    if not colon or not host or not port.isdigit() or len(port) > 5 or int(port) > 65535:
        raise argparse.ArgumentTypeError(
            f"must be HOST:PORT with a port of 0 to 65535, not {text!r}")
    if host.startswith("["):
        if not host.endswith("]") or len(host) < 3:
            raise argparse.ArgumentTypeError(f"an IPv6 address in brackets is unclosed: {text!r}")
        host = host[1:-1]
    elif ":" in host:
        raise argparse.ArgumentTypeError(f"an IPv6 address goes in brackets ([::1]:PORT): {text!r}")
    return host, int(port)


def seconds(low: float, high: float) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(
                f"must be a number of seconds from {low:g} to {high:g}, not {text!r}")
        return value
    return parse


def count(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        if not text.isdigit() or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(
                f"must be a whole number from {low} to {high}, not {text!r}")
        return int(text)
    return parse


def queries(text: str) -> List[str]:
    names = text.split(",")
    for name in names:
        if name not in QUERIES:
            raise argparse.ArgumentTypeError(
                f"{name!r} is no query; the queries are {', '.join(QUERIES)}")
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError(f"a query named twice: {text!r}")
    return names


def textfile(text: str) -> str:
    if not text.endswith(".prom") or text.endswith("/.prom"):
        raise argparse.ArgumentTypeError(
            f"must name a file ending in .prom (the textfile collector reads no other), "
            f"not {text!r}")
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"hws-exporter: {message} (see --help)\n")


def parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="hws-exporter", allow_abbrev=False,
        description="Exports the state of this host's hardware server as Prometheus metrics: "
        "served on /metrics (one probe per scrape), or written to a file for node_exporter's "
        "textfile collector.")
    p.add_argument("--web.listen-address", dest="listen", type=endpoint, default=DEFAULT_LISTEN,
                   metavar="HOST:PORT", help=f"where to serve /metrics (default {DEFAULT_LISTEN})")
    p.add_argument("--web.timeout-offset", dest="timeout_offset", type=seconds(0, 60), default=0.5,
                   metavar="S", help="a probe ends this much before the scrape's own time-out "
                   "(default 0.5)")
    p.add_argument("--web.max-connections", dest="max_connections", type=count(1, 1024), default=64,
                   metavar="N", help="connections served at once; one more is answered 503 "
                   "(default 64)")
    p.add_argument("--hws.address", dest="hws", type=endpoint, default=DEFAULT_HWS,
                   metavar="HOST:PORT", help=f"the hardware server (default {DEFAULT_HWS})")
    p.add_argument("--hws.timeout", dest="timeout", type=seconds(0.01, 300), default=5.0,
                   metavar="S", help="a probe's deadline, connecting included (default 5); "
                   "over HTTP at most the scrape's time-out less the offset")
    p.add_argument("--hws.probe", dest="probe", type=queries, default=list(DEFAULT_QUERIES),
                   metavar="QUERY,...", help=f"the queries a probe asks, in turn: of "
                   f"{', '.join(QUERIES)} (default {','.join(DEFAULT_QUERIES)})")
    p.add_argument("--textfile", type=textfile, metavar="PATH.prom",
                   help="write the metrics to this file in place of serving them")
    p.add_argument("--interval", type=seconds(0.01, 86400), metavar="S",
                   help="with --textfile: seconds from one probe's start to the next (default 15)")
    p.add_argument("--once", action="store_true",
                   help="with --textfile: probe once, write the file and exit")
    p.add_argument("--version", action="version", version=f"hws-exporter {VERSION}")
    return p


def parse(args: Sequence[str]) -> Options:
    p = parser()
    for arg in args:
        if len(arg) > ARGUMENT_LIMIT:
            p.error(f"an argument longer than {ARGUMENT_LIMIT} characters: {arg[:40]!r}...")
    options = p.parse_args(args, namespace=Options())
    if options.textfile is None:
        for name, given in (("--interval", options.interval is not None), ("--once", options.once)):
            if given:
                p.error(f"{name} goes with --textfile")
    elif options.interval is None:
        options.interval = 15.0
    return options


def say(line: str) -> None:
    """One line on standard error, prefixed with the program's name."""
    print(f"hws-exporter: {line}", file=sys.stderr, flush=True)
