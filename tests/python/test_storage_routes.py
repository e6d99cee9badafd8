"""The storage routes of a real service on loopback: run requests are written into its database
beside it, their run directories built on disk."""

import json
import sqlite3
import time

import pytest

from test_service_spine import Service, envelope, request


def add_run(service, run_id, status, with_files=True):
    run_dir = service.root / "runs" / run_id
    if with_files:
        (run_dir / "proposer_workspaces" / "p" / ".codex_home").mkdir(parents=True, exist_ok=True)
        (run_dir / "proposer_workspaces" / "p" / ".codex_home" / "auth.json").write_text("x" * 50)
        (run_dir / "rollout_traces").mkdir(exist_ok=True)
        (run_dir / "rollout_traces" / "t.json").write_text("t" * 100)
        (run_dir / "result_manifest.json").write_text('{"status": "succeeded"}')
    with sqlite3.connect(service.db, timeout=10) as db:
        count = db.execute("SELECT COUNT(*) FROM run_requests").fetchone()[0]
        db.execute(
            "INSERT INTO run_requests (request_id, run_id, status, config_path, config_json, "
            "container_url, cache_mode, cache_namespace, output_dir, run_dir, submitted_at, "
            "updated_at) VALUES (?, ?, ?, 'c.toml', '{}', '', 'off', '', ?, ?, "
            "datetime('now', ?), datetime('now'))",
            (f"runreq_{count:032x}", run_id, status, str(service.root / "runs"), str(run_dir),
             f"+{count} seconds"))
    return run_dir


def rows(service, run_id):
    with sqlite3.connect(service.db, timeout=10) as db:
        return db.execute("SELECT COUNT(*) FROM run_requests WHERE run_id = ?", (run_id,)).fetchone()[0]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    root = tmp_path_factory.mktemp("storage_service")
    running = Service(root / "home", root / "service.sqlite")
    assert running.url, running.proc.communicate(timeout=5)
    running.root = root
    running.db = root / "service.sqlite"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            rows(running, "x")
            break
        except sqlite3.OperationalError:
            time.sleep(0.05)
    yield running
    running.close()


JSON = {"Content-Type": "application/json"}


def test_unknown_and_live_runs(service):
    for method, path in [("GET", "/runs/ghost/storage"), ("POST", "/runs/ghost/compact"),
                         ("DELETE", "/runs/ghost/artifacts")]:
        status, _, body = request(service, method, path, headers=JSON)
        assert status == 404, path
        assert envelope(body)["code"] == "run_not_found"
        assert envelope(body)["message"] == 'no Run with id "ghost"'
    status, headers, body = request(service, "DELETE", "/runs/ghost")
    assert (status, body) == (204, b"")
    assert headers["Content-Type"] == "application/octet-stream"

    for state in ("queued", "running", "paused"):
        run_dir = add_run(service, f"live_{state}", state)
        status, _, body = request(service, "POST", f"/runs/live_{state}/compact", "{broken",
                                  headers=JSON)
        assert status == 409, state
        assert envelope(body) == {"code": "not_terminal", "detail": None,
                                  "message": f"run live_{state} is not terminal"}
        assert request(service, "DELETE", f"/runs/live_{state}")[0] == 409
        assert run_dir.exists() and rows(service, f"live_{state}") == 1


def test_storage_report_and_compaction(service):
    run_dir = add_run(service, "done", "completed")
    status, _, body = request(service, "GET", "/runs/done/storage")
    assert status == 200
    report = json.loads(body)
    assert (report["terminal"], report["terminal_source"]) == (True, "caller")
    assert report["run_id"] == "done" and report["generated_runtime"]["bytes"] == 50

    for bad in (b"   ", b'{"profile": "Compact"}', b'{"dry_run": true, "dry_run": false}'):
        status, _, body = request(service, "POST", "/runs/done/compact", bad, headers=JSON)
        assert (status, envelope(body)["code"]) == (422, "invalid_config"), bad
    assert "duplicate field `dry_run`" in envelope(body)["message"]

    status, _, body = request(service, "POST", "/runs/done/compact", b"", headers=JSON)
    dry = json.loads(body)
    assert status == 200 and dry["dry_run"] is True and dry["profile"] == "compact"
    assert (run_dir / "proposer_workspaces" / "p" / ".codex_home").exists()
    assert not (run_dir / "compaction_manifest.json").exists()

    status, _, body = request(service, "POST", "/runs/done/compact", b'{"dry_run": false}',
                              headers=JSON)
    assert status == 200
    assert json.loads((run_dir / "compaction_manifest.json").read_text()) == json.loads(body)
    assert not (run_dir / "proposer_workspaces" / "p" / ".codex_home").exists()


def test_delete_run_and_artifacts(service):
    run_dir = add_run(service, "gone", "failed")
    add_run(service, "gone", "completed", with_files=False)
    assert request(service, "DELETE", "/runs/gone/artifacts")[0] == 204, "no workspace database"
    assert run_dir.exists()
    status, _, body = request(service, "DELETE", "/runs/gone")
    assert (status, body) == (204, b"")
    assert not run_dir.exists() and rows(service, "gone") == 0
    assert request(service, "GET", "/runs/gone/storage")[0] == 404


def test_workspace_routes(service):
    add_run(service, "w_ok", "completed")
    add_run(service, "w_bad", "failed")
    status, _, body = request(service, "POST", "/workspace/compact", headers=JSON)
    report = json.loads(body)
    assert status == 200 and report["schema"] == "tavro.gepa.workspace_compaction.v1"
    assert report["dry_run"] is True
    assert {r["run_id"] for r in report["runs"]} >= {"w_ok", "w_bad"}
    status, _, body = request(service, "POST", "/workspace/compact", b'{"status": ["completed"]}',
                              headers=JSON)
    assert json.loads(body)["runs"] == []

    status, _, body = request(service, "GET", "/workspace/usage")
    usage = json.loads(body)
    assert status == 200 and usage["total_bytes"] == sum(r["bytes"] for r in usage["runs"])
    status, _, body = request(service, "GET", "/workspace/storage")
    health = json.loads(body)
    assert status == 200 and health["schema"] == "tavro.optimizer.storage_health.v1"
    assert [r["root"] for r in health["roots"]] == [str(service.root / "runs")]

    status, _, body = request(service, "POST", "/workspace/prune", headers=JSON)
    listed = json.loads(body)
    assert status == 200 and listed["dry_run"] is True and "w_bad" in listed["run_ids"]
    assert (service.root / "runs" / "w_bad").exists(), "prune is a dry run by default"
    status, _, body = request(service, "POST", "/workspace/prune",
                              b'{"dry_run": false, "status": ["failed"]}', headers=JSON)
    pruned = json.loads(body)
    assert "w_bad" in pruned["run_ids"] and "w_ok" not in pruned["run_ids"]
    assert not (service.root / "runs" / "w_bad").exists()
    assert (service.root / "runs" / "w_ok").exists()
    assert request(service, "POST", "/workspace/prune", b"{bad", headers=JSON)[0] == 422
