// The pipelined modes against the serial one on the same fake task container (every rollout
// answered after 50 ms, 8 rollout workers, a scripted proposer at 100 ms): rollouts per second
// of each whole run. First the small run (4 train rows, chunks of up to 8 rows: the serial mode
// already sends a chunk's rows at once); then a run that keeps the rollout lane full (one-row
// chunks, 8 proposals on 4 minibatch rows, 8 train rows), where the serial mode
// sends one rollout at a time and the lane up to 8. Then the cost the pipeline adds to every
// persist: saving a cursor whose pipeline state parks 10, 100 and 1,000 candidate partials.
//
// Design note. History: the pipelined modes used to be slower than the serial one (lanes-full
// 0.62-0.75 x serial, 0.03-0.04 x the ideal 8 / 0.05 s = 160 rollouts/s): an evaluation was one
// work item, so the lane held one rollout job at a time, and that job ran inside the step that
// picked it, one job per step, each step group-committed with its syncs (2.8 steps per rollout).
// A pool of workers beside the steps gained only 1.1-1.3 x while the lane held one job.
// perf record --call-graph dwarf of the old pipelined runs: in the ticks, the cursor save 49 %
// (of it 26 % the checkpoint write), the inline execution of leased jobs 25 %, consumption 28 %,
// SQLite 15 %, the commit of each step 11 %, malloc and free about 35 % self.
//
// Now rollout planning leases several chunks of one evaluation (rows already out are planned
// around), the leased jobs run on a pool of rollout worker threads while the steps go on (a
// step claims the job and answers from the cache; the workers only call the container; a later
// step ends the job and folds every chunk that came back), and the persists of a step that
// leases or folds several chunks are stored once. The run loop waits on the pool, not a sleep.
//
// Measured on the shared 8-core machine, old and new builds run pair by pair (lanes-full):
//   load 14.6: old async_pipelined 4.39/s, quorvane 4.41/s (0.64 x serial, 0.027 x ideal);
//              new 19.32/s and 19.75/s (2.56 and 2.61 x serial, 0.121 and 0.123 x ideal).
//   load 13.7: old 6.54/s and 6.40/s (0.74 x serial); new 22.61/s and 20.96/s (2.48 and 2.30 x
//              serial, 0.141 and 0.131 x ideal). New over old, pipelined: 4.4 x and 3.5 x.
// The lane held 8 chunks at once in every stage but the parent's 4-row reference (4) and the
// heldout phase (1). strace -f -c of the whole
// benchmark (serial and both pipelined runs): syncfs, one per step, 1,110 -> 508; fsync 1,294 ->
// 705. Goals not met: 4 x serial and 0.8 x ideal. What stands in the way, from the event
// timeline and perf record --call-graph dwarf of the pipelined runs:
//  - the end of the run is the serial driver's heldout phase, as the tick prescribes: 18
//    heldout rollouts one at a time, 1.6 s of the 5.6 s of a pipelined run;
//  - the stages depend on each other (seed, proposer, parent reference, candidate minibatch,
//    full train, heldout), so the lane empties between them and a chunk wave is 8 rows;
//  - each lease and each fold restores the evaluation from its partial's JSON and writes it
//    back: in the ticks, consumption 38 % (restore 10 %, upsert 13 %), leasing 36 % (group
//    planning 12 %), the cursor save 12 %, SQLite 14 %, malloc and free about 40 % self; with
//    a group of 8 candidates a lease or a fold costs 12-18 ms, so a wave of 8 chunks spends
//    about 0.2 s in steps against its 50 ms of rollouts.
// Since then a partial's evaluation is kept typed in the run state between the steps of one
// process: a lease or a fold copies it out and moves it back, and a save writes the JSON of each
// partial that changed once (a fresh process reads the JSON). perf record --call-graph dwarf
// (-F 300) of the whole benchmark, old then new build, load about 2: CPU 15.9 s -> 13.9 s;
// consumption 2.46 s -> 1.44 s, leasing 2.00 s -> 1.47 s, restoring a partial 0.88 s -> 0.60 s
// (now a copy: the sensor frames' JSON members dominate it), writing it back 0.83 s -> 0.67 s
// (0.26 s of it the JSON written at the save). The wall barely moved, pair by pair:
//   load 3.3: old 23.99/s and 23.38/s, new 24.59/s and 22.33/s;
//   load 1.9: old 22.20/s and 21.65/s, new 24.12/s and 26.55/s (0.15-0.17 x ideal).
// The steps are no longer what holds the lanes up most; the stage chain and the serial heldout
// phase are.
// Since then the heldout group is parked on the rollout lane (the serial driver still starts
// and ends the phase), a step that ends, folds or leases chunks saves the cursor once, and the
// job-completed event borrows the kept evaluation. Event timeline (--keep, one run of each build,
// load 9-13): the heldout phase, last full-train finish to last heldout score, 3.9 s -> 0.7 s,
// 8 heldout chunks out at once;
// cursor saves per pipelined run 173 and 167 -> 95 and 90. Pair by pair, old then new build:
// two pairs while the load fell from 20 to 11, then one at 9-13:
//   first:      old 14.67/s and 12.96/s (2.59 and 2.28 x serial, 0.092 and 0.081 x ideal);
//               new 19.25/s and 20.93/s (3.40 and 3.70 x serial, 0.120 and 0.131 x ideal);
//   second:     old 16.24/s and 14.43/s (2.92 and 2.60 x, 0.101 and 0.090 x ideal);
//               new 28.62/s and 26.02/s (4.72 and 4.29 x, 0.179 and 0.163 x ideal);
//   third:      old 13.18/s and 13.22/s (2.24 and 2.25 x, 0.082 and 0.083 x ideal);
//               new 16.21/s and 17.00/s (2.86 and 3.00 x, 0.101 and 0.106 x ideal).
// 4 x serial is reached in one pair of three, 0.8 x ideal in none. perf record --call-graph dwarf
// (-F 300) of the benchmark with the heldout change: persists 26 % (the cursor save 15 %),
// planning a group's chunk 11 %, copying evaluations (their sensor frames) 8 %. The timeline
// shows what holds the lane now: an 8-candidate full-train group runs in waves of 8 one-row
// chunks, and the next wave is leased only once the whole wave is folded (a fold step takes
// the chunks back, the next step leases); each lease and fold copies the whole group's
// evaluation, so a lease costs 3 ms at the group's start and 17 ms at its end, and a wave of
// 50 ms of rollouts takes 140-360 ms. Moving the kept evaluation out on a lease instead of
// copying it was tried and gained nothing pair by pair (29.95 and 31.45/s with the copy, 27.85
// and 28.26/s with the move; then 34.71 and 33.60 against 26.46 and 29.50, load 18 to 11), so
// it was left out. Next: refill the lane from a wave's first fold rather than its last, and make
// planning a chunk of a large group cost what the chunk changes.
// Since then a step that folds chunks leases chunks for the slots it freed in the same step (in
// quorvane only while seed or heldout work is pending: otherwise its transition asks the
// candidate and proposer schedulers first, and that order is kept). Lane occupancy at a fold,
// the mean of the fold events' active_rollout_workers (+1), one --keep run of each build, load
// about 4: async_pipelined candidate minibatch 3.62 -> 5.16, candidate full train 3.62 -> 4.95,
// heldout 3.33 -> 4.28; quorvane heldout 3.33 -> 4.33, its other stages unchanged. Pair by pair,
// old then new build (async_pipelined, quorvane):
//   load 12: old 32.73/s and 32.26/s, new 43.72/s and 39.57/s (5.30 and 4.79 x serial);
//   load 10: old 39.69/s and 39.92/s, new 47.11/s and 41.30/s (4.62 and 4.05 x serial);
//   load 4.4: old 31.05/s and 34.82/s, new 36.27/s and 32.18/s;
//   load 4.4: old 30.79/s and 29.68/s, new 41.62/s and 44.71/s (4.78 and 5.14 x serial).
// async_pipelined gained in every pair (1.17-1.35 x); quorvane in three of four. Still far from
// 0.8 x ideal (0.23-0.29 x).
// Since then the benchmark prints each run's steps, its seconds in syncs (fsync, fdatasync and
// syncfs are wrapped in this executable), the mean rollouts at the container and the share of
// the run with fewer than 8 out; TAVRO_BENCH_TIMELINE=1 prints every step (CPU of the step
// thread, syncs, arrivals, outcome). One async_pipelined run, load 16-22: 77 steps in 5.1 s, 1.3 s
// of them in syncs, 1.3 rollouts out on average, fewer than 8 out 98 % of the time. Where the
// wall goes, by stretch of the timeline:
//  - the full-train group (8 candidates x 8 rows, one-row chunks): 2.1 s for 64 rollouts, its
//    steps 150-250 ms each, of which 140-200 ms CPU and 10-30 ms syncs; each folds 5-8 chunks
//    and leases as many, the lane empty while the step folds;
//  - the candidate minibatch group (32 rollouts): 0.9 s, steps 30-140 ms, CPU 10-87 ms;
//  - the two proposer jobs, run inline in their steps: 150 and 176 ms, the lane empty;
//  - three parent minibatch references of 4 rows, one after another: 0.35 s;
//  - the heldout group 0.5 s, the run's last step (manifest and result) 0.36 s.
// perf record --call-graph dwarf (-F 1000) of that run, shares of all samples: the tick 67 %:
// consumption 20 % (the evaluate lane's finish of a group 8 %), leasing 17 % (planning a group's
// chunk 6 %), ending the pool's jobs 11 %, the step's cursor save 8 %, the serial driver's
// finish 8 %. Copies of a group's evaluation (a restore copies it out of the kept one, a park
// frees the kept one it replaces) 12 %; the job-completed event turned the whole evaluation into
// JSON to read its generation and parent, 5 %. strace -f -c of the same run (with the cursor
// save part below): 62 syncfs, 82 fsync and 50 fdatasync for 71 steps.
// The step thread's CPU, not its syncs, bounds the lane now: 2.5 s for 134 rollouts (19 ms a
// rollout), and a rate of 128/s needs under 8 ms a rollout, syncs included.
// Since then the job-completed event reads the evaluation's generation and parent from the
// typed record (perf: 5.0 % of the samples to none), and a fold borrows its group's kept
// evaluation and parks it back instead of copying it and freeing the old copy (perf: restore
// copies and frees in the fold 6 % to none; ending the pool's jobs 11.4 % to 5.7 %, consumption
// 20 % to 16 %). Step-thread CPU per pipelined run (the timeline's CPU summed), pair by pair,
// load 12-16: before the borrow 2167, 2035, 2007 and 2264 ms; with it 1744, 1967, 1840 and
// 1771 ms (-14 %). Rollouts/s (async_pipelined, quorvane): 18.0 and 17.1 -> 21.2 and 20.6;
// 21.7 and 22.4 -> 23.1 and 20.0 (0.13-0.15 x ideal). The job-event change alone is lost in the
// noise of the wall and CPU figures. The whole benchmark, main then both cuts, load 17-19:
// 19.7 and 24.9/s (3.41 and 4.31 x serial, 0.12 and 0.16 x ideal) -> 28.1 and 29.6/s (5.34 and
// 5.62 x serial, 0.18 and 0.19 x ideal). 4 x serial is met in that pair; 0.8 x ideal is not.
// Tried and left out: in quorvane a fold step asking the transition's schedulers, in their
// order, for the slots it freed (the async_pipelined refill does only the rollout one): 20 %
// fewer steps (96 -> 77, 92 -> 72) and a third less time in syncs, rollouts/s +3 % and +9 %,
// but it changes the course of a quorvane run enough that a reflective-staleness run no longer
// meets the stale item it is built around. What is left, by the timeline: leasing a chunk of a
// large group still copies the group twice (restore, then the planner's own read) and frees
// the old kept copy at the park (about 7 % of the samples); the evaluate lane's finish of a
// group (9 %), the cursor save of every step (6 %) and the run's last step (the result files,
// 0.4 s); the parent minibatch references of one generation run one after another (0.35 s).
//
// Since then, measured first (main's build, load 5-9): one async_pipelined run's timeline, 77
// steps in 4.1 s, 1.6 s of them in syncs: opening 95 ms; the seed's 8 rollouts 260 ms; the two
// proposer jobs, inline, 150 and 135 ms with the lane empty; three parent references of 4 rows
// one after another, 0.5 s; the candidate minibatch group (32 rollouts) 0.57 s; the full-train
// group (64) 1.2 s, its fold steps 60-116 ms (CPU 44-75 ms, syncs 17-61 ms) for 8 rollouts
// of 50 ms; heldout and the serial end 0.58 s; the last step 0.41 s. perf record --call-graph
// dwarf (-F 1000), shares of all samples (the tick 58.5 %): leasing 15.8 % (about 3.9 ms of
// step CPU a lease: copying the group's kept evaluation 2.7 %, freeing the old copy at the
// park 2.4 %, planning 5.2 %, the claim in the pool 2.7 %, the chunk-started event 2.1 %);
// consumption 15.5 % (the evaluate lane's finish 10.0 %, most of it the candidate registry's
// persist); the step's cursor save 10.2 %; the serial driver 8.4 %; ending the pool's jobs
// 6.5 %. A fold step that completes an evaluation was followed by a step of its own that only
// evaluated it: a commit and its syncs more for every group.
// Done: a lease of an evaluation with chunks out lends the kept evaluation to the planner and
// parks it back (without chunks out planning may finish or defer it, so it is still copied);
// a fold that completes an evaluation takes it up on the evaluate lane in the same step, after
// the refill, as the next step would have when no chunk was back yet. Step-thread CPU per run
// (the timeline's CPU summed), main then new (the lend alone in the first two pairs, both
// changes in the last two), load 5-9: async_pipelined 2144,
// 2006, 1795, 1979 ms -> 1936, 1972, 1680, 1679 ms (-8 %); quorvane 2454, 2138, 2018, 2003 ms
// -> 1860, 2124, 1871, 1851 ms (-10 %); steps 71-84 -> 67-77 and 81-98 -> 85-95. The wall is
// lost in the syncs' noise (0.6-2.3 s of a 4-6 s run, the same build varying threefold):
// rollouts/s (async_pipelined, quorvane), main then the lend: 23.5 and 22.2 -> 28.4 and 29.5;
// 32.6 and 26.1 -> 24.2 and 23.2; main then both: 33.5 and 34.7 -> 29.5 and 27.5; 29.8 and
// 25.0 -> 30.3 and 28.7; with the whole build, 37.8 and 34.4 -> 39.2 and 37.5 (CPU 1753 and
// 1976 -> 1780 and 1728 ms) (0.15-0.25 x ideal, 3.0-5.2 x serial). perf record as above, one
// run of each build: the tick 2031 -> 1650 samples, leasing 550 -> 298 (the copy and the free
// gone; planning and the pool's claim remain). Neither goal is met.
// The whole-run rate cannot reach 0.8 x ideal here: 134 rollouts at 128/s leave 1.05 s for
// the run, and the run holds about 0.9 s the lane cannot fill (opening 0.1 s, two proposer
// calls of 100 ms whose proposals are the next rollouts, the last step's result files 0.4 s,
// one 50 ms wave per dependent stage). So the benchmark now also prints the rollout phase,
// first arrival to last answer, and its rate: 34-41/s in the pairs above. What is left, by the
// timeline: the syncs of every step (10-70 ms each on this shared disk; a chunk back during a
// sync waits for the next step), the evaluate lane's finish (the candidate registry's
// persist), the planner's effect and budget rows of each lease, and the inline proposer jobs.
// With the serial run's changes of the same time merged too (the proposer job's kept parts,
// the frame rows written once, the persist's changes), the build before all of them then the
// build with all of them, one run each on an idle machine (load about 1), lanes-full
// (async_pipelined, quorvane): 37.05 and 37.09/s (3.57 and 3.57 x serial) -> 43.04 and
// 39.20/s (3.73 and 3.40 x serial, 0.269 and 0.245 x ideal; rollout phase 55.6 and 49.5/s).
//
// The large runs. peers-1s: 1 s rollouts and a 5 s proposer, 8 rollout workers, 18 generations
// of 8 new proposals each (8 train rows, minibatch 4, one-row chunks), about 1,300 rollouts;
// engine-bound: the same run at 50 ms rollouts and a 50 ms proposer. Besides the rates, each run
// prints its rate while rollouts are in flight, its time with no rollout out split into time
// under a proposer call, the step thread's syncs, its CPU and the rest ("waits": between steps,
// and on a loaded machine time runnable off a core), and the rate its own dependencies allow:
// the run's evaluations as its job completions give them, each ceil(rows / 8) dependent waves
// of the rollout latency, chained after the generation's proposer rounds ("chain": a proposer
// round after the previous generation's rollout work, as async_pipelined and the serial mode
// have it; "overlap": rounds back to back beside the earlier proposals' rollouts, as quorvane
// may), or 8 workers' capacity when longer. One run of each case and mode, all six side by side
// on the shared machine (load 29; wall s, rollouts, rollouts/s, in flight/s, lane empty s and
// share: proposer, syncs, CPU, waits; bound/s and the share of it reached):
//   peers-1s sync_serial: not run to the end: one rollout out at a time, 336 rollouts in its
//     first 419 s (0.80/s), generation 5 of 18;
//   peers-1s async_pipelined: 357.7 s, 1,506, 4.21/s (0.53 x the 8/s ideal), 6.92/s; 139.9 s
//     (39 %): 90.0, 8.6, 14.4, 26.9; chain 351.0 s, 4.29/s, 98 %;
//   peers-1s quorvane: 337.3 s, 1,418, 4.20/s (0.53 x ideal), 7.29/s; 142.9 s (42 %): 83.3,
//     16.0, 18.2, 25.4; overlap 127 s under the capacity's 177 s, 8.00/s, 53 %;
//   engine-bound sync_serial: 323.2 s, 1,522, 4.71/s, 20.0/s; 247.1 s (76 %): 0.9, 102.8, 54.7,
//     88.7; 4,707 steps; chain 14.0 s, 108.7/s, 4 %;
//   engine-bound async_pipelined: 130.7 s, 1,416, 10.83/s (2.30 x serial), 55.5/s; 105.2 s
//     (80 %): 1.0, 23.0, 26.5, 54.8; 382 steps; 106.1/s, 10 %;
//   engine-bound quorvane: 122.0 s, 1,246, 10.21/s (2.17 x serial), 62.5/s; 102.1 s (84 %):
//     0.9, 27.0, 23.9, 50.2; 444 steps; 160/s (capacity), 6 %.
// What holds each mode below its bound, by the timeline (TAVRO_BENCH_TIMELINE=1):
//  - peers-1s async_pipelined is at its chain: a proposer round waits for all of the previous
//    generation's rollout work and a candidate minibatch group for the generation's parent
//    references, as the mode's scheduling rules have it, so 90 s of its 140 s with the lane
//    empty are the 18 proposer rounds and the rest the steps between dependent waves. Only a
//    rule of the mode stands between it and more.
//  - peers-1s quorvane may lease a proposer round while rollouts are out, and does (16 of its 18
//    rounds start with rollouts out), but the proposer job then runs inline in its step: the step
//    thread sits 5.1-5.4 s in the call, the chunks back after 1 s wait for it, and nothing is
//    leased meanwhile (83 s of the 143 s empty). Next: run the proposer job on a worker beside
//    the steps as the rollout jobs are (the step claims the job and answers from what the worker
//    brought back), so its round overlaps the evaluation of earlier proposals. The rest: about
//    60 s of steps between waves, and the lane below 8 out for 54 % of the run.
//  - engine-bound, every mode: the steps. The lane is empty for 76-84 % of the run; a fold step
//    of async_pipelined takes 288 ms on average (CPU 76 ms, syncs 70 ms, the rest waiting for a
//    core at this load) for rollouts of 50 ms; a 50 ms proposer round's step 0.85 s (CPU
//    0.28 s); the run's last step (the result files) 8.0-8.6 s; the serial
//    mode's 3 steps a rollout, 69 ms each. Next: the per-step cost (its syncs, the group copies
//    of a lease and a fold), the proposer step's CPU and the last step's files.
// In engine-bound both pipelined modes are above 2 x serial here, but the three ran side by side
// rather than pair by pair, so the serial run shared the machine with the others.
// Since then a proposer job runs off the step, as the rollout jobs do: the step that leases it
// claims it and starts its round on a thread of its own (the round's answer goes into the
// request cache as soon as it is back, so a job run again after a kill finds it there), the
// steps go on folding and leasing rollouts, and a later step ends the job. A job the pool
// holds is no longer read back by every step (a proposer job carries every candidate: the
// steps during its round took 70-90 ms of CPU each, then 1-2 ms). In quorvane a fold step
// also refills the slots it freed when the schedulers the transition asks first surely have
// nothing to do (no proposal waits or the parent's reference is out; a proposer job is out or
// may not start), as the next step would have. One run of each, before then after, side by
// side with the other helpers' work (load 14-23; same columns as above):
//   peers-1s async_pipelined, before: 322.4 s, 1,506, 4.67/s (0.58 x ideal), 7.35/s; 117.6 s
//     (36 %): 90.0, 3.7, 8.3, 15.6; chain 4.29/s, 109 %. After: 326.7 s, 4.61/s, 107 %; with
//     the refill build 329.5 s, 4.57/s, 107 % (its rounds still wait for the generation's
//     rollout work, so nothing runs beside them);
//   peers-1s quorvane, before: 292.1 s, 1,418, 4.85/s (0.61 x ideal), 7.55/s; 104.4 s (36 %):
//     78.1, 6.7, 10.3, 9.3; 61 % of 8.00/s. Proposer off the step: 251.4 s, 5.64/s (0.71 x),
//     50.0 s empty (20 %), 22.3 of it under a round; with the held jobs not read back: 236.3 s,
//     6.00/s (0.75 x), 75 %; with the refill: 218.7 s, 6.48/s (0.81 x), 30.6 s empty (14 %):
//     16.0, 4.0, 5.7, 4.9; 81 %; a second run 232.3 s, 6.10/s (0.76 x), 76 %;
//   engine-bound, before and after builds pair by pair (load about 20): async_pipelined
//     18.56 -> 20.00/s, quorvane 17.05 -> 17.19/s; sync_serial at that load 6.26/s (3.2 and
//     2.7 x serial); earlier, load 5-14: 37.55 and 34.16/s against serial 7.80/s.
// The whole change, one invocation per case (load about 15), with the best candidates now
// printed: peers-1s async_pipelined 310.9 s, 1,506, 4.84/s (0.61 x ideal), 7.46/s; 108.9 s
// (35 %): 90.0, 4.3, 8.4, 6.1; 113 % of its chain; quorvane 215.6 s, 1,418, 6.58/s (0.82 x
// ideal), 7.58/s; 28.4 s (13 %): 15.7, 3.3, 5.5, 4.0; 82 % of 8.00/s. engine-bound, the three
// in one run: sync_serial 161.8 s, 9.41/s; async_pipelined 34.7 s, 40.75/s (4.33 x serial);
// quorvane 32.6 s, 38.25/s (4.07 x serial); both with the serial run's best candidate and its
// heldout reward (0.2500), as are both peers-1s runs.
// What still holds quorvane below 90 % of its bound, by the timeline: a round starts only when
// no proposal waits, no round is out and fewer than `max_in_flight_candidates` (10) candidates
// are in flight, so with 8 proposals a round it waits for most of the generation before last
// (with 24 allowed, a run without the refill reached 6.32/s, 79 %); a generation's proposals wait
// for the parent's minibatch references, up to three 1 s waves of 4 rows one after another; each
// wave of 8 chunks is folded in two or three steps whose syncs take 10-400 ms on this disk with
// the lane below 8; and the run's last step (the result files) about 3 s. The bound of the
// overlap path counts none of the in-flight limit, so it is above what the mode's own rules
// allow here.
//
// Then, for quorvane at 90 % of its bound in peers-1s. Measured first (main's build, one run
// with TAVRO_BENCH_TIMELINE=1 on two cores beside a build): 214.4 s, 1,418 rollouts, 6.61/s,
// 83 % of its 8.00/s bound (8 workers' capacity), lane 6.61 of 8, 1,767 steps, 18.2 s in
// syncs. The lane's deficit (8 minus the rollouts out, summed over the run, from the
// timeline's arrivals) was 249 lane-seconds: 72 in the first 10 s (the seed's one wave, then
// the empty round of generation 0 and generation 1's round, beside which nothing may run);
// 26 in 10-20 s, where generation 1's three parent references of 4 rows went out one wave
// after another, and each of its steps (reference evaluated, candidate group queued, its
// chunks leased, the next round leased) was a commit of its own; and in the full-train waves a
// fold step did not refill its slots: the refill asked whether a proposer could start without
// the in-flight limit, which held it, so each wave of 8 was leased again only once its last
// chunk was folded (three fold steps with 7, 2 and 0 out, then a step that leased 8: 80-100 ms
// a wave with the lane at 0-2).
// Done: a quorvane fold refills its slots whenever the schedulers the transition asks first
// would turn work away by their own guards (the in-flight, rollout and cost limits among them);
// in both pipelined modes a step that folded or evaluated work, or whose transition only moved
// a phase, goes on in the same commit with up to three transitions the next steps would make, until one leases work
// (it stops at work to fold or evaluate, a job to drive, the run's end); and when the intake
// starts a parent's reference, the references the generation's later proposals will need (same
// parent, rows neither scored nor asked for, in proposal order, within the rollout budget) go
// out beside it, each the evaluation the intake would have started (a test finds the serial
// run's references and best candidate). Since the first bound counts none of the
// in-flight limit, and none of the 11 s before the first proposals may be taken in, the table
// also prints a second bound ("limit"): the overlap path with the limit of the mode's
// `max_in_flight_candidates` (a round once the previous round's proposals are taken in and
// fewer candidates than the limit are in flight, an intake under the same limit), and no
// shorter than each intake plus the rollouts of its generation and all later ones on 8
// workers. At peers-1s the latter binds: generation 1's intake at 11.1 s plus 1,410 rollouts
// on 8 workers, 187.2 s, 7.57/s. One run each, same columns as above:
//   before:                        214.4 s, 6.61/s (0.83 x ideal), 83 % of 8.00/s;
//   refill and transitions:        208.3 s, 6.81/s (0.85 x), 85 %; 8.5 s in syncs;
//   with the references together:  205.5 s, 6.90/s (0.86 x), 86 %; 1,418 rollouts still;
//   the whole build:               205.1 s, 6.91/s (0.86 x), 86 % of 8.00/s, 91 % of the
//                                  limit's 7.57/s; deficit 223 lane-seconds; 1,983 steps.
// engine-bound, the three in one invocation: sync_serial 151.2 s, 10.06/s; async_pipelined
// 28.4 s, 49.79/s (4.95 x serial); quorvane 23.9 s, 52.03/s (5.17 x serial); both with the
// serial run's best candidate and heldout reward (0.2500). The pipelined modes alone, main's
// build then this one: 32.6 and 28.7 s -> 34.1 and 27.4 s, steps 611 and 503 -> 419 and 326
// (the wall within the syncs' noise).
// peers-1s async_pipelined with this build: 304.0 s, 1,506 rollouts, 4.95/s (0.62 x ideal),
// 115 % of its chain's 4.29/s (before, 310.9 s, 113 %). A pair run at once on the same two
// cores, beside test runs and builds (syncs 28.5 and 29.9 s): quorvane, main 220.8 s, 6.42/s
// (80 %), this build 210.4 s, 6.74/s (84 %, 89 % of the limit's 7.57/s).
// 90 % of the first bound is not met. What is left, by the timeline: 80 lane-seconds of the
// 223 are the first 11 s; the generations whose minibatch group rejects every member (in
// 50-60, 100-110 and 130-140 s: 14-21 lane-seconds each) are proposer-bound, as the next round
// started only when the full-train group of the generation before left fewer than 10
// candidates in flight, 5 s before its proposals land; the end, 29 lane-seconds: the heldout
// group's fold steps take 40-80 ms of CPU each, its finish 1.0 s of CPU and the last step (the
// result files) 2.2 s with no rollout out.
// Then, for the propose lane's job read at every fold pass: each pass read the lease's job whole
// when the pool did not hold it, a proposer job's request (every candidate with its frames) or
// its summaries put back from candidate_objects and parsed only to see its status or to consume
// its outcome. Done: the pass reads a propose lane's job without its request and its request
// summary, as the serial road's pending-job step does; a failed one, settled from there, is
// read whole. small and lanes-full (async_pipelined, one core each, side by side) are
// latency-bound and unchanged: 1.389 -> 1.413 s and 2.915 -> 2.952 s wall, 35 and 62 -> 60
// steps; the gain grows with the request, as on the serial road's chat cases.
// Usage: bench_async_run_bench [path/to/fake_task_container.py] [scenario...] [mode...] [--keep]
//   scenarios: small, lanes-full (default: both), peers-1s, engine-bound (minutes each: only
//   when named); modes: sync_serial, async_pipelined, quorvane (default: all three); --keep
//   leaves the run directories under $TMPDIR/tavro_async_run_bench for a look at their feeds.
//   TAVRO_BENCH_TIMELINE=1 prints every step of each run: its start,
//   length, time in syncs, rollouts that arrived at the container during it and were out at its
//   start, and its outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "sync_counters.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_gepa/state/cursor.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

