#!/usr/bin/env python3
"""Larger, realistic rollouts on the road: a --wrap program for ../shared/road/run_road.py.

run_road.py starts the engine child as WRAP-WORDS + [python, -c, RUNNER, WORK/run.toml]. Put this
script first in the wrap words and it

1. starts a loopback HTTP proxy in front of the road's task container, as a detached process
   (double-forked, so the engine child's rusage read by run_road.py's os.wait4 does not include
   it), which stops when the engine process exits (it watches that pid through a pidfd);
2. points the run.toml's [container] url at the proxy (the container's own url and the proxy's
   port are kept beside run.toml in large_rollouts.json, so a resumed segment after a kill binds
   the same port and the configuration stays the same);
3. execs the rest of its command line, so the engine keeps this process's pid.

The proxy passes every request through unchanged and grows every finished rollout answer — the
200 answer of POST /rollout and of the trace route GET /rollouts/{id} that carries a reward — to
about --response-bytes (default 32,000): the trace's event history becomes 12 entries (the
container's template substitution, model request, final answer and grade, with tool calls,
tool results and a second model turn between them, realistic support-agent text), and metadata
and side information grow by about --side-bytes (default 16,000: retrieved knowledge-base
passages, the customer's account context, the policy run's tool schemas and per-turn figures,
quoted evidence). The reward, ids, status, summary, objective scores and usage stay as the
container sent them; no null is added at the top level and no metadata.failure. The growth is a
pure function of the rollout id and the task row, so the POST answer and the trace-route answer
of one rollout are the same bytes, and a resumed run sees what the killed one saw.

Candidates: the road's chat proposer has no option for longer prompts (it appends rule phrases
and, with --vary, a note to the parent text). With --seed-bytes N (default 0: off) the proxy also
grows the seed instructions of GET /program (seed_candidate and the module content, alike) to
about N bytes with general guidance that states no recognition rule (no cue phrase of the
container), so every proposal, built on its parent's text, is about N bytes too. The container
scores that text unchanged (accuracy as before; brevity, a metric only, goes to 0 past 2,000
characters).

Usage (as --wrap words; road_figures.py --large-rollouts does this):
  run_road.py ROOT --wrap "PY bench/road_large_rollouts.py [--response-bytes N] [--side-bytes N]
                           [--seed-bytes N] [--] [more wrap words]" ...
  PY bench/road_large_rollouts.py --sample [--response-bytes N] ...   (prints one grown answer's
                           sizes from a container started here, then exits)
The proxy writes large_rollouts_proxy.log beside run.toml (a start line, errors, a count line).
"""
import hashlib
import json
import os
import random
import re
import sys

HOP_HEADERS = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
               "trailer", "upgrade", "content-length", "expect"}
SIDE_FILE = "large_rollouts.json"
LOG_FILE = "large_rollouts_proxy.log"

# ----- realistic text ---------------------------------------------------------------------------

PRODUCTS = ["Orbit Desk Pro", "Lumen Home Hub", "Fieldnote Tablet", "Cobalt Router X2", "Pebble Scale",
            "Nimbus Backup Plan", "Atlas Fitness Band", "Verdant Smart Plug"]
