#!/usr/bin/env python3
"""A local stand-in for a task container (standard library only).

Serves the container routes on 127.0.0.1 at a port the OS picks and prints "PORT <n>" as its
first line of standard output. The task set is small and fixed; a rollout's reward is the
fraction of the task's keywords found (case-insensitively) in the candidate's prompt texts, so a
better prompt scores higher.

Every request served (debug routes aside) is kept and listed by GET /__requests, and counted
by rollout id and route by GET /__rollout_requests ({"<id>": {"<route>": n}}, the id of a
POST /rollout being its body's "rollout_id"). GET /__quiet answers once every connection
accepted before its own is served to its end (a client killed with requests on the way leaves
no request that the fake will still take in after it). POST /__forget with {"rollout_ids": [...]}
(or no body: every rollout) drops the rollouts it holds, so asking for them answers 404.

Options:
  --port N               listen on this port instead of one the OS picks
  --token TOKEN          require "Authorization: Bearer TOKEN" (401 otherwise)
  --latency-ms N         wait N milliseconds before every answer
  --rollout-latency-ms N wait N milliseconds before answering POST /rollout (the rollout's own time)
  --async-polls N        state polls an asynchronous rollout stays "running" (default 2)
  --train-rows N         serve N train rows (default 4; rows past the fixed ones reuse their texts)
  --heldout-rows N       serve N heldout rows (default 2), likewise
  --cost-usd X           every rollout's usage reports the cost X (by default it reports none)
  --fault JSON           inject a fault (repeatable); JSON object with
                           "route": a route pattern such as "/metadata" or "/rollouts/{id}/state"
                           "kind":  "status" (with "status", optional "body_chars" or "body"),
                                    "drop" (read the request, close without answering),
                                    "delay" ("seconds" before the answer head),
                                    "slow_body" (half the body, "seconds" pause, the rest),
                                    "redirect" (302 to /health), "not_json", "html", "empty",
                                    "array", "truncated" (shorter body than announced),
                                    "huge" (announces a body of 100 GiB),
                                    "json" (answers 200 with the JSON "value" given; a
                                    string "{rollout_id}" in it stands for the id of the path),
                                    "drop_after" (serves the request, then closes without
                                    answering: the work is done but the answer lost)
                           "count": how many calls it hits (default: all)
  --rollout-barrier N    hold the first POST /rollout answers until N rollouts are in flight at
                         once (or 60 s pass, a fail-safe); GET /__stats tells which opened it
  --rollout-barrier-split SPLIT
                         the barrier holds and counts only rollouts of rows of this split
  --trace-route ROUTE    advertise ROUTE as the contract's trace_route (default: null)
  --exit-with-stdin      exit when standard input reaches its end (the parent went away)
"""

import argparse
import json
import os
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_common  # noqa: E402

GEPA_VERSION = "tavro_optimizers.gepa.v2"

TASKS = [
    {"task_id": "train-01", "split": "train", "seed": 1,
     "question": "Classify the sentiment of the review.", "keywords": ["sentiment", "positive", "negative"]},
    {"task_id": "train-02", "split": "train", "seed": 2,
     "question": "Summarise the ticket in one line.", "keywords": ["summary", "concise"]},
    {"task_id": "train-03", "split": "train", "seed": 3,
     "question": "Extract the invoice total.", "keywords": ["extract", "total", "currency"]},
    {"task_id": "train-04", "split": "train", "seed": 4,
     "question": "Answer the question step by step.", "keywords": ["step", "reason"]},
    {"task_id": "heldout-01", "split": "heldout", "seed": 11,
     "question": "Classify the topic of the headline.", "keywords": ["topic", "classify"]},
    {"task_id": "heldout-02", "split": "heldout", "seed": 12,
     "question": "Give a concise answer with the total.", "keywords": ["concise", "total"]},
]



def grow_split(split, count):
    """Extends a split to `count` rows for benchmarks that need a real-sized task set."""
    base = [t for t in TASKS if t["split"] == split]
    for index in range(len(base), count):
        model = base[index % len(base)]
        TASKS.append(dict(model, task_id=f"{split}-{index + 1:02d}", seed=model["seed"] + 100 * index))


SEED_PROMPT = "You are a helpful assistant."

