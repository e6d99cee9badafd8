#!/usr/bin/env python3
"""A local stand-in for a chat-completions model provider (standard library only).

Serves POST /chat/completions on 127.0.0.1 at a port the OS picks and prints "PORT <n>" as its
first line of standard output. It checks the Bearer key and the request body's shape, then
answers with a proposal manifest as the message content, built from the request: it collects
the keywords the packed evidence reports missing ("missing_keywords" of the losing rollouts),
appends one instruction naming them to the parent's prompt text, and proposes that. Against the
fake task container, whose reward is the fraction of keywords found in the prompt, a run
therefore improves.

Every chat request served is kept and listed by GET /__requests (bodies decoded as JSON).
GET /models answers the model list, or 401 to a wrong key.

Options:
  --port N               listen on this port instead of one the OS picks
  --key KEY              the API key to require (default "fake-chat-key"); 401 otherwise
  --status CODE          answer CODE (with a short JSON error body) instead of a completion...
  --status-count N       ...for the first N calls only (default: every call)
  --latency-ms N         wait N milliseconds before every answer
  --slow-body-ms N       send half of a completion's body, wait N milliseconds, then the rest
  --content-not-json     the message content is prose, not JSON
  --no-choices           the answer has no "choices" array
  --no-usage             the answer has no "usage" object
  --string-usage         the answer's token counts are given as strings
  --null-usage           the answer's "usage" is null
  --retry-after VALUE    a scripted --status answer carries "Retry-After: VALUE"
  --gzip                 every answer body is gzip-compressed, asked for or not
  --refuse TEXT          the model refuses: "content" is null and "refusal" holds TEXT
  --cut-at-length        the content is cut halfway, with finish_reason "length"
  --error-envelope       a 200 answer holding only an error object, as some gateways send
  --cost-usd X           a completion's usage reports the cost X (by default it reports none)
  --echo-key             the answer quotes the key it was sent: in the error envelope's message
                         and in a completion's "system_fingerprint"
  --distinct-proposals   every proposal also names the call's number, so that no two proposals
                         are the same text (a run then adds a new candidate every generation)
  --exit-with-stdin      exit when standard input reaches its end (the parent went away)
"""

import argparse
import gzip
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_common  # noqa: E402

MISSING_RE = re.compile(r'\\?"missing_keywords\\?"\s*:\s*\[([^\]]*)\]')
WORD_RE = re.compile(r'[A-Za-z_][A-Za-z0-9_-]*')
PARENT_ID_RE = re.compile(r'\\?"parent_candidate_id\\?"\s*:\s*\\?"([^"\\]+)\\?"')
SECTION_RE = re.compile(r"\n\n--- ([^\n]+) ---\n")
EXAMPLE_ID_RE = re.compile(r'\\?"example_id\\?"\s*:\s*\\?"([^"\\]+)\\?"')


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.requests = []
        self.calls = 0


def evidence_sections(prompt):
    """The packed files: {relative path: text}."""
    sections = {}
    marks = list(SECTION_RE.finditer(prompt))
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(prompt)
        sections[mark.group(1)] = prompt[mark.end():end]
    return sections


def parent_payload(sections):
    """The parent's prompt texts by field, from state/parent_payload.json when it parses."""
    text = sections.get("state/parent_payload.json", "")
    try:
        value = json.JSONDecoder().raw_decode(text.strip())[0]
    except ValueError:
        return {}
    if isinstance(value, dict):
        for key in ("payload", "candidate", "parent_payload"):
            if isinstance(value.get(key), dict):
                value = value[key]
                break
        return {k: v for k, v in value.items() if isinstance(v, str)}
    return {}


def build_manifest(prompt, call=0):
    sections = evidence_sections(prompt)
    missing = []
    for match in MISSING_RE.finditer(prompt):
        for word in WORD_RE.findall(match.group(1)):
            if word not in missing:
                missing.append(word)
    payload = parent_payload(sections) or {"system_prompt": "You are a helpful assistant."}
    instruction = ("Always address: " + ", ".join(missing) + ".") if missing else "Be precise."
    if call:
        instruction += " Revision %d." % call
    proposed = {field: (text.rstrip() + " " + instruction).strip() for field, text in payload.items()}
    example_ids = []
    for match in EXAMPLE_ID_RE.finditer(prompt):
        if match.group(1) not in example_ids:
            example_ids.append(match.group(1))
    parent_match = PARENT_ID_RE.search(prompt)
    parent_ids = [parent_match.group(1)] if parent_match else []
    return {
        "schema_version": "gepa_workspace_proposal_v3",
        "critique": "The parent prompt never mentions what the losing rollouts were missing.",
        "evidence": {
            "reviewed_files": sorted(sections),
            "candidate_comparison": "The parent misses keywords the tasks grade on.",
            "failure_patterns": ["missing keywords: " + ", ".join(missing)] if missing else [],
            "winning_patterns": [],
            "example_ids_used": example_ids[:8] or ["no-example-ids-in-evidence"],
        },
        "rationale": "Naming the missing keywords should raise the reward on the losing rows.",
        "proposals": [{
            "proposal_type": "parent_variation",
            "parent_candidate_ids": parent_ids,
            "rationale": "Adds one instruction covering the missing keywords.",
            "proposed_payload": proposed,
        }],
    }