PLANS = ["Basic monthly", "Plus annual", "Family annual", "Business seat", "Student monthly"]
REGIONS = ["eu-west", "us-east", "ap-south", "uk-north", "ca-central"]
CHANNELS = ["email", "web chat", "phone callback", "in-app form", "social inbox"]
AGENTS = ["Priya N.", "Tomasz K.", "Aiyana R.", "Mateo L.", "Sanne V.", "Kwame O.", "Yuki H."]
ARTICLE_TOPICS = {
    "billing_dispute": ["Reviewing a disputed card statement line", "Duplicate authorisations and how they settle",
                        "When to open a chargeback review", "Reading the monthly statement"],
    "refund_request": ["Refund eligibility windows by region", "Returning an opened device",
                       "Partial refunds for annual plans", "How long a refund takes to appear"],
    "cancel_subscription": ["Stopping an automatic renewal", "Downgrading instead of cancelling",
                            "What happens to data after a plan ends", "Cancelling on behalf of a family group"],
    "account_access": ["Recovering an account without the old phone", "Two-step verification codes not arriving",
                       "Unlocking an account after repeated attempts", "Changing the email on an account"],
    "technical_issue": ["Collecting diagnostics from the app", "Known issues in the current firmware",
                        "Resetting the hub to factory settings", "The app closes on start: first steps"],
    "shipping_status": ["Reading a carrier status page", "Orders held at customs",
                        "Changing the delivery address after dispatch", "Lost parcel investigations"],
}
SENTENCES = [
    "The customer wrote in through {channel} and mentioned the {product} bought on the {plan} plan.",
    "Account history shows {n} earlier contacts in the last {m} months, all resolved within two days.",
    "Our policy asks agents to confirm the order number before any change is made to the account.",
    "Where the customer is in {region}, the regional terms apply and the agent should link them.",
    "The previous agent, {agent}, left a note asking to keep the customer informed by {channel}.",
    "A follow-up is due within {n} business days if the case cannot be closed on first contact.",
    "Escalate to the second line only when the knowledge base has no article that covers the case.",
    "The customer's tone is {tone}; acknowledge the inconvenience before explaining the next step.",
    "Order {order} shipped in {n} parts; the second part left the warehouse {m} days after the first.",
    "Internal tooling lists the {product} firmware as {version}, released {m} weeks ago.",
    "The statement for the last cycle shows {n} line items, one of them flagged for review.",
    "Please avoid promising dates that the carrier has not confirmed in its own system.",
    "Macros for this topic were revised in the last quarter; use the revised wording only.",
    "If identity cannot be verified, offer the secure form rather than asking for details in chat.",
    "The {plan} plan includes priority handling, so the target first response time is {n} hours.",
    "Agents should summarise the resolution in one sentence at the end of the conversation.",
    "A survey is sent automatically {n} hours after the case is closed; do not send it manually.",
    "The article was last reviewed by {agent} and applies to every region except {region}.",
    "Customers on legacy plans keep their original terms until the end of the current period.",
    "Attach the diagnostics bundle to the case before handing it to the product team.",
    "When two intents seem possible, the triage label follows what the customer asks us to do.",
    "Refer to the order by its number and the date it was placed, never by the internal id.",
    "The knowledge base search returned {n} candidate articles; the top {m} are quoted below.",
    "The case was opened {n} days ago and reopened once after an automatic closure.",
]
TONES = ["frustrated but polite", "calm", "urgent", "confused", "brief and factual", "annoyed"]


def prose(rng, approx_chars, topic=None):
    """Sentences of support-desk text, about `approx_chars` long (at least one sentence)."""
    out, size = [], 0
    while size < approx_chars or not out:
        template = rng.choice(SENTENCES)
        text = template.format(channel=rng.choice(CHANNELS), product=rng.choice(PRODUCTS),
                               plan=rng.choice(PLANS), region=rng.choice(REGIONS), agent=rng.choice(AGENTS),
                               tone=rng.choice(TONES), n=rng.randint(2, 9), m=rng.randint(2, 11),
                               order="SO-%07d" % rng.randint(1, 9999999),
                               version="%d.%d.%d" % (rng.randint(2, 5), rng.randint(0, 19), rng.randint(0, 9)))
        if topic and rng.random() < 0.3:
            text = "On %s: %s" % (topic.lower(), text[0].lower() + text[1:])
        out.append(text)
        size += len(text) + 1
    return " ".join(out)


def fit(text, size):
    """`text` cut to at most `size` characters at a sentence end (or padded with more of itself)."""
    while len(text) < size:
        text = text + " " + text
    cut = text.rfind(". ", 0, size)
    return text[:cut + 1] if cut > 0 else text[:size]


# ----- growing a rollout answer -----------------------------------------------------------------

def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def is_finished_rollout(body):
    return (isinstance(body, dict) and isinstance(body.get("reward_info"), dict)
            and isinstance(body.get("trace"), dict) and isinstance(body["trace"].get("event_history"), list)
            and body.get("status") == "completed")


