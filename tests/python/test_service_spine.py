"""The service spine as a real server: gepa_serve in a subprocess on a loopback port, driven by
http.client and raw sockets."""

import concurrent.futures
import fcntl
import http.client
import inspect
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from tavro_optimizers import _tavro_optimizers as m

SERVE = """
import json, resource, sys, threading, time
from tavro_optimizers import _tavro_optimizers as m
if sys.argv[4].startswith("nofile:"):
    # Few descriptors, so a burst of connections makes accept fail; or all that the hard limit
    # allows, for many connections at once.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    soft = hard if sys.argv[4] == "nofile:hard" else int(sys.argv[4][7:])
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
if sys.argv[4] == "ticker":
    # A Python thread that must keep running while the service holds the calling thread.
    def tick():
        n = 0
        while True:
            n += 1
            print(f"tick {n}", flush=True)
            time.sleep(0.05)
    threading.Thread(target=tick, daemon=True).start()
try:
    m.gepa_serve(sys.argv[1], sys.argv[2], **json.loads(sys.argv[3]))
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


class Service:
    def __init__(self, home: pathlib.Path, db: pathlib.Path, bind="127.0.0.1:0", ticker=False,
                 env=None, mode=None, **kwargs):
        base = dict(os.environ, GEPA_HOME=str(home), HOME=str(home))
        base.pop("TAVRO_BREVANTA_INSTANCE_ID", None)
        base.pop("BREVANTA_INSTANCE_ID", None)
        base.update(env or {})
        env = base
        kwargs.setdefault("workers", 2)
        args = [sys.executable, "-c", SERVE, str(db), bind, json.dumps(kwargs),
                mode or ("ticker" if ticker else "-")]
        self.home = home
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = None
        self.heartbeat = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.proc.poll() is None:
            for path in (home / "services").glob("*.json"):
                try:
                    document = json.loads(path.read_text())
                    url, pid = document["service_url"], document["pid"]
                except (OSError, ValueError, KeyError, TypeError):
                    continue
                # A predecessor's heartbeat may still be there, and until the listener is bound
                # the service's own carries the requested port 0.
                if pid == self.proc.pid and not url.endswith(":0"):
                    self.url, self.heartbeat = url, path
            if self.url:
                break
            time.sleep(0.02)
        if self.url:
            self.port = int(self.url.rsplit(":", 1)[1])

    def interrupt(self, timeout=10):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    root = tmp_path_factory.mktemp("service")
    running = Service(root / "home", root / "service.sqlite")
    assert running.url, running.proc.communicate(timeout=5)
    yield running
    running.close()


def request(service, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        return response.status, dict(response.getheaders()), data
    finally:
        connection.close()


def raw(service, data: bytes, shut_write=False, timeout=10.0) -> bytes:
    with socket.create_connection(("127.0.0.1", service.port), timeout=timeout) as s:
        s.sendall(data)
        if shut_write:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def envelope(data: bytes):
    return json.loads(data)["error"]


@pytest.mark.parametrize(
    "method,path,status,message",
    [
        ("GET", "/health", 200, None),
        ("GET", "//health//?x=1&&y", 200, None),
        ("GET", "/v1/optimizer/capabilities", 200, None),
        ("POST", "/service/stop", 200, None),
        ("PUT", "/runs", 404, "route not found: PUT /runs"),
        ("PATCH", "/health", 404, "route not found: PATCH /health"),
        ("OPTIONS", "/runs", 404, "route not found: OPTIONS /runs"),
        ("GET", "/runs/r1/stop", 404, "route not found: GET /runs/r1/stop"),
        ("POST", "/runs/r1/ws", 404, "route not found: POST /runs/r1/ws"),
        ("GET", "/Health", 404, "route not found: GET /Health"),
        ("GET", "//runs//r1/x/y/z?q=%20a", 404, "route not found: GET //runs//r1/x/y/z"),
        ("DELETE", "/service/stop", 404, "route not found: DELETE /service/stop"),
        # Read routes: the query is split leniently; an unknown run names the run.
        ("GET", "/runs?status=queued&&limit=5&x", 200, None),
        ("GET", "/runs/r1/candidates/c1/rollouts", 404, 'no Run with id "r1"'),
    ],
)
def test_routing_table(service, method, path, status, message):
    got, headers, data = request(service, method, path)
    assert got == status
    assert headers["Content-Type"] == "application/json"
    assert headers["Connection"] == "close"
    if message is not None:
        # An unknown route is not an unknown run: a client told "run_not_found" would look for
        # a run that was never asked about.
        code = "route_not_found" if message.startswith("route not found: ") else "run_not_found"
        assert envelope(data) == {"code": code, "detail": None, "message": message}


def test_capabilities_health_and_stop_documents(service):
    _, _, capabilities = request(service, "GET", "/v1/optimizer/capabilities")
    _, _, status = request(service, "GET", "/v1/optimizer/status")
    assert capabilities == status
    document = json.loads(capabilities)
    assert document["process"]["pid"] == service.proc.pid
    assert document["algorithms"] == ["gepa"]
    assert list(document) == sorted(document)
    health = json.loads(request(service, "GET", "/health")[2])
    assert health["status"] == "ok" and health["process"]["ownership_protocol"] == 2
    assert "instance_id" not in health["process"]
    stop = json.loads(request(service, "POST", "/service/stop")[2])
    assert stop == {"instance_id": None, "message": "no active runs; service may stop", "status": "ok"}


def test_heads_are_byte_exact_and_the_connection_closes(service):
    answer = raw(service, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
    head, body = answer.split(b"\r\n\r\n", 1)
    assert head + b"\r\n\r\n" == (
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        b"Connection: close\r\n\r\n" % len(body)
    )
    assert body.startswith(b'{\n  "process": {\n') and not body.endswith(b"\n")
    missing = raw(service, b"GET /nope HTTP/1.1\r\n\r\n")
    body = missing.split(b"\r\n\r\n", 1)[1]
    assert missing == (
        b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        b"Connection: close\r\n\r\n" % len(body)
    ) + body
    assert body == (
        b'{\n  "error": {\n    "code": "route_not_found",\n    "detail": null,\n'
        b'    "message": "route not found: GET /nope"\n  }\n}'
    )


@pytest.mark.parametrize(
    "head,body,status_line",
    [
        (b"POST /service/stop HTTP/1.1\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: +3\r\n", b"abc", b"HTTP/1.1 200 OK"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Length: abc\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n", b"{}", b"HTTP/1.1 413 Content Too Large"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Length: 16777217\r\nContent-Type: application/json\r\n", b"{", b"HTTP/1.1 413 Content Too Large"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n", b"{}", b"HTTP/1.1 415 Unsupported Media Type"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Length: 2\r\n", b"{}", b"HTTP/1.1 415 Unsupported Media Type"),
        (b"POST /service/stop HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8\r\nContent-Length: 2\r\n", b"{}", b"HTTP/1.1 200 OK"),
        (b"GET /health HTTP/1.1\r\nHost: evil.example\r\n", b"", b"HTTP/1.1 403 Forbidden"),
        (b"GET /health HTTP/1.1\r\nHost: localhost:9\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"GET /health HTTP/1.1\r\nHost: [::1]\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n", b"", b"HTTP/1.1 403 Forbidden"),
        (b"GET /health HTTP/1.1\r\nOrigin: http://evil.example\r\n", b"", b"HTTP/1.1 403 Forbidden"),
        (b"GET /health HTTP/1.1\r\nOrigin: null\r\n", b"", b"HTTP/1.1 403 Forbidden"),
        (b"GET /health HTTP/1.1\r\nOrigin: http://localhost:3000\r\n", b"", b"HTTP/1.1 200 OK"),
        (b"GET /runs/r1/ws HTTP/1.1\r\nOrigin: https://evil.example\r\n", b"", b"HTTP/1.1 403 Forbidden"),
    ],
)
def test_content_length_media_type_and_host_rules(service, head, body, status_line):
    answer = raw(service, head + b"\r\n" + body)
    assert answer.split(b"\r\n", 1)[0] == status_line
    if not status_line.endswith(b"OK"):
        error = envelope(answer.split(b"\r\n\r\n", 1)[1])
        assert set(error) == {"code", "detail", "message"}


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"GET\r\n\r\n",
        b"GET /health HTTP/1.1\r\nX-Bad: \xff\xfe\r\n\r\n",
        b"\xff\xfe /health HTTP/1.1\r\n\r\n",
        bytes(range(256)) * 4,
        b"POST /service/stop HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\nabc",
    ],
)
def test_bad_input_gets_no_answer(service, data):
    assert raw(service, data, shut_write=True) == b""


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_fifty_concurrent_clients_and_no_thread_left_per_bad_connection(service):
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        statuses = list(pool.map(lambda _: request(service, "GET", "/health")[0], range(50)))
    assert statuses == [200] * 50
    before = thread_count(service.proc.pid)
    for _ in range(40):
        with socket.create_connection(("127.0.0.1", service.port)) as s:
            s.sendall(b"GET /he")  # closed early, half a head
        raw(service, b"\x00garbage\r\n\r\n", shut_write=True)
    deadline = time.monotonic() + 30
    while thread_count(service.proc.pid) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert thread_count(service.proc.pid) <= before
    assert request(service, "GET", "/health")[0] == 200


def test_a_stalled_half_head_does_not_hold_the_service(service):
    with socket.create_connection(("127.0.0.1", service.port)) as stalled:
        stalled.sendall(b"GET /health HTTP/1.1\r\nHo")
        started = time.monotonic()
        assert request(service, "GET", "/health")[0] == 200
        # Below the service's 10 s head limit, which a held answer would have waited out.
        assert time.monotonic() - started < 8


def service_sockets(pid):
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return count


def test_silent_and_slow_connections_do_not_deafen_the_service(tmp_path):
    """1,000 connections that send nothing and 300 that send a head a byte a second, held at
    once: every GET /health meanwhile is answered, and every socket is released after."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip(f"descriptor limit {hard} is too low for 1,300 connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    running = Service(tmp_path / "home", tmp_path / "service.sqlite", mode="nofile:hard")
    held = []
    stop = threading.Event()
    dribbler = None
    try:
        assert running.url
        assert request(running, "GET", "/health")[0] == 200
        sockets_serving = service_sockets(running.proc.pid)
        idle = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(1000)]
        slow = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(300)]
        held = idle + slow

        def dribble():
            head = b"GET /health HTTP/1.1\r\nX-Slow: "
            sent = 0
            while not stop.is_set():
                byte = head[sent:sent + 1] or b"a"
                for s in slow:
                    try:
                        s.send(byte)
                    except OSError:
                        pass
                sent += 1
                stop.wait(1)

        dribbler = threading.Thread(target=dribble)
        dribbler.start()
        latencies = []
        for _ in range(20):
            started = time.monotonic()
            assert request(running, "GET", "/health")[0] == 200
            latencies.append((time.monotonic() - started) * 1000)
        latencies.sort()
        print(f"GET /health with 1000 silent and 300 slow connections: median "
              f"{latencies[10]:.1f} ms, max {latencies[-1]:.1f} ms")
        stop.set()
        dribbler.join()
        for s in held:
            s.close()
        held = []
        deadline = time.monotonic() + 60
        while service_sockets(running.proc.pid) > sockets_serving and time.monotonic() < deadline:
            time.sleep(0.05)
        assert service_sockets(running.proc.pid) <= sockets_serving
        assert request(running, "GET", "/health")[0] == 200
    finally:
        stop.set()
        if dribbler:
            dribbler.join()
        for s in held:
            s.close()
        running.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_argument_errors_and_signature():
    assert str(inspect.signature(m.gepa_serve)) == (
        "(db_path, bind_addr='127.0.0.1:8879', worker_id=None, lease_seconds=3600, workers=10, instance_id=None)"
    )
    with pytest.raises(TypeError, match="lease_seconds"):
        m.gepa_serve("db", lease_seconds=None)
    with pytest.raises(TypeError, match="db_path"):
        m.gepa_serve(1)
    with pytest.raises(TypeError, match="workers"):
        m.gepa_serve("db", workers="2")
    with pytest.raises(TypeError, match="bind_addr"):
        m.gepa_serve("db", None)
    with pytest.raises(OverflowError, match="workers"):
        m.gepa_serve("db", workers=-1)
    with pytest.raises(OverflowError, match="lease_seconds"):
        m.gepa_serve("db", lease_seconds=2**64)
    with pytest.raises(TypeError):
        m.gepa_serve("db", nonsense=1)


