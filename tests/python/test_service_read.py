"""The read API of runs and candidates against a running service: 120 runs admitted through
POST /runs, their rows then given statuses and submission times, and one run given a workspace
of candidates, rollouts, seed rewards and artifacts, all read back with http.client."""

import http.client
import json
import os
import pathlib
import sqlite3
import urllib.parse

import pytest

from test_service_admission import FakeContainer, Service, run_request

RUNS = 120
STATUSES = ["queued", "running", "completed", "failed", "cancelled", "leased"]


def get(service, path):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def get_json(service, path):
    status, _, body = get(service, path)
    return status, json.loads(body)


def submitted_at(index):
    return f"2024-01-{1 + index // 10:02d} {10 + index % 10:02d}:00:00"


def make_workspace(db, run_dir, run_id, outside):
    """The run's own workspace: a consistent copy of the service database (same schema), then
    the run's records written into it."""
    run_dir.mkdir(parents=True, exist_ok=True)
    source = sqlite3.connect(db)
    target = sqlite3.connect(run_dir / "workspace.sqlite")
    source.backup(target)
    source.close()
    rows = [
        ("c1", "accepted", 0, 0.5, 0.9, {"instructions": "be brief"}),
        ("c2", "rejected", 1, 0.7, None, {"prompt": 5, "system": "s"}),
        ("c3", "best", 2, 0.2, 0.9, {"system": "s3"}),
        ("c4", "frontier", 2, None, 0.1, "plain"),
    ]
    for number, (cid, status, generation, train, heldout, payload) in enumerate(rows):
        record = {"candidate_id": cid, "run_id": run_id, "status": status, "generation": generation,
                  "payload": payload, "parent_id": None if cid == "c1" else "c1"}
        if train is not None:
            record["train_reward"] = train
        if heldout is not None:
            record["heldout_reward"] = heldout
        target.execute(
            "INSERT INTO candidates (run_id, candidate_id, parent_id, source, status, payload_json, "
            "lever_bundle_json, record_json, updated_at) VALUES (?, ?, NULL, 'seed', ?, '{}', '{}', ?, ?)",
            (run_id, cid, status, json.dumps(record), f"2024-02-01 00:00:0{number}"))
    for number, (cid, task, rollout_id) in enumerate(
            [("c1", "t2", "ro-a"), ("c1", "t1", None), ("c1", "t2", "ro-c"), ("c2", "t1", "ro-d")]):
        record_id = f"rec-{number}"
        rollout = {"schema_version": "rollout_record.v1", "rollout_record_id": record_id,
                   "rollout_id": rollout_id, "candidate_id": cid, "sensor_frame_id": f"f{number}",
                   "example_id": f"e{number}", "task_id": task, "split": "train",
                   "evaluation_stage": "seed_full_train", "status": "succeeded", "reward": 0.25 * number,
                   "event_count": 1, "usage": {"total_tokens": 10 + number},
                   "metadata": {"latency_ms": 100 + number}}
        target.execute(
            "INSERT INTO rollouts (run_id, rollout_record_id, rollout_id, candidate_id, sensor_frame_id, "
            "example_id, task_id, split, evaluation_stage, status, reward, event_count, usage_json, "
            "metadata_json, rollout_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'train', "
            "'seed_full_train', 'succeeded', ?, 1, '{}', '{}', ?, '2024-02-01 00:00:00')",
            (run_id, record_id, rollout_id, cid, f"f{number}", f"e{number}", task, 0.25 * number,
             json.dumps(rollout)))
    for sequence in (2, 1):
        event = {"schema_version": "rollout_event.v1", "rollout_event_id": f"ev-{sequence}",
                 "rollout_record_id": "rec-0", "candidate_id": "c1", "sensor_frame_id": "f0",
                 "sequence_number": sequence, "event_type": "observed", "kind": "", "summary": f"step {sequence}",
                 "payload": {}, "trace_ref": None, "event": {"n": sequence}}
        target.execute(
            "INSERT INTO rollout_events (run_id, rollout_event_id, rollout_record_id, candidate_id, "
            "sensor_frame_id, sequence_number, event_type, summary, event_json, event_record_json, "
            "updated_at) VALUES (?, ?, 'rec-0', 'c1', 'f0', ?, 'observed', '', '{}', ?, '')",
            (run_id, f"ev-{sequence}", sequence, json.dumps(event)))
    for cid, split, stage, seed in [("c2", "train", "seed_full_train", "t1"), ("c1", "train", "seed_full_train", "t2"),
                                     ("c1", "heldout", "heldout", "h1"), ("c1", "train", "candidate_minibatch", "t1")]:
        reward = {"schema_version": "candidate_seed_reward.v1", "candidate_id": cid, "split": split,
                  "evaluation_stage": stage, "seed_id": seed, "task_id": seed, "reward": 1.0}
        target.execute(
            "INSERT INTO candidate_seed_rewards (run_id, candidate_id, seed_id, task_id, example_id, split, "
            "evaluation_stage, status, reward, sensor_frame_id, objective_scores_json, "
            "actionable_side_info_json, usage_json, metadata_json, reward_json, updated_at) VALUES "
            "(?, ?, ?, ?, 'e', ?, ?, 'succeeded', 1.0, 'f', '{}', '{}', '{}', '{}', ?, '2024-02-01 00:00:00')",
            (run_id, cid, seed, seed, split, stage, json.dumps(reward)))
    (run_dir / "sub").mkdir(exist_ok=True)
    (run_dir / "sub" / "frontier.json").write_text('{"frontier": true}')
    (run_dir / "Report.JSON").write_text("report")
    (run_dir / "events.jsonl").write_text('{"kind": "a"}\n')
    (run_dir / "result_manifest.json").write_text('{"status": "completed"}')
    (run_dir / "chart.svg").write_text("<svg/>")
    os.symlink(outside, run_dir / "escape.json")
    for path, kind in [(run_dir / "sub" / "frontier.json", "frontier"), (run_dir / "Report.JSON", "report"),
                       (run_dir / "escape.json", "aaa"), (outside, "zzz_outside")]:
        target.execute("INSERT INTO artifact_refs VALUES (?, ?, ?, '', 0, 'keep')", (run_id, str(path), kind))
    target.commit()
    target.close()


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    root = tmp_path_factory.mktemp("read")
    container = FakeContainer()
    service = Service(root, env={"TAVRO_GEPA_SERVICE_ALLOWED_ENV": "TEAM_MODEL_KEY"})
    try:
        run_ids = []
        for _ in range(RUNS):
            status, run = service.post_run(run_request(container))
            assert status == 201, run
            run_ids.append(run["run_id"])
        with sqlite3.connect(service.db, timeout=30) as db:
            for index, run_id in enumerate(run_ids):
                status = STATUSES[index % len(STATUSES)]
                db.execute(
                    "UPDATE run_requests SET status = ?, submitted_at = ?, lease_expires_at = ? WHERE run_id = ?",
                    (status, submitted_at(index), "9999-12-31 23:59:59" if status in ("running", "leased") else None,
                     run_id))
        target = run_ids[2]  # completed
        with sqlite3.connect(service.db, timeout=30) as db:
            run_dir = pathlib.Path(db.execute("SELECT run_dir FROM run_requests WHERE run_id = ?",
                                              (target,)).fetchone()[0])
        outside = root / "outside.json"
        outside.write_text('{"secret": 1}')
        make_workspace(service.db, run_dir, target, outside)
        result = {"event_feed_path": str(run_dir / "events.jsonl"), "score_chart_path": str(run_dir / "chart.svg"),
                  "frontier_path": str(run_dir / "missing-frontier.json"), "candidate_registry_path": str(outside),
                  "stopped_by": {"kind": "max_rollouts"}}
        with sqlite3.connect(service.db, timeout=30) as db:
            db.execute("UPDATE run_requests SET result_json = ?, result_manifest_path = ?, best_candidate_id = 'c3', "
                       "error_json = NULL WHERE run_id = ?",
                       (json.dumps(result), str(run_dir / "result_manifest.json"), target))
            db.execute("UPDATE run_requests SET error_json = ? WHERE run_id = ?",
                       (json.dumps({"error_code": "tavro_optimizer_container_error", "message": "gone"}), run_ids[3]))
        yield service, run_ids, run_dir
    finally:
        service.close()
        container.close()


