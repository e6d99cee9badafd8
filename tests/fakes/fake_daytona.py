#!/usr/bin/env python3
"""A stand-in for the Daytona service: its control plane and the toolbox of its sandboxes, on
one loopback port (standard library only).

Control plane (every request needs "Authorization: Bearer <key>" when FAKE_DAYTONA_KEY is set):
  POST   /sandbox                          creates a sandbox; answers its description
  GET    /sandbox/{id}                     the next state of --states (the last one repeats)
  GET    /sandbox/{id}/toolbox-proxy-url   {"url": this server's /toolbox}
  DELETE /sandbox/{id}                     --delete-status (200 by default); stops its commands
Toolbox, under /toolbox/{sandbox id}:
  POST   /process/execute                  runs the command with /bin/sh (local mode)
  POST   /process/session                  opens a session
  POST   /process/session/{s}/exec         starts an asynchronous command (local mode)
  POST   /process/session/{s}/command/{c}/input   writes "data" to the command's input
  GET    /process/session/{s}/command/{c}/logs    the log so far: stdout runs after 0x01 0x01
                                           0x01, stderr runs after 0x02 0x02 0x02; a
                                           "Range: bytes=N-" header gives 206 from byte N
  GET    /process/session/{s}/command/{c}  {"exitCode": null while it runs}
  DELETE /process/session/{s}              stops its commands; 404 for an unknown session
  POST   /files/bulk-upload                multipart files[i].path / files[i].file
Test routes:
  GET    /__requests                       every request so far (commands, upload paths, the
                                           auth check, never a header value or file content)
  POST   /__script                         scripted mode: {"logs_b64": [...], "exit_code": n}
                                           gives the log of every command: after poll k the
                                           first k pieces; once all are out, the exit code

Modes: with --sandbox-root DIR the fake is a "local sandbox": uploads land at their (absolute)
remote paths, which must lie under DIR, and commands run on this machine with DIR as their
working directory and home and only PATH beside; the bootstrap command thus runs the fake
app-server as a local child fed by the input route. Without it, commands are scripted.

Faults: --states creating,started | error | build_failed | creating (stuck); --create-status;
--delete-status 200|404|500; --no-url; --drop-route TEXT --drop-count N (close the connection
of the first N requests whose path holds TEXT, unanswered); --truncate-upload (the upload's
answer promises more bytes than it sends).
"""

import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_common  # noqa: E402

STDOUT_MARKER = b"\x01\x01\x01"
STDERR_MARKER = b"\x02\x02\x02"