def grow_rollout(body, response_bytes, side_bytes):
    """The answer grown to about `response_bytes` (its canonical text), a new dict."""
    rollout_id = str(body.get("rollout_id"))
    task_id = str(body.get("task_id"))
    rng = random.Random(hashlib.sha256(("%s\0%s" % (rollout_id, task_id)).encode()).digest())
    details = body["reward_info"].get("details") or {}
    expected = str(details.get("expected", "unknown"))
    prediction = str(details.get("prediction", "unknown"))
    history = body["trace"]["event_history"]
    substitution = [e for e in history if isinstance(e, dict) and e.get("kind") == "template_substitution"]
    request = [e for e in history if isinstance(e, dict) and e.get("type") == "llm_request"]
    answer = [e for e in history if isinstance(e, dict) and e.get("type") == "llm_response"]
    grade = [e for e in history if isinstance(e, dict) and e.get("type") == "grade"]
    others = [e for e in history if e not in substitution + request + answer + grade]
    call_site = (request[0].get("call_site_id") if request else None) or "intent_classifier"
    message = ""
    if request:
        for turn in (request[0].get("llm_request") or {}).get("messages", []):
            if isinstance(turn, dict) and turn.get("role") == "user":
                message = str(turn.get("content", ""))
    account = "acct_%08x" % rng.getrandbits(32)
    order = "SO-%07d" % rng.randint(1, 9999999)
    topics = ARTICLE_TOPICS.get(prediction) or ARTICLE_TOPICS.get(expected) or ARTICLE_TOPICS["technical_issue"]
    ids = ["call_%012x" % rng.getrandbits(48) for _ in range(3)]

    grown = json.loads(json.dumps(body))

    # Metadata and side information: fixed shape, the free text filled to `side_bytes` at the end.
    documents = [{"doc_id": "kb-%05d" % rng.randint(1, 99999), "title": title,
                  "url": "https://help.example.com/articles/%s" % re.sub(r"[^a-z]+", "-", title.lower()).strip("-"),
                  "score": round(0.92 - 0.07 * i - rng.random() * 0.03, 4), "chunk_index": rng.randint(0, 6),
                  "text": ""} for i, title in enumerate(topics)]
    tickets = [{"ticket_id": "T-%06d" % rng.randint(1, 999999), "opened": "2026-%02d-%02d" % (rng.randint(1, 11),
                rng.randint(1, 28)), "channel": rng.choice(CHANNELS), "agent": rng.choice(AGENTS),
                "subject": rng.choice(topics), "resolution": prose(rng, 160)} for _ in range(4)]
    schemas = [
        {"name": "search_knowledge_base", "description": "Full-text and vector search over help-centre articles.",
         "parameters": {"type": "object", "required": ["query"], "properties": {
             "query": {"type": "string", "description": "what to look for, in the customer's words"},
             "top_k": {"type": "integer", "minimum": 1, "maximum": 10},
             "locale": {"type": "string", "enum": ["en", "de", "fr", "es", "nl"]}}}},
        {"name": "lookup_account", "description": "Plan, region, open orders and recent contacts of an account.",
         "parameters": {"type": "object", "required": ["account_id"], "properties": {
             "account_id": {"type": "string"}, "include_orders": {"type": "boolean"},
             "include_contacts": {"type": "boolean"}}}},
        {"name": "get_order_history", "description": "Orders, shipments and payments of an account, newest first.",
         "parameters": {"type": "object", "required": ["account_id"], "properties": {
             "account_id": {"type": "string"}, "limit": {"type": "integer", "minimum": 1, "maximum": 50}}}},
    ]
    metadata = grown.setdefault("metadata", {})
    metadata["retrieved_documents"] = documents
    metadata["customer_context"] = {
        "account_id": account, "plan": rng.choice(PLANS), "region": rng.choice(REGIONS),
        "tenure_months": rng.randint(1, 96), "preferred_channel": rng.choice(CHANNELS),
        "recent_tickets": tickets}
    metadata["policy_run"] = {
        "agent": "support-triage-agent", "agent_version": "2.%d.%d" % (rng.randint(0, 9), rng.randint(0, 30)),
        "temperature": 0, "max_output_tokens": 512, "tool_schemas": schemas,
        "turns": [{"turn": i + 1, "latency_ms": rng.randint(180, 2400), "prompt_tokens": rng.randint(300, 2400),
                   "completion_tokens": rng.randint(8, 220), "tool_calls": n} for i, n in enumerate((1, 2, 0))]}
    side = grown.setdefault("actionable_side_info", {})
    side["evidence"] = [{"source_doc": d["doc_id"], "relevance": d["score"], "quote": ""} for d in documents]
    side["review_notes"] = ""

    def side_text():
        return canonical({k: metadata[k] for k in ("retrieved_documents", "customer_context", "policy_run")}) \
            + canonical({k: side[k] for k in ("evidence", "review_notes")})

    room = max(0, side_bytes - len(side_text()))
    for d, e in zip(documents, side["evidence"]):
        d["text"] = prose(rng, room * 0.72 / len(documents), d["title"])
        e["quote"] = fit(d["text"], int(room * 0.05))
    side["review_notes"] = prose(rng, 200)
    over = len(side_text()) - side_bytes
    if over > 0:
        documents[-1]["text"] = fit(documents[-1]["text"], max(80, len(documents[-1]["text"]) - over))

    # The trace: the container's entries with tool calls, tool results and a second turn between.
    query = " ".join(message.replace("Customer message:", "").replace("Intent label:", "").split())[:160]
    first_answer = {
        "type": "llm_response", "call_site_id": call_site, "turn": 1,
        "summary": "model asked for the knowledge base and the account before labelling",
        "llm_response": {
            "content": "Before choosing a label I want the help-centre articles for this message and the "
                       "customer's account, so the label follows what they ask us to do. " + prose(rng, 260),
            "finish_reason": "tool_calls",
            "tool_calls": [
                {"id": ids[0], "type": "function", "function": {"name": "search_knowledge_base", "arguments":
                 canonical({"query": query, "top_k": len(documents), "locale": "en"})}},
                {"id": ids[1], "type": "function", "function": {"name": "lookup_account", "arguments":
                 canonical({"account_id": account, "include_orders": True, "include_contacts": True})}}]}}
    call_kb = {"type": "tool_call", "call_site_id": call_site, "summary": "search_knowledge_base",
               "tool_call": {"id": ids[0], "name": "search_knowledge_base",
                             "arguments": {"query": query, "top_k": len(documents), "locale": "en"}}}
    call_account = {"type": "tool_call", "call_site_id": call_site, "summary": "lookup_account",
                    "tool_call": {"id": ids[1], "name": "lookup_account",
                                  "arguments": {"account_id": account, "include_orders": True,
                                                "include_contacts": True}}}
    call_orders = {"type": "tool_call", "call_site_id": call_site, "summary": "get_order_history",
                   "tool_call": {"id": ids[2], "name": "get_order_history",
                                 "arguments": {"account_id": account, "limit": 5}}}
    result_kb = {"type": "tool_result", "tool_call_id": ids[0], "name": "search_knowledge_base",
                 "summary": "%d articles" % len(documents), "status": "ok", "content": ""}
    result_account = {"type": "tool_result", "tool_call_id": ids[1], "name": "lookup_account",
                      "summary": "account found", "status": "ok", "content": ""}
    result_orders = {"type": "tool_result", "tool_call_id": ids[2], "name": "get_order_history",
                     "summary": "5 orders", "status": "ok", "content": ""}
    second_request = {"type": "llm_request", "call_site_id": call_site, "turn": 2,
                      "summary": "second turn with the tool results",
                      "llm_request": {"model": (request[0].get("llm_request") or {}).get("model") if request else None,
                                      "temperature": 0, "messages": [
                                          {"role": "assistant", "content": first_answer["llm_response"]["content"]},
                                          {"role": "tool", "tool_call_id": ids[0], "content": ""},
                                          {"role": "tool", "tool_call_id": ids[1], "content": ""}]}}
    if second_request["llm_request"]["model"] is None:
        del second_request["llm_request"]["model"]
    history_out = (substitution + request + [first_answer, call_kb, result_kb, call_account, result_account,
                   second_request, call_orders, result_orders] + answer + grade + others)
    grown["trace"]["event_history"] = history_out

    room = max(0, response_bytes - len(canonical(grown)))
    result_kb["content"] = canonical([{"doc_id": d["doc_id"], "title": d["title"], "score": d["score"],
                                       "snippet": fit(d["text"], int(room * 0.07))} for d in documents])
    result_account["content"] = canonical({
        "account_id": account, "plan": metadata["customer_context"]["plan"],
        "region": metadata["customer_context"]["region"], "status": "active",
        "notes": prose(rng, room * 0.16), "recent_contacts": [t["ticket_id"] for t in tickets]})
    result_orders["content"] = canonical([{"order": "SO-%07d" % rng.randint(1, 9999999) if i else order,
                                           "placed": "2026-%02d-%02d" % (rng.randint(1, 11), rng.randint(1, 28)),
                                           "items": rng.randint(1, 4), "state": rng.choice(
                                               ["dispatched", "in transit", "delivered", "processing"]),
                                           "note": prose(rng, room * 0.03)} for i in range(5)])
    tool_turns = second_request["llm_request"]["messages"]
    tool_turns[1]["content"] = fit(result_kb["content"], int(room * 0.12))
    tool_turns[2]["content"] = fit(result_account["content"], int(room * 0.1))
    over = len(canonical(grown)) - response_bytes
    if over > 0:
        result_account["content"] = canonical(dict(json.loads(result_account["content"]), notes=fit(
            json.loads(result_account["content"])["notes"], max(60, len(result_account["content"]) - over - 200))))
    return grown


