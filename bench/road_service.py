#!/usr/bin/env python3
"""The service's CPU per rollout on the road users take, next to the same run in process.

Starts the road's two peers (../shared/road: task_container.py and chat_proposer.py, run from
there) for each execution and runs one configuration three ways:

  road        run_road.py's configuration in process (GepaRun.from_toml(...).execute() in a child
              process), its proposer the chat-completions backend: the road's own figure;
  in_process  the configuration the service resolves for the run request below, run the same
              way, in process;
  service     gepa_serve on loopback (a child process, its home and database in the scratch
              folder), the run request POSTed to /runs and waited for until it ends.

A run request has no member for the proposer's backend and the service builds each run's
configuration from the defaults, whose backend is the Codex app-server: a service run always
runs the agent proposer. So the last two run it, the same run both ways: an
app-server stand-in (bench/road_app_server.py, found as "codex" on the PATH) whose agent asks the
road's chat proposer for each proposal. The in-process figure of the same run is therefore
`in_process`, the service's configuration read back from its database and run in process; `road`
shows what the agent proposer adds to the road's own run.

For each it prints one JSON line: rollouts the container completed, the CPU seconds (user and
system) of the engine's process itself (children such as the app-server stand-in are not
counted), CPU ms per rollout, wall seconds, the run's status, and the CPU of the busiest thread
(the one that ran the run) and of the other threads still there at the end (for the service the
listener and the idle workers); then a last line with the service's CPU per rollout against the
in-process one. The service's CPU is read from
/proc/PID/stat once its run has ended, before it is stopped (what the listener, the heartbeat
and the idle workers spend meanwhile is counted: the service costs that).

Usage: .venv/bin/python bench/road_service.py [--generations 27] [--rollout-ms 0]
       [--proposer-ms 0] [--road DIR] [--python PY] [--workers N] [--only road,in_process,service]
       [--wrap "perf record -g -o service.data --"]
       [--wrap-in-process "perf record -g -o in_process.data --"] [--keep]
(--wrap goes before the service's interpreter, --wrap-in-process before the in_process case's;
the CPU figures are the interpreters' own either way.) PYTHONPATH chooses the module: for a
release tree, a folder such as build/release/python whose tavro_optimizers holds links to
python/tavro_optimizers/*.py* and the built _tavro_optimizers*.so, as the sanitized build lays
its module out. Figures are printed, never judged.
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHAT_KEY = "road-service-chat-key"
TICKS = os.sysconf("SC_CLK_TCK")

RUNNER = r"""
import json, os, sys, time
from tavro_optimizers import GepaRun
t0 = time.monotonic()
result = GepaRun.from_toml(sys.argv[1]).execute()
wall = time.monotonic() - t0
times = os.times()
ticks = os.sysconf("SC_CLK_TCK")
threads = []
for task in os.listdir("/proc/self/task"):
    fields = open(f"/proc/self/task/{task}/stat").read().rsplit(")", 1)[1].split()
    threads.append((int(fields[11]) + int(fields[12])) / ticks)
threads.sort(reverse=True)
print("RESULT " + json.dumps({"wall": wall, "cpu": times.user + times.system,
                              "busiest": threads[0], "others": sum(threads[1:]),
                              "status": "completed" if result is not None else None}), flush=True)
"""

SERVE = r"""
import sys
from tavro_optimizers import _tavro_optimizers as m
kwargs = {} if sys.argv[3] == "default" else {"workers": int(sys.argv[3])}
try:
    m.gepa_serve(sys.argv[1], sys.argv[2], **kwargs)
except KeyboardInterrupt:
    pass
