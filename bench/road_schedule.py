"""The schedule of one finished road run, read off its event feed.

What road_figures.py prints for a pipelined or time-to-result case comes from here:

- the whole-run rate (rollouts over the run's wall time) and the rate while rollouts are in
  flight (rollouts over the union of the rollout jobs' dispatch intervals);
- the time with no rollout in flight and what it went to: a proposer round out, a stage whose
  results had landed but were not yet taken by a step (stage wait), a sync, the run's start
  before its first rollout and its end after the last, and the engine's steps for the rest;
- the bound the run's own dependencies allow under the mode's rules: a replay of the run's
  proposer rounds and stage evaluations (rows per stage as the run made them, rows answered
  from the cache left out) on the rollout workers the run reports and the configured
  latencies, every row dispatched the moment a worker and its stage allow it. In sync_serial
  and async_pipelined a proposer round starts once every earlier candidate is decided; in
  quorvane it starts once the previous round's proposal is taken up, beside the evaluations
  (at most max_in_flight_candidates undecided). The seed's full-train evaluation comes first
  and the heldout evaluation last, in every mode;
- for a threshold stop, the time from the start to the first candidate scored 1.0 on heldout.

Timings: a rollout job runs from its "rollout.chunk.started" (or, run inside the step, its
completion less its wall seconds) for the wall seconds its "runtime.job.completed" reports, and
is taken by the step at its "rollout.chunk.finished" (inline: at its completion). A proposer
round runs from its "proposer.started" (or the run's move to proposing) for the wall seconds
of its job and is taken at its "proposer.completed". Syncs come from the preloaded counting
library's notes (end time and seconds spent, one line per call).
"""
import datetime
import heapq
import json


def stamp_seconds(text):
    """Epoch seconds of an event's "ts" (ISO 8601, UTC, with or without a fraction)."""
    text = text.rstrip("Z")
    whole, _, fraction = text.partition(".")
    moment = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp() + (float("0." + fraction) if fraction else 0.0)


def read_feed(path):
    events = []
    with open(path) as feed:
        for line in feed:
            line = line.strip()
            if not line:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue  # a torn last line of a killed run
            events.append((stamp_seconds(event["ts"]), event["type"], event.get("fields") or {}))
    return events


def union(intervals):
    merged = []
    for start, end in sorted(intervals):
        if end <= start:
            continue
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def covered(intervals):
    return sum(end - start for start, end in union(intervals))


