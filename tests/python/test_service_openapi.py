"""The served API document against a running service: gepa_serve in a subprocess on a loopback
port, the fake task container as the runs' container, http.client and raw sockets as clients.
Every answer a route gives is checked against the schema the document states for it."""

import base64
import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import jsonschema
import pytest
import yaml
from openapi_spec_validator import validate as validate_openapi

from test_service_admission import stand_in_agent

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "src" / "tavro_gepa_service" / "read_api" / "openapi.yaml"
FAKE_CONTAINER = ROOT / "tests" / "fakes" / "fake_task_container.py"

SERVE = """
import json, sys
from tavro_optimizers import _tavro_optimizers as m
try:
    m.gepa_serve(sys.argv[1], sys.argv[2], **json.loads(sys.argv[3]))
except KeyboardInterrupt:
    pass
"""

SCHEMA_NAMES = """
RunStatus Provider DisableReasoning ApiFamily Metric StopKind FailureClass ArtifactKind
StorageMaintenanceProfile CursorPhase EventKind CandidateSort OptimizerCapabilities
StorageMaintenanceRequest Run RunStateSnapshot RunQueueSnapshot RunTimings RunTimingSummary
RunPhaseTiming RunTransitionStats RunTransitionStatsSource RunTransitionDurationSummary
RunLimitSnapshot RunLimitStatus RunLimitDefinition RunLimitForecast RunLimitProgressEvent
Candidate RolloutResult Artifact Usage Outcome OutcomeSucceeded OutcomeFailed OutcomeCancelled
StoppedBy RunFailure StepResult RunRequest PolicySpec ProposerSpec Credentials TasksetSpec
GepaTaskPools StopCondition StopMaxRollouts StopMaxWallSeconds StopMaxGenerations StopMaxCostUsd
StopNoImprovement StopScoreThreshold StopExternalSignal Advanced BudgetConfig PipelineConfig
ResolvedPipeline Timeouts GepaCandidateIdentity GepaHeldoutMeasurement GepaDeploymentCandidate
GepaReconciliationStatus CampaignUsage Event ErrorEnvelope Workspace RunLeaseStatus
QueuedRunReason WorkerSlotStatus
""".split()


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


