#!/usr/bin/env python3
"""A stand-in for the Codex app-server: JSON-RPC 2.0 over standard input and output.

It answers "initialize", "thread/start", "turn/start" and "turn/interrupt", and runs each
turn as a stream of notifications: turn/started, a reasoning delta, a tool call
(commandExecution item), agent message deltas, a token usage update, and turn/completed.
With --write-manifest it also does the agent's work: it reads the proposer workspace (the
turn's "cwd", else its working directory) and writes "proposal/manifest.json" with one improved prompt per target
module (the parent's text with a sentence appended).

The behaviour is chosen by options (command-line arguments, or FAKE_APP_SERVER_ARGS in the
environment, split on blanks, taken first) so tests can make it misbehave on purpose:

  --scenario NAME   complete (default) | stall-after-turn-started | exit-after-initialize |
                    malformed-after-initialize | turn-failed | turn-interrupted |
                    thread-no-id | turn-start-error | wedge-stdin | silent | server-request
  --usage SHAPE     token-usage (default) | in-turn | none
  --deltas N        number of agent message deltas (default 3)
  --stderr-lines N  lines written to standard error at start (default 0)
  --content-length  frame outgoing messages with Content-Length headers
  --notify-early    send a notification before the initialize response
  --grandchild FILE start a long "sleep" in the same process group and write its pid there
  --pid-file FILE   write its own pid there at start
  --log FILE        append every received message, one JSON line each
  --pid-dir DIR     write an empty file named after this process's pid into DIR at start
  --write-manifest  write proposal/manifest.json into the working directory
  --scratch-bytes N also leave a scratch file of N bytes in the workspace, as an agent's notes
  --refresh-auth    write a refreshed ChatGPT auth.json into CODEX_HOME during the turn
  --sentence TEXT   the sentence appended to each prompt (default below)
  --exit-code N     exit code used by exit-after-initialize (default 3)

With --listen ws://127.0.0.1:PORT it speaks the same JSON-RPC over a loopback WebSocket
instead (one message per text frame), serves GET /readyz on that port, and keeps listening
until it is stopped; a non-loopback address is refused. Faults of that road:

  --ready-delay S   answer /readyz with 503 for the first S seconds (-1: never ready)
  --ready-status N  the status of a ready /readyz (default 200)
  --ws-fault NAME   handshake-400 | bad-accept | ping | close | binary | continuation |
                    unsolicited-pong | masked | long-length | max-frame | oversize-frame |
                    bad-utf8 | garbage; each acts around the initialize response (see
                    WebSocketTransport)

It never prints a credential: the thread/start result reports only whether OPENAI_API_KEY is
set and which files CODEX_HOME holds. On standard input it exits when that input closes.
"""

import argparse
import base64
import hashlib
import json
import os
import shlex
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

DEFAULT_SENTENCE = "Think step by step and state the final label exactly as the task defines it."


def parse_args(argv):
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("positional", nargs="*")  # "app-server" and anything else a command adds
    parser.add_argument("--scenario", default="complete")
    parser.add_argument("--usage", default="token-usage")
    parser.add_argument("--deltas", type=int, default=3)
    parser.add_argument("--stderr-lines", type=int, default=0)
    parser.add_argument("--content-length", action="store_true")
    parser.add_argument("--notify-early", action="store_true")
    parser.add_argument("--grandchild")
    parser.add_argument("--pid-file")
    parser.add_argument("--log")
    parser.add_argument("--pid-dir")
    parser.add_argument("--write-manifest", action="store_true")
    parser.add_argument("--scratch-bytes", type=int, default=0)
    parser.add_argument("--link-artifacts")  # make ".agent_artifacts" a link to this directory
    parser.add_argument("--refresh-auth", action="store_true")
    parser.add_argument("--sentence", default=DEFAULT_SENTENCE)
    # The staleness reviewer's work: this text replaces review/verdict.json in the workspace.
    parser.add_argument("--verdict")
    parser.add_argument("--exit-code", type=int, default=3)
    parser.add_argument("-c", action="append", default=[])  # codex config overrides, ignored
    parser.add_argument("--listen")
    parser.add_argument("--ready-delay", type=float, default=0.0)
    parser.add_argument("--ready-status", type=int, default=200)
    parser.add_argument("--ws-fault")
    extra = shlex.split(os.environ.get("FAKE_APP_SERVER_ARGS", ""))
    return parser.parse_args(extra + argv)