class Command:
    def __init__(self, command_id, text):
        self.id = command_id
        self.text = text
        self.log = bytearray()
        self.exit_code = None
        self.process = None
        self.readers = []
        self.lock = threading.Lock()

    def start(self, root):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8"}
        self.process = subprocess.Popen(["/bin/sh", "-c", self.text], cwd=root, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        for stream, marker in ((self.process.stdout, STDOUT_MARKER),
                               (self.process.stderr, STDERR_MARKER)):
            reader = threading.Thread(target=self.pump, args=(stream, marker), daemon=True)
            reader.start()
            self.readers.append(reader)
        threading.Thread(target=self.reap, daemon=True).start()

    def pump(self, stream, marker):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            with self.lock:
                self.log += marker + chunk

    def reap(self):
        code = self.process.wait()
        for reader in self.readers:
            reader.join()
        with self.lock:
            self.exit_code = code if code >= 0 else 128 - code

    def write(self, data):
        if self.process is None or self.process.stdin is None:
            return
        try:
            self.process.stdin.write(data.encode("utf-8"))
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.requests = []
        self.sandboxes = {}    # id -> {"polls": n, "deleted": bool, "body": ...}
        self.sessions = {}     # (sandbox, session) -> {command id: Command}
        self.script = None     # {"logs": [bytes], "exit_code": n}
        self.polls = {}        # command id -> log polls so far (scripted mode)
        self.dropped = 0
        self.port = 0

    def stop_all(self, sandbox=None):
        for (box, _), commands in list(self.sessions.items()):
            if sandbox is None or box == sandbox:
                for command in commands.values():
                    command.stop()


def parse_multipart(content_type, body):
    boundary = None
    for piece in content_type.split(";"):
        piece = piece.strip()
        if piece.startswith("boundary="):
            boundary = piece[len("boundary="):].strip('"')
    if not boundary:
        raise ValueError("no boundary")
    parts = {}
    delimiter = b"--" + boundary.encode("latin-1")
    chunks = body.split(delimiter)
    if len(chunks) < 3 or not chunks[-1].startswith(b"--"):
        raise ValueError("unterminated form")
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            raise ValueError("malformed part")
        head, sep, content = chunk[2:-2].partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without head")
        name = None
        for line in head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for item in line.split(";"):
                    item = item.strip()
                    if item.startswith("name="):
                        name = item[len("name="):].strip('"')
        if name is None:
            raise ValueError("part without name")
        parts[name] = content
    return parts


class Handler(fake_common.JsonHandler):
    def record(self, entry):
        entry.setdefault("method", self.command)
        entry.setdefault("path", self.path)
        state = self.server.state
        expected = os.environ.get("FAKE_DAYTONA_KEY")
        entry["authorized"] = expected is None or \
            self.headers.get("Authorization") == "Bearer " + expected
        entry["source"] = self.headers.get("X-Daytona-Source")
        if self.headers.get("Range"):
            entry["range"] = self.headers.get("Range")
        with state.lock:
            state.requests.append(entry)
        return entry["authorized"]

    def drop(self):
        options = self.server.state.options
        if not options.drop_route or options.drop_route not in self.path:
            return False
        with self.server.state.lock:
            if self.server.state.dropped >= options.drop_count:
                return False
            self.server.state.dropped += 1
        self.close_connection = True
        return True

    def json_body(self):
        raw = self.read_body()
        if not raw:
            return None
        return json.loads(raw.decode("utf-8"))

    # --- dispatch ----------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if path == "/__requests" and method == "GET":
            with self.server.state.lock:
                return self.send_json(200, {"requests": list(self.server.state.requests)})
        if path == "/__script" and method == "POST":
            body = self.json_body() or {}
            with self.server.state.lock:
                self.server.state.script = {
                    "logs": [base64.b64decode(p) for p in body.get("logs_b64", [])],
                    "exit_code": body.get("exit_code"),
                }
                self.server.state.polls = {}
            return self.send_json(200, {})
        if self.drop():
            self.record({"route": "dropped"})
            return
        if parts and parts[0] == "sandbox":
            return self.control(method, [_unquote(p) for p in parts[1:]])
        if len(parts) >= 2 and parts[0] == "toolbox":
            return self.toolbox(method, _unquote(parts[1]), [_unquote(p) for p in parts[2:]])
        self.record({"route": "unknown"})
        self.send_json(404, {"message": "no such route"})

    # --- control plane -----------------------------------------------------------------------

    def control(self, method, rest):
        state = self.server.state
        options = state.options
        if method == "POST" and not rest:
            body = self.json_body()
            if not self.record({"route": "/sandbox", "body": body}):
                return self.send_json(401, {"message": "unauthorized"})
            if options.create_status != 200:
                return self.send_json(options.create_status, {"message": "create refused"})
            sandbox_id = "sb-" + uuid.uuid4().hex[:12]
            with state.lock:
                state.sandboxes[sandbox_id] = {"polls": 0, "deleted": False, "body": body}
            return self.send_json(200, {"id": sandbox_id, "name": body.get("name"),
                                        "state": "creating", "target": body.get("target")})
        if not rest:
            self.record({"route": "unknown"})
            return self.send_json(404, {"message": "no such route"})
        sandbox_id = rest[0]
        with state.lock:
            sandbox = state.sandboxes.get(sandbox_id)
        if method == "GET" and len(rest) == 1:
            if not self.record({"route": "/sandbox/{id}", "sandbox": sandbox_id}):
                return self.send_json(401, {"message": "unauthorized"})
            if sandbox is None or sandbox["deleted"]:
                return self.send_json(404, {"message": "no such sandbox"})
            states = options.states.split(",")
            with state.lock:
                index = min(sandbox["polls"], len(states) - 1)
                sandbox["polls"] += 1
            answer = {"id": sandbox_id, "state": states[index]}
            if states[index] in ("error", "build_failed"):
                answer["errorReason"] = options.error_reason
            return self.send_json(200, answer)
        if method == "GET" and rest[1:] == ["toolbox-proxy-url"]:
            if not self.record({"route": "/sandbox/{id}/toolbox-proxy-url", "sandbox": sandbox_id}):
                return self.send_json(401, {"message": "unauthorized"})
            if options.no_url:
                return self.send_json(200, {"token": "proxy-token-abc", "note": "no url here"})
            return self.send_json(200, {"url": "http://127.0.0.1:%d/toolbox/" % state.port})
        if method == "DELETE" and len(rest) == 1:
            if not self.record({"route": "DELETE /sandbox/{id}", "sandbox": sandbox_id}):
                return self.send_json(401, {"message": "unauthorized"})
            if sandbox is None or sandbox["deleted"]:
                return self.send_json(404, {"message": "no such sandbox"})
            if options.delete_status == 200:
                with state.lock:
                    sandbox["deleted"] = True
                state.stop_all(sandbox_id)
                return self.send_json(200, {})
            return self.send_json(options.delete_status, {"message": "delete failed on purpose"})
        self.record({"route": "unknown"})
        self.send_json(404, {"message": "no such route"})

    # --- toolbox -----------------------------------------------------------------------------

    def toolbox(self, method, sandbox_id, rest):
        state = self.server.state
        options = state.options
        root = options.sandbox_root
        if rest == ["files", "bulk-upload"] and method == "POST":
            return self.upload(sandbox_id)
        if rest == ["process", "execute"] and method == "POST":
            body = self.json_body() or {}
            command = body.get("command", "")
            if not self.record({"route": "/process/execute", "command": command,
                                "timeout": body.get("timeout")}):
                return self.send_json(401, {"message": "unauthorized"})
            if root is None:
                return self.send_json(200, {"exitCode": 0, "result": ""})
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root,
                   "LANG": "C.UTF-8"}
            done = subprocess.run(["/bin/sh", "-c", command], cwd=root, env=env,
                                  capture_output=True, timeout=60)
            output = (done.stdout + done.stderr).decode("utf-8", "replace")
            return self.send_json(200, {"exitCode": done.returncode, "result": output})
        if rest == ["process", "session"] and method == "POST":
            body = self.json_body() or {}
            session = body.get("sessionId")
            if not self.record({"route": "/process/session", "session": session}):
                return self.send_json(401, {"message": "unauthorized"})
            with state.lock:
                state.sessions[(sandbox_id, session)] = {}
            return self.send_bytes(200, b"", content_type="text/plain")
        if len(rest) >= 3 and rest[:2] == ["process", "session"]:
            session = rest[2]
            key = (sandbox_id, session)
            with state.lock:
                commands = state.sessions.get(key)
            if method == "DELETE" and len(rest) == 3:
                self.record({"route": "DELETE /process/session/{s}", "session": session})
                if commands is None:
                    return self.send_json(404, {"message": "no such session"})
                for command in commands.values():
                    command.stop()
                with state.lock:
                    del state.sessions[key]
                return self.send_json(200, {})
            if commands is None:
                self.record({"route": "unknown session", "session": session})
                return self.send_json(404, {"message": "no such session"})
            if method == "POST" and rest[3:] == ["exec"]:
                body = self.json_body() or {}
                text = body.get("command", "")
                self.record({"route": "/process/session/{s}/exec", "session": session,
                             "command": text, "runAsync": body.get("runAsync")})
                command = Command("cmd-" + uuid.uuid4().hex[:10], text)
                if root is not None:
                    command.start(root)
                with state.lock:
                    commands[command.id] = command
                return self.send_json(200, {"cmdId": command.id})
            if len(rest) >= 5 and rest[3] == "command":
                command = commands.get(rest[4])
                if command is None:
                    self.record({"route": "unknown command"})
                    return self.send_json(404, {"message": "no such command"})
                return self.command_route(method, command, rest[5:])
        self.record({"route": "unknown"})
        self.send_json(404, {"message": "no such route"})

    def command_route(self, method, command, rest):
        state = self.server.state
        if method == "POST" and rest == ["input"]:
            body = self.json_body() or {}
            data = body.get("data", "")
            self.record({"route": "/command/{c}/input", "data": data})
            command.write(data)
            return self.send_bytes(200, b"", content_type="text/plain")
        if method == "GET" and rest == ["logs"]:
            self.record({"route": "/command/{c}/logs"})
            log, _ = self.command_log(command, count_poll=True)
            start = 0
            ranged = self.headers.get("Range")
            if ranged and ranged.startswith("bytes=") and ranged.endswith("-"):
                start = int(ranged[len("bytes="):-1])
                if start >= len(log):
                    return self.send_bytes(416, b"", content_type="text/plain",
                                           extra={"Content-Range": "bytes */%d" % len(log)})
                return self.send_bytes(206, log[start:], content_type="text/plain",
                                       extra={"Content-Range": "bytes %d-%d/%d" % (
                                           start, len(log) - 1, len(log))})
            return self.send_bytes(200, log, content_type="text/plain")
        if method == "GET" and not rest:
            self.record({"route": "/command/{c}"})
            _, code = self.command_log(command, count_poll=False)
            return self.send_json(200, {"id": command.id, "command": "<hidden>",
                                        "exitCode": code})
        self.record({"route": "unknown"})
        self.send_json(404, {"message": "no such route"})

    def command_log(self, command, count_poll):
        state = self.server.state
        if state.options.sandbox_root is not None:
            with command.lock:
                return bytes(command.log), command.exit_code
        with state.lock:
            script = state.script or {"logs": [], "exit_code": None}
            polls = state.polls.get(command.id, 0)
            if count_poll:
                polls += 1
                state.polls[command.id] = polls
        pieces = script["logs"]
        log = b"".join(pieces[:polls])
        code = script["exit_code"] if polls >= len(pieces) else None
        return log, code

    def upload(self, sandbox_id):
        state = self.server.state
        options = state.options
        try:
            parts = parse_multipart(self.headers.get("Content-Type", ""), self.read_body())
        except ValueError as error:
            self.record({"route": "/files/bulk-upload", "error": str(error)})
            return self.send_json(400, {"message": "bad form: %s" % error})
        paths = []
        index = 0
        while "files[%d].path" % index in parts:
            paths.append(parts["files[%d].path" % index].decode("utf-8"))
            index += 1
        if not self.record({"route": "/files/bulk-upload", "paths": paths,
                            "part_names": sorted(parts)}):
            return self.send_json(401, {"message": "unauthorized"})
        if options.truncate_upload:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.write(b'{"uploaded": ')
            self.wfile.flush()
            self.close_connection = True
            return
        if options.sandbox_root is not None:
            root = os.path.realpath(options.sandbox_root)
            for index, remote in enumerate(paths):
                target = os.path.realpath(remote)
                if not target.startswith(root + os.sep):
                    return self.send_json(400, {"message": "path outside the sandbox"})
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as out:
                    out.write(parts["files[%d].file" % index])
        self.send_json(200, {})


def _unquote(text):
    from urllib.parse import unquote
    return unquote(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    parser.add_argument("--sandbox-root")
    parser.add_argument("--states", default="creating,started")
    parser.add_argument("--error-reason", default="image build failed")
    parser.add_argument("--create-status", type=int, default=200)
    parser.add_argument("--delete-status", type=int, default=200)
    parser.add_argument("--no-url", action="store_true")
    parser.add_argument("--drop-route")
    parser.add_argument("--drop-count", type=int, default=1)
    parser.add_argument("--truncate-upload", action="store_true")
    options = parser.parse_args()
    state = State(options)
    server = fake_common.Server(("127.0.0.1", options.port), Handler)
    server.state = state
    state.port = server.server_address[1]
    sys.stdout.write("PORT %d\n" % state.port)
    sys.stdout.flush()
    if options.exit_with_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            state.stop_all()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        state.stop_all()


if __name__ == "__main__":
    main()
