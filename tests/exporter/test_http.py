"""The HTTP mode against hws-sim: the metrics with the server up and under each fault, the
scrape's time-out, many scrapes at once."""

import threading
import time

import pytest

import hwsclient

from exporting import exporter, free_port, promtool_check, samples  # noqa: F401 (a fixture)

FAILURES = "hws_probe_failures_total"


def test_server_up_metrics_page_and_no_target(hws_sim_factory, exporter):
    # A version answer with what a label must not hold raw: a quote, a backslash, a newline,
    # a control character, and bytes after a NUL.
    sim = hws_sim_factory(config={"queries": {"VERSION": {
        "hex": b'lab "7.1"\\ \n\x01 x\0after'.hex()}}})
    running = exporter("--hws.address", sim.address)
    status, text, _ = running.scrape()
    assert status == 200
    promtool_check(text)
    got = samples(text)
    assert got.pop("hws_up") == 1
    assert got.pop('hws_server_info{version="lab "7.1"\\ x"}') == 1
    assert got.pop(f'hws_exporter_build_info{{version="{hwsclient.__version__}"}}') == 1
    duration = got.pop("hws_probe_duration_seconds")
    trips = [got.pop(f'hws_round_trip_seconds{{query="{q}"}}') for q in ("version", "bpa-list")]
    assert 0 < sum(trips) <= duration < 5
    assert got == {}, "no failure counted, nothing else"

    # A target parameter is not one: the exporter probes its own server alone.
    status, text, _ = running.scrape("/metrics?target=192.0.2.1:8877")
    assert status == 200 and samples(text)["hws_up"] == 1
    assert sim.counters()["connections"] == 2, "one connection per scrape"

    status, page, _ = running.scrape("/")
    assert status == 200 and '<a href="/metrics">' in page
    assert running.scrape("/metric")[0] == 404
    assert running.stop() == 0


# Each bad condition: the sim's fault rule (None: nothing listens), the code counted, and
# which queries still completed.
CONDITIONS = {
    "down": (None, "HWS_RC_NO_CONNECTION", []),
    "silent": ("no_answer", "HWS_RC_TIMED_OUT", []),
    "slow": ("delay_header,ms=4000,minor=QUERY_GLOBAL_BPAS_REQUEST", "HWS_RC_TIMED_OUT",
             ["version"]),
    "failure answer": ("failure,rc=HS_BAD_VPORT,minor=QUERY_VERSION_REQUEST", "HS_BAD_VPORT", []),
    "failure answer later": ("failure,rc=HS_MSG_TIME_OUT,minor=QUERY_GLOBAL_BPAS_REQUEST",
                             "HS_MSG_TIME_OUT", ["version"]),
    "closed": ("close_after,bytes=0", "HWS_RC_CONNECTION_CLOSED", []),
    "garbled": ("wrong,field=correlator", "HWS_RC_BAD_RESPONSE", []),
}


@pytest.mark.parametrize("condition", CONDITIONS)
def test_bad_condition_is_down_and_counted_within_the_timeout(condition, hws_sim_factory,
                                                              exporter):
    rule, code, answered = CONDITIONS[condition]
    address = f"127.0.0.1:{free_port()}"
    if rule is not None:
        address = hws_sim_factory(faults=[rule]).address
    timeout = 1.0
    running = exporter("--hws.address", address, "--hws.timeout", str(timeout))
    for scrape in (1, 2):
        status, text, seconds = running.scrape()
        assert status == 200 and seconds < timeout + 2
        promtool_check(text)
        got = samples(text)
        assert got["hws_up"] == 0
        assert got["hws_probe_duration_seconds"] <= timeout + 0.5
        assert {k: v for k, v in got.items() if k.startswith(FAILURES)} == {
            f'{FAILURES}{{code="{code}"}}': scrape}
        assert sorted(k for k in got if k.startswith("hws_round_trip_seconds")) == sorted(
            f'hws_round_trip_seconds{{query="{q}"}}' for q in answered)
        assert ("hws_server_info" in "".join(got)) == ("version" in answered)
    assert running.stop() == 0


# The probe's deadline: the scrape's time-out less the offset (0.5 s) when that is shorter
# than --hws.timeout, half the scrape's when the offset leaves nothing, else --hws.timeout.
@pytest.mark.parametrize("header, timeout, budget", [
    ("1.5", "30", 1.0),
    ("0.4", "30", 0.2),
    ("20", "0.6", 0.6),
    (None, "0.6", 0.6),
    ("soon", "0.6", 0.6),
    ("1e999", "0.6", 0.6),
])
def test_probe_ends_before_the_scrape_does(header, timeout, budget, hws_sim_factory, exporter):
    sim = hws_sim_factory(faults=["no_answer"])
    running = exporter("--hws.address", sim.address, "--hws.timeout", timeout)
    headers = {} if header is None else {"X-Prometheus-Scrape-Timeout-Seconds": header}
    status, text, seconds = running.scrape(headers=headers)
    got = samples(text)
    assert status == 200 and got["hws_up"] == 0
    assert budget - 0.01 <= got["hws_probe_duration_seconds"] <= budget + 0.5
    assert seconds < budget + 2


def test_fifty_scrapes_at_once(hws_sim_factory, exporter):
    # Each answer a second late, so that scrapes served one after the other would take 50 s.
    delay = 1.0
    sim = hws_sim_factory(
        faults=[f"delay_header,ms={delay * 1000:.0f},minor=QUERY_VERSION_REQUEST"])
    running = exporter("--hws.address", sim.address)
    scrapers = 50
    barrier = threading.Barrier(scrapers)
    results = [None] * scrapers

    def scrape(i):
        barrier.wait()
        results[i] = running.scrape(timeout=60)

    threads = [threading.Thread(target=scrape, args=(i,)) for i in range(scrapers)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    for status, text, _ in results:
        assert status == 200 and samples(text)["hws_up"] == 1
    counters = sim.counters()
    assert (counters["connections"], counters["requests"]) == (scrapers, 2 * scrapers)
    assert elapsed < scrapers * delay / 2, f"scrapes served one at a time: {elapsed:.1f} s"
    assert running.stop() == 0


def test_connections_beyond_the_limit_are_refused_not_queued(hws_sim_factory, exporter):
    sim = hws_sim_factory(faults=["delay_header,ms=1000,minor=QUERY_VERSION_REQUEST"])
    running = exporter("--hws.address", sim.address, "--web.max-connections", "1")
    first = threading.Thread(target=running.scrape)
    first.start()
    deadline = time.monotonic() + 10
    while sim.counters()["requests"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    status, _, seconds = running.scrape()
    first.join()
    assert status == 503 and seconds < 1
    assert running.scrape()[0] == 200