def test_python_threads_run_while_serving_and_sigint_ends_it(tmp_path):
    running = Service(tmp_path / "home", tmp_path / "service.sqlite", ticker=True)
    try:
        assert running.url
        assert request(running, "GET", "/health")[0] == 200
        # The ticks are counted as they come, so a loaded machine's slow thread only takes longer.
        lines = []

        def read_lines():
            for line in running.proc.stdout:
                lines.append(line)

        reader = threading.Thread(target=read_lines, daemon=True)
        reader.start()
        deadline = time.monotonic() + 60
        while sum(line.startswith("tick ") for line in list(lines)) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        running.proc.send_signal(signal.SIGINT)
        code = running.proc.wait(timeout=60)
        reader.join(timeout=60)
        out, err = "".join(lines), running.proc.stderr.read()
        ticks = [line for line in out.splitlines() if line.startswith("tick ")]
        assert len(ticks) >= 4, (out, err)
        assert out.splitlines()[-1] == "interrupted" and code == 0, (out, err)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", running.port), timeout=2).close()
        assert not running.heartbeat.exists()
    finally:
        running.close()


@pytest.mark.parametrize("stop,status", [(signal.SIGINT, 0), (signal.SIGTERM, 128 + signal.SIGTERM)],
                         ids=["SIGINT", "SIGTERM"])