using bench::g_sync_nanoseconds;

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// When a step started (the fake's rollout arrivals are on the same monotonic clock) and the
// seconds spent in syncs by then.
struct StepMark {
  double at = 0;
  double cpu = 0;  // the step thread's CPU seconds so far
  double synced = 0;
  std::string message;  // the step's outcome
};

double synced_seconds() { return double(g_sync_nanoseconds.load()) / 1e9; }

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

// A proposer call, start to answer, on the monotonic clock.
struct Span {
  double from = 0;
  double to = 0;
};

// Where the run's time with no rollout in flight went, in seconds.
struct LaneGaps {
  double total = 0;
  double proposer = 0;  // a proposer round was running
  double syncs = 0;     // the step thread was in syncs (the step's share)
  double cpu = 0;       // the step thread was on CPU (the step's share)
  double waiting = 0;   // the rest: between steps, waiting for a stage's work to land
};

// The run's stage structure as its events give it, and the shortest runs it allows.
struct Dependencies {
  std::size_t waves = 0;     // dependent waves of up to 8 rollouts
  std::size_t rounds = 0;    // proposer rounds
  double chain = 0;          // each generation after the previous one's waves
  double overlap = 0;        // proposer rounds back to back, a generation's waves after its round
  double capacity = 0;       // every rollout on 8 workers
  // The overlap path under the in-flight limit the run was configured with, and each
  // generation's rollouts (and all after them) on 8 workers from its intake on.
  double limited = 0;
};