class StdioTransport:
    """Newline-delimited JSON (or Content-Length blocks) on standard input and output."""

    def __init__(self, options):
        self.options = options
        self.out = sys.stdout.buffer

    def write(self, body):
        if self.options.content_length:
            self.out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        else:
            self.out.write(body + b"\n")
        self.out.flush()

    def write_raw(self, data):
        self.out.write(data)
        self.out.flush()

    def bodies(self):
        for raw in sys.stdin.buffer:
            line = raw.strip()
            if line:
                yield line


class Server:
    def __init__(self, options, transport=None):
        self.options = options
        self.transport = transport or StdioTransport(options)
        self.thread_counter = 0
        self.turn_counter = 0
        self.incoming = self.messages()

    # --- output ------------------------------------------------------------------------------

    def send(self, message):
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode("utf-8")
        self.transport.write(body)

    def respond(self, request, result):
        self.send({"jsonrpc": "2.0", "id": request["id"], "result": result})

    def error(self, request, code, text):
        self.send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": code, "message": text}})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    # --- input -------------------------------------------------------------------------------

    def messages(self):
        for line in self.transport.bodies():
            message = json.loads(line)
            if self.options.log:
                with open(self.options.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(message, sort_keys=True) + "\n")
            yield message

    # --- methods -----------------------------------------------------------------------------

    def on_initialize(self, request):
        if self.options.notify_early:
            self.notify("codex/event/session_configured", {"note": "before initialize"})
        result = {"userAgent": "fake-app-server/1.0"}
        hooks = getattr(self.transport, "around_initialize", None)
        if hooks:
            result.update(hooks.before())
        self.respond(request, result)
        if hooks:
            hooks.after()
        scenario = self.options.scenario
        if scenario == "exit-after-initialize":
            sys.stderr.write("fake app-server: exiting early on purpose\n")
            sys.stderr.flush()
            sys.exit(self.options.exit_code)
        if scenario == "wedge-stdin":
            # Stops reading: a large next request fills the pipe and the client's write blocks.
            time.sleep(3600)
        if scenario == "malformed-after-initialize":
            self.transport.write_raw(b"{\"jsonrpc\": \"2.0\", \"method\": \n")

    def on_thread_start(self, request):
        if self.options.scenario == "thread-no-id":
            self.respond(request, {"thread": {"name": "unnamed"}})
            return
        self.thread_counter += 1
        home = os.environ.get("CODEX_HOME")
        files = sorted(os.listdir(home)) if home and os.path.isdir(home) else []
        self.respond(request, {
            "thread": {"id": "thr_%d" % self.thread_counter},
            "fake": {
                "codex_home": home,
                "codex_home_files": files,
                "has_openai_api_key": bool(os.environ.get("OPENAI_API_KEY")),
                "cwd": os.getcwd(),
                "argv": sys.argv[1:],
                # A launcher script may note the PATH it was given before an interpreter shim
                # rewrites it.
                "path": os.environ.get("FAKE_ORIGINAL_PATH", os.environ.get("PATH", "")),
                "params": request.get("params"),
            },
        })

    def on_turn_start(self, request):
        scenario = self.options.scenario
        if scenario == "turn-start-error":
            self.error(request, -32600, "turn rejected by the fake")
            return
        self.turn_counter += 1
        params = request.get("params") or {}
        thread_id = params.get("threadId", "thr_?")
        turn_id = "turn_%d" % self.turn_counter
        server_request = None
        if scenario == "server-request":
            # A request of the server's own, under the id of the request it is about to answer
            # and naming no turn, so that taking it for that answer fails the turn's start.
            server_request = request.get("id")
            self.send({"jsonrpc": "2.0", "id": server_request,
                       "method": "item/commandExecution/requestApproval",
                       "params": {"threadId": thread_id}})
        self.respond(request, {"turn": {"id": turn_id, "status": "inProgress"}})
        self.notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id}})
        if scenario == "stall-after-turn-started":
            time.sleep(3600)
        if scenario == "silent":
            return
        # A pooled session serves turns of several workspaces: each turn names its own.
        self.stream_turn(thread_id, turn_id, params.get("cwd") or os.getcwd(), server_request)

    def stream_turn(self, thread_id, turn_id, workspace, server_request=None):
        base = {"threadId": thread_id, "turnId": turn_id}
        self.notify("item/reasoning/textDelta", dict(base, itemId="rs_1",
                                                     delta="Reading the workspace evidence."))
        command = {"type": "commandExecution", "id": "cmd_1", "command": "cat README.md"}
        self.notify("item/started", dict(base, item=command))
        self.notify("item/completed", dict(base, item=dict(command, exitCode=0)))
        if self.options.write_manifest:
            path = write_manifest(workspace, self.options.sentence)
            change = {"type": "fileChange", "id": "fc_1", "changes": [{"path": path}]}
            self.notify("item/started", dict(base, item=change))
            self.notify("item/completed", dict(base, item=change))
        if self.options.scratch_bytes > 0:
            os.makedirs(os.path.join(workspace, "scratch"), exist_ok=True)
            with open(os.path.join(workspace, "scratch", "notes.txt"), "wb") as out:
                out.write(b"n" * self.options.scratch_bytes)
        if self.options.verdict is not None:
            path = os.path.join(workspace, "review", "verdict.json")
            with open(path, "w", encoding="utf-8") as out:
                out.write(self.options.verdict)
            change = {"type": "fileChange", "id": "fc_2", "changes": [{"path": path}]}
            self.notify("item/started", dict(base, item=change))
            self.notify("item/completed", dict(base, item=change))
        if self.options.refresh_auth:
            refresh_auth()
        if self.options.link_artifacts:
            os.symlink(self.options.link_artifacts, os.path.join(workspace, ".agent_artifacts"))
        answer = None
        if server_request is not None:
            # The turn waits for the client's answer, as it waits on an approval prompt.
            answer = next(m for m in self.incoming
                          if m.get("id") == server_request and "method" not in m)
        self.notify("item/started", dict(base, item={"type": "agentMessage", "id": "msg_1"}))
        for index in range(self.options.deltas):
            self.notify("item/agentMessage/delta", dict(base, itemId="msg_1",
                                                        delta="chunk %d " % (index + 1)))
        usage = {"inputTokens": 1200, "cachedInputTokens": 200, "outputTokens": 300,
                 "reasoningOutputTokens": 50, "totalTokens": 1500}
        if self.options.usage == "token-usage":
            self.notify("thread/tokenUsage/updated",
                        dict(base, tokenUsage={"last": usage, "total": usage}))
        turn = {"id": turn_id, "status": "completed"}
        method = "turn/completed"
        if self.options.scenario == "turn-failed":
            turn["status"] = "failed"
            turn["error"] = {"message": "the fake failed this turn"}
        elif self.options.scenario == "turn-interrupted":
            method = "turn/interrupted"
            turn["status"] = "interrupted"
        if self.options.usage == "in-turn":
            turn["usage"] = usage
        if answer is not None:
            turn["serverRequestAnswer"] = answer
        self.notify(method, {"threadId": thread_id, "turn": turn})

    def on_turn_interrupt(self, request):
        self.respond(request, {})

    def start_up(self):
        if self.options.pid_file:
            with open(self.options.pid_file, "w", encoding="utf-8") as out:
                out.write(str(os.getpid()))
        for index in range(self.options.stderr_lines):
            sys.stderr.write("fake stderr line %d\n" % (index + 1))
        sys.stderr.flush()
        if self.options.pid_dir:
            open(os.path.join(self.options.pid_dir, str(os.getpid())), "w").close()
        if self.options.grandchild:
            child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(self.options.grandchild, "w", encoding="utf-8") as out:
                out.write(str(child.pid))

    def run(self):
        handlers = {
            "initialize": self.on_initialize,
            "thread/start": self.on_thread_start,
            "turn/start": self.on_turn_start,
            "turn/interrupt": self.on_turn_interrupt,
        }
        for message in self.incoming:
            method = message.get("method")
            if "id" not in message:
                continue  # notifications ("initialized") need no answer
            handler = handlers.get(method)
            if handler is None:
                self.error(message, -32601, "method not found: %s" % method)
            else:
                handler(message)