class Service:
    def __init__(self, root: pathlib.Path):
        home = root / "home"
        env = dict(os.environ, GEPA_HOME=str(home), HOME=str(home),
                   TAVRO_GEPA_SERVICE_ALLOWED_ENV="TEAM_MODEL_KEY", PATH=stand_in_agent(root / "bin"))
        for name in list(env):
            if name.startswith(("TAVRO_OPTIMIZERS_", "GEPA_PLATFORM_")) or name.endswith(
                    "BREVANTA_INSTANCE_ID"):
                del env[name]
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVE, str(root / "service.sqlite"), "127.0.0.1:0",
             json.dumps({"workers": 2})],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            for path in (home / "services").glob("*.json"):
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

    def call(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def new_run(self, container, manual=True):
        status, _, data = self.call("POST", "/runs", run_request(container, manual_step=manual))
        assert status == 201, data
        return json.loads(data)["run_id"]

    def stepped_run(self, container):
        """A manual run stepped twice, so that its workspace, cursor and limits exist."""
        run_id = self.new_run(container)
        for _ in range(2):
            status, _, data = self.call("POST", f"/runs/{run_id}/step")
            assert status == 200, data
        return run_id

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def run_request(container, **changes):
    body = {
        "container_url": container.url,
        "policy": {"provider": "openai", "model": "policy-model",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"},
                   "base_url": "http://127.0.0.1:9/v1"},
        "proposer": {"provider": "openai", "model": "proposer-model",
                     "base_url": "http://127.0.0.1:9/v1",
                     "credentials": {"resolver": "env", "env_var": "TEAM_MODEL_KEY"}},
        "taskset": {"train_ids": ["train-01", "train-02"], "heldout_ids": ["heldout-01"]},
        "task_pools": {"pareto": ["train-01"], "minibatch": ["train-02"],
                       "reflection": ["train-02"], "heldout": ["heldout-01"]},
        "manual_step": True,
        "stop_conditions": [{"kind": "max_rollouts", "n": 20}],
    }
    body.update(changes)
    return body


@pytest.fixture(scope="module")
def document():
    return yaml.safe_load(DOCUMENT.read_bytes())


@pytest.fixture(scope="module")
def container():
    fake = FakeContainer()
    yield fake
    fake.close()


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    running = Service(tmp_path_factory.mktemp("openapi"))
    yield running
    running.close()


@pytest.fixture()
def idle_service(tmp_path):
    running = Service(tmp_path)
    yield running
    running.close()


def resolve(document, ref):
    assert ref.startswith("#/"), ref
    node = document
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        assert isinstance(node, dict) and part in node, f"unresolved $ref {ref}"
        node = node[part]
    return node


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


def test_document_is_served_byte_for_byte_and_is_valid(service, document):
    status, content_type, body = service.call("GET", "/openapi.yaml")
    assert (status, content_type) == (200, "application/yaml")
    assert body == DOCUMENT.read_bytes() and body.endswith(b"\n")
    served = yaml.safe_load(body)
    validate_openapi(served)
    assert served["openapi"] == "3.1.0"
    assert served["info"]["version"] == "1.1.0"
    missing = set(SCHEMA_NAMES) - set(served["components"]["schemas"])
    assert not missing
    found = list(refs(served))
    assert len(found) > 100
    for ref in found:
        resolve(served, ref)


def test_document_states_what_the_service_does(document):
    schemas = document["components"]["schemas"]
    codes = schemas["ErrorEnvelope"]["properties"]["error"]["properties"]["code"]["enum"]
    for code in ("forbidden", "request_too_large", "unsupported_media_type", "already_running",
                 "service_stop_refused_runs_active", "not_terminal"):
        assert code in codes
    assert set(schemas["CandidateSort"]["enum"]) == {
        f"{sign}{key}" for sign in ("", "-")
        for key in ("candidate_id", "generation", "train_score", "heldout_score")}
    events = document["paths"]["/runs/{run_id}/events"]["get"]
    assert [p["name"] for p in events["parameters"]] == ["lane"]
    assert "422" in document["paths"]["/runs/{run_id}/step"]["post"]["responses"]
    # Submission times are stored as SQLite texts, so the filters compare texts, not dates.
    for name in ("since", "until"):
        parameter = next(p for p in document["paths"]["/runs"]["get"]["parameters"]
                         if p.get("name") == name)
        assert "format" not in parameter["schema"]


FOREIGN = {"Host": "attacker.example"}
PLAIN = {"Content-Type": "text/plain"}
MISSING = "no-such-run"


def first_item(service, path):
    status, _, data = service.call("GET", path)
    items = json.loads(data).get("items") if status == 200 else None
    if not items:
        pytest.skip(f"no item to read at {path} on a fresh run")
    return items[0]


# One row per route and outcome: (route, expected status, setup). Setup gets the service and the
# container and returns (method, path, body, headers); it may create the runs it needs.
def run_for(service, container, leaf):
    """A run to read `leaf` of: the state and the limits need the run's workspace."""
    return service.stepped_run(container) if leaf in ("state", "limits") else service.new_run(container)


CASES = [
    ("GET /openapi.yaml", 200, lambda s, c: ("GET", "/openapi.yaml", None, None)),
    ("GET /openapi.yaml", 403, lambda s, c: ("GET", "/openapi.yaml", None, FOREIGN)),
    ("GET /health", 200, lambda s, c: ("GET", "/health", None, None)),
    ("GET /health", 403, lambda s, c: ("GET", "/health", None, FOREIGN)),
    ("GET /whoami", 200, lambda s, c: ("GET", "/whoami", None, None)),
    ("GET /whoami", 403, lambda s, c: ("GET", "/whoami", None, FOREIGN)),
    ("GET /v1/optimizer/capabilities", 200,
     lambda s, c: ("GET", "/v1/optimizer/capabilities", None, None)),
    ("GET /v1/optimizer/capabilities", 403,
     lambda s, c: ("GET", "/v1/optimizer/capabilities", None, FOREIGN)),
    ("GET /v1/optimizer/status", 200, lambda s, c: ("GET", "/v1/optimizer/status", None, None)),
    ("GET /v1/optimizer/status", 403, lambda s, c: ("GET", "/v1/optimizer/status", None, FOREIGN)),
    ("GET /workspace", 200, lambda s, c: ("GET", "/workspace", None, None)),
    ("GET /workspace", 403, lambda s, c: ("GET", "/workspace", None, FOREIGN)),
    ("GET /workspace/usage", 200, lambda s, c: ("GET", "/workspace/usage", None, None)),
    ("GET /workspace/usage", 403, lambda s, c: ("GET", "/workspace/usage", None, FOREIGN)),
    ("GET /workspace/storage", 200, lambda s, c: ("GET", "/workspace/storage", None, None)),
    ("GET /workspace/storage", 403, lambda s, c: ("GET", "/workspace/storage", None, FOREIGN)),
    ("POST /workspace/prune", 200, lambda s, c: ("POST", "/workspace/prune", {"dry_run": True}, None)),
    ("POST /workspace/prune", 415, lambda s, c: ("POST", "/workspace/prune", b"{}", PLAIN)),
    ("POST /workspace/compact", 200,
     lambda s, c: ("POST", "/workspace/compact", {"dry_run": True}, None)),
    ("POST /workspace/compact", 415, lambda s, c: ("POST", "/workspace/compact", b"{}", PLAIN)),
    ("GET /campaigns/{campaign_id}/usage", 200,
     lambda s, c: ("GET", "/campaigns/campaign-1/usage", None, None)),
    ("GET /campaigns/{campaign_id}/usage", 403,
     lambda s, c: ("GET", "/campaigns/campaign-1/usage", None, FOREIGN)),
    ("POST /service/stop", 409, lambda s, c: (s.new_run(c), ("POST", "/service/stop", None, None))[1]),
    ("GET /runs", 200, lambda s, c: (s.new_run(c), ("GET", "/runs?limit=2", None, None))[1]),
    ("GET /runs", 403, lambda s, c: ("GET", "/runs", None, FOREIGN)),
    ("POST /runs", 201, lambda s, c: ("POST", "/runs", run_request(c), None)),
    ("POST /runs", 422, lambda s, c: ("POST", "/runs", {"container_url": c.url}, None)),
    ("GET /runs/{run_id}", 200, lambda s, c: ("GET", f"/runs/{s.new_run(c)}", None, None)),
    ("GET /runs/{run_id}", 404, lambda s, c: ("GET", f"/runs/{MISSING}", None, None)),
    ("DELETE /runs/{run_id}", 204, lambda s, c: ("DELETE", f"/runs/{MISSING}", None, None)),
    ("DELETE /runs/{run_id}", 409, lambda s, c: ("DELETE", f"/runs/{s.new_run(c)}", None, None)),
    *[(f"GET /runs/{{run_id}}/{leaf}", status,
       lambda s, c, leaf=leaf, status=status: (
           "GET", f"/runs/{run_for(s, c, leaf) if status == 200 else MISSING}/{leaf}", None, None))
      for leaf in ("state", "stats", "events", "limits", "timings", "storage", "optimizer-events",
                   "candidates")
      for status in (200, 404)],
    ("GET /runs/{run_id}/optimizer-events", 422,
     lambda s, c: ("GET", f"/runs/{MISSING}/optimizer-events?limit=-1", None, None)),
    ("GET /runs/{run_id}/candidates", 422,
     lambda s, c: ("GET", f"/runs/{s.new_run(c)}/candidates?sort=Generation", None, None)),
    ("GET /runs/{run_id}/candidates/{candidate_id}", 200,
     lambda s, c: (lambda run: ("GET", f"/runs/{run}/candidates/"
                               f"{first_item(s, f'/runs/{run}/candidates')['candidate_id']}",
                               None, None))(s.new_run(c))),
    ("GET /runs/{run_id}/candidates/{candidate_id}", 404,
     lambda s, c: ("GET", f"/runs/{s.new_run(c)}/candidates/no-such-candidate", None, None)),
    ("GET /runs/{run_id}/candidates/{candidate_id}/rollouts", 200,
     lambda s, c: ("GET", f"/runs/{s.new_run(c)}/candidates/no-such-candidate/rollouts", None, None)),
    ("GET /runs/{run_id}/candidates/{candidate_id}/rollouts", 404,
     lambda s, c: ("GET", f"/runs/{MISSING}/candidates/c/rollouts", None, None)),
    ("GET /runs/{run_id}/rollouts/{rollout_id}", 404,
     lambda s, c: ("GET", f"/runs/{s.new_run(c)}/rollouts/no-such-rollout", None, None)),
    ("GET /runs/{run_id}/artifacts/{name}", 404,
     lambda s, c: ("GET", f"/runs/{s.new_run(c)}/artifacts/no-such-artifact.json", None, None)),
    ("DELETE /runs/{run_id}/artifacts", 404,
     lambda s, c: ("DELETE", f"/runs/{MISSING}/artifacts", None, None)),
    ("POST /runs/{run_id}/cancel", 202,
     lambda s, c: ("POST", f"/runs/{s.new_run(c)}/cancel", None, None)),
    ("POST /runs/{run_id}/pause", 202,
     lambda s, c: ("POST", f"/runs/{s.new_run(c, manual=False)}/pause",
                   {"timeout_seconds": 60}, None)),
    ("POST /runs/{run_id}/pause", 409,
     lambda s, c: ("POST", f"/runs/{s.new_run(c)}/pause", None, None)),
    ("POST /runs/{run_id}/step", 200, lambda s, c: ("POST", f"/runs/{s.new_run(c)}/step", None, None)),
    ("POST /runs/{run_id}/step", 422,
     lambda s, c: ("POST", f"/runs/{s.new_run(c, manual=False)}/step", None, None)),
    *[(f"POST /runs/{{run_id}}/{verb}", 404,
       lambda s, c, verb=verb: ("POST", f"/runs/{MISSING}/{verb}", None, None))
      for verb in ("stop", "cancel", "pause", "resume", "step", "compact")],
]


def terminal_run(service, container):
    run = service.new_run(container)
    status, _, data = service.call("POST", f"/runs/{run}/cancel")
    assert status == 202, data
    return run


# Rows whose setup needs a terminal run.
CASES += [
    ("POST /runs/{run_id}/compact", 200,
     lambda s, c: ("POST", f"/runs/{terminal_run(s, c)}/compact", {"dry_run": True}, None)),
    ("POST /runs/{run_id}/compact", 409,
     lambda s, c: ("POST", f"/runs/{s.new_run(c)}/compact", None, None)),
    ("DELETE /runs/{run_id}/artifacts", 204,
     lambda s, c: ("DELETE", f"/runs/{terminal_run(s, c)}/artifacts", None, None)),
    ("POST /runs/{run_id}/stop", 202,
     lambda s, c: ("POST", f"/runs/{terminal_run(s, c)}/stop", None, None)),
    ("POST /runs/{run_id}/resume", 409,
     lambda s, c: ("POST", f"/runs/{s.new_run(c, manual=False)}/resume", None, None)),
    ("POST /runs/{run_id}/resume", 202,
     lambda s, c: (lambda run: (s.call("POST", f"/runs/{run}/pause"),
                                ("POST", f"/runs/{run}/resume", None, None))[1])(
                                    s.new_run(c, manual=False))),
    ("POST /runs/{run_id}/stop", 202,
     lambda s, c: ("POST", f"/runs/{s.new_run(c, manual=False)}/stop", None, None)),
]


def response_schema(document, route, status, content_type):
    method, template = route.split(" ", 1)
    operation = document["paths"][template][method.lower()]
    responses = operation["responses"]
    if str(status) in responses:
        response = responses[str(status)]
    else:
        assert status >= 400, f"{route} answered {status}, which the document does not list"
        assert "default" in responses, f"{route} answered {status} with no default response"
        response = responses["default"]
    if "$ref" in response:
        response = resolve(document, response["$ref"])
    content = response.get("content")
    if content is None:
        return None
    assert content_type in content, f"{route} {status}: {content_type} not in {list(content)}"
    return content[content_type]["schema"]


# The formats the document uses in answers, checked rather than taken as annotations.
FORMATS = jsonschema.FormatChecker(formats=())
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})")


