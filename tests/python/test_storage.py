"""The module's storage functions on a fixture root of run directories."""

import inspect
import json
import os
import pathlib

import pytest

import tavro_optimizers._tavro_optimizers as m


def write(path: pathlib.Path, size: int = 0, text: str | None = None) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if text is not None else b"x" * size)
    return path


@pytest.fixture
def root(tmp_path):
    """runs/ holding a finished run with reclaimable files, a run still going, and a partial."""
    runs = tmp_path / "runs"
    done = runs / "run_done"
    write(done / "result_manifest.json", text='{"status": "succeeded"}')
    write(done / "proposer_workspaces" / "p1" / ".codex_home" / "auth.json", 100)
    write(done / "rollout_traces" / "t.json", 50)
    write(done / "request_cache.sqlite", 30)
    write(done / "request_cache.sqlite-wal", 7)
    write(runs / "run_live" / "events.jsonl", 10)
    write(runs / "run_registry.jsonl",
          text='{"run_id": "run_live", "status": "started"}\n')
    write(runs / "cache.sqlite.partial_9", 5)
    (tmp_path / "outside").mkdir()
    write(tmp_path / "outside" / "keep", 9)
    os.symlink(tmp_path / "outside", done / "proposer_workspaces" / "p1" / ".codex_home" / "out")
    return runs


def tree(path: pathlib.Path) -> dict:
    return {str(p.relative_to(path)): (p.is_symlink(), p.is_file() and p.stat().st_size)
            for p in sorted(path.rglob("*"))}


def unchanged(path: pathlib.Path, before: dict) -> bool:
    """Whether the tree is as it was, but for the "-shm" index SQLite adds beside a database
    with a write-ahead log for any reader, a read-only one included."""
    after = {k: v for k, v in tree(path).items() if k in before or not k.endswith("-shm")}
    return after == before


SIGNATURES = {
    "gepa_inspect_run_storage": "(run_dir, run_id=None, terminal=None)",
    "gepa_inspect_run_storage_summary": "(run_dir, run_id=None, terminal=None)",
    "gepa_workspace_storage_health": "(roots, run_warn_bytes=None, root_warn_bytes=None, "
    "stale_partial_warn_bytes=None, partial_stale_after_seconds=None)",
    "gepa_compact_run_storage": "(run_dir, run_id=None, profile='compact', dry_run=True)",
    "gepa_delete_run_storage": "(run_dir, dry_run=True)",
}


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(m, name))) == signature


def test_inspection_and_summary(root):
    before = tree(root.parent)
    report = m.gepa_inspect_run_storage(str(root / "run_done"))
    assert report["schema"] == "tavro.optimizer.run_storage_report.v1"
    assert report["terminal"] is True
    assert (report["terminal_status"], report["terminal_source"]) == ("succeeded", "result_manifest")
    assert report["generated_runtime"]["bytes"] == 100
    assert report["reclaimable_bytes"] == 180
    assert report["recommendation"]["profile"] == "minimal"
    assert report["run_id"] is None
    assert report["top_files"][0]["relative_path"] == "proposer_workspaces/p1/.codex_home/auth.json"
    assert report["checkpoint_compaction"]["missing_workspace"] is True

    live = m.gepa_inspect_run_storage_summary(str(root / "run_live"), run_id=None, terminal=None)
    assert live["schema"] == "tavro.optimizer.run_storage_summary.v1"
    assert (live["terminal_status"], live["terminal"]) == ("started", False)
    assert live["safe_actions"] == ["inspect"]
    forced = m.gepa_inspect_run_storage_summary(str(root / "run_live"), "x", True)
    assert (forced["run_id"], forced["terminal_source"]) == ("x", "caller")
    assert unchanged(root.parent, before), "inspection writes nothing"


def test_health(root):
    report = m.gepa_workspace_storage_health([str(root), str(root / "missing")])
    assert report["thresholds"] == {"run_warn_bytes": 5368709120, "root_warn_bytes": 21474836480,
                                    "stale_partial_warn_bytes": 2147483648,
                                    "partial_stale_after_seconds": 7200}
    assert report["alerts"] == []
    first = report["roots"][0]
    assert [run["run_id"] for run in first["runs"]] == ["run_done", "run_live"]
    assert first["terminal_run_count"] == 1
    assert first["partials"][0]["owner_hint"] == "cache.sqlite"
    assert report["summary"]["root_count"] == 2
    assert report["roots"][1]["exists"] is False

    same = m.gepa_workspace_storage_health((str(root), str(root / "missing")), None, None, None, None)
    assert same["thresholds"] == report["thresholds"]
    alerted = m.gepa_workspace_storage_health([str(root)], run_warn_bytes=1, root_warn_bytes=1,
                                              stale_partial_warn_bytes=0,
                                              partial_stale_after_seconds=-10)
    assert [a["kind"] for a in alerted["alerts"]] == [
        "run_storage_high", "run_storage_high", "root_storage_high", "stale_partial_storage_high"]