PROGRAM = {
    "version": "prompt_program.v1",
    "program_id": "fake-keyword-program",
    "modules": [{
        "module_id": "system",
        "role": "system",
        "content": SEED_PROMPT,
        "mutable": True,
        "candidate_field": "system_prompt",
        "template_variables": [],
        "metadata": {},
    }],
    "target_modules": [{"module_id": "system", "candidate_field": "system_prompt",
                        "objective": "reward", "metadata": {}}],
    "seed_candidate": {"system_prompt": SEED_PROMPT},
    "rollout_overlay_schema": {},
    "metadata": {"source": "fake_task_container"},
}

METADATA = {
    "runtime": {"name": "fake_task_container", "version": "1"},
    "capabilities": {"async_rollouts": True, "terminate": True},
    "metadata": {
        "optimizer_contracts": {
            "gepa": {
                "version": GEPA_VERSION,
                "program_route": "/program",
                "taskset_route": "/taskset",
                "taskset_tasks_route": "/taskset/tasks",
                "rollout_route": "/rollout",
                "trace_route": None,
            }
        }
    },
}

ROUTES = [
    ("GET", re.compile(r"^/health$"), "/health"),
    ("GET", re.compile(r"^/metadata$"), "/metadata"),
    ("GET", re.compile(r"^/program$"), "/program"),
    ("GET", re.compile(r"^/taskset$"), "/taskset"),
    ("POST", re.compile(r"^/taskset/tasks$"), "/taskset/tasks"),
    ("GET", re.compile(r"^/task_info$"), "/task_info"),
    ("POST", re.compile(r"^/rollout$"), "/rollout"),
    ("GET", re.compile(r"^/rollouts/([^/]+)/state$"), "/rollouts/{id}/state"),
    ("GET", re.compile(r"^/rollouts/([^/]+)$"), "/rollouts/{id}"),
    ("POST", re.compile(r"^/rollouts/([^/]+)/terminate$"), "/rollouts/{id}/terminate"),
]


def reward_for(task, candidate):
    text = " ".join(str(v) for v in candidate.values()).lower() if isinstance(candidate, dict) else ""
    found = [k for k in task["keywords"] if k in text]
    missing = [k for k in task["keywords"] if k not in text]
    return len(found) / len(task["keywords"]), found, missing


def with_rollout_id(value, rollout_id):
    """`value` with every string "{rollout_id}" in it replaced by `rollout_id`."""
    if isinstance(value, dict):
        return {k: with_rollout_id(v, rollout_id) for k, v in value.items()}
    if isinstance(value, list):
        return [with_rollout_id(v, rollout_id) for v in value]
    if value == "{rollout_id}" and rollout_id is not None:
        return rollout_id
    return value


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def rollout_split(raw):
    """The split of the row a rollout request carries, or None."""
    try:
        body = json.loads(raw)
    except ValueError:
        return None
    if not isinstance(body, dict):
        return None
    task = body.get("task")
    if not isinstance(task, dict):
        task = next((t for t in TASKS if t["task_id"] == body.get("task_id")), None)
    return task.get("split") if isinstance(task, dict) else None


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.requests = []
        self.rollouts = {}
        self.next_rollout = 1
        # Rollouts being answered now, the most seen at once, and the barrier's state.
        self.changed = threading.Condition(self.lock)
        self.rollouts_in_flight = 0
        self.rollout_posts = 0
        self.barrier_in_flight = 0
        self.max_rollouts_in_flight = 0
        self.barrier_opened_by = None if options.rollout_barrier > 0 else "unset"
        self.faults = []
        for text in options.fault:
            fault = json.loads(text)
            fault.setdefault("count", -1)
            self.faults.append(fault)

    def rollout_requests(self):
        """Requests by rollout id and route; the caller holds the lock."""
        counts = {}
        for request in self.requests:
            route = request["route"]
            if route == "/rollout":
                body = request["body"]
                rollout_id = body.get("rollout_id") if isinstance(body, dict) else None
            elif route is not None and route.startswith("/rollouts/{id}"):
                rollout_id = urllib.parse.unquote(request["path"].split("?", 1)[0].split("/")[2])
            else:
                continue
            if not isinstance(rollout_id, str):
                continue
            by_route = counts.setdefault(rollout_id, {})
            by_route[route] = by_route.get(route, 0) + 1
        return counts

    def take_fault(self, route):
        with self.lock:
            for fault in self.faults:
                if fault["route"] == route and fault["count"] != 0:
                    if fault["count"] > 0:
                        fault["count"] -= 1
                    return dict(fault)
        return None


