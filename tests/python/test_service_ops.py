"""The run event pages, statistics, timings, limits and campaign usage through a running service:
gepa_serve in a subprocess on a loopback port, http.client as the client. No worker runs runs
yet, so the tests write the run's feeds and transition log into the admitted run's directory
and move its request to a finished status in the service database."""

import http.client
import json
import sqlite3

import pytest

from test_service_admission import FakeContainer, Service, run_request


@pytest.fixture(scope="module")
def container():
    fake = FakeContainer()
    yield fake
    fake.close()


@pytest.fixture()
def service(tmp_path, container):
    running = Service(tmp_path, env={"TAVRO_GEPA_SERVICE_ALLOWED_ENV": "TEAM_MODEL_KEY"})
    yield running
    running.close()


def get(service, path):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def admit(service, container):
    status, run = service.post_run(run_request(container))
    assert status == 201, run
    with sqlite3.connect(service.db) as db:
        (run_dir,) = db.execute("SELECT run_dir FROM run_requests WHERE run_id = ?",
                                (run["run_id"],)).fetchone()
    return run["run_id"], __import__("pathlib").Path(run_dir)


def set_status(service, run_id, status):
    with sqlite3.connect(service.db) as db:
        db.execute("UPDATE run_requests SET status = ? WHERE run_id = ?", (status, run_id))


def optimizer_line(run_id, sequence):
    return json.dumps({"schema_version": "optimizer_event.v1", "type": "candidate.scored",
                       "sequence_number": sequence, "run_id": run_id, "algorithm_id": "gepa",
                       "created_at": "2026-01-01T00:00:00Z", "delta": {"score": sequence}})


def write_feeds(run_dir, run_id, count):
    run_dir.mkdir(parents=True, exist_ok=True)
    lines = [json.dumps({"type": "gepa.run.started", "ts": "2026-01-01T00:00:00Z", "lane": "run",
                         "fields": {"run_dir": str(run_dir), "seed": 7}})]
    lines += [json.dumps({"type": "candidate.scored", "ts": "2026-01-01T00:00:01Z",
                          "fields": {"score": i, "artifact_path": "/x"}}) for i in range(3)]
    lines.append(json.dumps({"type": "storage.usage", "lane": "enrichment", "fields": {}}))
    (run_dir / "events.jsonl").write_text("\n".join(lines) + "\n")
    (run_dir / "events.optimizer.jsonl").write_text(
        "".join(optimizer_line(run_id, s) + "\n" for s in range(1, count + 1)))


def page_to_end(service, run_id, limit):
    cursor, seen, pages = 0, [], 0
    while True:
        status, page = get(service, f"/runs/{run_id}/optimizer-events?after_sequence={cursor}&limit={limit}")
        assert status == 200, page
        assert page["after_sequence"] == cursor
        pages += 1
        if not page["events"]:
            assert page["next_sequence"] == cursor
            return seen, page, pages
        seen += [event["sequence_number"] for event in page["events"]]
        cursor = page["next_sequence"]


def test_event_pages_to_the_end(service, container, tmp_path):
    run_id, run_dir = admit(service, container)
    write_feeds(run_dir, run_id, 7)
    seen, last, pages = page_to_end(service, run_id, 3)
    assert seen == list(range(1, 8)) and pages == 4
    assert last["terminal"] is False
    assert last["log_id"] == f"optimizer_event.v1:{run_id}"
    # An appended line still being written is left for the next poll.
    with open(run_dir / "events.optimizer.jsonl", "a") as log:
        log.write(optimizer_line(run_id, 8)[:20])
    status, page = get(service, f"/runs/{run_id}/optimizer-events?after_sequence=7")
    assert status == 200 and page["events"] == [] and page["next_sequence"] == 7
    with open(run_dir / "events.optimizer.jsonl", "a") as log:
        log.write(optimizer_line(run_id, 8)[20:] + "\n")
    set_status(service, run_id, "completed")
    status, page = get(service, f"/runs/{run_id}/optimizer-events?after_sequence=7")
    assert [e["sequence_number"] for e in page["events"]] == [8] and page["terminal"] is True

    status, events = get(service, f"/runs/{run_id}/events")
    assert status == 200 and events["run_id"] == run_id
    assert [e["kind"] for e in events["events"]] == ["run.status_changed"] + ["candidate.scored"] * 3 + ["usage.tick"]
    assert "run_dir" not in events["events"][0]["payload"]
    assert "artifact_path" not in events["events"][1]["payload"]
    assert str(tmp_path) not in json.dumps(events)
    status, enrichment = get(service, f"/runs/{run_id}/events?lane=enrichment")
    assert [e["lane"] for e in enrichment["events"]] == ["enrichment"]
    assert get(service, f"/runs/{run_id}/events?lane=Run")[1]["events"] == []


