#!/usr/bin/env python3
"""A loopback model server speaking the Responses API with streamed (SSE) events, in place of a
model provider for the real app-server binary. It plays a scripted agent, one step per model
request, chosen by how many tool outputs the request already carries:

  0  runs a shell command that reads the workspace (lists state/, prints the parent payload);
  1  runs a shell command that writes proposal/manifest.json: the parent payload with SENTENCE
     appended to every prompt text, evidence from the workspace, and a placeholder rationale;
  2  runs apply_patch to replace the placeholder rationale;
  3  ends with a message.

Every answer reports usage; GET /totals gives their sums and GET /requests what each request
carried (its developer texts and how many tool outputs), so that a test can compare them with
what the client recorded.

Usage: fake_model_server.py [--port N] [--exit-with-stdin] [--sentence TEXT]
                            [--mode scripted|fail|cut|stall]
  fail   answers every request with HTTP 500
  cut    sends the first event of the stream, then closes the connection
  stall  sends the first event of the stream, then sends nothing more
"""

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_common import JsonHandler, Server, serve  # noqa: E402

PLACEHOLDER = "RATIONALE TO BE WRITTEN"
RATIONALE = "Naming the exact label removes the answer-format failures."
FINAL_MESSAGE = "The proposal is written to proposal/manifest.json."

READ_COMMAND = "ls state && cat state/parent_payload.json"

WRITE_SCRIPT = r'''python3 - <<'PY'
import json, os
def read(name, default):
    try:
        with open(os.path.join("state", name), encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return default
payload = read("parent_payload.json", {}) or {"system_prompt": "You are a helpful assistant."}
metadata = read("proposer_metadata.json", {})
parent = metadata.get("parent_candidate_id") if isinstance(metadata, dict) else None
examples = read("proposer_examples.json", [])
ids = [row["example_id"] for row in examples
       if isinstance(row, dict) and isinstance(row.get("example_id"), str)] or ["no_examples"]
improved = {key: (text.rstrip() + " " + SENTENCE).strip() if isinstance(text, str) else text
            for key, text in payload.items()}
manifest = {
    "schema_version": "gepa_workspace_proposal_v3",
    "critique": "The parent prompt does not ask for the exact final label.",
    "evidence": {
        "reviewed_files": sorted("state/" + n for n in os.listdir("state") if n.endswith(".json")),
        "candidate_comparison": "The parent prompt omits an explicit answer format.",
        "failure_patterns": ["Answers drift from the label set."],
        "winning_patterns": ["Short answers that name the label match."],
        "example_ids_used": ids[:4],
    },
    "rationale": PLACEHOLDER,
    "proposals": [{
        "proposal_type": "parent_variation",
        "parent_candidate_ids": [parent] if isinstance(parent, str) and parent else [],
        "rationale": "Targets the answer-format failure cluster.",
        "proposed_payload": improved,
    }],
}
os.makedirs("proposal", exist_ok=True)
with open(os.path.join("proposal", "manifest.json"), "w", encoding="utf-8") as out:
    out.write(json.dumps(manifest, indent=2, sort_keys=True) + "\n")
PY'''

PATCH_COMMAND = """apply_patch <<'PATCH'
*** Begin Patch
*** Update File: proposal/manifest.json
@@
-  "rationale": "%s"
+  "rationale": "%s"
*** End Patch
PATCH""" % (PLACEHOLDER, RATIONALE)


def usage_of(step):
    """The usage one answer reports: different for every step, so that sums are checked."""
    return {"input_tokens": 1000 + 100 * step,
            "input_tokens_details": {"cached_tokens": 200 + step},
            "output_tokens": 40 + 3 * step,
            "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 1040 + 103 * step}


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.requests = []
        self.totals = {"input_tokens": 0, "cached_tokens": 0, "output_tokens": 0,
                       "total_tokens": 0}
        self.release = threading.Event()

    def count(self, usage):
        with self.lock:
            self.totals["input_tokens"] += usage["input_tokens"]
            self.totals["cached_tokens"] += usage["input_tokens_details"]["cached_tokens"]
            self.totals["output_tokens"] += usage["output_tokens"]
            self.totals["total_tokens"] += usage["total_tokens"]


def developer_texts(body):
    texts = []
    for item in body.get("input", []):
        if isinstance(item, dict) and item.get("role") == "developer":
            for part in item.get("content", []):
                if isinstance(part, dict) and isinstance(part.get("text"), str):
                    texts.append(part["text"])
    return texts


def tool_outputs(body):
    return sum(1 for item in body.get("input", [])
               if isinstance(item, dict) and item.get("type") == "function_call_output")


def output_item(step, options):
    if step >= 3:
        return {"type": "message", "role": "assistant", "id": "msg_%d" % step,
                "content": [{"type": "output_text", "text": FINAL_MESSAGE}]}
    command = [READ_COMMAND,
               WRITE_SCRIPT.replace("SENTENCE", json.dumps(options.sentence))
               .replace("PLACEHOLDER", json.dumps(PLACEHOLDER)),
               PATCH_COMMAND][step]
    return {"type": "function_call", "id": "fc_%d" % step, "call_id": "call_%d" % step,
            "name": "exec_command", "arguments": json.dumps({"cmd": command})}


def sse(event):
    return ("event: %s\ndata: %s\n\n" % (event["type"], json.dumps(event))).encode("utf-8")


class Handler(JsonHandler):
    def do_GET(self):
        state = self.server.state
        with state.lock:
            if self.path == "/totals":
                return self.send_json(200, dict(state.totals, requests=len(state.requests)))
            if self.path == "/requests":
                return self.send_json(200, state.requests)
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        state = self.server.state
        try:
            body = json.loads(self.read_body() or b"{}")
        except ValueError:
            return self.send_json(400, {"error": {"message": "body is not JSON"}})
        step = tool_outputs(body)
        with state.lock:
            state.requests.append({"path": self.path, "tool_outputs": step,
                                   "developer_texts": developer_texts(body)})
        mode = state.options.mode
        if mode == "fail":
            return self.send_json(500, {"error": {"message": "the model server fails on purpose",
                                                  "type": "server_error"}})
        response_id = "resp_%d" % len(state.requests)
        created = sse({"type": "response.created", "response": {"id": response_id}})
        if mode in ("cut", "stall"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(created)
            self.wfile.flush()
            if mode == "stall":
                state.release.wait()
            self.close_connection = True
            return
        usage = usage_of(step)
        state.count(usage)
        events = [created,
                  sse({"type": "response.output_item.done", "item": output_item(step, state.options)}),
                  sse({"type": "response.completed",
                       "response": {"id": response_id, "usage": usage}})]
        self.send_bytes(200, b"".join(events), content_type="text/event-stream")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    parser.add_argument("--sentence", default="Answer with the exact label only.")
    parser.add_argument("--mode", choices=["scripted", "fail", "cut", "stall"], default="scripted")
    options = parser.parse_args()
    serve(Server, Handler, State(options), options)


if __name__ == "__main__":
    main()
