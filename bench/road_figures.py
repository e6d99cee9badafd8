#!/usr/bin/env python3
"""The engine's figures on the road users take: whole runs of ../shared/road/run_road.py.

Runs each named case against the road's two independent peers (the task container and the
chat-completions model) with the module of this checkout's .venv (or --python), and prints one
row per case: rollouts, the engine child's CPU per rollout and of the run's end, its peak RSS,
workspace.sqlite per rollout and its free pages, the run directory at rest and at its largest
during the run's end (its database files sampled every 20 ms), syncs per engine step,
the overhead over the peers' busy time, the proposer requests and the stop the run reports.

Syncs and the end's CPU come from a small preloaded library built here (cc, on the fly): it counts
fsync, fdatasync and syncfs (the time in syncs is each sync's own: syncs made together on several
threads count their time each) and notes the process's CPU time at each, so the CPU after the
last "heldout.completed" event (the run's end: registry, result files, compaction, reclaim) is
read off the last note before it. Engine steps are the run's cursor checkpoints.

Usage: .venv/bin/python bench/road_figures.py [case ...] [--road DIR] [--python PY] [--keep]
                              [--work-root DIR] [--large-rollouts [--large-seed-bytes 2500]]
(a release tree's module: link python/tavro_optimizers/* and the built _tavro_optimizers*.so
into build/release/python/tavro_optimizers, as the sanitized build does, and run with
PYTHONPATH=build/release/python; a relative PYTHONPATH is made absolute for the engine child)
  growth:N                 --vary, peers answering at once, N generations (2 ~ 130 rollouts,
                           27 ~ 1,000, 107 ~ 3,000, 376 ~ 10,000, 750 ~ 20,000)
  latency                  50 ms rollouts, 500 ms proposer, 4 generations
  latency-1s               1 s rollouts, 5 s proposer, 3 generations
  pipelined:MODE:R:P       --vary, 36 generations, 8 rollout workers, R ms rollouts, P ms proposer;
                           adds the run's schedule (bench/road_schedule.py): the rate while
                           rollouts are in flight, the time with none in flight by what it went
                           to, and the bound the run's dependencies allow under the mode's rules
  threshold:MODE[:R:P]     time to a good prompt: as pipelined (1 s / 5 s unless given) with a
                           stop at train_score 1.0; adds the seconds from the start to the first
                           candidate scored 1.0 on heldout and the proposer calls spent
  stop:MODE                peers at once, 12 generations, score threshold 1.0 on train_score
  budget:MODE              peers at once, 30 generations, max_train_rollouts 150
(default: growth:27 latency). MODE is sync_serial, async_pipelined or quorvane (or, for
threshold, serial: the engine's default mode, no [gepa.pipeline] table). Figures are
printed, never judged: compare builds in one run of this script, or on an idle machine.
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import road_schedule  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
static long long count;
static double in_sync;
static FILE* notes;
/* The engine makes a group's syncs on several threads at once. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static double now(clockid_t clock) {
  struct timespec t; clock_gettime(clock, &t); return t.tv_sec + t.tv_nsec / 1e9;
}
static void note(double spent) {
  pthread_mutex_lock(&lock);
  if (!notes) { const char* path = getenv("ROAD_SYNC_NOTES"); if (path) notes = fopen(path, "a"); }
  count++; in_sync += spent;
  if (notes) fprintf(notes, "%.6f %.6f %.6f\n", now(CLOCK_REALTIME), now(CLOCK_PROCESS_CPUTIME_ID), spent);
  pthread_mutex_unlock(&lock);
}
#define WRAP(name) int name(int fd) { \
  static int (*real)(int); if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, #name); \
  double start = now(CLOCK_MONOTONIC); int rc = real(fd); note(now(CLOCK_MONOTONIC) - start); \
  return rc; }
WRAP(fsync)
WRAP(fdatasync)
WRAP(syncfs)
__attribute__((destructor)) static void done(void) {
  if (notes) { fprintf(notes, "end %.6f %lld %.6f\n", now(CLOCK_PROCESS_CPUTIME_ID), count, in_sync);
               fclose(notes); }
}
"""