def test_sigint_and_sigterm_stop_the_service_cleanly(tmp_path, stop, status):
    running = Service(tmp_path / "home", tmp_path / "service.sqlite")
    try:
        assert running.url
        assert request(running, "GET", "/health")[0] == 200
        lock = running.heartbeat.with_suffix(".lock")
        assert lock.exists()
        running.proc.send_signal(stop)
        _, err = running.proc.communicate(timeout=30)
        assert running.proc.returncode == status, err
        assert not running.heartbeat.exists()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", running.port), timeout=2).close()
        with open(lock, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        running.close()


def test_second_service_on_one_home_is_refused_and_bind_failures_name_the_address(tmp_path, service):
    env = dict(os.environ, GEPA_HOME=str(service.home))
    db = service.heartbeat.parent.parent.parent / "service.sqlite"
    code = "from tavro_optimizers import _tavro_optimizers as m; import sys; m.gepa_serve(sys.argv[1], sys.argv[2])"
    refused = subprocess.run([sys.executable, "-c", code, str(db), "127.0.0.1:0"], env=env,
                             capture_output=True, text=True, timeout=30)
    assert "ConfigError: already_running: already running pid=%d" % service.proc.pid in refused.stderr

    taken = f"127.0.0.1:{service.port}"
    other = dict(os.environ, GEPA_HOME=str(tmp_path / "home"))
    failed = subprocess.run([sys.executable, "-c", code, str(tmp_path / "other.sqlite"), taken], env=other,
                            capture_output=True, text=True, timeout=30)
    assert f"OptimizerIoError: tavro_optimizer_io_error: io error at gepa service bind {taken}: " in failed.stderr


def test_non_loopback_bind_warns_that_there_is_no_authentication(tmp_path):
    running = Service(tmp_path / "home", tmp_path / "service.sqlite", bind="0.0.0.0:0")
    try:
        assert running.url.startswith("http://127.0.0.1:")
        # Bound to every address: the Host header is not limited to loopback names.
        answer = raw(running, b"GET /health HTTP/1.1\r\nHost: some-lan-name:80\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
        _, _, err = running.interrupt()
        warnings = [line for line in err.splitlines() if "not a loopback address" in line]
        assert len(warnings) == 1 and "0.0.0.0:" in warnings[0] and "no authentication" in warnings[0]
    finally:
        running.close()


@pytest.mark.parametrize(
    "kwargs,env,expected",
    [
        ({}, {}, {"worker_id": "tavro-gepa-service", "workers": 2, "lease_seconds": 3600, "brevanta_instance_id": ""}),
        ({"workers": 0, "worker_id": None}, {}, {"worker_id": "tavro-gepa-service", "workers": 2}),
        ({"workers": 11, "worker_id": "w7", "lease_seconds": 5}, {}, {"worker_id": "w7", "workers": 10, "lease_seconds": 5}),
        ({"instance_id": "given"}, {"TAVRO_BREVANTA_INSTANCE_ID": "env"}, {"brevanta_instance_id": "given", "instance_id": "given"}),
        ({}, {"TAVRO_BREVANTA_INSTANCE_ID": " env "}, {"brevanta_instance_id": "env", "instance_id": "env"}),
        ({"instance_id": None}, {"TAVRO_BREVANTA_INSTANCE_ID": "   ", "BREVANTA_INSTANCE_ID": "second"}, {"brevanta_instance_id": ""}),
    ],
)
def test_settings_reach_the_whoami_document(tmp_path, kwargs, env, expected):
    running = Service(tmp_path / "home", tmp_path / "service.sqlite", env=env, **kwargs)
    try:
        assert running.url
        status, _, data = request(running, "GET", "/whoami")
        assert status == 200
        document = json.loads(data)
        assert {key: document.get(key) for key in expected} == expected
        assert document["schema"] == "tavro.gepa_service.whoami.v2"
        assert document["service_url"] == running.url and document["bind"] == running.url[len("http://"):]
        assert document["db_path"] == str(tmp_path / "service.sqlite")
        assert "last_seen" not in document
        if "instance_id" not in expected:
            assert "instance_id" not in document
    finally:
        running.close()


# The sanitizer's type check opens a pipe of its own; in a process out of descriptors it cannot,
# and ends the service over an object it could not read. With the sanitized module (scripts/test)
# the verdict is therefore unknown; it runs all the same.
@pytest.mark.xfail(bool(os.environ.get("TAVRO_SANITIZER_RUNTIME")), strict=False,
                   reason="the sanitizer needs descriptors this test takes away")
def test_a_burst_with_few_descriptors_is_answered_or_refused_never_left_silent(tmp_path):
    # With 48 descriptors the service holds few connections at once: the rest of a burst of 80
    # is refused (503, or closed when descriptors run out), not left waiting unanswered.
    running = Service(tmp_path / "home", tmp_path / "service.sqlite", mode="nofile:48")
    try:
        assert running.url
        clients = [socket.create_connection(("127.0.0.1", running.port)) for _ in range(80)]
        for client in clients:
            client.sendall(b"GET /health HTTP/1.1\r\n\r\n")
        answers = []
        for client in clients:
            client.settimeout(30)
            try:
                answers.append(client.recv(64))
            except ConnectionResetError:
                answers.append(b"")
            except socket.timeout:
                answers.append(None)
            client.close()
        assert None not in answers
        assert all(a == b"" or a.startswith(b"HTTP/1.1 ") for a in answers), answers
        deadline = time.monotonic() + 60
        status = None
        while time.monotonic() < deadline:
            try:
                status = request(running, "GET", "/health")[0]
                break
            except OSError:
                time.sleep(0.1)
        assert status == 200
        code, out, err = running.interrupt()
        assert code == 0 and "interrupted" in out, err
    finally:
        running.close()