class Schedule:
    """The jobs, rounds and stages of one run's feed."""

    def __init__(self, events):
        self.events = events
        self.first = events[0][0] if events else 0.0
        self.last = events[-1][0] if events else 0.0
        started, finished = {}, {}
        proposer_starts, proposer_taken = [], []
        self.rollout_jobs = []  # dicts: start, answer, taken, rows, stage, candidates, generation
        self.proposer_rounds = []  # dicts: start, answer, taken
        proposer_ends = []
        self.round_of_candidate = {}
        self.heldout = []  # (ts, candidate_id, heldout_reward)
        rounds_taken = 0
        for ts, kind, fields in events:
            if kind == "rollout.chunk.started" and fields.get("job_id"):
                started.setdefault(fields["job_id"], ts)
            elif kind == "rollout.chunk.finished" and fields.get("job_id"):
                finished.setdefault(fields["job_id"], ts)
            elif kind == "proposer.started" or (kind == "optimizer.state.transitioned" and
                                                fields.get("trigger") == "proposer_started"):
                # A round started from the ready state reports its start as that transition.
                proposer_starts.append(ts)
            elif kind == "proposer.completed":
                proposer_taken.append(ts)
                rounds_taken += 1
            elif kind == "candidate.registered" and fields.get("source") != "seed":
                self.round_of_candidate.setdefault(fields.get("candidate_id"), rounds_taken)
            elif kind == "heldout.completed":
                self.heldout.append((ts, fields.get("candidate_id"), fields.get("heldout_reward")))
        jobs = {}
        self.workers = None  # the rollout workers the run was configured with, as it reports them
        for ts, kind, fields in events:
            if kind != "runtime.job.completed":
                continue
            if self.workers is None and fields.get("static_rollout_workers"):
                self.workers = fields["static_rollout_workers"]
            wall = fields.get("wall_seconds") or 0.0
            runtime_kind = fields.get("runtime_kind")
            if runtime_kind == "proposer":
                proposer_ends.append((ts, wall))
            elif runtime_kind in ("rollout_batch", "rollout") and fields.get("job_id") not in jobs:
                job_id = fields.get("job_id")
                start = started.get(job_id, ts - wall)
                usage = fields.get("candidate_usage") or {}
                rows = fields.get("rollout_count", 1) - fields.get("cache_hits", 0)
                candidates = {cid: u.get("calls", 0) for cid, u in usage.items()} or \
                    {fields.get("candidate_id"): rows}
                # A candidate's calls count its rows answered from the cache too: only the rows
                # sent take a worker.
                calls = sum(candidates.values())
                if calls > rows:
                    candidates = {cid: round(n * rows / calls) for cid, n in candidates.items()}
                jobs[job_id] = {
                    "start": start, "answer": start + wall, "taken": finished.get(job_id, ts),
                    "rows": rows, "stage": fields.get("stage") or fields.get("active_stage"),
                    "candidates": candidates, "generation": fields.get("generation"),
                }
        self.rollout_jobs = sorted(jobs.values(), key=lambda job: job["start"])
        for i, (end_ts, wall) in enumerate(proposer_ends):
            start = proposer_starts[i] if i < len(proposer_starts) else end_ts - wall
            taken = proposer_taken[i] if i < len(proposer_taken) else end_ts
            self.proposer_rounds.append({"start": start, "answer": start + wall, "taken": max(taken, start + wall)})

    def rollouts(self):
        return sum(job["rows"] for job in self.rollout_jobs)

    def stage_units(self):
        """The evaluations the run made: the seed's rows, for each proposer round the stages of
        its candidates in the order they ran (stage, rows), and the heldout rows. A parent's
        reference evaluation goes first in the round taken last before it started."""
        seed_rows = heldout_rows = 0
        stages = {}  # candidate -> {stage: rows}, stages in first-run order
        references = {}  # round -> rows
        taken = sorted(r["taken"] for r in self.proposer_rounds)
        for job in self.rollout_jobs:
            stage = job["stage"]
            for cid, rows in job["candidates"].items():
                if stage == "seed_full_train":
                    seed_rows += rows
                elif stage == "heldout":
                    heldout_rows += rows
                elif stage == "parent_minibatch_reference" or cid not in self.round_of_candidate:
                    index = max(1, sum(1 for ts in taken if ts <= job["start"]))
                    references[index] = references.get(index, 0) + rows
                else:
                    stages.setdefault(cid, {}).setdefault(stage, 0)
                    stages[cid][stage] += rows
        rounds = [[] for _ in range(len(self.proposer_rounds))]
        for cid, by_stage in stages.items():
            index = min(max(self.round_of_candidate[cid], 1), len(rounds))
            if index >= 1:
                rounds[index - 1].append(list(by_stage.items()))
        for index, rows in references.items():
            if 1 <= index <= len(rounds):
                if rounds[index - 1]:
                    rounds[index - 1][0].insert(0, ("parent_minibatch_reference", rows))
                else:
                    rounds[index - 1].append([("parent_minibatch_reference", rows)])
        return seed_rows, rounds, heldout_rows


def simulate(seed_rows, rounds, heldout_rows, rollout_s, proposer_s, workers, overlap,
             max_in_flight=10):
    """Makespan of the run's evaluations and rounds on `workers` rollout workers when every row
    goes out as soon as its stage and a worker allow it. `overlap`: a round may start beside
    the evaluations of earlier candidates (quorvane); otherwise each round waits until every
    earlier candidate is decided."""
    t = 0.0
    free = workers
    ready = []  # [ready_time, order, unit] with unit = {"left": rows to send, "out": rows out}
    events = []  # (time, order, kind, payload)
    order = 0

    def push(at, kind, payload):
        nonlocal order
        order += 1
        heapq.heappush(events, (at, order, kind, payload))

    def make_ready(at, unit):
        nonlocal order
        order += 1
        if unit["left"] == 0:
            push(at, "unit_done", unit)
        else:
            ready.append([at, order, unit])

    state = {"seed_done": False, "round": 0, "round_out": False, "undecided": 0,
             "heldout_started": False, "end": 0.0}

    def unit(rows, kind, candidate=None, stage_index=0):
        return {"left": rows, "out": 0, "kind": kind, "candidate": candidate, "stage": stage_index}

    candidates = []  # per candidate: list of stage rows

    def maybe_start_round(at):
        if not state["seed_done"] or state["round_out"] or state["round"] >= len(rounds):
            return
        if overlap:
            if state["undecided"] >= max_in_flight:
                return
        elif state["undecided"] > 0:
            return
        state["round_out"] = True
        push(at + proposer_s, "round_done", state["round"])
        state["round"] += 1

    def maybe_heldout(at):
        if state["heldout_started"] or not state["seed_done"] or state["round"] < len(rounds) \
                or state["round_out"] or state["undecided"] > 0:
            return
        state["heldout_started"] = True
        make_ready(at, unit(heldout_rows, "heldout"))

    make_ready(0.0, unit(seed_rows, "seed"))
    while True:
        # Send rows: the earliest ready stage first.
        ready.sort(key=lambda entry: (entry[0], entry[1]))
        while free > 0 and ready:
            entry = ready[0]
            u = entry[2]
            send = min(free, u["left"])
            u["left"] -= send
            u["out"] += send
            free -= send
            for _ in range(send):
                push(t + rollout_s, "row_done", u)
            if u["left"] == 0:
                ready.pop(0)
        if not events:
            break
        t, _, kind, payload = heapq.heappop(events)
        state["end"] = max(state["end"], t)
        if kind == "row_done":
            free += 1
            payload["out"] -= 1
            if payload["out"] == 0 and payload["left"] == 0:
                push(t, "unit_done", payload)
            continue
        if kind == "round_done":
            state["round_out"] = False
            for stages in rounds[payload]:
                index = len(candidates)
                candidates.append(stages)
                state["undecided"] += 1
                make_ready(t, unit(stages[0][1], "stage", index, 0))
            maybe_start_round(t)
            maybe_heldout(t)
            continue
        u = payload  # unit_done
        if u["kind"] == "seed":
            state["seed_done"] = True
        elif u["kind"] == "stage":
            stages = candidates[u["candidate"]]
            if u["stage"] + 1 < len(stages):
                make_ready(t, unit(stages[u["stage"] + 1][1], "stage", u["candidate"], u["stage"] + 1))
                continue
            state["undecided"] -= 1
        maybe_start_round(t)
        maybe_heldout(t)
    return state["end"]