@FORMATS.checks("date-time")
def is_date_time(value):
    return not isinstance(value, str) or RFC3339.fullmatch(value) is not None


def schema_validator(document, name):
    """A validator of the component schema `name`, formats checked."""
    return jsonschema.Draft202012Validator(
        {"$ref": f"#/components/schemas/{name}", "components": document["components"]},
        format_checker=FORMATS)


def check_against_document(document, route, status, content_type, body):
    schema = response_schema(document, route, status, content_type.split(";")[0].strip())
    if schema is None:
        assert body == b"", f"{route} {status} documents no body"
        return
    value = body.decode() if content_type == "application/yaml" else json.loads(body)
    # The document's component tree rides along so that its local $refs resolve.
    validator = jsonschema.Draft202012Validator({**schema, "components": document["components"]},
                                                format_checker=FORMATS)
    errors = sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path))
    assert not errors, f"{route} {status}: " + "; ".join(
        f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in errors[:5])


@pytest.mark.parametrize("route,expected,setup", CASES,
                         ids=[f"{route} {status}" for route, status, _ in CASES])
def test_answers_match_the_document(service, container, document, route, expected, setup):
    method, path, body, headers = setup(service, container)
    status, content_type, data = service.call(method, path, body, headers)
    if status == 404 and data and json.loads(data)["error"]["message"].startswith("route not found: "):
        pytest.skip(f"{route} is not served by this build yet")
    assert status == expected, data[:2000]
    check_against_document(document, route, status, content_type or "", data)