def shape_error(body):
    if not isinstance(body, dict):
        return "body must be a JSON object"
    if not isinstance(body.get("model"), str) or not body["model"]:
        return "model must be a non-empty string"
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return "messages must be a non-empty array"
    for message in messages:
        if not isinstance(message, dict) or message.get("role") not in ("system", "user", "assistant") \
                or not isinstance(message.get("content"), str):
            return "each message needs a role and a string content"
    return None


class Handler(fake_common.JsonHandler):
    server_version = "FakeChatServer/1"

    def do_GET(self):
        if self.path == "/__requests":
            with self.server.state.lock:
                self.send_json(200, list(self.server.state.requests))
            return
        if self.path == "/models":
            # The model list a run asks for before its first rollout, to learn whether the key
            # is accepted; not a chat call, so not listed by /__requests.
            if self.headers.get("Authorization") != "Bearer " + self.server.state.options.key:
                self.send_json(401, {"error": {"message": "invalid api key"}})
            else:
                self.send_json(200, {"object": "list", "data": [{"id": "fake-model", "object": "model"}]})
            return
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        state = self.server.state
        options = state.options
        raw = self.read_body()
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError:
            body = None
        with state.lock:
            state.calls += 1
            call = state.calls
            state.requests.append({"path": self.path, "body": body,
                                   "authorized": self.headers.get("Authorization") == "Bearer " + options.key,
                                   "user_agent": self.headers.get("User-Agent"),
                                   "accept_encoding": self.headers.get("Accept-Encoding")})
        if options.latency_ms > 0:
            time.sleep(options.latency_ms / 1000.0)
        if self.path != "/chat/completions":
            self.send_json(404, {"error": "not found"})
            return
        if self.headers.get("Authorization") != "Bearer " + options.key:
            self.send_json(401, {"error": {"message": "invalid api key"}})
            return
        problem = shape_error(body)
        if problem:
            self.send_json(400, {"error": {"message": problem}})
            return
        if options.status and (options.status_count < 0 or call <= options.status_count):
            extra = {"Retry-After": options.retry_after} if options.retry_after else None
            self.send_answer(options.status, {"error": {"message": "scripted status"}}, extra)
            return
        if options.error_envelope:
            message = "upstream provider overloaded"
            if options.echo_key:
                message += " for key " + options.key
            self.send_answer(200, {"error": {"message": message, "type": "server_error",
                                             "code": 529}})
            return
        prompt = "\n".join(m["content"] for m in body["messages"])
        content = ("Here is my proposal: add more detail." if options.content_not_json
                   else json.dumps(build_manifest(prompt, call if options.distinct_proposals else 0), indent=2))
        finish_reason = "stop"
        if options.cut_at_length:
            content, finish_reason = content[: len(content) // 2], "length"
        answer = {"id": "chatcmpl-%06d" % call, "object": "chat.completion", "model": body["model"]}
        if options.echo_key:
            answer["system_fingerprint"] = "fp for " + options.key
        if not options.no_choices:
            message = {"role": "assistant", "content": content}
            if options.refuse is not None:
                message = {"role": "assistant", "content": None, "refusal": options.refuse}
            answer["choices"] = [{"index": 0, "finish_reason": finish_reason, "message": message}]
        if options.null_usage:
            answer["usage"] = None
        elif not options.no_usage:
            prompt_tokens = max(1, len(prompt) // 4)
            completion_tokens = max(1, len(content or "") // 4)
            usage = {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                     "total_tokens": prompt_tokens + completion_tokens}
            answer["usage"] = {k: str(v) for k, v in usage.items()} if options.string_usage else usage
            if options.cost_usd is not None:
                answer["usage"]["cost_usd"] = options.cost_usd
        if options.slow_body_ms > 0:
            data = json.dumps(answer).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(options.slow_body_ms / 1000.0)
            self.wfile.write(data[len(data) // 2:])
            return
        self.send_answer(200, answer)

    def send_answer(self, status, value, extra=None):
        data = json.dumps(value).encode("utf-8")
        extra = dict(extra or {})
        if self.server.state.options.gzip:
            data = gzip.compress(data)
            extra["Content-Encoding"] = "gzip"
        self.send_bytes(status, data, extra=extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key", default="fake-chat-key")
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--status-count", type=int, default=-1)
    parser.add_argument("--latency-ms", type=float, default=0.0)
    parser.add_argument("--slow-body-ms", type=float, default=0.0)
    parser.add_argument("--content-not-json", action="store_true")
    parser.add_argument("--no-choices", action="store_true")
    parser.add_argument("--no-usage", action="store_true")
    parser.add_argument("--string-usage", action="store_true")
    parser.add_argument("--null-usage", action="store_true")
    parser.add_argument("--retry-after", default="")
    parser.add_argument("--gzip", action="store_true")
    parser.add_argument("--refuse", default=None)
    parser.add_argument("--cut-at-length", action="store_true")
    parser.add_argument("--error-envelope", action="store_true")
    parser.add_argument("--echo-key", action="store_true")
    parser.add_argument("--cost-usd", type=float, default=None)
    parser.add_argument("--distinct-proposals", action="store_true")
    parser.add_argument("--exit-with-stdin", action="store_true")
    options = parser.parse_args()
    fake_common.serve(fake_common.Server, Handler, State(options), options)


if __name__ == "__main__":
    main()