"""

# The keys of the resolved configuration a TOML file does not take back: what the configuration
# reader fills in or derives itself.
DERIVED = {"seed_candidate"}


def default_road():
    """../shared/road beside the checkout, or beside the folder of worktrees holding it."""
    for base in (ROOT.parent, ROOT.parent.parent):
        if (base / "shared" / "road" / "run_road.py").exists():
            return base / "shared" / "road"
    return ROOT.parent / "shared" / "road"


def road_module(road):
    sys.path.insert(0, str(road))
    import run_road  # the road's driver: its peer start and its configuration text
    return run_road


class Peers:
    """The road's container and chat proposer on loopback, from the road folder."""

    def __init__(self, road, work, options):
        self.road = road
        self.log = work / "proposer.jsonl"
        self.container, self.container_port = road.start(
            [sys.executable, os.path.join(road.PEERS, "task_container.py"), "--port", "0",
             "--latency-ms", str(options.rollout_ms)])
        self.proposer, self.proposer_port = road.start(
            [sys.executable, os.path.join(road.PEERS, "chat_proposer.py"), "--port", "0",
             "--key", CHAT_KEY, "--log", str(self.log), "--provider", "deepseek", "--quiet",
             "--expect-model", "deepseek-v4-flash", "--latency-ms", str(options.proposer_ms),
             "--rules-file", os.path.join(road.PEERS, "support_intent_rules.tsv"), "--vary"])

    def rollouts(self):
        stats = self.road.get_json(f"http://127.0.0.1:{self.container_port}/_stats")
        return (stats.get("rollouts") or {}).get("completed", 0)

    def proposer_requests(self):
        return sum(1 for _ in open(self.log)) if self.log.exists() else 0

    def close(self):
        for proc in (self.container, self.proposer):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


def agent_bin(work, road_dir, peers):
    """A "codex" command that runs the app-server stand-in against these peers' chat proposer."""
    directory = work / "bin"
    directory.mkdir(exist_ok=True)
    script = directory / "codex"
    script.write_text(
        "#!/bin/sh\n"
        f"export ROAD_CHAT_URL=http://127.0.0.1:{peers.proposer_port} ROAD_CHAT_KEY={CHAT_KEY} "
        f"ROAD_CHAT_DIR={road_dir}\n"
        f'exec "{sys.executable}" "{ROOT / "bench" / "road_app_server.py"}" "$@" --write-manifest\n')
    script.chmod(0o755)
    return directory


def environment(work, bin_dir=None):
    env = dict(os.environ, GEPA_HOME=str(work / "home"), HOME=str(work / "home"),
               E2E_STANDIN_KEY=CHAT_KEY, OPENAI_API_KEY="sk-road-service",
               TAVRO_GEPA_SERVICE_ALLOWED_ENV="ROAD_PROPOSER_KEY", ROAD_PROPOSER_KEY=CHAT_KEY)
    for name in list(env):
        if name.startswith(("TAVRO_OPTIMIZERS_", "GEPA_PLATFORM_")):
            del env[name]
    # The children work in their own folders: a relative PYTHONPATH would name nothing there.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) if p else p
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    if bin_dir is not None:
        env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    return env


def run_request(peers, options):
    train = [f"msg-{i:03d}" for i in range(1, 37)]
    heldout = [f"msg-{i:03d}" for i in range(37, 61)]
    return {
        "container_url": f"http://127.0.0.1:{peers.container_port}",
        "policy": {"provider": "openai", "model": "road-policy",
                   "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
        "proposer": {"provider": "openai", "model": "deepseek-v4-flash", "auth_mode": "api_key",
                     "credentials": {"resolver": "env", "env_var": "ROAD_PROPOSER_KEY"}},
        "taskset": {"train_ids": train, "heldout_ids": heldout},
        "task_pools": {"pareto": train, "minibatch": train[:12], "reflection": train,
                       "heldout": heldout},
        "stop_conditions": [{"kind": "max_generations", "n": options.generations},
                            {"kind": "max_rollouts", "n": 1000000}],
        "advanced": {"pipeline": {"minibatch_size": 12, "proposals_per_generation": 1}},
    }


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{json.dumps(k)} = {toml_value(v)}" for k, v in value.items()
                               if v is not None) + "}"
    raise TypeError(type(value))