# --- the agent's work ------------------------------------------------------------------------

def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return default


def write_manifest(workspace, sentence):
    """Writes a proposal manifest that passes the read-back and cites the evidence."""
    state = os.path.join(workspace, "state")
    payload = read_json(os.path.join(state, "parent_payload.json"), {})
    if not isinstance(payload, dict) or not payload:
        payload = {"system_prompt": "You are a helpful assistant."}
    parent = read_json(os.path.join(state, "parent_candidate.json"), {})
    parent_id = parent.get("candidate_id") if isinstance(parent, dict) else None
    if not isinstance(parent_id, str) or not parent_id:
        metadata = read_json(os.path.join(state, "proposer_metadata.json"), {})
        parent_id = metadata.get("parent_candidate_id") if isinstance(metadata, dict) else None
    if not isinstance(parent_id, str) or not parent_id:
        parent_id = "parent"
    examples = read_json(os.path.join(state, "proposer_examples.json"), [])
    example_ids = [row["example_id"] for row in examples
                   if isinstance(row, dict) and isinstance(row.get("example_id"), str)]
    if not example_ids:
        example_ids = ["no_examples"]
    improved = {}
    for module, text in payload.items():
        if isinstance(text, str):
            improved[module] = (text.rstrip() + " " + sentence).strip()
        else:
            improved[module] = text
    reviewed = ["README.md"] + sorted(
        "state/" + name for name in (os.listdir(state) if os.path.isdir(state) else [])
        if name.endswith(".json"))
    manifest = {
        "schema_version": "gepa_workspace_proposal_v3",
        "critique": "The parent prompt does not ask for the exact final label.",
        "evidence": {
            "reviewed_files": reviewed,
            "candidate_comparison": "The parent prompt omits an explicit answer format.",
            "failure_patterns": ["Answers drift from the label set."],
            "winning_patterns": ["Short answers that name the label match."],
            "example_ids_used": example_ids[:4],
        },
        "rationale": "Asking for the exact label removes format failures.",
        "proposals": [{
            "proposal_type": "parent_variation",
            "parent_candidate_ids": [parent_id],
            "rationale": "Targets the answer-format failure cluster.",
            "proposed_payload": improved,
        }],
    }
    os.makedirs(os.path.join(workspace, "proposal"), exist_ok=True)
    path = os.path.join(workspace, "proposal", "manifest.json")
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps(manifest, indent=2, sort_keys=True) + "\n")
    return path


