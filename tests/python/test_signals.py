# Ctrl-C and fork against a real process: a child Python runs a call that the simulator never
# answers, and the test sends it SIGINT; a client inherited by fork() is closed in the child.
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import wait_for

import hwsclient

# The child: each line it reads from stdin is a call to start on a client of the simulator,
# which answers nothing; it writes "waiting", then what the call raised and how long after
# the signal (the time of which the test writes back once sent).
CHILD = textwrap.dedent("""
    import signal, sys, time
    import hwsclient
    from hwsclient import Request

    port, handler = int(sys.argv[1]), sys.argv[2]
    if handler == "quiet":
        signal.signal(signal.SIGINT, lambda number, frame: None)
    client = hwsclient.Client("127.0.0.1", port, timeout=None)
    calls = {
        "call": lambda: client.bpa_list(),
        "pass_through": lambda: client.pass_through(0x0101, b"\\x01"),
        "pipeline": lambda: client.pipeline([Request.fsp_list(1)] * 8, 4),
        "timed": lambda: (setattr(client, "timeout", 60), client.bpa_list()),
    }
    for line in sys.stdin:
        print("waiting", flush=True)
        try:
            calls[line.strip()]()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        except hwsclient.Error as error:
            outcome = f"{type(error).__name__} {error}"
        ended = time.monotonic()
        print(outcome, ended - float(sys.stdin.readline()), flush=True)
""")


class Child:
    def __init__(self, port, handler="default"):
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(port), handler],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def interrupted(self, call, sim, requests_before):
        """Starts `call`, sends SIGINT once its request reached the simulator: what the call
        raised and how many seconds after the signal."""
        self.process.stdin.write(call + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "waiting\n"
        deadline = time.monotonic() + 30
        while sim.counters()["requests"] <= requests_before:
            assert time.monotonic() < deadline, "the request never came"
            time.sleep(0.01)
        time.sleep(0.05)  # into the wait for the answer
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        self.process.stdin.write(f"{sent}\n")
        self.process.stdin.flush()
        outcome, _, seconds = self.process.stdout.readline().rpartition(" ")
        return outcome, float(seconds)

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(30) == 0


def test_ctrl_c_interrupts_calls_that_wait_for_ever(hws_sim):
    hws_sim.add_fault("no_answer")
    child = Child(hws_sim.port)
    requests = 0
    # The second, third... each on a new connection: the one interrupted is closed.
    for call in ("call", "call", "pass_through", "pipeline", "timed"):
        outcome, seconds = child.interrupted(call, hws_sim, requests)
        assert outcome == "KeyboardInterrupt", call
        assert seconds < 0.2, call
        requests = hws_sim.counters()["requests"]
    child.close()
    wait_for(lambda: hws_sim.counters()["open"] == 0)
    # Nothing more of the batch went out after the signal: four in flight when it came.
    assert [hws_sim.counters()[k] for k in ("requests", "connections")] == [3 + 4 + 1, 5]


def test_a_handler_that_raises_nothing_leaves_the_call_interrupted(hws_sim):
    hws_sim.add_fault("no_answer")
    child = Child(hws_sim.port, handler="quiet")
    outcome, seconds = child.interrupted("call", hws_sim, 0)
    assert outcome == "Cancelled interrupted after 0 of 30 answer bytes"
    assert seconds < 0.2
    child.close()


def test_a_forked_child_finds_the_parents_client_closed(hws_sim):
    hws_sim.add_fault("delay_header,ms=500,nth=1")
    client = hws_sim.client(timeout=10)
    results = []
    # The fork comes while another thread's call holds the client.
    call = threading.Thread(target=lambda: results.append(client.bpa_list()))
    call.start()
    while hws_sim.counters()["requests"] == 0:
        time.sleep(0.005)
    # The child's verdict comes through a pipe, not its exit status, which a memory checker
    # running the test sets by what the vanished thread leaves allocated.
    verdict, tell = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(verdict)
        try:
            with pytest.raises(hwsclient.NoConnection) as raised:
                client.fsp_list(1)
            assert str(raised.value) == (
                f"the client is closed: it was opened by process {os.getppid()}, before a fork")
            with pytest.raises(hwsclient.NoConnection):
                client.pipeline([hwsclient.Request.bpa_list()], 1, raise_on_error=True)
            client.close()
            with hws_sim.client(timeout=10) as own:  # a Client of its own works
                own.fsp_list(1)
            os.write(tell, b"ok")
        finally:
            os._exit(0)
    os.close(tell)
    with os.fdopen(verdict, "rb") as said:
        assert said.read() == b"ok"
    os.waitpid(pid, 0)
    call.join(10)
    assert results and results[0].startswith(b"frame=1")
    assert client.fsp_list(1).startswith(b"frame=1")  # the parent's goes on
    client.close()
