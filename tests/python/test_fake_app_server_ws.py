"""The fake app-server's loopback WebSocket listener against a reference client (the
`websockets` library): the C++ transport's tests lean on this fake, so it must speak the
protocol as a real peer does."""

import http.client
import json
import socket
import subprocess
import sys
import time

import pytest
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def start_fake(repo_root):
    started = []

    def start(*options, listen=None):
        port = free_port()
        url = listen or "ws://127.0.0.1:%d" % port
        process = subprocess.Popen(
            [sys.executable, str(repo_root / "tests/fakes/fake_app_server.py"), "app-server",
             "--listen", url, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started.append(process)
        return process, port

    yield start
    for process in started:
        process.kill()
        process.wait(5)


def readiness(port):
    """The /readyz status, or None while nothing listens."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/readyz")
        return connection.getresponse().status
    except OSError:
        return None
    finally:
        connection.close()


def wait_for_status(port, wanted, limit=60.0):
    seen = []
    until = time.monotonic() + limit
    while time.monotonic() < until:
        status = readiness(port)
        if status is not None and (not seen or seen[-1] != status):
            seen.append(status)
        if status == wanted:
            return seen
        time.sleep(0.05)
    return seen


def test_readiness_then_one_json_rpc_message_per_text_frame(start_fake):
    # Not ready for long enough that a loaded machine's slow first probe still sees the 503.
    _, port = start_fake("--ready-delay", "3", "--ws-fault", "ping")
    assert wait_for_status(port, 200) == [503, 200]
    with connect("ws://127.0.0.1:%d" % port, open_timeout=30) as ws:
        ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}))
        answer = json.loads(ws.recv(timeout=30))
    assert answer["id"] == 1
    assert answer["result"]["userAgent"] == "fake-app-server/1.0"
    # The library answered the fake's ping as the protocol asks.
    assert answer["result"]["pong"] == {"opcode": 10, "payload": "are-you-there"}


def test_scripted_handshake_refusal(start_fake):
    _, port = start_fake("--ws-fault", "handshake-400")
    assert wait_for_status(port, 200)[-1:] == [200]
    with pytest.raises(InvalidStatus) as refused:
        connect("ws://127.0.0.1:%d" % port, open_timeout=30)
    assert refused.value.response.status_code == 400


def test_listener_binds_loopback_only(start_fake):
    process, _ = start_fake(listen="ws://0.0.0.0:9")
    assert process.wait(10) == 2
    assert b"loopback ws:// only" in process.stderr.read()
