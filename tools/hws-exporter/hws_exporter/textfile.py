"""The textfile mode: the metrics written for node_exporter's textfile collector."""

import os
import threading
import time

from .metrics import FailureCounts, exposition
from .options import EXIT_STOPPED, EXIT_TEXTFILE, Options, say
from .probe import probe


def write_atomically(path: str, data: bytes) -> None:
    """Writes ``data`` to a temporary file beside ``path`` and renames it to ``path``, so that
    a reader sees the old file or the new one, never part of one. Raises OSError."""
    folder, name = os.path.split(path)
    # Not *.prom, so that the collector never reads it.
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o644)
    try:
        try:
            os.fchmod(fd, 0o644)  # readable by the collector's user whatever the umask
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def run(options: Options, stop: threading.Event) -> int:
    """Probes every --interval seconds and writes the file, until ``stop`` is set (or once,
    with --once). A probe's failure is written as such; a failed write is reported and tried
    again at the next probe, except the first, which ends the run."""
    assert options.textfile is not None and options.interval is not None
    host, port = options.hws
    failures = FailureCounts()
    reported = ""
    first = True
    while True:
        started = time.monotonic()
        result = probe(host, port, options.probe, options.timeout)
        failures.count(result)
        try:
            write_atomically(options.textfile, exposition(result, failures))
        except OSError as error:
            problem = f"cannot write {options.textfile}: {error.strerror or error}"
            if first:
                say(problem)
                return EXIT_TEXTFILE
            if problem != reported:
                say(problem + " (trying again at every probe)")
            reported = problem
        else:
            if reported:
                say(f"writing {options.textfile} again")
            reported = ""
        first = False
        if options.once or stop.wait(max(0.0, started + options.interval - time.monotonic())):
            return EXIT_STOPPED