# ----- a longer seed prompt ---------------------------------------------------------------------

# General triage guidance that states no recognition rule: none of the container's cue phrases may
# appear in it (checked at start), or the scores would change.
GUIDANCE = [
    "Work from the customer's own words and do not infer facts the message does not state.",
    "When a message mixes a complaint with a question, label what the customer asks the company to do.",
    "Greetings, signatures, apologies and quoted earlier messages carry no intent; look past them.",
    "Short messages are common; a single clear request is enough to decide the label.",
    "Do not let the customer's tone decide the label: an angry message and a calm one with the same "
    "request get the same label.",
    "Product names, order numbers and dates help to understand the message but never decide the label on "
    "their own.",
    "If the customer reports several problems, label the one they describe first and in most detail.",
    "Messages written in a hurry may lack punctuation or use abbreviations; read them charitably.",
    "A question about policy in general, with no request of the customer's own, still takes the label "
    "closest to what they want to know.",
    "Never answer with an explanation, a greeting or more than one label; the reply is read by a program.",
    "Keep the labels exactly as written in the list, in lower case with underscores.",
    "Treat forwarded messages as written by the customer who forwarded them.",
    "Mentions of competitors, prices elsewhere or reviews do not change the label.",
    "When a message refers to an earlier conversation, judge it by what it asks for now.",
]
CUE_PHRASES = ["charge", "invoice", "money back", "reimburs", "renew", "membership", "log in", "login",
               "sign in", "password", "locked out", "crash", "freez", "bug", "tracking", "package", "deliver",
               "billing_dispute", "billing dispute", "refund_request", "refund request", "cancel_subscription",
               "cancel subscription", "technical_issue", "technical issue"]