def toml_tables(document, prefix=""):
    """A TOML text of a JSON object: scalars and lists in each table, objects as sub-tables."""
    lines, tables = [], []
    for key, value in document.items():
        if value is None:
            continue
        if isinstance(value, dict):
            tables.append((key, value))
        else:
            lines.append(f"{json.dumps(key)} = {toml_value(value)}")
    text = ""
    if lines or prefix:
        text += (f"[{prefix}]\n" if prefix else "") + "\n".join(lines) + "\n\n"
    for key, value in tables:
        text += toml_tables(value, f"{prefix}.{json.dumps(key)}" if prefix else json.dumps(key))
    return text


def in_process(name, config_path, work, env, options, peers):
    before = peers.rollouts()
    started = time.monotonic()
    wrap = options.wrap_in_process.split() if name == "in_process" else []
    child = subprocess.run(wrap + [options.python, "-c", RUNNER, str(config_path)],
                           capture_output=True, text=True, env=env, cwd=work, check=False)
    wall = time.monotonic() - started
    row = {"case": name, "rollouts": peers.rollouts() - before,
           "proposer_requests": peers.proposer_requests()}
    if "RESULT " not in child.stdout:
        row["error"] = (child.stderr or child.stdout)[-2000:]
        return row
    result = json.loads(child.stdout.split("RESULT ", 1)[1].splitlines()[0])
    row.update({"cpu_s": round(result["cpu"], 3), "wall_s": round(wall, 2),
                "status": result["status"], "busiest_thread_cpu_s": round(result["busiest"], 3),
                "other_threads_cpu_s": round(result["others"], 3)})
    if row["rollouts"]:
        row["cpu_ms_per_rollout"] = round(1000 * result["cpu"] / row["rollouts"], 3)
    return row


def own_cpu_seconds(pid):
    """User and system CPU of the process itself (all its threads; its children not counted)."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu_seconds(pid):
    """Each thread's user and system CPU, by thread id (threads that have ended are not listed)."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            threads[task.name] = own_cpu_seconds(f"{pid}/task/{task.name}")
        except OSError:
            continue
    return threads


