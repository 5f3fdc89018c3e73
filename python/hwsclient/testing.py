"""A pytest plugin that runs the simulator of the hardware server, hws-sim, for a test.

Load it with ``pytest -p hwsclient.testing`` (an installed package loads it by its entry
point). It gives two fixtures:

``hws_sim``
    an :class:`HwsSim` on a free loopback port with the default inventory, stopped after the
    test;
``hws_sim_factory``
    a function ``hws_sim_factory(faults=(), config=None, replay=None, args=())`` that starts
    more, each stopped after the test.

::

    def test_late_answer(hws_sim):
        hws_sim.add_fault("delay_header,ms=500")
        with hws_sim.client(timeout=0.2) as client, pytest.raises(hwsclient.TimedOut):
            client.bpa_list()

The simulator is ``$HWS_SIM`` when set, else the one built beside this package in a build
tree, else ``hws-sim`` on ``PATH``. One that does not start, or that exits other than by its
stop at the end of the test, fails the test with its command line and what it wrote.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Union

import pytest

import hwsclient

__all__ = ["HwsSim", "ControlError", "hws_sim", "hws_sim_factory"]

PathLike = Union[str, "os.PathLike[str]"]

# How long hws-sim may take to listen and to stop: generous, for sanitizer builds.
START_SECONDS = 60.0
STOP_SECONDS = 10.0
CONTROL_SECONDS = 10.0
READY = "hws-sim: listening on "


class ControlError(Exception):
    """hws-sim refused a command of its control socket; ``str()`` is its reason."""


def _binary() -> str:
    chosen = os.environ.get("HWS_SIM")
    if chosen:
        return chosen
    try:
        from hwsclient import _build  # type: ignore  # written into a build tree only

        return str(_build.HWS_SIM)
    except ImportError:
        pass
    found = shutil.which("hws-sim")
    if found is None:
        pytest.fail(
            "hws-sim not found: set HWS_SIM to the simulator, or install hws-sim", pytrace=False
        )
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # A test run that is killed leaves no simulator behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class HwsSim:
    """A running hws-sim: where it listens, its control socket and its log."""

    def __init__(
        self,
        faults: Iterable[str] = (),
        config: Union[None, PathLike, Mapping[str, Any]] = None,
        replay: Optional[PathLike] = None,
        args: Iterable[str] = (),
    ) -> None:
        binary = _binary()
        self._dir = tempfile.mkdtemp(prefix="hws-sim-")
        self.control_path = os.path.join(self._dir, "control")
        self._log_path = os.path.join(self._dir, "log")
        self._log_text: Optional[str] = None
        self.status: Optional[int] = None
        command = [binary, "--control", self.control_path]
        extra = [str(arg) for arg in args]
        if "--listen" not in extra and not any(a.startswith("--listen=") for a in extra):
            command += ["--listen", "127.0.0.1:0"]
        if isinstance(config, Mapping):
            written = os.path.join(self._dir, "config.json")
            with open(written, "w", encoding="utf-8") as out:
                json.dump(config, out)
            config = written
        if config is not None:
            command += ["--config", os.fspath(config)]
        if replay is not None:
            command += ["--replay", os.fspath(replay)]
        for rule in faults:
            command += ["--fault", rule]
        self.command = command + extra
        refused: Optional[OSError] = None
        try:
            with open(self._log_path, "wb") as log:
                self._process = subprocess.Popen(
                    self.command,
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    preexec_fn=_die_with_parent,
                )
        except OSError as error:
            refused = error
        if refused is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            pytest.fail(f"hws-sim did not start: {' '.join(self.command)}: {refused}", pytrace=False)
        self.address = self._wait_listening()
        host, _, port = self.address.rpartition(":")
        self.host: str = host.strip("[]")
        """The address it listens on: "127.0.0.1", or "::1"."""
        self.port: int = int(port)

    def _wait_listening(self) -> str:
        deadline = time.monotonic() + START_SECONDS
        while True:
            for line in self.log.splitlines():
                if line.startswith(READY):
                    return line[len(READY) :]
            status = self._process.poll()
            if status is not None:
                self._failed(f"exited with status {status} before it listened")
            if time.monotonic() > deadline:
                self.stop()
                self._failed(f"did not listen within {START_SECONDS:.0f} s")
            time.sleep(0.01)

    def _failed(self, what: str) -> None:
        text = self.log.strip() or "(nothing)"
        self._cleanup()
        pytest.fail(
            f"hws-sim did not start: {' '.join(self.command)} {what}; it wrote:\n{text}",
            pytrace=False,
        )

    @property
    def log(self) -> str:
        """What hws-sim has written so far: its listening line, one line per exchange
        (unless it runs with --quiet), and its summary once stopped."""
        if self._log_text is not None:
            return self._log_text
        with open(self._log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def client(self, **options: Any) -> hwsclient.Client:
        """A :class:`hwsclient.Client` connected to it; ``options`` are the Client's
        (``timeout``, ``connect_timeout``)."""
        return hwsclient.Client(self.host, self.port, **options)

    def control(self, command: Dict[str, Any]) -> Dict[str, Any]:
        """Sends one command to the control socket: its reply, without ``"ok"``. Raises
        ControlError when hws-sim refuses it."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(CONTROL_SECONDS)
            connection.connect(self.control_path)
            connection.sendall(json.dumps(command).encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                piece = connection.recv(65536)
                if not piece:
                    raise ControlError(f"hws-sim closed the control socket after {reply!r}")
                reply += piece
        answer: Dict[str, Any] = json.loads(reply)
        if not answer.pop("ok", False):
            raise ControlError(answer.get("error", reply.decode(errors="replace").strip()))
        return answer

    def add_fault(self, rule: str) -> int:
        """Adds a fault rule in the ``--fault`` syntax (``failure,rc=HS_BAD_VPORT,nth=2``),
        in force from the next request on every connection: its id."""
        return int(self.control({"cmd": "add", "rule": rule})["id"])

    def remove_fault(self, rule_id: int) -> None:
        """Removes the fault rule with that id (as add_fault gave it)."""
        self.control({"cmd": "remove", "id": rule_id})

    def clear_faults(self) -> int:
        """Removes every fault rule, those given at start too: how many there were."""
        return int(self.control({"cmd": "clear"})["cleared"])

    def counters(self) -> Dict[str, Any]:
        """Requests, answers, faults applied and connections, in all and per connection
        (``requests``, ``answers``, ``faults``, ``connections``, ``open``,
        ``per_connection``)."""
        return self.control({"cmd": "counters"})

    def stop(self) -> int:
        """Stops it (SIGTERM, then SIGKILL after 10 s): its exit status, 0 for a clean stop,
        negative for the signal that ended it. Stopping again gives the same status."""
        if self.status is None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self.status = self._process.returncode
        return self.status

    def _cleanup(self) -> None:
        if self._process.poll() is None:
            self._process.kill()
            self._process.wait()
        if self._log_text is None:
            self._log_text = self.log
        shutil.rmtree(self._dir, ignore_errors=True)

    def __repr__(self) -> str:
        return f"<HwsSim {self.address} pid {self._process.pid}>"


@pytest.fixture
def hws_sim_factory() -> Iterator[Callable[..., HwsSim]]:
    """Starts hws-sim: ``hws_sim_factory(faults=(), config=None, replay=None, args=())``.

    ``faults`` are rules in the ``--fault`` syntax, ``config`` a configuration file or a dict
    written as one, ``replay`` a record file or capture to answer from, ``args`` more options
    (with a ``--listen`` of their own, it listens there). Each simulator is stopped after the
    test, which fails if one exited otherwise than by that stop.
    """
    started: List[HwsSim] = []

    def start(
        faults: Iterable[str] = (),
        config: Union[None, PathLike, Mapping[str, Any]] = None,
        replay: Optional[PathLike] = None,
        args: Iterable[str] = (),
    ) -> HwsSim:
        sim = HwsSim(faults=faults, config=config, replay=replay, args=args)
        started.append(sim)
        return sim

    yield start
    problems = []
    for sim in started:
        # A simulator that the test stopped itself was judged by the test.
        judged = sim.status is not None
        early = sim._process.poll()
        status = sim.stop()
        sim._cleanup()
        if judged:
            continue
        if early is not None:
            problems.append(f"hws-sim {sim.address} exited with status {status} during the test")
        elif status != 0:
            problems.append(f"hws-sim {sim.address} ended with status {status} when stopped")
        else:
            continue
        problems.append(sim.log.strip())
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture
def hws_sim(hws_sim_factory: Callable[..., HwsSim]) -> HwsSim:
    """hws-sim on a free loopback port with the default inventory, stopped after the test."""
    return hws_sim_factory()
