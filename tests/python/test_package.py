# The package as a user's tools see it: a docstring on everything public, type stubs that
# name the same parameters as the extension, py.typed beside them.
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import hwsclient
from hwsclient import _native

PACKAGE = pathlib.Path(hwsclient.__file__).parent


def stub_parameters():
    """name -> parameter names (with "*" where the keyword-only ones start), from the stub."""
    found = {}

    def names(function):
        a = function.args
        listed = [p.arg for p in a.args if p.arg != "self"]
        if a.kwonlyargs:
            listed += ["*"] + [p.arg for p in a.kwonlyargs]
        return listed

    tree = ast.parse((PACKAGE / "_native.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = names(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = names(item)
    return found


def native_parameters(function):
    """The parameter names in the signature line that pybind11 puts first in a docstring."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    listed = [part.split(":")[0].split("=")[0].strip() for part in inside.split(", ")]
    return [name for name in listed if name and name != "self"]


PUBLIC = [
    f"{kind.__name__}.{name}"
    for kind in (_native.Client, _native.Request)
    for name in vars(kind)
    if not name.startswith("_")
] + ["Client.__init__", "Client.__enter__", "code_name"]


@pytest.mark.parametrize("name", PUBLIC)
def test_each_public_name_has_a_docstring_and_its_stub(name):
    stubs = stub_parameters()
    assert name in stubs, f"{name} is not in _native.pyi"
    owner, _, attribute = name.rpartition(".")
    value = getattr(getattr(_native, owner) if owner else _native, attribute)
    if isinstance(value, property):
        assert value.__doc__ and value.__doc__.strip()
        return
    doc_lines = value.__doc__.splitlines()
    assert len(doc_lines) > 1 and doc_lines[-1].strip(), f"{name} has no docstring of its own"
    assert native_parameters(value) == stubs[name]


def test_the_python_side_is_documented_and_typed():
    assert (PACKAGE / "py.typed").is_file()
    for name in hwsclient.__all__:
        if name != "__version__":
            assert getattr(hwsclient, name).__doc__, name


def test_the_version_is_the_librarys():
    source = pathlib.Path(__file__).parents[2] / "hwserv_bpaclient/include/hwsclient_version.h"
    parts = {}
    for line in source.read_text().splitlines():
        words = line.split()
        if len(words) == 3 and words[1].startswith("HWSCLIENT_VERSION_"):
            parts[words[1]] = words[2]
    expected = ".".join(parts[f"HWSCLIENT_VERSION_{p}"] for p in ("MAJOR", "MINOR", "PATCH"))
    assert hwsclient.__version__ == expected


# A user's typed module: the package's types as mypy --strict sees them.
USER = """
from typing import List, Optional, Union

import hwsclient
from hwsclient.testing import HwsSim, HwsSimFactory


def listing(sim: HwsSim) -> bytes:
    with sim.client(timeout=2.0) as client:
        where: str = client.host
        port: int = client.port
        limit: Optional[float] = client.connect_timeout
        results: List[Union[bytes, hwsclient.PassThruReply, BaseException]] = client.pipeline(
            [hwsclient.Request.bpa_list()], 1, raise_on_error=True)
        try:
            return client.bpa_list()
        except TimeoutError as error:
            assert isinstance(error, hwsclient.TimedOut) and error.index is None
            raise


def test_it(hws_sim_factory: HwsSimFactory, hws_sim_shared: HwsSim) -> None:
    sim = hws_sim_factory(faults=["no_answer"])
    sim.restart()
    assert sim.pid > 0 and sim.list_faults()[0]["from"] == "--fault"
    listing(hws_sim_shared)
"""


def test_a_users_module_passes_mypy_strict(tmp_path):
    (tmp_path / "user.py").write_text(USER)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "user.py"],
        cwd=tmp_path, capture_output=True, text=True,
        env={**os.environ, "MYPYPATH": str(PACKAGE.parent)})
    assert done.returncode == 0, done.stdout + done.stderr