def service_port(home, pid, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        for path in (home / "services").glob("*.json"):
            try:
                document = json.loads(path.read_text())
                port, owner = int(document["service_url"].rsplit(":", 1)[1]), document["pid"]
            except (OSError, ValueError, KeyError, TypeError):
                continue
            if owner == pid and port != 0:
                return port
        time.sleep(0.02)
    said = proc.stderr.read() if proc.poll() is not None else ""
    raise SystemExit(f"the service did not start: {said}")


def post(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("POST", path, body=json.dumps(body).encode(),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, json.loads(answer.read())
    finally:
        connection.close()


def request_row(db, run_id):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as connection:
        connection.row_factory = sqlite3.Row
        return connection.execute("SELECT * FROM run_requests WHERE run_id = ? "
                                  "ORDER BY submitted_at DESC", (run_id,)).fetchone()


def service(work, env, options, peers):
    """Runs the request through gepa_serve; its row and the resolved configuration too."""
    db = work / "service.sqlite"
    (work / "home").mkdir(exist_ok=True)
    command = options.wrap.split() + [options.python, "-c", SERVE, str(db), "127.0.0.1:0",
                                      str(options.workers)]
    proc = subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    pid = proc.pid
    try:
        if options.wrap:  # the service is the wrapper's child: find the interpreter
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                children = pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
                if children:
                    pid = int(children[0])
                    break
                time.sleep(0.01)
        port = service_port(work / "home", pid, proc)
        before_rollouts = peers.rollouts()
        idle_cpu = own_cpu_seconds(pid)
        idle_threads = thread_cpu_seconds(pid)
        started = time.monotonic()
        status, created = post(port, "/runs", run_request(peers, options))
        if status != 201:
            return {"case": "service", "error": f"POST /runs answered {status}: {created}"}, None
        run_id = created["run_id"]
        while True:
            row = request_row(db, run_id)
            if row is not None and row["status"] in ("completed", "failed", "cancelled"):
                break
            if proc.poll() is not None:
                return {"case": "service", "error": proc.stderr.read()[-2000:]}, None
            time.sleep(0.1)
        wall = time.monotonic() - started
        cpu = own_cpu_seconds(pid) - idle_cpu
        spent = sorted((seconds - idle_threads.get(tid, 0.0)
                        for tid, seconds in thread_cpu_seconds(pid).items()), reverse=True)
        out = {"case": "service", "rollouts": peers.rollouts() - before_rollouts,
               "proposer_requests": peers.proposer_requests(), "cpu_s": round(cpu, 3),
               "wall_s": round(wall, 2), "status": row["status"],
               # The thread that ran the run, and all the others (listener, idle workers).
               "busiest_thread_cpu_s": round(spent[0], 3) if spent else None,
               "other_threads_cpu_s": round(sum(spent[1:]), 3)}
        if row["status"] != "completed":
            out["error"] = row["error_json"]
        if out["rollouts"]:
            out["cpu_ms_per_rollout"] = round(1000 * cpu / out["rollouts"], 3)
        return out, json.loads(row["config_json"]) if row["config_json"] else None
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
        except (OSError, UnboundLocalError):
            proc.kill()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def service_config_in_process(config, work):
    """The service's resolved configuration as a TOML file for a run of its own in process."""
    config = {k: v for k, v in config.items() if k not in DERIVED}
    # The run's id stays: the engine's deterministic draws (parent selection, minibatches) are
    # keyed by it, and another id would make another run.
    config["run"] = dict(config["run"], output_dir=str(work / "runs"))
    path = work / "service_config.toml"
    path.write_text(toml_tables(config))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generations", type=int, default=27)
    parser.add_argument("--rollout-ms", type=int, default=0)
    parser.add_argument("--proposer-ms", type=int, default=0)
    parser.add_argument("--road", default=str(default_road()))
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--workers", default="default", help="gepa_serve's workers (its default: 10)")
    parser.add_argument("--only", default="road,service,in_process")
    parser.add_argument("--wrap", default="", help="command words put before the service's python")
    parser.add_argument("--wrap-in-process", default="",
                        help="command words put before the in_process case's python")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    road_dir = pathlib.Path(options.road).resolve()
    if not (road_dir / "run_road.py").exists():
        raise SystemExit(f"no run_road.py in {road_dir} (give --road)")
    road = road_module(road_dir)
    cases = options.only.split(",")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="road-service-"))
    rows = {}
    config = None
    try:
        for case in ("road", "service", "in_process"):
            if case not in cases:
                continue
            work = scratch / case
            work.mkdir()
            peers = Peers(road, work, options)
            try:
                if case == "road":
                    path = work / "run.toml"
                    path.write_text(road.config_text(
                        str(work), peers.container_port, peers.proposer_port, options.generations,
                        "sync", "e2e", budget={"max_total_rollouts": 1000000}))
                    rows[case] = in_process(case, path, work, environment(work), options, peers)
                elif case == "service":
                    env = environment(work, agent_bin(work, road_dir, peers))
                    rows[case], config = service(work, env, options, peers)
                else:
                    if config is None:
                        rows[case] = {"case": case, "error": "needs the service's configuration"}
                        continue
                    env = environment(work, agent_bin(work, road_dir, peers))
                    # The same run against this execution's own peers.
                    config["container"]["url"] = f"http://127.0.0.1:{peers.container_port}"
                    path = service_config_in_process(config, work)
                    rows[case] = in_process(case, path, work, env, options, peers)
            finally:
                peers.close()
            print(json.dumps(rows[case]), flush=True)
        served, local = rows.get("service", {}), rows.get("in_process", {})
        if served.get("cpu_ms_per_rollout") and local.get("cpu_ms_per_rollout"):
            print(json.dumps({"service_cpu_ms_per_rollout": served["cpu_ms_per_rollout"],
                              "in_process_cpu_ms_per_rollout": local["cpu_ms_per_rollout"],
                              "service_over_in_process": round(served["cpu_ms_per_rollout"]
                                                               / local["cpu_ms_per_rollout"], 3),
                              "road_cpu_ms_per_rollout": rows.get("road", {}).get("cpu_ms_per_rollout")}))
    finally:
        if options.keep:
            print(json.dumps({"work": str(scratch)}))
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
