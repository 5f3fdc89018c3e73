"""hws-exporter: the hardware server of this host, as Prometheus metrics.

Each probe connects to the hardware server (only the one address it was started with), asks
its queries with one deadline for them all, and closes. The HTTP mode probes once per scrape
of ``/metrics``; the textfile mode probes every ``--interval`` seconds and writes the same
metrics for node_exporter's textfile collector. See hws-exporter(1).
"""
