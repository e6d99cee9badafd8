"""Whole runs of the pipelined modes from Python, against the fake task container and the fake
chat-completions model."""

import json
import pathlib

import pytest

from tavro_optimizers import GepaRun
from test_runs import peers, run_config  # noqa: F401  (the shared fixtures)


@pytest.mark.parametrize("mode", ["async_pipelined", "quorvane"])
def test_pipelined_run_completes_with_the_result_files_of_a_serial_run(run_config, mode):
    path = run_config(run_id=f"py-{mode}", extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n')
    result = GepaRun.from_toml(str(path)).execute()
    manifest = json.loads(pathlib.Path(result.manifest_path).read_text())
    assert manifest["best_candidate"] == result.best_candidate
    for key in ("event_feed_path", "candidate_registry_path", "frontier_path", "score_chart_path"):
        assert pathlib.Path(getattr(result, key)).exists(), key
    assert "Always address" in json.dumps(result.best_candidate)
    types = [json.loads(line)["type"]
             for line in pathlib.Path(result.event_feed_path).read_text().splitlines()]
    assert types.count("rollout.chunk.started") == types.count("rollout.chunk.finished") > 0
    assert types[-1] == "gepa.run.finished"