def idle_breakdown(schedule, syncs):
    """Seconds with no rollout in flight, by what they went to."""
    inflight = union([(j["start"], j["answer"]) for j in schedule.rollout_jobs])
    begin, end = schedule.first, schedule.last
    first_rollout = inflight[0][0] if inflight else end
    last_rollout = inflight[-1][1] if inflight else begin
    proposer = union([(r["start"], r["answer"]) for r in schedule.proposer_rounds])
    waits = union([(j["answer"], j["taken"]) for j in schedule.rollout_jobs] +
                  [(r["answer"], r["taken"]) for r in schedule.proposer_rounds])
    sync = union(syncs)
    points = {begin, end}
    for intervals in (inflight, proposer, waits, sync):
        for a, b in intervals:
            points.update((min(max(a, begin), end), min(max(b, begin), end)))
    points = sorted(points)

    def inside(intervals, x):
        return any(a <= x < b for a, b in intervals)

    out = {"start": 0.0, "proposer": 0.0, "stage_wait": 0.0, "sync": 0.0, "step": 0.0, "end": 0.0}
    for a, b in zip(points, points[1:]):
        middle = (a + b) / 2
        if inside(inflight, middle):
            continue
        if middle < first_rollout:
            key = "start"
        elif middle >= last_rollout:
            key = "end"
        elif inside(proposer, middle):
            key = "proposer"
        elif inside(waits, middle):
            key = "stage_wait"
        elif inside(sync, middle):
            key = "sync"
        else:
            key = "step"
        out[key] += b - a
    return {k: round(v, 2) for k, v in out.items()}, covered(inflight)


def figures(run_dir, mode, rollout_ms, proposer_ms, workers, wall, rollouts, syncs=()):
    """The schedule figures of a finished run (see the module's description)."""
    schedule = Schedule(read_feed(run_dir / "events.jsonl"))
    idle, in_flight = idle_breakdown(schedule, list(syncs))
    seed_rows, rounds, heldout_rows = schedule.stage_units()
    rollout_s, proposer_s = rollout_ms / 1000.0, proposer_ms / 1000.0
    workers = schedule.workers or workers
    bound_s = simulate(seed_rows, rounds, heldout_rows, rollout_s, proposer_s, workers,
                       overlap=(mode == "quorvane"))
    ideal = workers / rollout_s if rollout_s > 0 else None
    rate = rollouts / wall if wall else None
    bound_rate = rollouts / bound_s if bound_s else None
    row = {
        "rate": round(rate, 2) if rate else None,
        "rate_in_flight": round(rollouts / in_flight, 2) if in_flight else None,
        "in_flight_s": round(in_flight, 1),
        "feed_s": round(schedule.last - schedule.first, 1),
        "idle_s": idle,
        "proposer_rounds": len(schedule.proposer_rounds),
        "stages": {"seed": seed_rows, "heldout": heldout_rows,
                   "candidates": sum(len(r) for r in rounds),
                   "rows": sum(rows for r in rounds for c in r for _, rows in c)},
        "bound_s": round(bound_s, 1),
        "bound_rate": round(bound_rate, 2) if bound_rate else None,
        "of_bound": round(rate / bound_rate, 3) if rate and bound_rate else None,
        "of_ideal": round(rate / ideal, 3) if rate and ideal else None,
        "workers": workers,
    }
    if schedule.heldout:
        perfect = [ts for ts, _, reward in schedule.heldout if reward is not None and reward >= 1.0]
        row["first_heldout_1_s"] = round(perfect[0] - schedule.first, 1) if perfect else None
    return row
