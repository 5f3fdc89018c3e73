# What the package's tests share: the simulator's default inventory, as it should answer.
import json
import pathlib
import socket
import time
from typing import Any, Dict

import pytest

import hwsclient

INVENTORY = pathlib.Path(__file__).parents[2] / "tools" / "hws-sim" / "default-inventory.json"
# The simulator answers the version query with its own version, the project's.
SIM_VERSION = f"hws-sim {hwsclient.__version__}".encode()


def answer_bytes(value: Any) -> bytes:
    """The bytes an inventory entry stands for: {"text": ...} in the forms the tests use."""
    text = value["text"]
    if isinstance(text, list):
        return "".join(line + "\n" for line in text).encode()
    return text.encode()


@pytest.fixture(scope="session")
def inventory() -> Dict[str, Any]:
    return json.loads(INVENTORY.read_text())


@pytest.fixture
def closed_port() -> int:
    """A loopback port on which nothing listens."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        return taken.getsockname()[1]


def wait_for(condition, seconds=10.0):
    """Waits until `condition()` holds: what the simulator counts after an answer went out
    may follow the answer's arrival."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"not within {seconds} s"
        time.sleep(0.01)
