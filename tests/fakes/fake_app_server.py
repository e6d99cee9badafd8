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
                    thread-no-id | turn-start-error | wedge-stdin | silent
  --usage SHAPE     token-usage (default) | in-turn | none
  --deltas N        number of agent message deltas (default 3)
  --stderr-lines N  lines written to standard error at start (default 0)
  --content-length  frame outgoing messages with Content-Length headers
  --notify-early    send a notification before the initialize response
  --grandchild FILE start a long "sleep" in the same process group and write its pid there
  --log FILE        append every received message, one JSON line each
  --pid-dir DIR     write an empty file named after this process's pid into DIR at start
  --write-manifest  write proposal/manifest.json into the working directory
  --refresh-auth    write a refreshed ChatGPT auth.json into CODEX_HOME during the turn
  --sentence TEXT   the sentence appended to each prompt (default below)
  --exit-code N     exit code used by exit-after-initialize (default 3)

It never prints a credential: the thread/start result reports only whether OPENAI_API_KEY is
set and which files CODEX_HOME holds. It exits when its standard input closes.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import time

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
    parser.add_argument("--log")
    parser.add_argument("--pid-dir")
    parser.add_argument("--write-manifest", action="store_true")
    parser.add_argument("--link-artifacts")  # make ".agent_artifacts" a link to this directory
    parser.add_argument("--refresh-auth", action="store_true")
    parser.add_argument("--sentence", default=DEFAULT_SENTENCE)
    # The staleness reviewer's work: this text replaces review/verdict.json in the workspace.
    parser.add_argument("--verdict")
    parser.add_argument("--exit-code", type=int, default=3)
    parser.add_argument("-c", action="append", default=[])  # codex config overrides, ignored
    extra = shlex.split(os.environ.get("FAKE_APP_SERVER_ARGS", ""))
    return parser.parse_args(extra + argv)


class Server:
    def __init__(self, options):
        self.options = options
        self.out = sys.stdout.buffer
        self.thread_counter = 0
        self.turn_counter = 0
        self.incoming = self.messages()

    # --- output ------------------------------------------------------------------------------

    def send(self, message):
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode("utf-8")
        if self.options.content_length:
            self.out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        else:
            self.out.write(body + b"\n")
        self.out.flush()

    def respond(self, request, result):
        self.send({"jsonrpc": "2.0", "id": request["id"], "result": result})

    def error(self, request, code, text):
        self.send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": code, "message": text}})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    # --- input -------------------------------------------------------------------------------

    def messages(self):
        for raw in sys.stdin.buffer:
            line = raw.strip()
            if not line:
                continue
            message = json.loads(line)
            if self.options.log:
                with open(self.options.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(message, sort_keys=True) + "\n")
            yield message

    # --- methods -----------------------------------------------------------------------------

    def on_initialize(self, request):
        if self.options.notify_early:
            self.notify("codex/event/session_configured", {"note": "before initialize"})
        self.respond(request, {"userAgent": "fake-app-server/1.0"})
        scenario = self.options.scenario
        if scenario == "exit-after-initialize":
            sys.stderr.write("fake app-server: exiting early on purpose\n")
            sys.stderr.flush()
            sys.exit(self.options.exit_code)
        if scenario == "wedge-stdin":
            # Stops reading: a large next request fills the pipe and the client's write blocks.
            time.sleep(3600)
        if scenario == "malformed-after-initialize":
            self.out.write(b"{\"jsonrpc\": \"2.0\", \"method\": \n")
            self.out.flush()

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
        self.respond(request, {"turn": {"id": turn_id, "status": "inProgress"}})
        self.notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id}})
        if scenario == "stall-after-turn-started":
            time.sleep(3600)
        if scenario == "silent":
            return
        # A pooled session serves turns of several workspaces: each turn names its own.
        self.stream_turn(thread_id, turn_id, params.get("cwd") or os.getcwd())

    def stream_turn(self, thread_id, turn_id, workspace):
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
        if self.options.scenario == "approval-request":
            # Blocks the turn until the client answers, as an approval prompt does.
            self.send({"jsonrpc": "2.0", "id": "srv-1",
                       "method": "item/commandExecution/requestApproval", "params": base})
            answer = next(m for m in self.incoming if m.get("id") == "srv-1" and "method" not in m)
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
            turn["approvalAnswer"] = answer
        self.notify(method, {"threadId": thread_id, "turn": turn})

    def on_turn_interrupt(self, request):
        self.respond(request, {})

    def run(self):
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


def main():
    options = parse_args(sys.argv[1:])
    try:
        Server(options).run()
    except (BrokenPipeError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