def walk(service, query=""):
    items, cursor, pages = [], None, 0
    while True:
        suffix = query + (f"&cursor={cursor}" if cursor else "")
        status, page = get_json(service, "/runs?" + suffix)
        assert status == 200, page
        items += page["items"]
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            return items, pages


def test_run_list_pages_in_submission_order(seeded):
    service, run_ids, _ = seeded
    status, first = get_json(service, "/runs")
    assert status == 200
    assert [run["run_id"] for run in first["items"]] == run_ids[:50] and first["next_cursor"] == "50"
    status, last = get_json(service, "/runs?cursor=100")
    assert [run["run_id"] for run in last["items"]] == run_ids[100:] and last["next_cursor"] is None
    items, pages = walk(service, "limit=7")
    assert [run["run_id"] for run in items] == run_ids and pages == 18
    for query, size, next_cursor in [("limit=0", 1, "1"), ("limit=500", 120, None), ("limit=abc", 50, "50"),
                                     ("cursor=-5", 50, "50"), ("cursor=120", 0, None),
                                     ("cursor=18446744073709551615", 0, None),
                                     ("cursor=18446744073709551615&limit=200", 0, None)]:
        status, page = get_json(service, "/runs?" + query)
        assert status == 200 and len(page["items"]) == size and page["next_cursor"] == next_cursor, query
    assert len(first["items"][0]) == 20


