#!/usr/bin/env python3
"""What a finished run stores, per rollout: by workspace table and by file of its run directory.

Reads a run directory kept by a road run (`bench/road_figures.py CASE --keep` prints its "work"
folder; the run directory is WORK/runs/e2e) and prints one JSON line: the rollouts (the rows
of its rollouts table, which counts cached answers too, or --rollouts: road_figures.py divides
by the rollouts the container completed), then kB per rollout for each workspace.sqlite table with its indexes (SQLite's dbstat
pages, so free pages are not counted), for each top-level file or folder of the run directory,
and for the request cache. Figures are printed, never judged.

Usage: .venv/bin/python bench/road_storage.py RUN_DIR [--top 12] [--rollouts N]
"""
import argparse
import json
import pathlib
import sqlite3


def rollouts_of(run_dir):
    with sqlite3.connect(f"file:{run_dir / 'workspace.sqlite'}?mode=ro", uri=True) as connection:
        return connection.execute("SELECT COUNT(*) FROM rollouts").fetchone()[0]


def table_bytes(database):
    """Bytes in use by each table, its indexes folded in (dbstat's per-page figures)."""
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        owners = dict(connection.execute(
            "SELECT name, tbl_name FROM sqlite_master WHERE type IN ('table', 'index')"))
        used = {}
        for name, bytes_used in connection.execute(
                "SELECT name, SUM(pgsize - unused) FROM dbstat GROUP BY name"):
            owner = owners.get(name, name)
            used[owner] = used.get(owner, 0) + bytes_used
    return used


def tree_bytes(path):
    if path.is_file():
        return path.stat().st_size
    return sum(entry.stat().st_size for entry in path.rglob("*") if entry.is_file())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("run_dir", type=pathlib.Path)
    parser.add_argument("--top", type=int, default=12)
    parser.add_argument("--rollouts", type=int, default=None)
    options = parser.parse_args()
    run_dir = options.run_dir
    rollouts = options.rollouts or rollouts_of(run_dir)

    def per_rollout(figures):
        ranked = sorted(figures.items(), key=lambda item: -item[1])
        shown = {name: round(size / 1000 / rollouts, 2) for name, size in ranked[:options.top]}
        rest = sum(size for _, size in ranked[options.top:])
        if rest:
            shown["(the rest)"] = round(rest / 1000 / rollouts, 2)
        return shown

    files = {entry.name: tree_bytes(entry) for entry in run_dir.iterdir()}
    row = {"rollouts": rollouts,
           "workspace_tables_kb": per_rollout(table_bytes(run_dir / "workspace.sqlite")),
           "run_dir_files_kb": per_rollout(files)}
    cache = run_dir / "request_cache.sqlite"
    if not cache.exists():
        cache = run_dir.parent.parent / "cache.sqlite"
    if cache.exists():
        row["request_cache_kb"] = round(tree_bytes(cache) / 1000 / rollouts, 2)
    print(json.dumps(row))


if __name__ == "__main__":
    main()
