"""Whole runs from Python against the fake task container and the fake chat-completions model."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tavro_optimizers import GepaRun, OptimizerIoError, TavroOptimizerError

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
KEY = "fake-chat-key-for-tests"
TRAIN = ["train-01", "train-02", "train-03", "train-04"]
HELDOUT = ["heldout-01", "heldout-02"]


def start_fake(script, *args):
    process = subprocess.Popen(
        [sys.executable, str(FAKES / script), "--exit-with-stdin", *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    assert line and line[0] == "PORT", f"{script} did not start"
    return process, f"http://127.0.0.1:{line[1]}"


@pytest.fixture(scope="module")
def peers():
    container, container_url = start_fake("fake_task_container.py")
    model, model_url = start_fake("fake_chat_server.py", "--key", KEY)
    yield container_url, model_url
    for process in (container, model):
        process.stdin.close()
        process.wait(timeout=10)


@pytest.fixture
def run_config(tmp_path, peers, monkeypatch):
    container_url, model_url = peers
    monkeypatch.setenv("TAVRO_TEST_CHAT_KEY", KEY)
    monkeypatch.setenv("GEPA_HOME", str(tmp_path / "gepa-home"))

    def write(run_id="py-run", extra="", container=None, model=None):
        path = tmp_path / f"{run_id}.toml"
        path.write_text(textwrap.dedent(f"""
            [run]
            run_id = "{run_id}"
            output_dir = "{tmp_path}/runs"

            [container]
            url = "{container or container_url}"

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
            backend = "chat_completions"
            provider = "openai"
            model = "fake-model"
            base_url = "{model or model_url}"
            api_key_env = "TAVRO_TEST_CHAT_KEY"
            auth_mode = "api_key"

            [gepa]
            max_generations = 2
            minibatch_size = 2

            [gepa.task_pools]
            pareto = {json.dumps(TRAIN)}
            minibatch = {json.dumps(TRAIN)}
            reflection = {json.dumps(TRAIN)}
            heldout = {json.dumps(HELDOUT)}
            {extra}
        """))
        return path

    return write


def test_complete_run_matches_its_manifest(run_config):
    result = GepaRun.from_toml(str(run_config())).execute()
    manifest = json.loads(pathlib.Path(result.manifest_path).read_text())
    as_dict = result.to_dict()
    for key in ("best_candidate", "event_feed_path", "score_chart_path", "workspace_db_path",
                "state_history"):
        assert as_dict[key] == manifest[key] == getattr(result, key)
    assert manifest["state_history"][-1]["to"] == "completed"
    assert result.to_dict() is not result.to_dict()
    assert all(pathlib.Path(ref["path"]).name for ref in result.artifact_refs)
    assert "Always address" in json.dumps(result.best_candidate)


def test_finished_run_storage_report_and_compaction(run_config):
    import tavro_optimizers as t

    result = GepaRun.from_toml(str(run_config(run_id="py-storage"))).execute()
    report_path = pathlib.Path(result.storage_report_path)
    text = report_path.read_text()
    report = json.loads(text)
    assert text == json.dumps(report, indent=2, sort_keys=True) + "\n"
    assert report["schema"] == "tavro.optimizer.run_storage_summary.v1"
    assert (report["terminal"], report["terminal_source"]) == (True, "caller")
    assert report["run_id"] == "py-storage"
    assert report["storage_report_path"] == str(report_path)
    assert isinstance(report["recorded_at_unix_seconds"], int)
    run_dir = report_path.parent
    assert report["bytes"] > 0 and report["run_dir"] == str(run_dir)

    dry = t.gepa_compact_run_storage(str(run_dir), "py-storage")
    real = t.gepa_compact_run_storage(str(run_dir), "py-storage", dry_run=False)
    assert dry["checkpoint_compaction"]["rewritten"] == real["checkpoint_compaction"]["rewritten"]
    assert (run_dir / "compaction_manifest.json").is_file()
    after = t.gepa_inspect_run_storage(str(run_dir), "py-storage")
    assert after["checkpoint_compaction"]["rewritten"] == 0
    assert after["compaction_manifest"]["profile"] == "compact"


def test_live_progress_lines_are_what_the_feed_replays(run_config, monkeypatch, capfd):
    from tavro_optimizers import events_replay

    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    capfd.readouterr()
    result = GepaRun.from_toml(str(run_config(run_id="progress"))).execute()
    live = capfd.readouterr().out.splitlines()
    replayed = events_replay(result.event_feed_path).splitlines()
    assert replayed[0] == "GEPA run progress"
    assert any(line.startswith("done best=") for line in replayed)
    assert "    GEPA score summary" in replayed
    # The live output is the replayed lines in order, with the running summaries between them.
    extra, at = [], 0
    for line in live:
        if at < len(replayed) and line == replayed[at]:
            at += 1
        else:
            extra.append(line)
    assert at == len(replayed)
    assert extra and all(line.startswith(("  rollout section done stage=", "  usage total="))
                         for line in extra)
    assert all("\x1b" not in line for line in live)


def test_a_cap_below_two_final_passes_warns_first_and_names_the_key_at_the_end(
        run_config, monkeypatch, capfd):
    from tavro_optimizers import RunFailedError

    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    path = run_config(run_id="short-cap")
    text = path.read_text().replace("minibatch_size = 2\n",
                                    "minibatch_size = 2\nmax_heldout_rollouts = 3\n", 1)
    path.write_text(text)
    capfd.readouterr()
    with pytest.raises(RunFailedError) as caught:
        GepaRun.from_toml(str(path)).execute()
    message = str(caught.value)
    assert "needed 4 heldout rollouts, 3 available" in message, message
    assert "raise gepa.max_heldout_rollouts to at least 4" in message, message
    lines = capfd.readouterr().out.splitlines()
    warning = next(i for i, line in enumerate(lines) if line.startswith("  warning: the heldout"))
    first_rollout = next(i for i, line in enumerate(lines)
                         if line.startswith(("  rollout section done", "  seed ")))
    assert warning < first_rollout
    assert "raise gepa.max_heldout_rollouts to at least 4" in lines[warning]


# The pricing cases of a run whose policy is disabled (the container serves its own model and
# reports tokens): what the container and the proposer report per call, the [gepa] lines, and the
# run's one cost figure, None where a part is priced by nobody.
COST_CASES = [
    ("nothing priced", None, None, "", None),
    ("priced proposer, unpriced rollouts", None, 0.01, "", None),
    ("unpriced proposer, priced rollouts", 0.001, None, "", None),
    ("both priced", 0.001, 0.01, "", "sum"),
    ("estimates price what reports nothing", None, None,
     "rollout_estimated_cost_usd = 0.002\nproposer_estimated_cost_usd = 0.02", "sum"),
    ("a cap with estimates lets the run propose", None, None,
     "max_cost_usd = 0.5\nrollout_estimated_cost_usd = 0.002\n"
     "proposer_estimated_cost_usd = 0.02", "sum"),
]


def cost_figure(line, name="cost="):
    return line.split(name, 1)[1].split()[0]


@pytest.mark.parametrize("rollout_cost,proposer_cost,gepa,total",
                         [case[1:] for case in COST_CASES], ids=[case[0] for case in COST_CASES])
def test_every_cost_figure_of_a_run_agrees(run_config, monkeypatch, capfd, rollout_cost,
                                           proposer_cost, gepa, total):
    def cost_args(cost):
        return [] if cost is None else ["--cost-usd", str(cost)]

    container, container_url = start_fake("fake_task_container.py", *cost_args(rollout_cost))
    model, model_url = start_fake("fake_chat_server.py", "--key", KEY, *cost_args(proposer_cost))
    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    try:
        capfd.readouterr()
        config = run_config(run_id="priced", container=container_url, model=model_url)
        text = config.read_text().replace("[gepa]\n", "[gepa]\n" + gepa + "\n", 1)
        config.write_text(text)
        result = GepaRun.from_toml(str(config)).execute()
    finally:
        for process in (container, model):
            process.stdin.close()
            process.wait(timeout=10)
    lines = capfd.readouterr().out.splitlines()
    done = next(line for line in lines if line.startswith("done best="))
    running = [line for line in lines if line.startswith("  usage total=")][-1]
    roles = {role: next(line for line in lines if line.startswith(f"  usage {role}:"))
             for role in ("policy", "proposer")}
    manifest = json.loads(pathlib.Path(result.manifest_path).read_text())
    proposer_calls = int(cost_figure(roles["proposer"], "calls="))
    assert proposer_calls >= 1, roles["proposer"]
    assert manifest["cost_usd"] == result.cost_usd
    if total is None:
        assert result.cost_usd is None
        assert result.to_dict()["cost_authority"] == {"source": "incomplete", "value": None}
        assert cost_figure(done) == cost_figure(running) == "unknown", (done, running)
        unpriced = "policy" if rollout_cost is None else "proposer"
        assert cost_figure(roles[unpriced]) == "unknown", roles
    else:
        assert result.cost_usd is not None and result.cost_usd > 0
        shown = f"${result.cost_usd:.4f}"
        assert cost_figure(done) == cost_figure(running) == shown, (done, running, shown)
        parts = [float(cost_figure(roles[role]).lstrip("$")) for role in ("policy", "proposer")]
        assert f"${sum(parts):.4f}" == shown, roles
        assert result.to_dict()["cost_authority"] == {"source": "manifest", "value": result.cost_usd}
    # A cap the run can price lets it propose (above: at least one proposer call) and never
    # stops it for a cost it cannot give.
    assert "unknown_cost" not in pathlib.Path(result.event_feed_path).read_text()


def test_a_cost_cap_that_nothing_prices_is_refused_before_any_rollout(run_config, monkeypatch):
    container, container_url = start_fake("fake_task_container.py")
    try:
        config = run_config(run_id="capped", container=container_url)
        config.write_text(config.read_text().replace("[gepa]\n", "[gepa]\nmax_cost_usd = 1.0\n", 1))
        with pytest.raises(TavroOptimizerError) as refused:
            GepaRun.from_toml(str(config)).execute()
        assert "gepa.proposer_estimated_cost_usd" in str(refused.value)
        import urllib.request
        with urllib.request.urlopen(container_url + "/__requests", timeout=10) as answer:
            served = json.loads(answer.read())
        assert not [r for r in served if "rollout" in json.dumps(r)], served
    finally:
        container.stdin.close()
        container.wait(timeout=10)


def test_progress_goes_through_sys_stdout(run_config, monkeypatch, capfd):
    import io

    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    stream = io.StringIO()
    path = run_config(run_id="notebook")
    capfd.readouterr()
    with monkeypatch.context() as patched:
        patched.setattr(sys, "stdout", stream)
        GepaRun.from_toml(str(path)).execute()
    lines = stream.getvalue().splitlines()
    assert lines[0] == "GEPA run notebook" and any(line.startswith("done best=") for line in lines)
    # The process's own descriptors saw none of it.
    assert capfd.readouterr() == ("", "")


def test_a_missing_proposer_key_fails_at_the_start_naming_it_and_prints_nothing(
        run_config, monkeypatch, capfd):
    from tavro_optimizers import ProposerError

    monkeypatch.delenv("TAVRO_OPTIMIZERS_TERMINAL", raising=False)
    for value in (None, "  "):
        run_id = f"no-key-{'unset' if value is None else 'blank'}"
        path = run_config(run_id=run_id)
        path.write_text(path.read_text().replace('api_key_env = "TAVRO_TEST_CHAT_KEY"',
                                                 'api_key_env = "NO_SUCH_KEY_VAR"'))
        if value is None:
            monkeypatch.delenv("NO_SUCH_KEY_VAR", raising=False)
        else:
            monkeypatch.setenv("NO_SUCH_KEY_VAR", value)
        capfd.readouterr()
        with pytest.raises(ProposerError, match="requires non-empty NO_SUCH_KEY_VAR"):
            GepaRun.from_toml(str(path)).execute()
        assert capfd.readouterr() == ("", "")
        feed = path.parent / "runs" / run_id / "events.jsonl"
        assert not feed.exists() or "rollout" not in feed.read_text()


def served(url):
    """What a fake has served: the container's requests, or the model's chat calls."""
    import urllib.request

    with urllib.request.urlopen(url + "/__requests", timeout=10) as answer:
        value = json.loads(answer.read())
    return value["requests"] if isinstance(value, dict) else value


NO_NAMESPACES = ("bwrap: No permissions to create a new namespace, likely because the kernel "
                 "does not allow non-privileged user namespaces.")


def agent_proposer(text):
    return text.replace('backend = "chat_completions"', 'backend = "codex_app_server"')


@pytest.mark.parametrize("case", ["no-codex", "bwrap-cannot-sandbox", "key-refused",
                                  "cap-below-one-pass"])
def test_errors_a_user_can_mend_come_before_any_rollout_or_model_call(
        run_config, peers, tmp_path, monkeypatch, case):
    from tavro_optimizers import ConfigError, ProposerError

    container_url, model_url = peers
    monkeypatch.delenv("TAVRO_OPTIMIZERS_TERMINAL", raising=False)
    path = run_config(run_id=f"early-{case}")
    text = path.read_text()
    bin_dir = tmp_path / f"bin-{case}"
    bin_dir.mkdir()
    if case == "no-codex":
        text = agent_proposer(text)
        monkeypatch.setenv("PATH", str(bin_dir))
        error, expected = ConfigError, r'"codex" is not found on the PATH'
    elif case == "bwrap-cannot-sandbox":
        # As on a host or container without unprivileged namespaces: bwrap is there, but makes
        # no sandbox.
        text = agent_proposer(text)
        (bin_dir / "codex").write_text("#!/bin/sh\nexit 1\n")
        (bin_dir / "bwrap").write_text(f"#!/bin/sh\necho '{NO_NAMESPACES}' >&2\nexit 1\n")
        for tool in ("codex", "bwrap"):
            (bin_dir / tool).chmod(0o755)
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        error, expected = ConfigError, "exited with exit status: 1: " + NO_NAMESPACES
    elif case == "key-refused":
        monkeypatch.setenv("TAVRO_TEST_CHAT_KEY", "a-key-the-provider-refuses")
        error = ProposerError
        expected = (r"chat-completions proposer \(openai\) was refused with status 401 "
                    r"Unauthorized, which no resend mends; check the API key in TAVRO_TEST_CHAT_KEY")
    else:
        text = text.replace("minibatch_size = 2\n", "minibatch_size = 2\nmax_heldout_rollouts = 1\n", 1)
        error = ConfigError
        expected = "gepa.max_heldout_rollouts is 1, below one pass over the 2 heldout tasks"
    path.write_text(text)
    rollouts_before = sum("rollout" in r["path"] for r in served(container_url))
    calls_before = len(served(model_url))
    with pytest.raises(error, match=expected) as refused:
        GepaRun.from_toml(str(path)).execute()
    assert "a-key-the-provider-refuses" not in str(refused.value)
    assert sum("rollout" in r["path"] for r in served(container_url)) == rollouts_before
    assert len(served(model_url)) == calls_before


def test_a_budget_warning_reaches_pythons_warnings_when_progress_is_off(run_config, monkeypatch,
                                                                        capfd):
    from tavro_optimizers import RunFailedError

    monkeypatch.delenv("TAVRO_OPTIMIZERS_TERMINAL", raising=False)
    path = run_config(run_id="quiet-short-cap")
    path.write_text(path.read_text().replace(
        "minibatch_size = 2\n", "minibatch_size = 2\nmax_heldout_rollouts = 3\n", 1))
    with pytest.warns(UserWarning) as warned, pytest.raises(RunFailedError):
        GepaRun.from_toml(str(path)).execute()
    texts = [str(w.message) for w in warned if issubclass(w.category, UserWarning)]
    assert texts == ["the heldout stage needs 4 rollouts for an improved candidate (2 x 2 heldout "
                     "tasks) but the rollout caps leave it at most 3: an improved run would fail "
                     "at its end; raise gepa.max_heldout_rollouts to at least 4"], texts
    # With progress on, the progress line carries it instead, once.
    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    path = run_config(run_id="loud-short-cap")
    path.write_text(path.read_text().replace(
        "minibatch_size = 2\n", "minibatch_size = 2\nmax_heldout_rollouts = 3\n", 1))
    import warnings

    with warnings.catch_warnings(record=True) as caught, pytest.raises(RunFailedError):
        warnings.simplefilter("always")
        GepaRun.from_toml(str(path)).execute()
    assert not [w for w in caught if "heldout stage" in str(w.message)]
    assert any(line.startswith("  warning: the heldout") for line in capfd.readouterr().out.splitlines())


class TerminalStream:
    """A stream that says it is a terminal, as a console's sys.stdout does."""

    def __init__(self):
        import io

        self.buffer = io.StringIO()

    def write(self, text):
        return self.buffer.write(text)

    def flush(self):
        pass

    def isatty(self):
        return True