def grow_seed_text(text, seed_bytes):
    extra, i = [], 0
    while len(text.encode()) + sum(len(s) + 1 for s in extra) + 2 < seed_bytes:
        extra.append(GUIDANCE[i % len(GUIDANCE)] if i < len(GUIDANCE) else
                     "Guideline %d: %s" % (i + 1, GUIDANCE[i % len(GUIDANCE)]))
        i += 1
    return text + ("\n\n" + " ".join(extra) if extra else "")


def grow_program(body, seed_bytes):
    if not isinstance(body, dict):
        return body
    grown = json.loads(json.dumps(body))
    seeds = grown.get("seed_candidate") if isinstance(grown.get("seed_candidate"), dict) else {}
    for module in grown.get("modules") or []:
        if isinstance(module, dict) and module.get("mutable") and isinstance(module.get("content"), str):
            field = module.get("candidate_field") or module.get("module_id")
            new = grow_seed_text(module["content"], seed_bytes)
            if isinstance(seeds.get(field), str) and seeds[field] == module["content"]:
                seeds[field] = new
            module["content"] = new
    return grown


# ----- the proxy --------------------------------------------------------------------------------

def serve(upstream, port, engine_pid, options, ready_fd, log_path):
    """The proxy's body, in the detached process: binds, reports its port on `ready_fd`, serves
    until the engine process ends."""
    import http.client
    import http.server
    import select
    import socketserver
    import threading
    import urllib.parse

    log = open(log_path, "a", buffering=1)
    target = urllib.parse.urlsplit(upstream)
    counts = {"requests": 0, "grown": 0, "bytes_in": 0, "bytes_out": 0, "errors": 0}
    lock = threading.Lock()
    local = threading.local()

    def upstream_call(method, path, headers, body):
        for attempt in (0, 1):
            conn = getattr(local, "conn", None)
            fresh = conn is None
            if fresh:
                conn = local.conn = http.client.HTTPConnection(target.hostname, target.port, timeout=600)
            try:
                conn.request(method, path, body=body, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                if answer.getheader("Connection", "").lower() == "close":
                    conn.close()
                    local.conn = None
                return answer.status, answer.reason, answer.getheaders(), data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                conn.close()
                local.conn = None
                if fresh or attempt:  # only a kept-alive connection closed by the peer is retried
                    raise

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 600

        def log_message(self, fmt, *args):
            pass

        def read_body(self):
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                parts = []
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return b"".join(parts)
                    parts.append(self.rfile.read(size))
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else None

        def relay(self):
            try:
                body = self.read_body()
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
                if body is not None:
                    headers["Content-Length"] = str(len(body))
                status, reason, answer_headers, data = upstream_call(self.command, self.path, headers, body)
                upstream_bytes = len(data)
                path = self.path.split("?", 1)[0]
                parts = path.split("/")
                grown = False
                if status == 200 and (self.command, path) == ("POST", "/rollout") or (
                        status == 200 and self.command == "GET" and len(parts) == 3 and parts[1] == "rollouts"):
                    document = json.loads(data)
                    if is_finished_rollout(document):
                        data = canonical(grow_rollout(document, options["response_bytes"],
                                                      options["side_bytes"])).encode()
                        grown = True
                elif status == 200 and self.command == "GET" and path == "/program" and options["seed_bytes"]:
                    data = canonical(grow_program(json.loads(data), options["seed_bytes"])).encode()
                with lock:
                    counts["requests"] += 1
                    counts["grown"] += grown
                    counts["bytes_out"] += len(data)
                    counts["bytes_in"] += upstream_bytes
                self.send_response(status, reason)
                for name, value in answer_headers:
                    if name.lower() not in HOP_HEADERS:
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
            except Exception as error:  # an answer the engine sees as the peer failing
                with lock:
                    counts["errors"] += 1
                log.write("error %s %s: %r\n" % (self.command, self.path, error))
                try:
                    payload = canonical({"error": "proxy_error", "message": repr(error)[:300], "status": 502})
                    self.send_response(502)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload.encode())
                except OSError:
                    self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = relay

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    # A resumed segment binds the port of the killed one, whose proxy may still be closing.
    import time
    deadline = time.monotonic() + 15
    while True:
        try:
            server = Server(("127.0.0.1", port), Handler)
            break
        except OSError:
            if not port or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    os.write(ready_fd, b"%d\n" % server.server_address[1])
    os.close(ready_fd)
    log.write("proxy 127.0.0.1:%d -> %s for engine pid %d, %s\n"
              % (server.server_address[1], upstream, engine_pid, canonical(options)))

    def watch():
        try:
            fd = os.pidfd_open(engine_pid)
            select.select([fd], [], [])
        except (AttributeError, OSError):
            while True:
                try:
                    os.kill(engine_pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    log.write("done %s\n" % canonical(counts))


def start_proxy(upstream, port, options, log_path):
    """Double-forks the proxy; returns the port it listens on."""
    engine_pid = os.getpid()
    read_fd, write_fd = os.pipe()
    first = os.fork()
    if first == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                os.close(read_fd)
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                try:
                    serve(upstream, port, engine_pid, options, write_fd, log_path)
                finally:
                    os._exit(0)
        finally:
            os._exit(0)
    os.close(write_fd)
    os.waitpid(first, 0)
    with os.fdopen(read_fd) as ready:
        line = ready.readline().strip()
    if not line:
        raise SystemExit("road_large_rollouts: the proxy did not start (see %s)" % log_path)
    return int(line)


URL_LINE = re.compile(r'^(url\s*=\s*")([^"]*)(")', re.M)


def container_section(text):
    start = text.find("[container]")
    if start < 0:
        raise SystemExit("road_large_rollouts: no [container] table in the run configuration")
    end = text.find("\n[", start + 1)
    return start, (len(text) if end < 0 else end)


def parse_options(argv):
    options = {"response_bytes": 32000, "side_bytes": 16000, "seed_bytes": 0}
    sample = False
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        word = argv[i]
        if word == "--":
            i += 1
            break
        if word == "--sample":
            sample = True
            i += 1
            continue
        key = word[2:].replace("-", "_")
        if key not in options or i + 1 >= len(argv):
            raise SystemExit("road_large_rollouts: unknown option %s\n%s" % (word, __doc__))
        options[key] = int(argv[i + 1])
        i += 2
    return options, sample, argv[i:]


def sample(options):
    """Starts the road's container here and prints the sizes of one grown answer."""
    import subprocess
    import urllib.request
    road = os.environ.get("ROAD", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "road"))
    if not os.path.exists(os.path.join(road, "task_container.py")):
        road = "/work/shared/road"
    container = subprocess.Popen([sys.executable, os.path.join(road, "task_container.py"), "--port", "0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(container.stdout.readline().split()[1])
        base = "http://127.0.0.1:%d" % port
        program = json.load(urllib.request.urlopen(base + "/program"))
        seed = program["seed_candidate"]
        if options["seed_bytes"]:
            seed = grow_program(program, options["seed_bytes"])["seed_candidate"]
        rows = json.load(urllib.request.urlopen(urllib.request.Request(
            base + "/taskset/tasks", data=json.dumps({"split": "train", "task_ids": ["msg-001"]}).encode(),
            headers={"Content-Type": "application/json"})))["tasks"]
        request = {"rollout_id": "sample-1", "task": rows[0], "candidate": seed,
                   "metadata": {"candidate_id": "cand-sample"}}
        body = json.load(urllib.request.urlopen(urllib.request.Request(
            base + "/rollout", data=json.dumps(request).encode(), headers={"Content-Type": "application/json"})))
        grown = grow_rollout(body, options["response_bytes"], options["side_bytes"])
        again = grow_rollout(body, options["response_bytes"], options["side_bytes"])
        same = all(body[k] == grown[k] for k in ("rollout_id", "status", "success_status", "reward_info",
                                                  "summary", "objective_scores", "usage", "task_id"))
        print(json.dumps({
            "container_bytes": len(canonical(body)), "grown_bytes": len(canonical(grown)),
            "trace_entries": len(grown["trace"]["event_history"]),
            "trace_bytes": len(canonical(grown["trace"])), "metadata_bytes": len(canonical(grown["metadata"])),
            "side_info_bytes": len(canonical(grown["actionable_side_info"])),
            "seed_candidate_bytes": len(seed["instructions"].encode()),
            "deterministic": canonical(grown) == canonical(again), "reward_ids_status_kept": same,
            "entry_types": [e.get("type") or e.get("kind") for e in grown["trace"]["event_history"]]}))
    finally:
        container.terminate()
        container.wait()


def main():
    options, want_sample, command = parse_options(sys.argv[1:])
    seed_text = grow_seed_text("", max(options["seed_bytes"], 4000)).lower()
    bad = [cue for cue in CUE_PHRASES if cue in seed_text]
    if bad:
        raise SystemExit("road_large_rollouts: the seed guidance holds cue phrases %s" % bad)
    if want_sample:
        sample(options)
        return
    configs = [word for word in command if word.endswith("run.toml") and os.path.isfile(word)]
    if not command or not configs:
        raise SystemExit("road_large_rollouts: no command with a run.toml path to wrap\n" + __doc__)
    config = configs[-1]
    side_path = os.path.join(os.path.dirname(os.path.abspath(config)), SIDE_FILE)
    text = open(config).read()
    start, end = container_section(text)
    found = URL_LINE.search(text, start, end)
    if not found:
        raise SystemExit("road_large_rollouts: no url in the [container] table of %s" % config)
    if os.path.exists(side_path):  # a resumed segment: same upstream, same port
        kept = json.load(open(side_path))
        upstream, port = kept["upstream"], kept["port"]
    else:
        upstream, port = found.group(2), 0
    port = start_proxy(upstream, port, options, os.path.join(os.path.dirname(side_path), LOG_FILE))
    if not os.path.exists(side_path):
        with open(side_path, "w") as f:
            json.dump({"upstream": upstream, "port": port, "options": options}, f)
    proxied = "http://127.0.0.1:%d" % port
    if found.group(2) != proxied:
        text = text[:found.start(2)] + proxied + text[found.end(2):]
        with open(config + ".tmp", "w") as f:
            f.write(text)
        os.replace(config + ".tmp", config)
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
