"""The exposition: a probe's result and the failures counted so far, as metric families."""

import threading
from typing import Dict, Iterator

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.exposition import generate_latest

import hwsclient

from .probe import Result

VERSION = hwsclient.__version__


class FailureCounts:
    """The probes' failures since the start, by result-code name; shared by threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counts: Dict[str, int] = {}

    def count(self, result: Result) -> None:
        """Counts the result's failure, if it has one."""
        if result.failure is not None:
            with self._lock:
                self._counts[result.failure] = self._counts.get(result.failure, 0) + 1

    def snapshot(self) -> Dict[str, int]:
        with self._lock:
            return dict(self._counts)


class _Families:
    """What generate_latest collects from: one result's families."""

    def __init__(self, result: Result, failures: Dict[str, int]) -> None:
        self._result = result
        self._failures = failures

    def collect(self) -> Iterator[Metric]:
        result = self._result
        yield GaugeMetricFamily(
            "hws_up", "1 when the hardware server answered every query of the probe, else 0.",
            value=1 if result.up else 0)
        yield GaugeMetricFamily(
            "hws_probe_duration_seconds",
            "Seconds the probe took, connecting included.", value=result.duration)
        trips = GaugeMetricFamily(
            "hws_round_trip_seconds",
            "Seconds from a query's request to its answer, for each query answered.",
            labels=["query"])
        for name, seconds in result.round_trips.items():
            trips.add_metric([name], seconds)
        if trips.samples:
            yield trips
        if result.server_version is not None:
            info = GaugeMetricFamily(
                "hws_server_info", "The hardware server's answer to the version query.",
                labels=["version"])
            info.add_metric([result.server_version], 1)
            yield info
        failures = CounterMetricFamily(
            "hws_probe_failures", "Probes that failed since the exporter started, by the name "
            "of the result code that ended them.", labels=["code"])
        for code, count in sorted(self._failures.items()):
            failures.add_metric([code], count)
        yield failures
        build = GaugeMetricFamily(
            "hws_exporter_build_info", "The exporter's version.", labels=["version"])
        build.add_metric([VERSION], 1)
        yield build


def exposition(result: Result, failures: FailureCounts) -> bytes:
    """The text exposition of ``result`` with the failures counted so far (its own too)."""
    return generate_latest(_Families(result, failures.snapshot()))  # type: ignore[arg-type]
