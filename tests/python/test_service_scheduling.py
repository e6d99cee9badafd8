"""Runs executed by a running service: gepa_serve in a subprocess on a loopback port, the fake task
container as the run's container, the fake app server (found as "codex" on the service's PATH) as
its proposer agent, http.client as the client. The service database and the run workspaces are
read directly, read-only."""

import http.client
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes"
CHAT_KEY = "scheduling-chat-key"

SERVE = """
import json, sys
from tavro_optimizers import _tavro_optimizers as m
try:
    m.gepa_serve(sys.argv[1], sys.argv[2], **json.loads(sys.argv[3]))
except KeyboardInterrupt:
    pass
"""


class Fake:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, str(FAKES / script), "--exit-with-stdin", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def close(self):
        self.proc.kill()
        self.proc.communicate()


def fake_codex(bin_dir: pathlib.Path):
    """A "codex" command that runs the fake app server, which proposes a better prompt."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    script = bin_dir / "codex"
    script.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKES / "fake_app_server.py"}" "$@" '
                      '--write-manifest --sentence "Classify the sentiment as positive or negative; be concise."\n')
    script.chmod(0o755)


class Service:
    def __init__(self, root: pathlib.Path):
        self.home = root / "home"
        self.db = root / "service.sqlite"
        fake_codex(root / "bin")
        env = dict(os.environ, GEPA_HOME=str(self.home), HOME=str(self.home),
                   TAVRO_GEPA_SERVICE_ALLOWED_ENV="TEAM_MODEL_KEY", TEAM_MODEL_KEY=CHAT_KEY,
                   OPENAI_API_KEY="sk-scheduling-agent",
                   PATH=f"{root / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
        for name in list(env):
            if name.startswith(("TAVRO_OPTIMIZERS_", "GEPA_PLATFORM_")):
                del env[name]
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVE, str(self.db), "127.0.0.1:0", json.dumps({"workers": 2})],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            for path in (self.home / "services").glob("*.json"):
                try:
                    document = json.loads(path.read_text())
                    port, pid = int(document["service_url"].rsplit(":", 1)[1]), document["pid"]
                except (OSError, ValueError, KeyError, TypeError):
                    continue
                # Until the listener is bound the service's own heartbeat carries port 0.
                if pid == self.proc.pid and port != 0:
                    self.port = port
            time.sleep(0.02)
        assert self.port, self.proc.communicate(timeout=5)

    def post(self, path, body=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request("POST", path, body=data, headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def row(self, run_id):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            db.row_factory = sqlite3.Row
            return db.execute("SELECT * FROM run_requests WHERE run_id = ? ORDER BY submitted_at DESC",
                              (run_id,)).fetchone()

    def wait_for(self, run_id, statuses, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            row = self.row(run_id)
            if row is not None and row["status"] in statuses:
                return row
            time.sleep(0.05)
        raise AssertionError(f"{run_id} still {self.row(run_id)['status']}, not {statuses}")

    def cursor_phase(self, run_id):
        workspace = pathlib.Path(self.row(run_id)["run_dir"]) / "workspace.sqlite"
        if not workspace.exists():
            return None
        with sqlite3.connect(f"file:{workspace}?mode=ro", uri=True) as db:
            try:
                found = db.execute(
                    "SELECT evaluation_stage FROM checkpoints WHERE run_id = ? AND checkpoint_kind = 'gepa_cursor' "
                    "ORDER BY sequence_number DESC, created_at DESC LIMIT 1", (run_id,)).fetchone()
            except sqlite3.OperationalError as e:
                # A workspace being created: its file is there before its tables are committed.
                if "no such table" not in str(e):
                    raise
                found = None
        return found[0] if found else None

    def stderr(self):
        """Ends the service and returns what it wrote to standard error (for failure messages)."""
        self.close()
        return self.stderr_text

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.stderr_text = self.proc.communicate()[1]


@pytest.fixture(scope="module")
def fakes():
    container = Fake("fake_task_container.py", "--heldout-split", "test")
    yield container, None
    container.close()


@pytest.fixture()
def service(tmp_path):
    running = Service(tmp_path)
    yield running
    running.close()


def run_request(fakes, tmp_path, generations=2, manual=False):
    container, _ = fakes
    return {
        "container_url": container.url,
        "policy": {"provider": "openai", "model": "policy-model",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "proposer": {"provider": "openai", "model": "fake-model",
                     "credentials": {"resolver": "env", "env_var": "TEAM_MODEL_KEY"}},
        "taskset": {"train_ids": ["train-01", "train-02", "train-03", "train-04"],
                    "heldout_ids": ["heldout-01", "heldout-02"]},
        "task_pools": {"pareto": ["train-01", "train-02", "train-03", "train-04"],
                       "minibatch": ["train-01", "train-02", "train-03", "train-04"],
                       "reflection": ["train-01", "train-02", "train-03", "train-04"],
                       "heldout": ["heldout-01", "heldout-02"]},
        "manual_step": manual,
        "stop_conditions": [{"kind": "max_generations", "n": generations},
                            {"kind": "max_rollouts", "n": 2000, "train": 1500}],
        "advanced": {"pipeline": {"minibatch_size": 2}},
    }


def create(service, body):
    status, created = service.post("/runs", body)
    assert status == 201, created
    return created["run_id"]


def test_a_whole_run_succeeds_with_its_result_files(service, fakes, tmp_path):
    run_id = create(service, run_request(fakes, tmp_path))
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    assert pathlib.Path(row["result_manifest_path"]).is_file()
    assert row["best_candidate_id"]
    result = json.loads(row["result_json"])
    assert pathlib.Path(result["event_feed_path"]).is_file()
    assert result["stopped_by"]["kind"] == "max_generations"
    assert service.cursor_phase(run_id) == "completed"


def test_pause_then_resume_continues_the_same_run(service, fakes, tmp_path):
    run_id = create(service, run_request(fakes, tmp_path, generations=3))
    service.wait_for(run_id, {"running"})
    status, paused = service.post(f"/runs/{run_id}/pause", {"timeout_seconds": 600})
    assert status == 202 and paused["status"] == "paused", paused
    row = service.row(run_id)
    request_id = row["request_id"]
    assert row["status"] == "paused"
    # A tick under way when the pause landed writes its own cursor first; its worker then pauses
    # that one, and the cursor stays paused.
    deadline = time.monotonic() + 60
    phases = []
    while phases[-3:] != ["paused"] * 3 and time.monotonic() < deadline:
        phases.append(service.cursor_phase(run_id))
        time.sleep(0.2)
    assert phases[-3:] == ["paused"] * 3, phases
    assert service.row(run_id)["status"] == "paused"
    status, resumed = service.post(f"/runs/{run_id}/resume")
    assert status == 202 and resumed["status"] == "queued" and resumed["run_id"] == run_id
    assert service.row(run_id)["request_id"] == request_id
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    assert row["request_id"] == request_id
    assert pathlib.Path(row["result_manifest_path"]).is_file()


def test_cancel_ends_the_run(service, fakes, tmp_path):
    run_id = create(service, run_request(fakes, tmp_path, generations=20))
    service.wait_for(run_id, {"running"})
    status, cancelled = service.post(f"/runs/{run_id}/cancel")
    assert status == 202 and cancelled["status"] == "cancelled"
    deadline = time.monotonic() + 60
    while service.cursor_phase(run_id) != "cancelled" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert service.cursor_phase(run_id) == "cancelled", service.stderr()
    row = service.row(run_id)
    assert row["status"] == "cancelled"
    assert json.loads(row["error_json"]) == {"reason": "cancelled_by_user"}
    # Repeating it changes nothing.
    assert service.post(f"/runs/{run_id}/cancel")[0] == 202


def test_stop_ends_the_run_with_a_manifest_and_its_best_candidate(service, fakes, tmp_path):
    run_id = create(service, run_request(fakes, tmp_path, generations=50))
    service.wait_for(run_id, {"running"})
    status, stopped = service.post(f"/runs/{run_id}/stop")
    assert status == 202 and stopped["stop_requested"] is True
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    assert pathlib.Path(row["result_manifest_path"]).is_file()
    assert row["best_candidate_id"]
    assert json.loads(row["result_json"])["stopped_by"] == {"kind": "external_signal"}
    assert service.cursor_phase(run_id) == "completed"


def test_a_manual_run_stepped_to_its_first_cursor(service, fakes, tmp_path):
    run_id = create(service, run_request(fakes, tmp_path, manual=True))
    time.sleep(0.6)  # longer than an idle poll: the pool leaves it alone
    assert service.row(run_id)["status"] == "queued"
    status, first = service.post(f"/runs/{run_id}/step")
    assert status == 200, first
    assert first == {"cursor_phase": "initializing", "events": [], "run_id": run_id, "terminal": False}
    status, second = service.post(f"/runs/{run_id}/step")
    assert status == 200 and second["terminal"] is False
    assert service.row(run_id)["status"] == "running"
    assert service.cursor_phase(run_id) == "initializing"
    status, third = service.post(f"/runs/{run_id}/step")
    assert status == 200 and third["terminal"] is False
    assert third["events"] and all(event["type"] == "event" and event["seq"] > 0 for event in third["events"])
    # A manual run cannot be paused.
    status, refused = service.post(f"/runs/{run_id}/pause")
    assert status == 409 and refused["error"]["code"] == "invalid_transition"


@pytest.mark.parametrize("path, body, status, code", [
    ("/runs/nobody/step", None, 404, "run_not_found"),
    ("/runs/nobody/stop", None, 404, "run_not_found"),
    ("/runs/nobody/pause", b"[]", 422, "invalid_config"),
])
def test_control_and_step_errors(service, path, body, status, code):
    answered, document = service.post(path, body)
    assert answered == status and document["error"]["code"] == code


def test_step_of_a_run_the_pool_executes_is_refused(service, fakes, tmp_path):
    body = run_request(fakes, tmp_path)
    body["container_url"] = fakes[0].url
    run_id = create(service, body)
    status, refused = service.post(f"/runs/{run_id}/step")
    assert status == 422
    assert refused["error"]["message"] == f"configuration error: run {run_id} was not created with manual_step=true"


def get_json(service, path):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def test_a_default_budget_leaves_the_heldout_stage_the_seed_and_the_best(service, fakes, tmp_path):
    body = run_request(fakes, tmp_path)
    body["stop_conditions"] = [{"kind": "max_generations", "n": 2}]
    run_id = create(service, body)
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    status, candidates = get_json(service, f"/runs/{run_id}/candidates")
    assert status == 200
    seed = [c["candidate_id"] for c in candidates["items"] if c["parent_id"] is None]
    # The agent proposes a better prompt: the heldout stage had the seed and the best to measure.
    assert row["best_candidate_id"] not in seed
    status, run = get_json(service, f"/runs/{run_id}")
    assert run["outcome"]["best"]["heldout_score"] is not None, run["outcome"]


def test_a_run_whose_agent_fails_says_why_in_its_outcome(service, fakes, tmp_path):
    (tmp_path / "bin" / "codex").write_text("#!/bin/sh\necho 'agent unavailable on this host' >&2\nexit 3\n")
    run_id = create(service, run_request(fakes, tmp_path))
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "failed"
    status, run = get_json(service, f"/runs/{run_id}")
    error = run["outcome"]["error"]
    assert error["message"].startswith("GEPA runtime job failed: "), error
    assert "codex app-server" in error["details"]["message"], error
    assert json.loads(row["error_json"])["details"] == error["details"]


OPEN_WORK = {
    "optimizer_jobs": "status IN ('pending', 'leased', 'running', 'annotating', 'verifying', 'retry_scheduled')",
    "runtime_effects": "status NOT IN ('completed', 'failed', 'cancelled', 'canceled', 'expired', 'rejected')",
    "budget_reservations": "status IN ('reserved', 'planned', 'active', 'leased', 'running')",
}


def last_event_type(feed: pathlib.Path):
    """The type of the feed's last line (the run feed names it "type", the optimizer feed
    "event_type")."""
    lines = [line for line in feed.read_text().splitlines() if line.strip()]
    if not lines:
        return None
    last = json.loads(lines[-1])
    return last.get("event_type", last.get("type"))


def test_a_service_killed_under_running_runs_closes_their_workspaces_as_failed(fakes, tmp_path):
    dead = Service(tmp_path)
    try:
        run_ids = [create(dead, run_request(fakes, tmp_path, generations=20)) for _ in range(2)]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and any(
                dead.row(r)["status"] != "running" or dead.cursor_phase(r) in (None, "initializing")
                for r in run_ids):
            time.sleep(0.05)
        assert all(dead.row(r)["status"] == "running" for r in run_ids)
    finally:
        dead.proc.send_signal(signal.SIGKILL)
        dead.proc.communicate()
    successor = Service(tmp_path)
    try:
        for run_id in run_ids:
            row = successor.row(run_id)
            assert row["status"] == "failed"
            assert json.loads(row["error_json"])["cause"] == "service_crash"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and any(successor.cursor_phase(r) != "failed" for r in run_ids):
            time.sleep(0.05)
        for run_id in run_ids:
            assert successor.cursor_phase(run_id) == "failed", successor.stderr()
            run_dir = pathlib.Path(successor.row(run_id)["run_dir"])
            with sqlite3.connect(f"file:{run_dir / 'workspace.sqlite'}?mode=ro", uri=True) as db:
                assert db.execute("SELECT state FROM optimization_runs WHERE run_id = ?",
                                  (run_id,)).fetchone() == ("failed",)
                for table, still_open in OPEN_WORK.items():
                    assert db.execute(f"SELECT count(*) FROM {table} WHERE run_id = ? AND {still_open}",
                                      (run_id,)).fetchone() == (0,), table
            for feed in ("events.jsonl", "events.optimizer.jsonl"):
                assert last_event_type(run_dir / feed) == "gepa.run.failed", feed
            # The request stays failed with its crash record: it is not run again.
            assert successor.row(run_id)["status"] == "failed"
    finally:
        successor.close()
