"""What the loopback HTTP fakes share (standard library only): a quiet handler with JSON
replies, a threaded server, and the start-up that prints "PORT <n>" as the first line of
standard output and serves until interrupted or, with --exit-with-stdin, until the parent goes
away."""

import http.server
import json
import os
import sys
import threading


class JsonHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status, body, content_type="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value).encode("utf-8"))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def exit_with_stdin():
    """Ends the process once standard input reaches its end."""
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def serve(server_class, handler_class, state, options):
    """Listens on 127.0.0.1 at options.port (0: the OS picks), announces the port and serves."""
    server = server_class(("127.0.0.1", options.port), handler_class)
    server.state = state
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    if options.exit_with_stdin:
        exit_with_stdin()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
