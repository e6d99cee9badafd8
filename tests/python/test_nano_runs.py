"""A whole serial run whose proposer takes the pooled road, against the fake task container and
the fake app-server: the rounds share one app-server child, and none is left once the run ends."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

from tavro_optimizers import GepaRun

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
TRAIN = ["train-01", "train-02", "train-03", "train-04"]
HELDOUT = ["heldout-01", "heldout-02"]
TOKENS = {"access_token": "access-1", "id_token": "id-1", "refresh_token": "refresh-1",
          "account_id": "acct-1"}


@pytest.fixture(scope="module")
def container_url():
    process = subprocess.Popen(
        [sys.executable, str(FAKES / "fake_task_container.py"), "--exit-with-stdin"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    assert line and line[0] == "PORT", "the fake task container did not start"
    yield f"http://127.0.0.1:{line[1]}"
    process.stdin.close()
    process.wait(timeout=10)


def running(pid):
    """Whether the process exists and is not a zombie waiting to be reaped."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def write_config(tmp_path, container_url, pid_dir, max_turns):
    host = tmp_path / "host-codex"
    host.mkdir()
    (host / "auth.json").write_text(json.dumps({"tokens": TOKENS}))
    command = [sys.executable, str(FAKES / "fake_app_server.py"), "app-server",
               "--write-manifest", "--pid-dir", str(pid_dir),
               "--sentence", "Classify the sentiment as positive or negative; be concise."]
    path = tmp_path / "nano.toml"
    path.write_text(textwrap.dedent(f"""
        [run]
        run_id = "nano-run"
        output_dir = "{tmp_path}/runs"

        [container]
        url = "{container_url}"

        [taskset]
        train_split = "train"
        heldout_split = "heldout"
        train_ids = {json.dumps(TRAIN)}
        heldout_ids = {json.dumps(HELDOUT)}

        [candidate]
        target_modules = ["system_prompt"]

        [policy]
        enabled = false

        [proposer]
        backend = "codex_app_server"
        model = "gpt-5.4-mini"
        auth_mode = "chatgpt"
        copy_host_auth = true
        codex_home = "{host}"
        command = {json.dumps(command)}
        timeout_seconds = 60

        [proposer.nano_codex]
        enabled = true
        max_turns_per_session = {max_turns}

        [gepa]
        max_generations = 3
        minibatch_size = 2

        [gepa.task_pools]
        pareto = {json.dumps(TRAIN)}
        minibatch = {json.dumps(TRAIN)}
        reflection = {json.dumps(TRAIN)}
        heldout = {json.dumps(HELDOUT)}
    """))
    return path


@pytest.mark.parametrize("max_turns, children", [(16, 1), (2, 2)])
def test_pooled_serial_run_reuses_one_child_and_leaves_none(
        tmp_path, container_url, monkeypatch, max_turns, children):
    monkeypatch.setenv("GEPA_HOME", str(tmp_path / "gepa-home"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    pid_dir = tmp_path / "pids"
    pid_dir.mkdir()
    result = GepaRun.from_toml(str(write_config(tmp_path, container_url, pid_dir,
                                                max_turns))).execute()
    assert "Classify the sentiment" in json.dumps(result.best_candidate)

    receipts = sorted((tmp_path / "runs").rglob(".nano_codex/turns/*.json"))
    assert [r.name for r in receipts] == [f"nano-run-generation-00{g}.json" for g in (0, 1, 2)]
    loaded = [json.loads(r.read_text()) for r in receipts]
    # The turn limit alone decides when a round gets a new child.
    assert [r["session_reused"] for r in loaded] == \
        ([False, True, True] if max_turns > 3 else [False, True, False])
    assert len({r["session_id"] for r in loaded}) == 1
    assert all(r["mode"] == "live" and r["terminal_reason"] == "completed" for r in loaded)
    # A reused session's ids go on; a new one starts its own file in its round's workspace.
    for earlier, later in zip(loaded, loaded[1:]):
        expected = earlier["event_id_end"] + 1 if later["session_reused"] else 1
        assert later["event_id_start"] == expected
    assert loaded[0]["workspace_artifacts"]["proposal/manifest.json"]["schema_version"] == \
        "gepa_workspace_proposal_v3"

    pids = [int(p.name) for p in pid_dir.iterdir()]
    assert len(pids) == children
    assert not any(running(pid) for pid in pids)
    # The copied sign-in went with its child.
    assert not list((tmp_path / "runs").rglob(".codex_home"))