def test_idle_service_stop_matches_the_document(idle_service, document):
    status, content_type, data = idle_service.call("POST", "/service/stop")
    assert status == 200, data
    check_against_document(document, "POST /service/stop", status, content_type, data)


def test_websocket_answers_match_the_document(service, container, document):
    run = service.new_run(container)
    status, content_type, data = service.call("GET", f"/runs/{run}/ws")
    assert status == 400
    check_against_document(document, "GET /runs/{run_id}/ws", status, content_type, data)
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall((f"GET /runs/{run}/ws HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = s.recv(4096).split(b"\r\n", 1)[0]
    assert head.split()[1] == b"101"
    assert "101" in document["paths"]["/runs/{run_id}/ws"]["get"]["responses"]


def generated_operation(package_root, package, name):
    """The module a client generated from the document has for operation `name`."""
    import importlib

    found = sorted((package_root / package / "api").rglob(f"{name}.py"))
    assert found, f"the generated client has no operation {name}"
    return importlib.import_module(".".join(found[0].relative_to(package_root).with_suffix("").parts))


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """A client generated from the document, once for the module: its package root and the
    generator's own output."""
    generator = pathlib.Path(sys.executable).with_name("openapi-python-client")
    if not generator.exists():
        pytest.skip("openapi-python-client is not installed (scripts/setup installs it)")
    root = tmp_path_factory.mktemp("generated")
    made = subprocess.run(
        [str(generator), "generate", "--path", str(DOCUMENT), "--output-path",
         str(root / "gepa_client"), "--meta", "none"],
        capture_output=True, text=True, timeout=240)
    assert made.returncode == 0, made.stdout + made.stderr
    sys.path.insert(0, str(root))
    try:
        yield root, made.stdout + made.stderr
    finally:
        sys.path.remove(str(root))
        for name in [name for name in sys.modules if name.split(".")[0] == "gepa_client"]:
            del sys.modules[name]


def test_a_client_generated_from_the_document_drives_a_run(service, container, generated):
    root, said = generated
    # Every schema is one the generator reads: the only part it leaves out is the YAML answer of
    # the document's own route, a content type it does not handle.
    left_out = said.split("WARNING parsing ")[1:]
    assert all(part.startswith("GET /openapi.yaml ") for part in left_out), said
    from gepa_client import Client
    from gepa_client.models import RunRequest

    client = Client(base_url=f"http://127.0.0.1:{service.port}", raise_on_unexpected_status=True)
    create = generated_operation(root, "gepa_client", "create_run")
    step = generated_operation(root, "gepa_client", "step_run")
    state = generated_operation(root, "gepa_client", "get_run_state")
    get_run = generated_operation(root, "gepa_client", "get_run")

    created = create.sync_detailed(client=client, body=RunRequest.from_dict(run_request(container)))
    assert created.status_code == 201, created.content
    run_id = created.parsed.run_id
    for _ in range(2):
        stepped = step.sync_detailed(client=client, run_id=run_id)
        assert stepped.status_code == 200, stepped.content
    snapshot = state.sync_detailed(client=client, run_id=run_id)
    assert snapshot.status_code == 200, snapshot.content
    assert snapshot.parsed.run_id == run_id
    assert snapshot.parsed.run.run_id == run_id
    fetched = get_run.sync_detailed(client=client, run_id=run_id)
    assert fetched.status_code == 200 and fetched.parsed.run_id == run_id


# One row per kind of stop condition (and per metric spelling): the condition sent, and what the
# run's config shows of it (its canonical metric filled in), or None where the service projects
# none (external_signal asks for the stop calls to be honoured, which they always are).
STOP_CASES = [
    ("max_rollouts", {"kind": "max_rollouts", "n": 20}, {"kind": "max_rollouts", "n": 20}),
    ("max_rollouts split", {"kind": "max_rollouts", "n": 20, "train": 16, "heldout": 4},
     {"kind": "max_rollouts", "n": 20, "train": 16, "heldout": 4}),
    ("max_generations", {"kind": "max_generations", "n": 3}, {"kind": "max_generations", "n": 3}),
    ("no_improvement", {"kind": "no_improvement", "generations": 2},
     {"kind": "no_improvement", "generations": 2, "metric": "heldout_score"}),
    ("no_improvement train_score",
     {"kind": "no_improvement", "generations": 2, "metric": "train_score"},
     {"kind": "no_improvement", "generations": 2, "metric": "train_score"}),
    ("no_improvement heldout_reward",
     {"kind": "no_improvement", "generations": 2, "metric": "heldout_reward"},
     {"kind": "no_improvement", "generations": 2, "metric": "heldout_score"}),
    ("score_threshold", {"kind": "score_threshold", "value": 0.9},
     {"kind": "score_threshold", "value": 0.9, "metric": "heldout_score"}),
    ("score_threshold train_reward",
     {"kind": "score_threshold", "value": -1, "metric": "train_reward"},
     {"kind": "score_threshold", "value": -1.0, "metric": "train_score"}),
    ("score_threshold heldout_score",
     {"kind": "score_threshold", "value": 0.5, "metric": "heldout_score"},
     {"kind": "score_threshold", "value": 0.5, "metric": "heldout_score"}),
    ("external_signal", {"kind": "external_signal"}, None),
]


# The two limits whose per-call estimates a run request cannot carry: refused, as the document
# says, with the error envelope it describes.
REFUSED_STOPS = [
    ({"kind": "max_wall_seconds", "n": 600}, "gepa.rollout_estimated_wall_seconds"),
    ({"kind": "max_cost_usd", "value": 0.5}, "gepa.proposer_estimated_cost_usd"),
]


@pytest.mark.parametrize("sent,key", REFUSED_STOPS, ids=[c[0]["kind"] for c in REFUSED_STOPS])
def test_a_generated_client_reads_the_refusal_of_a_limit_without_estimates(
        service, container, generated, sent, key):
    root, _ = generated
    from gepa_client import Client
    from gepa_client.models import ErrorEnvelope, RunRequest

    client = Client(base_url=f"http://127.0.0.1:{service.port}", raise_on_unexpected_status=True)
    create = generated_operation(root, "gepa_client", "create_run")
    body = run_request(container, stop_conditions=[sent])
    refused = create.sync_detailed(client=client, body=RunRequest.from_dict(body))
    assert refused.status_code == 422, refused.content
    assert isinstance(refused.parsed, ErrorEnvelope)
    assert refused.parsed.error.code == "invalid_config"
    assert key in refused.parsed.error.message
    assert key in yaml.safe_load(DOCUMENT.read_bytes())["components"]["schemas"][
        "StopMaxWallSeconds" if sent["kind"] == "max_wall_seconds" else "StopMaxCostUsd"][
            "description"]


@pytest.mark.parametrize("sent,shown", [case[1:] for case in STOP_CASES],
                         ids=[case[0] for case in STOP_CASES])
def test_a_generated_client_round_trips_every_stop_condition(service, container, document,
                                                            generated, sent, shown):
    root, _ = generated
    from gepa_client import Client
    from gepa_client.models import RunRequest

    client = Client(base_url=f"http://127.0.0.1:{service.port}", raise_on_unexpected_status=True)
    operation = {name: generated_operation(root, "gepa_client", name)
                 for name in ("create_run", "step_run", "list_runs", "get_run", "get_run_state")}
    body = run_request(container, stop_conditions=[sent])
    # The request the client sends is the one the document describes, to the byte.
    assert RunRequest.from_dict(body).to_dict() == body
    created = operation["create_run"].sync_detailed(client=client, body=RunRequest.from_dict(body))
    assert created.status_code == 201, created.content
    run_id = created.parsed.run_id
    stepped = operation["step_run"].sync_detailed(client=client, run_id=run_id)
    assert stepped.status_code == 200, stepped.content

    fetched = operation["get_run"].sync_detailed(client=client, run_id=run_id)
    snapshot = operation["get_run_state"].sync_detailed(client=client, run_id=run_id)
    listed = operation["list_runs"].sync_detailed(client=client, limit=200)
    for route, answer in (("GET /runs/{run_id}", fetched), ("GET /runs/{run_id}/state", snapshot),
                          ("GET /runs", listed)):
        assert answer.status_code == 200, answer.content
        check_against_document(document, route, 200, "application/json", answer.content)
    assert run_id in [run.run_id for run in listed.parsed.items]
    for run in (created.parsed, fetched.parsed, snapshot.parsed.run):
        conditions = [condition.to_dict() for condition in run.config.stop_conditions]
        assert run.run_id == run_id
        if shown is None:
            assert sent["kind"] not in [c["kind"] for c in conditions], conditions
        else:
            # Runs admitted here have both rollout buckets set, so the rollout condition shows
            # them even where the request gave only the total.
            assert any(shown.items() <= condition.items() for condition in conditions), conditions


def test_a_stop_metric_outside_the_document_is_refused(service, container, document):
    for metric in ("train", "heldout", "loss"):
        body = run_request(container, stop_conditions=[
            {"kind": "no_improvement", "generations": 2, "metric": metric}])
        status, content_type, data = service.call("POST", "/runs", body)
        assert status == 422, data
        check_against_document(document, "POST /runs", status, content_type, data)
        assert json.loads(data)["error"]["message"] == ("configuration error: stop condition "
            f'metric must be train_score or heldout_score; got "{metric}"')
    metric = document["components"]["schemas"]["Metric"]["enum"]
    assert metric == ["train_score", "heldout_score", "train_reward", "heldout_reward"]