class Handler(fake_common.JsonHandler):
    server_version = "FakeTaskContainer/1"

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        state = self.server.state
        raw = self.read_body()
        path = self.path.split("?", 1)[0]
        if path == "/__requests" and method == "GET":
            with state.lock:
                self.send_json(200, {"requests": list(state.requests)})
            return
        if path == "/__quiet" and method == "GET":
            quiet = self.server.wait_quiet(30.0)
            self.send_json(200 if quiet else 504, {"quiet": quiet})
            return
        if path == "/__stats" and method == "GET":
            with state.lock:
                self.send_json(200, {"max_rollouts_in_flight": state.max_rollouts_in_flight,
                                     "rollouts_in_flight": state.rollouts_in_flight,
                                     "rollout_posts": state.rollout_posts,
                                     "barrier_opened_by": state.barrier_opened_by})
            return
        if path == "/__rollout_requests" and method == "GET":
            with state.lock:
                self.send_json(200, state.rollout_requests())
            return
        if path == "/__forget" and method == "POST":
            try:
                wanted = json.loads(raw).get("rollout_ids") if raw else None
            except (ValueError, AttributeError):
                wanted = None
            with state.lock:
                held = state.rollouts
                ids = list(held) if wanted is None else [i for i in wanted if i in held]
                for rollout_id in ids:
                    del state.rollouts[rollout_id]
                self.send_json(200, {"forgotten": ids})
            return
        if path == "/rollout" and method == "POST":
            wanted = state.options.rollout_barrier_split
            held = wanted is None or rollout_split(raw) == wanted
            with state.changed:
                state.rollout_posts += 1
                state.rollouts_in_flight += 1
                state.max_rollouts_in_flight = max(state.max_rollouts_in_flight,
                                                   state.rollouts_in_flight)
                if held:
                    state.barrier_in_flight += 1
            try:
                if held:
                    self.pass_barrier(state)
                self.serve(state, method, raw, path)
            finally:
                with state.changed:
                    state.rollouts_in_flight -= 1
                    if held:
                        state.barrier_in_flight -= 1
            return
        self.serve(state, method, raw, path)

    def pass_barrier(self, state):
        with state.changed:
            if state.barrier_opened_by is not None:
                return
            if state.barrier_in_flight >= state.options.rollout_barrier:
                state.barrier_opened_by = "count"
                state.changed.notify_all()
                return
            if not state.changed.wait_for(lambda: state.barrier_opened_by is not None, 60.0):
                state.barrier_opened_by = "timeout"
                state.changed.notify_all()

    def serve(self, state, method, raw, path):
        route, match = None, None
        for m, pattern, name in ROUTES:
            found = pattern.match(path)
            if found and m == method:
                route, match = name, found
                break
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with state.lock:
            state.requests.append({
                "index": len(state.requests),
                "received_monotonic": time.monotonic(),
                "method": method,
                "path": self.path,
                "route": route,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            })
        latency_ms = state.options.latency_ms
        if route == "/rollout":
            latency_ms += state.options.rollout_latency_ms
        if latency_ms > 0:
            time.sleep(latency_ms / 1000.0)
        if route is None:
            self.send_json(404, {"error": "no route", "path": path})
            return
        if state.options.token is not None:
            if self.headers.get("Authorization") != "Bearer " + state.options.token:
                self.send_json(401, {"error": "unauthorized"})
                return
        segment = urllib.parse.unquote(match.group(1)) if match.groups() else None
        fault = state.take_fault(route)
        if fault is not None and self.inject(fault, segment):
            return
        status, value = self.answer(route, body, segment)
        if fault is not None and fault["kind"] == "drop_after":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.send_json(status, value)

    def inject(self, fault, segment):
        """Answers with the fault; False when the fault only delays the normal answer."""
        kind = fault["kind"]
        if kind == "status":
            if "body" in fault:
                text = fault["body"]
            else:
                text = "".join("\u00fc" if i % 10 == 0 else "x" for i in range(fault.get("body_chars", 40)))
            self.send_bytes(int(fault["status"]), text.encode("utf-8"), "text/plain; charset=utf-8")
        elif kind == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
        elif kind == "json":
            self.send_json(200, with_rollout_id(fault.get("value"), segment))
        elif kind == "drop_after":
            return False
        elif kind == "delay":
            time.sleep(float(fault["seconds"]))
            return False
        elif kind == "slow_body":
            body = json.dumps({"status": "ok", "padding": "p" * 64}).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(float(fault["seconds"]))
            try:
                self.wfile.write(body[len(body) // 2:])
            except OSError:
                pass
        elif kind == "redirect":
            self.send_bytes(302, b'{"moved": true}', extra={"Location": "/health"})
        elif kind == "not_json":
            self.send_bytes(200, b"hello, not json", "text/plain")
        elif kind == "html":
            self.send_bytes(200, b"<html><body>Service Unavailable</body></html>", "text/html")
        elif kind == "empty":
            self.send_bytes(200, b"")
        elif kind == "array":
            self.send_bytes(200, b"[1, 2, 3]")
        elif kind == "truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"status": "o')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif kind == "huge":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(100 << 30))
            self.end_headers()
            try:
                self.wfile.write(b"[" + b"0," * 4096)
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        else:
            raise ValueError("unknown fault kind " + kind)
        return True

    # ---- the contract ------------------------------------------------------------------------

    def answer(self, route, body, segment):
        state = self.server.state
        if route == "/health":
            return 200, {"status": "ok"}
        if route == "/metadata":
            metadata = json.loads(json.dumps(METADATA))
            contract = metadata["metadata"]["optimizer_contracts"]["gepa"]
            contract["trace_route"] = state.options.trace_route
            return 200, metadata
        if route == "/program":
            return 200, PROGRAM
        if route == "/taskset":
            splits = {}
            for task in TASKS:
                split = splits.setdefault(task["split"], {"task_ids": [], "count": 0})
                split["task_ids"].append(task["task_id"])
                split["count"] += 1
            return 200, {"taskset_id": "fake-keywords", "splits": splits, "labels": ["keywords"],
                         "source": "fake_task_container", "metadata": {}}
        if route == "/taskset/tasks":
            if not isinstance(body, dict):
                return 400, {"error": "body must be an object"}
            split = body.get("split")
            ids = body.get("task_ids") or []
            rows = [t for t in TASKS if t["split"] == split]
            if ids:
                by_id = {t["task_id"]: t for t in rows}
                unknown = [i for i in ids if i not in by_id]
                if unknown:
                    return 404, {"error": "unknown task ids", "task_ids": unknown}
                rows = [by_id[i] for i in ids]
            return 200, {"tasks": rows, "metadata": {"split": split}}
        if route == "/task_info":
            return 200, {"task": "keyword coverage", "splits": ["train", "heldout"],
                         "reward": "fraction of task keywords found in the prompt"}
        if route == "/rollout":
            return self.start_rollout(body)
        with state.lock:
            rollout = state.rollouts.get(segment)
            if rollout is None:
                return 404, {"error": "unknown rollout", "rollout_id": segment}
            if route == "/rollouts/{id}/state":
                if rollout["status"] == "running":
                    if rollout["polls_left"] > 0:
                        rollout["polls_left"] -= 1
                    else:
                        rollout["status"] = "completed"
                        rollout["record"]["status"] = "completed"
                return 200, {"rollout_id": segment, "status": rollout["status"]}
            if route == "/rollouts/{id}":
                if rollout["status"] == "completed":
                    return 200, rollout["record"]
                return 200, {"rollout_id": segment, "status": rollout["status"]}
            if route == "/rollouts/{id}/terminate":
                reason = body.get("reason") if isinstance(body, dict) else None
                if rollout["status"] == "running":
                    rollout["status"] = "terminated"
                return 200, {"rollout_id": segment, "status": rollout["status"], "reason": reason}
        return 404, {"error": "no route"}

    def start_rollout(self, body):
        state = self.server.state
        if not isinstance(body, dict):
            return 400, {"error": "rollout request must be an object"}
        task = body.get("task")
        if not isinstance(task, dict):
            wanted = body.get("task_id")
            task = next((t for t in TASKS if t["task_id"] == wanted), None)
        if not isinstance(task, dict) or not isinstance(task.get("keywords"), list) or not task["keywords"]:
            return 400, {"error": "rollout request must carry a task row with keywords"}
        candidate = body.get("candidate") or {}
        reward, found, missing = reward_for(task, candidate)
        with state.lock:
            rollout_id = body.get("rollout_id")
            if not isinstance(rollout_id, str) or not rollout_id.strip():
                rollout_id = "rollout-%06d" % state.next_rollout
                state.next_rollout += 1
        metadata = body.get("metadata") if isinstance(body.get("metadata"), dict) else {}
        prompt_words = sum(len(str(v).split()) for v in candidate.values()) if isinstance(candidate, dict) else 0
        record = {
            "rollout_id": rollout_id,
            "trace_correlation_id": "corr-" + rollout_id,
            "task_id": task.get("task_id"),
            "status": "completed",
            "success_status": "success",
            "reward_info": {
                "outcome_reward": reward,
                "score": reward,
                "metrics": {"keywords_found": len(found), "keywords_total": len(task["keywords"])},
            },
            "summary": {"outcome_reward": reward},
            "usage": dict({"prompt_tokens": prompt_words + 8, "completion_tokens": 4,
                           "total_tokens": prompt_words + 12},
                          **({} if state.options.cost_usd is None
                             else {"cost_usd": state.options.cost_usd})),
            "trace": {"event_history": [
                {"type": "llm_request", "call_site_id": "answer", "llm_request": {"model": "fake"}},
            ]},
            "actionable_side_info": {"missing_keywords": missing},
            "metadata": {"candidate_id": metadata.get("candidate_id"), "seed": task.get("seed")},
            "source": {"container": "fake_task_container"},
            "created_at": now_text(),
        }
        if body.get("submission_mode") == "async":
            with state.lock:
                state.rollouts[rollout_id] = {"status": "running", "record": record,
                                              "polls_left": state.options.async_polls}
            return 200, {"rollout_id": rollout_id, "status": "queued"}
        with state.lock:
            state.rollouts[rollout_id] = {"status": "completed", "record": record, "polls_left": 0}
        return 200, record


class Server(fake_common.Server):
    request_queue_size = 128

    def __init__(self, *args, **kwargs):
        self.open_changed = threading.Condition()
        self.open_connections = 0
        super().__init__(*args, **kwargs)

    # Connections are counted as they are accepted, in their order, and until their handler
    # ends, so that a connection can wait for every one accepted before it.
    def process_request(self, request, client_address):
        with self.open_changed:
            self.open_connections += 1
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        try:
            super().shutdown_request(request)
        finally:
            with self.open_changed:
                self.open_connections -= 1
                self.open_changed.notify_all()

    def wait_quiet(self, seconds):
        """True once the calling connection is the only one open; False after `seconds`."""
        with self.open_changed:
            return self.open_changed.wait_for(lambda: self.open_connections <= 1, seconds)

    def handle_error(self, request, client_address):
        # A client killed mid-request is a case the tests make on purpose.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token")
    parser.add_argument("--latency-ms", type=float, default=0.0)
    parser.add_argument("--rollout-latency-ms", type=float, default=0.0)
    parser.add_argument("--async-polls", type=int, default=2)
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--rollout-barrier", type=int, default=0)
    parser.add_argument("--rollout-barrier-split")
    parser.add_argument("--cost-usd", type=float, default=None)
    parser.add_argument("--trace-route")
    parser.add_argument("--exit-with-stdin", action="store_true")
    parser.add_argument("--train-rows", type=int, default=4)
    parser.add_argument("--heldout-rows", type=int, default=2)
    # The service maps run requests onto the default split names, whose heldout split is "test".
    parser.add_argument("--heldout-split", default="heldout")
    options = parser.parse_args()
    grow_split("train", options.train_rows)
    grow_split("heldout", options.heldout_rows)
    for task in TASKS:
        if task["split"] == "heldout":
            task["split"] = options.heldout_split
    fake_common.serve(Server, Handler, State(options), options)


if __name__ == "__main__":
    main()