def refresh_auth():
    home = os.environ.get("CODEX_HOME")
    if not home:
        return
    refreshed = {"OPENAI_API_KEY": None, "last_refresh": "refreshed-by-fake",
                 "tokens": {"access_token": "access-2", "id_token": "id-2",
                            "refresh_token": "refresh-2", "account_id": "acct-1"}}
    with open(os.path.join(home, "auth.json"), "w", encoding="utf-8") as out:
        out.write(json.dumps(refreshed))


# --- the loopback WebSocket road -------------------------------------------------------------

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_FRAME = 16 * 1024 * 1024
SERVER_MASK = b"\x0f\xa5\x3c\x96"


def encode_frame(opcode, payload, mask=None, length_form=None):
    """One server frame; `length_form` 7, 16 or 64 forces a length encoding."""
    n = len(payload)
    form = length_form or (7 if n <= 125 else 16 if n <= 0xFFFF else 64)
    mask_bit = 0x80 if mask else 0
    head = bytes([0x80 | opcode])
    if form == 7:
        head += bytes([mask_bit | n])
    elif form == 16:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def recv_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_frame(conn):
    """(opcode, payload) of the next client frame, which must be masked."""
    byte0, byte1 = recv_exact(conn, 2)
    length = byte1 & 0x7F
    if length == 126:
        (length,) = struct.unpack(">H", recv_exact(conn, 2))
    elif length == 127:
        (length,) = struct.unpack(">Q", recv_exact(conn, 8))
    if not byte1 & 0x80:
        raise ValueError("client frame not masked")
    key = recv_exact(conn, 4)
    payload = bytes(b ^ key[i % 4] for i, b in enumerate(recv_exact(conn, length)))
    return byte0 & 0x0F, payload


