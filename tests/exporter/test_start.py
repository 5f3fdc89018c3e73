"""How the exporter refuses to start: each wrong argument, a taken port and an unwritable
textfile path in one line with its own exit status; --once and --version."""

import socket

import pytest

import hwsclient
from exporting import free_port, promtool_check, run

# Each refused command line and a word that its one line of error must hold.
REFUSED = [
    (["--hws.timeout", "0"], "--hws.timeout"),
    (["--hws.timeout", "nan"], "--hws.timeout"),
    (["--hws.timeout", "301"], "--hws.timeout"),
    (["--web.timeout-offset", "-1"], "--web.timeout-offset"),
    (["--web.max-connections", "0"], "--web.max-connections"),
    (["--web.max-connections", "1025"], "--web.max-connections"),
    (["--interval", "5"], "--textfile"),
    (["--once"], "--textfile"),
    (["--textfile", "/tmp/x.prom", "--interval", "0.001"], "--interval"),
    (["--textfile", "/tmp/hws.txt"], ".prom"),
    (["--hws.address", "127.0.0.1"], "--hws.address"),
    (["--hws.address", "127.0.0.1:65536"], "--hws.address"),
    (["--hws.address", "::1:8877"], "brackets"),
    (["--hws.address", "[::1:8877"], "brackets"),
    (["--web.listen-address", ":9877"], "--web.listen-address"),
    (["--hws.probe", "version,nope"], "nope"),
    (["--hws.probe", "version,version"], "twice"),
    (["--hws.probe", ""], "--hws.probe"),
    (["--hws.addr", "127.0.0.1:1"], "--hws.addr"),
    (["--textfile", "/tmp/" + "x" * 5000 + ".prom"], "longer"),
    (["surplus"], "surplus"),
]


@pytest.mark.parametrize("args, word", REFUSED, ids=[" ".join(a)[:40] for a, _ in REFUSED])
def test_wrong_argument_refused_in_one_line(args, word):
    done = run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert len(done.stderr.splitlines()) == 1 and word in done.stderr, done.stderr
    assert done.stderr.startswith("hws-exporter: ")


def test_port_taken_or_not_ours_is_exit_3():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for address in (f"127.0.0.1:{port}", "192.0.2.1:9877", "no-such-host.invalid:9877"):
            done = run("--web.listen-address", address)
            assert done.returncode == 3, done.stderr
            assert done.stderr.count("\n") == 1 and f"cannot listen on {address}: " in done.stderr


def test_unwritable_textfile_is_exit_4(hws_sim, tmp_path):
    (tmp_path / "folder.prom").mkdir()
    for path in (tmp_path / "missing" / "hws.prom", tmp_path / "folder.prom"):
        done = run("--hws.address", hws_sim.address, "--textfile", str(path))
        assert done.returncode == 4, done.stderr
        assert done.stderr.count("\n") == 1 and f"cannot write {path}: " in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.prom"], "nothing left"


def test_once_writes_and_exits(tmp_path):
    path = tmp_path / "hws.prom"
    done = run("--hws.address", f"127.0.0.1:{free_port()}", "--textfile", str(path), "--once")
    assert done.returncode == 0 and done.stderr == ""
    text = path.read_text()
    promtool_check(text)
    assert "hws_up 0.0\n" in text and 'code="HWS_RC_NO_CONNECTION"' in text


def test_version():
    done = run("--version")
    assert (done.returncode, done.stdout) == (0, f"hws-exporter {hwsclient.__version__}\n")