struct RunFigures {
  Json best;  // the run's best candidate as its result gives it
  double wall = 0;
  std::size_t rollouts = 0;
  std::size_t steps = 0;
  double synced = 0;     // seconds the run spent in syncs
  double occupancy = 0;  // mean rollouts at the container over the run, of 8
  double idle_at_full = 0;  // share of the run with fewer than 8 rollouts out
  double rollout_phase = 0;  // first rollout's arrival to the last one's answer, seconds
  double in_flight = 0;      // seconds with at least one rollout out
  LaneGaps gaps;
  Dependencies dependencies;
};

double overlap_of(double from, double to, double a, double b) {
  return std::max(0.0, std::min(to, b) - std::max(from, a));
}

// Splits the stretch [from, to) with no rollout out: first the part under a proposer call,
// the rest by the steps it falls in, each step's share in syncs and on CPU, the remainder waits.
void account_gap(LaneGaps& gaps, double from, double to, const std::vector<StepMark>& marks,
                 double end, const std::vector<Span>& proposer) {
  gaps.total += to - from;
  // Proposer calls do not overlap one another in these runs (one proposer worker).
  std::vector<Span> free{{from, to}};
  for (const Span& call : proposer) {
    std::vector<Span> next;
    for (const Span& piece : free) {
      const double shared = overlap_of(piece.from, piece.to, call.from, call.to);
      gaps.proposer += shared;
      if (shared == 0) {
        next.push_back(piece);
        continue;
      }
      if (piece.from < call.from) next.push_back({piece.from, call.from});
      if (call.to < piece.to) next.push_back({call.to, piece.to});
    }
    free = std::move(next);
  }
  for (const Span& piece : free) {
    double left = piece.to - piece.from;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const double begin = marks[i].at;
      const double finish = i + 1 < marks.size() ? marks[i + 1].at : end;
      const double shared = overlap_of(piece.from, piece.to, begin, finish);
      if (shared == 0 || finish <= begin || i + 1 >= marks.size()) continue;
      const double length = finish - begin;
      const double synced =
          std::min(shared, shared * (marks[i + 1].synced - marks[i].synced) / length);
      const double cpu =
          std::min(shared - synced, shared * (marks[i + 1].cpu - marks[i].cpu) / length);
      gaps.syncs += synced;
      gaps.cpu += cpu;
      left -= synced + cpu;
    }
    gaps.waiting += std::max(0.0, left);
  }
}

