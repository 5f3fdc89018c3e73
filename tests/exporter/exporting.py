"""What the exporter's tests share: running hws-exporter, scraping it, reading and checking
its exposition (with promtool and the Prometheus client's own parser)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from typing import Dict, Iterator, List, Mapping, Optional, Tuple

import pytest
from prometheus_client.parser import text_string_to_metric_families

# Generous, for sanitizer builds and loaded machines.
START_SECONDS = 30.0
STOP_SECONDS = 10.0
READY = "hws-exporter: listening on "


def command() -> List[str]:
    """The exporter's command line: $HWS_EXPORTER run by this interpreter."""
    return [sys.executable, os.environ["HWS_EXPORTER"]]


def run(*args: str, timeout: float = START_SECONDS) -> subprocess.CompletedProcess:
    """Runs the exporter to its end: its status and what it wrote."""
    return subprocess.run(command() + list(args), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


class Exporter:
    """A running hws-exporter; in the HTTP mode, ``url`` is where it listens."""

    def __init__(self, args: List[str], http: bool) -> None:
        self._dir = tempfile.mkdtemp(prefix="hws-exporter-")
        self._log_path = os.path.join(self._dir, "log")
        with open(self._log_path, "wb") as log:
            self.process = subprocess.Popen(command() + args, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        self.url = ""
        if http:
            self.url = "http://" + self._wait_for(READY).split(",")[0]

    def _wait_for(self, prefix: str) -> str:
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            for line in self.log.splitlines():
                if line.startswith(prefix):
                    return line[len(prefix):]
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        pytest.fail(f"hws-exporter did not start; it wrote:\n{self.log}", pytrace=False)

    @property
    def log(self) -> str:
        with open(self._log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def scrape(self, path: str = "/metrics", headers: Optional[Mapping[str, str]] = None,
               timeout: float = 60.0) -> Tuple[int, str, float]:
        """GETs ``path``: the status, the body and the seconds it took."""
        request = urllib.request.Request(self.url + path, headers=dict(headers or {}))
        start = time.monotonic()
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                status, body = answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            status, body = error.code, error.read().decode()
        return status, body, time.monotonic() - start

    def stop(self) -> int:
        """SIGTERM, then SIGKILL after STOP_SECONDS: its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def cleanup(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture
def exporter() -> Iterator:
    """Starts hws-exporter: ``exporter(*args, http=True)``; each one is stopped after the
    test. In the HTTP mode it listens on a port the kernel chooses, so that tests running at
    once never meet on the default one, unless ``listen`` is None (the default address)."""
    started: List[Exporter] = []

    def start(*args: str, http: bool = True, listen: Optional[str] = "127.0.0.1:0") -> Exporter:
        chosen = ["--web.listen-address", listen] if http and listen is not None else []
        one = Exporter(chosen + list(args), http)
        started.append(one)
        return one

    yield start
    for one in started:
        one.cleanup()


def samples(text: str) -> Dict[str, float]:
    """The exposition's samples, keyed by name and labels as written in it
    (``hws_probe_failures_total{code="HWS_RC_TIMED_OUT"}``), labels sorted."""
    found: Dict[str, float] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            found[sample.name + (f"{{{labels}}}" if labels else "")] = sample.value
    return found


def promtool_check(text: str) -> None:
    """promtool check metrics passes the exposition, with nothing to say about it."""
    promtool = os.environ.get("PROMTOOL") or shutil.which("promtool")
    if not promtool:
        pytest.fail("promtool not found (Debian: prometheus); set PROMTOOL", pytrace=False)
    # Not the sanitizer's runtime that a sanitizer build preloads for the extension.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60, env=environment)
    assert checked.returncode == 0 and not checked.stdout.strip() and not checked.stderr.strip(), (
        f"promtool check metrics: {checked.returncode}\n{checked.stdout}{checked.stderr}\n{text}")


def free_port() -> int:
    """A loopback port that nothing listens on: bound and let go at once, which the kernel
    hands out again only after many others."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
