"""A run executed by a running service, read through every read route while it runs and after it
ends, and steered over its WebSocket stream (pause, resume, cancel). The service, the fake task
container and the fake agent are the ones of test_service_scheduling."""

import http.client
import json
import os
import time

import pytest
import yaml
from websockets.sync.client import connect

from test_service_openapi import DOCUMENT, check_against_document, schema_validator
from test_service_scheduling import Service, create, fakes, run_request  # noqa: F401


@pytest.fixture()
def service(tmp_path):
    running = Service(tmp_path)
    yield running
    running.close()


def get(service, path):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def get_json(service, path):
    status, _, body = get(service, path)
    return status, json.loads(body)


RUN_ROUTES = ["", "/state", "/stats", "/events", "/optimizer-events", "/timings", "/limits", "/storage",
              "/candidates", "/candidate-seed-rewards"]


def read_everything(service, run_id):
    """Every read route of the run answers 200; returns the candidate list."""
    status, listing = get_json(service, "/runs")
    assert status == 200 and run_id in [run["run_id"] for run in listing["items"]], listing
    for suffix in RUN_ROUTES:
        status, body = get_json(service, f"/runs/{run_id}{suffix}")
        assert status == 200, (suffix, body)
    status, candidates = get_json(service, f"/runs/{run_id}/candidates")
    for candidate in candidates["items"]:
        base = f"/runs/{run_id}/candidates/{candidate['candidate_id']}"
        for suffix in ("", "/rollouts", "/seed-rewards"):
            status, body = get_json(service, base + suffix)
            assert status == 200, (suffix, body)
    return candidates["items"]


def test_a_run_is_readable_through_every_route_while_it_runs_and_after_it_ends(service, fakes, tmp_path):  # noqa: F811
    run_id = create(service, run_request(fakes, tmp_path))
    deadline = time.monotonic() + 120
    while service.cursor_phase(run_id) is None and time.monotonic() < deadline:
        time.sleep(0.05)
    read_everything(service, run_id)

    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    candidates = read_everything(service, run_id)
    assert candidates
    status, run = get_json(service, f"/runs/{run_id}")
    assert run["status"] == "succeeded"

    status, rollouts = get_json(service, f"/runs/{run_id}/candidates/{candidates[0]['candidate_id']}/rollouts")
    assert status == 200 and rollouts["items"], rollouts
    rollout_id = rollouts["items"][0]["rollout_id"]
    status, rollout = get_json(service, f"/runs/{run_id}/rollouts/{rollout_id}?include=trajectory")
    assert status == 200, rollout

    status, content_type, body = get(service, f"/runs/{run_id}/artifacts/result_manifest.json")
    assert status == 200 and content_type.startswith("application/json"), (status, body[:200])
    assert row["best_candidate_id"] in json.dumps(json.loads(body))


