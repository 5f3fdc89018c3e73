# What the unit tests share: the simulator's fixtures from hwsclient's pytest plugin, and a module
# run in the test's process with its arguments, its result caught where it would exit.
import json

import pytest
from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from hwsclient.testing import hws_sim, hws_sim_factory  # noqa: F401  (fixtures)


class Exited(Exception):
    """A module's exit_json or fail_json: its result."""

    def __init__(self, result):
        super(Exited, self).__init__(result)
        self.result = result


def _exit(self, **result):
    result.setdefault("changed", False)
    raise Exited(result)


def _fail(self, msg, **result):
    result.update(failed=True, msg=msg)
    raise Exited(result)


@pytest.fixture
def run_module(monkeypatch):
    """run_module(module, args, check_mode=False): the module's result for those arguments."""
    monkeypatch.setattr(basic.AnsibleModule, "exit_json", _exit)
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", _fail)

    def run(module, args, check_mode=False):
        args = dict(args, _ansible_check_mode=check_mode, _ansible_remote_tmp="/tmp", _ansible_keep_remote_files=False)
        monkeypatch.setattr(basic, "_ANSIBLE_ARGS", to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args})))
        with pytest.raises(Exited) as exited:
            module.main()
        return exited.value.result

    return run


@pytest.fixture
def closed_port():
    """A loopback port on which nothing listens."""
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        return taken.getsockname()[1]