@pytest.mark.parametrize("terminal,no_color,coloured", [
    (False, False, False),  # a notebook, a file, a pipe into tee
    (True, False, True),
    (True, True, False),
])
def test_colour_codes_only_on_a_terminal(run_config, monkeypatch, terminal, no_color, coloured):
    import io

    monkeypatch.setenv("TAVRO_OPTIMIZERS_TERMINAL", "1")
    if no_color:
        monkeypatch.setenv("NO_COLOR", "1")
    else:
        monkeypatch.delenv("NO_COLOR", raising=False)
    stream = TerminalStream() if terminal else io.StringIO()
    path = run_config(run_id=f"colour-{terminal}-{no_color}")
    with monkeypatch.context() as patched:
        patched.setattr(sys, "stdout", stream)
        GepaRun.from_toml(str(path)).execute()
    text = (stream.buffer if terminal else stream).getvalue()
    assert "GEPA score summary" in text
    assert ("\x1b[" in text) == coloured


def test_missing_configuration_file_raises_io_error(tmp_path):
    with pytest.raises(OptimizerIoError):
        GepaRun.from_toml(str(tmp_path / "absent.toml")).execute()


def test_unreachable_container_raises_the_engine_error(run_config):
    path = run_config(run_id="unreachable", container="http://127.0.0.1:1")
    with pytest.raises(TavroOptimizerError):
        GepaRun.from_toml(str(path)).execute()