// Rollouts at the container over the run: each counts from its arrival for the container's
// latency. With TAVRO_BENCH_TIMELINE set, every step: start, length, time in syncs, rollouts
// that arrived during it and rollouts out at its start.
void measure_lane(RunFigures& figures, const std::vector<StepMark>& marks, double start,
                  double end, const std::vector<Json>& rollouts, double rollout_seconds,
                  const std::vector<Span>& proposer) {
  std::vector<double> arrivals;
  for (const Json& r : rollouts) arrivals.push_back(r["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  if (!arrivals.empty())
    figures.rollout_phase = arrivals.back() + rollout_seconds - arrivals.front();
  std::vector<std::pair<double, int>> edges;
  for (double at : arrivals) {
    edges.emplace_back(at, 1);
    edges.emplace_back(at + rollout_seconds, -1);
  }
  std::sort(edges.begin(), edges.end());
  double busy = 0, below = 0, last = start;
  int out = 0;
  for (const auto& [at, delta] : edges) {
    const double clipped = std::clamp(at, start, end);
    busy += out * (clipped - last);
    if (out < 8) below += clipped - last;
    if (out > 0)
      figures.in_flight += clipped - last;
    else if (clipped > last)
      account_gap(figures.gaps, last, clipped, marks, end, proposer);
    last = clipped;
    out += delta;
  }
  below += end - last;
  if (end > last) account_gap(figures.gaps, last, end, marks, end, proposer);
  figures.occupancy = busy / (end - start);
  figures.idle_at_full = below / (end - start);
  if (!std::getenv("TAVRO_BENCH_TIMELINE")) return;
  std::printf("    step  start ms  length ms  cpu ms  sync ms  arrived  out at start  outcome\n");
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const double begin = marks[i].at;
    const double finish = i + 1 < marks.size() ? marks[i + 1].at : end;
    const double synced = i + 1 < marks.size() ? marks[i + 1].synced - marks[i].synced : 0;
    const double cpu = i + 1 < marks.size() ? marks[i + 1].cpu - marks[i].cpu : 0;
    const auto in = [&](double from, double to) {
      return std::lower_bound(arrivals.begin(), arrivals.end(), to) -
             std::lower_bound(arrivals.begin(), arrivals.end(), from);
    };
    std::printf("    %4zu %9.1f %10.1f %7.1f %8.1f %8td %13td  %.90s\n", i, 1000 * (begin - start),
                1000 * (finish - begin), 1000 * cpu, 1000 * synced, in(begin, finish),
                in(begin - rollout_seconds, begin), marks[i].message.c_str());
  }
}

// The waves of up to 8 rollouts that `rows` take on 8 workers.
std::size_t waves_of(std::size_t rows) { return (rows + 7) / 8; }

// The stage structure of the run from its event feed: each rollout batch job's completion
// names its generation, stage, candidates and proposal, and so the evaluation its rollouts
// belong to; the proposer calls give each generation's rounds. An evaluation's rows take
// ceil(rows / 8) dependent waves; the evaluations of a generation ran one after another (a
// candidate group's minibatch after its parent references, its full train after its
// minibatch), so their waves are a chain.
// `chain`: the seed, then each generation's proposer rounds and evaluations after the previous
// generation's, then heldout (a proposer round waits for the generation's rollout work).
// `overlap`: the proposer rounds back to back, each generation's evaluations after its own
// round (a proposer round beside the rollouts of earlier proposals).
// One evaluation of a generation as the job completions give it.
struct StageWork {
  std::string key;  // stage, candidates and proposal
  std::string stage;
  Json candidate_ids;
  std::size_t rows = 0;
};

// The earliest time from `from` on at which fewer than `limit` candidates are in flight, with
// `moves` the times candidates entered (+) and left (-) the flight.
double first_below(double from, std::vector<std::pair<double, int>> moves, std::uint64_t limit) {
  std::sort(moves.begin(), moves.end());
  std::vector<double> times{from};
  for (const auto& [at, delta] : moves)
    if (at > from) times.push_back(at);
  for (double at : times) {
    long long count = 0;
    for (const auto& [when, delta] : moves)
      if (when <= at) count += delta;
    if (count < static_cast<long long>(limit)) return at;
  }
  return times.back();
}

// `limited`: the overlap path with the in-flight limit the mode applies: a round starts once
// the previous round's proposals are all taken in and fewer than `in_flight_limit` candidates
// are in flight, a generation's proposals are taken in under the same limit, its references
// go out in one set of waves, its candidates leave the flight when their minibatch group ends
// (rejected) or their full-train group ends; and no earlier than each intake plus the rollouts
// of that generation and all later ones on 8 workers. Parents in flight are not counted, so
// it stays a bound.
double limited_path(const std::map<std::uint64_t, std::vector<StageWork>>& evaluations,
                    const std::map<std::uint64_t, std::size_t>& rounds_of,
                    const std::set<std::uint64_t>& generations, std::size_t seed,
                    std::size_t heldout, double rollout_seconds, double proposer_seconds,
                    std::uint64_t in_flight_limit) {
  std::map<std::uint64_t, std::size_t> later;  // rollouts of the generation and all after it
  std::size_t tail = heldout;
  for (auto g = generations.rbegin(); g != generations.rend(); ++g) {
    const auto found = evaluations.find(*g);
    if (found != evaluations.end())
      for (const StageWork& work : found->second) tail += work.rows;
    later[*g] = tail;
  }
  std::vector<std::pair<double, int>> moves;
  double round_free = rollout_seconds * double(waves_of(seed));
  double longest = round_free, combined = round_free;
  for (std::uint64_t g : generations) {
    const double start = first_below(round_free, moves, in_flight_limit);
    const auto rounds = rounds_of.find(g);
    const double round_end =
        start + proposer_seconds * double(rounds == rounds_of.end() ? 0 : rounds->second);
    const double intake = first_below(round_end, moves, in_flight_limit);
    std::size_t references = 0, minibatch = 0, full_train = 0;
    std::set<std::string> members, finalists;
    const auto found = evaluations.find(g);
    for (const StageWork& work : found == evaluations.end() ? std::vector<StageWork>{} : found->second) {
      if (work.stage == "parent_minibatch_reference") references += work.rows;
      if (work.stage == "candidate_minibatch") minibatch += work.rows;
      if (work.stage == "candidate_full_train") full_train += work.rows;
      for (const Json& id : work.candidate_ids) {
        if (!id.is_string()) continue;
        if (work.stage == "candidate_minibatch") members.insert(id.get<std::string>());
        if (work.stage == "candidate_full_train") finalists.insert(id.get<std::string>());
      }
    }
    const double minibatch_end =
        intake + rollout_seconds * double(waves_of(references) + waves_of(minibatch));
    const double full_train_end = minibatch_end + rollout_seconds * double(waves_of(full_train));
    const int rejected = static_cast<int>(members.size()) - static_cast<int>(finalists.size());
    moves.emplace_back(intake, static_cast<int>(members.size()));
    moves.emplace_back(minibatch_end, -std::max(rejected, 0));
    moves.emplace_back(full_train_end, -std::min(static_cast<int>(finalists.size()),
                                                 static_cast<int>(members.size())));
    longest = std::max(longest, full_train_end);
    combined = std::max(combined, intake + rollout_seconds * double(later[g]) / 8);
    // The next round waits for these proposals to be taken in.
    round_free = intake;
  }
  return std::max(longest + rollout_seconds * double(waves_of(heldout)), combined);
}

Dependencies dependencies_of(const std::filesystem::path& events, double rollout_seconds,
                             double proposer_seconds, const std::vector<std::uint64_t>& rounds,
                             std::size_t rollouts, std::uint64_t in_flight_limit) {
  // generation -> its evaluations in order of their first chunk's completion, with their rows
  std::map<std::uint64_t, std::vector<StageWork>> evaluations;
  std::size_t seed = 0, heldout = 0;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.find("runtime.job.completed") == std::string::npos) continue;
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "runtime.job.completed") continue;
    const Json& fields = event["fields"];
    if (fields.value("runtime_kind", "") != "rollout_batch") continue;
    const std::string stage = fields.value("stage", "");
    const std::size_t count = fields.value("rollout_count", std::size_t{0});
    if (stage == "seed_full_train") {
      seed += count;
      continue;
    }
    if (stage == "heldout") {
      heldout += count;
      continue;
    }
    const Json ids = fields.value("candidate_ids", Json::array());
    const std::string key =
        stage + " " + ids.dump() + " " + fields.value("proposal_index", Json()).dump();
    auto& list = evaluations[fields.value("generation", std::uint64_t{0})];
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const StageWork& e) { return e.key == key; });
    if (found == list.end())
      list.push_back({.key = key, .stage = stage, .candidate_ids = ids, .rows = count});
    else
      found->rows += count;
  }
  std::map<std::uint64_t, std::size_t> rounds_of;
  for (std::uint64_t g : rounds) ++rounds_of[g];
  std::set<std::uint64_t> generations;
  for (const auto& entry : evaluations) generations.insert(entry.first);
  for (const auto& entry : rounds_of) generations.insert(entry.first);
  Dependencies d;
  d.rounds = rounds.size();
  d.waves = waves_of(seed) + waves_of(heldout);
  double chain = rollout_seconds * double(waves_of(seed));
  double proposed = chain, longest = chain;
  for (std::uint64_t g : generations) {
    std::size_t waves = 0;
    for (const StageWork& evaluation : evaluations[g]) waves += waves_of(evaluation.rows);
    d.waves += waves;
    const double round = proposer_seconds * double(rounds_of[g]);
    chain += round + rollout_seconds * double(waves);
    proposed += round;
    longest = std::max(longest, proposed + rollout_seconds * double(waves));
  }
  d.chain = chain + rollout_seconds * double(waves_of(heldout));
  d.overlap = longest + rollout_seconds * double(waves_of(heldout));
  d.capacity = rollout_seconds * double(rollouts) / 8;
  d.limited = limited_path(evaluations, rounds_of, generations, seed, heldout, rollout_seconds,
                           proposer_seconds, in_flight_limit);
  return d;
}

