"""Ownership of a service home between real processes: gepa_serve in subprocesses, a predecessor
killed with SIGKILL, and heartbeats forged to name processes that do not own the service."""

import fcntl
import hashlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from test_service_spine import Service


def service_id(db: pathlib.Path) -> str:
    return hashlib.sha256(str(db).encode()).hexdigest()


def start_identity(pid: int) -> str:
    return subprocess.run(["ps", "-p", str(pid), "-o", "lstart="], capture_output=True,
                          text=True, check=True).stdout.strip()


def exe_digest(path: str) -> str:
    return "sha256:" + hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def identity_of(proc: subprocess.Popen, exe: str) -> dict:
    return {"pid": proc.pid, "start_identity": start_identity(proc.pid),
            "exe_digest": exe_digest(os.path.realpath(exe)), "ownership_protocol": 2}


def now_rfc3339(seconds_ago=0.0) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - seconds_ago))


def serve_once(home, db, timeout=30):
    """A second gepa_serve that is expected to end at once; its stderr."""
    env = dict(os.environ, GEPA_HOME=str(home), HOME=str(home))
    env.pop("TAVRO_BREVANTA_INSTANCE_ID", None)
    env.pop("BREVANTA_INSTANCE_ID", None)
    code = ("from tavro_optimizers import _tavro_optimizers as m; import sys; "
            "m.gepa_serve(sys.argv[1], '127.0.0.1:0', workers=2)")
    return subprocess.run([sys.executable, "-c", code, str(db)], env=env, capture_output=True,
                          text=True, timeout=timeout).stderr


@pytest.fixture
def bystander():
    """Unrelated live processes: one runs the interpreter the services run, one `sleep`."""
    procs = {"python": subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"]),
             "sleep": subprocess.Popen(["sleep", "120"])}
    time.sleep(0.1)
    yield procs
    for proc in procs.values():
        proc.kill()
        proc.wait()


def test_a_second_service_on_the_same_home_is_already_running(tmp_path):
    first = Service(tmp_path / "home", tmp_path / "service.sqlite")
    try:
        assert first.url
        before = first.heartbeat.read_text()
        err = serve_once(tmp_path / "home", tmp_path / "service.sqlite")
        assert (f"already_running: already running pid={first.proc.pid} "
                f"service_url={first.url}") in err
        assert first.proc.poll() is None
        assert json.loads(first.heartbeat.read_text())["pid"] == json.loads(before)["pid"]
        assert sorted(p.name for p in (tmp_path / "home" / "services").iterdir()) == sorted(
            [first.heartbeat.name, first.heartbeat.name[:-5] + ".lock"])
    finally:
        first.close()


def insert_leased_request(db: pathlib.Path, run_id: str):
    """A request as a worker of the dead service left it: leased for another hour."""
    with sqlite3.connect(db) as c:
        columns = c.execute("PRAGMA table_info(run_requests)").fetchall()
        values = {}
        for _, name, kind, notnull, default, _ in columns:
            if notnull and default is None:
                values[name] = 0 if "INT" in (kind or "").upper() else ""
        values.update(request_id="runreq_" + run_id, run_id=run_id, status="leased",
                      lease_id="lease-1", worker_id="tavro-gepa-service-slot-00",
                      config_json="{}", run_dir=str(db.parent / "runs" / run_id))
        c.execute(f"INSERT INTO run_requests ({', '.join(values)}) VALUES "
                  f"({', '.join('?' for _ in values)})", list(values.values()))
        c.execute("UPDATE run_requests SET lease_expires_at = datetime('now', '+1 hour'), "
                  "submitted_at = datetime('now'), updated_at = datetime('now')")


def test_a_killed_service_is_succeeded_and_its_requests_fail_with_the_crash_record(tmp_path):
    home, db = tmp_path / "home", tmp_path / "service.sqlite"
    dead = Service(home, db)
    assert dead.url
    dead.proc.send_signal(signal.SIGKILL)
    dead.proc.communicate()
    stale = json.loads(dead.heartbeat.read_text())
    insert_leased_request(db, "run-1")

    successor = Service(home, db)
    try:
        assert successor.url and successor.proc.pid != dead.proc.pid
        quarantined = dead.heartbeat.with_name(f"{dead.heartbeat.name}.stale-{dead.proc.pid}")
        assert json.loads(quarantined.read_text()) == stale
        with sqlite3.connect(db) as c:
            status, error = c.execute("SELECT status, error_json FROM run_requests").fetchone()
        assert status == "failed"
        error = json.loads(error)
        assert error == {"schema_version": "tavro.gepa_service.crash.v1", "cause": "service_crash",
                         "reason": "stale_heartbeat", "pid": dead.proc.pid, "errno": None,
                         "exit_status": None, "signal": None, "stderr_tail": "",
                         "leased_run_ids": ["run-1"], "peer": stale,
                         "quarantined": {"heartbeat": str(quarantined), "lock": None}}
        _, _, err = successor.interrupt()
        events = [json.loads(line) for line in err.splitlines() if "ownership.quarantined" in line]
        assert [(e["peer_pid"], e["lock_state"], e["adopted_by_pid"]) for e in events] == [
            (dead.proc.pid, "lock_free", successor.proc.pid)]
    finally:
        successor.close()


@pytest.mark.parametrize("which", ["python", "sleep"])
def test_a_process_named_by_a_forged_heartbeat_is_never_signalled(tmp_path, bystander, which):
    home, db = tmp_path / "home", tmp_path / "service.sqlite"
    services = home / "services"
    services.mkdir(parents=True, mode=0o700)
    victim = bystander[which]
    exe = sys.executable if which == "python" else "/proc/%d/exe" % victim.pid
    # Fresh and matching in every detail a heartbeat can carry; but the lock is free.
    forged = dict(identity_of(victim, exe), last_seen=now_rfc3339(), service_url="http://x")
    (services / (service_id(db) + ".json")).write_text(json.dumps(forged))

    service = Service(home, db)
    try:
        assert service.url
        assert victim.poll() is None
        assert (services / f"{service_id(db)}.json.stale-{victim.pid}").exists()
    finally:
        service.close()
    assert victim.poll() is None


HOLD_LOCK = """
import fcntl, sys, time
f = open(sys.argv[1], "a+")
fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
time.sleep(120)
"""


def test_a_stale_lock_holder_is_stopped_but_never_a_bystander_a_heartbeat_names(tmp_path, bystander):
    home, db = tmp_path / "home", tmp_path / "service.sqlite"
    services = home / "services"
    services.mkdir(parents=True, mode=0o700)
    lock = services / (service_id(db) + ".lock")
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(lock)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        heartbeat = services / (service_id(db) + ".json")
        # A stale heartbeat naming a live copy of our interpreter that does not hold the lock.
        victim = bystander["python"]
        heartbeat.write_text(json.dumps(dict(identity_of(victim, sys.executable),
                                             last_seen=now_rfc3339(60))))
        err = serve_once(home, db)
        assert "timed out breaking stale GEPA service lock " + str(lock) in err
        assert victim.poll() is None and holder.poll() is None
        assert lock.exists() and heartbeat.exists()  # a held lock's files stay in place

        # The same stale heartbeat naming the holder itself: it is stopped and the home adopted.
        heartbeat.write_text(json.dumps(dict(identity_of(holder, sys.executable),
                                             last_seen=now_rfc3339(60))))
        service = Service(home, db)
        try:
            assert service.url
            assert holder.wait(timeout=10) == -signal.SIGTERM
            assert victim.poll() is None
        finally:
            service.close()
    finally:
        holder.kill()
        holder.wait()
