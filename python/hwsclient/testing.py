"""hws-sim, the simulator of the hardware server, for tests and scripts, and a pytest plugin.

:class:`HwsSim` runs one simulator and needs no pytest: a script starts it, uses it and stops
it (``with HwsSim() as sim: ...``); what goes wrong raises :class:`SimError`.

The plugin (``pytest -p hwsclient.testing``; an installed package loads it by its entry point)
gives these fixtures:

``hws_sim``
    an :class:`HwsSim` of its own for the test, on a free loopback port with the default
    inventory, stopped after the test;
``hws_sim_factory``
    an :class:`HwsSimFactory`: ``hws_sim_factory(faults=(), config=None, replay=None,
    args=())`` starts more, each stopped after the test;
``hws_sim_shared``
    the simulator of the whole test run (``hws_sim_session``), started once with the
    arguments of the fixture ``hws_sim_args`` (override it in a ``conftest.py``), and reset
    before each test: the rules added through the control socket removed, the counters
    counted from zero, started again if a test stopped it or it died.

::

    def test_late_answer(hws_sim):
        hws_sim.add_fault("delay_header,ms=500")
        with hws_sim.client(timeout=0.2) as client, pytest.raises(hwsclient.TimedOut):
            client.bpa_list()

The simulator is ``$HWS_SIM`` when set, else the one built beside this package in a build
tree, else ``hws-sim`` on ``PATH``. In the fixtures, one that does not start fails the test
with its command line and what it wrote, and one that exits during the test otherwise than
by its ``stop()`` fails the test at teardown ("exited during the test (status -9)").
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
from types import TracebackType
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Type, Union

import pytest

import hwsclient

__all__ = [
    "HwsSim",
    "HwsSimFactory",
    "SimError",
    "ControlError",
    "hws_sim",
    "hws_sim_factory",
    "hws_sim_args",
    "hws_sim_session",
    "hws_sim_shared",
]

PathLike = Union[str, "os.PathLike[str]"]
Config = Union[None, PathLike, Mapping[str, Any]]

# How long hws-sim may take to listen and to stop: generous, for sanitizer builds.
START_SECONDS = 60.0
STOP_SECONDS = 10.0
CONTROL_SECONDS = 10.0
READY = "hws-sim: listening on "
# The counters that count from a reset(); "open" and "per_connection" are as they are.
COUNTED = ("requests", "answers", "faults", "misses", "connections")


class SimError(Exception):
    """hws-sim was not found, or did not start; ``str()`` says why, with its command line
    and what it wrote."""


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
        raise SimError("hws-sim not found: set HWS_SIM to the simulator, or install hws-sim")
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # A test run that is killed leaves no simulator behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _without_listen(args: List[str]) -> List[str]:
    kept: List[str] = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "--listen":
            skip = True
        elif not arg.startswith("--listen="):
            kept.append(arg)
    return kept


class HwsSim:
    """A running hws-sim: where it listens, its control socket and its log. Raises
    :class:`SimError` when it does not start. A context manager: the ``with`` block's end
    stops it and removes its files."""

    def __init__(
        self,
        faults: Iterable[str] = (),
        config: Config = None,
        replay: Optional[PathLike] = None,
        args: Iterable[str] = (),
    ) -> None:
        binary = _binary()
        self._dir = tempfile.mkdtemp(prefix="hws-sim-")
        self.control_path = os.path.join(self._dir, "control")
        """The path of its control socket."""
        self._log_path = os.path.join(self._dir, "log")
        self._log_text: Optional[str] = None
        self._base: Dict[str, int] = {}
        self.status: Optional[int] = None
        """Its exit status once stopped (as stop() returns it), else None."""
        self.exited_early = False
        """Whether it exited (or was killed) before stop() asked it to."""
        self._head = [binary, "--control", self.control_path]
        command: List[str] = []
        self._extra = [str(arg) for arg in args]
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
        self._options = command
        listens = len(_without_listen(self._extra)) != len(self._extra)
        self._start([] if listens else ["--listen", "127.0.0.1:0"], self._extra)

    def _start(self, listen: List[str], extra: List[str]) -> None:
        self.command = self._head + listen + self._options + extra
        """The command line it was started with."""
        self.status = None
        self.exited_early = False
        self._base = {}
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
            raise SimError(f"hws-sim did not start: {' '.join(self.command)}: {refused}")
        self.address = self._wait_listening()
        """Where it listens, as HOST:PORT ("[::1]:PORT" for IPv6)."""
        host, _, port = self.address.rpartition(":")
        self.host: str = host.strip("[]")
        """The address it listens on: "127.0.0.1", or "::1"."""
        self.port: int = int(port)
        """The port it listens on."""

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
        self.close()
        raise SimError(f"hws-sim did not start: {' '.join(self.command)} {what}; it wrote:\n{text}")

    @property
    def pid(self) -> int:
        """Its process id."""
        return self._process.pid

    @property
    def running(self) -> bool:
        """Whether it runs: neither stopped nor exited."""
        return self.status is None and self._process.poll() is None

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

    def list_faults(self) -> List[Dict[str, Any]]:
        """The rules in force, in order: each ``{"id", "rule", "from", "applied"}``, with
        ``rule`` in the ``--fault`` syntax, ``from`` "--config", "--fault" or "control"
        (added by add_fault), ``applied`` the requests it has hit."""
        rules: List[Dict[str, Any]] = self.control({"cmd": "list"})["rules"]
        return rules

    def counters(self) -> Dict[str, Any]:
        """Requests, answers, faults applied and connections, in all (since the start, or
        the last reset()) and per connection (``requests``, ``answers``, ``faults``,
        ``misses``, ``connections``, ``open``, ``per_connection``)."""
        counters = self.control({"cmd": "counters"})
        for name, base in self._base.items():
            counters[name] -= base
        return counters

    def reset(self) -> None:
        """Removes the rules that add_fault added (those given at start stay) and counts
        from zero again."""
        for rule in self.list_faults():
            if rule["from"] == "control":
                self.remove_fault(int(rule["id"]))
        self._base = {}
        self._base = {name: self.counters()[name] for name in COUNTED}

    def stop(self) -> int:
        """Stops it (SIGTERM, then SIGKILL after 10 s): its exit status, 0 for a clean stop,
        negative for the signal that ended it. Stopping again gives the same status."""
        if self.status is None:
            asked = False
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
                asked = True
            killed = False
            try:
                self._process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
                killed = True
            self.status = self._process.returncode
            # SIGKILL is never the answer to SIGTERM: someone else sent it.
            self.exited_early = not asked or (self.status == -signal.SIGKILL and not killed)
        return self.status

    def restart(self) -> None:
        """Stops it (when it runs) and starts it again on the same address, with the same
        arguments: the rules given at start in force again, the counters from zero, its
        log started afresh."""
        self.stop()
        self._log_text = None
        self._start(["--listen", self.address], _without_listen(self._extra))

    def close(self) -> None:
        """Stops it, killing it if need be, and removes its files; the log stays readable."""
        if self._process.poll() is None:
            self._process.kill()
            self._process.wait()
        if self._log_text is None:
            self._log_text = self.log
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "HwsSim":
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.stop()
        self.close()

    def __repr__(self) -> str:
        return f"<HwsSim {self.address} pid {self._process.pid}>"


def _start(**arguments: Any) -> HwsSim:
    try:
        return HwsSim(**arguments)
    except SimError as error:
        failure = str(error)
    pytest.fail(failure, pytrace=False)


def _restart(sim: HwsSim) -> None:
    try:
        sim.restart()
        return
    except SimError as error:
        failure = str(error)
    pytest.fail(failure, pytrace=False)


def _ended(sim: HwsSim) -> Optional[str]:
    """Stops `sim` after a test: what is wrong with how it ended, if anything (one that the
    test stopped itself was judged by the test)."""
    judged = sim.status is not None
    status = sim.stop()
    if judged:
        return None
    if sim.exited_early:
        return f"hws-sim {sim.address} exited during the test (status {status})\n{sim.log.strip()}"
    if status != 0:
        return f"hws-sim {sim.address} ended with status {status} when stopped\n{sim.log.strip()}"
    return None


class HwsSimFactory:
    """What the fixture ``hws_sim_factory`` gives: a call starts a simulator, stopped after
    the test (as pytest's ``TempPathFactory`` is the type of ``tmp_path_factory``)."""

    def __init__(self) -> None:
        self._started: List[HwsSim] = []

    def __call__(
        self,
        faults: Iterable[str] = (),
        config: Config = None,
        replay: Optional[PathLike] = None,
        args: Iterable[str] = (),
    ) -> HwsSim:
        """Starts hws-sim. ``faults`` are rules in the ``--fault`` syntax, ``config`` a
        configuration file or a dict written as one, ``replay`` a record file or capture to
        answer from, ``args`` more options (with a ``--listen`` of their own, it listens
        there)."""
        sim = _start(faults=faults, config=config, replay=replay, args=args)
        self._started.append(sim)
        return sim

    def _finish(self) -> List[str]:
        problems = []
        for sim in self._started:
            problem = _ended(sim)
            sim.close()
            if problem is not None:
                problems.append(problem)
        return problems


@pytest.fixture
def hws_sim_factory() -> Iterator[HwsSimFactory]:
    """Starts hws-sim: ``hws_sim_factory(faults=(), config=None, replay=None, args=())``.
    Each simulator is stopped after the test, which fails if one exited otherwise than by
    its stop()."""
    factory = HwsSimFactory()
    yield factory
    problems = factory._finish()
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture
def hws_sim(hws_sim_factory: HwsSimFactory) -> HwsSim:
    """hws-sim on a free loopback port with the default inventory, stopped after the test."""
    return hws_sim_factory()


@pytest.fixture(scope="session")
def hws_sim_args() -> Dict[str, Any]:
    """The arguments of the test run's shared simulator, as HwsSim takes them (``faults``,
    ``config``, ``replay``, ``args``): none. Override it in a ``conftest.py``."""
    return {}


@pytest.fixture(scope="session")
def hws_sim_session(hws_sim_args: Dict[str, Any]) -> Iterator[HwsSim]:
    """The simulator that the whole test run shares, started with ``hws_sim_args``; tests
    use it through ``hws_sim_shared``, which resets it for each."""
    sim = _start(**hws_sim_args)
    yield sim
    sim.stop()
    sim.close()


@pytest.fixture
def hws_sim_shared(hws_sim_session: HwsSim) -> Iterator[HwsSim]:
    """The test run's shared simulator, reset for this test: the rules that tests added
    removed, the counters from zero; started again first if a test stopped it or it died.
    The test fails at teardown if it exits during the test."""
    sim = hws_sim_session
    if not sim.running:
        _restart(sim)
    sim.reset()
    yield sim
    if sim.status is not None:
        return  # stopped by the test, which judged it; started again for the next
    try:
        # Its control socket answers while it lives (and a kill just sent is seen here).
        sim.counters()
        return
    except (OSError, ControlError, ValueError):
        pass
    try:
        sim._process.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    problem = _ended(sim) or f"hws-sim {sim.address} stopped answering its control socket"
    pytest.fail(problem, pytrace=False)
