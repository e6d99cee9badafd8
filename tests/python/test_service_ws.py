"""The run event stream of a running service: gepa_serve in a subprocess on a loopback port,
the `websockets` client library and raw sockets as clients, the run's event feed written by the
test in place of the engine."""

import base64
import http.client
import json
import os
import pathlib
import socket
import sqlite3
import struct
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from test_service_admission import Service, container, run_request  # noqa: F401  (fixture)


@pytest.fixture()
def service(tmp_path, container):  # noqa: F811
    running = Service(tmp_path, env={"TAVRO_GEPA_SERVICE_ALLOWED_ENV": "TEAM_MODEL_KEY"})
    yield running
    running.close()


def admit(service, container):  # noqa: F811
    status, run = service.post_run(run_request(container))
    assert status == 201, run
    with sqlite3.connect(service.db) as db:
        run_dir = db.execute("SELECT run_dir FROM run_requests WHERE run_id = ?", (run["run_id"],)).fetchone()[0]
    feed = pathlib.Path(run_dir) / "events.jsonl"
    feed.parent.mkdir(parents=True, exist_ok=True)
    return run["run_id"], feed


def set_status(service, run_id, status):
    with sqlite3.connect(service.db, timeout=10) as db:
        db.execute("UPDATE run_requests SET status = ? WHERE run_id = ?", (status, run_id))


def append(feed, *events):
    with open(feed, "a") as out:
        for event in events:
            out.write(json.dumps(event) + "\n")


def ws_url(service, run_id):
    return f"ws://127.0.0.1:{service.port}/runs/{run_id}/ws"


def receive(ws, timeout=30):
    return json.loads(ws.recv(timeout=timeout))