def test_bad_input_gets_the_envelope(service, container, tmp_path):
    run_id, run_dir = admit(service, container)
    write_feeds(run_dir, run_id, 2)
    status, page = get(service, f"/runs/{run_id}/optimizer-events?after_sequence=99")
    assert status == 200 and page["events"] == [] and page["next_sequence"] == 99
    for query, name in (("after_sequence=abc", "after_sequence"), ("limit=-1", "limit")):
        status, answer = get(service, f"/runs/{run_id}/optimizer-events?{query}")
        assert status == 422 and answer["error"]["code"] == "invalid_config"
        assert answer["error"]["message"] == f"configuration error: {name} must be a non-negative integer"
    with open(run_dir / "events.optimizer.jsonl", "a") as log:
        log.write("garbage\n" + optimizer_line(run_id, 3) + "\n")
    status, answer = get(service, f"/runs/{run_id}/optimizer-events")
    assert status == 500 and answer["error"]["code"] == "internal"
    assert answer["error"]["message"].startswith(
        "optimizer invariant violated: invalid optimizer event at events.optimizer.jsonl:3: ")
    assert str(tmp_path) not in json.dumps(answer)
    (run_dir / "transitions.sqlite").write_bytes(b"not a database" * 100)
    status, answer = get(service, f"/runs/{run_id}/stats")
    assert status == 500 and answer["error"]["code"] == "internal"
    assert str(tmp_path) not in json.dumps(answer)
    for path in (f"/runs/nobody/{route}" for route in ("events", "optimizer-events", "stats", "timings", "limits")):
        status, answer = get(service, path)
        assert status == 404 and answer["error"]["message"] == 'no Run with id "nobody"', path


TRANSITIONS = """
CREATE TABLE transitions (seq INTEGER PRIMARY KEY, ts_unix_ms INTEGER NOT NULL,
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, from_state TEXT, to_state TEXT NOT NULL,
  trigger TEXT NOT NULL, generation INTEGER, parent_id TEXT, metadata TEXT NOT NULL DEFAULT '{}');
INSERT INTO transitions (ts_unix_ms, entity_type, entity_id, to_state, trigger, metadata) VALUES
  (0, 'run', 'r', 'running', 'start', '{}'),
  (0, 'rollout', 'a', 'running', 'start', '{}'),
  (2000, 'rollout', 'a', 'completed', 'done', '{"status_code": 429, "cost_usd": 0.5, "usage": {"total_tokens": 10}}'),
  (60000, 'run', 'r', 'completed', 'finish', '{}');
"""