class InitializeHooks:
    """Faults acted out just before and just after the initialize response."""

    def __init__(self, transport, fault):
        self.transport = transport
        self.fault = fault

    def before(self):
        if self.fault == "ping":
            self.transport.send_frame(9, b"are-you-there")
            opcode, payload = read_frame(self.transport.conn)
            return {"pong": {"opcode": opcode, "payload": payload.decode("utf-8", "replace")}}
        if self.fault == "unsolicited-pong":
            self.transport.send_frame(10, b"unasked")
        return {}

    def after(self):
        frames = {
            "close": (8, b"\x03\xe8"),
            "binary": (2, b"\x00\x01binary"),
            "continuation": (0, b"more"),
            "bad-utf8": (1, b"{\"a\": \"\xff\"}"),
        }
        if self.fault in frames:
            self.transport.send_frame(*frames[self.fault])
        elif self.fault == "garbage":
            self.transport.conn.sendall(b"this is not a websocket frame, " * 8)


class WebSocketTransport:
    """One JSON-RPC message per text frame on an upgraded connection."""

    def __init__(self, options, conn):
        self.options = options
        self.conn = conn
        self.fault = options.ws_fault
        self.written = 0
        self.around_initialize = InitializeHooks(self, self.fault)

    def send_frame(self, opcode, payload, length_form=None):
        mask = SERVER_MASK if self.fault == "masked" else None
        self.conn.sendall(encode_frame(opcode, payload, mask, length_form))

    def write(self, body):
        self.written += 1
        form = None
        if self.written == 1 and self.fault == "long-length":
            form = 64
        elif self.written == 1 and self.fault in ("max-frame", "oversize-frame"):
            size = MAX_FRAME + (1 if self.fault == "oversize-frame" else 0)
            body = body + b" " * (size - len(body))
            form = 64
        self.send_frame(1, body, form)

    def write_raw(self, data):
        self.send_frame(1, data)

    def bodies(self):
        while True:
            try:
                opcode, payload = read_frame(self.conn)
            except (EOFError, OSError, ValueError):
                return
            if opcode == 8:
                return
            if opcode == 1:
                yield payload


def is_loopback(host):
    if host in ("localhost", "::1"):
        return True
    parts = host.split(".")
    return len(parts) == 4 and all(p.isdigit() and int(p) < 256 for p in parts) and parts[0] == "127"


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            return None
        head += chunk
        if len(head) > 65536:
            return None
    return head.decode("latin-1")


def answer(conn, status, reason, body=b"", extra=""):
    conn.sendall(("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
                  % (status, reason, len(body), extra)).encode("latin-1") + body)


def serve_connection(options, conn, started):
    with conn:
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        request_line = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        path = request_line[1] if len(request_line) > 1 else ""
        if path == "/readyz":
            delay = options.ready_delay
            if delay < 0 or time.monotonic() - started < delay:
                answer(conn, 503, "Service Unavailable", b"starting")
            else:
                answer(conn, options.ready_status, "Ready")
            return
        key = headers.get("sec-websocket-key")
        if headers.get("upgrade", "").lower() != "websocket" or not key:
            answer(conn, 404, "Not Found")
            return
        if options.ws_fault == "handshake-400":
            answer(conn, 400, "Bad Request", b"no upgrade today")
            return
        accept = base64.b64encode(hashlib.sha1(key.encode("latin-1") + WS_GUID).digest()).decode()
        if options.ws_fault == "bad-accept":
            accept = base64.b64encode(b"x" * 20).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept)
                     .encode("latin-1"))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            Server(options, WebSocketTransport(options, conn)).run()
        except (OSError, EOFError, ValueError):
            pass


def serve_websocket(options):
    url = urllib.parse.urlsplit(options.listen)
    host = url.hostname or ""
    if url.scheme != "ws" or not is_loopback(host) or url.port is None:
        sys.stderr.write("fake app-server: refusing to listen on %s (loopback ws:// only)\n"
                         % options.listen)
        sys.exit(2)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, url.port))
    listener.listen(16)
    started = time.monotonic()
    sys.stdout.write("fake app-server listening on %s\n" % options.listen)
    sys.stdout.flush()
    Server(options).start_up()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(options, conn, started),
                         daemon=True).start()


def main():
    options = parse_args(sys.argv[1:])
    if options.listen:
        serve_websocket(options)
        return
    try:
        server = Server(options)
        server.start_up()
        server.run()
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