def test_compaction_dry_run_then_real(root):
    run = root / "run_done"
    before = tree(root.parent)
    dry = m.gepa_compact_run_storage(str(run), profile="minimal")
    assert dry["dry_run"] is True
    assert unchanged(root.parent, before), "a dry run writes nothing"
    assert [pathlib.Path(p["path"]).name for p in dry["removed_paths"]] == [
        ".codex_home", "request_cache.sqlite", "request_cache.sqlite-wal", "rollout_traces"]

    real = m.gepa_compact_run_storage(str(run), "run_done", "minimal", False)
    assert real["removed_paths"] == dry["removed_paths"]
    assert real["actual_reclaim_bytes"] == 187
    assert not (run / "rollout_traces").exists()
    assert (root.parent / "outside" / "keep").stat().st_size == 9
    manifest_text = (run / "compaction_manifest.json").read_text()
    assert manifest_text == json.dumps(real, indent=2, sort_keys=True) + "\n"
    summary = m.gepa_inspect_run_storage_summary(str(run))
    assert summary["compaction_manifest"]["profile"] == "minimal"
    assert summary["compaction_manifest"]["actual_reclaim_bytes"] == 187


def test_deletion(root):
    run = root / "run_done"
    size = sum(p.stat().st_size for p in run.rglob("*") if p.is_file() and not p.is_symlink())
    dry = m.gepa_delete_run_storage(str(run))
    assert dry == {"schema": "tavro.optimizer.storage_delete.v1", "run_dir": str(run),
                   "dry_run": True, "bytes": size, "deleted": False}
    assert run.exists()
    real = m.gepa_delete_run_storage(str(run), dry_run=False)
    assert real["deleted"] is True and not run.exists()
    assert (root.parent / "outside" / "keep").exists()
    with pytest.raises(m.ConfigError, match="refusing to delete"):
        m.gepa_delete_run_storage(str(root / "run_live"), False)
    assert (root / "run_live").exists()


@pytest.mark.parametrize("call,error", [
    (lambda r: m.gepa_compact_run_storage(r, profile="Compact"), m.ConfigError),
    (lambda r: m.gepa_workspace_storage_health(r), TypeError),
    (lambda r: m.gepa_workspace_storage_health([r], run_warn_bytes=-1), OverflowError),
    (lambda r: m.gepa_workspace_storage_health([r], partial_stale_after_seconds=2**63), OverflowError),
    (lambda r: m.gepa_workspace_storage_health([r], root_warn_bytes="1"), TypeError),
    (lambda r: m.gepa_workspace_storage_health([1]), TypeError),
    (lambda r: m.gepa_inspect_run_storage(pathlib.Path(r)), TypeError),
    (lambda r: m.gepa_inspect_run_storage(r, terminal=1), TypeError),
    (lambda r: m.gepa_inspect_run_storage(r, run_id=3), TypeError),
    (lambda r: m.gepa_compact_run_storage(r, dry_run=None), TypeError),
    (lambda r: m.gepa_compact_run_storage(r, profile=None), TypeError),
    (lambda r: m.gepa_delete_run_storage(r, dry_run="no"), TypeError),
    (lambda r: m.gepa_delete_run_storage(), TypeError),
])
def test_argument_and_engine_errors(root, call, error):
    before = tree(root.parent)
    with pytest.raises(error) as caught:
        call(str(root / "run_done"))
    if error is m.ConfigError:
        assert 'unknown storage maintenance profile "Compact"' in str(caught.value)
    assert tree(root.parent) == before


def test_io_errors_name_the_path(root):
    write(root / "odd" / "proposer_workspaces", 3)
    with pytest.raises(m.OptimizerIoError, match="proposer_workspaces"):
        m.gepa_inspect_run_storage(str(root / "odd"))
    write(root / "bad" / "result_manifest.json", text="{nope")
    with pytest.raises(m.OptimizerJsonError):
        m.gepa_inspect_run_storage_summary(str(root / "bad"))
