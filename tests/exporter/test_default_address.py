"""Without --hws.address the exporter probes 127.0.0.1:8877, the hardware server's own port, and
without --web.listen-address it listens on 127.0.0.1:9877
(so this test takes the port's lock and runs in a private network namespace)."""

from exporting import exporter, samples  # noqa: F401 (a fixture)


def test_probes_the_hardware_servers_own_port(hws_sim_factory, exporter):
    sim = hws_sim_factory(args=["--listen", "127.0.0.1:8877"])
    running = exporter(listen=None)
    assert running.url == "http://127.0.0.1:9877"
    status, text, _ = running.scrape()
    assert status == 200 and samples(text)["hws_up"] == 1
    assert sim.counters()["connections"] == 1