struct Scenario {
  const char* name;
  int train_rows = 4;
  std::uint64_t generations = 3;
  std::uint64_t minibatch = 2;
  std::optional<std::uint64_t> chunk_size;
  std::size_t proposals = 0;  // a generation's proposals; 0: 3, then 2
  int rollout_ms = 50;         // the container's answer time for every rollout
  int proposer_ms = 100;       // the proposer's time for every round
  bool named_only = false;     // runs only when named on the command line (it takes minutes)
};

std::vector<Json> proposals_of(const Scenario& scenario) {
  if (scenario.proposals == 0)
    return {Json::array({proposal("You are a helpful assistant. Classify the sentiment."),
                         proposal("Be terse."), proposal("Answer positive or negative.")}),
            Json::array({proposal("Summarize, then classify the sentiment."),
                         proposal("Give one word.")})};
  std::vector<Json> rounds;
  for (std::uint64_t g = 0; g < scenario.generations; ++g) {
    Json round = Json::array();
    for (std::size_t p = 0; p < scenario.proposals; ++p)
      round.push_back(proposal("Classify the sentiment, variant " + std::to_string(g) + "." +
                               std::to_string(p) + "."));
    rounds.push_back(std::move(round));
  }
  return rounds;
}

RunFigures run(const std::filesystem::path& script, const std::filesystem::path& dir,
               const Scenario& scenario, std::optional<GepaPipelineMode> mode) {
  const std::string train_rows = std::to_string(scenario.train_rows);
  auto fake = fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", std::to_string(scenario.rollout_ms), "--train-rows",
               train_rows});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "sync_serial";
  TavroOptimizerConfig config = TavroOptimizerConfig::defaults();
  config.run.run_id = std::string("bench-") + scenario.name + "-" + name;
  config.run.output_dir = dir / scenario.name / name;
  config.container.url = (*fake)->url();
  config.candidate.target_modules = {"system_prompt"};
  config.taskset.train_split = "train";
  config.taskset.heldout_split = "heldout";
  config.taskset.train_ids.clear();
  for (int row = 1; row <= scenario.train_rows; ++row)
    config.taskset.train_ids.push_back(fmt::format("train-{:02}", row));
  config.taskset.heldout_ids = {"heldout-01", "heldout-02"};
  config.gepa.task_pools = {.pareto = config.taskset.train_ids,
                            .minibatch = config.taskset.train_ids,
                            .reflection = config.taskset.train_ids,
                            .heldout = config.taskset.heldout_ids};
  config.gepa.max_generations = scenario.generations;
  // The large runs go past the default rollout limit; the small ones keep it.
  if (scenario.named_only) config.gepa.max_total_rollouts = 1'000'000;
  config.gepa.minibatch_size = scenario.minibatch;
  config.gepa.rollout_chunk_size = scenario.chunk_size;
  config.policy.enabled = false;
  config.cache.mode = CacheConfigMode::Off;
  config.gepa.rollout_submission_mode = "sync";
  config.gepa.pipeline.mode = mode;
  config.gepa.pipeline.workers.rollout = 8;
  config.gepa.pipeline.adaptive_rollout_concurrency.enabled = false;
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      proposals_of(scenario), std::chrono::milliseconds(scenario.proposer_ms));
  // Each proposer call's span, for the time with no rollout in flight.
  std::mutex calls_mutex;
  std::vector<Span> calls;
  const auto timed = [&](tavro_gepa::ProposerRoad road) -> tavro_gepa::ProposerRoad {
    return [&, road = std::move(road)](tavro_gepa::codex_app_server::CodexProposerInput input) {
      const double from = monotonic_seconds();
      auto answer = road(std::move(input));
      const std::lock_guard lock(calls_mutex);
      calls.push_back({from, monotonic_seconds()});
      return answer;
    };
  };
  tavro_gepa::ProposerBackends roads = proposer->backends();
  roads.app_server = timed(std::move(roads.app_server));
  roads.chat = timed(std::move(roads.chat));
  tavro_gepa::ScopedProposerBackends backends(std::move(roads));
  std::vector<StepMark> marks;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&marks] {
    marks.push_back({monotonic_seconds(), thread_cpu_seconds(), synced_seconds(), {}});
    return false;
  };
  tavro_gepa::GepaDriverServices services = tavro_gepa::engine_driver_services();
  services.advance_async = [&marks, inner = services.advance_async](auto&&... args) {
    auto outcome = inner(args...);
    if (!marks.empty())
      marks.back().message = outcome ? outcome->message : outcome.error().to_string();
    return outcome;
  };
  const double synced = synced_seconds();
  const double start = monotonic_seconds();
  const auto result =
      must(tavro_gepa::execute_gepa_with_options(config, std::move(options), services));
  const double end = monotonic_seconds();
  RunFigures figures;
  figures.best = result.best_candidate;
  figures.wall = end - start;
  const std::vector<Json> rollouts = (*fake)->requests_of("/rollout");
  figures.rollouts = rollouts.size();
  figures.steps = marks.size();
  figures.synced = synced_seconds() - synced;
  const double rollout_seconds = scenario.rollout_ms / 1000.0;
  measure_lane(figures, marks, start, end, rollouts, rollout_seconds, calls);
  std::vector<std::uint64_t> rounds;
  for (const auto& call : proposer->calls()) rounds.push_back(call.generation);
  figures.dependencies = dependencies_of(
      config.run.output_dir / config.run.run_id / "events.jsonl", rollout_seconds,
      scenario.proposer_ms / 1000.0, rounds, figures.rollouts,
      config.gepa.pipeline.max_in_flight_candidates);
  return figures;
}