def cases(name):
    """The run_road.py options of a case."""
    at_once = ["--rollout-ms", "0", "--proposer-ms", "0"]
    kind, _, rest = name.partition(":")
    if kind == "growth":
        return at_once + ["--vary", "--max-total-rollouts", "1000000", "--generations", rest]
    if kind == "latency":
        return ["--rollout-ms", "50", "--proposer-ms", "500", "--generations", "4"]
    if kind == "latency-1s":
        return ["--rollout-ms", "1000", "--proposer-ms", "5000", "--generations", "3"]
    if kind == "pipelined":
        mode, rollout_ms, proposer_ms = rest.split(":")
        return ["--vary", "--generations", "36", "--max-total-rollouts", "1000000", "--pipeline-mode",
                mode, "--rollout-workers", "8", "--rollout-ms", rollout_ms, "--proposer-ms", proposer_ms]
    if kind == "threshold":
        mode, *latencies = rest.split(":")
        rollout_ms, proposer_ms = latencies if latencies else ("1000", "5000")
        table = [] if mode == "serial" else ["--pipeline-mode", mode, "--rollout-workers", "8"]
        return ["--vary", "--generations", "36", "--max-total-rollouts", "1000000",
                "--rollout-ms", rollout_ms, "--proposer-ms", proposer_ms,
                "--extra-gepa", "score_threshold_value = 1.0",
                "--extra-gepa", 'score_threshold_metric = "train_score"'] + table
    if kind == "stop":
        return at_once + ["--vary", "--generations", "12", "--max-total-rollouts", "100000",
                          "--pipeline-mode", rest, "--rollout-workers", "8",
                          "--extra-gepa", "score_threshold_value = 1.0",
                          "--extra-gepa", 'score_threshold_metric = "train_score"']
    if kind == "budget":
        return at_once + ["--vary", "--generations", "30", "--max-total-rollouts", "100000",
                          "--pipeline-mode", rest, "--rollout-workers", "8",
                          "--extra-gepa", "max_train_rollouts = 150"]
    raise SystemExit(f"unknown case {name!r}")


def build_shim(directory):
    source = directory / "sync_notes.c"
    source.write_text(SHIM)
    library = directory / "libsync_notes.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl", "-lpthread"],
                   check=True)
    return library


def end_started_at(run_dir):
    """The wall time (epoch seconds) of the last "heldout.completed" event, or None."""
    import datetime
    started = None
    with open(run_dir / "events.jsonl") as feed:
        for line in feed:
            if '"heldout.completed"' not in line:
                continue
            event = json.loads(line)
            if event.get("type") == "heldout.completed":
                stamp = event["ts"].rstrip("Z")
                whole, _, fraction = stamp.partition(".")
                moment = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
                started = moment.timestamp() + float("0." + (fraction or "0"))
    return started


def read_notes(path):
    notes, end = [], None
    if not path.exists():
        return notes, end
    for line in path.read_text().splitlines():
        words = line.split()
        if words[0] == "end":
            end = (float(words[1]), int(words[2]), float(words[3]))
        else:
            notes.append((float(words[0]), float(words[1]), float(words[2]) if len(words) > 2 else 0.0))
    return notes, end


def steps_and_stop(run_dir):
    steps = stopped_by = None
    database = run_dir / "workspace.sqlite"
    if database.exists():
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
            row = connection.execute("SELECT MAX(sequence_number) FROM checkpoints "
                                     "WHERE checkpoint_kind = 'gepa_cursor'").fetchone()
            steps = row[0]
    manifest = run_dir / "result_manifest.json"
    if manifest.exists():
        document = json.loads(manifest.read_text())
        stopped_by = document.get("stopped_by")
        if isinstance(stopped_by, dict):
            stopped_by = stopped_by.get("kind")
    return steps, stopped_by


# The run's databases, whose files and logs are what of the run directory changes during its end.
DATABASES = ("workspace.sqlite", "transitions.sqlite")


def database_files(run_dir):
    """Each database of the run directory and its "-wal" beside it, the workspace's log last."""
    files = [run_dir / name for name in DATABASES]
    files += [run_dir / (name + "-wal") for name in reversed(DATABASES)]
    return files


class DatabaseSizes:
    """Samples the sizes of the run's databases and their logs (`database_files`), with the wall
    time of each sample, while the road runs in a temporary folder of its own below `tmp`."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.samples = []  # (wall, the other files' bytes, the workspace log's bytes)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        files = None
        while not self.done.wait(0.02):
            if files is None:
                found = list(self.tmp.glob("road-*/runs/e2e/workspace.sqlite"))
                if not found:
                    continue
                files = database_files(found[0].parent)
            sizes = []
            for path in files:
                try:
                    sizes.append(path.stat().st_size)
                except OSError:
                    sizes.append(0)
            self.samples.append((time.time(), sum(sizes[:-1]), sizes[-1]))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()

    def peak_after(self, started):
        """The largest sum of the files sampled after `started`, and the workspace's largest log."""
        during = [(db + log, log) for wall, db, log in self.samples if wall >= started]
        if not during:
            return None, None
        return max(total for total, _ in during), max(log for _, log in during)