def test_a_failed_agent_round_names_its_own_error(run_config, monkeypatch, capfd):
    monkeypatch.delenv("TAVRO_OPTIMIZERS_TERMINAL", raising=False)
    path = run_config(run_id="py-agent-missing")
    path.write_text(path.read_text().replace(
        'backend = "chat_completions"',
        'backend = "codex_app_server"\ncommand = ["/nonexistent/agent-command", "app-server"]'))
    with pytest.raises(TavroOptimizerError) as failed:
        GepaRun.from_toml(str(path)).execute()
    # Refused before the first rollout, naming the command that cannot be started.
    assert "/nonexistent/agent-command" in str(failed.value), str(failed.value)
    # With progress off nothing reaches the process's streams: the error says it all.
    assert capfd.readouterr().err == ""


def test_two_threads_run_two_runs(run_config):
    paths = [run_config(run_id=f"thread-{i}") for i in range(2)]
    results, errors = {}, []

    def run(path):
        try:
            results[path] = GepaRun.from_toml(str(path)).execute()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(path,)) for path in paths]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert len({results[p].manifest_path for p in paths}) == 2


CHILD = """
import sys
from tavro_optimizers import GepaRun
try:
    GepaRun.from_toml(sys.argv[1]).execute()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
"""


def run_child(path, env):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_events(feed, count, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if feed.exists() and len(feed.read_text().splitlines()) >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"{feed} never reached {count} events")