Json partial(std::size_t n) {
  Json rows = Json::array();
  Json scores = Json::array();
  for (int i = 0; i < 8; ++i) {
    rows.push_back("row-" + std::to_string(i));
    scores.push_back(Json{{"example_id", "row-" + std::to_string(i)}, {"reward", 0.5}});
  }
  Json evaluation = {{"stage", "candidate_minibatch"},
                     {"candidate_id", "cand-" + std::to_string(n)},
                     {"candidate_index", n},
                     {"row_ids", rows},
                     {"scores", scores}};
  return Json{{"partial_id", "async:candidate_minibatch:generation_001:proposal_" + std::to_string(n)},
              {"lane", "rollout"},
              {"stage", "candidate_minibatch"},
              {"candidate_ids", Json::array({"cand-" + std::to_string(n)})},
              {"active_evaluation", std::move(evaluation)},
              {"metadata", Json{{"proposal_index", n}}}};
}

double persist_ms(const std::filesystem::path& dir, std::size_t count) {
  using platform_store = tavro_optimizer_platform::workspace::WorkspaceStore;
  platform_store store = must(platform_store::open(dir / ("persist_" + std::to_string(count) + ".sqlite")));
  must(store.connection().execute(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('bench', "
      "'running', '{}', 'off', 'ns', '/out', '/out/run', '/out/run/m.json', "
      "'2026-01-01T00:00:00Z', datetime('now'))"));
  Json state = Json::object();
  Json partials = Json::object();
  for (std::size_t n = 0; n < count; ++n) partials[partial(n)["partial_id"].get<std::string>()] = partial(n);
  state["candidate_partials"] = std::move(partials);
  tavro_gepa::GepaCursor cursor = tavro_gepa::GepaCursor::create("bench");
  cursor.pipeline_state = must(record::from_json<tavro_gepa::GepaAsyncPipelineCursorState>(state));
  tavro_gepa::GepaCursorSave save;
  save.run_id = "bench";
  save.phase = tavro_gepa::GepaCursorPhase::CandidateMinibatch;
  save.status = "planned";
  std::vector<double> samples;
  for (int round = 0; round < 11; ++round) {
    const auto start = Clock::now();
    must(tavro_gepa::save_gepa_cursor(store, cursor, save));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script = argc > 1 ? argv[1] : default_script();
  std::set<std::string> chosen, modes;
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep")
      keep = true;
    else if (arg == "sync_serial" || arg == "async_pipelined" || arg == "quorvane")
      modes.insert(arg);
    else
      chosen.insert(arg);
  }
  const auto dir = std::filesystem::temp_directory_path() / "tavro_async_run_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  const std::vector<Scenario> scenarios = {
      {.name = "small", .chunk_size = std::nullopt},
      {.name = "lanes-full", .train_rows = 8, .generations = 2, .minibatch = 4, .chunk_size = 1,
       .proposals = 8},
      // The large run at the peers' latencies: a rollout takes a second, a proposer round five.
      {.name = "peers-1s", .train_rows = 8, .generations = 18, .minibatch = 4, .chunk_size = 1,
       .proposals = 8, .rollout_ms = 1000, .proposer_ms = 5000, .named_only = true},
      // The same run with 50 ms peers: the engine's own steps and syncs bound it.
      {.name = "engine-bound", .train_rows = 8, .generations = 18, .minibatch = 4,
       .chunk_size = 1, .proposals = 8, .rollout_ms = 50, .proposer_ms = 50, .named_only = true},
  };
  for (const Scenario& scenario : scenarios) {
    if (chosen.empty() ? scenario.named_only : !chosen.contains(scenario.name)) continue;
    std::printf("%s: %d train rows, %llu generations of %s proposals, minibatch %llu, chunks of "
                "%s, rollouts at %d ms, proposer rounds at %d ms, 8 rollout workers\n",
                scenario.name, scenario.train_rows,
                static_cast<unsigned long long>(scenario.generations),
                scenario.proposals ? std::to_string(scenario.proposals).c_str() : "3 then 2",
                static_cast<unsigned long long>(scenario.minibatch),
                scenario.chunk_size ? std::to_string(*scenario.chunk_size).c_str() : "up to 8",
                scenario.rollout_ms, scenario.proposer_ms);
    // What 8 rollout workers could do with every rollout taking the container's latency.
    const double ideal_rate = 8 / (scenario.rollout_ms / 1000.0);
    std::printf("%-16s %10s %10s %14s %10s %10s %6s %7s %6s %7s %9s %9s\n", "mode", "wall s",
                "rollouts", "rollouts/s", "vs serial", "vs ideal", "steps", "sync s", "lane",
                "not 8", "phase s", "phase/s");
    double serial_rate = 0;
    std::vector<std::pair<std::string, RunFigures>> done;
    for (const auto mode :
         {std::optional<GepaPipelineMode>(), std::optional(GepaPipelineMode::AsyncPipelined),
          std::optional(GepaPipelineMode::Quorvane)}) {
      const std::string name = mode ? std::string(pipeline_mode_name(*mode)) : "sync_serial";
      if (!modes.empty() && !modes.contains(name)) continue;
      const RunFigures figures = run(script, dir, scenario, mode);
      const double rate = figures.wall > 0 ? double(figures.rollouts) / figures.wall : 0.0;
      if (!mode) serial_rate = rate;
      std::printf("%-16s %10.3f %10zu %14.2f %9.2fx %9.3fx %6zu %7.3f %6.2f %6.0f%% %9.3f %9.2f\n",
                  name.c_str(), figures.wall, figures.rollouts, rate,
                  serial_rate > 0 ? rate / serial_rate : 0.0, rate / ideal_rate, figures.steps,
                  figures.synced, figures.occupancy, 100 * figures.idle_at_full,
                  figures.rollout_phase,
                  figures.rollout_phase > 0 ? double(figures.rollouts) / figures.rollout_phase
                                            : 0.0);
      std::fflush(stdout);
      done.emplace_back(name, figures);
    }
    // The time with no rollout in flight and what it went to; the best rate the run's own
    // dependencies allow: its longest chain of proposer rounds and dependent waves under the
    // mode's rules (a proposer round beside earlier proposals' rollouts only in quorvane), or
    // 8 workers' capacity when that is longer.
    // Quorvane's second bound honours the in-flight limit of its own configuration too.
    std::printf("%-16s %9s %8s %7s %8s %7s %7s %7s %6s %6s %8s %9s %8s %8s %8s %8s %8s\n",
                "mode", "flight/s", "empty s", "empty", "proposer", "syncs", "cpu", "waits",
                "rounds", "waves", "chain s", "overlap s", "bound/s", "vs bound", "limit s",
                "limit/s", "vs limit");
    for (const auto& [name, figures] : done) {
      const Dependencies& d = figures.dependencies;
      const double rate = figures.wall > 0 ? double(figures.rollouts) / figures.wall : 0.0;
      const double path = name == "quorvane" ? d.overlap : d.chain;
      const double bound = double(figures.rollouts) / std::max(path, d.capacity);
      const LaneGaps& g = figures.gaps;
      std::string limit = fmt::format("{:>8} {:>8} {:>8}", "-", "-", "-");
      if (name == "quorvane") {
        const double limited = double(figures.rollouts) / std::max(d.limited, d.capacity);
        limit = fmt::format("{:8.1f} {:8.2f} {:7.0f}%", d.limited, limited, 100 * rate / limited);
      }
      std::printf("%-16s %9.2f %8.2f %6.0f%% %8.2f %7.2f %7.2f %7.2f %6zu %6zu %8.1f %9.1f %8.2f "
                  "%7.0f%% %s\n",
                  name.c_str(),
                  figures.in_flight > 0 ? double(figures.rollouts) / figures.in_flight : 0.0,
                  g.total, 100 * g.total / figures.wall, g.proposer, g.syncs, g.cpu, g.waiting,
                  d.rounds, d.waves, d.chain, d.overlap, bound, 100 * rate / bound, limit.c_str());
    }
    // Each run's best candidate beside the serial run's, when that ran too.
    const Json* serial_best = nullptr;
    for (const auto& [name, figures] : done)
      if (name == "sync_serial") serial_best = &figures.best;
    const auto reward = [](const Json& best, const char* key) {
      const Json* value = best.is_object() && best.contains(key) ? &best.at(key) : nullptr;
      return value && value->is_number() ? fmt::format("{:.4f}", value->get<double>())
                                         : std::string("-");
    };
    std::printf("%-16s %-44s %8s %8s %10s\n", "mode", "best candidate's prompt", "train",
                "heldout", "as serial");
    for (const auto& [name, figures] : done) {
      const Json& best = figures.best;
      std::string prompt = best.is_object() ? best.value("payload", Json::object()).dump() : "";
      if (prompt.size() > 44) prompt = prompt.substr(0, 41) + "...";
      const char* same = "-";
      if (serial_best && name != "sync_serial")
        same = best.value("payload", Json()) == serial_best->value("payload", Json()) &&
                       best.value("heldout_reward", Json()) ==
                           serial_best->value("heldout_reward", Json())
                   ? "same"
                   : "differs";
      std::printf("%-16s %-44s %8s %8s %10s\n", name.c_str(), prompt.c_str(),
                  reward(best, "train_reward").c_str(), reward(best, "heldout_reward").c_str(),
                  same);
    }
    std::printf("\n");
  }
  std::printf("(steps: engine steps of the run; sync s: its time in syncs; lane: mean rollouts "
              "at the container; not 8: share of the run with fewer than 8 out; phase s: first "
              "rollout's arrival to the last one's answer, phase/s: rollouts over it)\n");
  std::printf("(flight/s: rollouts over the time with at least one out; empty s: time with none "
              "out, and its share of the run, spent under a proposer round, in the step thread's "
              "syncs, on its CPU, and waiting; rounds, waves: proposer rounds and dependent waves "
              "of up to 8 rollouts; chain s: the seed, each generation's rounds and waves after "
              "the previous generation's, heldout; overlap s: the same with proposer rounds back "
              "to back; bound/s: rollouts over the mode's path (quorvane: overlap, the others: "
              "chain) or 8 workers' capacity, the longer; limit s, limit/s: quorvane's overlap "
              "path with its max_in_flight_candidates limit (a round after the previous "
              "round's proposals are taken in and fewer candidates than the limit are in "
              "flight, an intake under the same limit, a generation's references in one set of "
              "waves), and no shorter than each intake plus its generation's and all later "
              "rollouts on 8 workers; rollouts over it or the capacity, the longer)\n");
  std::printf("(goals in lanes-full: each pipelined mode at least 0.8x the ideal 8 / 0.05 s = 160 "
              "rollouts/s and at least 4x the serial rate of the same run; in peers-1s each "
              "pipelined mode at least 90%% of its bound and quorvane at least 70%% of the ideal "
              "8 / 1 s; in engine-bound each pipelined mode at least 2x serial)\n\n");

  std::printf("cursor save with parked candidate partials\n");
  std::printf("%-10s %10s\n", "partials", "save ms");
  for (std::size_t count : {10u, 100u, 1000u}) std::printf("%-10zu %10.3f\n", count, persist_ms(dir, count));
  std::printf("(median of 11 saves, each compacting the previous checkpoint)\n");
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