def receive_until(ws, kind, timeout=30):
    """The messages up to and including the first of type `kind`, status messages left out."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = receive(ws, timeout=deadline - time.monotonic())
        if message["type"] != "status" or kind == "status":
            seen.append(message)
        if message["type"] == kind:
            return seen
    raise AssertionError(f"no {kind} message in {seen}")


FEED = [
    {"type": "gepa.run.started", "ts": "2026-01-01T00:00:00Z", "fields": {"run_dir": "/r", "seed": 1}},
    {"type": "proposer.started", "fields": {}},
    {"type": "candidate.scored", "fields": {"score": 0.5, "artifact_path": "/a"}},
    {"type": "usage.tick", "fields": {"usage": {"tokens": 3}}},
]


def test_subscriber_gets_the_events_in_order_then_the_terminal_message(service, container):  # noqa: F811
    run_id, feed = admit(service, container)
    append(feed, *FEED)
    with connect(ws_url(service, run_id)) as ws:
        ws.send(json.dumps({"type": "subscribe", "kinds": ["*"]}))
        assert receive(ws) == {"type": "subscribed", "kinds": ["*"], "replay": False}
        events = [receive(ws) for _ in range(3)]
        assert [(e["type"], e["seq"], e["kind"]) for e in events] == [
            ("event", 1, "run.status_changed"), ("event", 2, "candidate.scored"), ("event", 3, "usage.tick")]
        assert events[1]["payload"] == {"score": 0.5, "source_event_type": "candidate.scored"}
        assert "lane" not in events[0]
        status = receive(ws)
        assert status["type"] == "status" and status["run"]["status"] == "queued"
        # The whole Run object, as GET /runs/{run_id} answers it.
        assert {"config", "totals", "timing_summary", "outcome", "limits", "phase"} <= status["run"].keys()
        append(feed, {"type": "gepa.run.finished", "fields": {"best": "c1"}})
        set_status(service, run_id, "completed")
        tail = receive_until(ws, "terminal")
        assert [m["type"] for m in tail] == ["event", "terminal"]
        assert tail[0]["seq"] == 4 and tail[0]["kind"] == "run.terminal"
        assert tail[1]["replay"] is False and tail[1]["run"]["status"] == "succeeded"
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=30)


def test_late_subscriber_gets_the_events_from_the_start_then_live_ones(service, container):  # noqa: F811
    run_id, feed = admit(service, container)
    append(feed, *FEED[:2])
    with connect(ws_url(service, run_id)) as early:
        early.send(json.dumps({"type": "subscribe"}))
        assert receive_until(early, "event")[-1]["seq"] == 1
        append(feed, FEED[2])
        assert receive_until(early, "event")[-1]["seq"] == 2  # live
        with connect(ws_url(service, run_id)) as late:
            late.send(json.dumps(["subscribe"]))
            assert receive(late)["type"] == "subscribed"
            assert [receive(late)["seq"], receive(late)["seq"]] == [1, 2]
            append(feed, FEED[3])
            assert receive_until(late, "event")[-1]["seq"] == 3
            assert receive_until(early, "event")[-1]["seq"] == 3


def test_since_and_kinds_choose_the_events(service, container):  # noqa: F811
    run_id, feed = admit(service, container)
    append(feed, *FEED, FEED[3])
    set_status(service, run_id, "failed")
    with connect(ws_url(service, run_id)) as ws:
        ws.send(json.dumps({"type": "subscribe", "kinds": [" usage.tick\u3000", "", "Run.Terminal"], "since": 3}))
        assert receive(ws) == {"type": "subscribed", "kinds": ["Run.Terminal", "usage.tick"], "replay": True}
        event = receive(ws)
        assert (event["type"], event["seq"], event["kind"]) == ("event", 4, "usage.tick")
        terminal = receive(ws)
        assert terminal["type"] == "terminal" and terminal["replay"] is True
        assert terminal["run"]["status"] == "failed"
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=30)


def test_refused_subscriptions_end_with_their_message(service, container):  # noqa: F811
    run_id, _ = admit(service, container)
    with connect(ws_url(service, run_id)) as ws:
        ws.send(json.dumps({"type": "status"}))
        assert receive(ws) == {"type": "error", "code": "invalid_config", "message": "first frame must be subscribe"}
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=30)
    with connect(ws_url(service, run_id)) as ws:
        ws.ping(b"first").wait(30)
        assert receive(ws) == {"type": "error", "code": "invalid_config", "message": "subscribe frame is required"}
    for bad in ['{"type":"subscribe","extra":1}', "[]", '["subscribe",[],0,1]']:
        with connect(ws_url(service, run_id)) as ws:
            ws.send(bad)
            with pytest.raises(ConnectionClosed):
                ws.recv(timeout=30)


@pytest.mark.parametrize("frame", [
    {"type": "pause", "timeout_seconds": 0},
    {"type": "pause", "timeout_seconds": 14401},
    {"type": "subscribe"},
    {"type": "Stop"},
    {"type": "stop", "extra": True},
])
def test_refused_control_frames_end_the_stream_without_a_message(service, container, frame):  # noqa: F811
    run_id, _ = admit(service, container)
    with connect(ws_url(service, run_id)) as ws:
        ws.send(json.dumps({"type": "subscribe"}))
        assert receive(ws)["type"] == "subscribed"
        assert receive(ws)["type"] == "status"
        ws.send(json.dumps(frame))
        with pytest.raises(ConnectionClosed):
            while receive(ws)["type"] == "status":
                pass


def test_deleted_feed_and_deleted_request(service, container):  # noqa: F811
    run_id, feed = admit(service, container)
    append(feed, *FEED)
    with connect(ws_url(service, run_id)) as ws:
        ws.send(json.dumps({"type": "subscribe"}))
        assert [m["seq"] for m in receive_until(ws, "status")[1:-1]] == [1, 2, 3]
        os.remove(feed)
        assert [m["type"] for m in receive_until(ws, "status")] == ["status"]
        append(feed, FEED[0])  # a new feed from its start: positions already sent are not repeated
        assert [m["type"] for m in receive_until(ws, "status")] == ["status"]
        with sqlite3.connect(service.db, timeout=10) as db:
            db.execute("DELETE FROM run_requests WHERE run_id = ?", (run_id,))
        tail = receive_until(ws, "error")
        assert tail[-1] == {"type": "error", "code": "run_not_found", "message": f'no Run with id "{run_id}"'}
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=30)
    assert health(service) == 200


def health(service):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        connection.request("GET", "/health")
        return connection.getresponse().status
    finally:
        connection.close()


def upgrade_request(path, extra=b""):
    key = base64.b64encode(os.urandom(16))
    return (b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            b"Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\n"
            b"Sec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


def masked(opcode, payload, mask=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    if n <= 125:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Raw:
    def __init__(self, service, run_id, extra=b"", trailing=b""):
        self.sock = socket.create_connection(("127.0.0.1", service.port), timeout=10)
        self.sock.sendall(upgrade_request(f"/runs/{run_id}/ws", extra) + trailing)
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.head = head.decode()

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self):
        b0, b1 = self.read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8))[0]
        assert not b1 & 0x80, "server frames are never masked"
        return b0 & 0x0F, self.read_exact(n)

    def message(self):
        opcode, payload = self.frame()
        assert opcode == 1, (opcode, payload)
        return json.loads(payload)

    def ends_without_message(self):
        try:
            self.frame()
        except (EOFError, ConnectionResetError):
            return True
        return False

    def close(self):
        self.sock.close()


def test_handshake_answers(service, container):  # noqa: F811
    run_id, _ = admit(service, container)
    raw = Raw(service, run_id)
    assert raw.head.startswith("HTTP/1.1 101 Switching Protocols\r\n")
    assert "Upgrade: websocket" in raw.head and "Connection: Upgrade" in raw.head
    raw.close()
    cases = [
        ("/runs/nope/ws", {}, 404, "run_not_found"),
        ("/runs/nope/ws", {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "k"}, 404,
         "run_not_found"),
        (f"/runs/{run_id}/ws", {}, 400, "invalid_config"),
        (f"/runs/{run_id}/ws", {"Upgrade": "websocket, h2c", "Connection": "Upgrade", "Sec-WebSocket-Key": "k"},
         400, "invalid_config"),
        (f"/runs/{run_id}/ws", {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "k",
                                "Origin": "https://evil.example"}, 403, "forbidden"),
    ]
    for path, headers, status, code in cases:
        connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        assert (response.status, json.loads(response.read())["error"]["code"]) == (status, code), (path, headers)
        connection.close()
    with connect(ws_url(service, run_id), origin="http://localhost:3000") as ws:
        ws.send(json.dumps({"type": "subscribe"}))
        assert receive(ws)["type"] == "subscribed"


def test_raw_clients(service, container):  # noqa: F811
    run_id, feed = admit(service, container)
    append(feed, FEED[0])
    subscribe = masked(1, b'{"type":"subscribe"}')

    # A subscribe frame sent in the same write as the upgrade request is read.
    raw = Raw(service, run_id, trailing=subscribe)
    assert raw.message()["type"] == "subscribed"
    assert raw.message()["type"] == "event"
    assert raw.message()["type"] == "status"
    # A ping split across the poll time-out is still answered.
    ping = masked(9, b"split")
    raw.sock.sendall(ping[:1])
    time.sleep(0.8)
    raw.sock.sendall(ping[1:])
    while (frame := raw.frame())[0] != 10:
        assert frame[0] == 1
    assert frame == (10, b"split")
    raw.close()

    refused = [
        ("unmasked", masked(1, b'{"type":"subscribe"}', mask=False)),
        ("binary", masked(2, b'{"type":"subscribe"}')),
        ("oversized", masked(1, b"", length=65537)[:10]),
        ("not utf-8", masked(1, b"\xff\xfe")),
    ]
    for name, frame in refused:
        raw = Raw(service, run_id)
        raw.sock.sendall(frame)
        assert raw.ends_without_message(), name
        raw.close()

    # A client that closes at once, before and after subscribing.
    raw = Raw(service, run_id)
    raw.close()
    raw = Raw(service, run_id, trailing=subscribe)
    raw.sock.sendall(masked(8, b""))
    assert raw.message()["type"] == "subscribed"
    raw.close()
    assert health(service) == 200
