"""The textfile mode against hws-sim: the file's metrics, its writes whole to a reader at any
moment, and a run that outlasts a failing server and a missing folder."""

import os
import shutil
import time

from exporting import exporter, promtool_check, samples  # noqa: F401 (a fixture)

FAILURES = "hws_probe_failures_total"


def wait_for(what, seconds=30.0):
    """Polls ``what()`` until it gives something true: that."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = what()
        if found:
            return found
        time.sleep(0.01)
    raise AssertionError(f"not within {seconds} s: {what.__doc__}")


def reading(path):
    """The file's samples, or None when there is no file."""
    try:
        with open(path, encoding="utf-8") as f:
            return samples(f.read())
    except FileNotFoundError:
        return None


def test_written_whole_and_checked(hws_sim, tmp_path, exporter):
    path = tmp_path / "hws.prom"
    running = exporter("--hws.address", hws_sim.address, "--textfile", str(path),
                       "--interval", "0.05", http=False)
    got = wait_for(lambda: reading(path))
    text = path.read_text()
    promtool_check(text)
    assert got["hws_up"] == 1 and 'hws_round_trip_seconds{query="bpa-list"}' in got
    assert oct(os.stat(path).st_mode & 0o777) == "0o644"
    assert running.stop() == 0
    assert os.listdir(tmp_path) == ["hws.prom"], "no temporary file left behind"


def test_reader_never_sees_a_file_half_written(hws_sim, tmp_path, exporter):
    path = tmp_path / "hws.prom"
    exporter("--hws.address", hws_sim.address, "--textfile", str(path), "--interval", "0.01",
             http=False)
    wait_for(lambda: path.exists())
    seen = set()
    reads = 0
    deadline = time.monotonic() + 5
    while len(seen) < 100 and time.monotonic() < deadline:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        reads += 1
        seen.add(text)
        got = samples(text)
        assert text.endswith("\n") and got["hws_up"] == 1 and any(
            k.startswith("hws_exporter_build_info") for k in got), f"read {reads}: {text!r}"
    assert len(seen) >= 100, f"only {len(seen)} writes seen in {reads} reads"


def test_keeps_going_through_a_failing_server_and_a_missing_folder(hws_sim, tmp_path,
                                                                   exporter):
    folder = tmp_path / "textfiles"
    folder.mkdir()
    path = folder / "hws.prom"
    running = exporter("--hws.address", hws_sim.address, "--textfile", str(path),
                       "--interval", "0.05", "--hws.timeout", "0.2", http=False)
    wait_for(lambda: (reading(path) or {}).get("hws_up") == 1)

    rule = hws_sim.add_fault("no_answer")
    down = wait_for(lambda: (lambda got: got if got and got["hws_up"] == 0 else None)(
        reading(path)))
    assert down[f'{FAILURES}{{code="HWS_RC_TIMED_OUT"}}'] >= 1

    shutil.rmtree(folder)
    wait_for(lambda: running.log.count("cannot write") == 1)
    time.sleep(0.3)  # several probes, their failed writes reported once
    assert running.process.poll() is None and running.log.count("cannot write") == 1
    folder.mkdir()
    hws_sim.remove_fault(rule)
    up = wait_for(lambda: (lambda got: got if got and got["hws_up"] == 1 else None)(
        reading(path)))
    assert up[f'{FAILURES}{{code="HWS_RC_TIMED_OUT"}}'] >= down[
        f'{FAILURES}{{code="HWS_RC_TIMED_OUT"}}'], "the failures counted before are kept"
    assert "writing" in running.log.splitlines()[-1]
    assert running.stop() == 0