def test_stats_timings_and_limits(service, container):
    run_id, run_dir = admit(service, container)
    status, limits = get(service, f"/runs/{run_id}/limits")
    assert status == 404 and limits["error"]["code"] == "run_not_found"
    status, timings = get(service, f"/runs/{run_id}/timings")
    assert status == 200 and timings["timings"] == [] and timings["summary"]["rollout_count"] == 0

    run_dir.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(run_dir / "transitions.sqlite") as db:
        db.executescript(TRANSITIONS)
    set_status(service, run_id, "completed")
    status, stats = get(service, f"/runs/{run_id}/stats")
    assert status == 200, stats
    assert stats["schema_version"] == "gepa_run_transition_stats.v1"
    assert stats["source"] == {"exists": True, "kind": "transitions.sqlite", "path": "transitions.sqlite"}
    assert stats["run"]["status"] == "succeeded" and stats["run"]["duration_seconds"] == 60.0
    assert stats["rollout"]["count"] == 1 and stats["rollout"]["upstream_429_count"] == 1
    assert stats["rollout"]["duration_seconds"]["p95"] == 2.0
    assert stats["usage"] == {"cost_usd": 0.5, "total_tokens": 10}
    assert stats["throughput"]["rollouts_per_wall_minute"] == 1.0


def test_campaign_usage(service, container):
    status, usage = get(service, "/campaigns/none-such/usage")
    assert status == 200
    assert usage == {"campaign_id": "none-such", "cancelled_run_count": 0, "cost_usd": None,
                     "failed_run_count": 0, "runs": [], "terminal_run_count": 0}
    run_id, _ = admit(service, container)
    with sqlite3.connect(service.db) as db:
        db.execute("UPDATE run_requests SET campaign_id = 'c', status = 'failed', cost_usd = 0.75 "
                   "WHERE run_id = ?", (run_id,))
    status, usage = get(service, "/campaigns/c/usage")
    assert status == 200 and usage["terminal_run_count"] == 1 and usage["failed_run_count"] == 1
    assert usage["cost_usd"] == 0.75 and usage["runs"][0]["run_id"] == run_id


def test_workspace_summary(service, container, tmp_path):
    status, empty = get(service, "/workspace")
    assert status == 200, empty
    assert empty["runs"] == {"by_status": {}, "total": 0}
    assert [w["state"] for w in empty["scheduler"]["workers"]] == ["idle", "idle"]
    assert [s["worker_id"] for s in empty["run_status"]["worker_slots"]] == [
        "tavro-gepa-service-slot-00", "tavro-gepa-service-slot-01"]

    waiting, _ = admit(service, container)  # a manual-step run waits for its step
    held, _ = admit(service, container)
    # A lease renewed a minute ahead by a worker of a larger pool than this service's.
    with sqlite3.connect(service.db) as db:
        db.execute("UPDATE run_requests SET status = 'running', worker_id = 'tavro-gepa-service-slot-07', "
                   "lease_id = 'l', leased_at = datetime('now'), "
                   "lease_expires_at = datetime('now', '+60 seconds') WHERE run_id = ?", (held,))
    status, document = get(service, "/workspace")
    assert status == 200, document
    assert sorted(document) == ["liveness", "run_status", "runs", "scheduler", "schema_version"]
    assert document["runs"] == {"by_status": {"queued": 1, "running": 1}, "total": 2}
    assert document["liveness"]["running_count"] == 1
    assert document["liveness"]["oldest_queued_age_seconds"] >= 0
    assert [(q["run_id"], q["reason"]) for q in document["scheduler"]["queued"]] == [(waiting, "manual_step")]
    assert document["scheduler"]["active_workers"] == 1
    assert [w["state"] for w in document["scheduler"]["workers"]] == ["idle", "idle"]
    run_status = document["run_status"]
    assert run_status["queued_reasons"][0]["why_not_running"] == "manual step required"
    assert run_status["raw_status_counts"] == {"queued": 1, "running": 1}
    (lease,) = run_status["active_leases"]
    assert lease["run_id"] == held and lease["heartbeat_state"] == "heartbeating"
    assert lease["stale"] is False and 0 < lease["seconds_until_lease_expiry"] <= 60
    assert lease["last_run_event_at"] is None  # the run has no workspace yet
    assert run_status["counts"]["stale_leases"] == 0
    assert str(tmp_path) not in json.dumps(document)