def test_run_list_status_and_time_filters(seeded):
    service, run_ids, _ = seeded
    def ids(query):
        return [run["run_id"] for run in walk(service, query)[0]]
    running = [r for i, r in enumerate(run_ids) if STATUSES[i % 6] in ("running", "leased")]
    assert ids("status=running") == running
    assert len(ids("status=succeeded")) == 20
    assert ids("status=completed") == [] and ids("status=Running") == [] and ids("status=") == []
    day_two = run_ids[10:20]
    assert ids("since=2024-01-02&until=2024-01-02%2023:59:59") == day_two
    assert ids("since=2024-01-02T00:00:00Z&until=2024-01-02T23:59:59Z") == day_two
    # 12:00 at +02:00 is 10:00 UTC, the first run of the day.
    assert ids("since=" + urllib.parse.quote("2024-01-02T12:00:00+02:00") + "&until=2024-01-02T10:00:00Z") == [run_ids[10]]
    assert ids("until=2024-01-02") == run_ids[:10]
    assert ids("since=") == run_ids


def test_one_run_and_its_outcomes(seeded):
    service, run_ids, _ = seeded
    status, queued = get_json(service, f"/runs/{run_ids[0]}")
    assert status == 200
    assert queued["status"] == "queued" and queued["phase"] is None and queued["outcome"] is None
    assert queued["totals"] == {"generations": 0, "rollouts": 0} and queued["limits"] is None
    assert queued["timing_summary"]["rollout_count"] == 0
    status, done = get_json(service, f"/runs/{run_ids[2]}")
    assert done["status"] == "succeeded"
    assert done["outcome"] == {"result": "succeeded", "stopped_by": {"kind": "max_rollouts"},
                               "best": {"candidate_id": "c3", "heldout_score": None}}
    assert done["totals"]["rollouts"] == 4
    status, failed = get_json(service, f"/runs/{run_ids[3]}")
    assert failed["outcome"] == {"result": "failed", "error": {"kind": "container_unreachable", "message": "gone"}}
    status, cancelled = get_json(service, f"/runs/{run_ids[4]}")
    assert cancelled["outcome"] == {"result": "cancelled", "reason": "cancelled_by_user"}
    # A read never gives a run a workspace.
    status, running = get_json(service, f"/runs/{run_ids[1]}")
    assert status == 200 and running["status"] == "running"
    with sqlite3.connect(service.db) as db:
        run_dir = db.execute("SELECT run_dir FROM run_requests WHERE run_id = ?", (run_ids[1],)).fetchone()[0]
    assert not (pathlib.Path(run_dir) / "workspace.sqlite").exists()