@pytest.mark.parametrize(
    "stop,after_events",
    [(signal.SIGINT, 12), (signal.SIGINT, 40), (signal.SIGINT, 75),
     (signal.SIGKILL, 12), (signal.SIGKILL, 40), (signal.SIGKILL, 75)],
    ids=["sigint-seed", "sigint-proposer", "sigint-heldout",
         "sigkill-seed", "sigkill-proposer", "sigkill-heldout"])
def test_stopped_run_resumes_to_the_same_best_candidate(run_config, tmp_path, stop, after_events):
    reference = GepaRun.from_toml(str(run_config(run_id="reference"))).execute()
    path = run_config(run_id=f"stopped-{stop.name.lower()}-{after_events}")
    feed = tmp_path / "runs" / path.stem / "events.jsonl"
    child = run_child(path, dict(os.environ))
    wait_for_events(feed, after_events)
    child.send_signal(stop)
    out, _ = child.communicate(timeout=60)
    if stop == signal.SIGINT:
        assert child.returncode == 3 and "interrupted" in out
    resumed = GepaRun.from_toml(str(path)).execute()
    # The same candidate (its frames name their own run's files).
    for key in ("candidate_id", "payload", "train_reward", "heldout_reward"):
        assert resumed.best_candidate[key] == reference.best_candidate[key]
    events = [json.loads(line) for line in feed.read_text().splitlines()]
    sequences = [event["sequence_number"] for event in events]
    assert len(sequences) == len(set(sequences))
    # A resume after rollouts says where it took the run up, with the rollouts done before it.
    resumes = [i for i, event in enumerate(events) if event["type"] == "gepa.run.resumed"]
    assert len(resumes) <= 1
    for at in resumes:
        done = events[at]["fields"]["rollout_count"]
        assert done > 0
        assert events[at]["fields"]["usage_so_far"]["policy_rollouts"] <= done
