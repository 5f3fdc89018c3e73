"""The HTTP mode: /metrics probes the hardware server once per scrape; / links to it."""

import math
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Optional, Tuple
from urllib.parse import urlsplit

from prometheus_client.exposition import CONTENT_TYPE_LATEST

from .metrics import VERSION, FailureCounts, exposition
from .options import Options, say
from .probe import SMALLEST_TIMEOUT, probe

SCRAPE_TIMEOUT_HEADER = "X-Prometheus-Scrape-Timeout-Seconds"
# A connection that sends nothing for this long is closed, so that idle ones hold no thread.
IDLE_SECONDS = 30.0

PAGE = f"""<!DOCTYPE html>
<html><head><title>hws-exporter</title></head>
<body><h1>hws-exporter {VERSION}</h1>
<p>The state of this host's hardware server: <a href="/metrics">/metrics</a>.</p>
</body></html>
""".encode()


def probe_budget(options: Options, header: Optional[str]) -> float:
    """The probe's deadline: --hws.timeout, or less when the scrape's own time-out, less the
    offset, is shorter (half the scrape's when the offset leaves nothing)."""
    budget = options.timeout
    if header is not None and len(header) <= 32:
        try:
            scrape = float(header)
        except ValueError:
            scrape = math.nan
        if math.isfinite(scrape) and scrape > 0:
            left = scrape - options.timeout_offset
            budget = min(budget, left if left > 0 else scrape / 2)
    return max(budget, SMALLEST_TIMEOUT)


class _Handler(BaseHTTPRequestHandler):
    server: "_Server"
    server_version = f"hws-exporter/{VERSION}"
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS

    def do_GET(self) -> None:
        path = urlsplit(self.path).path
        if path == "/metrics":
            options = self.server.options
            host, port = options.hws
            result = probe(host, port, options.probe,
                           probe_budget(options, self.headers.get(SCRAPE_TIMEOUT_HEADER)))
            self.server.failures.count(result)
            self._send(200, CONTENT_TYPE_LATEST, exposition(result, self.server.failures))
        elif path == "/":
            self._send(200, "text/html; charset=utf-8", PAGE)
        else:
            self._send(404, "text/plain; charset=utf-8", b"not found: try /metrics\n")

    def _send(self, status: int, kind: str, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        # Scrapes are not logged; a bad request is (send_error logs through log_error).
        pass

    def log_error(self, format: str, *args: Any) -> None:
        say(f"{self.address_string()}: {format % args}")


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options: Options, family: int, address: Tuple[Any, ...]) -> None:
        self.address_family = family
        self.options = options
        self.failures = FailureCounts()
        self._slots = threading.BoundedSemaphore(options.max_connections)
        super().__init__(address, _Handler)  # type: ignore[arg-type]  # IPv6: four parts

    def server_bind(self) -> None:
        # HTTPServer's own asks the resolver for the host's full name, which may wait on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = str(self.server_address[0]), self.server_address[1]

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._slots.acquire(blocking=False):
            try:
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Connection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        kind, error, _ = sys.exc_info()
        if kind is not None and issubclass(kind, (ConnectionError, socket.timeout)):
            return  # the scraper went away or went quiet
        say(f"{client_address[0]}: {kind.__name__ if kind else 'error'}: {error}")


def listen(options: Options) -> _Server:
    """The server, bound and listening; raises OSError when it cannot be."""
    host, port = options.listen
    found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, _, _, _, address = found[0]
    return _Server(options, family, address)


def serve(server: _Server, stop: threading.Event) -> None:
    """Serves until ``stop`` is set."""
    def stopper() -> None:
        stop.wait()
        server.shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    try:
        server.serve_forever()
    finally:
        server.server_close()


def endpoint_text(host: str, port: int) -> str:
    """HOST:PORT as the options take it, an IPv6 address in brackets."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