def test_state_snapshot(seeded):
    service, run_ids, _ = seeded
    status, state = get_json(service, f"/runs/{run_ids[0]}/state")
    assert status == 200
    assert state["cursor"] is None and state["run"]["run_id"] == run_ids[0]
    assert state["pending"] == {"effect_id": None, "job_id": None, "reservation_ids": []}
    assert all(state["queues"][q] == {"count": 0, "items": []} for q in ("proposal", "propose", "rollout", "evaluate"))
    assert not {"usage_ledger", "active_evaluation", "checkpoint_sequence"} & set(state)


def test_candidates_filters_sorts_and_one(seeded):
    service, run_ids, _ = seeded
    base = f"/runs/{run_ids[2]}/candidates"
    def ids(query=""):
        status, page = get_json(service, base + query)
        assert status == 200, page
        return [c["candidate_id"] for c in page["items"]]
    assert ids() == ["c1", "c2", "c3", "c4"]
    assert ids("?accepted=TRUE") == ["c1", "c3", "c4"] and ids("?accepted=Yes") == ["c1", "c3", "c4"]
    assert ids("?accepted=No") == ["c2"] and ids("?accepted=maybe") == ["c1", "c2", "c3", "c4"]
    assert ids("?generation=+2") == ["c3", "c4"] and ids("?generation=-1") == ["c1", "c2", "c3", "c4"]
    assert ids("?sort=-generation") == ["c3", "c4", "c2", "c1"]
    assert ids("?sort=-heldout_score") == ["c1", "c3", "c4", "c2"]
    assert ids("?sort=heldout_score") == ["c2", "c4", "c1", "c3"]
    assert ids("?sort=train_score") == ["c4", "c3", "c1", "c2"]
    assert ids("?accepted=true&sort=-heldout_score&limit=1") == ["c1"]
    for bad in ("score", "Generation", "--generation", "", "-"):
        status, error = get_json(service, base + "?sort=" + bad)
        assert status == 422, bad
        assert error["error"]["code"] == "invalid_config"
        assert error["error"]["message"] == "configuration error: " + (
            "candidate sort must be candidate_id, generation, train_score, or heldout_score; got " + json.dumps(bad))
    status, empty = get_json(service, f"/runs/{run_ids[0]}/candidates")
    assert status == 200 and empty == {"items": [], "next_cursor": None}
    assert get_json(service, f"/runs/{run_ids[0]}/candidates?sort=score")[0] == 422
    status, one = get_json(service, base + "/c2")
    assert status == 200 and one["program"] == '{"prompt":5,"system":"s"}' and one["parent_id"] == "c1"
    assert one["accepted"] is False and one["train_score"] == 0.7 and one["heldout_score"] is None
    status, missing = get_json(service, base + "/nope")
    assert status == 404 and missing["error"]["message"] == f'no Run with id "{run_ids[2]}"'


def test_seed_reward_lists(seeded):
    service, run_ids, _ = seeded
    base = f"/runs/{run_ids[2]}"
    def keys(path):
        status, page = get_json(service, path)
        assert status == 200, page
        return [(r["candidate_id"], r["split"], r["evaluation_stage"], r["seed_id"]) for r in page["items"]]
    assert keys(base + "/candidate-seed-rewards") == [
        ("c1", "heldout", "heldout", "h1"), ("c1", "train", "candidate_minibatch", "t1"),
        ("c1", "train", "seed_full_train", "t2"), ("c2", "train", "seed_full_train", "t1")]
    assert keys(base + "/candidates/c1/seed-rewards?split=train") == [
        ("c1", "train", "candidate_minibatch", "t1"), ("c1", "train", "seed_full_train", "t2")]
    assert keys(base + "/candidate-seed-rewards?evaluation_stage=seed_full_train&stage=heldout") == [
        ("c1", "train", "seed_full_train", "t2"), ("c2", "train", "seed_full_train", "t1")]
    assert keys(base + "/candidate-seed-rewards?task_id=t1&seed_id=h1") == [("c1", "heldout", "heldout", "h1")]
    assert keys(base + "/candidate-seed-rewards?split=") == []
    assert keys(base + "/candidates/c9/seed-rewards") == []
    assert keys(f"/runs/{run_ids[0]}/candidate-seed-rewards") == []