def run_case(name, options, shim, scratch):
    notes_path = scratch / f"{name.replace(':', '_')}.notes"
    notes_path.unlink(missing_ok=True)
    wrap = f"env LD_PRELOAD={shim} ROAD_SYNC_NOTES={notes_path}"
    if options.large_rollouts:
        wrap = (f"{sys.executable} {ROOT / 'bench' / 'road_large_rollouts.py'} "
                f"--seed-bytes {options.large_seed_bytes} -- {wrap}")
    command = [sys.executable, str(pathlib.Path(options.road) / "run_road.py"), str(ROOT), "--keep",
               "--wrap", wrap] + cases(name)
    if options.python:
        command += ["--python", options.python]
    # The engine child runs in the run's own folder: a relative PYTHONPATH is made absolute.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(part).resolve())
                                            for part in env["PYTHONPATH"].split(os.pathsep) if part)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="case-", dir=options.work_root))
    env["TMPDIR"] = str(tmp)
    with DatabaseSizes(tmp) as sizes:
        done = subprocess.run(command, capture_output=True, text=True, env=env)
    lines = done.stdout.strip().splitlines()
    if not lines:
        raise SystemExit(f"{name}: run_road.py printed nothing\n{done.stderr[-2000:]}")
    summary = json.loads(lines[-1])
    work = pathlib.Path(summary["work"])
    run_dir = work / "runs" / "e2e"
    large = f" large seed:{options.large_seed_bytes}" if options.large_rollouts else ""
    row = {"case": name + large, "error": summary.get("error")}
    rollouts = summary.get("rollouts_completed") or 0
    notes, end = read_notes(notes_path)
    steps, stopped_by = steps_and_stop(run_dir)
    end_cpu = None
    started = end_started_at(run_dir) if run_dir.exists() else None
    if end and started is not None:
        before = [cpu for wall, cpu, _ in notes if wall <= started]
        end_cpu = end[0] - (before[-1] if before else 0.0)
    free = summary.get("workspace_free_pages")
    pages = summary.get("workspace_page_count")
    # The run directory during its end: at rest, less its databases' files at rest, plus their
    # largest size sampled during the end (nothing else of it changes much then).
    end_peak = end_log_peak = None
    if started is not None:
        end_peak, end_log_peak = sizes.peak_after(started)
    database_at_rest = sum(path.stat().st_size for path in database_files(run_dir)
                           if path.exists())
    run_dir_bytes = summary.get("run_dir_bytes")
    end_disk = (run_dir_bytes - database_at_rest + max(end_peak, database_at_rest)
                if end_peak is not None and run_dir_bytes else None)
    row.update({
        "rollouts": rollouts,
        "cpu_ms_per_rollout": summary.get("engine_cpu_ms_per_rollout"),
        "end_cpu_s": round(end_cpu, 2) if end_cpu is not None else None,
        "end_share": round(end_cpu / summary["engine_cpu_s"], 3) if end_cpu and summary.get("engine_cpu_s") else None,
        "peak_rss_mb": round(summary.get("engine_peak_rss_kb", 0) / 1024, 1),
        "workspace_kb_per_rollout": round(summary["workspace_sqlite_bytes"] / 1000 / rollouts, 1)
        if rollouts and summary.get("workspace_sqlite_bytes") else None,
        "free_pages": round(free / pages, 4) if free is not None and pages else None,
        "run_dir_mb": round(summary["run_dir_bytes"] / 1e6, 1) if summary.get("run_dir_bytes") else None,
        "end_disk_peak_mb": round(end_disk / 1e6, 1) if end_disk else None,
        "end_disk_peak_over_rest": round(end_disk / run_dir_bytes, 3) if end_disk else None,
        "end_log_peak_mb": round(end_log_peak / 1e6, 1) if end_log_peak is not None else None,
        "steps": steps,
        "syncs_per_step": round(end[1] / steps, 2) if end and steps else None,
        "sync_s": round(end[2], 2) if end else None,
        "overhead": summary.get("overhead"),
        "wall_s": summary.get("wall_s"),
        "proposer_requests": summary.get("proposer_requests"),
        "stopped_by": stopped_by,
        "best_heldout": summary.get("best_heldout_reward"),
        "best_candidate": summary.get("best_candidate_id"),
    })
    words = name.split(":")
    if words[0] in ("pipelined", "threshold") and run_dir.exists() and summary.get("wall_s"):
        latencies = words[2:4] if len(words) >= 4 else ["1000", "5000"]
        mode = words[1] if words[1] != "serial" else "sync_serial"
        syncs = [(wall - spent, wall) for wall, _, spent in notes]
        row.update(road_schedule.figures(run_dir, mode, float(latencies[0]), float(latencies[1]), 8,
                                         summary["wall_s"], rollouts, syncs))
    if not options.keep:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        row["work"] = str(work)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", default=["growth:27", "latency"])
    roads = [parent / "shared" / "road" for parent in ROOT.parents]
    parser.add_argument("--road", default=str(next((road for road in roads if road.is_dir()), roads[0])))
    parser.add_argument("--python", default=None)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--work-root", default=None,
                        help="where each case's temporary folder goes (default: the temporary directory)")
    parser.add_argument("--large-rollouts", action="store_true",
                        help="grow the container's rollout answers to about 32 kB (bench/road_large_rollouts.py)")
    parser.add_argument("--large-seed-bytes", type=int, default=2500,
                        help="with --large-rollouts, the seed prompt's size in bytes (0: the road's)")
    options = parser.parse_args()
    if not (pathlib.Path(options.road) / "run_road.py").exists():
        raise SystemExit(f"no run_road.py in {options.road} (give --road)")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="road-figures-"))
    try:
        shim = build_shim(scratch)
        for name in options.cases:
            print(json.dumps(run_case(name, options, shim, scratch)), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
