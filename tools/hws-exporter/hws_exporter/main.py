"""hws-exporter's start: the options, the mode, the signals that stop it, the exit status."""

import signal
import sys
import threading
from typing import Any, List, Optional

from . import textfile, web
from .options import EXIT_LISTEN, EXIT_STOPPED, parse, say


def main(args: Optional[List[str]] = None) -> int:
    options = parse(sys.argv[1:] if args is None else args)
    stop = threading.Event()

    def stopped(number: int, frame: Any) -> None:
        stop.set()

    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, stopped)
    if options.textfile is not None:
        return textfile.run(options, stop)
    host, port = options.listen
    try:
        server = web.listen(options)
    except OSError as error:
        say(f"cannot listen on {web.endpoint_text(host, port)}: {error.strerror or error}")
        return EXIT_LISTEN
    bound = server.server_address
    say(f"listening on {web.endpoint_text(str(bound[0]), bound[1])}, probing "
        f"{web.endpoint_text(*options.hws)}")
    web.serve(server, stop)
    return EXIT_STOPPED