def test_rollouts_list_and_one_with_trajectory(seeded):
    service, run_ids, _ = seeded
    base = f"/runs/{run_ids[2]}"
    status, page = get_json(service, base + "/candidates/c1/rollouts")
    assert status == 200
    assert [(r["task_id"], r["rollout_id"]) for r in page["items"]] == [("t1", "rec-1"), ("t2", "ro-a"), ("t2", "ro-c")]
    assert page["items"][0] == {"candidate_id": "c1", "latency_ms": 101, "rollout_id": "rec-1", "score": 0.25,
                                "task_id": "t1", "tokens": 11, "trajectory": None}
    assert get_json(service, base + "/candidates/zz/rollouts") == (200, {"items": [], "next_cursor": None})
    status, one = get_json(service, base + "/rollouts/ro-a?include=trajectory")
    assert status == 200 and [e["sequence_number"] for e in one["trajectory"]] == [1, 2]
    status, by_record = get_json(service, base + "/rollouts/rec-0?include=Trajectory")
    assert status == 200 and by_record["rollout_id"] == "ro-a" and by_record["trajectory"] is None
    status, none = get_json(service, base + "/rollouts/rec-1?include=trajectory")
    assert status == 200 and none["trajectory"] == []
    for path in (base + "/rollouts/nope", f"/runs/{run_ids[0]}/rollouts/ro-a", "/runs/nope/rollouts/ro-a"):
        status, error = get_json(service, path)
        assert status == 404 and error["error"]["code"] == "run_not_found", path


def test_artifact_bytes_types_and_confinement(seeded):
    service, run_ids, _ = seeded
    base = f"/runs/{run_ids[2]}/artifacts/"
    cases = [("events.jsonl", "application/x-ndjson", b'{"kind": "a"}\n'),
             ("event_feed.jsonl", "application/x-ndjson", b'{"kind": "a"}\n'),
             ("manifest.json", "application/json", b'{"status": "completed"}'),
             ("result_manifest.json", "application/json", b'{"status": "completed"}'),
             ("score_chart.png", "image/svg+xml", b"<svg/>"),
             ("frontier.json", "application/json", b'{"frontier": true}'),
             ("Report.JSON", "application/octet-stream", b"report")]
    for name, content_type, body in cases:
        assert get(service, base + name) == (200, content_type, body), name
    # Recorded paths that lead out of the run directory, by a link or directly, are not served.
    for name in ("escape.json", "outside.json", "candidate_registry.json", "..", "sub%2Ffrontier.json",
                 "nothing.json"):
        status, _, body = get(service, base + name)
        assert status == 404 and json.loads(body)["error"]["code"] == "run_not_found", name
    status, _, body = get(service, f"/runs/{run_ids[0]}/artifacts/frontier.json")
    assert status == 404


@pytest.mark.parametrize("path", [
    "/runs/nope", "/runs/nope/state", "/runs/nope/candidates", "/runs/nope/candidates/c1",
    "/runs/nope/candidates/c1/rollouts", "/runs/nope/candidate-seed-rewards",
    "/runs/nope/candidates/c1/seed-rewards", "/runs/nope/artifacts/events.jsonl",
    "/runs/a%2Fb", "/runs/%22q%5C/state", "/runs/..%2F..%2Fetc/candidates"])
def test_unknown_runs_answer_the_404_envelope(seeded, path):
    service, _, _ = seeded
    status, error = get_json(service, path)
    assert status == 404
    assert error["error"]["code"] == "run_not_found"
    assert error["error"]["message"].startswith("no Run with id ")