def receive_status(ws, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = json.loads(ws.recv(timeout=deadline - time.monotonic()))
        if message["type"] in ("status", "terminal") and predicate(message):
            return message
    raise AssertionError("no matching status message")


def test_pause_resume_and_cancel_over_the_stream(service, fakes, tmp_path):  # noqa: F811
    run_id = create(service, run_request(fakes, tmp_path, generations=3))
    service.wait_for(run_id, {"running"})
    with connect(f"ws://127.0.0.1:{service.port}/runs/{run_id}/ws") as ws:
        ws.send(json.dumps({"type": "subscribe", "kinds": ["*"]}))
        assert json.loads(ws.recv(timeout=10))["type"] == "subscribed"

        ws.send(json.dumps({"type": "pause", "timeout_seconds": 600}))
        receive_status(ws, lambda m: m.get("run", {}).get("status") == "paused")
        assert service.wait_for(run_id, {"paused"}, timeout=30)["status"] == "paused"

        ws.send(json.dumps({"type": "resume"}))
        receive_status(ws, lambda m: m.get("run", {}).get("status") in ("queued", "running"))
        service.wait_for(run_id, {"queued", "leased", "running"}, timeout=30)

        ws.send(json.dumps({"type": "cancel"}))
        terminal = receive_status(ws, lambda m: m["type"] == "terminal")
        assert terminal["run"]["status"] == "cancelled"
    assert service.wait_for(run_id, {"cancelled"}, timeout=30)["status"] == "cancelled"


def post(service, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    try:
        connection.request("POST", path, body=json.dumps(body or {}).encode(),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def watch(service, run_id, since=0):
    """Every frame of a stream subscribed to every kind, up to the terminal one."""
    frames = []
    with connect(f"ws://127.0.0.1:{service.port}/runs/{run_id}/ws") as ws:
        ws.send(json.dumps({"type": "subscribe", "kinds": ["*"], "since": since}))
        while not frames or json.loads(frames[-1])["type"] != "terminal":
            frames.append(ws.recv(timeout=120))
    return frames


def answers_of_a_finished_run(service, run_id):
    """(route in the document or None, status, content type, body) of every read, and of a control
    and a maintenance answer, of a finished run."""
    reads = [("GET /runs", "/runs"), ("GET /workspace", "/workspace"),
             ("GET /workspace/usage", "/workspace/usage"),
             ("GET /workspace/storage", "/workspace/storage"), (None, "/whoami")]
    for suffix in RUN_ROUTES:
        documented = suffix != "/candidate-seed-rewards"
        reads.append((f"GET /runs/{{run_id}}{suffix}" if documented else None,
                      f"/runs/{run_id}{suffix}"))
    status, candidates = get_json(service, f"/runs/{run_id}/candidates")
    for candidate in candidates["items"]:
        base = f"/runs/{run_id}/candidates/{candidate['candidate_id']}"
        reads += [("GET /runs/{run_id}/candidates/{candidate_id}", base),
                  ("GET /runs/{run_id}/candidates/{candidate_id}/rollouts", base + "/rollouts"),
                  (None, base + "/seed-rewards")]
        status, rollouts = get_json(service, base + "/rollouts")
        for rollout in rollouts["items"][:2]:
            path = f"/runs/{run_id}/rollouts/{rollout['rollout_id']}"
            reads += [("GET /runs/{run_id}/rollouts/{rollout_id}", path),
                      ("GET /runs/{run_id}/rollouts/{rollout_id}", path + "?include=trajectory")]
    answers = [(route, *get(service, path)) for route, path in reads]
    answers.append(("POST /runs/{run_id}/stop", *post(service, f"/runs/{run_id}/stop")))
    answers.append(("POST /runs/{run_id}/compact",
                    *post(service, f"/runs/{run_id}/compact", {"dry_run": True})))
    return answers


def test_every_answer_and_frame_of_a_run_matches_the_document_and_names_no_host_path(  # noqa: F811
        service, fakes, tmp_path):
    document = yaml.safe_load(DOCUMENT.read_bytes())
    run_id = create(service, run_request(fakes, tmp_path))
    live = watch(service, run_id)
    row = service.wait_for(run_id, {"completed", "failed", "cancelled"})
    assert row["status"] == "completed", row["error_json"]
    replay = watch(service, run_id, since=1)
    answers = answers_of_a_finished_run(service, run_id)

    homes = {str(service.home), os.path.realpath(service.home)}
    # The run's own records keep where its files are; only what clients see is relative.
    assert any(home in row["result_json"] for home in homes)
    for route, status, content_type, body in answers:
        assert status in (200, 202), (route, body[:500])
        text = body.decode()
        assert not any(home in text for home in homes), (route, text[:2000])
        if route:
            check_against_document(document, route, status, content_type, body)
    events = schema_validator(document, "Event")
    for frame in live + replay:
        assert not any(home in frame for home in homes), frame[:2000]
        message = json.loads(frame)
        if message["type"] == "event":
            events.validate(message)
    assert any(json.loads(f)["type"] == "event" and json.loads(f)["kind"] == "proposer.completed"
               for f in live), "the stream carried no proposer event"
