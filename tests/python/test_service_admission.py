"""Run admission through a running service: gepa_serve in a subprocess on a loopback port, the
fake task container as the run's container, http.client as the client."""

import concurrent.futures
import http.client
import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_CONTAINER = ROOT / "tests" / "fakes" / "fake_task_container.py"

SERVE = """
import json, sys
from tavro_optimizers import _tavro_optimizers as m
try:
    m.gepa_serve(sys.argv[1], sys.argv[2], **json.loads(sys.argv[3]))
except KeyboardInterrupt:
    pass
"""


class FakeContainer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(FAKE_CONTAINER), "--exit-with-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def close(self):
        self.proc.kill()
        self.proc.communicate()


def stand_in_agent(bin_dir: pathlib.Path) -> str:
    """A PATH whose first entry holds a "codex" command, so that admission finds the agent; runs
    of these tests never start it."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    codex = bin_dir / "codex"
    codex.write_text("#!/bin/sh\nexit 1\n")
    codex.chmod(0o755)
    return f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"


class Service:
    def __init__(self, root: pathlib.Path, env=None):
        self.home = root / "home"
        self.db = root / "service.sqlite"
        base = dict(os.environ, GEPA_HOME=str(self.home), HOME=str(self.home),
                    PATH=stand_in_agent(root / "bin"))
        for name in list(base):
            if name.startswith(("TAVRO_OPTIMIZERS_", "GEPA_PLATFORM_")):
                del base[name]
        base.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVE, str(self.db), "127.0.0.1:0", json.dumps({"workers": 2})],
            env=base, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            for path in (self.home / "services").glob("*.json"):
                try:
                    # Port 0 until the listener is bound.
                    self.port = int(json.loads(path.read_text())["service_url"].rsplit(":", 1)[1]) or None
                except (OSError, ValueError, KeyError):
                    continue
            time.sleep(0.02)
        assert self.port, self.proc.communicate(timeout=5)

    def post_run(self, body, key=None):
        headers = {"Content-Type": "application/json"}
        if key is not None:
            headers["Idempotency-Key"] = key
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("POST", "/runs", body=data, headers=headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def queued_count(self):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            return db.execute("SELECT COUNT(*) FROM run_requests").fetchone()[0]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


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


def run_request(container, **changes):
    body = {
        "container_url": container.url,
        "policy": {"provider": "openai", "model": "policy-model",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"},
                   "base_url": "http://127.0.0.1:9/v1"},
        "proposer": {"provider": "openai", "model": "proposer-model", "base_url": "http://127.0.0.1:9/v1",
                     "credentials": {"resolver": "env", "env_var": "TEAM_MODEL_KEY"}},
        "taskset": {"train_ids": ["train-01", "train-02", "train-03"], "heldout_ids": ["heldout-01", "heldout-02"]},
        "task_pools": {"pareto": ["train-01"], "minibatch": ["train-02"],
                       "reflection": ["train-02", "train-03"], "heldout": ["heldout-01"]},
        "manual_step": True,
        "stop_conditions": [{"kind": "max_rollouts", "n": 40, "train": 30}, {"kind": "max_generations", "n": 3}],
        "advanced": {"pipeline": {"minibatch_size": 2}, "policy_io": {"concurrency": 2}},
    }
    body.update(changes)
    return body


def test_new_replay_and_conflict(service, container):
    body = json.dumps(run_request(container)).encode()
    status, created = service.post_run(body, key="k-1")
    assert status == 201, created
    assert created["status"] == "queued"
    status, replayed = service.post_run(body, key="k-1")
    assert status == 200
    assert replayed["run_id"] == created["run_id"]
    status, conflict = service.post_run(body + b" ", key="k-1")
    assert status == 409
    assert conflict["error"] == {
        "code": "idempotency_conflict", "detail": None,
        "message": 'idempotency_conflict: key "k-1" was already used with a different body'}
    status, malformed = service.post_run(b"{", key="k-1")
    assert status == 422 and malformed["error"]["code"] == "invalid_config"
    status, fresh = service.post_run(body)
    assert status == 201 and fresh["run_id"] != created["run_id"]
    assert service.queued_count() == 2


def test_projected_config_is_what_was_sent(service, container):
    sent = run_request(container)
    status, run = service.post_run(sent)
    assert status == 201, run
    config = run["config"]
    assert config["container_url"] == sent["container_url"]
    assert config["taskset"] == sent["taskset"]
    assert config["manual_step"] is True
    assert config["policy"]["credentials"] == sent["policy"]["credentials"]
    assert config["proposer"]["credentials"] == sent["proposer"]["credentials"]
    for key in ("provider", "model", "base_url"):
        assert config["policy"][key] == sent["policy"][key]
    assert config["stop_conditions"][:2] == [
        {"kind": "max_rollouts", "n": 40, "train": 30, "heldout": 10}, {"kind": "max_generations", "n": 3}]
    assert config["advanced"]["pipeline"]["minibatch_size"] == 2
    assert config["advanced"]["policy_io"] == {"concurrency": 2}
    # The run read back later projects the same configuration.
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        connection.request("GET", f"/runs/{run['run_id']}")
        response = connection.getresponse()
        assert response.status == 200
        assert json.loads(response.read())["config"] == config
    finally:
        connection.close()


def test_a_service_without_the_agent_command_refuses_agent_runs(tmp_path, container):
    empty = tmp_path / "empty"
    empty.mkdir()
    running = Service(tmp_path, env={"TAVRO_GEPA_SERVICE_ALLOWED_ENV": "TEAM_MODEL_KEY",
                                     "PATH": str(empty)})
    try:
        status, answer = running.post_run(run_request(container))
        assert status == 422, answer
        assert answer["error"] == {
            "code": "invalid_config", "detail": None,
            "message": 'configuration error: proposer app-server command ["codex", "app-server"] '
                       'cannot be started: "codex" is not found on the PATH'}
        assert running.queued_count() == 0
    finally:
        running.close()


def test_concurrent_first_requests_with_one_key_create_one_run(service, container):
    body = json.dumps(run_request(container)).encode()
    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        answers = list(pool.map(lambda _: service.post_run(body, key="same"), range(20)))
    statuses = sorted(status for status, _ in answers)
    assert statuses == [200] * 19 + [201], answers
    assert len({run["run_id"] for _, run in answers}) == 1
    assert service.queued_count() == 1


def deep(depth):
    return "[" * depth + "]" * depth


BAD_BODIES = [
    (b"", "json error: EOF while parsing a value at line 1 column 0"),
    (b'{"container_url":"a"', "json error: EOF while parsing an object at line 1 column 20"),
    (b'{"container_url":1}', "json error: invalid type: integer `1`, expected a string in `container_url`"),
    (b'{"container_url":"a","container_url":"b"}', "json error: duplicate field `container_url` at line 1 column 36"),
    (b'{"advanced":{"policy_io":' + deep(130).encode() + b"}}",
     "json error: recursion limit exceeded at line 1 column 151"),
    (b'{"container_url":"\xff"}', "json error: invalid unicode code point at line 1 column 19"),
    (b"[" + b'"a",' * 20000 + b'"a"]', "json error: invalid type: string \"a\", expected struct ServicePolicySpec in `policy`"),
    (b"null", "json error: invalid type: null, expected struct GepaServiceRunRequest at line 1 column 4"),
]


@pytest.mark.parametrize("body,message", BAD_BODIES)
def test_unreadable_bodies_are_422_and_queue_nothing(service, body, message):
    status, answer = service.post_run(body, key="bad")
    assert status == 422
    assert answer["error"]["code"] == "invalid_config"
    assert answer["error"]["message"] == message
    assert service.queued_count() == 0


def test_a_budget_below_two_final_passes_is_admitted_with_a_warning(service, container):
    cases = [(3, ["the heldout stage needs 4 rollouts for an improved candidate (2 x 2 heldout "
                  "tasks) but the rollout caps leave it at most 3: an improved run would fail at "
                  "its end; raise gepa.max_heldout_rollouts to at least 4"]),
             (4, None)]
    for budget, warnings in cases:
        status, answer = service.post_run(run_request(
            container, task_pools={**run_request(container)["task_pools"],
                                   "heldout": ["heldout-01", "heldout-02"]},
            advanced={"budgets": {"max_heldout_rollouts": budget}}))
        assert status == 201, answer
        assert answer.get("warnings") == warnings


def test_the_service_prints_the_address_it_listens_on(service):
    # Started on port 0: the printed line is how a user learns the port.
    line = service.proc.stdout.readline()
    assert line == f"listening on http://127.0.0.1:{service.port}\n"


def test_refused_values_are_422_and_queue_nothing(service, container):
    cases = [
        (run_request(container, policy={**run_request(container)["policy"], "provider": "azure"}),
         'configuration error: policy.provider must be one of openai, openrouter, anthropic, groq, together, '
         'fireworks; got "azure"'),
        (run_request(container, policy={**run_request(container)["policy"],
                                        "credentials": {"resolver": "env", "env_var": "AWS_SECRET_ACCESS_KEY"}}),
         'configuration error: policy.credentials.env_var names "AWS_SECRET_ACCESS_KEY", which is not a '
         'credential variable this service allows; start the service with TAVRO_GEPA_SERVICE_ALLOWED_ENV '
         'naming it to allow it'),
        (run_request(container, output_dir="/etc/evil"), None),
        (run_request(container, output_dir="../../escape"), None),
        (run_request(container, stop_conditions=[{"kind": "max_rollouts", "n": 2}]),
         "configuration error: max_rollouts total 2 is too small to reserve 2 heldout rollouts and still run training"),
        (run_request(container, task_pools={**run_request(container)["task_pools"],
                                            "heldout": ["heldout-01", "heldout-02"]},
                     advanced={"budgets": {"max_heldout_rollouts": 1}}),
         "configuration error: advanced.budgets.max_heldout_rollouts is 1, below one pass over the 2 "
         "heldout tasks; the heldout stage needs 4 for an improved candidate"),
    ]
    for body, message in cases:
        status, answer = service.post_run(body)
        assert status == 422, answer
        assert answer["error"]["code"] == "invalid_config"
        if message is None:
            assert answer["error"]["message"].startswith(
                "configuration error: output_dir must lie inside the service's run root"), answer
        else:
            assert answer["error"]["message"] == message
    assert service.queued_count() == 0
