// Engine cost of a whole serial run against the fake task container and a scripted proposer.
// Cases: peers answering at once on a 36 train / 24 heldout task set (two generations), a tiny
// and a large run to show the cost per rollout stays flat, a growth run of 100 generations whose
// every proposal is a new distinct candidate that is accepted and evaluated (the other cases
// stop adding evaluated candidates once the prompt covers every keyword), and the same 36/24
// run with rollouts at 50 ms and proposer calls at 500 ms, whose overhead over the peers' busy
// time is printed.
// Figures: engine wall and CPU time per rollout (the fake is a child process, so its CPU is not
// counted), syncs per engine step, SQLite page writes and bytes written per rollout, the run's
// workspace.sqlite bytes per rollout and its share of free pages at the end, and the peak RSS.
// Each case runs in a child process of its own, so its peak RSS is its own. Syncs and page
// writes are counted by wrapping fsync, fdatasync, syncfs and pwrite64 in this executable.
//
// Design note. Profile of the 36/24 run before any tuning (`perf record --call-graph dwarf`,
// share of the process's CPU samples; its wall time was 109 ms per rollout of which 38 ms CPU,
// the rest waiting on 57 syncs per engine step):
//   52%  persist_gepa_run_state: the whole cursor rebuilt and stored after every consumed
//        outcome of a batch (45% from the per-outcome persist alone)
//   27%  save_gepa_cursor: a copy of the whole cursor (11%), its JSON (15%), the checkpoint
//        row and the compaction of the previous one (13%)
//   14%  consume_rollout_outcome: the evaluation in progress converted to JSON and back per
//        outcome, sensor frames built and copied
//    8%  checkpoint_candidate_records: every candidate converted to JSON per persist
//    6%  persist_candidate_registry
//   45%  of all samples are in malloc/free, JSON tree destruction and red-black tree walks.
// Syncs: one per feed line (two feeds), one per SQLite commit, two per artifact file.
//
// What was done, in order of gain, and what is left (the figures are in the commit messages):
//  - group commit: one workspace and one transition log transaction per step, feeds and
//    artifact files synced once before the commit (57 -> 8.5 syncs per step on 36/24);
//  - a consumed rollout batch persisted once per step, not after every item;
//  - outcomes folded into the typed evaluation in progress, no JSON round trip per outcome;
//  - the cursor save stamps its fields in place, and the checkpoint no longer converts the
//    sensor frames it drops.
//  - the limit projection after a persist takes the stored cursor's two counters from the
//    persister instead of reading the whole checkpoint back and decoding it (bench_run_step
//    persist at 1,000 candidates 340 -> 270-300 ms; this run's figures unchanged within the
//    noise of a loaded machine: the projection is throttled here).
//  Profile of the 10-generation case after that (share of CPU samples): persist_gepa_run_state
//  35% (save_gepa_cursor 17%, of it the checkpoint write and compaction 13%),
//  finalize_active_rollout_evaluation 15%, persist_candidate_registry 11%,
//  persist_candidate_snapshot 9%, plan_next_rollout_batch 8%; record_to_json 12% overall.
//  Profile after that (`perf record --call-graph dwarf`, share of the process's CPU samples):
//  36/24 run: persist_candidate_registry 20% (of it 19% projecting frames again that the run
//  already stored: every candidate snapshot carries all the candidate's frames, and the end of
//  the run projects the whole registry once more), persist_gepa_run_state 20%
//  (save_gepa_cursor 10%, of it the checkpoint write 7%: the snapshot converted to a value
//  copy, written as text for its column and again inside the record's text), the run's end
//  (write_run_result) 11%, the step commit 10% (SQLite writing the step's pages).
//  10-generation run: persist_gepa_run_state 39% (save_gepa_cursor 16%, the candidates'
//  values 5%, freeing the snapshot copy 4%), the step commit 11%, persist_candidate_registry 7%.
//  Then, in order:
//  - a frame that the run already stores with the same text is not projected again (only its
//    link is upserted), so a candidate snapshot costs what its new frames cost;
//  - score vectors and Pareto comparisons are updated for the candidates a projection names
//    (the pairs with one of them), not rebuilt from every stored score and every pair;
//    everything is recomputed only when the objective set changed;
//  - the cursor checkpoint is written from one canonical text of the cursor, made without a
//    copy of its large members, and the record's text embeds that text instead of writing the
//    snapshot a second time.
//  Figures, before -> after, measured back to back on the same (shared, loaded) machine; CPU
//  per rollout is the steadier figure, wall time moves with the machine's disk load:
//    16 rollouts (4/2 rows):     cpu 19.7 -> 18.8 ms, wall 27 -> 43 ms
//    124 rollouts (36/24 rows):  cpu 15.7 -> 11.9 ms, wall 18.4 -> 19.7 ms, 8.5 syncs per step
//    384 rollouts (10 gens):     cpu 37.4 -> 29.4 ms, wall 46.7 -> 33.4 ms, 7.1 syncs per step
//    938 rollouts (30 gens):     cpu 111.9 -> 70.1 ms, wall 134.9 -> 80.6 ms, 7.6 syncs per step
//    50 ms rollouts, 500 ms proposer: overhead over the peers 127% -> 83%
//    page writes per rollout 783 -> 740 (124 rollouts), 4,664 -> 4,163 (938 rollouts)
//  bench_run_step persist at 10 / 100 / 1,000 candidates: 6.4 / 29 / 302 ms -> 2.8 / 13 / 200 ms.
//  Then, in order (profile of the 10- and 30-generation runs first: the compacting save read
//  the previous cursor row back whole to measure it, and ordering by its creation time read the
//  newest row whole again; SQLite spilled pages of the step's multi-megabyte cursor before the
//  commit and read them back; every step fsynced each trace file, each feed and the log):
//  - a step's trace files, their directory and both feeds are made durable by one syncfs
//    (one fsync each when they are not on one filesystem), then the log's own sync commits it;
//    the log is copied into the database every 8,192 pages instead of every 1,000;
//  - the compacting save trusts the row it wrote last while the file's data version says no
//    other connection wrote since, and checks the row by its key only;
//  - the cursor's candidates, usage ledger and state history are written from texts kept
//    between saves, converted again only for the items that changed (an item equal to the one
//    its text was made from keeps it);
//  - a 64 MB page cache for the workspace connection; the executor renews, stores and checks
//    its job under the lease without reading the job and its payload back;
//  - the run context's opening is one group commit too (29 -> 19 syncs before the first step,
//    of them 17 creating the two databases; a reopening, as every service step makes, now
//    syncs twice);
//  - a whole state history written at the run's end reads the run's queues, budget and
//    evidence once, not once per transition.
//  Figures after that (same machine, same load class; the machine's load moves CPU figures by
//  up to a third from run to run):
//    16 rollouts:               cpu 18.8 -> 21.6 ms (noise: 35 steps for 16 rollouts)
//    124 rollouts (36/24 rows): cpu 11.9 -> 6.7-10.5 ms, wall 19.7 -> 8.3-12.4 ms,
//                               syncs per step 8.5 -> 2.17 (19 more before the first step)
//    384 rollouts (10 gens):    cpu 29.4 -> 23.4 ms, wall 33.4 -> 27.4 ms, 2.24 syncs per step
//    938 rollouts (30 gens):    cpu 70.1 -> 57.4 ms, wall 80.6 -> 65.5 ms, 2.48 syncs per step
//    50 ms rollouts, 500 ms proposer: overhead over the peers 83% -> 64-70%
//    page writes per rollout 740 -> 584 (124 rollouts), 4,163 -> 3,098 (938 rollouts)
//  bench_run_step persist at 10 / 100 / 1,000 candidates: 2.8 / 13 / 200 ms -> 2.2 / 10 / 150 ms.
//  Left, from the 30-generation profile: storing the whole cursor in two columns of a new row
//  per step (write 12%, the commit's share 10%), comparing the unchanged candidates with their
//  saved copies (6.5%: exact, so it walks every frame), planning the proposer job (12%), the
//  job rows read back with their payloads about six times per step (7%), malloc_consolidate
//  (11%, from the JSON trees freed). The cost per rollout still grows with the run: flat needs
//  a checkpoint that stores what the step changed instead of the whole cursor. The syncs above
//  2 per step are the log copies (two syncs each) of the larger runs.
//  Then (a write trace of the 36/24 run first: about 1.3 MB written per rollout, of it the log
//  pages of freed overflow chains, which the system's SQLite zeroes on every delete, and job
//  rows of a megabyte rewritten; the proposer job's payload carries every candidate, so it
//  grows with the run and was decoded about eight times per job):
//  - deleted content is cleared only where that costs no write (the compacted cursor's freed
//    pages are no longer logged again);
//  - the executor stores a job's outcome and completion from the job it claimed (payload only,
//    lease columns as stored) instead of reading it back twice; the step's own re-store of the
//    outcome is skipped when the stored one is the same text; the planner keeps the job it
//    wrote; the executor finds the job's effect and reservation ids by scanning the stored
//    payload's top level; a job payload is written from its member map, not from a copy of it;
//  - consuming and planning rollouts view a stage's rows instead of copying them per outcome;
//    whole-file digests read 256 KB at a time.
//  Figures, old build against new, pair by pair on the same (loaded) machine, engine CPU:
//    124 rollouts: ratio 0.80-0.92 (5.9-8 ms per rollout when the machine is quiet)
//    384 rollouts: ratio 0.67-0.74 (15-16 ms per rollout quiet)
//    938 rollouts: ratio 0.84, page writes per rollout 3,015 -> 1,575
//    50 ms rollouts, 500 ms proposer: overhead over the peers 59-77 % (noise above the change)
//  bench_run_step persist at 10 / 100 / 1,000 candidates: 2.2 / 10 / 150 ms -> 1.9 / 8 / 126 ms.
//  Left: what a rollout stores (about forty rows, each built as a record and written as
//  canonical JSON) and the frames projected twice (when the stage ends, and again with their
//  storage-compacted metadata when the run ends) set a floor of a few milliseconds per rollout
//  in this design; the whole-cursor checkpoint, the proposer request of every candidate, the
//  workspace digest per generation and the exact comparison of unchanged candidates grow with
//  the run.
//  Then (a profile of the 36/24 run first: the run's end projected every frame again, all
//  forty rows of it, because the frames it stores carry compacted metadata; 10% of the run):
//  - a frame stored again with only its metadata changed rewrites the rows that carry or read
//    its metadata (the frame, its seed reward, its rollout and the rollout's events), not its
//    scores, evidence and jobs;
//  - the frontier tests dominance between groups of candidates with the same rewards;
//  - a restored cursor is read from its stored text without building the snapshot's tree,
//    and the next compacting save takes the previous row from that read;
//  - a feed flush inside a step leaves its syncs to the step's own sync.
//  Figures, the build before these changes against after, median of 8 pairs on a quiet but
//  slower machine than the figures above (2.0 GHz; every figure here is about 2.5 times those
//  above): 124 rollouts cpu 20.2 -> 18.8 ms per rollout, 384 rollouts 39.9 -> 39.2 ms.
//  bench_run_step on the same machine: persist 6.3 / 22 / 198 ms and restore 3.2 / 20 / 205 ms
//  at 10 / 100 / 1,000 candidates; a service step still restores and rewrites the whole cursor.
//  Then (a profile of the 36/24 run first: no cost above 12% is left; the JSON values built
//  only to be written as text were 6% of the run, the registry projection 20%, SQLite's own
//  row writes 25%, malloc and free 30% across all of them):
//  - records are written as canonical text straight from their fields, without their JSON
//    value, wherever a record becomes a stored text (runtime records, rollout events, frames,
//    checkpoints, ...).
//  Figures, the build before against after, 6 pairs on the same machine: 124 rollouts cpu
//  18.7 -> 17.2 ms per rollout (median); 384 rollouts unchanged within the noise (39 ms).
//  Then (a profile of the 10-generation run first: transaction control statements compiled
//  at every use, 3.5% of the run, of which 2.9% was glibc consolidating freed small chunks,
//  work that moves to whichever large allocation comes next rather than going away; in all,
//  malloc_consolidate is 8% and malloc and free about 28% of the run, spread over every JSON
//  tree and record the run builds, no single caller above 3%):
//  - BEGIN, COMMIT, SAVEPOINT, RELEASE and ROLLBACK are compiled once per connection (the
//    pragma setters are not: SQLite compiles those again at every run). Measured gain about
//    0.3% of the run's CPU, within the noise; only fewer allocations lower the rest.
//  Then, for durability rather than cost: the transition log commits before the step's one
//  sync, which also covers the log's write-ahead file when the step logged a row (a power loss
//  could otherwise keep a workspace step whose log rows it lost). Syncs per step 2.11 -> 2.14 at
//  124 rollouts and 2.13 -> 2.14 at 384; the medium case's profile since: the cursor save 20%
//  of the run (comparing unchanged candidates to their last copy 4%), the proposer job's plan
//  8.5% (its request carries every candidate), malloc and free still about 28%.
//  Then (profiles of the 10- and 30-generation runs first, on a quiet 8-core machine: comparing
//  the unchanged candidates with their last copy walked every frame's whole rollout trace, 6%
//  and 8%; a request cache key built a normalised copy of the request and a key object before
//  writing their text, 5% of the medium run, and the proposer's request, which carries every
//  candidate, was copied three more times per generation; the compacting save read the previous
//  cursor back whole after each generation's run-state checkpoint, 1.2% of the large run):
//  - a candidate's checkpoint text is kept against a copy of what the text reads (its frames
//    with each rollout trace cut to what the trace reference reads), matched exactly;
//  - cache keys write the normalised request's canonical text straight from the request; the
//    proposer plan takes the identity's key in place and moves its request into the job, whose
//    dispatch payload is decoded by moving its members;
//  - the checkpoint's two texts are bound without a copy; a checkpoint of another kind keeps the
//    remembered cursor row; a candidate snapshot and the planned-job update copy nothing whole.
//  Figures, the build before against after, pair by pair, engine CPU per rollout (medians):
//    124 rollouts: 6.56 -> 6.21 ms (3 pairs); 384 rollouts: 13.13 -> 11.81 ms (3 pairs);
//    938 rollouts: 31.5 -> 28.1 ms (2 pairs); syncs per step and page writes unchanged.
//  bench_run_step persist and restore unchanged within the noise (73 and 64 ms at 1,000
//  candidates). Left, from the 30-generation profile: the step commit 19% (SQLite writing the
//  step's pages, most of them the cursor, stored whole twice a step: snapshot and record), the
//  cursor row's write 10%, the proposer job's plan 10% (of it 5.6% hashing the run's files,
//  the workspace database among them, every generation), comparing the candidates' kept
//  inputs 4.6% (still a walk of every frame per save), the limit estimate 3.8% (it stores the
//  whole event stream again each time it emits), reading the pending job with its payload
//  back at every step 3%.
//  Then, for the syncs (a trace of every sync by file and caller first: each step had its two,
//  one of the feeds and the transition log and one of the workspace's log; each copy of the
//  workspace's log into its file added SQLite's two, of the log and of the file, on top; the
//  close copied both databases' logs with two syncs each):
//  - a step that finds the workspace's log past 8,192 pages copies it at its start without
//    syncs of its own; the step's one sync of its files covers the file, and until then a read
//    transaction of a second connection pins the log so that no writer can start it over (a
//    crash replays it); a whole run's two stores make their last copy at the close with one
//    sync each.
//  Figures, the build before against after, pair by pair on a quiet but slower machine than
//  above (engine CPU per rollout moves within the noise, about 5%):
//    124 rollouts: syncs per step 2.14 -> 2.06 (two of them at the close; the steps' own are
//                  two each)
//    384 rollouts: 2.14 -> 2.02; 938 rollouts: 2.27 -> 2.05. What is left above two is SQLite's
//                  sync of the log's new header each time it starts the log over, which keeps
//                  that header ahead of the frames written after it, and the close's two.
//    50 ms rollouts, 500 ms proposer: overhead over the peers 83-85% both (this machine's
//                  syncs take about 17 ms each, so the two a step are most of the overhead).
//  Then, for a cost flat in the size of the run (the growth case added first: 100 generations,
//  every proposal a new distinct candidate accepted as scoring equal and evaluated on 18/12 rows,
//  3,244 rollouts; the earlier cases stop adding evaluated candidates once the prompt covers
//  every keyword). The profile before is the one the engine-cost issue measured on this build
//  (938 rollouts: the cursor checkpoint about 23% of the run and ten times its share at 124
//  rollouts, 75% of the bytes written; the proposer's request and job 14%, growing 11 to 21
//  times; rollout planning and the limit estimate growing 7 to 13 times; a floor of about 45%
//  in allocation, JSON trees and copies). Done:
//  - between rest points a step stores the cursor as its changes to the last save (the changed
//    members whole, the new or changed items of its candidates, usage ledger and state history)
//    in the added table checkpoint_changes, the newest row holding a stub; a whole row again
//    when the changes since the last outgrow it, at the run's end, a pause, the close and the
//    opening (the workspace store's design note has the layout and the rules);
//  - the proposer request's reference to the workspace database names its state instead of
//    hashing the whole file every generation.
//  Profiles after the cursor change (`perf record -F 40..250 --call-graph dwarf`, inclusive
//  share of all samples, the fake's Python about 10% of them; unwinding cut deep stacks short,
//  so these are lower bounds):
//    124 rollouts:   persist_gepa_run_state 10.7% (the cursor save 2.7%), the candidate
//                    registry 21%, the stage's end 22%, the run result 12%, the step commit
//                    5.5%, the limit estimate 2.0%, the proposer request 1.0%, rollout planning
//                    1.7%, malloc_consolidate 4.5%
//    938 rollouts:   persist_gepa_run_state 20% (the cursor save 4.2%, of it the changes row
//                    0.5%), the proposer request 8.9% (the evidence digests 5.4%), rollout
//                    planning 4.8%, the limit estimate 3.5%, the registry 7.6%, the commit 6.3%,
//                    malloc, free and consolidation about 28%
//    3,244 rollouts: persist_gepa_run_state 20% (the cursor save 4.8%: changes 0.3%, the whole
//                    rows of a new base 3.0%), the proposer request 13.5% (the evidence digests
//                    10.5%, nearly all of it the 1 GB workspace database), the limit estimate
//                    6.3%, rollout planning 0.5%, the registry 5.7%, the commit 4.4%, malloc,
//                    free and consolidation about 27%
//  Figures after the cursor change, one run of the benchmark on a shared machine at a load of
//  about 48 on 8 cores (CPU per rollout, then syncs per step, bytes written per rollout,
//  workspace.sqlite per rollout, its free pages, peak RSS):
//    124 rollouts:   13.6 ms, 2.00, 0.90 MB, 115 kB (14.2 MB), 6.5%, 50 MB
//    938 rollouts:   38.7 ms, 2.01, 1.97 MB, 184 kB (172.8 MB), 5.9%, 478 MB
//    3,244 rollouts: 98.5 ms, 2.06, 4.10 MB, 312 kB (1,011 MB), 3.6%, 2,969 MB
//  CPU per rollout against the 124-rollout case of the same run: 2.8 times at 938 (3.4 to 3.9
//  in the issue's figures before) and 7.2 times at 3,244 (8.8 at 2,828 before). Not flat: what
//  grows now is the rest of the run-state persist (each save still compares every kept item of
//  the three lists with its item), the proposer request (every candidate with its frames), the
//  limit estimate (the whole event stream stored at each emit), the job payloads that keep the
//  workspace database at 1 GB, and the peak RSS. Free pages stay under 10% at every size
//  without a vacuum: the freed rows of a compacted cursor are reused by the next step, and the
//  chain frees a whole row only when it starts again from a new base.
//  After the workspace database's reference stopped hashing the file (same machine, next run):
//    124 rollouts 13.7 ms, 938 rollouts 41.5 ms, 3,244 rollouts 96.5 ms per rollout (syncs per
//    step 2.00, 2.00 and 2.05): within this machine's noise of the figures above, though the
//    share it took, 5% at 938 and 10.5% at 3,244 rollouts, is gone.
//  Then, for the proposer's request and job (profiles of the growth case first, `perf record
//  -F 40 --call-graph dwarf`, inclusive share of all samples at 3,244 rollouts): the request
//  carries every candidate with its frames (about 10 MB at the end), and each generation built
//  it (7.1%, of it 3.6% the candidates' JSON, which copied each kept frame and converted the
//  heldout frames it drops), held it twice (the planned job's payload was a copy of the plan's),
//  read the pending job back with its request parsed to look at its status (3.5%), and the
//  executor decoded a copy of the claimed payload (the copy and its freeing 3.6%); the cache
//  keys walk the whole request twice (3.8%) and the claim parses it once more (3.1%).
//  What holds the bytes of workspace.sqlite at the end of the growth case (dbstat, 1,011 MB):
//  checkpoints 473 MB, optimizer_jobs 179 MB (of it 157 MB the 100 completed proposer jobs,
//  whose stored summary lists every candidate's compact summary and the frontier summary, so
//  it grows with the generation), rollout_events 44 MB, event_stream_events 37 MB, the rest
//  under 35 MB a table; the pending request is replaced by that summary when its job completes
//  and leaves no bytes behind. Done:
//  - a pending job is read without its request when the engine looks at it (the request is
//    cut from the stored text before parsing; a job that is settled or held is read whole);
//  - the executor lends the request to the dispatch and takes it back for the outcome and the
//    summary it writes, instead of decoding a copy;
//  - a planned job takes the plan's dispatch payload instead of copying it;
//  - the request's candidates move their kept frames into place instead of copying them.
//  Figures, the build before against after, run side by side on the shared machine (load
//  about 15 on 8 cores), engine CPU per rollout:
//    124 rollouts:   8.67 -> 8.08 ms (10.71 -> 10.33 with the first two changes alone)
//    384 rollouts:   18.54 -> 17.65 ms (18.77 -> 17.92)
//    3,244 rollouts: 78.4 -> 67.2 ms (79.0 -> 72.6); against the 124-rollout case of the same
//                    run 9.0 -> 8.3 times
//    syncs per step, workspace.sqlite per rollout (114 kB, 136 kB, 311 kB) and its free pages
//    (6.5%, 7.7%, 3.5%) unchanged; peak RSS at 3,244 rollouts 2,969 -> 2,942 MB.
//  Profile after (same case): the proposer's plan 4.6%, of it the candidates' JSON 1.6%; the
//  pending job's lean read 1.5%; the copy and freeing of the decoded payload gone. Left: the
//  request is still built, hashed (the plan's key and the executor's, 4.4%), stored, claimed
//  and parsed (4.3%) and decoded whole once a generation, so the proposer's share still grows
//  with the candidates; the completed proposer jobs' summaries hold a sixth of the database
//  at rest.
//
//  Then, for what still grew in the run-state persist, the limit estimate, rollout planning and
//  the peak RSS. Measured first: the growth case under `perf record -F 49 --call-graph dwarf`
//  (inclusive share of all samples, 3,244 rollouts, load about 18 on 8 cores) and the 30-
//  generation case under heaptrack (938 rollouts):
//    persist_gepa_run_state 29%: the limit estimate 9.6% (of it the checkpoint summary history
//    7.0%, all inside SQLite: every projection read every row again, and the creation time of
//    the cursor chain's whole base row sits behind its megabytes of overflow pages), comparing
//    the kept candidates with their items 6.9% (a walk of every frame of every candidate per
//    save), the cursor save 5.2%, the usage ledger's and the state history's comparisons 2.0%
//    and 1.4%; rollout planning 5.8%, of it 3.8% its persist and the rest its transitions;
//    peak heap at 938 rollouts 354 MB, of it 213 MB the scripted proposer's JSON copy of every
//    round's candidates with their frames, kept for the whole run (so the square of its length:
//    2,969 MB peak RSS at 3,244 rollouts).
//  Done, in order:
//  - the scripted proposer keeps the ids of the candidates each round saw;
//  - the limit projection reads the run's checkpoint summaries from what the workspace store
//    keeps of them, brought up to date by its own checkpoint writes (read from the file again
//    after another connection's commit, an abandoned step, a write that did not complete, or
//    rows that tie on sequence and creation time, whose order is SQLite's);
//  - the limit estimate stores only the event records its store has not stored from the same
//    list (the rows are those that storing the whole list writes);
//  - the state history's new entries only are converted while the run's state machine only
//    appends to it (a revision of the machine's history, new at every restore, copy or move).
//  Figures, this build, one run of the benchmark at a load of 14 to 17 on 8 cores (CPU per
//  rollout, its ratio to the 124-rollout case of the same run, syncs per step, peak RSS):
//    124 rollouts:   10.5 ms, 1.0,  2.00, 48 MB   (13.6 ms, 50 MB in the figures above)
//    938 rollouts:   28.9 ms, 2.8,  1.99, 214 MB  (38.7 ms, 2.8 times, 478 MB above)
//    3,244 rollouts: 67.2 ms, 6.4,  2.05, 486 MB  (98.5 ms, 7.2 times, 2,969 MB above)
//  The growth case after the first two changes alone, in the run before: 70.5 ms and 487 MB.
//  The machine's load moves CPU figures by up to a third from run to run, so the old figures
//  are a guide only; the peak RSS moves little with the load. Not flat yet: the peak RSS at
//  3,244 rollouts is still ten times the small case's (not profiled again after the change).
//  Left, from the growth profile: comparing the kept candidates with their items (about 7%;
//  only a mark made where a candidate changes removes it, and candidates change all over the
//  stage finishers, the budget deferral, proposal intake and staleness patches), the usage
//  ledger's comparison (2%), the whole cursor rows of each new chain base (3%), the job rows
//  read back with their payloads (about 10%, with the proposer request) and the rest of the
//  projection (every budget record decoded per projection; small at these sizes).
//
//  Then, for the floor of a rollout and the wait of the 50 ms / 500 ms case. Measured first, on
//  the 36/24 run: `perf record -F 2999 --call-graph dwarf` (stacks often cut short) and, since
//  the machine's load moves CPU time by a third, `valgrind --tool=callgrind`, whose instruction
//  counts repeat within 0.1% from run to run (2,845 M instructions, 22.9 M a rollout); and the
//  timeline (TAVRO_BENCH_TIMELINE) of the 50/500 case. Inclusive shares of the instructions:
//  the candidate registry projection 21% (a stored frame's own rows 11%: the frame, its seed
//  reward, rollout and rollout events, built as JSON values and written again as text; the
//  seed reward row prepared its statement per frame), the run's end 18%, consuming outcomes
//  9.4% (the trace file read back to digest it 1.6%; the materialization and cache records
//  each hashing the same candidate, row and request 2.4%), the cursor save 6%, malloc and free
//  a third of all instructions, spread over every JSON tree and record. The timeline: no wait
//  the Parts leave open. A batch's rollouts already go out at once (10 workers; 36 rollouts
//  in 4 rounds, 236 ms against 200 ms of rollouts, the rest the step's CPU); the parent and
//  candidate minibatches are two phases, one after the other, as the Parts order them; every
//  other step is CPU and its two syncs. On that run the overhead of 2.08 s over 1.88 s of the
//  peers was 0.95 s of syncs (89: 19 opening the run, then 2 a step; 10.7 ms each on this disk
//  that day, 4 ms on a quiet one) and 0.95 s of CPU; before the first step 68 ms, the last step
//  with the close 297 ms (221 ms CPU).
//  Done:
//  - a frame's seed reward, sensor frame, rollout, verification and subagent rows write their
//    JSON columns and record texts straight from the records (no JSON value, the seed reward
//    record's text spliced from its columns' texts, one prepared statement for the run's
//    frames); the verification and subagent jobs store the texts their rows made;
//  - a trace file is referred to from the bytes just written (digest and size), not read back;
//  - a rollout's materialization and evaluation cache records share one identity made once.
//  Stored texts: every table the rollouts fill (seed rewards, frames, rollouts and their
//  events, rollout jobs, scores, evidence, verifier, subagent and annotation rows, their jobs,
//  materializations, evaluation cache) dumped after a run of the old build and of the new are
//  identical; the serial run test EveryFrameRowHoldsTheTextOfItsRecordsJsonValue checks it for
//  every frame of a run.
//  Figures, old build against new (36/24 run): 2,845 -> 2,708 M instructions (22.9 -> 21.8 M a
//  rollout, -4.8%; seed reward rows 60 -> 28 M, trace files 73 -> 28 M, materialization 126 ->
//  99 M); engine CPU per rollout, 4 pairs at a load of 11 to 12 on 8 cores: 9.3/9.0, 8.6/8.0,
//  9.0/6.9, 8.7/9.2 ms (old/new), within the noise of that load; 50/500 overhead 114-139% old
//  and 122-169% new in the same pairs (the syncs' time moves most); later, at a load of 18 to
//  35, 4 pairs of the 50/500 case alone: 53.7/60.5, 60.8/55.0, 62.0/59.7, 51.1/54.2% (old/new,
//  median 57% both; 0.41-0.47 s of it syncs). Syncs per step 2.00 both.
//  Not met: at most 2 ms a rollout (about 7 ms on a quiet machine); at most 25% over the peers.
//  Left: the syncs are half the overhead on a slow disk (opening the two databases takes 17:
//  SQLite writes each new file's first page through a rollback journal before its log, and the
//  workspace's first two transactions run in that mode too); the rest is CPU spread thin: the
//  frame rows' JSON values (the rollout events copy the trace twice each), SQLite's own row
//  writes (about 11%), the run's end projecting every frame again with its compacted metadata,
//  the per-step copies of the task rows into the step resources (1.7%), the cursor save's scan
//  of its own text (2.6%), and allocation.
//
//  Then, for the memory and the run directory's bytes per rollout. Measured first, on main at
//  ea2fcb9 (load 9 to 16 on 8 cores): heaptrack of the 30-generation case (938 rollouts, heap
//  peak 160 MB, 238 MB RSS under the profiler) and of the growth case (3,244 rollouts, heap
//  peak 364 MB, 494 MB RSS under the profiler, 461 MB without). The growth case's heap rises
//  evenly, from 120 MB after 20 s to 285 MB just before the run's end, and peaks at the end.
//  What is live at the peak (3,244 rollouts; at 938 rollouts each is less than half of it):
//    SQLite 72 MB: the workspace connection's 64 MB page cache, full within the first minutes;
//    the run's end 125 MB at once: the terminal checkpoint's snapshot tree (every candidate
//    with its seed rewards, 27 MB) kept until the whole result was written, the registry's
//    records (40 MB), a copy of them for the registry file (33 MB) and that file's text (24 MB);
//    the candidates' frames 48 MB (the run state: about 16 kB a frame in memory against 1.4 to
//    2.8 kB as text, most of it JSON objects);
//    the event writer's records 35 to 43 MB: every event of the run, each as two JSON trees
//    (its fields, and its whole line with the fields again), about 3.5 kB an event;
//    the cursor's kept texts and the copies of what they read 29 MB (texts 10 MB, frame inputs
//    14 MB, usage ledger records 5 MB) and the usage ledger itself 10.5 MB.
//  The peak RSS is about 100 MB above the heap's peak: glibc keeps the pages freed by the
//  multi-megabyte texts and trees of the run's end and the generation snapshots in its heap.
//  Done:
//  - the run's end frees the terminal snapshot once it is stored, builds the registry inside
//    its file's document and moves it into the run result instead of copying it twice;
//  - the workspace connection's page cache is 32 MB: since the cursor is stored as changes,
//    the largest step's pages (a generation's boundary snapshot, in two columns) fit in it.
//  Figures, growth case, the three builds side by side (load 10 to 13), CPU per rollout, page
//  writes per rollout, peak RSS:
//    main:                          46.7 ms, 1,562, 461.9 MB (run beside the next one)
//    the run's end:                 46.4 ms, 1,563, 442.1 MB
//    the run's end, 3 side by side: 51.2 ms, 1,564, 441.7 MB (64 MB cache)
//                                   52.1 ms, 1,572, 408.8 MB (32 MB cache, taken)
//                                   53.1 ms, 1,622, 391.8 MB (16 MB cache: 4% more pages)
//  The 36/24 cases, the run's end build with the 64 MB cache against the 32 MB one, side by
//  side: 124 rollouts 7.28 -> 7.54 ms, 47 MB both; 384 rollouts 11.69 -> 11.60 ms, 113 -> 94
//  MB; 938 rollouts 19.90 -> 19.76 ms, 189 -> 157 MB, page writes 739 -> 763 a rollout.
//  heaptrack of the 30-generation case after both: heap peak 160 -> 112 MB (RSS under the
//  profiler 250 -> 197 MB); its peak is no longer at the run's end but inside a generation
//  (SQLite 37 MB, the frames, the event records and the cursor's kept texts the rest).
//  Not met: 409 MB at 3,244 rollouts against at most 1.5 x 47 + 50 = 121 MB. What is left is
//  the run state and what the engine keeps beside it, each growing with the run: the frames
//  (48 MB), the event records (about 40 MB: `EventWriter::records()` is read by the finish
//  guard's repeat check, the limit estimate, the run's end summaries and many tests, so making
//  it a compact text form, or dropping what the workspace already stores, changes that
//  interface), the cursor's kept texts and inputs (29 MB, which spare the save a conversion of
//  every candidate), the SQLite page cache (32 MB, bounded) and glibc's retained pages (about
//  100 MB; a process-wide malloc setting would return them, but this engine also runs inside
//  the host's Python process, so it is not set here).
//
//  The run directory (dbstat of the finished runs' workspace.sqlite, 4 kB pages). At 124
//  rollouts: 14.2 MB, 115 kB a rollout. Of it, the columns' content is 10.4 MB (84 kB a
//  rollout); rows that fill a page badly leave 2.5 MB unused (20 kB a rollout: rows of 1.5 to
//  2.8 kB in 4 kB pages, so rollouts, sensor_frames and subagent_invocations hold one row a
//  page); free pages 0.9 MB (6.5%). Content by table, kB a rollout:
//    checkpoints 18.8 (41 rows: every whole snapshot twice, snapshot_json and checkpoint_json,
//    1,141 and 1,170 kB), rollout_events 9.3 (six events a rollout, each three times:
//    event_record_json, event_json and payload_json), event_stream_events 8.2 (each event
//    three times: event_record_json, event_json, fields_json), optimizer_jobs 6.6 (payloads),
//    evaluation_cache 5.5, materializations 3.9, candidate_seed_rewards 3.9, evidence_frames
//    3.1, sensor_frames 2.8, rollouts 2.8, subagent_invocations 2.4, candidates 2.4,
//    verifier_jobs 1.8, scores 1.7, manifests 1.4, usage_ledger 1.2, the rest under 1 each.
//  At 3,244 rollouts: 1,011 MB; generation_boundary rows 446 MB and the completed proposer
//  jobs' summaries 165 MB (their layout at rest is an open decision), the gepa_cursor rows
//  24 MB, terminal and pre_heldout 23 MB, pareto_comparisons 14 MB (9,900 rows, one per ordered
//  pair of candidates), materializations 10.5 kB a rollout (the request and the candidate's
//  payload, whose prompt this benchmark lengthens every generation), the per-rollout tables
//  about 75 kB a rollout; unused space in pages 50 MB, free pages 3.6%.
//  Every column that holds a second form of a record is one of the schema's fixed columns, and
//  each of the 75 indexes is one the schema fixes.
//  What the layout costs, for a decision on it (none changed here):
//  - every content column is the schema's own: the per-rollout floor of 84 kB is the events'
//    three forms (18 kB), the whole snapshots' two columns, and the records of a rollout's
//    forty rows. A floor of 30 kB needs fewer forms of a record at rest (for example
//    event_json, fields_json and payload_json derived from event_record_json when read);
//  - larger pages pack those rows better but cost more bytes a write: VACUUM INTO the 124-
//    rollout file gives 13.3 MB at 4 kB pages, 13.1 at 8 kB, 14.0 at 16 kB, 22.3 at 64 kB
//    (fifty-odd tables and seventy-odd indexes take a page each at least); the 3,244-rollout
//    file 973, 953 and 944 MB at 4, 8 and 16 kB. Not worth the change;
//  - free pages stay under 10% at every size without a vacuum (4% at 1 GB), so the run's
//    end does not vacuum: rewriting a gigabyte at every finish would cost more than 4% of disk.
//
//  Then, for what still grows with the run (the growth case at 30 and 100 generations, `growth:30
//  growth`: 968 and 3,244 rollouts; `perf record -F 249 / -F 99 --call-graph dwarf,16384`,
//  inclusive share of the engine process's samples, load 6 to 30 on 8 cores; CPU per rollout
//  16.9 and 39.1 ms, 6.2 and 7.7 ms for 36x24 in the same runs). A share that holds or rises
//  from 968 to 3,244 rollouts is a cost that grows at least as fast as the run:
//                                                               968    3,244 rollouts
//    the pending proposer job's execution                     13.9%    20.1%
//      freeing the request's tree after the job is stored       4.0%     6.3%
//      the executor's cache key over the whole request          ~2%      2.4%
//      decoding and freeing the request's candidates             ~2%      3.5%
//      claiming the job (its payload parsed)                    3.1%     4.1%
//    planning the proposer job (build 1.8%, identity key 2.7%)  3.7%     5.1%
//      and freeing the planned job's request                    2.4%     5.0% (all callers)
//    the run-state persist                                     22.3%    26.4%
//      comparing the kept candidates with their items           7.9%     9.0%
//      comparing the kept usage ledger with its items           2.1%     2.9%
//      the cursor save                                          4.9%     7.0%
//        of it the whole rows of a new chain base                1.8%     2.8%
//    the generation boundary's snapshot of every candidate      2.7%     3.8%
//    the queue counts of every state transition (SQL GROUP BY   3.2%     4.1%
//      over the run's job, effect and reservation rows)
//    malloc_consolidate (the large trees freed above)           8.1%    11.2%
//  Shrinking with the run (a cost per rollout): the stage's end 14.5 -> 11.4%, the candidate
//  registry 10.9 -> 7.7%.
//  Done:
//  - the run state's candidates and usage ledger are lists that mark where they change (a change
//    goes through `mutable_at`, `push_back` or `mutable_all`; the compiler refuses any other), so
//    a save matches and converts only the marked and the new items, every item only after
//    `mutable_all` or a whole new list;
//  - the whole row that ends a chain of cursor changes compacts the chain's base from the stub the
//    store kept when it wrote the base; the base row is read back only after another
//    connection's commit.
//  Profile after, 968 rollouts (same sampling, load about 20): the run-state persist 22.3 ->
//  12.5%, comparing the kept candidates 7.9% -> below 0.05%, the usage ledger 2.1% -> 0.05%,
//  ending a chain 1.8 -> 0.2%; CPU per rollout 16.9 -> 15.8 ms (the machine's load moved).
//  3,244 rollouts (the same run under `perf record -F 49`): the persist 26.4 -> 13.0%, the
//  candidates 9.0% and the ledger 2.9% -> below 0.05%, ending a chain 2.8 -> 0.4%.
//  Figures, `36x24 growth` under perf before and after (load 6-20 on 8 cores; no old build was
//  kept for pairs, so the ratio moves with the small case: 7.7 ms before, 6.4 ms after):
//    3,244 rollouts: 39.1 -> 34.8 ms per rollout (the growth case's CPU 126.7 -> 112.8 s),
//                    5.05 -> 5.42 times the 36x24 case of the same run; syncs per step 2.05,
//                    peak RSS 461 MB, workspace.sqlite 312 kB per rollout, both unchanged.
//    The same without perf, load about 20: 36x24 6.6 ms, 3,244 rollouts 37.3 ms (5.6 times).
//  Not flat. What grows now, at 3,244 rollouts: the pending proposer job's execution 24.6% and
//  its plan 6.1% (the request of every candidate built as a tree, hashed for two keys, stored,
//  freed, claimed and parsed, hashed, decoded and freed again once a generation: flat needs the
//  request kept as per-candidate texts and passed as text through the planner, the job store
//  and the executor), malloc_consolidate 13.4% (mostly those trees freed), the generation
//  boundary's snapshot of every candidate 4.6% (content fixed at rest; the owner's open choice
//  above), and the queue counts of every transition 4.4% (GROUP BY over every job, effect and
//  reservation row of the run: flat needs counts kept by their writers).
//
//  Then, for the rest of a step's growing cost outside the proposer's job. Measured first: the
//  growth case at 30 and 100 generations (968 and 3,244 rollouts) under `perf record -F 49
//  --call-graph dwarf,16384`, inclusive share of all samples, load 13 to 20 on 8 cores:
//                                                               968    3,244 rollouts
//    the rendered state of every transition                    5.8%     7.2%
//      its queue counts (ten GROUP BYs over the run's rows)     3.6%     4.9%
//      its active counts                                        1.2%     0.8%
//      its best scored candidate (every candidate row read)     0.4%     1.0%
//    the generation boundary's snapshot checkpoint              3.4%     5.0%
//      every candidate's summary converted again                2.7%     3.3%
//    Pareto comparison rows written                             0.9%     1.2%
//  (a projection of a candidate named it "touched" and rewrote its 2n pairs even when its
//  train scores had not changed: after its heldout, or as a parent of a minibatch).
//  Done:
//  - the queue and active counts are kept per connection in temporary tables, brought up to
//    date by temporary triggers on the five counted tables and counted again from the rows
//    after another connection's commit or when a trigger is gone; only the open optimizer jobs
//    are read for their lease state, by status through the (run_id, status, ...) index;
//  - the candidates' marked list also stamps what it changes, so the snapshot keeps each
//    candidate's summary text and converts only the candidates changed since the last
//    snapshot (two a generation here); the stored text is the same byte for byte;
//  - a projection rewrites the comparisons only of candidates whose compared vector changed.
//  The stored texts of a run's snapshot checkpoints and rendered states, dumped after an
//  8-generation run of the old build and of the new, are the same but for times and the
//  trace digests that name each run's directory.
//  Profile after, 3,244 rollouts (same sampling): the rendered state 7.2 -> 1.3% (queue counts
//  0.1%, the best candidate 0.75% left), the snapshot 5.0 -> 0.9%, comparison rows 1.2 ->
//  0.2%. Figures, one run each under perf (load 15 to 20, so the 36x24 case moved 7.5 -> 9.4
//  ms): 3,244 rollouts 45.9 -> 44.8 ms per rollout, 6.09 -> 4.78 times the 36x24 case of the
//  same run; syncs per step 2.00 and 2.05 both; peak RSS 408 -> 414 MB. Old and new side by
//  side without perf (load about 18): 36x24 7.50 -> 7.20 ms, 968 rollouts 19.29 -> 18.67 ms
//  (2.57 and 2.59 times). Cost: page writes per rollout rose 383 -> 426 (36x24), 774 -> 819
//  (968 rollouts) and 1,542 -> 1,583 (3,244), all to SQLite's temporary files (an strace of
//  the 36x24 run; never synced, the run directory's bytes unchanged). The counts' own tables
//  in an attached in-memory database did not lower them, so they are the statement journals
//  that a write of a table with a trigger needs inside the step's transaction. A connection
//  with temp_store = MEMORY would keep those journals, and the existing savepoints' (about
//  27,000 of the 36x24 run's 48,000 writes), in memory; not taken: the storage tool's VACUUM
//  would then build its copy in memory.
//  Left at 3,244 rollouts: the stopper states serialized whole at every save (1.2%), the best
//  scored candidate read through every candidate row (0.75%: its reward and update time come
//  after the payload columns), the cursor save (5.9%), the log copy at a step's start (2.0%).
//
//  Then, for the memory again. Measured first, on main at f11594b (load 13 to 30 on 8 cores):
//  heaptrack (TAVRO_BENCH_NO_FORK=1) of `growth:30` (968 rollouts, heap peak 113 MB) and of
//  `growth` (3,244 rollouts, heap peak 318 MB, 457 MB RSS under the profiler). Both peak in a
//  stage's end: at 3,244 rollouts in the last heldout evaluation, which evaluates every
//  candidate. What is live at that peak (inclusive):
//    the frames 120 MB: the run state's, and 17 MB copies of the heldout group's frames made
//    four times at once (the active evaluation read out of the run state, each member and its
//    result collected, the frames put into the candidates);
//    SQLite 59 MB (its page cache, bounded, and statements);
//    the event writer's records 34 MB (every event as two JSON trees);
//    the cursor's kept copies of what each candidate's text reads 16.5 MB and of every usage
//    ledger entry 10 MB; the cursor save's texts 46 MB.
//  Done:
//  - the event writer keeps each event as its line's text (with its type and number) and
//    decodes a record when it is read: the repeat check and the usage summary decode only the
//    events of their type, the limit estimate only the last estimate, and the stored event
//    stream each record as it is written, in the same one transaction;
//  - a cursor save keeps only the checkpoint text of each candidate and usage entry between
//    saves; an item marked as changed is converted again and its text compared with the kept
//    one (exact), so no copy of the candidates' inputs or of the ledger is kept beside them.
//  heaptrack after: heap peak 113 -> 94 MB at 968 rollouts, 318 -> 244 MB at 3,244 (the events
//  34 -> 9 MB, the kept copies 27 -> 0 MB, the kept texts made anew 10 MB).
//  Figures, old build and new side by side in one run each (load 13 to 20 on 8 cores), peak RSS
//  and engine CPU per rollout:
//    36x24 (124 rollouts):      47.0 -> 44.3 MB;  7.95 -> 8.95 ms (9.16 -> 9.50 in the run before)
//    growth:30 (968 rollouts):  156.6 -> 133.3 MB; 22.92 -> 23.26 ms
//    growth (3,244 rollouts):   405.4 -> 329.1 MB; 49.5 -> 50.7 ms (6.22 -> 5.66 times 36x24)
//  The CPU figures move within the machine's noise: 36x24 alone, 4 pairs old/new one after the
//  other, 6.33/6.48, 6.77/6.37, 5.98/7.65, 7.36/6.68 ms.
//  Tried and not taken: giving freed memory back to the system (malloc_trim) after each
//  generation boundary and after the terminal checkpoint: 133.3 -> 127.1 MB at 968 rollouts
//  but 329.1 -> 326.7 MB at 3,244 (the peak is inside a stage's end, not after the trees
//  freed), with 53.1 against 50.7 ms of CPU a rollout in the same run.
//  Not met: 329 MB at 3,244 rollouts against at most 1.5 x 44 + 50 = 116 MB. Left, by size at
//  the peak: the run state's frames (about 16 kB a frame as records; a compact form changes
//  every reader of a frame's metadata), the heldout group's frames copied four times in its
//  stage's end (moving them instead needs the run state's active evaluation given up before
//  the end's steps that may fail), and SQLite's bounded cache.
//
//  Then, for the proposer's request and job. Measured first (`perf record -F 49 --call-graph
//  dwarf,16384`, growth:30, 968 rollouts, inclusive share of the engine process, load about
//  20; main's planning and executor paths): planning 6.4% (building the request 1.8%, its
//  identity key 2.2%, freeing the planned job's tree 1.9%), the claim's parse 3.6%, the cached
//  call 7.0% (the request's key 2.2%, the proposer road's decode 2.5%), freeing the request's
//  tree once the job is stored 3.4%. At 3,244 rollouts, with every candidate's text made again
//  each generation (as main builds its tree), planning took 7.4%.
//  Done:
//  - a cached call prepares its request once: the normalised text is written once and the key,
//    the lookup digest, the stored request text and the index digest all come from it (a lookup
//    and a store normalised a proposer request into a tree three times, copied it twice, read
//    the stored text back and wrote the key twice). This benchmark runs with the request cache
//    off, so the figures below do not show it;
//  - planning keeps each candidate's part of the request (its canonical text and its text as
//    the key normalises it) with the stamp its registry item got at its last change (a marked
//    list stamps every change from one process-wide count; the save reads the list without
//    stamping it), builds the rest of the request as before, and takes the stored payload and
//    the identity key from the kept texts: no tree of every candidate is built, hashed and freed
//    per generation. A fresh process makes every text once.
//  Figures, main's build and this one side by side, `36x24 growth` (load 16 to 20):
//    3,244 rollouts: 44.8 -> 41.1 ms per rollout (145.2 -> 133.3 s), 4.23 -> 3.93 times the
//    36x24 case of the same run (10.6 and 10.4 ms); peak RSS 410 -> 432 MB (the kept texts,
//    two of about 10 MB). An earlier pair with the planning change alone: 44.9 -> 43.3 ms.
//  Profile after, 3,244 rollouts: planning the proposer job 7.4 -> 2.5%; still growing, all in
//  the executor: the cached call 10.2% (the request's normalised text for the key 4.3%, decoding
//  and freeing every candidate for the proposer road 4.9%), the claim with its payload parsed
//  6.2%, the completion 8.0% (freeing the request's tree 5.0%, its summary 0.9%),
//  malloc_consolidate 11.9%. Not flat: the executor still reads the request back as one tree;
//  flat needs the claim to keep the request as text, the candidates decoded from kept texts
//  and the executor's key taken from kept normalised texts, as planning now does.
//  Then, the executor's key from the kept texts:
//  - planning also writes the stored request's text as the cache key normalises it (the kept
//    candidates' normalised texts put into the rest of the request, the live evidence kept) and
//    keeps it for the job, when the job was stored from its texts; the job's execution in the
//    same process takes key, lookup digest and stored request text from it instead of
//    normalising the request tree it read back. Any other job (planned before a resume, read
//    back by a re-plan) is normalised as before; the cache rows are the same bytes;
//  - a prepared request takes its equivalence digests only when a lookup or a store reads them:
//    with the cache off, one SHA-256 of the whole normalised request less per proposer job.
//  Figures, the build before and this one, pair by pair, engine CPU per rollout (load 0.5 to 5):
//    968 rollouts:   13.73 -> 12.86, 12.58 -> 12.45, 12.91 -> 12.39 ms;
//    3,244 rollouts: 31.70 -> 30.67 ms (wall 38.9 -> 38.3 ms, 102.8 -> 99.5 s cpu); peak RSS
//    361.7 -> 361.2 MB.
//  Profile, 968 rollouts (`perf record -F 49 --call-graph dwarf,16384`, the two builds one
//  after the other at a load of about 2): preparing the proposer request for the cache 3.2% ->
//  0.5% (what is left is the key's SHA-256), the proposer dispatch 7.4 -> 5.8%, planning the
//  proposer job 2.9 -> 3.1% (the second normalised text it writes).
//  Still growing: the claim's parse of the whole payload, decoding and freeing the request's
//  candidates for the proposer road, freeing the request's tree after the completion.
//
//  Then, for the opening's syncs (`strace -f -e trace=fsync,fdatasync,syncfs -y` of the 50/500
//  case first: of the 19 syncs before the first step, 17 were SQLite creating the two databases:
//  the transition log's first page through a rollback journal (journal, directory, journal,
//  file), then its new log's header and directory; the workspace's schema and its backfill mark,
//  two rollback transactions of four each, then the same two for its log; the other two were
//  the opening's group commit). Done:
//  - a new database is built under a temporary name beside it with syncs off, its log copied
//    into it, synced once and given its name without replacing anything; the name's directory
//    sync is left to the opening's one sync (a kill at any moment leaves no file or a whole one;
//    schema, pragmas, rows of every table and the run directory's files are those of before).
//  Syncs before the first step 19 -> 8: the two new files, each new log's header and directory
//  at its first write (SQLite syncs the header of a log it starts), the group commit's two.
//  Figures, old build against new, pair by pair (load 19 to 24 on 8 cores, a CI suite beside
//  them; syncs took 13 to 33 ms each, so the wall figures move with the disk):
//    50/500 case, before the first step: wall 248 / 121 ms and 145 / 91 ms, cpu 23 / 29 ms
//                 (the build and the reopening of the new file); overhead over the peers
//                 264 / 317% and 224 / 199% (the steps' 70 syncs at 13 to 33 ms each move it
//                 more than the change); earlier, one run of each at a load of about 16
//                 (3 to 10 ms a sync): 108% old, 81% new; later, 3 pairs at a load of 14
//                 (21 to 35 ms a sync): 197 / 161%, 190 / 147%, 186 / 258% (that new run's
//                 syncs took 35 ms each), before the first step 213 / 255, 178 / 110,
//                 351 / 131 ms.
//  Then:
//  - the opening's step on a database it just made leaves out SQLite's syncs of the new log's
//    header and of its directory: no older frames are there to be misread, and the opening's
//    sync, after that first write, makes the new names durable.
//  Syncs before the first step 8 -> 4 (the two new files once each, the group commit's two).
//  Figures, main against this build, 3 pairs at a load of 7 to 8 (3 to 5 ms a sync): overhead
//  over the peers 75.5 / 69.1%, 56.1 / 55.0%, 61.4 / 53.4%; before the first step wall 75 / 58,
//  27 / 32, 50 / 21 ms, cpu 14 to 18 / 16 to 26 ms.
//    36x24: cpu per rollout 7.9 / 8.0, 9.1 / 9.0, 9.3 / 9.1 ms (unchanged within the noise).
//  Profile of the 36x24 run after (callgrind, 2,535 M instructions, 20.4 M a rollout): the
//  stage's end 25% (the candidate snapshot's registry projection 17%), the run's end 17% (the
//  registry projected again with compacted frame metadata 5.4%, the feed normalised 1.8%, the
//  result files 1.5%, the terminal snapshot 1.5%, the run result 1.5%), the pending job's
//  execution 13%, JSON parsing about 10% (job rows read back 3.8%), SHA-256 4.8%, malloc,
//  free and consolidation about a third.
//  Then, at the run's end: the registry's candidates compact their frames' metadata in their
//  copy instead of copying each frame again to compact it (callgrind, the 36x24 run: the run's
//  end 440.8 -> 426.0 M instructions, the run 2,534.7 -> 2,519.8 M; the registry file, the best
//  candidate and the frontier the same but for the run's ids, stamps and digests).
//  Not met: at most 25% over the peers. What is left of the wait is the steps' two syncs each
//  (70 in this case: at 13 to 33 ms a sync on this shared disk they are most of the overhead)
//  and the engine's CPU, 8 to 9 ms a rollout, spread over every row a rollout stores.
//  Then, for the candidate registry's projection (callgrind of the 36x24 run first, 2,443 M
//  instructions; `perf record --call-graph dwarf` at a load of about 20 agreed): the projection
//  21% of the run, of it the stage ends' snapshots 15% (a candidate's value built as a tree with
//  all its frames, its text written, each frame's text written again to compare it with the
//  stored one, and each new frame read back from its tree into a record), the run's end 5.4%;
//  SQLite's row writes most of the rest (its writes of first-changed pages to the savepoint's
//  sub-journal 2.9% of all samples). Rows rewritten with the text they held: the links of
//  frames already stored, the objectives of every new frame, payloads, deltas, decisions,
//  score vectors and their links, the frontier (deleted and written again at every call); at
//  the run's end the frames' links and the events that read no metadata.
//  Done:
//  - a row whose record text is the one stored is left unwritten (the upserts' update takes a
//    condition on the record column, which every other column is read off), a frame known as
//    stored gets no link written again, the frontier keeps the cells and links that stay; the
//    candidate row is still written at every call, as readers order candidates by its time;
//  - a snapshot hands the candidate's frames to the projection as records beside its value
//    without them: each frame's text is written once, straight from the record, and embedded
//    in the candidate row's text; the frames' trees are neither built nor read back;
//  - the other candidates' compared vectors are read only when a pair must be written again;
//  - the codec writes an undeclared object's canonical text member by member (the seed reward
//    record and the annotation job's payload, which were spliced by hand).
//  The stored rows are the same (a test compares every table after each kind of change with a
//  store that projects the changed candidate's frames again whole); only `updated_at` of the
//  rows left unwritten keeps the time of their last change.
//  Figures, the build before against after:
//    callgrind, 36x24: 2,443 -> 2,361 M instructions (-3.4%); the stage ends' snapshots 451 ->
//      385 M, the run's end 434 -> 424 M; growth:10 (298 rollouts): 8,322 -> 8,085 M (-2.8%),
//      the snapshots 1,232 -> 1,038 M;
//    engine CPU per rollout, 36x24, 3 pairs at a load of 12 (a test suite beside them):
//      5.88 / 5.34, 5.94 / 5.42, 5.34 / 5.33 ms; page writes per rollout 430 -> 420;
//    50 ms rollouts, 500 ms proposer, 3 pairs at a load of 9 to 10: overhead over the peers
//      55.3 / 55.0%, 57.1 / 50.2%, 52.4 / 49.1% (engine CPU 0.75 / 0.80, 0.80 / 0.71, 0.75 /
//      0.70 s);
//    growth:30 (968 rollouts), 2 pairs at a load of 8: 14.99 / 15.74, 16.86 / 17.08 ms (within
//      this machine's noise; instructions above), page writes per rollout 819 -> 769.
//  Not met: at most 2 ms a rollout, at most 25% over the peers. Left in the projection: the
//  rows a new frame stores (about forty, SQLite's own writes the most of it), the rollout
//  events' trees (each trace copied into two JSON values and written four times: its payload
//  and event columns and both again inside the record's text), and the run's end storing every
//  frame again with its compacted metadata (5.5% of the 36x24 run; those rows do change).
//
//  Then, for the run-state save of every step and the planning of rollouts. Measured first, at
//  9d4a39b: `36x24 growth:30` under `perf record -F 249 --call-graph dwarf,16384` and `growth`
//  under -F 49 (inclusive share of the engine's samples, 968 and 3,244 rollouts, load 13 to
//  22 on 8 cores): the run-state persist 14.0% and 16.5%, of it the cursor save 4.8% and 6.4%,
//  the limit estimate 2.7% and 3.3%, every stopper state converted again at every save 1.1% and
//  1.6% (a record per finished evaluation, so the share grows with the run), the evaluation in
//  progress converted to a JSON value, copied whole into the value of the cursor's other
//  members, written and both freed (1.5% at 3,244; a heldout group's holds every frame of its
//  stage), the task rows copied and freed at every save; planning a group batch 3.8% and 4.8%,
//  with a copy of the whole evaluation in progress per plan, and one more per advance.
//  Done:
//  - the stopper states are a marked list: a save converts only the new and the changed
//    records, for the checkpoint's text and for the cursor's values the run's end writes;
//  - the evaluation in progress is read in place by planning and advancing, and written to the
//    checkpoint as text straight from its record (no value, no copy);
//  - the task rows are compared with the cursor's copy (same JSON types, floats bit for bit)
//    and copied only when they differ.
//  The stored checkpoint texts are those of a whole conversion (RepeatedSavesStoreWhatAFresh
//  ConversionStores: stopper states appended, changed, dropped, replaced; an evaluation started,
//  grown, grouped and gone; TaskRowsKeptBetweenSavesStoreWhatTheStepsRowsAre).
//  Figures, old build against new, callgrind (instructions repeat within 0.1%):
//    36x24 run:      2,443.2 -> 2,363.6 M (-3.3%); the persist 257.1 -> 185.6 M, the cursor
//                    save 91.8 -> 62.0 M; the limit estimate 50.0 M both
//    growth:10 run:  8,341.7 -> 7,950.6 M (-4.7%; the first two changes alone 8,102.1 M): the
//                    persist 1,195.0 -> 845.6 M, the cursor save 405.3 -> 266.8 M, a group
//                    batch's plan 319.3 -> 272.2 M; the limit estimate 356.6 -> 338.4 M (it is
//                    throttled by time too), now two fifths of the persist
//  Engine CPU per rollout, old/new (load 9 to 20 on 8 cores, other builds and suites beside):
//    growth, side by side:   33.61 / 29.47 ms (109.0 / 95.6 s), 4.23 / 3.70 times the 36x24
//                            case of the same run (7.94 / 7.96 ms); peak RSS 361.5 / 341.0 MB
//    36x24, two pairs:       7.56 / 8.35 and 9.58 / 7.81 ms (the noise of the load)
//    growth:30, two pairs:   16.05 / 15.28 and 16.53 / 14.27 ms
//  Left: the limit estimate reads every budget reservation, commit, admission and phase
//  timing of the run at each projection (every ten checkpoints), so it grows with the run;
//  flat needs those records kept and brought up to date by their writers. A heldout group's
//  evaluation in progress is still written whole at every step of its stage (the changes
//  table takes a changed member whole), so each save of that stage grows with the frames the
//  stage has gathered so far.
//
//  Then, for the memory of the stages' ends. Measured first, on main at 9d4a39b (load 13 to 17
//  on 8 cores): heaptrack (TAVRO_BENCH_NO_FORK=1) of `growth:30` (968 rollouts, heap peak 104 MB)
//  and `growth` (3,244 rollouts, heap peak 278 MB, 394 MB RSS under the profiler). Live at the
//  3,244-rollout peak, the last heldout's cursor save (bytes live by where they were allocated):
//    the frames 95 MB: the candidates' 43 MB and three 17 MB copies of the heldout group's
//    frames (the evaluation read out of the run state, each member copied with its frames, and
//    each member's result), all live while the cursor is saved;
//    the cursor save 77 MB: SQLite's page cache 36 MB, the row SQLite builds of the two columns
//    21 MB, the record's text 21 MB, the snapshot's text and the kept list texts 15 MB;
//    the proposer's kept request texts 10 MB, the usage ledger 7 MB, the event lines 5 MB.
//  Done:
//  - a stage's end moves the evaluation's scores, failures and frames into the result and the
//    result's frames into the candidate (a group's members into their results); only the run
//    state's own copy stays until the finish clears it;
//  - a restore hands each candidate the frames it read from the workspace instead of copying
//    them (a reopening held every frame of the run twice);
//  - a cursor save writes the evaluation in progress from the cursor's value, not from a copy
//    of the whole cursor (during the last heldout a 22 MB tree of every candidate's frames);
//  - rollout planning views the run state's evaluation instead of copying it (a group's plan
//    held two copies of it).
//  heaptrack after the first change: heap peak 104 -> 103 MB at 968 rollouts and 278 -> 276 MB
//  at 3,244: the copies are gone (frames at the peak 95 -> 61 MB) but the peak moved to the
//  last heldout's planning steps, each of which copied the evaluation in progress (every
//  candidate's heldout frames so far, 17 MB) and saved the cursor with it as a tree, its text,
//  the record's text and SQLite's row. After the third change the heap peak is the same 276 MB
//  (the cursor's copy was freed before the row is written); the fourth takes the planner's
//  copy out of it: heap peak 278 -> 258 MB at 3,244 rollouts (RSS under the profiler 394 ->
//  352 MB), still in the last heldout's planning step, now the save and the frames.
//  Figures, main and this build side by side, pair by pair (load 14 to 20 on 8 cores; peak RSS,
//  engine CPU per rollout; the first two pairs without the fourth change):
//    36x24 (124 rollouts):      45.7 / 43.8 MB, 6.97 / 7.36 ms; 45.3 / 44.4 MB, 6.31 / 5.91 ms;
//                               45.4 / 44.2 MB, 7.49 / 7.21 ms
//    growth:30 (968 rollouts):  142.8 / 135.6 MB, 16.70 / 16.58 ms;
//                               142.4 / 135.3 MB, 16.06 / 15.61 ms;
//                               142.8 / 133.3 MB, 16.73 / 16.72 ms
//    growth (3,244 rollouts):   361.5 / 325.8 MB, 32.69 / 32.17 ms (the first change alone,
//                               in an earlier pair: 361.4 / 334.8 MB, 31.27 / 31.02 ms)
//  Tried and not taken: an 8 MB page cache that spills only past 32 MB of dirty pages
//  (`cache_spill`): 3% fewer page writes but 440 MB peak RSS at 3,244 rollouts against 335 MB
//  for the same build without it (not profiled further).
//  Not met: 326 MB at 3,244 rollouts against at most 1.5 x 44 + 50 = 116 MB. Left, by size at
//  the peak: the cursor save of a long run (the whole cursor, whose text buffer takes 18 MB at
//  3,244 rollouts, is live as its text, the record's text and SQLite's row at once, beside the
//  bounded page cache; at 968 rollouts two thirds of the cursor's 3 MB are the candidates,
//  nearly all of it their seed reward summaries); the frames
//  the run state holds, about 14.5 kB a frame as records against 2 to 3 kB as text, 61 MB at
//  3,244 rollouts (holding them as text, or loading them from the workspace when read, changes
//  every reader of a frame: the registry projection compares each frame's text with the stored
//  one, and the proposer's request and workspace read their whole metadata); glibc's retained
//  pages, about 100 MB above the heap's peak.
//
//  Then, for the executor's half of the proposer job. Profile of the growth case on main at
//  9d4a39b first (`perf record --call-graph dwarf`, inclusive shares, 3,244 rollouts): the
//  pending job's execution 28%: its claim 9.1% (the claim parsed the whole stored payload,
//  request and every candidate with it, 6.4%), its end 10.2% (the completed summary walked the
//  request's candidates and frames, the held payload was copied and its tree freed, 7.4%),
//  the dispatch 6.9% (the candidates decoded from the tree); 30 generations, 968 rollouts:
//  execution 20.2%, claim and begin 6.1%, end 8.2% (summary 4.8%, outcome write 1.6%),
//  dispatch 4.2%. Done:
//  - a proposer job's claim cuts the request from the stored text before parsing the rest,
//    and the executor holds it as that text; the dispatch parses it once; the outcome and the
//    completion write the text back in place of a null, so no request tree is written again;
//  - the completed job's request summary comes from the planner's kept candidate summaries
//    (made when a candidate's text is, so only for changed candidates) when this process
//    planned the job, else from the request the dispatch parsed. The stored rows are the same
//    bytes: the planning test compares every completed job's text with the summary of its
//    whole payload, over generations that add, change, drop and restore candidates.
//  Profile after, 968 rollouts: execution 16.6% (20.2%), begin 7.2% (the request's parse
//  2.6% now here, the claim 1.8%), end 1.5% (8.2%), dispatch 4.6%; 3,244 rollouts: execution
//  24.1% (28%), begin 10.3% (the request's parse 3.7%, the claim 3.4%), end 1.7% (10.2%),
//  dispatch 7.4% (the candidates' decoding 5.7%), freeing the request's tree at the job's end
//  most of the other 4.7%; malloc_consolidate 12.4% of the run (12.6%).
//  Figures, old build against new, run one after the other (load 15 to 30 on 8 cores, other
//  builds beside): growth:30 cpu per rollout 15.97 / 17.23, 17.79 / 16.58, 14.91 / 14.72 ms
//  (within the noise of that load); growth (3,244 rollouts) 30.9 / 29.4 ms.
//  Then: a job whose summary the planner kept gives the proposer the request's program,
//  parent, candidates and task pools by moving them out of the parsed request (once the cache
//  has its hash and digests) instead of copying them. Growth case after (same profile, load
//  falling from 15 to 4): execution 21.7% (24.1%), dispatch 6.0% (7.4%), freeing the request's tree 2.9%
//  (4.7%), malloc_consolidate 10.6% (12.4%). growth:30 pairs old / new at a load of 4 to 9:
//  cpu per rollout 14.64 / 13.85 and 13.77 / 14.08 ms (the change is below that noise).
//  Left: the request is still parsed whole (3.7%) and its candidates decoded (5.6%) each
//  generation, for the proposer and for the cache's request hash; the claim, the lease
//  renewal and each payload write make SQLite rewrite the whole row, request included.
//  Then, for the rest of the proposer job's road: its request parsed and decoded, its row read
//  back and rewritten. Measured first (`perf record -F 99 --call-graph dwarf,16384`, growth:30
//  alone, 968 rollouts, inclusive share of the engine process, load about 9): the pending
//  proposer job's execution 16.4%: its begin 8.0% (the request's parse 2.9%, the claim 2.2% and
//  the keep-alive after it 1.0%, the payload read for the job's ids 1.3%), the dispatch 4.3%
//  (decoding the candidates 3.2%), the end 1.4%, the claim's commit 1.7%; planning 3.8%;
//  malloc_consolidate 5.0%. A proposer job's row (the request with it) was written five times:
//  the insert, the claim, the keep-alive, the outcome and the completion. Done:
//  - planning also keeps each candidate as its kept text decodes (made again only for a changed
//    candidate, beside its texts) and the program and task pools as the request's text decodes
//    them; executing the job in the process that planned it gives the proposer those instead of
//    decoding the request, and with the request cache off does not parse the request at all (a
//    cache that is on still reads the request's tree for its hash and comparisons). A part that
//    would not decode, or would nest too deep inside the request, leaves the job to the whole
//    road, which every other job (planned before a resume, by another process, re-planned)
//    takes as before; the planning test runs both roads with the cache on and off;
//  - such a job is found by the effect and reservation ids it was stored with, and its first
//    claim takes the payload and request text the planner stored instead of reading the payload
//    back and cutting the request out of it;
//  - inside a step the claim is also the first keep-alive: one UPDATE takes the job to
//    "running", so the row is rewritten once before the dispatch, not twice (the row at the
//    step's commit is the same, one clock reading instead of two); outside a step they stay two
//    commits. The outcome's payload write before the completion stays: when the completion
//    fails, the step that follows can commit the job as the outcome left it.
//  Profile after (same case and sampling): execution 16.4 -> 5.6%, begin 8.0 -> 1.4%, the
//  dispatch 4.3 -> 0.3%, the end 1.4 -> 1.7%; planning 3.8 -> 5.6% (it now decodes the changed
//  candidates and copies the request text); malloc_consolidate 5.0 -> 5.1%.
//  Figures, old build and new one after the other (`36x24 growth`, load 8 to 20, a build beside):
//    3,244 rollouts: 35.6 -> 28.1 ms per rollout (115.6 -> 91.3 s cpu), 3.98 -> 2.99 times the
//    36x24 case of the same run (9.0 and 9.4 ms); peak RSS 316 -> 356 MB (the kept candidate
//    records and the request's text kept until the claim). An earlier base run: 3.51 times.
//    growth:30 pairs new / old: 16.8 / 18.0 and 17.2 / 19.3 ms per rollout (with the first change).
//  Left, growing with the run: the job's insert and its outcome write (each the whole request
//  into SQLite), planning's joins and key over the whole normalised text, the completed job's
//  summary (every candidate's) read back by SQLite's JSON functions to compare the outcome, and
//  outside the proposer's road the run-state persist and the registry's snapshot.//
//
//  Then, for what each stored frame costs. Measured first, at 18a2250 (callgrind of the 36x24
//  run, `TAVRO_BENCH_NO_FORK=1`, 2,246.6 M instructions, 18.1 M a rollout): the registry
//  projection 21.3% (the stage ends' snapshots 17.5%, the run's end storing every frame again
//  with compacted metadata 6.1%), of it the rows of a frame that carry its metadata 11.1%: the
//  rollout events 6.3% (each event's payload and event copied into trees, the trace twice, and
//  written four times: both columns and both again in the record's text; building them 2.7%,
//  writing 3.2%, freeing 0.9%), the rollout row 1.3% plus its copy of the frame's metadata,
//  the frame row 1.3%, the seed reward row 1.2%; the seed reward summaries of each snapshot and
//  checkpoint 3.3% (each frame's whole compacted metadata built, four members copied out of it,
//  the rest freed); the run's end storing every event of the run again 2.2% (each line parsed
//  and written, though the limit updates had stored all but the last few); malloc and free
//  about 30% spread over all of it.
//  Done:
//  - a rollout event is stored as a row of texts: its carried value (the observed object, the
//    trace, a history entry, a tool call, the statistics, the digest) is written once and
//    spliced into the payload and event columns and the record's text (the codec writes a
//    record with chosen members given as canonical texts); no tree is copied for it;
//  - a stored frame's metadata is written once, for the frame's text, the rollout's column and
//    the rollout's text, and the rollout record no longer copies it;
//  - a seed reward row puts the frame's artifact projections into its metadata directly;
//  - the run's end (completed, failed or cancelled) stores only the events that its steps'
//    limit updates have not stored already (the whole list when the store does not know it).
//  The stored rows are the same bytes: rollout_events, rollouts, sensor_frames,
//  candidate_seed_rewards, candidates and checkpoints of a run dumped before and after compare
//  equal but for times, trace file digests and the run directory's name
//  (TextsAreThoseOfTheRecordsValues, TextIsThatOfTheWholeRecord,
//  RowMetadataKeepsTheArtifactProjections, TheEventStreamTableHoldsEveryEventOfTheFeed); the
//  event rows the run's end leaves unwritten keep the `updated_at` of their first write.
//  Figures, callgrind, old build against new (instructions repeat within 0.1%):
//    36x24 run: 2,246.6 -> 2,104.2 M (-6.3%; 18.1 -> 17.0 M a rollout); the registry
//      projection 479.0 -> 388.5 M, of it the frames' metadata rows 248.3 -> 167.3 M; the stage
//      ends' snapshots 392.1 -> 314.0 M; the run's end 448.6 -> 396.0 M (its event rows 50.5 ->
//      16.0 M); the seed reward summaries 74.9 -> 54.6 M.
//  Engine CPU per rollout, 36x24, 3 pairs old / new at a load of 8.5 on 8 cores (another
//  build beside them): 9.65 / 9.44, 8.26 / 9.17, 9.18 / 9.20 ms (the change is below that
//  noise). 50 ms rollouts, 500 ms proposer, 4 pairs at the same load: overhead over the peers
//  99.9 / 106.4%, 128.7 / 93.0%, 101.6 / 97.5%, 90.3 / 97.8% (syncs 6 to 11 ms each; engine
//  CPU 1.15 to 1.31 s both).
//  Not met: at most 2 ms a rollout (17 M instructions a rollout), at most 25% over the peers.
//  Left, by size (callgrind after): the registry projection 18.5% (a new frame still stores
//  about forty rows, SQLite's own work about half of it; the rollout events 4% of the run,
//  an id hashed per event), the run's end 18.8% (the registry again with compacted
//  metadata 5.5%, the result files digested again by reading them back 1.6% though their
//  writes computed the same digests, the feed normalised 2.2%), the pending job's claim and
//  end (a job row parsed whole, 2.6%), the seed reward summaries recomputed for every frame
//  of a candidate at each snapshot and checkpoint 2.6%, malloc and free still about 28%.
//
//  Then, for the step's own persist and the limit estimate. Measured first, on 18a2250: `36x24
//  growth` under `perf record -F 49 --call-graph dwarf,16384` (inclusive share of the run's
//  samples, 3,244 rollouts, load 7 to 10): the limit estimate 3.7% (the run's reservations,
//  commits, admissions and phase timings read and decoded again at every projection 2.0%, an
//  event built and its id hashed per observation, each admission's wall time summed over every
//  timing with each timing's time parsed again), the cursor save 4.6% (whole rows 3.5%: a
//  heldout group's evaluation in progress went whole into every changes row, so a chain soon
//  outgrew its base), the best scored candidate of every rendered state 1.1%, the log copies
//  into the file at a step's start and end 4.4% and 4.7%.
//  Done:
//  - the run context keeps the budget and timing rows the estimate reads
//    (`KeptLimitRows`): temporary triggers note the rows its connection writes and a refresh
//    reads those alone; another connection's commit, a refresh rolled back with its step (a
//    stamp in a temporary row) or missing triggers read everything again. The estimate takes
//    the limits without events (no event id hashed), each timing's end is parsed once;
//  - a rendered state sorts the scored candidates only when neither the transition nor the
//    run's row names the best one;
//  - the evaluation in progress is split into its members and list items and compared with the
//    last stored text; the checkpoint changes take an object-valued member's own changes
//    ("objects": members and lists, one level deep), so a step of a heldout group stores the
//    members it changed. Every reader rebuilds the same whole cursor; rest points unchanged.
//  The projection is the whole read's at the same moment (a test after admissions, settles,
//  timings, saves, another connection's timing and a rolled-back settle); the kept rows are
//  the tables' full reads after appends, replacements, a deletion, a rollback, another
//  connection's commit and dropped triggers; the stored cursors are a fresh conversion's after
//  a group's members are added, grown, changed in place and dropped.
//  Profile after the first change (same sampling): the limit estimate 3.7 -> 1.2% (what is left
//  grows: the observations of every checkpoint summary and budget row built, sorted and
//  forecast again at every projection, 0.8%). After both (the earlier profile's build was a
//  release build of the same commit): the run-state persist 9.9 -> 6.7%, the cursor save 4.6 ->
//  3.6% (whole rows 3.5 -> 2.7%; splitting and comparing the evaluation's text 1.0%), the log
//  copy at a step's start 4.4 -> 3.2%; the best scored candidate unchanged at 1.2% (the run's
//  row names no best candidate while the run goes on, so the sort still runs).
//  Figures, the build before against after, `36x24 growth` one after the other (load 3 to 6):
//    3,244 rollouts: cpu 119.9 -> 112.9 s (36.95 -> 34.81 ms a rollout), page writes per
//    rollout 1,460.7 -> 1,394.1, workspace.sqlite 311.5 -> 309.0 kB a rollout, peak RSS 315.9
//    -> 327.4 MB (the evaluation's last stored text is kept beside the new one); 36x24 10.23 /
//    9.42 ms (the noise of that load), so 3.61 / 3.69 times; an earlier pair with the limit
//    change alone: 118.8 / 123.8 s at a load of 5 to 7 (below that noise).
//  Not met: at most 1.3 times. Left: the limit observations made incremental (the engine's
//  event base extended by the new rows instead of rebuilt), the evaluation's text still
//  written whole before it is compared (a member marked when changed would skip it), and the
//  proposer job's road (another change).
//
//  The three changes above together (the proposer job's kept parts and single claim, the frame
//  rows written once, the limit estimate's kept rows and the evaluation saved as changes), the
//  build before them against the build with all of them, one after the other on an idle 8-core
//  machine (load 0.5 to 2), `36x24 growth`, engine CPU per rollout:
//    124 rollouts:   8.53 -> 7.32 ms; page writes per rollout 422.8 -> 411.7
//    3,244 rollouts: 33.28 -> 23.96 ms (3.90 -> 3.28 times the 36x24 case of the same run);
//                    page writes per rollout 1,460.3 -> 1,204.7; workspace.sqlite 309.0 kB a
//                    rollout, free pages 2.8%; syncs per step 2.04; peak RSS 316.5 -> 368.8 MB
//                    (the proposer's kept candidate records and the evaluation's kept text)
//    50 ms rollouts, 500 ms proposer, the new build alone: 79.7% over the peers (1.05 s of
//                    engine CPU, 0.40 s of syncs at 5.4 ms each, against 1.80 s of the peers).
//  Not met: flat (1.3 times), 2 ms a rollout, 30 kB a rollout, the peak RSS, 25% over the peers.
//
//  Then, the road users take: the growth cases on the chat-completions proposer against the fake
//  chat server (chat130, chat1k, chat3k, chat10k: 18/12 rows, 3, 35, 107 and 360 generations, 120,
//  1,008, 3,168 and about 10,000 rollouts), the request cache on. Every round materializes the
//  proposer workspace, builds, caches and sends the request and reads the answer; the fake adds
//  the call's number to every proposal, so each generation brings a new distinct candidate.
//  Figures of the build before the changes below (load 16 to 30 on 8 cores; CPU per rollout,
//  syncs per step, workspace.sqlite and the request cache per rollout, free pages, run
//  directory, peak RSS):
//    120 rollouts:   14.1 ms, 12.4, 134 kB, 10 kB, 5.2%, 20.9 MB, 49 MB; the opening 42 ms of
//                    CPU (590 ms wall, mostly syncs), the end 252 ms of CPU
//    888 rollouts:   25.3 ms, 12.3, 195 kB, 50 kB, 3.6%, 257 MB, 154 MB (31 generations)
//    1,008 rollouts: 28.1 ms, 12.6, 203 kB, 55 kB, 3.4%, 305 MB, 168 MB (under perf)
//    3,168 rollouts: 45.0 ms, 13.7, 345 kB, 140 kB, 2.0%, 1,698 MB, 388 MB (under perf): 1.6
//                    times the 1,008-rollout case
//  The syncs (strace of chat130): the request cache keeps SQLite's rollback journal, so each of
//  its stores syncs the journal, the file and the directory outside the step's group commit
//  (481 of the run's 838 syncs); each round's workspace files 16 more.
//  Profiles (`perf record -F 49 / -F 19 --call-graph dwarf,16384`, inclusive share of the
//  engine process's samples):                                 1,008    3,168 rollouts
//    the pending job's execution                              31.7%    34.8%
//      the cached call of the proposer                        18.9%    22.4%
//        the chat road                                        14.9%    17.3%
//          materializing the workspace                        11.0%    13.2%
//            the trace of every visible frame read again       3.5%     4.6%
//            the agent workflow's read model                   2.8%     4.0%
//            the reflective frames                             1.1%     1.8%
//          the prompt's context (the rows made again)          2.2%     2.7%
//        the cache's lookup of an equivalent request           3.8%     4.9%
//        the whole request hashed and normalised again          2.7%     3.7%
//      the claimed payload parsed back                          2.9%     4.0%
//      the held job and the dispatch freed                      4.2%     6.7%
//    planning the proposer job                                  3.8%     5.5%
//    the candidate registry's projection                       12.8%    11.1% (per rollout)
//    the step commit                                           13.7%    11.0% (per rollout)
//  Done:
//  - a round's evidence rows (each visible frame's rollout row, example row and reflective
//    frame, or the candidate's score-only rows) are kept by candidate between rounds with the
//    registry stamp they were made from, and made again only for a candidate whose item changed,
//    that became or stopped being the parent, or when the round's other inputs changed (the
//    keep's header has the rule); the read models are put together from the kept rows, and the
//    reflective frames copy out only the 80 they list. The workspace files are the same bytes
//    (a test materializes every round both ways);
//  - the cache's access record takes the request's hash from the planner, which writes it from
//    the kept candidate texts, instead of walking the request read back.
//  Figures, the build before against after the first change, one after the other (load 19 to 30
//  on 8 cores, other helpers' builds beside them), engine CPU per rollout:
//    1,008 rollouts: 25.54 -> 24.52 ms (under perf 28.1 -> 24.0 ms); peak RSS 167 -> 172 MB
//    3,168 rollouts: 45.0 (under perf) -> 42.6 ms; peak RSS 388 -> 401 MB (the kept rows)
//    about 10,000 rollouts (360 generations, the first change's build): the run failed after
//                    315 generations with `tavro_optimizer_disk_budget_exceeded`, its directory
//                    10.85 GB against the default 10 GiB hard limit (the stored snapshots and
//                    the request cache, which grow with the square of the generations)
//  Profile after, 1,008 rollouts (same sampling): the chat road 14.9 -> 10.1%, materializing
//  the workspace 11.0 -> 8.6% (the rows' traces, 3.5%, gone; writing the files 2.2%, the agent
//  workflow's search of every frame's metadata 2.0%, putting the kept rows together 1.7%).
//  Not met: flat (3,168 rollouts 1.74 times the 1,008 case), 5 ms a rollout, 150 kB a rollout
//  (345 kB at 3,168), at most 2 syncs per step (the request cache's own, above). Left, growing:
//  the workspace files still written whole each round from every candidate's rows (their
//  pretty text is not kept), the agent workflow's search, the claimed request parsed back and
//  freed once a round when the cache is on (the cache reads the tree only to compare with a
//  stored row, but is handed it whole), the cache's digest over the whole normalised request,
//  planning the job.
//  Then, for the run directory's bytes at rest. Measured first (dbstat of the kept workspace of
//  `growth:30`, 968 rollouts, 165.2 MB, 4 kB pages): checkpoints 57.3 MB, of them the 30
//  "generation_boundary" rows 42.1 MB (both texts of each row hold every candidate's summary
//  with its seed rewards whole, so the rows grow with the square of the generations), the
//  cursor rows 7.1 MB, terminal and pre_heldout 6.8 MB; optimizer_jobs 21.6 MB (the completed
//  proposer jobs' summaries of every candidate 15.3 MB); free pages 2,032 (5.0%), 6.5% at 124
//  rollouts: the run's end rewrites rows smaller and nothing gave the pages back.
//  Done:
//  - every object item of a checkpoint snapshot's "candidates" is stored once per run in the
//    added table candidate_objects by its SHA-256, inserted in the row's own transaction, and
//    both texts of the row hold a reference in its place; every reader puts the objects back
//    byte for byte (the workspace store's design note has the rules); a finished run deletes
//    the objects no row uses any more;
//  - free pages: a new workspace file keeps incremental auto-vacuum, and a finished run gives
//    its free pages back inside its last step (so its commit's sync covers it). Taken over
//    writing the compacted forms from the start: the run's end is what rewrites its rows smaller
//    (compacted frame metadata, events, seed rewards) from what only it knows, and a vacuum of
//    the few pages it freed costs one pass over them, where writing the final forms early would
//    change every writer of those rows.
//  Figures, the build before against after, one after the other (load about 30 on 8 cores):
//    124 rollouts (36x24):  workspace.sqlite 114.6 -> 95.5 kB a rollout (14.2 -> 11.8 MB),
//                           free pages 6.5% -> 0.0%; cpu 10.1 -> 8.3-8.4 ms; syncs per step
//                           2.00 both
//    968 rollouts (growth:30): 170.7 -> 112.4 kB a rollout (165.2 -> 108.8 MB), free pages
//                           5.0% -> 0.0%; checkpoints 57.3 MB -> 3.1 MB of rows and 4.7 MB of
//                           84 distinct objects (there were 1,000-odd uses); cpu 16.1 -> 13.1-
//                           15.4 ms (the machine's noise); syncs per step 2.00 both; peak RSS
//                           143 -> 135-139 MB.
//  Left: the completed proposer jobs' summaries of every candidate (15.3 MB here, a sixth of the
//  file) still hold each candidate's compact summary whole, and the request cache's stored
//  requests were not measured (this benchmark runs with the cache off).
//
//  Then, for the floor outside the proposer's round, and the memory. Measured first, on main at
//  5e66b12, one run each (load 5 to 7 on 8 cores; CPU per rollout, page writes per rollout,
//  workspace.sqlite and the request cache per rollout, peak RSS; the opening and the end in
//  CPU, wall in brackets):
//    36x24 (124):   5.23 ms, 415 pages, 93 kB, 0 kB, 41 MB; opening 23 ms (279), end 141 ms (254)
//    chat130 (120): 10.29 ms, 535 pages, 110 kB, 9 kB, 46 MB; opening 33 ms (43), end 212 ms
//                   (286): the opening is 2.7% of the run's CPU, the end 17%
//    chat1k (1,008): 14.60 ms, 791 pages, 125 kB, 49 kB, 151 MB; end 1,252 ms
//    chat3k (3,168): 22.68 ms (1.55 times chat1k), 1,152 pages, 161 kB, 126 kB, 340 MB; end
//                   4,950 ms; syncs per step 13.7; run directory 1,060 MB
//  Profiles (`perf record -e cpu-clock -F 997 / -F 99 --call-graph dwarf,16384`, inclusive share
//  of the engine's samples; the unwinding cut deep stacks short, so these are lower bounds):
//                                                  chat130  chat1k
//    the candidate registry's projection             16.5%   15.6% (the frames' metadata rows
//                                                                   6.8%, score projections and
//                                                                   frontier 2.8%)
//    the stages' ends (their snapshots included)     15.0%   13.7%
//    the step commit                                 11.8%   14.1%
//    the run's end                                   10.5%    7.2% (the registry projected again
//                                                                   with compacted metadata 5.8% /
//                                                                   4.4%: every frame's rows, the
//                                                                   rollout events first)
//    the run-state persist (the cursor save)          5.4%    5.4% (2.2% / 1.9%)
//    rollout planning                                  2.7%    2.3%
//    the limit estimate                                1.2%    1.5%
//    the proposer's job / the request cache          23.1% / 11.1%, 25.9% / 4.7% (other changes)
//  The run's end at 130 rollouts: the registry's projection again a third of it, the terminal
//  checkpoint's snapshot of every candidate, the documents' trees and files, the feed normalised,
//  the event stream's last rows; the opening is the workspace and log files made and synced.
//  Write calls (strace of chat130, by file): the workspace's log 37.7 MB and its copies into the
//  file 13.1 MB, the request cache 9.3 MB, the transition log 2.3 MB, and 76 MB into SQLite's
//  temporary files: a nested transaction is a savepoint, whose journal of the pages it changes
//  SQLite spills to a file past 64 kB (from the run's end's score chart on, 22.5 MB of it).
//  Heap (heaptrack, TAVRO_BENCH_NO_FORK=1; live bytes at the peak by where they were allocated):
//    chat1k: peak 125.6 MB, at the run's end writing the registry file: SQLite 40 MB (the
//      workspace's bounded 32 MB page cache), the run state's frames about 37 MB, the cursor's
//      kept texts 17 MB, the proposer planner's request 22 MB, the registry's tree 10.7 MB and
//      its pretty text 11.8 MB;
//    chat3k: peak 292.6 MB, at the run's end normalising the event feed (33 MB: the file read
//      whole 7.6 MB, every normalised line kept, then joined, 25 MB) beside the registry's tree
//      32.7 MB; the frames about 80 MB (among them the last heldout's evaluation, which the run
//      state keeps until the finish, 16 MB); the proposer's request in three forms 53 MB (parsed
//      back 29 MB, its canonical text 17.5 MB, normalised 6.9 MB) and its executor's kept parts
//      26 MB; the cursor's kept texts 39 MB (the evaluation in progress 15.7 MB); SQLite 39 MB.
//  Done:
//  - the pretty JSON of an artifact file and the normalised event feed are written to their
//    temporary file as they are made (`write_pretty_chunks`, `write_file_atomic_chunks`), the
//    digest and size taken on the way, instead of being held whole beside their trees; the files
//    are the same bytes and are still replaced whole or not at all.
//  Heap after (same sampling): chat1k peak 125.6 -> 119.1 MB; chat3k 292.6 -> 272.7 MB, the peak
//  still in the run's end, now building the result and manifest beside the registry's tree
//  (32.8 MB). Peak RSS, one run each: chat1k 151 -> 149-151 MB, chat3k 340 -> 344 MB: the
//  process's high-water mark is set as high elsewhere (the steady holders above are the same).
//  Tried and not taken: the workspace's temporary store in memory (`PRAGMA temp_store =
//  MEMORY`), which keeps the savepoints' journals off the disk: page writes per rollout 415 ->
//  143 (36x24) and 535 -> 229 (chat130), CPU 5.55 / 5.20 -> 4.96 / 4.77 ms (36x24) and 9.34 /
//  8.48 -> 8.69 / 8.07 ms (chat130), two pairs at a load of 20 to 25; but peak RSS 46 -> 59 MB
//  (chat130) and 151 -> 283 MB (chat1k), and the end's CPU 1.37 -> 2.67 s at 1,008 rollouts:
//  the savepoint of the end's projection changes nearly every page of the file, and its journal
//  then holds all of them.
//  chat10k on this build, alone on one core (`taskset -c 7`, load 6 to 25 from the others'
//  work): it completes under the default disk budget: 10,290 rollouts (360 generations), 583 s
//  of engine CPU, 993 s wall; 56.70 ms a rollout (3.7 times chat1k's 15.43 ms on the same build
//  an hour before, at a load of about 20); syncs per step 14.41; page writes per rollout 2,564;
//  workspace.sqlite 302 kB a rollout (3,107 MB), free pages 0.0%; the request cache 405 kB a
//  rollout (4,165 MB); run directory 7,911 MB; peak RSS 958.6 MB; the opening 21 ms of CPU, the
//  end 20.9 s (25 s wall). The RSS (sampled every 15 s) climbs through the whole run, not at its
//  end: 310 MB at 2 minutes, 596 at 6, 765 at 10, 935 at 16, then 959 at the end.
//  Not met: 5 ms a rollout at 1,000 rollouts and above, flat within 1.3 times, 300 MB at 10,000
//  rollouts, 150 kB of workspace.sqlite a rollout. Left, by size: the run state's frames (all of the run's, as records), the run's
//  end's registry tree of every candidate with its compacted frames (built whole for the
//  projection, the files and the result), the last heldout's evaluation kept until the finish,
//  the cursor's kept texts, the proposer's request forms (another change), and the end's
//  projection of every frame again inside one savepoint.
//  Then, for the temporary files of the savepoints. Measured first (`strace -f -y` of chat130's
//  writes, each temporary file's bytes, `strace -k` of its opening): 23 files, 76.6 MB, all but
//  3.5 MB of it under the candidate registry's projection (the stage ends' snapshots, 6.7 to
//  7.1 MB each at the generation's full evaluation, 19.5 MB at the heldout's, 22.5 MB at the
//  run's end). Each file's offsets show why: the projection's savepoint keeps a copy of the
//  pages it changes (60 of them, 240 kB), and every upsert inside it, a statement that may abort
//  and so has a statement journal of its own, copies its 4 to 8 pages again after those; past
//  SQLite's 64 kB in memory they all go to the file, one write call for each page and its
//  4-byte number. A larger spill threshold (`SQLITE_CONFIG_STMTJRNL_SPILL`, process-wide) does
//  not work on this machine's SQLite 3.40.1: from 256 kB up (256 kB, 512 kB, 1, 2, 4, 8 MB) a
//  savepoint past the threshold fails its write with SQLITE_FULL ("database or disk is full";
//  the 36x24 run failed so, and so does a 30-line program of two nested savepoints), 128 kB and
//  the default work; not taken.
//  Done: the outermost writer inside an engine step's transaction joins that transaction with
//  no savepoint of its own; only its statements' journals are left, each a few pages, in memory.
//  A joined writer that fails rolls the step back to its last suspend, and the step's suspend,
//  resume and commit then fail (what it wrote before is gone): writers are still all or nothing,
//  a failed one takes the step with it, which the step's caller does anyway on any error.
//  Writers nested inside a joined one keep their savepoints.
//  After, same build pair, one run each, after then before, beside the full ctest at -j3 (load
//  6 to 7 on 8 cores; after / before):
//    36x24:   page writes per rollout 143.9 / 415.2 (0.35), bytes written 368 / 929 kB (0.40),
//             CPU 4.65 / 4.96 ms (0.94), peak RSS 41.3 / 41.4 MB, the end's CPU 127 / 143 ms
//    chat130: 241.1 / 534.9 (0.45), 584 / 1,196 kB (0.49), 7.63 / 9.16 ms (0.83), 45.8 / 45.5 MB,
//             end 124 / 162 ms
//    chat1k:  608.9 / 790.5 (0.77), 1,422 / 1,806 kB (0.79), 13.34 / 13.57 ms (0.98),
//             150.2 / 150.6 MB, end 1,024 / 1,329 ms (0.77)
//  (the temporary store in memory gave 143 and 229 pages at 36x24 and chat130 for 283 MB at
//  chat1k.) The same trace of chat130 after: 6 temporary files, 3.4 MB (76.6 MB before); the
//  workspace's log 38.0 MB and its copies into the file 13.1 MB are the bulk left.
//  Left, chat1k after (same traces): 71 temporary files, 418 MB (the workspace's log 563 MB, its
//  copies 256 MB); 330 MB of it in two files, the heldout stage's end (158 MB) and the run's end
//  (173 MB), both opened by a rollout event's upsert inside the registry's projection, each file
//  at most 541 kB long: there the rows change (the frames' compacted metadata), a row of many
//  overflow pages passes 64 kB in one statement's journal, and once a journal has gone to a file
//  SQLite keeps it there until the transaction ends, so every statement after it writes its
//  pages to the file. The end's projection of every frame again is still the thing to cut.
//
//  Then, for the proposer round's growing costs on the chat road. Measured first, on main at
//  5e66b12 (`perf record -e cpu-clock -F 49 / -F 19 --call-graph dwarf,16384`: the machine has
//  no hardware counters; load 5 to 7 on 8 cores): chat1k 15.23 ms, chat3k 24.89 ms of engine CPU
//  per rollout under perf (1.63 times). Inclusive share of the engine process's samples:
//                                                               1,008    3,168 rollouts
//    the pending job's execution                                25.0%    31.5%
//      the chat road                                            11.7%    11.7%
//        the agent workflow's search of every frame's metadata   2.8%     5.5%
//                                    (3.2% of it copying each frame's metadata into a value)
//        the read models put together, the files written         3.8%     3.8%
//      the claimed request parsed back (the cache is on)         3.6%     5.5%
//      the held job and the dispatch freed (that parsed tree)    2.6%     4.5%
//      the cache's digests of the whole normalised request       1.6%     2.1%
//    planning the proposer job                                   6.6%     9.2%
//      the request's texts spliced member by member (each a
//      copy of megabytes) and hashed whole, four times           4.0%     6.4%
//  Done:
//  - a job this process planned is not read back: the executor hands the cache the stored
//    request's text (`PreparedCacheRequest::from_text`), which reads it only when a lookup meets
//    a stored row to compare it with (a round with a new candidate never does), and gives the
//    proposer the planner's kept records as before;
//  - the kept evidence of a candidate records whether its metadata and frames hold a manifest
//    or a reference to one; the round's search passes by the candidates kept as holding none,
//    which changes nothing it finds or warns about (it would have read no file for them);
//  - the planner keeps, beside each candidate's texts, the SHA-256 state after the request's
//    head and the candidates' parts up to it (`ProposerDigestChains`, immutable links behind
//    shared handles; a link serves while the head and every stamp up to it are the same): the
//    key, the request hash, the stored normalised text's key and its digest feed only the parts
//    after the first changed candidate and the request's tail. The same digests: the texts
//    hashed are byte for byte those written before, in pieces. The executor takes the stored
//    text's key and digest from the planner (the digest only when every piece passes the
//    cache's rule for it at its depth) instead of scanning and hashing the whole text again;
//  - the request's texts are written once from their pieces instead of spliced member by
//    member, and the stored request's text is lent to the job's store, not copied.
//  The keys, the cache's rows and every written file are the same bytes (tests: every round of
//  a run of changes stored and keyed both ways, the cache's prepared forms against each other,
//  the workspace files of every round from the keep against a fresh round).
//  Profile after (the build before the digest's and the copy's changes, same sampling, load 10
//  to 22):                                                        1,008    3,168 rollouts
//    the pending job's execution                                19.2%    22.6%
//      the chat road                                             9.6%     9.5%
//        the agent workflow's search                             0.0%     0.0%
//      the claimed request parsed back, and freed                0.0%     0.0%
//      the cache's digests of the whole normalised request       1.5%     1.7% (then gone)
//    planning the proposer job                                   4.7%     7.2%
//      of it storing the job (the payload text spliced in)       -        3.1%
//  Figures, the build before (5e66b12) against after, the two run side by side, each pair
//  after the other (load 4 to 7 on 8 cores); engine CPU per rollout, peak RSS:
//    1,008 rollouts: 13.98 -> 13.04 ms (0.93 times); 150 -> 150 MB
//    3,168 rollouts: 22.81 -> 19.50 ms (0.85 times); 340 -> 340 MB
//    3,168 against 1,008 rollouts: 1.63 times before, 1.50 times after
//  workspace.sqlite, the request cache and the syncs per step are as before (160.6 kB and
//  125.7 kB a rollout at 3,168, 13.7 syncs a step): the stored layouts are not this change's.
//  Not met: flat (1.3 times), 5 ms a rollout at 1,000 and above.
//  Left, growing: planning's store of the job, whose payload text is written whole each round
//  (its layout is the stored one); the workspace files still written whole from every
//  candidate's rows (their pretty text is not kept: 1.0 to 2.1%); the read models put together
//  from the kept rows (3.4 to 4.1%); the cache's lookup and store of a megabyte row.
//
//  Then, for the request cache's syncs and bytes on the chat road (chat130, chat1k, chat3k).
//  Measured first, on main at 5e66b12 (one run each, load 5 to 6 on 8 cores; CPU per rollout,
//  syncs per step, workspace.sqlite and the request cache per rollout, free pages):
//    120 rollouts:   10.3 ms, 12.37, 110.6 kB, 9.5 kB (1.1 MB), 0.0%
//    1,008 rollouts: 14.8 ms, 12.56, 125.8 kB, 49.2 kB (49.6 MB), 0.0%
//    3,168 rollouts: 25.7 ms, 13.72, 161.3 kB, 125.7 kB (398.1 MB), 0.0%; run directory
//                    1,063 MB, 61.1 s of the 153.8 s wall in syncs
//  `strace -f -e trace=fsync,fdatasync,syncfs -y` of chat130 (835 syncs): the cache's rollback
//  journal, each store (140 of them) syncing the journal twice, the file and the directory
//  (560); each round's proposer workspace, every file written beneath its open directory
//  synced with that directory (46 a round); the rest the steps' two. dbstat of the chat1k
//  cache: 44.6 of its 48.9 MB the 35 stored proposer requests, each holding every candidate
//  whole with its frames (the last one 2.2 MB of candidates), so the cache grew with the
//  square of the generations.
//  Done:
//  - the cache file is in write-ahead-log mode with synchronous NORMAL (the cache's header
//    has why): a store or a recorded hit commits to the log with no sync; SQLite syncs the log
//    and the file only when it copies the log into the file, which it now does once per 64 MB
//    of log, and at the close. A killed process loses no committed store; a power cut loses
//    at most the stores since the last copy (a call made again), never the file;
//  - a file written beneath an open directory (the proposer workspace's) under the step's
//    group commit is held open with its directory until the step's one sync covers it;
//  - each object item of a stored proposer request's "candidates", and its "parent", is kept
//    once in the cache's added table request_cache_objects by its SHA-256, the row holding a
//    reference; every reader puts the objects back byte for byte (the cache's invariants 5
//    and 6). The reference form and its splitting are the workspace's candidate objects',
//    now one shared facility (base/object_references). Keys and index digests are taken of
//    the whole request as before.
//  Figures after, one run each (load about 6):
//    120 rollouts:   8.2 ms, 2.01, 110.6 kB, 7.6 kB (0.9 MB), 0.0%
//    1,008 rollouts: 13.4 ms, 2.01, 125.8 kB, 11.0 kB (11.1 MB), 0.0%
//    3,168 rollouts: 21.7 ms, 2.04, 161.3 kB, 13.9 kB (44.2 MB), 0.0%; run directory 710 MB,
//                    21.7 s of the 96.5 s wall in syncs
//  An strace of chat1k after: 2 of the run's 1,201 syncs are the cache's (its new log's
//  header, the close), none a proposer workspace file's; what is above two a step is the
//  workspace's and the transition log's own (SQLite syncing a log's header when it starts
//  the log over). The cache's growth per rollout, 3,168 against 1,008 rollouts: 2.55 times
//  before, 1.26 after.
//  What was left in the workspace then: the completed proposer jobs' stored payloads held
//  every candidate's compact summary whole (chat3k: 161.6 MB of the 511 MB file in 107 rows,
//  the largest table). Done:
//  - each object item of a job payload's "request_summary" "candidates" is kept once in
//    candidate_objects, as the checkpoints' objects are (the same code, now shared by both),
//    and every read of a job puts them back byte for byte (the workspace store's invariant 13).
//  Figures after (one run each, load 6 to 9, a test suite beside them):
//    120 rollouts:   8.0 ms, 2.01, 110.4 kB, 7.5 kB, 0.0%; run directory 17.6 MB
//    1,008 rollouts: 13.8 ms, 2.01, 109.6 kB, 11.0 kB, 0.0%; run directory 165.2 MB
//    3,168 rollouts: 22.6 ms, 2.04, 111.4 kB, 14.0 kB, 0.0%; run directory 551.1 MB (1,063
//                    MB before both changes); the 107 jobs' payloads 6.5 MB, 396 distinct
//                    objects 17.0 MB
//  workspace.sqlite per rollout is flat now (3,168 against 1,008 rollouts: 1.28 times before,
//  1.02 after); peak RSS unchanged (45, 154, 344 MB).
//  Left: the cache's stored proposer requests still hold "rollout_trace_artifact_refs", one
//  ref for every rollout so far (2,210 refs, 314 kB in chat3k's last request; 18.5 MB of the
//  44.2 MB), which still grows with the square of the generations (the cache's growth per
//  rollout, 1.26 times from 1,008 to 3,168 rollouts).
//
//  Then, for the proposer round and the request cache's bytes on the chat road. Measured first,
//  on main at 02b8d8e (`perf record -e cpu-clock -F 49 / -F 19 --call-graph dwarf,16384`,
//  TAVRO_BENCH_NO_FORK=1, two shared cores): chat1k 14.81 ms, chat3k 20.60 ms of engine CPU per
//  rollout under perf. Inclusive share of the engine's samples (ms per rollout):
//                                                             1,008           3,168 rollouts
//    the pending proposer job's execution                    19.1% (2.83)    24.8% (5.11)
//      the chat road                                         11.2% (1.66)    13.3% (2.74)
//        materializing the workspace                          8.4%            9.0%
//          the examples put together (four times a round:
//          the file, the reflector's input, the prompt, the
//          manifest's warnings)                               2.1%            2.1%
//          the rollouts' rows put together (twice)            2.4%            2.8%
//          its fourteen documents copied and freed, and the
//          parent's record copied with its frames            ~2.9%           ~2.7%
//      the job's row: planned, claimed, stored, rewritten     5.0% (0.74)    10.1% (2.08)
//    planning the proposer job                                6.5%            8.2%
//  The request cache: 11.0 and 14.0 kB a rollout; in chat3k's file the stored requests' trace
//  reference lists were 18.5 of its 44.2 MB (one reference for every rollout so far in each).
//  Done:
//  - the request cache keeps a stored proposer request's "rollout_trace_artifact_refs", and its
//    "candidates" once their objects are references, as chains of chunks (runs of 32 items, each
//    naming the run before it) kept once each in request_cache_objects, the row holding a
//    reference to its last chunk; a request that extends the last one's list shares its full
//    runs. Every reader follows the chain and puts the list back byte for byte; a missing,
//    altered or unreadable chunk is CacheCorrupt naming the row and the digest (the cache's
//    invariant 7). Keys and index digests are taken of the whole request as before;
//  - the evidence keep puts a round's rows together once for all the read models that read
//    them, held by the round (weakly by the keep, so not kept between rounds), and the
//    workspace's documents are written from where they are, not copied;
//  - the round's failure summary is made once with those rows (three times before).
//  Figures after (one core each, beside other runs): request cache per rollout
//    120 rollouts:    7.5 -> 7.6 kB (three requests: nothing to share yet)
//    1,008 rollouts: 11.0 -> 10.0 kB (11.1 -> 10.1 MB)
//    3,168 rollouts: 14.0 -> 9.75 kB (44.2 -> 30.9 MB); the trace lists 18.5 MB -> 866 chunks
//                    of 3.8 MB (with the trace lists alone chained)
//    10,290 rollouts: 8.53 kB (87.8 MB; 26.6 kB on an older build)
//  so the cache's growth per rollout is flat: 3,168 against 1,008 rollouts 1.26 times before,
//  0.98 after; 10,290 against 1,008, 0.85. The round at 3,168 rollouts (same perf sampling),
//  main -> rows put together once -> the failure summary once too:
//    the round's execution      24.8% (5.11 ms a rollout) -> 20.8% -> 17.9% (3.28 ms)
//      the chat road            13.3% (2.74 ms)           ->  8.7% ->  7.8% (1.43 ms)
//        materializing           9.0%                     ->  3.3% ->  3.5%
//  Engine CPU per rollout, main / all three changes: chat1k 13.60 / 12.95 and 12.87 / 12.13 ms
//  (one after the other on one core); chat3k 20.77 / 20.52 and 23.05 / 19.13 ms (side by side
//  on two cores, swapped for the second pair): the round's saving is about the machine's noise
//  in the whole run's figure. Peak RSS chat3k 340 -> 334-339 MB. chat10k with the first two
//  changes (one core, load about 10): 44.99 ms a rollout, 2.08 syncs a step, workspace.sqlite
//  130.5 kB a rollout, peak RSS 957 MB, the end 23.0 s of CPU: the run's level and growth of
//  CPU and memory are outside the round. The latency case, side by side (two pairs): overhead
//  over the peers 81.1 / 80.2% and 92.8 / 96.3%, the same (two runs share the machine there).
//  Left, growing, in the round: the job's row (its payload holds the request whole, every
//  candidate with its frames: written when planned, read when claimed, written again with the
//  outcome and rewritten at completion; 0.74 -> 2.08 ms a rollout from 1,008 to 3,168): its
//  request's candidates kept by reference as its summary's are would make each of those writes
//  what changed (the reads of the row, the executor's held request text and the objects' sweep
//  would then follow the references); the round's rows put together still copy every
//  candidate's rows once a round (1.1% at 3,168).
//
//  Then, for the memory on the chat road (chat1k, chat3k, chat10k). Measured first, on main at
//  02b8d8e: heaptrack (TAVRO_BENCH_NO_FORK=1) of chat1k (heap peak 119.1 MB) and chat3k (272.7
//  MB, 389 MB RSS under the profiler), both peaking in the run's end; live at the chat3k peak
//  by where it was allocated (1,008 -> 3,168 rollouts):
//    the proposer planner's kept request parts    23.7 -> 61.0 MB: each candidate decoded as
//                                                  the request reads it 9.7 -> 29.0, its texts
//                                                  (canonical, summary) 5.9 -> 18.0, normalised
//                                                  -> 6.9; no proposer round comes after the
//                                                  optimization loop, and all of it was live
//    the run's end (the registry's tree)           18.9 -> 54.8 MB
//    the candidates' frames                         8.3 -> 25.2 MB, their heldout ones 16.1 MB
//    the cursor's kept texts                       the evaluation in progress 15.7 MB, the
//                                                  candidates' 7.3 MB, the snapshot's 7.2 MB
//    the proposer rounds' evidence rows             3.0 -> 7.2 MB (also kept to the end)
//    SQLite                                        about 40 MB, bounded
//  Of the planner's 61 MB, the decoded records were a second copy of the run state's candidates:
//  every one of them decoded to the state's own record but for the rollout trace's two
//  substitution counts, signed numbers in a frame made from a rollout's answer and unsigned ones
//  in the frame read back from its text.
//  Done:
//  - the heldout and finalizing handlers let go of what only proposer rounds read (the planner's
//    texts and records, their digest chains, the kept request, the evidence rows); a round
//    planned later makes them again, as a fresh process does;
//  - a frame's substitution counts are held as its text reads them back (unsigned when not
//    negative), so a frame and the frame its stored text gives are the same value type for type
//    (the stored text is the same bytes);
//  - the planner keeps no record that is the run state's candidate exactly (compared type for
//    type, no heldout frame); the executor gives the round the state's candidates while their
//    stamps are those planned from, puts them together with the kept ones otherwise, and reads
//    the stored request, as for a job it did not plan, once a candidate moved on. The serial
//    step hands the executor the state; the off-step call copies as before.
//  heaptrack after: heap peak 119.1 -> 96.7 MB at 1,008 rollouts, 272.7 -> 207.6 MB at 3,168
//  (still in the run's end: its registry tree 54.8 MB, the frames, the cursor's texts).
//  Figures, main against this build, side by side on 3 cores (taskset -c 5-7; other work
//  beside them), peak RSS and engine CPU per rollout; workspace.sqlite and the request cache per
//  rollout the same within their run-to-run noise (110,285 and 109,422 bytes both):
//    chat130 (120):    45.5 -> 43.2 MB; 7.63 / 7.35 ms
//    chat1k (1,008):  150.9 -> 127.4 MB; 12.36 / 12.04 ms (the first change alone: 147.2 ->
//                     134.5 MB)
//    chat3k (3,168):  340.0 -> 292.5 MB with the first change (18.28 / 18.81 ms), 293.8 ->
//                     267.9 MB with the second and third (21.45 / 20.95 ms); RSS sampled every
//                     2 s, the first change's build against all three: 265.7 -> 242.4 MB at 82 s
//    chat10k (10,290): peak RSS 728.2 MB (948 MB on an older build, 958.6 MB on 5e66b12), on
//                     the 3 cores with other runs beside it part of the time; 46.41 ms of CPU
//                     a rollout, 2.08 syncs per step, workspace.sqlite 130.5 kB a rollout, the
//                     request cache 26.6 kB a rollout; RSS sampled every 2 s: 150 MB at 30 s, 315
//                     at 2 min, 487 at 5, 646 at 9, 665 just before the run's end (its 18 s set
//                     the peak). glibc's figures at about 40% of the run (`malloc_stats` through
//                     gdb): 454 MB from the system, 356 MB of it in use.
//  Then, for what the run's end still held that nobody read: the cursor's kept text of the
//  evaluation in progress kept, after each save, the buffers of both its texts (a string's move
//  assignment hands its old buffer to the string moved from, which was then emptied, not
//  freed), so a heldout group's two texts of every frame of its stage stayed to the end (2 x
//  7.9 MB at 3,168 rollouts); and the run's end copied the whole usage ledger. Both are gone:
//  heaptrack of chat1k 96.7 -> 92.8 -> 91.4 MB; chat3k peak RSS 268.2 -> 256.5 MB (the first,
//  side by side, 21.45 / 20.96 ms); chat10k 728.2 -> 701.2 MB (the first; 42.16 ms of CPU a
//  rollout, the end 19.7 s of CPU) -> 693.2 MB (both; 42.69 ms, the end 21.7 s of CPU).
//  Tried and not taken: giving freed memory back (malloc_trim) after each step of generation
//  start and proposer waiting: chat3k's RSS in the run 226.6 -> 188.4 MB at 81 s, but its peak,
//  in the run's end, 267.9 -> 266.3 MB, with 19.54 -> 20.79 ms of CPU a rollout.
//  Not met: 300 MB at 10,000 rollouts (693 MB, set in the run's end; about 640 MB just before
//  it). Left, growing with the run: the run state's frames as records (about 8 kB a rollout);
//  the planner's kept texts (three per candidate, about as large as the frames' text); the
//  cursor's and the snapshot's kept texts; the evidence rows; the run's end's registry tree of
//  every candidate, built beside the state's frames; and what glibc keeps of the rounds' freed
//  multi-megabyte texts (the whole request, its normalised text, the job's payload and row).
//  Then, for the heap's peak in the run (chat1k, chat3k). Measured first, on bf650c4: heaptrack
//  (TAVRO_BENCH_NO_FORK=1) heap peak 91.4 MB at 1,008 rollouts, 189.3 MB at 3,168, both now in
//  the run, not in its end (peak RSS 121.9 and 253.3 MB). Live at the chat3k peak, a proposer
//  job's completion, by where it was allocated: the state's frames 28.7 MB; the planner's kept
//  texts 36.0 (canonical 18.0, its strings 11.7, normalised 6.4); the job's payload 34.5, in
//  four copies of 8.5 MB: the payload text with its request put back, the stored form copied
//  from it unchanged, SQLite's copy of the bound value, SQLite's record; SQLite's pages about
//  40 (bounded); the snapshot's text 7.2; the cursor's list texts 6.7.
//  Done: the stored form is the caller's text itself when nothing in it is kept apart, and it
//  is bound without a copy (the two copies in the middle; stored bytes the same).
//  Figures, the build before against this one side by side on 3 cores (taskset -c 5-7, other
//  work beside them): chat3k peak RSS 253.3 -> 250.4 MB, 22.80 / 22.06 ms of CPU a rollout;
//  chat1k 121.9 / 122.2 MB, 13.21 / 13.21 ms; workspace.sqlite and the request cache per
//  rollout the same (111,179 / 111,182 and 13,955 / 13,951 bytes at 3,168).
//  Tried and not taken: making the registry's rows one candidate at a time at the run's end
//  (an entry holds its frames' texts): chat3k's peak RSS 253.5 -> 250.3 MB with both changes
//  (24.45 / 24.31 ms), the same as with the first alone; the heap's peak at 1,008 rollouts
//  91.4 -> 91.2 MB with both, moved to another moment of a proposer round (the request read
//  back for its dispatch).
//  Left: the planner's three texts per candidate are each read by every plan (the request's
//  whole text, its normalised text and digests, its summary), so one cannot be made from
//  another without converting every candidate each round; the state's frames as records
//  (about 9 kB a rollout); the multi-megabyte texts of a proposer round, each made whole more
//  than once (request, normalised request, payload), which glibc keeps once freed.
//
//  Then, for the candidate registry's projection at the stage ends and the run's end (chat1k,
//  chat3k). Measured first, on main at 02b8d8e (`perf record -F 250 / -F 49 --call-graph
//  dwarf`, inclusive share of the engine process's samples; load 10 to 15 on 16 cores):
//                                                               1,008    3,168 rollouts
//    the registry's projection (every call)                      9.7%    12.0%
//      the vectors, comparisons and frontier after it            2.3%     5.8%
//        one candidate's scores, read by a pass over every
//        score of the run (no index has the candidate)           0.9%     2.1%
//        the frontier made again at every call (its cells and
//        links, every best candidate's vector parsed)            0.7%     2.8%
//    the run's end (write_run_result)                            5.6%     4.4%
//      the registry with compacted metadata                      2.4%     2.5%
//        of it the vectors of every candidate recomputed         -        0.7%
//    the members' and items' scans of stored documents           2.8%     4.1%
//      (member_scan_value_end: the boundary snapshot's, the cursor's, the jobs' and the
//      cache's candidate objects split out of their texts, char by char, three passes each)
//  The scores read one candidate at a time took 1.9 ms at 1,008 rollouts (84 rows out of
//  2,224), and the run's end named every candidate, so it read them once per candidate.
//  Done:
//  - a call recomputes the vectors of the candidates whose score rows it wrote (whichever
//    candidate its frames name), the comparisons of pairs with a candidate whose compared
//    vector changed, and the frontier only when a comparable vector or a stored candidate's
//    parent or source changed; a call that writes no score (the run's end, a snapshot of
//    frames already stored) writes no derived row. Only this projection writes those rows and
//    the scores, so the rows stay those of a rebuild (a test checks each kind of change against
//    one call of every candidate into an empty store);
//  - a candidate's scores are read through an added index on scores (run_id, candidate_id),
//    which the projection creates in its own transaction (the workspace store's invariant 15;
//    no stored byte changes);
//  - the member and item scans find a string's end with memchr and pass over what is neither
//    a quote nor a bracket with one table lookup.
//  Profile after (chat3k, same sampling): the vectors, comparisons and frontier 5.8 -> 1.8%
//  (the comparisons of the generation's new candidate with every other 0.7%, one frontier
//  rebuild a generation 0.5%, the candidate's scores 0.1%); the member scans 2.8 -> 1.5% at
//  chat1k.
//  Figures, the build before against after, pair by pair (engine CPU per rollout; the end's
//  CPU; loads 6 to 30 on 16 cores, other helpers' benchmarks beside them):
//    1,008 rollouts, 4 pairs: 11.65 / 10.34, 11.15 / 10.89, 11.35 / 11.51, 11.95 / 12.38 ms
//                    (the change, about 0.2 ms a rollout in the profile, is below that noise);
//                    the end 0.97 to 1.35 s both
//    3,168 rollouts, side by side: 18.94 -> 18.39 and 20.67 -> 19.25 ms (0.93); the end 4.34
//                    -> 3.61 and 4.66 -> 3.77 s; the scans' change alone 20.51 -> 20.02 ms;
//                    page writes per rollout 886.8 -> 894.8 (the index), workspace.sqlite
//                    111.2 -> 111.3 kB a rollout
//    10,290 rollouts (chat10k), side by side: 40.59 -> 36.89 ms (0.91); the end 21.0 -> 12.1 s
//                    of CPU (21.9 -> 13.4 s wall); page writes per rollout 2,043 -> 2,049,
//                    workspace.sqlite 130.5 -> 130.6 kB a rollout, peak RSS 934 -> 947 MB
//                    (the memory is another change's); 3.3 times chat1k's, flat not met
//  Left: the run's end still stores every frame again (frame, seed reward, rollout and its
//  events, 2.0% of chat3k: the rows at rest hold the compacted metadata), and builds the
//  registry as JSON for its files and as rows; the comparisons of each new candidate with every
//  other (the table holds a row for every ordered pair) and the frontier's rebuild grow with
//  the candidates; the boundary snapshot still hashes every candidate's summary again each
//  generation.
//
//  Then, for what a step stores of the run state on the chat road (the cursor's save and its
//  chain of changes, the limit estimate, the step's commit and the logs' copies). Measured
//  first, on main at 02b8d8e (`perf record -e cpu-clock -F 49 / -F 99 --call-graph
//  dwarf,16384`, load 10 to 12 on 16 cores): chat1k 15.4 ms, chat3k 20.5 ms of engine CPU per
//  rollout under perf. Inclusive ms of engine CPU per rollout:
//                                                               1,008    3,168 rollouts
//    the cursor's save                                           0.43     0.80
//      of it whole rows (the compacting write)                    0.18     0.42
//    the generation boundary's step                              0.54     1.04
//      of it the cursor's save stored whole                       -        0.57
//    candidate objects split, hashed and stored (every writer)   0.27     0.57
//    the limit projection                                        0.04     0.24
//    the logs' copies into their files                           0.38     0.60
//    the step's commit (SQLite writing its pages to the log)     1.73     2.07
//  A debug trace of every changes row: the chain started over at two steps of every
//  generation, each time with the whole cursor (up to 3.5 MB at 1,008 rollouts): the boundary
//  snapshot takes a sequence number between two cursor saves, and the store took a save that
//  did not follow its chain's last sequence by one as the start of a new chain. A trace of the
//  page number of every frame written to the workspace's log, against dbstat's owner of each
//  page at the end: 138 frames a rollout at 1,008 rollouts, 221 at 3,168, spread over every
//  table (rollout events 18 -> 27, the event stream 12 -> 18, Pareto comparisons 2 -> 13, jobs
//  7 -> 13, checkpoints 6 -> 9); the copies write 57 and 105 pages a rollout. strace of the
//  syncs of chat1k: beside the step's two, SQLite's sync of a log's header each time the log
//  starts over after a copy (10 of the workspace's, 10 of the transition log's, which copied
//  at SQLite's 1,000 pages).
//  Done:
//  - each stored changes row names the checkpoint it changes ("previous_sequence"), and the
//    chain runs on over the other kinds' numbers between its rows; every reader follows the
//    links, so a missing row is still told (the workspace store's invariant 7); a chain now
//    ends only when its changes outgrow its base (chat1k: 15 whole rows instead of about 70);
//  - a changes row refused inside a step ends the writer's joined transaction instead of
//    dropping it (which rolled the whole step back and left it unable to go on);
//  - the workspace's log is copied every 16,384 pages, the transition log's every 8,192;
//  - the kept checkpoint summaries find the row a write replaces among the rows of its
//    sequence number, not by comparing its id with every row of the run.
//  Tried and not kept: the scan that finds a top-level member or an array's items in a stored
//  text (every candidate object's split, 3.3% of chat3k) skipping strings by memchr: 2.9%, and
//  4.7% with the first 24 bytes of each string scanned inline; the documents' strings are
//  escaped JSON, whose many quotes end each search early.
//  Figures, the build before (02b8d8e) and after side by side on three cores (load 10 to 14 on
//  16); engine CPU per rollout, syncs per step, page writes and bytes written per rollout:
//    1,008 rollouts:  10.90 -> 10.54 ms, 2.01 -> 1.97, 562.8 -> 535.6, 1.26 -> 1.17 MB
//    3,168 rollouts:  18.79 -> 18.23 ms, 2.03 -> 1.99, 891.3 -> 801.9, 2.06 -> 1.78 MB
//    10,290 rollouts: 42.13 -> 39.37 ms, 2.08 -> 2.03, 2,043.6 -> 1,733.0, 5.15 -> 4.14 MB
//                     (without the summaries' change); the end 19.5 -> 19.7 s of CPU
//    50 ms rollouts, 500 ms proposer: overhead over the peers 59.0% -> 56.7%, 2.00 syncs
//  workspace.sqlite (109, 111, 131 kB a rollout), the request cache and peak RSS (147 -> 149,
//  340 -> 334, 957 -> 963 MB) are as before. Profile after (chat3k, same sampling), inclusive
//  ms per rollout: the cursor's save 0.38, the generation boundary's step 0.53.
//  Left, growing: the log's frames a rollout (the tables' pages written per step, 138 -> 221
//  from 1,008 to 3,168 rollouts, the checkpoints' a few of them: most are the rows of frames,
//  events and comparisons the registry's projections write); the limit projection,
//  which turns every checkpoint's summary into two observations every ten checkpoints (0.04 ->
//  0.33 ms a rollout; its forecast's fit reads every point); the boundary snapshot's summaries
//  of every candidate, split, hashed and stored again each generation (0.40 ms at 3,168); the
//  syncs of a restarted log's header above two a step at 10,000 rollouts.
//
//  Then, for the run's end (the finish step and the close) at 36x24 and chat1k. Measured first
//  (`perf record -F 2000 / -F 400 --call-graph dwarf`, TAVRO_BENCH_NO_FORK=1; samples from the
//  finish step's first to the run context's teardown, 1,008 rollouts, 471 samples, 1.18 s):
//    the result's writing (write_run_result)                     59%
//      the registry stored again with compacted frame metadata   26%  (of it the frame, seed
//        reward, rollout and event rows of every frame 20%, the rows' statements 13%, the
//        frames read back from the registry's JSON 3%)
//      the feed normalised (read back and written again)          5%
//      the terminal checkpoint's candidates, each converted with
//        all its frames only for the frames to be dropped         5%  (16% of it at 36x24)
//      the result files written as JSON                           4%
//    the step's commit                                           10%
//    the close: the log copied into the file, the trees freed    20%
//    the store's unused candidate objects and free pages          4%
//  The compacted metadata changes every frame's row, its rollout's and its seed reward's, and
//  it drops the trace the events were made from, so those rows are written, not rewritten as
//  they were (the events' upsert already skips an unchanged row).
//  Done: the terminal checkpoint's snapshot takes the candidates through the overload that sets
//  the frames aside (the boundary checkpoints' own), with the same bytes.
//  Figures, before / after, pair by pair (the end's CPU; cores shared with other benchmarks):
//    36x24:   131.6 / 118.5, 132.1 / 123.4, 140.8 / 142.4 ms
//    latency: 122.9 / 136.6 ms (side by side; within the noise)
//    chat1k:  1,309 / 1,113 ms (side by side)
//  Left: the registry's JSON read back into frames for its rows; the feed read back to be
//  normalised; the close's copy of the log (the file's pages, needed) and the teardown of
//  the run state's trees.
//
//  Then, for the pending proposer job's row. Measured before (the earlier profile above, perf
//  at 1,008 and 3,168 rollouts): the job's row, planned, claimed, stored with its outcome and
//  rewritten at completion, 0.74 and 2.08 ms of engine CPU a rollout, growing with the run: its
//  payload held the request whole, every candidate with its frames (about 6.5 MB at chat3k's
//  last round), and each of its writes wrote all of it again, though from one round to the next
//  most candidates are the same text.
//  Done: the request's "candidates" objects, and its "parent" when it holds one, are stored once
//  by content in candidate_objects, as the completed job's summaries already were (the workspace
//  store's invariant 14): each write inserts the objects that changed in its own transaction
//  and the row holds references; every read of a job (the queue's reads, the claims and their
//  RETURNING rows, the request text cut from a claimed job, the payload's text and members)
//  puts the objects back byte for byte, and a missing or altered object is the named error; the
//  unused-object sweep at the run's end keeps what a row refers to and drops a finished
//  request's. The executor's claim still takes the planner's kept texts without a read.
//  Figures, before / after, side by side on one core each (CPU per rollout, page writes and
//  bytes written per rollout, workspace.sqlite per rollout):
//                    pair 1                        pair 2 (cores swapped)
//    chat1k  CPU     12.41 -> 12.28 ms             13.33 -> 11.92 ms
//            pages   557 -> 468 (1.25 -> 1.05 MB)  566 -> 467
//            bytes   1.29 -> 1.09 MB               1.31 -> 1.09 MB
//    chat3k  CPU     19.65 -> 17.63 ms             19.81 -> 17.77 ms
//            pages   880 -> 617 (2.04 -> 1.37 MB)  885 -> 614
//            bytes   2.08 -> 1.42 MB               2.09 -> 1.41 MB
//  workspace.sqlite is unchanged, 109.4 and 111.2 kB a rollout, though a finished request's
//  objects stay until the run's end sweeps them; chat3k against chat1k 1.58 -> 1.44 and
//  1.49 -> 1.49 times. Left, by a profile after the change (cpu-clock, self share): the scans
//  for the payload's members, member_scan_value_end, 2.3% before and 6.8% after at chat1k,
//  10.8% at chat3k: each write and read of the row looks for "request_summary", "request" and,
//  inside the request, "candidates" and "parent", each scan reading the megabytes again.
//  Skipping the scans for a name absent from the text measured no gain side by side (chat3k
//  15.90 ms without, 16.59 ms with); one pass that finds the request and its two members
//  together would be the cut. Each write also still hashes every candidate (SHA-256 of the
//  whole request) to find the ones already stored.
//  Then, for the evaluation in progress in the cursor's save. Measured before (perf, cpu-clock
//  at 199 Hz, chat3k, share of all samples): persist_gepa_run_state 5.9%, of it the evaluation's
//  text 1.37% (writing the whole record 0.84%, splitting that text into members and items to
//  compare with the stored one 0.53%), save_gepa_cursor 1.47%, the limit estimate 1.55%.
//  Done: the group's members and the evaluation's own frames are kept as one text per item;
//  the record's other members are written with the two lists empty, and only that short text is
//  split; a save's changes compare the items' texts with the stored ones kept for the items
//  changed since the stored save. The stored text and changes rows are byte for byte those of
//  the whole texts (a table test against the old comparison of whole texts, failed saves and
//  a zero's sign among its steps). After (same measure): the evaluation's text 0.88% (items
//  written 0.66%, the rest 0.18%, the split 0.02%), persist_gepa_run_state 5.27%. Whole runs,
//  before -> after side by side on one core each (a loaded machine): chat1k 13.26 -> 13.33 ms
//  CPU a rollout, chat3k 18.79 -> 19.10 ms, 36x24 6.26 / 6.12 -> 6.15 / 5.60 ms; peak RSS the
//  same (124.0 -> 122.9 MB, 251.1 -> 251.2 MB): within the noise.
//  Tried and dropped: keeping a typed copy of each item and writing only those unequal to it
//  (with an exact comparison: a zero's sign and an integer against an equal float told apart)
//  made the evaluation's text 2.75% at chat3k: comparing a frame's JSON trees against a cold
//  copy costs more than writing them. A save that costs only what changed needs the mutators
//  to mark what they change (as the candidates' list does), which the evaluation's many
//  writers (the stages, the lanes, the partials) do not yet do.
//
// Then, for the reads of a proposer job's row each round: every step that found the pending
// job completed read it whole to consume its outcome, putting back every candidate summary of
// its "request_summary" from candidate_objects (a SHA-256 of each to verify it) and parsing the
// lot, and the outcome's consumer read the same job whole again only for its
// "runtime_effect_id". By a profile before the change (perf --call-graph dwarf at chat1k,
// share of the engine's samples): advance_pending_runtime_job 19.4%, of it the lean read that
// still rebuilt and parsed the summary 2.5%, the parsed job freed 2.2%, the consumer's whole
// read 1.4%; at 10,000 rollouts the same reads were about 19% in all.
//  Done: the store's read without a member takes a list of members; the pending-job step reads
//  the job without its request and its request summary, and a completed proposer job is
//  consumed from that (its outcome and top-level members), so a summary object it no longer
//  needs is neither read nor required; a job read to be settled or held is read whole as
//  before. The consumer reads "runtime_effect_id" as the member's text. The planner's
//  existence check and the effect job's read of an existing row find no row or are not on the
//  round's road (0.2% at chat1k) and stay as they were.
//  Figures, before / after, side by side on one core each (CPU per rollout):
//                    pair 1                  pair 2 (cores swapped)
//    chat1k          10.73 -> 9.82 ms        10.93 -> 10.24 ms
//    chat3k          15.52 -> 13.64 ms       13.60 -> 12.09 ms
//  chat3k against chat1k 1.45 -> 1.39 and 1.24 -> 1.18 times; peak RSS unchanged (123 and
//  251 MB).
//
//  Then, for the writes of the pending proposer job's row. Measured before (perf record -F 99
//  --call-graph dwarf, chat3k, before and after side by side on one core each; inclusive share
//  of the engine's samples): each of the row's three payload writes (planned, with its outcome,
//  completed) scanned the whole payload for its members and hashed every candidate object to
//  find its reference (job_payload_to_store 7.3%: keep_object_items 7.2%, SHA-256 3.2%, the
//  member scans' member_scan_value_end 5.4% self, most of it here); the planned write
//  (record_pending_runtime_effect_job) 4.5%, the outcome's 3.7%, the completion's 1.4%.
//  Done: the planner keeps, beside each candidate's text and summary, their digests and the
//  reference texts that stand in their place, made once per candidate text; it splices the
//  stored forms of the request and of its summary from those (as it splices the whole text),
//  and the three writes put the stored form in place with no scan or hash of the whole text:
//  the planned write stores the round's candidate objects (an INSERT OR IGNORE each, the
//  texts lent from the planner's), the outcome's stores none (the planned row still refers
//  to them), the completion's the summaries' objects, shared with the held job. A job whose
//  request was read back (another process planned it, a retry) is written by the scan as
//  before. The rows are the same bytes either way (tested over rounds that add, change and drop
//  candidates, a fresh process, and the outcome write).
//  After (same profile): the three writes 0.2%, 0.2% and 0.8%; the planner 5.0% -> 5.5% (its
//  hashing of each changed candidate once, 1.2% with the texts it already made).
//  Figures, CPU per rollout, before -> after, side by side on one core each:
//    chat1k   8.38 -> 8.46 ms, cores swapped 10.47 -> 9.29 ms (its requests are small)
//    chat3k   14.19 -> 12.83 ms, cores swapped 15.22 -> 14.08 ms, under perf 14.44 -> 13.60 ms
//    chat10k  27.65 -> 24.13 ms, again on a busier machine 35.27 -> 32.18 ms
//  workspace.sqlite and page writes are as before (111.4 and 130.7 kB a rollout at chat3k and
//  chat10k); peak RSS 251 -> 251 MB at chat3k, 686 -> 695 and 686 -> 686 MB at chat10k, and
//  1 to 2 MB above at chat1k. Left in the same profile: SHA-256 1.6% and member scans 1.6% self, from the
//  checkpoints' candidate objects (store_candidate_objects_on under write_checkpoint, 1.1%)
//  and the request cache's own split of the normalised request (keep_request_objects, 1.4%),
//  which could take its digests from the planner's normalised parts the same way; the
//  planner's whole text, still made for the claim and the dispatch.
//
//  Then, for what the run's end holds and costs on the chat road. Measured first, on main at
//  6fd2631, one run each on one core (the other cores building): peak RSS 123.6, 251.1 and
//  685.4 MB at 1,008, 3,168 and 10,290 rollouts; the end's CPU 1.16, 3.02 and 11.0 s (15.7 s
//  under perf that morning). The heap's peak at 10,290 rollouts (heaptrack, that morning) was
//  515 MB inside write_run_result, about 310 MB of it the trees record_to_json made of every
//  candidate with its frames: the registry was built whole, for its rows, its file, the best
//  candidate's file and the run result's outlines. At 1,008 rollouts the heap's peak (93.2 MB)
//  is inside a stage's end, not the run's end. Profile of the end after the first change below
//  (chat1k, `perf record -F 400 --call-graph dwarf`, the samples under
//  finalize_completed_gepa_run): the registry's rows 37% (the rollout events 14%, the seed
//  rewards 6%), the terminal checkpoint's candidates 7.6%, the feed normalised 7.6%, the cache
//  profile's rows 4.9%.
//  Done:
//  - the registry goes out one candidate at a time: each compacted record is made once, its
//    rows written (a projection kept open over the candidates, `CandidateRegistryProjection`,
//    its frames taken as records instead of read back from its JSON) and its pretty text
//    written to the registry file's temporary file (`PrettyArrayChunks`, the store's
//    `write_chunks`), then dropped; only the outlines and the best candidate's record are kept
//    for the result. The file is replaced after the rows commit. The same rows and bytes
//    (tests: the array written element by element against the whole array's text over
//    generated values; one candidate at a time against the list form; the end's files and
//    rows against the whole registry's);
//  - the terminal checkpoint's candidates leave their frames out of the conversion: the run
//    state's candidate list hands its items out const, so the overload that sets the frames
//    aside no longer applied, and every frame was converted to be dropped.
//  Figures after (one run each, neighbours as before): peak RSS 123.4, 245.7 (249.4 in a second
//  run) and 656.3 MB (660.4); the end's CPU at 1,008 rollouts side by side, before /
//  after: 1,187 / 1,162 and 1,270 / 1,047 ms for the first change; three side by side, main /
//  first / both: 1,052 / 1,252 / 1,149 and 903 / 1,027 / 1,088 ms (the noise of a shared
//  machine; the counts below decide); 3,168 rollouts side by side, main / both: peak RSS
//  250.4 / 246.5 MB, the end's CPU 4,540 / 4,508 ms, CPU per rollout 16.94 / 16.93 ms (a load of
//  others on the machine). Instructions (callgrind, chat130): the finish step
//  400.5 -> 365.9 M (write_run_result 385.2 -> 350.8 M, of it the terminal checkpoint's
//  candidates 28.9 M before); the whole run 2,776 -> 2,742 M. RSS sampled every
//  0.25 s after: at 3,168 rollouts the end rises 10 to 20 MB over the 223 to 233 MB it runs at;
//  at 10,290 the end stays at 570 to 600 MB and the highest sample, 675 MB, is at 288 s of
//  347, inside the run: the peak is no longer the end's.
//  Left: the run's own growth (the run state's frames, the proposer's job and request, the
//  stages' ends); the end's rows of every frame with compacted metadata (their content
//  changes, so they are written), the feed read back to be normalised, the close's copy of the
//  log.
//
//  Then, for the chat proposer's round. Measured before (perf --call-graph dwarf at chat3k,
//  share of the engine's samples): the round 8.3%, of it the rows put together for the round
//  3.2% (1.1% copying every candidate's rollout and example rows into one list, 0.4% freeing
//  the last round's copies, 1.6% making the rows of the candidates that changed), the
//  workspace files 3.9% (write_json 0.9%, the leak scan of the files 0.7%, the 80 reflective
//  frames copied out of the keep 0.8%), the evidence packed from the files read back 0.5%;
//  malloc_consolidate 5.3% overall. The rollout rows themselves were read only by the trace
//  annotation (off on this road); the rest of the round read their count.
//  Done: the round's rows hold the candidates' kept rows and count the rollout rows, putting
//  them together only when a reader asks for them (the annotation); each candidate's example
//  rows keep their pretty text, made once with the rows, and the examples file is written from
//  those texts in the rows' order, so the round no longer writes every example row again.
//  Figures, before / after, side by side on one core each (engine CPU per rollout):
//    chat1k  11.12 -> 11.12 ms, 10.74 -> 10.63 ms (cores swapped)
//    chat3k  14.57 -> 14.29 ms, 15.11 -> 14.69 ms (cores swapped)
//  and by perf at chat3k the round 8.3% -> 7.9%, its rows 3.2% -> 2.7% (the copies 1.1% ->
//  0.5%); peak RSS and the store unchanged (251 MB, 111.4 kB a rollout at chat3k).
//  Then: a frame's rows read its rollout trace three times, and each read copied the trace the
//  frame's metadata holds (0.6% at chat3k) before looking at it; they now read it in place.
//  The 80 reflective frames were copied out of the keep into the document before it was
//  written (0.8%); they are now written where they lie, each in place of a null of the
//  document. By perf at chat3k (a loaded machine; side-by-side pairs were within its noise):
//  the trace reads 0.6% -> 0.0%, the round 7.9% -> 7.3% -> 6.6%, write_json 0.8% -> 0.4%.
//  All three against the build before them, side by side on one core each: chat1k 11.89 ->
//  11.44 and 11.31 -> 11.06 ms (cores swapped), chat3k 15.47 -> 15.42 and 16.14 -> 15.86 ms.
//  Left: the example rows are still copied into the round's list (the failure summary, the
//  repair hints, the reflector input and the evidence warnings read it as one array) and the
//  failure summary is made again from every row each round; every file is scanned for leaks
//  and read back whole to pack at most 32,000 characters of it; the request cache's store of
//  the round's answer is in its split of the request's candidates (1.4% of 2.0%).
//
//  Then, for the five changes above together (the proposer job's reads and writes, the
//  cursor's split, the run's end one candidate at a time, the chat round), against the build
//  before them (6fd2631), side by side on one core each, beside the sanitized test suite for
//  the 10,290-rollout pair; engine CPU per rollout, peak RSS:
//    chat130 (120):   8.25 -> 8.13 and 10.29 -> 9.76 ms (cores swapped); 44.1 -> 42.5 MB
//    chat1k (1,008):  12.65 -> 11.49 and 13.70 -> 12.03 ms; 123.6 -> 113.7 MB
//    chat3k (3,168):  16.78 -> 13.47 and 17.92 -> 14.12 ms; 251.6 -> 227.4 MB
//    chat10k (10,290): 32.65 -> 21.54 ms (0.66); 687.3 -> 618.3 MB; the end 15.3 -> 16.5 s
//    latency:         overhead over the peers 61.5 -> 59.2% and 85.9 -> 89.4% (the syncs of a
//                     loaded disk set it; within the noise)
//  chat10k against chat1k 1.87 times (2.58 before); syncs per step, page writes and
//  workspace.sqlite per rollout unchanged (2.00, 822, 130.9 kB at 10,290). The heap's peak at
//  10,290 rollouts (heaptrack) is still in the run's end, 511 MB. Beside the run state's own
//  frames it holds the terminal checkpoint's snapshot: every candidate with its seed rewards
//  made as a tree (checkpoint_candidate_records -> enrich_candidate_value_with_seed_summaries:
//  45, 35, 24 and 19 MB of nodes and strings at four of its sites), the snapshot's stable text
//  (68 MB) and its candidate objects split out of that text (24 MB). The largest single site,
//  123 MB of copied JSON maps, is spread over many callers that the sampling did not rank.
//  Written candidate by candidate, as the registry's file now is, the snapshot would not be
//  held whole.
//
//  Then, for what a proposer round and the generation boundary's snapshot cost with the run's
//  size. Measured first, on main at 6b37802 (`perf record -F 199 / -F 49 --call-graph
//  dwarf,16384`, inclusive ms of engine CPU a rollout from each profile's share, its samples
//  scaled to the run's CPU), growing from 3,168 to 10,290 rollouts:
//    the boundary snapshot (record_run_state_checkpoint)          0.46 -> 1.33
//      its text made whole (of it memmove 0.60 at 10,290)         0.27 -> 0.76
//      its candidate objects split and hashed to be stored        0.22 -> 0.63
//    the request cache's store of the round's answer              0.38 -> 1.15
//      the normalised request's candidates split and hashed       0.36 -> 1.13
//    the dispatch's copy of the held request text (from_text)     0.17 -> 0.50
//    the round's plan (plan_with_request_text)                    1.13 -> 2.46
//  Done:
//  - the run state keeps each candidate's snapshot summary as an immutable object (its text
//    and digest, `KeptCandidateObject`, made again only for a candidate whose stamp changed);
//    the snapshot is written in its stored form, the references put in the empty list's
//    place, and the store takes that form with the objects (`StoredSnapshotText`): no whole
//    text is made, scanned or hashed. The rows are the same bytes (a table test of every kind
//    of change to the candidates against the store's scan of the whole text, and one of the
//    store writing either form into two files, failed writes among them);
//  - the planner keeps each candidate's normalised part as such an object too, with its
//    reference, and splices the normalised request's stored form beside its whole text; the
//    cache's store of the round's answer takes it with the objects
//    (`PreparedCacheRequest::StoredObjects`) and only chains the lists. The cache's rows are
//    the same bytes (the planner's test over rounds that add, change and drop candidates
//    compares the stored row with the store's scan of the whole text; a cache test compares
//    both forms' rows, objects and index);
//  - the held request text is shared with the dispatch's cache request instead of copied.
//  Profile after (chat3k, same sampling, share of the engine's samples, before -> after): the
//  boundary snapshot 2.72% -> 0.60%, the cache's split of the request 2.12% -> 0.12%, the
//  dispatch 11.46% -> 8.21%, memmove 7.47% -> 5.80%; the plan 6.94% -> 7.43% (a digest more
//  of each changed candidate's normalised part).
//  Figures, before / after, side by side on one core each (taskset -c 10 / 11, then the cores
//  swapped; a loaded machine and disk, 21 ms a sync at 10,290 rollouts), engine CPU a rollout:
//    chat1k (1,008):   16.69 -> 16.43 ms, 17.93 -> 17.39 ms (cores swapped)
//    chat3k (3,168):   19.54 -> 18.70 ms, 19.21 -> 18.38 ms (cores swapped)
//    chat10k (10,290): 30.99 -> 28.65 ms (0.92); the end 21.4 / 22.7 s of CPU; peak RSS 615.9
//                      -> 612.2 MB
//  chat10k against chat1k 1.74 times (1.86 before, the same pairs); page writes, syncs per step, workspace.sqlite and
//  the request cache per rollout unchanged (815.3 / 816.3, 2.00, 130.7 and 8.5 kB at 10,290).
//  Left, growing, by the 10,290-rollout profile before: the plan still makes the request's
//  whole canonical and normalised texts each round (0.7 ms a rollout), and builds and writes
//  four times the list of every frame's trace reference (about 0.9 ms); the rendered state of
//  each transition counts the evidence tables, sorts the scored candidates and sums the budget
//  ledger in SQL (1.5 ms); the limit projection (0.85 ms); the registry's Pareto comparisons
//  and frontier rebuild (1.2 ms); the chat round's workspace files and rows (2.2 ms).
//
//  Then, for what a step writes to SQLite on the chat road. Measured first, on main at 6b37802,
//  with the frame trace (TAVRO_BENCH_FRAMES=1, bench/frame_trace.hpp: each frame header's page
//  number, given the owner dbstat names for it every 8 steps; each page the log's copies write into
//  the file; every write call by file). chat1k, frames a rollout in the four quarters of the steps,
//  then the last step (the run's end) and the copies: 56.8, 65.7, 72.2, 118.0; 24.3; 39.1, and 2.32
//  commits a step. The commits, traced by stack at chat130: of 202, 67 are the steps', 1 the
//  opening's, 14 the proposer job's suspend, and 120, one a rollout, the rollout batch renewing its
//  job's lease after each result in its own commit (the row, its three indexes on status and lease,
//  and the log's commit frame), though within a second the renewal stores the row as it stands. The
//  write calls (455 a rollout at chat1k): about 180 of them (what the second change below took
//  away) went to SQLite's temporary files, a statement journal that a large statement had moved to
//  a file past 64 kB and that SQLite keeps there until the transaction ends, so every later
//  statement of the step wrote its pages to the file too. The owners, frames a rollout at chat1k,
//  first to third quarter: the rollout events with their overflow and three indexes 4.5 -> 6.4 (the
//  key index 0.6 -> 1.5: ids spread over the whole index), the checkpoints with their overflow,
//  four indexes and changes rows about 9 -> 10, the candidate objects' overflow 2.8 -> 3.2, the
//  event stream 2.5 -> 3.3, the optimizer jobs with their overflow and five indexes 7.2 -> 9.7, the
//  Pareto comparisons 0.2 -> 0.8, and about one frame each (and their overflow) for the rows of a
//  rollout (sensor frame, rollout, seed reward, evidence, verifier, subagent, score, annotation,
//  materialization, evaluation cache).
//  Done:
//  - a renewal that would store the row as it stands (the same second) writes nothing and only
//    reads whether the lease is still held, so a batch still stops at the result after its
//    lease was taken; every stored byte is as before (a renewal that moves anything is written);
//  - the workspace's statement journals are kept in memory (`PRAGMA temp_store = MEMORY`),
//    where SQLite empties them whenever no savepoint is open: they hold one statement's pages,
//    since the step's outermost writer keeps no savepoint (tried before that change, the pragma
//    kept that writer's savepoint of the end's projection in memory, 283 MB at chat1k; peak RSS
//    is now as before). Durability is the log's, as before.
//  Figures, side by side on cores 8 and 9 (engine CPU per rollout, page writes and bytes a
//  rollout, the end's CPU, peak RSS), main against both changes:
//    chat1k:  16.34 -> 15.71 ms; 455.5 -> 264.1 (1,001 -> 606 kB); 2,066 -> 1,860 ms;
//             113.5 -> 113.6 MB
//    chat3k:  19.19 -> 18.46 ms; 558.5 -> 305.0 (1,219 -> 694 kB); 6,468 -> 5,722 ms;
//             229.4 -> 229.4 MB
//  the renewal's change alone against main: chat1k 15.19 -> 14.46 and 16.20 -> 16.33 ms (cores
//  swapped), pages 452.3 -> 444.6 and 455.4 -> 451.7; chat3k 20.04 -> 19.60 ms, 563.0 -> 554.8;
//  commits a step 2.32 -> 1.23, the optimizer jobs' frames 7.2 -> 9.7 to 5.3 -> 7.9. The journal's
//  change on top of it (chat1k): pages 446.6 -> 263.9, CPU 16.14 -> 15.33 ms, the end 2,061 ->
//  1,774 ms. workspace.sqlite (109.5 and 111.3 kB a rollout), the request cache and the syncs a
//  step (1.97, 1.98) are as before.
//  chat10k after, one run on both cores (the full ctest beside its last minutes): page writes a
//  rollout 419.0 (978 kB; main this morning 811, 1.8 MB), peak RSS 615.7 MB (615.6), 2.00
//  syncs a step, workspace.sqlite 130.7 kB a rollout; CPU 30.1 ms a rollout, not a pair.
//  After, chat1k, write calls a rollout by file: the workspace's log 186.8 (93 frames), its
//  copies into the file 39.2, the request cache 25.9, the transition log 11.7, temporary files
//  none.
//  The same trace after at chat3k (frames a rollout, first to third quarter): the Pareto
//  comparisons with their three indexes 0.6 -> 6.8 (each new candidate's rows against every
//  other), pages no table held at the next look (freed since, or the auto-vacuum's pointer
//  maps, which dbstat does not list) 1.8 -> 8.8, the rollout events' key index 0.9 -> 2.7, the
//  optimizer jobs' 0.8 -> 1.9, the evidence frames' 0.4 -> 1.2, the frontier cells 0.2 -> 1.1;
//  the copies 49 pages a rollout; write calls 217.7 to the log, 49.0 to the file.
//  Left, growing: those (a row of the comparisons for every ordered pair, keys spread over each
//  key index so that every row written is a leaf of its own), the candidate objects each stage
//  end stores again; the copies (one for each page the 16,384 frames since the last copy wrote).
//
//  Then, for the per-rollout floor of the stage ends and the run state's transitions. Measured
//  first, on main at 6b37802 (callgrind of chat1k, TAVRO_BENCH_NO_FORK=1: 30,694 M instructions,
//  30.5 M a rollout; inclusive shares): the stage ends 16.6%, of it the candidate snapshot
//  11.0% (the rows of the new frames, about forty a frame and SQLite's statements most of it,
//  about 2.2 G; the derived rows' refresh 1.9%; the candidate's JSON, its seed summaries, every
//  frame's text made again and the stored frames read back to compare it, together about 2%);
//  the transitions 3.4%, of it the facts each rendered state reads 2.6%: the evidence counts
//  1.05% (a COUNT over seven tables, four of which gain a row with every frame), the kept queue
//  counts read twice 0.73% (each read made the counting triggers' texts again, about 150
//  formatted strings, only to find them installed), the budget sums 0.47%, the best scored
//  candidate 0.30% (a sort of every scored candidate whose second key, `updated_at`, lies behind
//  the row's whole record, so SQLite walks every overflow page of every candidate's frames). By
//  perf that morning those facts grew from 0.28 to 1.49 ms a rollout from chat1k to chat10k.
//  Done:
//  - the evidence tables' rows of a run are counted in the connection's kept counts, by the same
//    temporary triggers and staleness rule as the queue counts (counted again after another
//    connection's commit or when a trigger is gone); a table test checks them against a count
//    of the rows after inserts, upserts, deletes, cascades, a rollback, another connection's
//    commit, a dropped trigger and a deleted run, on the writing, a fresh and the other
//    connection;
//  - a rendered state reads the kept counts once for its active, queue and evidence counts
//    (`rendered_counts`), and the triggers' texts and the groupings are made once;
//  - the best scored candidate is read among the rows holding the highest train reward only,
//    ties as before (a table test against the whole sort, a record of 200 kB among them).
//  No stored row changes (temporary tables only). Instructions, before -> after (callgrind):
//    chat130: 2,587.1 -> 2,581.9 M; the transitions 69.7 -> 47.4 M, the rendered facts 53.4 ->
//             34.7 M, the stage ends 537.4 -> 539.8 M (the evidence rows' triggers)
//    chat1k:  30,694 -> 30,274 M (30.45 -> 30.03 M a rollout); the transitions 1,057 -> 583 M,
//             the rendered facts 793 -> 317 M; the candidate snapshot 3,369 -> 3,461 M
//  Engine CPU per rollout, before / after side by side on one core each (load 17 to 19 on 15
//  cores): chat1k 16.37 / 16.36 and 17.88 / 17.55 ms (cores swapped); chat3k 20.25 / 19.69 ms
//  (the end 7.35 / 6.62 s); chat10k 28.33 / 27.77 ms (the end 20.7 / 21.1 s). workspace.sqlite,
//  syncs per step and peak RSS as before (130.6 kB a rollout, 2.00, 615.6 / 615.8 MB at
//  chat10k). Page writes per rollout rise: chat1k 452-459 -> 462-466, chat3k 560.9 -> 581.2,
//  chat10k 816.3 -> 840.5. They are SQLite's temporary files (strace of chat130: writes to
//  /var/tmp/etilqs_* 1,402 -> 1,454, in pairs of 4 and 4,096 bytes after one 61,504-byte
//  write): a statement that fires a trigger inside the step's transaction keeps a statement
//  journal, which spills to a file past 64 KiB; the queue counts' triggers already cost the
//  1,402. Tried and not kept: `PRAGMA temp_store = MEMORY` set where the store opens its
//  connection left them as they were (1,448 writes at chat130, 465.8 page writes a rollout at
//  chat1k); where SQLite opens these files is not yet found.
//  Left: the new frames' rows at the stage ends; the derived rows' refresh (the comparisons of
//  the new candidate with every other); the budget sums over every commit and reservation of
//  the run at each transition; the candidate's JSON and seed summaries made again at every
//  snapshot with every frame's text.
//
//  Then, for the run's end again. Measured first (heaptrack at chat3k, live bytes at the heap's
//  peak, 182.6 MB): the peak was in the terminal checkpoint, 32 MB of it the snapshot held at
//  once: every candidate's tree with its seed rewards 16.8 MB, the snapshot's text 8.4 MB and
//  the buffer its stored form was made in 6.9 MB. Profile of the end at chat1k (perf -F 199
//  --call-graph dwarf, 205 samples under finalize_completed_gepa_run): the registry's rows 38.5%
//  (three quarters of it SQLite's B-tree inserts and the pages it spills to the log from its full
//  cache mid-transaction: these rows change, the frames' metadata compacted, and are written;
//  the rollout events 14.1%, the seed rewards 7.8%), the candidates' artifact copies 9.8% (each
//  candidate copied whole, its frames' metadata with it, then that metadata replaced), the
//  terminal checkpoint 8.8%, the feed normalised 7.3%, the registry's pretty text 6.8%, the state
//  history 3.9%, the event stream 3.4%, the cache profile's rows 3.4%, the storage report 2.9%.
//  After the finish step the end's time is the step's commit and the close (the log copied into
//  the file, 12% of the samples from the finish step on).
//  Done:
//  - the terminal checkpoint's snapshot goes to the store with its "candidates" left to an item
//    writer (`WorkspaceStore::record_checkpoint` with a count and `CheckpointItemWriter`): each
//    candidate's value is made, written, stored as its object (or put as it is) and dropped before
//    the next, and the row's texts are made from the references. The same row, texts and objects
//    as the whole snapshot's (a table test of lists against the whole write, failures that store
//    nothing, and the run's end's row against its whole snapshot stored again);
//  - the artifact copies copy each frame member by member with its compacted metadata, and the
//    candidate without its frames (tested against the whole copies with the metadata replaced).
//  Figures, before / after, side by side on one core each: the end's CPU at 1,008 rollouts
//  2,340 / 2,118 and 2,073 / 1,978 ms (cores swapped), CPU per rollout 17.69 / 17.35 and 16.93 /
//  16.68 ms; at 3,168 rollouts the end 6,073 / 5,827 ms, 18.12 / 17.99 ms a rollout, peak RSS
//  231.3 / 227.6 MB. The heap's peak at chat3k (heaptrack, the first change) 182.6 -> 179.3 MB:
//  it is now in the final cursor save, 35 MB there: the cursor's whole text 13.7 MB, the buffer
//  its stored form is made in, reserved at the whole text's length, 9.8 MB, the record's text
//  5.8 MB and SQLite's copy of it 5.8 MB. At 10,290 rollouts, one pair: the end 23.2 / 21.4 s,
//  28.76 / 28.68 ms a rollout, peak RSS 615.8 / 611.7 MB (where the run sets it was not
//  measured), syncs per step 2.00, page writes 820 / 815 a rollout, workspace.sqlite 130.6 kB a
//  rollout either way. Instructions (callgrind, chat130): the finish step 367.4 -> 353.3 M, the
//  artifact copies 19.2 -> 7.4 M, the terminal checkpoint 23.2 M (the tree 10.1 M, its store
//  13.1 M, the tree freed outside both) -> 26.9 M (each candidate's tree freed within).
//  Left: the final cursor save could go out as the terminal checkpoint now does (its candidates
//  from the kept texts, which are the same values), and `keep_object_items` could reserve what
//  its stored form takes rather than the whole text; the terminal checkpoint still converts each
//  candidate, whose text the cursor's kept texts already hold. SHA-256 is a fifth of the finish
//  step's instructions under callgrind at chat130 (the result's file references read and hash
//  the registry and the feeds again, 9.5%) but about 1% of its samples under perf at chat1k.
//
//  Then, for the memory held through the run on the chat road. Measured first, on main at
//  6b37802: heaptrack (TAVRO_BENCH_NO_FORK=1) of chat3k whole (heap peak 182.6 MB, in the run's
//  end) and of chat3k killed just after its optimization loop (about 2,500 rollouts), whose heap
//  peak, 179.2 MB, lies inside a proposer round's dispatch. Live at that peak by where it was
//  allocated:
//    the planner (plan_proposer_runtime_job)       47.0 MB: the candidates' kept texts 18.0 and
//                                                  their normalised texts 6.9; the round's
//                                                  whole request and normalised request 15.4,
//                                                  the payload 3.2, the job's row 2.7
//    the proposer's dispatch                        25.1 MB: the cache's copy of the request's
//                                                  text 8.5, the cache store's split of the
//                                                  normalised request 8.7, the chat call 7.8
//    SQLite                                         39.7 MB (bounded)
//    the run state's frames, as records             29.0 MB (about 9 kB a frame; its stored
//                                                  text is 3.35 kB)
//    kept for the next step: the rounds' evidence rows 7.8, the boundary snapshot's summary
//    texts 7.2, the cursor's list texts 6.7, the event feed's lines 7.1, the usage ledger 4.1,
//    the cache's access log 4.1, the limit rows 2.5, the state machine's history 1.9.
//  The RSS stands 47 MB above the heap's peak at 3,168 rollouts (229.6 against 182.6 MB): glibc
//  serves the rounds' multi-megabyte texts from its heap once it has freed one mapped apart
//  (its threshold rises to the largest freed), and keeps the pages they leave free.
//  Tried and not taken: the whole-run loop fixing glibc's threshold for mapping a block apart at
//  4 MB and its threshold for giving back the heap's top at 8 MB (fixing the first leaves the
//  second at its 128 kB start: with the first alone, three chat3k pairs and two chat1k pairs gave
//  1.7 to 8.4% more CPU a rollout; with both, by glibc's tunables on main's binary, 15.91 / 15.95
//  and 15.23 / 15.27 ms at chat1k, 16.15 / 16.20 ms at chat3k). Peak RSS, main against that build
//  on one core each: chat1k 113.7 -> 113.8 MB, chat3k 229.4 -> 222.0 MB, chat10k 616.0 -> 592.0 MB
//  (the highest RSS sampled every 2 s before the run's end 574 -> 563 MB); the heap's peak is the
//  same (the same blocks, mapped apart). A threshold of 256 kB alone gave the same RSS (chat10k
//  588.1 MB) with 30.82 -> 33.23 ms of CPU a rollout. Not taken: the settings are the whole
//  process's, and the module runs inside its caller's Python process, whose allocation they would
//  change for a 4% lower peak here.
//  Not met: 300 MB at 10,000 rollouts. Left, by size at the round's peak: the round's texts
//  made whole more than once (the request, its normalised text, the cache's own copy of the
//  request text in PreparedCacheRequest::from_text, shared since by the round's change above,
//  the cache store's split of the normalised request: about 40 MB at 3,168 rollouts and
//  growing with the run); the planner's kept texts (the candidates' canonical and normalised
//  texts, about as large as the frames' text); the run state's frames as records (about three times their text: a compact form, the frame's
//  rollout trace held as its text, changes every reader of a frame's metadata); the kept
//  evidence rows, event lines and access log, each a few kB a rollout.
//
//  Then, the five changes above together (the boundary snapshot and the round's cache store from
//  the kept parts; the lease renewal and the statement journals; the rendered state's kept counts;
//  the terminal checkpoint one candidate at a time and the artifact copies), the build before them
//  (6b37802) against main with all of them, side by side on two cores each (taskset -c 0,1 / 2,3
//  for chat10k, 4,5 / 6,7 for the others), the sanitized test suite running beside them (so the
//  syncs took 20 to 43 ms each); engine CPU per rollout, the end's CPU, page writes per rollout,
//  peak RSS:
//    chat1k (1,008):   14.42 -> 12.97 ms (0.90); 1.89 -> 1.32 s; 453.9 -> 264.1; 113.4 -> 112.2 MB
//    chat3k (3,168):   18.87 -> 17.11 ms (0.91); 6.64 -> 5.79 s; 557.8 -> 305.6; 229.3 -> 227.6 MB
//    chat10k (10,290): 29.06 -> 24.67 ms (0.85); 24.0 -> 16.1 s; 814.2 -> 419.1; 615.7 -> 607.6 MB
//    latency:          engine CPU 9.32 -> 8.76 ms a rollout; overhead over the peers 190 -> 242%
//                      (20.6 against 42.7 ms a sync: the disk the suite beside them loaded)
//  chat10k against chat1k 2.02 -> 1.90 times, chat3k 1.31 -> 1.32; syncs per step (1.98, 2.00),
//  workspace.sqlite (111.3 and 130.7 kB a rollout, free pages 0.0%), the request cache (9.7 and
//  8.5 kB a rollout) and the run directory (2,072 MB at 10,290 rollouts) unchanged.
//  The step's one sync of its files is a syncfs, which waits for every dirty page of the file
//  system, the neighbours' included: on a shared disk the latency case's overhead follows what
//  else writes there (this morning 125% beside five other benchmark runs, 244% beside the builds
//  of five checkouts at 47.7 ms a sync, 113% alone under strace at 6.7 ms a sync), more than the
//  engine's CPU (0.87 to 1.05 s for 124 rollouts) does.
//
//  Then, for the stage ends' refresh of the rows derived from the scores. Measured first (main at
//  e751c6f, `perf record -F 199 --call-graph dwarf`, shares of the engine's samples): the stage
//  ends' candidate snapshots 10.6% at chat3k, of it the refresh after the rows 2.7% of the engine
//  (the best-train frontier 0.84%, the other candidates' comparable vectors parsed whole 0.33%,
//  the new candidate's comparisons 0.66%); at chat10k the refresh 5.2% (the frontier 1.9%, the
//  vectors 0.5%, the comparisons 1.7%). On the chat road nearly every candidate ties at the best
//  train score (29 cells for 36 candidates at 1,008 rollouts), so every full-train end rebuilt a
//  frontier the size of the run: each best candidate's vector parsed into a tree and written
//  out again into its cell, each cell and membership link upserted again to find it unchanged.
//  Done:
//  - the frontier's rebuild reads the stored cells' and links' texts with their ids and writes
//    only those whose text changes (the new cell, and the cells after it, whose rank moves), and
//    a cell takes its vector's stored text as it is (the vector is stored as its record's
//    canonical text); a test checks each cell's two texts against the cell's record written
//    from the vector parsed, before and after a new best candidate moves the ranks (the tests
//    that compare calls against one whole projection go through the same rebuild and missed a
//    cell written without its vector, which this one catches);
//  - the comparisons read of each comparable vector what they compare (its candidate, id,
//    selection score and objective values) from the columns that hold them, not its whole record
//    with its example and task lists (the comparison tests against a whole recomputation, which
//    compares the vectors it makes in memory, cover it);
//  - a candidate's new frames write the objectives they name once a call.
//  No stored byte changes. Profile after (chat3k, same sampling): the snapshots 9.1%, the refresh
//  1.7%, the frontier 0.32%, the comparable vectors 0.06%. Instructions (callgrind, chat130):
//  2,578.8 -> 2,573.5 M, the snapshots 400.7 -> 395.7 M, the refresh 40.9 -> 39.2 M, the frontier
//  3.16 -> 2.05 M (four rebuilds). Engine CPU per rollout, before / after side by side on one
//  core each (6 and 7, then swapped; other helpers' builds and benchmarks beside them): chat1k
//  14.35 / 14.00 and 14.65 / 14.67 ms; chat3k 16.15 / 16.52 and 15.95 / 15.66 ms (the change is
//  about 0.1 ms a rollout there, below that noise); chat10k, one pair, 24.61 / 23.88 ms (0.97),
//  the end 18.5 / 17.9 s of CPU.
//  Page writes per rollout as before (264.4 / 264.0, 304.6 / 304.7, 418.7 / 419.1),
//  workspace.sqlite 130.6 kB a rollout, 2.00 syncs a step, peak RSS 608.3 / 608.2 MB at chat10k.
//  Left: the new frames' rows (about 21 a frame: six rollout events, two scores, two evidence
//  frames, three optimizer jobs, one row in each of eight other tables), most of it SQLite's
//  B-tree inserts and, at chat3k, the pages its full cache spills to the log mid-step (12% of the
//  frames' samples); the new candidate's comparisons with every other (a new row per ordered
//  pair, SQLite's insert 84% of each); the scored candidates' scores parsed back whole at each
//  call (a sixth of the refresh at chat3k, more than half of it at chat130: 21.7 of 39.2 M), which
//  kept parsed would still need their texts kept to tell a row changed under them (about 0.6 kB
//  a score).
//
//  Then, for what the proposer round's plan costs with the run's size. Measured first, on main at
//  e751c6f (chat3k, `perf record -F 199 --call-graph dwarf,16384`, share of the engine's samples):
//  the plan (plan_with_request_text) 8.19%; of it the walks of the request's rest (written three
//  times normalised and once as it is) 1.31% and its build 0.84%, both mostly the list of every
//  frame's trace reference ("rollout_trace_artifact_refs"), built as a tree and written four
//  times a round though a round changes one or two candidates (counted at chat1k: 1 or 2 of up
//  to 35 parts made again a round, 70 to 200 kB of text).
//  Done:
//  - each candidate's items of that list are kept beside its part of the request (as written,
//    under the proposer's cache profile where a reference loses its path, and under the generic
//    rules where those differ), made again only for a candidate whose stamp changed; the plan
//    builds the request with the list null and splices, writes and hashes it from the kept items
//    as it does the candidates and the parent. The summary's ref count is the kept counts' sum.
//    Every payload, key, digest and stored row is as before (the planner's test over rounds that
//    add, change and drop candidates gained rounds that change, add and drop trace references,
//    a heldout frame's among them);
//  - the request's summary and its stored form are written once each at their size around the
//    summary text cut once, instead of joined and then put in by two replacements.
//  Profile after the first (the same sampling): the plan 4.98%, the request's walks 0.18%, its
//  build 0.10%.
//  Figures, main against the first change, side by side on cores 2 and 3, then swapped (engine
//  CPU a rollout):
//    chat1k (1,008):   13.60 -> 13.72 ms, 12.92 -> 12.90 ms (within the noise)
//    chat3k (3,168):   15.52 -> 14.71 ms, 16.66 -> 15.76 ms
//    chat10k (10,290): 24.64 -> 22.27 ms (0.90); the end 19.7 -> 18.6 s of CPU; peak RSS 608.5
//                      -> 614.2 MB (the kept items, about 350 bytes a frame)
//  and against both changes (a loaded disk: 38 to 56 ms of wall a rollout):
//    chat1k:  14.28 -> 13.91 ms, 13.89 -> 13.40 ms; peak RSS 112.4 -> 114.6, 112.5 -> 114.7 MB
//    chat3k:  15.09 -> 14.11 ms, 16.66 -> 16.28 ms; peak RSS 227.9 -> 228.5, 228.2 -> 228.5 MB
//  chat10k against chat1k 1.67 times (1.86 for main, the same pairs); page writes (418.1 a
//  rollout), syncs a step (2.00), workspace.sqlite (130.6 kB a rollout) and the request cache
//  (8.5 kB) unchanged.
//  Left, by the profile after: the round still makes its whole texts (the request, its
//  normalised text and their stored forms) and hashes each digest's text after the parent's part,
//  the trace references among it (together 1.9% of the engine at chat3k); the whole request text
//  is read after the plan only when the cache compares a stored row or for a job this process did
//  not plan, so a form that writes it from the kept parts when read would spare it, but the
//  dispatch, the job's writes and the cache's prepared request take it as one shared string. The
//  parts made again (2.0%) spend about a third of it reading each new part back (parse, decode,
//  to_json, compare) to learn whether it is the state's candidate exactly.
//
//  Then, for the memory at 10,290 rollouts and the run's end. Measured first, on main at e751c6f
//  (taskset -c 10 / 11, the RSS sampled every 2 s beside the benchmark's own peak): chat10k's
//  RSS rises through the run to 512 to 536 MB in its end (its last 22 s), and the peak, 608.5
//  MB, is a spike in the end that the sampling misses: the final cursor save, which made the
//  cursor's whole text and its stored form (reserved at the whole text's length) before SQLite
//  took it. heaptrack (TAVRO_BENCH_NO_FORK=1) of chat3k, live at the heap's peak: 8.8 MB
//  allocated in EventWriter::emit (the kept line texts), 6.9 MB the cursor's kept list texts.
//  Done:
//  - the event writer keeps, of each line, where it lies in the feed (offset and length), its
//    number and its type (an index into the feed's few distinct types), 32 bytes a line instead
//    of its text; a record is read back from the file (a descriptor of its own, checked to name
//    the file the writer appends to) and decoded when it is read, as a resumed writer reads it.
//    The feeds' bytes are as before (a test reads the records back after a resume of a feed with
//    a CR LF line and a torn tail, a refused emit cut back, and the path renamed away with
//    another file put in its place);
//  - a whole cursor save (the run's end, a pause, a chain that cannot take the changes) hands
//    the candidates it keeps as item texts to the store one at a time
//    (`record_checkpoint_compacting_previous` with a count and a `CheckpointItemWriter`), as the
//    terminal checkpoint does: neither the whole text nor a stored form of every candidate is
//    made. The same rows and objects (a table test of the two writes over a series that starts
//    the kind, follows a whole row across another kind's and ends a chain of changes; a rest
//    point's row against the row written from the whole text with its candidates converted
//    afresh).
//  Figures, main / this build, side by side (taskset -c 10 / 11, then the cores swapped; the
//  full ctest beside the chat10k pair); engine CPU per rollout, peak RSS, the end's CPU:
//    chat1k (1,008):   15.07 / 14.93 and 13.83 / 13.62 ms; 112.5 -> 108.3 and 108.9 MB;
//                      1.33 / 1.67 and 1.73 / 1.45 s (the noise of a shared machine)
//    chat3k (3,168):   16.69 / 16.52 and 16.33 / 15.88 ms; 227.6 -> 212.3 and 227.7 -> 212.2 MB;
//                      5.14 / 4.71 and 5.68 / 5.06 s
//    chat10k (10,290): 24.60 / 23.94 ms; 609.0 -> 546.5 MB; 22.1 / 21.3 s
//  Syncs per step (2.00), page writes (419.2 / 420.1 a rollout) and workspace.sqlite (130.7 kB
//  a rollout, free pages 0.0%) at chat10k as before. heaptrack of chat3k after: the heap's peak
//  179.5 -> 160.9 MB (the RSS under the profiler 258.6 -> 242.9 MB), EventWriter::emit no longer
//  among its first dozen sites, the cursor's kept list texts 6.9 -> 4.5 MB at it (where in the
//  run the new peak lies was not looked at).
//  Not met: 300 MB at 10,000 rollouts. Left, growing with the run: the run state's frames as
//  records (about three times their stored text), the rounds' texts (the planner's and the
//  dispatch's), the other kept lists (the usage ledger's records beside their kept texts, the
//  cache's access log, the limit rows, the state history), and in the end's cursor save the
//  stored text of the members other than the candidates held three times (the stored snapshot,
//  the record's text that holds it again, SQLite's copy of the row).
//
//  The proposer round's dispatch, measured first on main e751c6f (perf at chat3k): 9.7% of the
//  engine's samples, of which writing the workspace 48% (the leak guard 14%, blocked_term_in
//  and its folded copy of every file 10.5%; the 80 reflective frames written from their trees
//  every round 11%), the keep's rows 26% (remaking the rows of a candidate that only became or
//  stopped being the parent, which reads its frames' traces again: at chat1k 1 to 3 candidates
//  a round, 20 to 92 frames, half of them for the parent flag alone; every frame's metadata
//  copied into a value to be searched for a trace-annotation manifest), reading the evidence
//  files back for the prompt 11% (their code points counted by decoding). Done: the guard
//  looks for all nine terms in one pass, three table reads a byte, comparing only where the
//  first three bytes allow a term, with no copy (the answer, the first term of the list the
//  text holds, unchanged); each reflective frame's text is made once with its verdict and kept
//  with its candidate's rows, the first 80 frames picked without sorting all of the run's;
//  the examples and reflective frames files, put together from kept texts that passed, are
//  known to pass from their parts and the skeleton around them (a term, ASCII letters and
//  "_", cannot run across a join where a part begins and ends with a brace), so the guard
//  does not read them back while their size is what was written (every other file it reads,
//  and a part that holds a term sends the file to the ordinary read and the same error);
//  a parent flip sets "is_parent" on the kept rows and shares the frames and their texts; the
//  manifest search reads the metadata where it lies; the code points of valid text are
//  counted as its bytes that are not continuation bytes. Also: the kept rows' record had the
//  name of the score comparison's evidence record in the same namespace (two classes of one
//  name, whose inline members the linker may take from either), now KeptCandidateEvidence.
//  Figures (load average 14 to 17 on the 15 cores beside four other helpers, so CPU pairs
//  are noisy): callgrind of chat130, the dispatch 136.8 -> 106.2 M instructions (materialize
//  51.5 -> 42.1 M, the keep's rows 42.2 -> 34.1 M); perf at chat1k (-F 999, after the guard's
//  and the frames' change only), the dispatch 8.1 -> 6.4% of the engine's samples (1.28 ->
//  0.98 ms a rollout); perf at chat3k (-F 199, this build against the profile of main above),
//  the dispatch 9.7 -> 6.4% of the engine's samples (about 1.67 -> 1.05 ms a rollout: 16.45 ms
//  a rollout under perf); of it, the leak guard 14 -> 4.6%, the reflective frames' text 11 ->
//  5.0%, reading the evidence back 11 -> 5.4%, the keep's rows about 0.44 -> 0.34 ms a rollout
//  (the sorted copy below), the failure summary 9%. Engine CPU a rollout on cores 4,5, main
//  then this build: chat1k 15.01 / 13.92 and 14.77 / 13.60 ms; chat3k 15.64 / 16.32 and (this
//  build second) 16.87 / 15.35 ms, within the noise. Peak RSS unchanged (chat1k 112.5 / 112.6
//  MB, chat3k 228.0 / 227.9 MB).
//  chat10k once with this build: 23.81 ms a rollout, the end 17.8 s CPU, peak RSS 608.2 MB,
//  2.00 syncs a step, 418.4 page writes and 130.6 kB of workspace.sqlite a rollout.
//  Left: the round's example rows are copied out of the kept rows into one sorted value every
//  round and freed at its end (about a tenth of the dispatch at chat1k, with the failure
//  summary, repair hints and reflector input made from that value as trees and written); the
//  readers take a value, and a view of the kept rows would change each of them.
//
//  Then, the run state's save and the step's start. Measured first, on main at e751c6f (perf
//  of chat3k): the save of each step 6.1% of the engine's samples, of which the cursor's store
//  27%, the limit estimate 26% (its projection folding an observation of every checkpoint
//  summary of the run, every tenth checkpoint), the evaluation in progress written whole 14%,
//  the comparison of the four task row lists with the cursor's 13%, the frontier counted again
//  4%; the step's start 2.9%, nearly all of it copying the cursor's row lists over the context's
//  and the context's into the step's. Done: the limit estimate keeps the search limits'
//  readings (generations, candidates) of the checkpoint summaries (`LimitReadings`, behind a
//  shared handle in the run context) and folds in only the checkpoints written since, while the
//  store's stamp of its kept summaries says they only grew at their end and every new
//  observation sorts after the folded ones of its limit, the budget limits projected beside
//  them as before (a limit's status depends on its own observations alone; a test over random
//  batches with ties, times that go back and unusable amounts compares the two bit for bit); the
//  run context numbers its row lists (`rows_revision`), and a state whose cursor holds the lists
//  a save wrote from the context's rows of that revision neither lays them over the context
//  again nor compares them again at its save; the save counts the frontier again only when a
//  candidate was marked changed. Stored bytes, rows and events unchanged (the byte-for-byte and
//  kill and resume tests pass; tests added for each rule). Before -> after on cores 8,9:
//    perf of chat1k, the same cores minutes apart: 2,812 -> 2,657 samples of the engine's
//    process (14.69 -> 13.75 ms of CPU a rollout under perf); the save 235 -> 185, the step's
//    start (ensure_step_resources) 100 -> 46, the rows' comparison 36 -> 0, the projection
//    27 -> 21, the frontier 6 -> 2. Shares at chat3k (perf of the new build against main's
//    profile of this session, 5,131 and 10,153 samples): the save 8.3 -> 6.2%, the step's start
//    2.9 -> 2.0%, the limit estimate 2.2 -> 1.6%.
//    CPU a rollout without perf, pairs: chat1k 14.65 / 14.36, 14.03 / 14.10, 14.14 / 14.26 ms;
//    chat3k 15.98 / 16.40 ms (other runs on the machine beside them; the differences are within
//    what two runs of one build differ by here).
//    chat10k once, the new build: 23.94 ms a rollout (main this session on other cores 25.19),
//    the end 17.4 s of CPU (19.3), page writes 418.8 a rollout (418.9), workspace.sqlite
//    130.6 kB a rollout, 2.00 syncs a step, peak RSS 607.4 MB (608.4).
//  Left: the step's start still copies the context's four row lists into the step's resources
//  (about two thirds of what is left of it) and decodes the cursor's program and objective set
//  again; the evaluation in progress is still written whole at each save (its members' frames);
//  the budget limits' observations are still made from every commit, admission, reservation and
//  timing at each projection (the open reservations' running totals change when one closes, so
//  they do not fold on); the transition's rendered state reads the best scored candidate with a
//  scan of the candidates' rows (train_reward lies after their payload) and the ledger's sums
//  over every commit and reservation, left as they are.
//
//  Then, for the log's file and the best scored candidate, and the six changes of this round
//  together. Measured first, on main at e751c6f (perf at chat1k, chat3k and chat10k, inclusive
//  shares of the engine's samples): the step's commit 15.9, 14.2 and 12.7% (about 2.4, 2.5 and
//  3.4 ms a rollout), a third of it the kernel taking the log's new pages: after each copy SQLite
//  cut the log's file back to its 4 MB limit, so the steps after grew it again, every frame
//  (4,120 bytes, across two pages of the file) into pages the kernel allocated and zeroed; the
//  best scored candidate of each transition 0.32, 1.01 and 2.02% (a scan of every candidate's
//  reward, which lies behind the candidate's payload in its row, through its overflow pages).
//  Done:
//  - a log started over keeps its file up to a copy's worth and a little more (16,384 frames
//    and an eighth), so the steps write over its cached pages; a larger step is cut back as
//    before. The run directory holds at most about 76 MB of log more while the run goes on;
//    the close empties it as before;
//  - the connection keeps its candidates' train rewards and update times beside its kept counts
//    (a temporary table and three temporary triggers on the candidates, the same staleness
//    rule), and the best scored candidate is read from it with the same order and ties (a
//    table test against the whole sort after updates, upserts, a replace, a rollback, a
//    delete, another connection's commit, a dropped trigger and a deleted run, on this, a
//    fresh and the other connection, and of the kept rows against the candidates' rows).
//  Figures, the log's change alone, main / after, side by side on one core each: chat1k 14.21 /
//  13.74 and 14.46 / 13.80 ms a rollout (cores swapped), chat3k 16.02 / 15.83 ms. The kept
//  rewards by perf at chat3k: the best scored candidate 1.01 -> 0.18% of the engine's samples,
//  the transitions 3.43 -> 2.41%.
//
//  Then, the six changes of this round together (the plan's trace references and summary, the
//  dispatch's leak guard and kept frames, the stage ends' frontier and comparisons, the run
//  state's limit readings, rows and frontier count, the event feed's kept positions and the
//  whole cursor save one candidate at a time, the log's file and the kept rewards), main at
//  e751c6f against them, side by side on two cores each; engine CPU per rollout, peak RSS, the
//  end's CPU:
//    chat1k (1,008):   14.61 -> 13.14 ms (0.90), 14.17 -> 12.94 ms (0.91, cores swapped);
//                      112.3 -> 109.6 MB; the end 1.74 -> 1.67 s and 1.55 -> 1.63 s
//    chat3k (3,168):   16.93 -> 14.15 ms (0.84); 227.9 -> 212.8 MB; the end 5.97 -> 5.13 s
//    chat10k (10,290): 25.38 -> 20.33 ms (0.80), 23.40 -> 18.83 ms (0.80, cores swapped);
//                      608.2 -> 548.7 and 608.1 -> 549.3 MB; the end 16.8 -> 19.2 s and
//                      13.9 -> 17.0 s
//    latency:          overhead over the peers 115 -> 138% (10.2 against 14.3 ms a sync, the
//                      sanitized suite beside them), 84.0 -> 84.7%, 78.9 -> 67.6%; engine CPU
//                      7.48 / 7.91, 7.99 / 7.89, 7.50 / 7.18 ms a rollout
//  chat10k against chat1k 1.74 and 1.65 times before, 1.55 and 1.46 after. Page writes (419 a
//  rollout at 10,290), syncs per step (2.00), workspace.sqlite (130.6 kB a rollout, free pages
//  0.0%), the request cache (8.5 kB a rollout) and the run directory (2,071 MB) are as before.
//  The run's end at 10,290 rollouts took about 3 s more CPU in both pairs, where at 1,008 and
//  3,168 it took as much or less; a third pair under perf (-F 49, cores 2,3 / 0,1) gave 25.48 ->
//  19.88 ms a rollout, 607.5 -> 547.1 MB and the end 19.6 -> 18.7 s, with as many of the end's
//  samples in both (646 and 647): the end's CPU follows the disk and the machine's load there.
//  Left, growing, by this morning's profiles: the evaluation in progress written whole at every
//  save (the final heldout group's, every candidate with its frames: 4 MB at the end of chat3k,
//  8.4% of the engine's samples in that window, and by the shares at 10,290 rollouts about 12%:
//  writing only the members changed needs the members' list to mark its changes); the plan's
//  whole request texts; the dispatch's copy of every example row into the round's list; the
//  budget ledger's sums; the new frames' rows and the comparisons' pairs.
//
//
//  Then, for what grows with the run at every step, the afternoon after. Measured first (main at
//  295adad, idle, `perf record -F 199 / 99 / 49 --call-graph dwarf` of chat1k, chat3k and
//  chat10k, ms of engine CPU a rollout by the phase the sample falls in; 10.5, 11.8 and 17.9 ms
//  in all): the candidate snapshots' rows 1.06 / 1.35 / 2.29 (of it the derived rows' refresh
//  0.12 -> 0.85 at 10,290, the Pareto comparisons' rows 0.02 -> 0.37 and the train frontier
//  0.01 -> 0.21 of it), the step's commit 1.71 / 1.82 / 2.06, the evaluation in progress's text
//  0.11 / 0.19 / 1.56, the proposer dispatch 0.65 / 0.81 / 1.51, the plan 0.62 / 0.70 / 1.27,
//  the run's end 0.61 / 1.00 / 1.19, the rollout results' intake 0.85 / 0.93 / 1.15, the run
//  state's save 0.48 / 0.53 / 0.90, the step's start (the log's copy) 0.27 / 0.34 / 0.58. Two
//  of them are the lead's:
//  - the budget ledger's spent side, summed over every commit of the run at every snapshot
//    (the admission of each planned effect, the check after each commit, the rendered state of
//    each transition, the rollout capacity): 0.085 / 0.25 / 0.75 ms a rollout. Its sums are now
//    kept on the connection in a temporary table, brought up to date by three temporary
//    triggers on this connection's writes and counted again once another connection has
//    committed (the data version moves), as the kept queue counts are. They stand for the
//    aggregate only where they equal it bit for bit: every count an integer from 0 and every sum
//    below 2^53 (so the aggregate's sum in reals is exact in any order), and the cost either
//    unknown (a commit without one) or of no commit. A run whose every commit has a cost still
//    takes the aggregate over its rows, since a sum of reals depends on the order the index
//    gives it. A table test checks the kept sums against the aggregate after inserts, upserts,
//    updates that move a row to another run, make every cost known, a negative or a real count,
//    a sum past 2^53, deletes, a rollback, another connection's writes and a dropped trigger, on
//    this and on a fresh connection. By perf at chat3k: 0.249 -> 0.054 ms a rollout;
//  - the step's start copied the four row lists of the run context into the step's resources
//    (and the minibatch and reflection lists were the train rows copied again when empty), and
//    dropped them at the step's end. The lists are now one immutable list each, behind a shared
//    handle that the context and every step hold; a step that changes its own list gets its own
//    rows first (a test checks that the steps share the context's rows and that a step's change
//    reaches neither the context nor the next step). By perf at chat1k: the step's start 0.219
//    -> 0.035 ms a rollout, the resources' release 0.110 -> 0.
//
//  Then, for the evaluation in progress in the run state's save. Measured first, by this
//  morning's profiles of main (perf, cpu-clock, dwarf stacks of 16 kB): at 10,290 rollouts the
//  evaluation's text took 784 of persist_gepa_run_state's 1,306 samples (9.3% of the engine's
//  8,405), nearly all of it writing every member of the final heldout group with its frames
//  (every chosen candidate, about 350) at every save only to compare each with its kept text;
//  at chat3k 53 of the save's 277 samples, and more under an unknown root (a stack cut short:
//  320 samples of write_canonical). Done: the group's members are a marked list held by
//  the record (which reads and writes it as the sequence it holds), reachable for writing only
//  through its marked accessors (a write in place through a reader does not compile), and each
//  member's kept text holds the stamp it was written at: an update writes again only the
//  members whose stamp is not that one, so a step writes the few members it scored. The stamp,
//  not the marks a save clears, is the rule because the evaluation is replaced by copies (a
//  lane's partial, a released group): an item of any copy holds the content it held when it
//  got its stamp. The writers go through `mutable_at` (an outcome's or a failure's member),
//  `mutable_all` (released members erased, only when one goes; the members handed to the
//  group's finish) or a whole new list; the marks are cleared at each save so they do not grow
//  with the outcomes. Stored texts and changes rows byte for byte as before (a table test of
//  each accessor, a whole new list, a copy older than the stored save put back, a copy changed
//  and put back, the evaluation read back from its JSON, an erase and none, against a fresh
//  conversion of the whole texts). Profile after (same sampling, chat3k, on cores 6,7 of a loaded
//  machine): the evaluation's text 53 -> 15 samples (its own frames, still written whole, 2),
//  the save 277 -> 207 (7.5 -> 6.3% of the engine's samples), write_canonical under an unknown
//  root 320 -> 149. Figures, main 295adad / after, side by side on one core each
//  (cores 6 and 7, a loaded machine), engine CPU per rollout:
//    chat1k (1,008):   12.93 -> 12.16 ms, 12.30 -> 12.15 ms (cores swapped)
//    chat3k (3,168):   11.50 -> 10.74 ms, 14.20 -> 13.75 ms (cores swapped, a heavier load)
//    chat10k (10,290): 17.49 -> 16.04 ms; the end 17.2 -> 16.5 s CPU
//  Peak RSS (109.3, 213.4 -> 212.9, 549.8 -> 548.4 MB), page writes (264, 305, 419 a rollout),
//  syncs per step (2.00 at 10,290) and workspace.sqlite (109.5, 111.3, 130.6 kB a rollout) as
//  before. Left in the save, by the profile after at chat3k: the cursor's store and the
//  previous checkpoint's compaction (82 samples, of them the cursor's other members converted
//  to a JSON tree at every save 14), the limit estimate (61: the budget limits' observations
//  built again from every reservation, commit, admission and timing at each projection, each
//  admission's wall time summed over every timing, and the estimate's event rows), the changed
//  candidates' texts (28, their seed rewards built from every frame).
//
//  Then, each rollout's own cost: its frame's rows, its intake and the batch's cache. Measured
//  first, on main at 295adad (perf at chat1k, 199 Hz; callgrind of chat130, cores 10,11): a new
//  frame's rows cost 2.14 M instructions (about 21 inserts, two thirds of it inside SQLite's
//  statements; a frame stored already is skipped whole, and a row whose record text is there
//  already is left unwritten); the intake 1.43 M a rollout, of which the materialization's two rows
//  0.74 M (each JSON column written once for its column and again inside the record's text), the
//  lifecycle events 0.24 M, the trace's file 0.20 M; the batch's cache 0.9 M a rollout: the begin
//  took the key again after the lookup had made it, and the store normalised the request again,
//  wrote it, read that text back as a tree and normalised it a third time for its index digest, and
//  hashed the request again. Done: the materialization's and the cache entry's rows write each JSON
//  column's text once and lay the record's text around the same texts (a table test over odd values
//  against the record's own text); the frame's seed reward row takes the metadata's text its other
//  rows store, and the trace's event rows the trace's text cut out of it (tests against the record
//  writers, a cut that took another member fails them); the batch prepares each request once for
//  its lookup and keeps its normalised text and hash with the miss, and the store of its answer
//  takes the prepared path, which the cache's tests prove stores the same rows (a rollout's request
//  added to their table); the cache identity hashes the request's normalised text written straight
//  from the request, as the cache does, without a normalised copy (a table test against the hash of
//  the normalised tree); the declaration-order writer writes a record's free-form members (JSON
//  values and objects) as they stand instead of copying each into its codec's tree first (every
//  event's line held its delta and raw event twice over; a table test against their canonical
//  texts). Figures, main / this build:
//    callgrind of chat130: 2,511.1 -> 2,448.2 M instructions (-2.5%; about 0.52 M a rollout):
//                      the frames' rows 282.0 -> 277.9 M, the materialization 97.9 -> 92.0 M,
//                      the batch's begin 49.5 -> 39.7 M, its collect 73.4 -> 46.6 M, the event
//                      writer 68.4 -> 56.5 M (517 events)
//    chat1k (1,008), side by side on cores 10 / 11 and swapped: 11.18 / 11.04 and 11.51 / 11.46
//                      ms CPU a rollout; page writes 264.2 / 264.0 and 264.2 / 264.3 a rollout;
//                      peak RSS 109.4 / 109.2 and 109.3 / 109.0 MB; 1.97 syncs a step
//    chat3k (3,168):   12.45 / 12.37 ms; page writes 304.5 / 304.6; 213.2 / 213.0 MB; 1.98 syncs
//    with the last two changes too, the machine busier: chat1k 12.64 / 12.24 and 13.01 / 12.92
//                      ms (cores swapped), page writes 264.1 / 264.3 and 264.0 / 264.2, peak RSS
//                      109.4 / 109.1 and 109.1 / 109.1 MB, 1.97 syncs; chat3k 12.69 / 12.25 ms,
//                      304.7 / 304.7 page writes, 213.0 / 212.9 MB, 1.98 syncs
//  workspace.sqlite a rollout as main's (main's own runs differ by some 15 bytes a rollout). The
//  frames', rollouts', events', seed rewards', materializations' and cache entries' rows of a
//  chat130 run of main and of the first two changes are the same once times, paths, ids and digests
//  are masked; the identity's hash was measured by callgrind alone (17.7 -> 14.5 M). Found, not
//  done: the transition log's end (0.17 ms a rollout by perf) is SQLite's parser allocating right
//  after the step's frees, so the allocator consolidates them there: with the restore of the
//  connection's sync level skipped (an experiment) the end lost 16.1 M instructions but the run
//  only 0.9 M, malloc_consolidate staying at 76 M (3.0% of all), so it moves to the next large
//  allocation. Left: the frame's inserts themselves (fixed by the tables and their indexes), the
//  log's frames of the commit (about 93 a rollout, two writes each), the allocator (a fifth of the
//  run's samples in malloc and free), the event writer (0.11 M instructions an event, 4.3 events a
//  rollout: the fields still copied twice and written three times), and the materialization's
//  hashes of the candidate, row and request, made again for every rollout of a candidate.
//
//  Then, the run's end. Measured first, on main at 295adad (perf -F 499 of chat1k on two cores,
//  samples from the end step's start on): the end step 441 (the registry's rows and file 240,
//  of it the frames' metadata rows 148 and their rollout events 66; the feed normalised 53, the
//  terminal checkpoint 35, the event stream's rows 27, the cache profile's 24, the storage
//  report 16); after it the step's commit 93 (the step's pages into the log), the close 109
//  (the log copied into the file, the log's file removed), the finished run's tidying 45.
//  Why every frame is written again: the run stores each frame as the candidate's
//  record gives it, with its whole metadata (the rollout trace with its history, calls and
//  stats); the end projects the registry in its artifact form, whose frames carry the compacted
//  metadata, so every frame's text differs in its "metadata" member alone and its rows that
//  carry the metadata change: the frame's text, its seed reward's metadata and record, its
//  rollout's metadata and record, the trace's event (the trace three times over); the events
//  made from the trace's history, calls and stats stay as stored, and the trace digest's event
//  takes the number after the compacted trace, a row of its own. That is the stored layout: the
//  registry projection's second caller is the run's end with the artifact forms, which rewrites
//  every frame's rows with them, and the run's own form cannot be the compacted one, since the
//  candidate snapshot stores the record's frames whole and the history's event rows are made
//  from the whole trace. So the rows are the same and only their writing is cheaper:
//  - a frame stored before whose text differs in its metadata alone has each of those rows
//    written by an update of only the columns that carry the metadata, on a stored row whose
//    every other column holds what the table's upsert would write and whose record text
//    differs; a row it does not change (another column differs, or no row yet) takes the upsert
//    as before. The update leaves the row's indexes and foreign keys alone; with SQLite alone
//    (20,000 rows of 6 kB made 1 kB, two indexes and a foreign key, 32 MB cache, one core) the
//    upsert took 116-132 us a row and the update 67-82 us; with 1 kB rows 34 against 32 us;
//  - the observation's event (number 1, made of the frame's other fields) is not written again,
//    and the frame's and metadata's texts are cut from the frame's canonical text the comparison
//    made rather than written again.
//  The writes keep their order, so new rows keep their row ids: the kept workspaces of chat130,
//  main against this, hold the same rows of the four tables with the same row ids (every column
//  but updated_at, trace digests aside, which follow the run directory's name). A table test
//  stores the compacted frames as records over stored rows of which one column differs (a
//  frame's status or usage, a seed reward's split, frame or reward, a rollout's status or event
//  count, an event's summary or number) and compares every table with a whole projection.
//  Figures. Instructions (callgrind of chat130, the end step alone, two runs of main agree to
//  0.01%): the end step 363.4 -> 334.1 M (0.92), the registry's rows 97.0 -> 67.8 M (0.70), of
//  it SQLite's 73.1 -> 51.6 M. The end's CPU, main / after, side by side on one core each (cores
//  8, 9, swapped every other pair; the machine at a load of about 20, where the same binary's
//  end varies by a fifth from run to run):
//    chat1k:  1,547 / 1,422 ms, 1,538 / 1,511 ms; engine CPU 12.22 / 12.02, 12.27 / 12.10 ms a
//             rollout
//    chat3k:  5,345 / 4,133, 3,812 / 4,012, 4,070 / 4,375, 4,659 / 3,902 ms (means 4,472 /
//             4,106, 0.92); with the updates alone, an hour earlier, 4,832 / 4,387 ms
//    chat10k: 17.34 / 16.52 s (0.95), 18.44 / 17.39 s (0.94); engine CPU 18.55 / 18.36, 17.50 /
//             17.66 ms a rollout; peak RSS 549.3 / 549.4, 547.2 / 546.7 MB
//  workspace.sqlite, peak RSS and page writes are as before (110.4, 352.4 and 1,344.2 MB; 109
//  and 213 MB at chat1k and chat3k), syncs per step 2.00 at chat10k.
//  Left in the end, by the profile above: the commit's and the close's page writes (the same
//  rows change), the feed normalised line by line through a tree, the terminal checkpoint, the
//  event stream's and the cache profile's rows.
//
//  Then, the memory at 10,290 rollouts, on main at 295adad. Measured first: the RSS sampled every
//  2 s over chat10k rises about 1.5 MB a second through the run to about 490 MB in its end (the
//  largest sample 515.7 MB; taskset -c 12), the benchmark's peak 548.9 MB; heaptrack
//  (TAVRO_BENCH_NO_FORK=1) of chat3k, live at the heap's peak (162.3 MB; its RSS 256 MB): the
//  proposer round's plan 45.5 MB (its kept candidate texts 25.9 MB, the request's whole texts
//  16.3 MB), SQLite's page caches 40.8 MB (the workspace's 32 MB cap among them; bounded), the
//  candidates' sensor frames 29.0 MB (the frames copied into the candidates at the stage ends: the
//  full train's 25.0 MB), the evidence keep 8.9 MB, the cursor's kept list texts 6.9 MB, the
//  snapshot's kept summaries 7.2 MB, the event writer 5.3 MB, the cache's access log 4.1 MB, the
//  usage ledger 4.1 MB. A frame's tree was mostly its metadata, which holds the rollout trace's
//  whole payload (about 2 kB of text, about 14 kB as a tree by a count of its nodes: some hundred
//  members at 96 bytes a node).
//  Done: a sensor frame holds its metadata as the object's canonical text (`JsonObjectText`,
//  beside the JSON value type: the text, and the tree only for an object deeper than the reader
//  takes back). A reader parses what it asks for: a member from its own text (found by the
//  top-level scan), or the whole object. The canonical and declaration-order writers append the
//  text; the codec reads and writes it as the map it was. What it changes for readers: the
//  frame's trace is no longer a reference into the frame (`frame_rollout_trace` returns a value;
//  the overload that handed out a reference is gone), a member read is a copy, and two frames
//  are equal when their metadata texts are (1 and 1.0 differ). The seed reward rows'
//  projections read their few members of the summary, the reward details and the trace from
//  their texts, not the whole metadata (a table test against the value's projections, with
//  escaped keys, members that are not objects and absent ones); the stored frame and rollout
//  rows take the text as it is. A failed run's end hands the cache's access log to the store
//  without copying it. Stored bytes, rows and events unchanged (the byte-for-byte and kill and
//  resume tests pass; a test writes generated frames' canonical and declaration-order texts
//  against their values' and reads them back).
//  Figures, main / this build, side by side on cores 12 and 13 (then swapped, but chat10k);
//  engine CPU per rollout, peak RSS, the end's CPU:
//    chat1k (1,008):   11.31 / 11.42 and 11.31 / 10.95 ms (the first form, before the seed
//                      rewards' projections read from the texts), 12.09 / 12.64 and 11.99 /
//                      11.67 ms; 109.2 to 109.4 -> 99.2 to 99.4 MB; the end 1.45 / 1.30, 1.53 /
//                      1.26, 1.41 / 1.66 and 1.54 / 1.55 s
//    chat3k (3,168):   12.88 / 13.46 and 12.38 / 12.34 ms (the first form), 13.30 / 13.23 ms;
//                      212.9 -> 170.9, 213.3 -> 170.2 and 213.2 -> 172.0 MB; the end 4.37 /
//                      5.28, 4.24 / 3.86 and 3.85 / 4.29 s
//    chat10k (10,290): 17.59 / 17.00 ms; 549.8 -> 415.1 MB; the end 17.1 / 17.8 s; the RSS
//                      sampled at 400 s of the run 492.5 -> 346.1 MB, its largest sample
//                      516.5 -> 374.4 MB
//  Page writes (418.6 a rollout), syncs per step (2.00), workspace.sqlite (130.6 kB a rollout,
//  free pages 0.0%) and the request cache (8.5 kB a rollout) at chat10k as before. perf of
//  chat1k side by side (-F 199, the first form): the engine's samples 1,530 -> 1,503, the JSON
//  reader's 77 -> 214 (69 of them the seed rewards' projections, which now read from the texts;
//  not profiled again); heaptrack of chat3k after: the heap's peak 162.3 -> 141.9 MB, the
//  candidates' frames 29.0 -> 8.6 MB. Then an objective score's metadata held the same way (a
//  frame's selection score carries three members): peak RSS, one run each after the first step's
//  on the same cores, chat1k 99.2 -> 97.9 MB, chat3k 172.0 -> 169.8 MB, chat10k 415.1 -> 419.2 MB
//  (the end's peak at 10,290 rollouts moves by more than the step saves).
//  heaptrack of chat10k after the first step (TAVRO_BENCH_NO_FORK=1; nothing the run's end
//  allocates is live at its peak): the heap's peak 355.2 MB, of it the plan 148.9 MB (its
//  candidate texts 85.5 MB, the request's whole texts 53.0 MB), SQLite 40.8 MB, the candidates'
//  frames 28.2 MB, the evidence keep 23.9 MB, the snapshot's kept summaries 23.7 MB, the
//  cursor's kept list texts 22.7 MB, the event writer 16.9 MB, the usage ledger 11.0 MB, the
//  cache's access log 9.5 MB.
//  Not met: 300 MB at 10,000 rollouts. Left, growing with the run (heaptrack of chat3k after):
//  the plan's kept texts (45.5 MB at 3,168 rollouts, about 14 kB a rollout; each candidate's
//  text is grown by doubling and kept at its capacity), the rest of each frame's tree (its
//  objective scores, artifact references, usage and digest, about 7 kB), the evidence keep's
//  rows, the snapshot's kept summaries and the cursor's kept list texts, the event writer's
//  positions, the cache's access log and the usage ledger; and at 10,290 rollouts a peak in the
//  run's end 33 to 41 MB above the largest RSS sampled every 2 s.
//
//  Then, for the proposer round's whole texts. Measured first, on main at 295adad (perf -F 99
//  --call-graph dwarf at chat3k, 200 samples in plan_with_request_text): the parts made again
//  44% (half of it reading each new part back to learn whether it is the state's candidate),
//  the whole texts spliced from the kept parts 28%, three quarters of that the page faults of
//  the fresh multi-megabyte blocks they are written into, the digests 15%. Two whole texts
//  were spliced each round, the request as stored and as its cache key normalises it; after
//  the plan the normalised one was read only by a store outside the proposer namespaces, by
//  digests the planner did not give and by the store's cap, for its length (the profile after
//  holds no sample of its being put together). Done: a request whose parts go in by place keeps its
//  normalised text in its stored form only (the candidate objects as references, with those
//  objects, as the cache stores it); `PreparedCacheRequest::from_stored_text` checks that each
//  reference names an object it was given, counts the whole text's size from the parts for the
//  cap, and puts the whole text together only for a reader that needs it. No stored byte
//  changes (a cache test stores requests prepared from the stored form against their whole
//  texts, rows, objects, chunks and index alike, under a cap the stored form fits and the whole
//  text does not, and puts the whole text together byte for byte; the planner's test puts each
//  round's kept form together against the stored request normalised; the proposer's rows,
//  objects and index rows of a chat130 run are those of main's, paths aside).
//  Figures, main / this build, side by side on cores 0 and 1, then the cores swapped (other
//  helpers' builds and tests on the other cores): perf -F 99 at chat3k, samples in the plan
//  238 / 212 and 195 / 178, of them the splice 65 / 60 and 59 / 41 (its page faults 50 / 42 and
//  41 / 31): about 0.05 to 0.08 ms a rollout, below what two runs of one build differ by in
//  engine CPU a rollout (chat1k 12.29 / 12.44, 11.97 / 12.08, 11.13 / 11.15 and 11.35 / 11.41
//  ms; chat3k 12.93 / 13.08 and 11.71 / 12.08 ms; the dispatch's samples were 0.05 ms a rollout
//  higher in both perf pairs, spread over the proposer road's own work, which this does not
//  touch). Peak RSS as before (chat1k 109.3 / 109.1 and 109.2 / 108.9 MB, chat3k 213.2 / 213.3
//  and 213.2 / 213.0 MB): the peak is not in a round. Instructions (callgrind, chat130):
//  the plan 209.3 -> 208.7 M (memcpy's few instructions a cache line hide what the splice costs
//  at 3,000 rollouts). workspace.sqlite (109.5 kB a rollout) and the request cache (10.0 kB)
//  as before.
//  Left: the request as stored is still spliced whole every round (the other half of the
//  splice and its faults); after the plan it is read only where the normalised one is, and
//  when the cache compares a stored row, but the claim, the held job's text, the dispatch and
//  the off-step call take it as one shared string (`HeldRequestText::text`,
//  `PreparedCacheRequest::from_text`), and its objects are the kept parts' plain strings, not
//  shared values: held as its stored form with the parts' texts behind shared handles, it
//  would be put together as the normalised one now is. The parts' read-back and the digests
//  after the parent (four a round, each over the parent's part and every trace reference) are
//  as they were.
//
//  Then, for the proposer round's copy of its example rows. Measured first, on main at 295adad
//  (perf -F 99 --call-graph dwarf at chat3k on cores 0,1, 293 samples in the dispatch, 0.93 ms
//  a rollout under perf): the keep's rows 83 samples, of them 19 the copy of every candidate's
//  example rows into the round's one sorted value (the rest the rows made for new candidates
//  and for a parent flip, 22 of them copies, and the replaced rows freed, 10); the failure
//  summary 22, made again each round from every example (12 of them compacting every win and
//  loss before the sort kept 80 a side, the sort making each key's strings at each
//  comparison). Done: a round's examples are the kept candidates' rows walked in place
//  (`ExampleRows`, a pointer a row, held by the round's `RoundRows` beside the candidates'
//  handles, or by the rows made for a round without a keep), which the six readers walk; the
//  examples file is still written from the rows' kept texts. The failure summary and the
//  repair hints key each row once, in place, take the first of each side by a partial sort
//  whose ties fall in the rows' order, and compact only those. No stored byte changes (the
//  kept and fresh workspace tests compare every file; a new test holds that a round's rows
//  are its candidates' kept rows at their own addresses, and an unchanged candidate's the same
//  ones in the next round; another orders more rows than the caps, with ties, a missing stage
//  and seeds that are not integers, and passes on main's summary as on this one).
//  Figures, main / this build on cores 0,1 (other helpers' builds and tests on the other
//  cores): perf -F 99 at chat3k, the dispatch 293 / 241 samples (0.93 / 0.77 ms a rollout),
//  the keep's rows 83 / 61, the copy 19 / 0, the failure summary 22 / 21 (its compacts 12 / 11:
//  too few samples to tell). Instructions (callgrind, chat130): the dispatch 107.0 -> 104.5 M,
//  the keep's rows 36.3 -> 35.2 M (the summary there has fewer examples than its caps).
//  Engine CPU a rollout, chat1k 11.97 / 11.32 (the in-place rows alone), 11.93 / 11.90 and
//  12.50 / 12.41 ms; chat3k 12.20 / 12.68 ms (the in-place rows alone): within the noise, as
//  0.06 ms a rollout is. Peak RSS as before (chat1k 108.6 / 109.1, 108.6 / 108.8 and 108.8 /
//  109.0 MB; chat3k 212.5 / 213.0 MB), workspace.sqlite 109.5 kB a rollout either way.
//  Left: the summary is still made again each round from every example (its tallies by
//  candidate, label and confusion could be kept with each candidate's rows and summed); a
//  parent flip copies the two candidates' rows to set "is_parent" and writes their example
//  texts again; the examples file is put together whole each round from the kept texts.
//
//
//  Then, this round's changes together (the budget ledger's kept sums and the shared row lists;
//  the group's members written again only when their stamp moves; the end's updates of the
//  metadata's columns; each rollout's texts written once; the frames' metadata held as its text;
//  the plan's normalised request in its stored form; the dispatch's example rows in place), main
//  at 295adad against the merged build, side by side on two cores each, the sanitized suite
//  running beside the first pairs (engine CPU a rollout, peak RSS, the end's CPU):
//    chat1k (1,008):   12.52 -> 11.84 ms (0.95); 109.2 -> 97.9 MB; 1.58 -> 1.37 s
//                      13.57 -> 12.80 ms (0.94, cores swapped); 108.9 -> 97.8 MB; 1.78 -> 1.37 s
//    chat3k (3,168):   13.54 -> 12.69 ms (0.94); 212.8 -> 168.1 MB; 4.68 -> 4.06 s
//    chat10k (10,290): 18.61 -> 15.42 ms (0.83); 547.0 -> 399.6 MB; 19.65 -> 15.63 s
//                      17.25 -> 14.08 ms (0.82, cores swapped); 549.2 -> 398.1 MB; 14.47 -> 13.73 s
//    latency:          overhead over the peers 129.7 -> 119.3% (11.6 / 10.2 ms a sync); engine
//                      CPU 8.28 -> 7.98 ms a rollout
//  chat10k against chat1k, each from the pair's runs: 1.49 -> 1.30 and 1.27 -> 1.10 (the load
//  beside the runs changed between the cases, so the ratios move with it). Syncs per step (2.00),
//  page writes (418 a rollout), workspace.sqlite (130.6 kB a rollout, free pages 0.0%), the
//  request cache (8.5 kB a rollout) and the run directory (2,070 MB) at 10,290 rollouts as
//  before. Left: the engine's flat floor at 1,000 rollouts (SQLite's statements for the rows
//  each rollout stores, about 2.3 ms; system calls of the commit's log frames, about 1.9 ms;
//  allocation about a fifth of all samples); and for memory at 10,290 rollouts (heaptrack, the
//  heap's peak 355 MB after the frames' change), the plan's kept candidate texts (85.5 MB, grown
//  by doubling and kept at capacity) and the request's whole texts (53 MB).
//  Then the plan's kept texts of each candidate (its part of the request, its normalised object
//  and its summary, kept for the rest of the run) are kept at their size instead of at the
//  capacity their writing grew them to. chat10k, main's merged build against this one, side by
//  side (taskset -c 7,8 / 9,10): peak RSS 418.3 -> 391.3 MB, engine CPU 14.06 / 14.12 ms a rollout.
//
//  The commit's log writes. A step's commit logs about a hundred frames at 1,008 rollouts, and
//  SQLite writes each with two system calls, its 24-byte header and its page; a step at the
//  generation's boundary logs several hundred. By perf at chat1k (a1784a1, 499 Hz), the commit
//  was 1.50 ms a rollout and 435 of its 755 samples were the kernel's write path under
//  sqlite3WalFrames. Written as one call, the same frames cost 2.2 us each against 5.5-6.2 us
//  (a small program overwriting a 64 MB file in place, fsync every 97 frames, on this disk).
//  Every writing connection now opens its database through a file layer that writes the log's
//  appended frames in runs of up to 128 kB (the default layer's longest write) and ends a run at
//  each commit frame's page, before the commit is made visible; any other call on the log ends
//  it first, a write over a place already written goes to the file at once, and frames still
//  held when the write lock is let go (a rollback) are dropped. The bytes written and the syncs
//  are the same; write calls at chat1k 264 -> 63.5 a rollout, latency 129.6 -> 27.2. Side by
//  side (taskset -c 10,11 / 12,13, with five helpers building and benchmarking beside, 12-21 ms
//  a sync): chat1k 12.35 -> 11.67 and 12.17 -> 11.57 ms a rollout; latency 7.68 -> 7.38 ms.
//
//  Then, for the whole texts the proposer round still made. Measured first, on main at a1784a1:
//  heaptrack of chat3k (the heap's peak 125.6 MB at 148 s of 213, in the generation loop's last
//  rounds; the heap swings about 15 MB within each stretch of the loop there), of it the plan's
//  kept texts 17.8 MB and the round's texts 12.5 MB; and the sizes the plan holds, written out each
//  round (a build that printed them, not kept): at the last round of chat3k (107 candidates) the
//  request as stored put together whole 8.5 MB and its compact summary whole 3.0 MB, against their
//  stored forms 0.54 and 0.07 MB; at chat10k (360 candidates) 27.7 and 9.8 MB against 1.75 and 0.09
//  MB, the kept texts 59.6 MB (each candidate's part 25.8, its normalised object 21.3, its summary
//  9.8, its trace references 2.7). Both whole texts were made every round and held from the plan to
//  the job's end (the claim, `HeldRequestText`, the dispatch's cache request), though only the
//  stored forms are written and the cache reads the request only to compare it with a stored row.
//  Done: the request and its summary are held in one form, `DocumentWithObjects`
//  (base/object_references: the stored form with the objects its references name, behind the kept
//  parts' shared handles; each candidate's part is now such a handle, as its normalised object and
//  its summary were), from the plan through the claim (the kept request is no longer handed through
//  it), the job's writes and the cache's prepared request, which puts the text together
//  (`whole_document`) only where it reads the tree; the stored-form structs of the cache and the
//  job become that one type. A job this process did not plan holds the text it read back, whole, in
//  the same type. No stored byte changes: the planning test's generations compare every stored
//  payload, summary and cache row with the from-scratch ones; the cache's and the dispatch's tests
//  now also prepare the request from its stored form (finds, rows and records as the whole text's,
//  the tree read from it the request), and a new test puts a stored document back whole and names
//  the digest of a missing object. Figures, main / this build at the same time on cores 1 / 0 (five
//  helpers' builds, tests and benchmarks on the other cores, load about 17): peak RSS chat1k 95.9 /
//  93.1 MB (cores swapped 95.9 / 93.0 MB), chat3k 163.7 / 158.5 MB, chat10k 394.9 / 377.6 MB;
//  engine CPU a rollout chat1k 12.13 / 11.62 ms (swapped 12.95 / 13.10 ms), chat3k 12.09 / 12.10
//  ms, chat10k 14.74 / 14.51 ms (the end 16.3 / 17.0 s CPU). Syncs a step, page writes,
//  workspace.sqlite and the request cache as before. Left: the kept texts (59.6 MB at 10,290
//  rollouts), three forms of every candidate kept for the run because both stores are handed every
//  object each round (INSERT OR IGNORE) and the digest chains hash a changed candidate's followers
//  again. The peak fell by less than a late round's texts (17 MB at 10,290 rollouts against the 37
//  MB it no longer makes); where the rest of the peak lies at 10,290 rollouts was not measured
//  again.
//
//  Then, each rollout's flat cost on its way into the store, on main at a1784a1. Measured first
//  (perf -F 499 of chat1k, dwarf stacks, 1,008 rollouts): the candidate snapshot's rows 1.31 ms a
//  rollout, of them the new frames' rows 0.90 (SQLite's statements 56% of those samples, the
//  rollout's events 0.14, of it the trace read back from the metadata's text as a tree 0.04, the
//  evidence, verifier and subagent records 0.09) and the candidate value's seed rewards 0.12;
//  those seed rewards, made again from every frame of the candidate at each snapshot and each
//  save of the run state, 0.31 in all, two fifths of it the top-level scans of the metadata's
//  texts: each projected member was found by a scan of the whole text it sits in (three scans of
//  the metadata, fourteen of the summary, nine of the reward details, six of the trace, each
//  over its whole payload, eight of its summary and four of its outcome). Done:
//  - `top_level_members` finds several members in one scan, each answer the one
//    `top_level_member` gives for its key alone (a table test over texts with repeated and
//    escaped keys, nested brackets, quotes after runs of backslashes and broken structures); the
//    seed rewards' projections and the frame's artifact metadata scan each text once;
//  - a rollout's event rows read the trace from its text: one scan finds the history, the tool
//    calls and the stats, of which only the first two are read as values, and the stats' event
//    carries the stats' text as cut; a trace the scan cannot answer for is read as before (the
//    row test against the records' values, with a null stats member and an escaped key added);
//  - a new frame's row takes the canonical text its comparison with the stored row made instead
//    of writing it again, and the evidence frames' and scores' rows write their JSON columns once
//    and lay the record's text around them (a test of frames with escapes, a non-ASCII key, whole
//    floats, nested arrays and empty objects against the records' own texts).
//  Figures, main / this build. Instructions (callgrind of chat130, cores 6 / 7 at once): the run
//  2,599.0 -> 2,484.2 M (-4.4%, about 0.96 M a rollout); the seed rewards 174.9 -> 91.5 M (their
//  projections 131.9 -> 49.0 M), the new frames' rows 301.7 -> 272.9 M, the events' derivation
//  60.6 -> 36.3 M, the candidate snapshot 445.9 -> 390.7 M, the run state's saves 279.7 ->
//  246.0 M. perf -F 499 of chat1k, side by side on cores 6 / 7: the seed rewards 0.386 -> 0.239
//  ms a rollout (the snapshot's 0.143 -> 0.078, the saves' 0.135 -> 0.080), the events'
//  derivation 0.171 -> 0.087, the new frames' rows 0.948 -> 0.922. Engine CPU a rollout, side
//  by side on cores 6 / 7 and swapped, a machine at a load of 7 to 20 from the other helpers:
//    chat1k (1,008):   9.40 / 9.50, 10.08 / 10.63, 11.01 / 10.98, 12.09 / 11.79, 11.91 / 11.76 ms
//    chat3k (3,168):   10.09 / 9.78, 12.45 / 12.35 ms
//  (the saving, about 0.2 ms a rollout by the profiles, is below what the load moves a run by).
//  Peak RSS (96, 163 MB), page writes (264, 304 a rollout), syncs per step (1.97, 1.98) and
//  workspace.sqlite (109.5, 111.3 kB a rollout) as before; the frames', events', evidence
//  frames', scores', seed rewards', rollouts' and candidates' rows of a chat130 run of main and of
//  this build are the same but for their update times. Left in each rollout's intake and rows:
//  SQLite's inserts of a frame's some 21 rows (0.5 ms a rollout), the rollout's trace file (0.19
//  ms, mostly the kernel's file creation and rename), the request cache's own transaction for
//  each answer (0.21 ms, its commit 0.15: it is what keeps an answer from being paid twice after
//  a kill, so it stays one a rollout), the materialization's rows and their hashes of the
//  candidate, row and request made again for every rollout (0.24 ms), the seed rewards still
//  made from every frame of the candidate at each snapshot and save, and the statements' copies
//  of every bound text (0.11 ms).
//
//  Then the proposer round's dispatch again. Measured first on main a1784a1 (perf -F 1999
//  --call-graph dwarf at chat1k on cores 8,9, 1,008 rollouts, 35 rounds): the dispatch 1,757
//  samples (0.87 ms a rollout), of them the keep's rows 431: at nearly every round the parent
//  (which gains its minibatch reference frames) and each newly evaluated candidate had every row
//  made again from every frame, each frame's trace read and parsed three times (the rollout row,
//  the example row, the reflective frame), and every frame's metadata, heldout and full-train
//  frames too, parsed whole to be searched for a trace-annotation manifest (85 samples); the
//  reflective frames' file put together line by line from the kept texts (131), the prompt's
//  evidence read back and validated a code point at a time (99). Done: a candidate's rows are
//  kept a row a frame (`KeptEvidenceRow`, one immutable shared value each, with the frame it was
//  made from), and a candidate made again shares its kept row of every frame equal to that one
//  while its status and parent id are those the row was made with (a parent flip sets
//  "is_parent" on a copy and shares the reflective frame and its text); a new or changed frame's
//  trace is read once for its three rows; a metadata text is parsed for the manifest search
//  only where it names "workflow_name" or "vorlanix" (a frame's rollout trace holds "events"
//  and "trace" often); the example rows and reflective frames are kept indented for where they
//  land, so their files are their texts appended into text reserved once; UTF-8 validation
//  passes over ASCII eight bytes at a time. Every file written into the workspace is as before
//  (the kept and fresh workspace test compares every file over rounds that now also change a
//  frame in place, add frames to the parent and flip the parent while it gains one, and counts
//  the frames read; a writer test places indented texts; a table holds the manifest's text
//  filter to the tree's answer).
//  Figures, main / this build, perf at chat1k on cores 8,9 minutes apart: the engine's process
//  26,365 / 24,190 samples; the dispatch 1,757 / 1,303 (0.87 -> 0.65 ms a rollout), the keep's
//  rows 431 / 157, the reflective frames' text 131 / 42, the prompt's evidence 99 / 49, the leak
//  guard 83 / 71; the plan, not touched, 1,441 / 1,412 (0.71 / 0.70 ms a rollout). Engine CPU a
//  rollout side by side (main on core 8, this build on core 9, other helpers' builds and tests
//  on the machine, load 20): chat1k 12.92 / 12.46 ms (the kept rows alone: 12.31 / 12.13),
//  chat3k 13.02 / 12.69 ms, chat10k 16.53 / 16.24 ms (the end 17.1 / 17.6 s CPU). Peak RSS
//  chat1k 96.1 / 96.5 MB, chat3k 162.7 / 164.1 MB (the kept frames the rows were made from),
//  chat10k 386.8 / 379.2 MB. Syncs per step, workspace.sqlite and the request cache as before
//  (within what two runs of main differ by); the 63 workspace files of a chat130 run of each
//  build are the same but for the run directory's name and what digests it.
//  Left in the dispatch: the failure summary (88 samples: 160 compact rows made again each round
//  from the rows) and the reflector input (50, 40 of them written twice) built as trees and written
//  pretty, then read back by the guard (their rows could be kept as indented compact texts, as the
//  examples are); the workspace's writes themselves (the temporary file's open, write and rename of
//  each of its files, 201 samples) and its directory walks (69: the pack manifest twice, the guard
//  once); the parent flip's copies of its rows and the score-only rows made again with their
//  candidate. The plan's cost is its changed candidates' texts (record_to_json, parse and normalise
//  of every frame of the parent each round), not touched here.
//
//  Then, what grows from 1,000 to 10,000 rollouts, on main at a1784a1. Measured first: perf
//  (dwarf stacks) of chat1k and chat3k at 199 Hz and chat10k at 49 Hz on cores 4 and 5, the
//  machine at a load of about 17; engine CPU 11.07 -> 13.80 -> 14.03 ms a rollout by the
//  samples. What grows, ms a rollout at 1k / 10k: the candidate snapshot's rows 1.41 / 2.29, of
//  them `refresh_projections` 0.16 / 0.86 (the Pareto comparisons' upserts 0.03 / 0.42, the
//  best-train frontier 0.005 / 0.17, the check that the vectors were made under the latest
//  objective set, which read every vector of the run at every call, 0.005 / 0.09); the step's
//  commit 1.77 / 2.12; the limit projection 0.08 / 0.28 (every admission summed against every
//  phase timing at each projection, 0.05 at 10k); the run's end 0.87 / 1.14 (its page cache
//  spilling to the log in the registry's one transaction, 0.02 / 0.15); the proposer's dispatch
//  and plan (other lanes). Counted with uprobes at chat1k: 1,260 comparison upserts for the
//  1,260 rows and 36 frontier rebuilds for 36 candidates, so the comparisons (2n rows a new
//  candidate, about 1.6 kB each with three indexes and three foreign keys) and the frontier's
//  rank shifts are rows the tables hold, not rewrites. The end writes nothing it need not: of a
//  frame's rows its frame, seed reward, rollout and trace event change and its trace digest event
//  is new; the events its compacted trace no longer yields are not visited.
//  Done: (1) a run that stores one objective set, under the latest set's id, learns whether a
//  vector carries another set from two seeks in the index over the vectors' set hashes (a vector
//  names its set's row by a foreign key, so only its hash can differ); other runs run the whole
//  query as before. (2) The limit input sums the phase timings ended before each admission from
//  prefix sums when the timings' end moments never go back in their stored order (the loop over
//  every timing otherwise): the same seconds added in the same order, so the same numbers. (3) The
//  run's end compacts a frame's metadata from its text: the keys by a scan of the object's top
//  level (`top_level_keys`, beside `top_level_items`), the projections from their members' texts;
//  a text the scans do not take (an escaped key, a kept member nesting deeper than the reader
//  takes) is read whole, and the seed reward rows' projections, which share the text path, fall
//  back the same way instead of keeping nothing of such a member. Stored bytes, rows and events
//  unchanged (a table test tampers a vector's set hash below and above the set's in a one-set
//  run and compares with a whole projection; a test sums admissions against timings whose sum
//  depends on the order; one lists keys of texts the scan takes and refuses; one compacts
//  metadata with an escaped key and deep members).
//  Figures, main / this build side by side (engine CPU a rollout, the end's CPU), the machine at
//  a load of 17 to 20 with the other lanes' builds and tests:
//    chat1k:  11.77 / 12.05 ms (main on core 4), 12.83 / 12.95 ms (cores swapped); the end 1.59 /
//             1.55 and 1.50 / 1.55 s; with (1) and (2) alone 11.12 / 11.11 and 11.91 / 12.04 ms
//    chat3k:  14.08 / 13.97 ms; the end 4.75 / 4.62 s
//    chat10k: 16.54 / 16.40 ms under perf -F 49 (cores 4 / 5); the end 18.09 / 17.66 s; peak RSS
//             391.2 / 387.3 MB; with (1) and (2) alone, no perf, 14.66 / 14.87 ms, the end 14.47 /
//             15.84 s (this tree's rebuild ran beside both)
//  The perf pair at chat10k, samples main / this build: the engine 8,998 / 8,889; the projections'
//  refresh 500 / 446 (the set check's statements 41 -> 18); the limit projection 157 / 143 (the
//  admissions' input 76 / 53, the timings' sums 33 -> 12); the end 766 / 704 (the metadata's
//  compaction 32 / 22). chat10k against chat1k stays about 1.3 (1.34 / 1.31 from these pairs'
//  means, chat10k's under perf): these are a tenth of a millisecond a rollout at 10,290
//  rollouts, within what two runs of one build differ by. workspace.sqlite (130.6 kB a rollout)
//  and syncs per step (2.00) as before.
//  Left, growing with the run: the comparisons' rows themselves (0.42 ms a rollout at 10k, about
//  30 us a row if each generation adds a candidate as at chat1k, mostly SQLite's B-tree inserts
//  and seeks); the frontier's rebuild (0.22: every
//  stored cell and link text read, and the best query over every vector, at each new candidate;
//  its cells' writes are the rank shifts); the limit projection's observations made again from
//  every kept row at each projection (a reservation that closes changes the running totals after
//  it, so they cannot be folded in as the search limits' are); the kept limit rows' search for a
//  changed row from the end of its table, which passes over every row for a new one; the end's
//  pages (SQLite's 32 MB cache spills in its transaction at 10k).
//
//  Then, the memory the run state keeps with the run's history. Measured first, on main at
//  a1784a1 (heaptrack, TAVRO_BENCH_NO_FORK=1, live bytes at the heap's peak by the site that
//  allocated them): chat1k 71.9 MB (the peak in the run's end), chat3k 125.2 MB and chat10k
//  304.9 MB (both in the run; 418.6 MB RSS under the profiler). Of the run state's holders at
//  10,290 rollouts: the candidates' frames 26.0 MB (18.9 of it their texts, the metadata's
//  among them), the snapshot's kept candidate summaries 23.8 MB, the cursor's kept list texts
//  22.2 MB, the usage ledger's records 11.0 MB, the cache's access log 9.7 MB, the state
//  history 6.2 MB, the cursor's stopper values 2.6 MB, the event writer 1.2 MB; growing by
//  2.2, 2.0, 2.4, 1.3, 0.9 and 0.6 kB a rollout (the summaries, the list texts, the frames, the
//  ledger, the access log, the history) between chat1k and chat3k. A candidate's summary
//  (about 40 kB at chat1k) and its item in the cursor (about 64 kB) are mostly the same text,
//  the candidate's seed rewards, held once in each; the summaries were also kept at the
//  capacity their writing grew them to (2.43 MB live at chat1k for 1.44 MB of text).
//  Done:
//  - a candidate's summary is kept at its size and made once for each stamp of the candidate,
//    by the save that stores the candidate's new item or by the next snapshot, whichever
//    comes first (`kept_candidate_summary`); the cursor's item of the candidate holds its seed
//    rewards as a part of the summary's text (`CheckpointItemText`: its own text, with the part
//    of a shared immutable text put in), not as a copy. Readers see the same bytes: the stored
//    cursor, its changes and the snapshots as before (a test writes each candidate's item and
//    summary against its values' canonical texts, with a nested member and a string that spell
//    the key, and holds that the item's part is the summary's text; another compares items
//    held whole and in parts). What changes: a changed candidate's summary is hashed by the
//    save that stores it, not at the next snapshot; a state saved once keeps no texts and makes
//    no summary for them;
//  - a usage ledger record and a cache access hold their metadata as the object's canonical
//    text (`JsonObjectText`, as a frame's metadata is), and that text is kept at its size; the
//    rows take the text as it is (a test stores both kinds and reads each row's metadata
//    column and its record column's metadata against the object). For readers, a member read
//    is a copy, and two records are equal when their metadata texts are. The access log stays
//    the list of its records, in order, as the cache's access log is specified.
//  Left as they are: the event writer (32 bytes a line, 1.2 MB at 10,290 rollouts), the frames
//  (the rollout trace's text is most of them), the evidence keep (the dispatch's).
//  heaptrack of chat3k after the first three changes: the heap's peak 125.2 -> 116.8 MB; the
//  summaries and the cursor's list texts 13.9 -> 7.5 MB, the ledger's records 4.05 -> 3.04 MB,
//  the access log 4.2 -> 4.7 MB (its texts at capacity, which the last change fixes).
//  Figures, main / this build side by side on cores 2 and 3 (engine CPU a rollout, peak RSS):
//    chat1k (1,008):   the first change 11.14 / 11.18 ms, 96.0 -> 93.5 MB; the first three
//                      13.44 / 13.40 ms, 96.9 -> 92.7 MB; all 11.39 / 11.46 ms, 97.0 -> 93.7 MB
//    chat3k (3,168):   the first change 10.96 / 10.81 ms, 163.6 -> 156.0 MB; all 13.46 / 13.22
//                      ms, 163.8 -> 152.0 MB
//    chat10k (10,290): the first three 14.44 / 14.55 ms, 378.0 -> 363.5 MB, the end 15.3 /
//                      15.9 s of CPU; all (the release ctest beside them) 16.37 / 16.43 ms,
//                      395.0 -> 339.8 MB, the end 16.3 / 17.0 s
//  main's own peak at 10,290 rollouts moved by 17 MB between the two pairs. Page writes (419 a
//  rollout), syncs per step (2.00), workspace.sqlite (130.6 kB a rollout, 109.5 at chat1k) as
//  before.
//  Not met: 300 MB at 10,000 rollouts. Left, growing with the run: the frames; the summaries'
//  texts (about 40 kB a candidate, the seed rewards' rows with their frames' references); the
//  usage ledger's records beside their kept texts (one record a rollout, its usage a tree);
//  the state history's transitions (their details as trees) beside their texts; the cursor's
//  stopper values as trees, which the run's end writes; the access log's records (about 400
//  bytes each before their strings).
//
//  Then this session's changes together (the log's writes in runs; the round's request held in
//  its stored form; each rollout's texts scanned and written once; the dispatch's rows kept a
//  frame at a time; the end's compaction from texts and the projections' growing reads; the run
//  state's summaries and items sharing their seed rewards), main at a1784a1 against the merged
//  build, four runs at once on two cores each, nothing else on the machine (engine CPU a
//  rollout, peak RSS, the end's CPU):
//    chat1k (1,008):   10.87 -> 9.64 ms (0.89); 96.1 -> 90.6 MB; 1.42 -> 1.05 s
//    chat3k (3,168):   11.67 -> 10.24 ms (0.88); 161.2 -> 148.5 MB; 4.33 -> 3.80 s
//    chat10k (10,290): 14.57 -> 12.01 ms (0.82); 391.0 -> 340.1 MB; 16.96 -> 13.81 s
//    latency:          overhead over the peers 62.5 -> 60.6% (4.7 / 4.4 ms a sync); engine CPU
//                      6.41 -> 6.23 ms a rollout
//  A second pair after the last commit, the cores swapped: chat1k 9.71 -> 8.77 ms (0.90), 96.8
//  -> 90.5 MB, 1.33 -> 1.17 s; chat10k 14.29 -> 12.06 ms (0.84), 388.0 -> 341.9 MB, 13.19 ->
//  12.98 s. chat10k against chat1k, each build's two cases in one invocation: 1.34 -> 1.25 in the
//  first pair, 1.47 -> 1.37 in the second (chat1k itself moved 10% between the pairs), so the
//  1.3 is not established. chat130 (120
//  rollouts): 9.05 ms a rollout, the opening 40 ms of CPU (3.7% of the run's), the end 183 ms
//  (17%); 2.01 syncs a step there as on main (the end's syncs over 67 steps). At 10,290 rollouts
//  as before: 2.00 syncs a step, workspace.sqlite 130.6 kB a rollout with 0.0% free pages, the
//  request cache 8.5 kB a rollout, the run directory 2,070 MB. Peak RSS at chat10k with
//  MALLOC_ARENA_MAX=1 or 2: 339.8 / 339.9 MB, so the threads' arenas are not what is left.
//  Sampled every 2 s, the merged build's RSS grows through the run to 297 MB at its last
//  generation and the end takes it to 345 MB. heaptrack of chat3k (merged): the heap's peak
//  113.9 MB is inside the run, 48.1 MB of it SQLite's (the workspace connection's page cache is
//  32 MB). Left: the end's transient 45-50 MB at 10,290 rollouts; the plan's kept texts (59.6 MB
//  at 10,290 rollouts, kept because both stores are handed every object each round); the flat
//  floor (9.6 ms a rollout at chat1k: the commit, each frame's ~21 rows, JSON trees and
//  allocation).
//
//  Then each rollout's path again. Measured first on main at 2af80dc (the split profile of chat1k
//  and callgrind of chat130): the rollout batch renewed its held lease after every result, a
//  write of its own outside the step's group commit (48 samples of the batch steps' 1,062 at 499
//  Hz, 12.7 M instructions at chat130); the step consuming a batch read the job's stored outcome
//  by copying the whole outcome tree and then each variant's members a second time (13.3 M); and
//  each rollout's trace file was written from the payload parsed back out of the frame's metadata
//  text the same call had just written (24.0 M of the trace file's 48.3 M). Done: the batch
//  renews its lease once a third of it has passed since the running mark or the last renewal (as
//  the rollout job pool does) and after its last result in any case, so a lease lost during the
//  batch still stops the call before it writes the job (a table test on a fake clock: renewals
//  made when due, a lost lease found by the first renewal made and no result collected after
//  it); the stored outcome is read by moving its responses out of the job and the variant out of
//  the reader's own copy; the frame hands its trace payload to the file's writer once its text
//  is written, and the trace file's directory is made by the write alone (a test over generated
//  and odd bodies: the handed payload writes the same pretty and canonical texts as the member
//  read back from the frame's text, and the frame is unchanged). Figures, main / this build.
//  Instructions (callgrind of chat130, one after the other on core 8): the run 2,408.7 ->
//  2,357.4 M (-2.1%, about 0.43 M a rollout); consuming the batches' outcomes 302.4 -> 267.5 M,
//  the trace files 48.3 -> 25.5 M, the stored outcome's read 13.3 -> 3.3 M, the batch's lease
//  renewals 12.7 -> 1.1 M, the batch dispatch 107.4 -> 95.9 M. Engine CPU a rollout, side by
//  side on cores 6 / 7 and swapped, the machine at a load of 20 to 25 from the other helpers'
//  builds and tests (syncs took 8 to 29 ms):
//    chat1k (1,008):   12.59 / 12.20, 13.00 / 12.93, 13.12 / 12.70, 12.95 / 12.57 ms (-2.4% in all)
//    chat3k (3,168):   13.04 / 13.10 ms (the end 4.29 / 4.60 s of CPU; not this change's path)
//    latency:          7.89 / 7.38 ms; overhead over the peers 191.2 / 187.7% (29.3 / 28.7 ms a
//                      sync under that load)
//  Page writes (63.7, 79.5 a rollout), peak RSS (90.6, 148.3 MB), syncs per step (1.97, 1.98)
//  and workspace.sqlite (109.5, 111.3 kB a rollout) as before. A chat130 run of main and of this
//  build: the same 132 trace files, byte for byte once the fake's own times are masked, and the
//  same number of rows in every table of the workspace. Left in each rollout's path, by the
//  callgrind of chat130: a new frame's rows 2.07 M a frame (SQLite's inserts; the frame's three
//  job rows alone 0.31 M with the job table's indexes), the materialization's two rows and their
//  records 0.70 M a rollout, the request cache's own transaction for each answer (0.26 M), the
//  lifecycle events (0.22 M, a write call each); the trace file's creation and rename in the
//  kernel; the consuming step's parse of the batch's outcome from the job row the step before
//  wrote (0.13 ms a rollout by perf at chat1k).
//
//  Then, the run's end again. Measured first, on main at 2af80dc (perf -F 499 of chat1k split by
//  step, samples of the end step and what follows it in the run's call): the end 700, the
//  result's writes 478 (the registry's rows and file 286, of it the frames' rows 185; the
//  terminal checkpoint 50, of it its candidates' seed rewards made again from every frame's
//  metadata 19; the feed normalised 59, of it 10 in telling each line not blank); the step's
//  commit 52, the close 114, the tidying 39. What of it was done twice: the terminal
//  checkpoint's candidate items are the cursor's items, whose seed rewards each candidate's kept
//  summary holds as text (made again only for a candidate whose stamp moved), but the end wrote
//  them from the candidates' values, reading every frame's metadata once more; the registry's
//  frames, given as records beside each candidate's value, were written as texts from the
//  value's array as well and dropped unread; a frame whose metadata alone changed (every frame,
//  at the end) had its events made from its trace read back as a tree, where the upsert's path
//  carries the trace as the metadata's text; a feed's line was decoded to its end to find it
//  not blank, and normalised into a copy of its tree only to write the copy. Done: the terminal
//  checkpoint's items are the cursor's item texts; the registry reads a value's frames only
//  when they are not given beside it; the changed-metadata path makes its events as the
//  upsert's path does; a text is not blank at its first character that is not white space; a
//  feed's line is written as the cache rules walk it (`write_normalized_canonical`). Stored
//  bytes, rows, files and events unchanged (the byte-for-byte and kill and resume tests pass; a
//  test makes the kept summaries, changes three candidates after, and finds the terminal
//  checkpoint's items and objects the whole snapshot's; one feeds the normalisation table's
//  values as lines and finds each value's normalised text).
//  Figures. Instructions (callgrind of chat130, finalize_completed_gepa_run alone): 345.1 ->
//  306.0 M (0.89) before the feed's change, 299.9 M (0.87) after it. perf of chat1k before the
//  feed's change, by step as above: the result's writes 478 -> 450, the terminal checkpoint 50
//  -> 11, the feed 59 -> 51 (the commit and the close as before, within the noise). The end's
//  CPU, main / this build at the same time on cores 3 and 4 (the machine at a load of 17 to
//  27, the release ctest beside some of them), the first pairs before the feed's change:
//    chat1k (1,008):   1,381 / 1,319 ms, then the cores swapped 1,246 / 1,221 ms; engine CPU
//                      11.97 / 12.08, 10.83 / 10.87 ms a rollout; after the feed's change
//                      1,403 / 1,262 ms (0.90), engine CPU 13.28 / 13.00 ms
//    chat3k (3,168):   4,527 / 4,106 ms (0.91); engine CPU 13.36 / 13.28 ms a rollout; after
//                      the feed's change 5,108 / 4,620 ms (0.90), engine CPU 13.35 / 13.30 ms
//    chat10k (10,290): 17.80 / 16.26 s (0.91); engine CPU 16.39 / 16.31 ms a rollout; peak RSS
//                      341.4 / 341.0 MB (before the feed's change)
//  As main's: peak RSS, syncs per step (1.97, 1.98, 2.00), page writes a rollout (63.5, 79.5 /
//  79.6, 105.7 / 106.1) and workspace.sqlite (109.5, 111.3, 130.7 kB a rollout). Left in the
//  end: the frames' rows (each frame's text, seed reward, rollout and two events written again
//  with the compacted metadata, and SQLite's commit and close of those pages: the stored
//  layout); the registry's artifact records built as trees for the file's pretty text; the feed
//  read back line by line as trees; the event stream's, the cache accesses' and the ledger's
//  rows, new at the end. The end grows a little faster than the run (1.2 to 1.5 ms a rollout at
//  1,008 and 3,168 rollouts, 1.6 at 10,290); why is not measured (the frame rows it writes again
//  lie all over a database of 1.3 GB there, beside a page cache of 32 MB).
//
//  The proposer round's candidate texts. Split by step, main's chat1k profile (5,968 samples at
//  499 Hz) had 247 samples (0.49 ms a rollout) in making again the kept texts of the candidates
//  whose registry item changed since the last round: each such candidate whole, every frame's
//  metadata parsed into a tree to be written, normalised, parsed back, read and compared, though
//  a round's parent, its frames from many rounds, gains a few a round. Now a candidate is put
//  together frame by frame: a frame whose canonical text (written from the record, the metadata
//  as its text) and number types (which the text does not show) are those kept at its place is
//  taken from the kept texts with its read-back verdict; only the others go through a tree, and
//  their read-back compares the metadata as text. The stored texts, their digests and what the
//  round is given are as before (a test over in-place and appended changes compares them with a
//  plan that kept nothing; dropping the number types' check fails it). Figures on a machine
//  loaded by the other lanes, base and this build at the same time on cores 12 and 13:
//    candidate_texts (perf, chat1k): 247 of 5,968 samples -> 162 of 5,687 (the frame split
//                      alone) and 219 of 8,682 (with the metadata compared as text, the machine
//                      busier: 14.2 ms a rollout under perf); 4.1 -> 2.8 / 2.5% of the run
//    chat1k (1,008):   12.39 -> 12.19 and 12.70 -> 12.64 ms a rollout; peak RSS 90.5 / 91.4 and
//                      90.4 / 90.8 MB
//    chat3k (3,168):   13.27 -> 12.99 ms a rollout; 148.4 -> 146.8 MB; the end 4.54 -> 4.52 s
//    chat10k (10,290): 16.21 -> 16.21 ms a rollout; 340.9 -> 340.1 MB; the end 20.1 -> 20.1 s
//                      (main's 12.0 ms on an idle machine): within the load's noise
//    latency:          engine CPU 7.12 -> 7.15 and 6.94 -> 6.95 ms a rollout; overhead over the
//                      peers 378 -> 378% and 140 -> 146% (78 and 22 ms a sync on the shared
//                      disk), two generations, so the change does not reach it
//  Syncs a step (1.97) and workspace.sqlite (109.5 kB a rollout) as before. Left in the round's
//  texts: the new frames' trees (their metadata parsed, normalised, the text parsed and read
//  back), about two thirds of what remains; in the step's fixed part, the step transactions'
//  PRAGMA statements, parsed at every begin and end (about 0.1 ms a rollout in main's profile),
//  the temporary triggers' check at every read model's refresh, the lease renewal.
//
//  Then the evaluation finishers. Measured first (main's chat1k profile split by step, 11.9 ms a
//  rollout under perf): the full-train finish 1.19 ms a rollout, the heldout finish 0.64, the
//  minibatch finish 0.37, the parent's minibatch reference 0.36; in all of them the candidate's
//  snapshot into the workspace 1.47 ms a rollout, 1.0 of it its new frames' rows (about 60% of
//  that SQLite's inserts), and the save after it 0.46. A changed candidate had its seed rewards
//  made twice as trees, once in the snapshot's JSON value (which the projection then wrote out
//  again, member by member) and once in the kept summary the save's cursor item shares, and the
//  summary copied its seed rewards' tree once more. Now the cursor item is written straight
//  from the record (its frames' list a control character no canonical text holds elsewhere,
//  the seed members put in before it), a finisher's snapshot stores the item's text with the
//  frames' texts in place of its empty list, so the summary it makes is the one the save that
//  follows finds at the candidate's stamp, the summary moves its seed rewards in, and the
//  snapshot's value holds only the members the rows' columns read (not the score lists). The
//  stored rows are the same: a test stores the same candidates both ways and compares every
//  table, and a chat130 run of each build gives the same candidates, frames, rollouts, seed
//  rewards, scores, vectors, comparisons and frontier cells once run directories and digests
//  are masked, and cursors that differ only where two runs of main differ. Pairs at once on
//  cores 9 and 10 (other helpers building on the
//  machine, so both sides run slower than on an idle one), main at 2af80dc:
//    chat1k (1,008):   12.55 -> 11.34 ms (0.90); second pair, cores swapped, 12.68 -> 12.17
//    chat3k (3,168):   13.66 -> 13.45 ms (0.98); peak RSS 148.6 / 148.6 MB
//    chat10k (10,290): 14.53 -> 14.02 ms (0.96); 341.8 -> 339.4 MB; the end 14.10 -> 13.41 s;
//                      against each build's own chat1k (the second pair) 1.15 / 1.15
//  (the release ctest ran beside the last minutes of both chat10k runs).
//  Syncs per step (1.97 / 1.98), workspace.sqlite (109.5 / 111.3 kB a rollout) as before.
//  Left in these steps: the frames' rows; each change of a candidate converting every frame it
//  keeps a seed row of again (a parent gathers reference frames every generation it is chosen);
//  the Pareto comparisons written against every other candidate at each full-train finish
//  (0.03 ms a rollout at chat1k, 0.09 at chat3k, in profiles of main's build).
//
//  Then, for the peak at 10,290 rollouts. Measured first, main at 2af80dc: peak RSS 341.4 MB
//  (chat10k, 90.5-90.8 MB at chat1k); heaptrack of chat3k: heap peak 113.9 MB inside the run,
//  at a changes save of the last heldout, which wrote every candidate as changed (its changes
//  text 7.8 MB, the linked copy of it 7.3 MB, SQLite's row 7.3 MB, the page cache 37 MB at
//  that moment); at chat10k the end's final cursor save held the snapshot's text, the record's
//  text holding it again and SQLite's row (18.7, 18.8 and 18.8 MB) at once. Done:
//  - a whole save writes its snapshot once, straight into the record's text, room made for its
//    length counted from the kept texts; the snapshot column is bound as that part of it. The
//    rows are the same bytes (the item by item tests compare every column and object);
//  - a changes row takes its "previous_sequence" in place instead of a copy of its text;
//  - the workspace connection's page cache is 16 MB instead of 32: a long run fills it.
//  heaptrack of chat3k after the first two: heap peak 113.9 -> 106.7 MB, still that changes
//  save. Pairs on one core each, base and this build at once (load 15 to 19 on 15 cores):
//    chat10k, the first two alone:     341.4 -> 331.7 MB, 15.45 / 15.46 ms a rollout
//    chat10k, with a 16 / 8 MB cache:  314.6 / 306.9 MB; page writes a rollout 105.8 -> 111.9
//                                      / 151.8, bytes written 1.036 -> 1.048 / 1.068 MB
//    chat10k, the three:               341.8 -> 315.1 MB, 14.35 / 14.30 ms a rollout, page
//                                      writes 105.4 -> 111.8, syncs 2.00 / 2.00, the end's CPU
//                                      15.2 / 15.3 s, workspace.sqlite 130.6 kB a rollout (an
//                                      earlier pair with the access log in a deque as well:
//                                      341.0 -> 314.8 MB; dropped, no change at the peak)
//    chat1k (one core, one after the other, four pairs, the last in the other order): 13.25 /
//                                      13.28, 12.81 / 11.97, 10.88 / 11.32, 10.72 / 10.29 ms a
//                                      rollout; 90.4-90.7 -> 71.2-72.2 MB; page writes 63.5 ->
//                                      73.9 (605.8 -> 611.3 kB)
//  Not met: 300 MB at 10,000 rollouts (315.1). Left: the last heldout's changes save, which
//  writes every candidate whole as changed (a whole save would store them as references to
//  their objects); the final save's record text and SQLite's row of both columns (18.8 and
//  37.5 MB at 10,290 rollouts), which the stored bytes need; the 8 MB cache (25 MB less for
//  43% more page writes).
//
//  Then this session's five changes together (the final cursor save's one copy and a 16 MB page
//  cache; the run's end doing only what changed; each rollout's lease renewals, stored outcome
//  and trace file; the finishers' snapshots from the cursor's items; the round's candidate texts
//  frame by frame), main at 2af80dc against the merged build, four runs at once on two cores
//  each, nothing else on the machine (engine CPU a rollout, peak RSS, the end's CPU):
//    chat1k (1,008):   11.30 -> 10.60 ms (0.94); 90.6 -> 71.8 MB; 1.19 -> 1.19 s
//    chat3k (3,168):   12.40 -> 11.28 ms (0.91); 148.2 -> 124.0 MB; 4.33 -> 3.62 s
//    chat10k (10,290): 14.61 -> 13.58 ms (0.93); 340.4 -> 311.5 MB; 16.40 -> 14.02 s
//  Then chat1k and chat10k again, the cores swapped: 11.93 -> 10.86 ms (0.91), 90.4 -> 71.7 MB;
//  14.95 -> 14.23 ms (0.95), 341.1 -> 311.2 MB, the end 15.12 -> 15.32 s. chat10k against chat1k
//  in one invocation: 1.29 -> 1.28 in the first pair, 1.25 -> 1.31 in the second, so the 1.3 is
//  still not established either way. The latency case, two pairs side by side: overhead over the
//  peers 69.0 -> 56.1% and 69.9 -> 64.6% (4.1 to 5.2 ms a sync), engine CPU 7.85 -> 6.15 and 7.53
//  -> 7.28 ms a rollout. chat130 (merged): 9.84 ms a rollout, the opening 55 ms of CPU (4.6% of
//  the run's 1.18 s), the end 181 ms (15%), 2.01 syncs a step. As before at 10,290 rollouts:
//  2.00 syncs a step, workspace.sqlite 130.6 kB a rollout with 0.0% free pages, the request
//  cache 8.5 kB a rollout, the run directory 2,071 MB; page writes a rollout 105.7 -> 112.2 (the
//  smaller page cache; bytes written 977 -> 989 kB a rollout). Left: the flat floor (a new
//  frame's ~21 rows, SQLite's inserts about 60% of it; the commit; JSON trees and allocation);
//  memory at 10,290 rollouts 11 MB over 300 (the final save's record text and SQLite's copy of
//  its row, 18.8 and 37.5 MB, which both columns' bytes need; the last heldout's changes row,
//  every candidate written whole as changed; the steady state's candidate summaries, frame
//  copies and usage ledger). Sampled every second, the merged build's RSS at 10,290 rollouts
//  grows through the run to 271 MB at its last generation, and the end takes it to 313 MB for
//  a few seconds. The same build with glibc's mmap threshold fixed and its heap trimmed
//  (MALLOC_MMAP_THRESHOLD_=131072 MALLOC_TRIM_THRESHOLD_=131072, at the same time on other
//  cores): 283.9 MB against 311.2, engine CPU 13.54 against 12.71 ms a rollout, so about 27 MB
//  of the peak is freed memory the allocator keeps. The engine does not set the allocator's
//  policy itself: that would change it for the whole process it is loaded into.
//
//  Then each rollout's way in, measured first in main's chat1k profile at 499 Hz split by step
//  (5,593 samples, 11.1 ms a rollout under perf): the batch steps and the step consuming their
//  outcomes spend ~3.4 ms a rollout, most of it SQLite's inserts of rows every rollout keeps
//  (the request cache's store and its commit 141 samples, the materialization and evaluation
//  cache rows, the transition spans, the budget's settlement), the trace file's create and
//  rename (152, the kernel's inode allocation most of it) and the events. The repeated work cut:
//  a completed rollout job was parsed whole to read its stored outcome (78 samples; the dispatch
//  summary beside the outcome is about a fifth of the text), and is now read with the outcome
//  alone; the step that ran a job made the stored outcome again, read the job's member back
//  through SQLite's JSON functions and compared the two (73 samples), though the executor had
//  stored exactly that outcome in the same step: the executor's contract now says so and a test
//  holds it to it; a completed job's summary copied the stored outcome out of the payload it
//  replaces (15 samples), and now moves it. In this build's profile (5,530 samples): the job
//  reads 78 -> 58, the member read 29 -> 1, the completion's record 128 -> 90. Figures, engine
//  CPU a rollout, main (1e6a335) and this build at the same time on one core each, other
//  helpers' runs on the machine:
//    chat1k: 9.79 -> 9.65, 9.63 -> 9.51, 9.88 -> 9.45, the cores swapped 10.63 -> 10.43 and
//            10.25 -> 9.84 ms (0.26 ms less on average, lower in all five pairs)
//    chat3k: 10.81 -> 10.25, the cores swapped 10.43 -> 10.48 ms
//    latency: 6.17 -> 5.84 ms (overhead over the peers 156 -> 147%), the cores swapped 6.52 ->
//             6.98 ms (116 -> 118%); 15.7 to 23.5 ms a sync, so the overhead is the syncs'
//  Rows, page writes (74.0 / 73.9 a rollout at chat1k), syncs (1.97 a step), workspace.sqlite
//  (109.5 kB a rollout) and peak RSS as before: 1-4% less, about as much as the machine's noise.
//  Left: the request cache's commit per store (59 samples; one transaction for a batch would
//  lose the stores of a batch killed half way, so those rollouts would be paid again), its two
//  measurements of the file's size per store (17); the trace file's temporary name and rename
//  (33 samples; a file linked in from an unnamed one would need its own kill test); per
//  candidate values made for every rollout of a batch (the candidate's value and hash, the
//  lever manifest, the prompt assertions, the cache key made twice: ~15 samples).
//
//  Then, for the run's end (from the last step's start). Measured first (profiles of main at
//  1e6a335, chat1k and chat3k, and chat10k at 99 Hz split by step): the end has the same make-up
//  at 1,008, 3,168 and 10,290 rollouts. Of the registry's write (about 40% of the end) about
//  two thirds are the frames' rows stored again, and those rows do change: each frame's row, its
//  seed reward, its rollout and the rollout's events take the compacted metadata only the end
//  makes (a kept 120-rollout run's file: the end wrote every sensor_frames, rollouts and
//  candidate_seed_rewards row and 520 of the 792 rollout_events rows; the rest are the
//  observation and trace digest events, which it already leaves as they are).
//  Writing the compacted forms at their first write would change what the tables hold during the
//  run, so they stay. The end's other writes are first writes of what only the end knows (the
//  cache accesses, the usage ledger, the stopper states, the manifest) or of what changed since
//  the last limit update (the event rows since then, 1,217 of 4,335 at 1,008 rollouts). Under
//  callgrind, the artifact references' digests of the files the end has just written look large
//  (34.7 M instructions at 120 rollouts), but valgrind runs OpenSSL's SHA-256 without the SHA
//  instructions this machine has, so that overstates them (not timed on the machine). What the
//  end did only to write it: every candidate's frames built as a JSON tree to be laid out in the
//  registry file (record_to_json and the pretty walk, 11% of the registry's samples at 10,290).
//  Done: the registry file's frames are laid out from the canonical texts the frames' rows take
//  (`write_pretty_at_from_canonical`, which makes `write_pretty_at`'s text from a value's
//  canonical text), so each frame's text is made once for its rows and the file and no frame is
//  a tree; the rest of each candidate is a tree as before, and the best candidate whole for its
//  file. The bytes are the same (the registry's byte-for-byte test, a new one with a candidate
//  without frames and frames whose strings hold brackets, commas, colons and quotes, and the
//  layout checked against `write_pretty_at` on the generated values).
//  Figures, main (1e6a335) against the change:
//    callgrind, chat130:   the registry's write 138.8 -> 124.8 M instructions (-10.1%),
//                          finalize_completed_gepa_run 298.6 -> 284.6 M (-4.7%), the whole run
//                          2,167.6 -> 2,153.9 M
//    side by side (main on core 3, the change on core 4; the machine busy with other builds),
//    the end's CPU and engine CPU a rollout:
//      chat1k:  1,256 -> 1,288 ms, 10.30 -> 10.41 ms; cores swapped: 1,291 -> 1,252 ms,
//               10.39 -> 10.11 ms
//      chat3k:  3,708 -> 3,528 ms, 10.73 -> 10.74 ms
//      chat10k: 12,715 -> 12,689 ms, 12.97 -> 12.92 ms; peak RSS 311.7 / 311.6 MB
//  so on the machine the change is inside the noise of the pairs: the end is 1.25-1.29 ms of
//  CPU a rollout at 1,008, 1.11-1.17 at 3,168 and 1.23 at 10,290. Left: the frames' changed
//  rows (their statements, and the pages they free, which the incremental vacuum and the
//  closing log copy then pay for), the event feed's normalisation (it parses the whole feed
//  back), and the trace digest event's upsert per frame, which finds its row unchanged.
//
//  Then memory at 10,000 rollouts. heaptrack of main at chat10k puts the heap's peak (239 MB, at
//  278 s of 390) in a proposer round's step, with the round's kept candidate texts 55 MB of it:
//  the canonical texts 25.0, the same normalised under the generic rules 20.7, the summaries
//  9.5. The heap at the run's end is nearly as high (237 MB at 352 s; 147 MB at 308 s, between
//  the two), and the peak RSS is set there. Two changes: the
//  minibatch and full-train finishers move the evaluation's frames into the candidate instead
//  of copying them (12.7 and 1.4 MB of copies at the heap's peak; the evaluation's own were
//  dropped with the step, so they were not held twice between steps); and a candidate's kept
//  normalised text is held as pieces of its canonical text (the generic rules only leave
//  members out; a walk of both texts side by side finds the pieces, and a text it cannot cut so,
//  a redacted secret, stays whole), put together again only for the round's cache store,
//  which binds every candidate object's text. Against main (1e6a335), pairs at the same time
//  on cores 0 and 1 (engine CPU a rollout, peak RSS):
//    chat10k: 12.54 -> 12.38 ms, 311.6 -> 309.0 MB, the end 14.29 -> 13.68 s (the release ctest
//             running beside it); again, unforked, its RSS sampled every second: 13.20 ->
//             13.14 ms, 315.5 -> 314.2 MB, the sampled maximum 310.4 -> 310.5, and the same RSS
//             through the run (254.8 -> 256.5 MB at 240 s)
//    chat3k:  10.08 -> 10.24 ms, 123.3 -> 124.2 MB
//    chat1k:  9.43 -> 8.89 ms (cores 0 and 2), 10.15 -> 10.28 ms (a busier machine); 71.7 ->
//             71.9 and 71.8 -> 72.0 MB
//  So no figure moved: the round makes every candidate's normalised text again for the cache's
//  store, and the RSS's high mark is set in the rounds and at the end, not between them. Left:
//  the cache's store taking a candidate object's text one at a time, made as it is bound, which
//  the pieces need to keep the normalised texts out of the rounds as well (not measured); the
//  end's 237 MB of heap; the proposer evidence's copy of every visible frame (`KeptEvidenceRow::
//  frame`, 1.4 MB at the peak), kept to compare a later round's frame with; the usage ledger's
//  records (3.6 MB at the peak, the vector's doubling included).
//  The pieces did not land: with no figure moved they were only a second way to hold the same
//  text, and the normalised texts are kept whole as before; the frames' move stays.
//
//  Then, for what every engine step pays whatever it does. Measured first, on main at 1e6a335:
//  by perf at chat1k (499 Hz, split by step), the step's commit 1.29 ms of engine CPU a
//  rollout (SQLite writing the log's frames 0.65, the two syncs' kernel time 0.34), the log's
//  copy at a step's start 0.36, the limit estimate after each save 0.21 (the projection 0.08,
//  0.13 at chat3k), the transition's rendered state 0.15; the rest of the fixed part is spread
//  over statements of a few microseconds each. strace of chat130: a step that runs no rollout
//  makes about 40 system calls of its own (the two syncs, the log's one or two coalesced
//  writes, SQLite's locks); the workspace's log takes 8 to 1,514 frames a step, 30 to 55 in
//  half of them. callgrind of chat130 (instructions, repeatable where perf pairs are not on
//  a shared machine): every check that a connection's temporary triggers are there read the whole
//  temporary schema (72,000 instructions a check, 220 checks, 0.7% of the run), and every
//  read of the run's limits (117) opened a sorter for its ORDER BY (53,000 a read).
//  Done:
//  - `ensure_temp_triggers` leaves a mark of the temporary schema's version in a temporary
//    table once the triggers are found or made whole, and a later check on the same version
//    reads that one row; a rollback that undoes the triggers undoes the mark with them, so a
//    version reached again after it is not taken for the old one (the test makes exactly that
//    case, which a version kept in memory gets wrong);
//  - a run's limits are read without the ordering when the run keeps one row of them.
//  Tried and not kept: the workspace's log copied every 32,768 pages (chat1k pairs 9.99 / 9.94
//  against 9.61 / 9.13 ms a rollout, the end 1.41 against 1.08 s of CPU) or every 8,192 (page
//  writes 73.9 -> 78.7 a rollout, CPU within the noise); the triggers' pattern bound whole
//  instead of made in the statement (the check's cost rose from 15.3 to 24.2 million
//  instructions); glibc's fast bins off or a larger thread cache (chat1k within the noise).
//  Figures, main (1e6a335) and after: chat130 under callgrind 2,167.8 -> 2,148.2 million
//  instructions (0.99), the checks 15.9 -> 2.1, the limits' reads 11.7 -> 6.3. Side by side on
//  cores 12 and 13 (load 9 to 12 on 15), engine CPU a rollout: chat1k 8.39 -> 8.50 and, the
//  cores swapped, 8.20 -> 7.90 ms; chat3k 9.06 -> 8.92 ms; syncs a step 1.97 and 1.98, page
//  writes 73.9 and 80.7 a rollout, peak RSS and workspace.sqlite as before. The latency case,
//  two pairs: overhead over the peers 114.0 -> 109.5% (17 ms a sync: the disk was busy) and
//  58.2 -> 63.2% (5.1 and 6.4 ms a sync), engine CPU 5.98 -> 5.48 and 5.31 -> 5.34 ms a rollout.
//  Left: the fixed part of a step is SQLite's commit of the pages the step dirties (each table
//  and index a step touches is a page of the log at least) and the two syncs, whose wall time
//  on this machine is the other writers' as much as the run's; the limit projection's budget
//  side is still made from every budget row at each projection (0.08 -> 0.13 ms a rollout from
//  1,008 to 3,168 rollouts), and a run's limits are still decoded at every read.
//
//  Then the finishers' frame rows again. Measured first, main at 1e6a335 (chat1k at 499 Hz split
//  by step): the finishers' snapshots 13.4% of the run's samples, a new frame's ~21 rows 9.1%
//  (SQLite's inserts about half of it, their bytes mostly: a rollout stores 109.5 kB), the
//  candidate's kept summary made again 1.4%, the projections' refresh 1.5% (2.9% at chat3k, the
//  comparisons written against every other candidate). Every text a row's binder bound was
//  copied by SQLite before the row was built from it, which copies it again; a frame's seed
//  reward row copied the frame's metadata (its trace, the frame's largest value) into its texts
//  first and then had SQLite copy that and the record holding it. Now a binder binds its texts
//  where they lie, keeps the ones given by value (and those it writes) until the row is built,
//  and clears the statement's bindings once it has run; the seed reward row is bound through
//  one, with the frame's metadata text as it is. The rows are the same bytes (the seed reward
//  writers' test compares every column; a chat130 run of each build, masked for the run
//  directory and times, gives the same rows in every table the finishers write). callgrind of
//  chat130, the whole process (two runs of main: 2,167.8M and 2,167.0M instructions):
//    the binder alone:          2,147.3M (-0.9%); the finishers' snapshots 402.9 -> 391.3M,
//                               a frame's rows 271.1 -> 262.2M
//    with the seed reward row:  2,144.4M (-1.0%); 402.4 -> 390.6M (-2.9%), 270.7 -> 261.5M
//                               (-3.4%), the seed reward rows 12.27 -> 11.30M
//  Engine CPU a rollout, pairs at once on cores 9 and 10 (load 10 to 20 on 15 cores), main /
//  this build: chat1k 9.30 / 9.62, 10.10 / 9.95, 10.05 / 9.86, 9.70 / 9.57, 10.05 / 10.05 (the
//  binder alone), 10.40 / 10.78, 10.76 / 10.58 ms (both); chat3k 10.42 / 10.29 (the binder
//  alone), 10.22 / 10.39 ms (both): the 1% is inside what these pairs tell apart. Syncs per
//  step (1.97 / 1.97), page writes (73.9 / 74.0 a rollout), workspace.sqlite (109.5 / 109.5 kB
//  a rollout) and peak RSS (71.7-72.0 MB) as before. Left: a frame's rows are SQLite's inserts
//  of their bytes; a candidate's seed rows made again from every frame at each change of it
//  (no per-frame value with a stale rule to keep them by: the frames have no stamp of their
//  own); the refresh parsing the candidate's stored scores back for four fields of each.
//
//  Then the comparisons a changed candidate writes against every other one, in both orders (the
//  part of the projections' refresh that grows with the run: 0.034 ms a rollout at chat1k, 0.102 at
//  chat3k in main's profiles). Measured first with the candidate registry benchmark's new case, one
//  candidate rescored among n stored ones (its vector and 2 x (n - 1) comparisons a call), profiled
//  at 800 (mostly its first call, every pair written from nothing): SQLite's writes about three
//  quarters of a pair, the pair's record and texts the rest. Each row wrote its dominance and
//  metadata twice (once for their columns, again inside the record's text), and its update set
//  every column, so the candidates' index entry was written again and the objective set's key
//  looked up for each changed pair, although a comparison's id is made from those columns. Now the
//  two texts are written once and laid into the record's text as they are, the update sets only
//  what the compared vectors decide (the vector ids, result, dominance, rationale, metadata, text),
//  and a comparison looks up objective values without a string made for each name. The rows are the
//  same bytes (a new table test checks every column and the record's text of each stored comparison
//  against the record its vectors give, also after rows are rewritten in place with a compared
//  vector moved to another stage; a chat130 run of each build, masked for times, gives the same
//  comparison, vector and frontier rows). Registry benchmark, CPU a call, medians of 3 and of 5
//  repetitions, this branch before / after at once on cores 9 and 10: n = 50 6.28 / 5.81 and 6.50 /
//  6.05 ms, n = 200 23.5 / 19.6 and 25.1 / 21.8 ms, n = 800 113 / 94.2 and 109 / 99.7 ms (8-17% of
//  a call). callgrind of chat130 (12 comparison rows): the comparison writer 1.078M -> 0.961M
//  instructions. chat3k, engine CPU a rollout, main / this build at once on cores 9 and 10: 9.47 /
//  9.38, 10.11 / 10.08 and 10.73 / 10.66 ms, chat1k 10.61 / 10.41 ms (syncs a step, file size and
//  peak RSS as before): inside what these pairs tell apart, as the comparisons are about 1% of a
//  rollout there. Left: a new pair's two inserts are SQLite's (its row and two index entries, three
//  key checks); the pair's id hashed twice, once an order; the frontier's rebuild reading every
//  stored cell and link text when it is stale.
//  The narrower update did not land: the comparison rows' upsert sets every other column on a
//  conflict, as every row writer of the registry does; the texts written once stay.
//
//  This session's changes together (the finishers' frames moved, the end's registry file laid
//  out from its frames' texts, a completed rollout job read for its outcome alone and the
//  outcome stored once, the rows' texts bound where they lie, the comparison rows' texts written
//  once, the temporary triggers' checks by mark, the run limits' read without a sorter), against
//  the session's main (1e6a335), six runs at once on two cores each with nothing else on the
//  machine, engine CPU a rollout:
//    chat1k:  8.64 -> 8.07 ms (0.93); swapped cores 11.15 -> 10.89 (0.98)
//    chat3k:  9.50 -> 9.53 ms (1.00); swapped 10.97 -> 10.61 (0.97)
//    chat10k: 12.60 -> 11.95 ms (0.95), 311.5 -> 311.9 MB; swapped 12.63 -> 11.82 (0.94),
//             311.4 -> 311.6 MB; the end 13.0-13.1 s -> 12.2-13.1 s of CPU
//    chat10k against chat1k (one invocation): 1.46 -> 1.48, swapped 1.13 -> 1.09: the ratio
//             moves with chat1k's own spread between the two pairs (8.1 to 11.1 ms)
//    latency: overhead over the peers 56.4 -> 60.7% and 80.8 -> 83.8% (a sync 6.9-7.2 ms in the
//             second pair), engine CPU 5.00 -> 5.76 and 7.43 -> 7.37 ms
//  Syncs a step, page writes, workspace.sqlite (109.5 / 111.3 / 130.6 kB a rollout), its free
//  pages (0.0%) and the request cache (10.0 / 9.7 / 8.5 kB a rollout) are the same. So the
//  session took 2-7% off at 1,000 rollouts and above; what is left is the floor every lane
//  measured: SQLite's own inserts and commits of the rows the stored layout asks for (a new
//  frame's ~21 rows, a changed candidate's comparisons against every other), the log's frames
//  and the two syncs of each of the ~0.6 steps a rollout, and the end's rewrite of every frame's
//  rows with their compacted metadata. A glibc heap trimmed at the start of the end
//  (malloc_trim(0), tried and not kept) left chat10k's peak RSS where it was (310.8 against
//  311.3 MB at once): the end's peak is live memory, not freed memory kept.
//
//  Then what grows with the run. Measured first, main at 353bb08, perf split by step of chat1k
//  (499 Hz), chat3k (199 Hz) and chat10k (49 Hz, its steps in stretches of 800), and chat10k's
//  timeline alone: from 1,008 to 3,168 rollouts nothing grows beyond what the profiles tell apart
//  (7.7 and 7.1 ms a rollout under perf outside the end); chat10k's train stretches of 1,044
//  rollouts take 10.5, 10.9, 12.2, 14.1, 13.9 and 15.9 ms a rollout, its heldout ones after them
//  6.6, 3.4 and 3.6 (few steps for many rollouts). What grows, ms of engine CPU a rollout in
//  chat10k's stretches of steps 0-800 .. 4,000-4,800 (under perf), and over the whole of chat1k
//  and chat10k outside the end:
//    the projections' refresh           0.04 0.31 0.79 1.03 1.71 2.19   0.14 -> 0.68
//      the comparison rows              0.02 0.14 0.53 0.73 0.99 1.13   0.02 -> 0.40
//      the frontier's rebuild           0.02 0.06 0.17 0.15 0.46 0.59   0.01 -> 0.16
//      the compared vectors' read       0.00 0.04 0.02 0.02 0.04 0.24   0.00 -> 0.04
//    the step's commit                  0.81 0.82 0.70 0.73 1.25 1.61   0.62 -> 0.67
//    the log's copy at a step's start   0.26 0.39 0.40 0.55 0.76 0.82   0.23 -> 0.37
//    the proposer's workspace           0.41 0.61 0.58 0.51 0.93 1.08   0.30 -> 0.44
//      the failure summary              0.02 0.12 0.23 0.13 0.30 0.46   0.05 -> 0.14
//    the limit estimate                 0.17 0.29 0.28 0.37 0.46 0.62   0.20 -> 0.27
//      the budget rows' observations    0.02 0.02 0.06 0.07 0.09 0.27   0.01 -> 0.08
//    the disk budget's walk of the run  0.04 0.04 0.06 0.11 0.13 0.27   0.01 -> 0.09
//    pages read back from the file (in the items above)                0.09 -> 0.23
//  The comparison rows lead it, and they are the stored layout's: a candidate that becomes
//  comparable writes its pair with each of the n - 1 others in both orders, rows of about 1.5 kB
//  whose key and (other, candidate) index entries land on random pages, so a row dirties pages that
//  the commit writes to the log and the log's copy writes again, and the pages it reads are ever
//  less often in the 16 MB cache. A build that skipped them (an experiment, not kept: rows missing)
//  at once with main on cores 13 and 14: chat1k 9.97 / 10.43 ms a rollout, chat10k 11.44 / 12.62,
//  chat10k against chat1k 1.15 / 1.21, page writes 94.6 / 112.3 a rollout, workspace.sqlite 1,059 /
//  1,344 MB: about 1.2 ms a rollout at 10,290 rollouts and 0.5 at 1,008. The frontier's rebuild
//  reads every cell and membership link (most candidates tie at the best train reward: 101 cells of
//  108 candidates at chat3k) and writes again the cells whose rank a new candidate moves; the other
//  items read every row of the run a round or a projection (examples, budget rows) or walk every
//  file.
//  Done: the failure summary, which every proposer round makes from every example of the run, reads
//  the seven members it needs of an example in one walk of its members instead of seven lookups,
//  keys its capped lists in that pass, and copies a candidate id or label only when it first counts
//  it (the summary's files of a chat130 run are the same bytes; a new test reads members of names
//  of the same lengths and of other types). callgrind of the proposer workspace benchmark's summary
//  (2,000 examples, 55 summaries): 651.4M -> 538.1M instructions (0.83); chat130 whole, 2,069.9M
//  and 2,070.1M (three rounds of at most 120 examples). Pairs at once on cores 13 and 14 (main /
//  this build, the second pair with the cores swapped), engine CPU a rollout: chat1k 8.16 / 7.82,
//  8.74 / 8.77 and 9.42 / 8.92 ms, chat10k 12.05 / 11.22, 12.30 / 12.64 and 12.86 / 12.17 ms,
//  chat10k against chat1k 1.48 / 1.43, 1.41 / 1.44 and 1.37 / 1.36 (the first pair beside the whole
//  test suite, the third as the first), chat3k 10.39 / 10.32 ms; page writes, workspace.sqlite and
//  peak RSS as before (chat10k 311.4-311.7 / 311.5-311.7 MB): the cut is inside what pairs tell
//  apart, 0.1 ms a rollout at most at 10,000 rollouts.
//  Left: the comparison rows, which only the layout can change (their count, or keys that do
//  not scatter); kept texts of the frontier's cells and links (0.06 ms a rollout at chat10k)
//  and the budget rows' observations folded as they are written (0.08) would need a stated
//  rule for a rollback or another writer, as the limit rows' temporary triggers give.
//
//  Then, for the latency case's wall time over the peers, the run's end first. Measured on main
//  (353bb08) with `strace --seccomp-bpf -f -T` of the syncs and unlinks (only those calls
//  stopped) and perf at 2,999 Hz split by step, on a quiet machine: the end, from the last
//  step's start, 225 ms wall and 134 ms CPU. The finish step's work 75 ms (the result's writing
//  48 ms of it: the registry's rows again with compacted metadata 18 ms, the feed normalised
//  5 ms), its sync of its files 6 ms, its commit 8 ms and the log's sync 14 ms (5.5 MB of
//  frames); then the close, about 120 ms: the workspace's log copied into its file (2,774 pages,
//  11.4 MB, the whole database, since a 124-rollout run never reaches the 16,384-page copy; 33 ms
//  of the kernel's pread and pwrite), that file synced (52 ms), its 25.4 MB log removed
//  (22.6 ms), then the transition log's copy, its file's sync (2.4 ms) and its 1.1 MB log's
//  removal (2.5 ms). The opening syncs each new database's file before its name is given (3.9
//  and 7.6 ms) and then its group commit's two; the steps' syncs took 1-5 ms each, two a step,
//  one for the steps that write no feed line. On the shared machine a syncfs waits for the
//  neighbours' dirty pages too: one pair's opening took 5.4 s (83 ms a sync in that run).
//  Done: a finished run copies both stores' logs into their files before the closes, unsynced
//  with the log pinned as a step's copy is, and makes the two files durable with one sync, so
//  neither close has a copy or a sync of its own (74 -> 73 syncs, 2.00 -> 1.97 a step; the one
//  sync took 43 ms where the two took 52 + 2.4 ms). A failure of that sync is now returned by
//  a run that otherwise finished, where each close ignored its own; the next execution answers
//  with the finished run (a new test kills the run at every sync and rename of its last step
//  and of the close, and fails that sync, and resumes each).
//  Figures, main / this build, one run after the other on cores 11 and 12 each, three pairs
//  (load 2 to 10 from the other lanes): overhead over the peers 80.6 / 57.9, 49.6 / 55.9,
//  56.0 / 53.7%; engine CPU a rollout 6.83 / 5.84, 5.72 / 5.92, 5.48 / 5.59 ms; the end's wall
//  285.3 / 202.9, 203.1 / 203.2, 225.3 / 189.7 ms and CPU 136.7 / 122.8, 130.1 / 121.1, 118.8 /
//  112.1 ms; the opening (unchanged) 58-78 ms wall, 36-47 ms CPU. Side by side, one core each:
//  overhead 57.5 / 58.4, 59.6 / 58.4, 57.9 / 57.9%, the end's wall 261.6 / 228.4, 223.5 / 242.4,
//  228.1 / 237.1 ms; chat1k 9.29 / 9.16 ms a rollout (1,175 / 1,174 syncs, 72.2 / 72.0 MB).
//  The change is one sync of ~74 in the run: inside the spread of these pairs (about 5 points
//  of overhead), seen only in the counts and the close's syncs. Tried and not kept: putting
//  each file whose sync a step defers on its way to the disk when written
//  (sync_file_range(SYNC_FILE_RANGE_WRITE)): the 132 calls blocked 33-37 ms in all and the
//  steps' syncs were not measurably shorter. Left: the close's copy and sync of every page of
//  the database and the removal of a log twice its size (about 110 ms, half the end's wall) are
//  there because no page reaches the file before the close; the finish step alone rewrites
//  about half of them. Measured (an experiment, not kept): the log copied at the finish step's
//  start, unsynced and covered by that step's sync, cut the close's sync from 41-44 to 10-20 ms,
//  but the end's CPU grew by the copy (94.8-114.6 -> 121.3-133.8 ms; the pages the finish step
//  rewrites are copied twice) and its wall did not move (179.5 and 215.1 ms against 173.1, 186.4
//  and 189.4 ms, and 362.2 ms once, at a 182 ms sync, with the file's writeback started right
//  after the copy). Only a copy off the critical path would gain: on a second connection while
//  the engine waits on a peer (a pin taken at the step's start limits it to the durable frames,
//  the step's sync of its files covers the file), not tried.
//  The goal of 25% over the peers needs about 0.5 s less: the two syncs of each of the 35 steps
//  (0.15 s quiet, 0.3-0.6 s loaded) and the finishers' CPU after each batch are the rest.
//
//  Then chat10k's peak RSS (311.6-311.9 MB on main at 353bb08). Measured first: the RSS over
//  the run sampled every 0.2 s beside the step timeline, glibc's heap counters at every step
//  (mallinfo2), and heaptrack of runs stopped by exit(0) at two moments so that what is live
//  there reads as leaked. The candidates' kept proposer texts are not live at the end: the run
//  already lets go of them at heldout. The peak is set in two places. (1) The heldout group's
//  finishing step (one step of 7 s, the 30 heldout candidates' finishes and one cursor save):
//  the heap in use is 187 MB when it starts, in an arena of 265 MB left by the last proposer
//  round, and the step grows the arena by 43 MB (RSS 269 -> 310 MB). Live just before its
//  changes row is stored: 221.5 MB, of which the changes text's buffer 31.2 MB (grown by appends)
//  and SQLite's copy of it still to come, and 13.2 MB of the evaluation's stored item texts,
//  copied when the group's members went and kept for a comparison with items that come back
//  before the next stored save, which never happens at a group's end. (2) The end's last cursor
//  save (its 18.8 MB record text and 37.5 MB row) came 6-8 MB above that, with 216 MB in use
//  when it starts: 29 MB more than at heldout, of it the manifest's tree (9.8 MB), which nothing
//  reads after the cursor's terminal summary, and the cache's access log (19.8 MB, a record per
//  rollout), whose rows the end has stored by then. Now the end lets go of both before that
//  save (an access after it is numbered on; the rows are upserted, so a failure's terminal
//  writer stores the same rows); an evaluation's kept item that goes keeps the SHA-256 of its
//  stored text, not the text, until the next stored save; and a cursor save measures its lists'
//  changes first and writes the changes once at their size, with room for the store's link to
//  the save before. Stored bytes are the same: the changes' table test (an item gone and back,
//  equal and changed), a new list test (the stated length of every kind of change), a cache test
//  (accesses after a released log) and an end test (the rows are the log's); a chat130 run of
//  each build gives the same row counts in every table and the same access rows' shape. Peak RSS
//  and engine CPU a rollout, main / this build at once on cores 9 and 10 (load 8 to 14 on 15):
//    chat10k, the end's release alone:  311.6 / 311.7 MB, 11.24 / 11.33 ms (the peak is (1))
//    chat10k, all three:                311.9 / 304.7 MB, 11.97 / 11.72 ms; 311.6 / 304.8 MB,
//                                       11.03 / 10.85 ms; cores swapped 311.6 / 304.4 MB,
//                                       12.42 / 12.42 ms; the end 11.3 -> 10.9, 12.3 -> 11.9 s
//                                       of CPU
//    chat3k:  123.5 / 124.1 MB, 10.98 / 10.94 ms (its peak is elsewhere)
//    chat1k:  72.0 / 72.3 and 72.2 / 72.2 MB, 10.34 / 10.34 and 10.69 / 10.75 ms
//  Syncs a step (2.00), page writes and workspace.sqlite (130.6 kB a rollout at chat10k) as
//  before. Where the peak now sits: still (1), RSS 269 -> 302 MB in one run of this build, then
//  (2) 6 MB above it. Left in (1): the changes text and SQLite's row built from it (the 30
//  candidates' items, whose seed rewards are their kept summaries' text: 19.6 MB for the 30), the
//  old and new kept summaries of the 30 candidates side by side until the save, and the arena's
//  265 MB from the last proposer round, 77 MB of it free but in pieces too small for those
//  texts; in (2) the 37.5 MB row, always mapped apart (above glibc's largest mmap threshold), on
//  top of the arena; through the run, the cache's access log as records (~1.9 kB a rollout).
//
//  Then the finishers' CPU after each rollout batch on the latency case, profiled alone (108c1c4,
//  perf at 3,999 Hz split by step, one run on core 11 with the machine loaded: 0.95 s of engine
//  CPU, 3,916 samples, a sample 0.25 ms). The steps after the batches (each batch's consume step,
//  labelled by its first allocation, and its finish step; the heldout finisher after the last batch
//  left out): the five consume steps 160.1 ms (45.8, 7.2, 8.5, 39.8 and 58.8 after the batches of
//  36, 2, 2, 36 and 48 rollouts; 643 samples, 1.29 ms a frame under perf), the two large finish
//  steps 51.6 and 50.4 ms (396 samples), the transition after the first 24.7 ms. Where a consumed
//  frame's CPU goes (shares of the consume steps' samples): its trace file 20.8% (three quarters of
//  it the kernel: the temporary's create 7.8%, most of it the new inode searched for past the
//  recently removed ones, the rename 3.7%, the write 3.7%; the directory looked up three times and
//  made twice, by the store and by the replace, 2.2%); the materialization and evaluation-cache
//  rows 25.0% (their two inserts 12.3%, the cache identity's hashes 3.4%, the request rebuilt 2.5%,
//  the records' canonical texts 2.8%); the three events 11.8% (their trees and canonical texts
//  6.4%, the feed's write 2.2%); the frame made from the response 6.2%, and the response read into
//  its record a second time by the consumer 2.8%; the cursor save 5.4%; the resilience sample 4.4%;
//  the job's row read back and its JSON parsed 3.4%; the step's commit 10.4% (the files' syncfs
//  3.1%, reopening each trace file by name for it about 1.4%, the log's commit 4.5%). The finish
//  steps (396 samples): the candidate's new frames persisted 73.7% (SQLite's own inserts 44%, the
//  rollout-event rows 10.4%, the job rows 8.8%, the score and seed-reward rows 9.5%, the evidence
//  records derived again from each frame 6.3%, the projections' refresh 5.6%, first-touch page
//  faults 7.8%), the commit 12.1%. Done, the one item of those that is pure CPU and cut whole: the
//  response is read into its record once, and the frame is made from that record (a new test builds
//  every fixture, 80 generated bodies and the deep and bad cases both ways and compares the frames'
//  texts, the payloads handed out and the errors).
//  Figures, main / this build side by side on cores 11 and 12, four pairs, the release tests
//  running beside them (TAVRO_BENCH_TIMELINE=1; the finish steps are the four after the first four
//  consume steps): the five consume steps 118.7 / 107.3, 127.1 / 101.1, 124.4 / 105.0, 131.5 /
//  141.6 ms, the finish steps 120.8 / 95.9, 115.2 / 120.8, 100.2 / 90.3, 111.7 / 109.4 ms, engine
//  CPU a rollout 6.08 / 5.39, 6.15 / 5.49, 5.76 / 5.75, 6.21 / 6.28 ms, overhead over the peers
//  139.8 / 109.1, 144.7 / 139.1, 534.8 / 535.8, 404.9 / 399.5% (the syncs 20-80 ms each on the
//  loaded disk); chat1k 9.98 / 10.28 and (cores swapped) 9.82 / 9.70 ms a rollout, syncs,
//  workspace.sqlite and peak RSS as before. The profile gives the cut 2.8% of the consume steps,
//  about 4 ms a run; three of the four pairs are 11-26 ms lower there, the fourth 10 ms higher:
//  inside the spread of pairs on this loaded machine. Left, in order of size: the trace file's
//  create and rename (the layout keeps one file a frame, and writing it in place would give up its
//  atomic replace), the two rows a frame (the stored layout), the evidence records derived once a
//  frame and kept for the finish step (6% of it, a kept value with a stale rule), the job row not
//  read back after the batch wrote it (3%), the directory made once a file and each trace file's
//  descriptor kept for the step's sync instead of reopened by name (3-4%).
//
//  Then the heldout finisher's step, the third step from the end, where the last heldout group's
//  evaluations are finished: every candidate of the run at once, each with its 12 new frames.
//  Measured first (this branch before the change, one run alone on core 14; chat10k main's on
//  core 13), the step's wall / CPU: chat1k 797 / 585 ms (30 candidates, 360 frames, 1.63 ms of
//  CPU a frame), chat3k 1,895 / 1,749 ms (102, 1,224, 1.43 ms), chat10k 8,407 / 7,797 ms (316,
//  3,792, 2.06 ms). So it grows with what it writes, and at 10,000 rollouts 44% more a frame
//  than at 3,000. perf of that step alone (499 Hz at chat3k, 1,296 samples; 99 Hz at chat10k,
//  710): the new frames' ~21 rows each 63% and 61% (nearly all of it SQLite's inserts and their
//  index entries: rollout events 14%, the three optimizer job rows 13%, scores 7%), the
//  candidate's cursor item with its seed summary made from every one of its frames 9.3% and
//  9.7%, the projection's refresh after each candidate 5.9% and 6.1% (the stored scores of all
//  its groups read and parsed again, 60% of it), the commit 6.5% and 6.8%. At chat10k, under the
//  SQL, SQLite's page cache spilling dirty pages to the log mid-step (sqlite3PcacheFetchStress)
//  11% of the step and pages read back from the file 5%: the step dirties far more than the 16 MB
//  cache, and the index pages its rows land on no longer fit, which is the growth a frame. The
//  step that follows copies those pages into the database (24, 272 and 1,097 ms of CPU at the
//  three sizes, two thirds of it the log's copy). Nothing the step writes is unchanged: only new
//  frames take the row path (a stored frame is compared and skipped), a stored row whose text
//  is the same is not written, and the candidate row is rewritten on purpose.
//  Done: a projection call makes again only the score vectors of the groups it wrote scores in
//  and parses only those groups' stored scores (the others' vectors were made from them as they
//  are; a vector whose group has no score left is still deleted). A heldout finish parsed the
//  candidate's train and minibatch scores to write their vectors unchanged. The rows are the
//  same: a chat130 run of each build gives the same score vector rows, the same comparisons,
//  scores and frontier cells, and the same vector, frontier and frame links with their rowids,
//  masked for times; a new table test has a candidate's new heldout group leave its stored
//  train vector unread (its score made unreadable), still refuse an unreadable score in a group
//  it writes, and end with the vectors of one whole projection. Pairs at once on cores 13 and
//  14, main / this build, the heldout step's wall / CPU in ms:
//    chat1k:  563 / 505 -> 717 / 577; swapped 690 / 597 -> 618 / 526
//    chat3k:  2,923 / 2,135 -> 2,611 / 2,010; swapped 3,715 / 2,184 -> 3,732 / 2,301
//    chat10k: 8,059 / 7,637 -> 9,175 / 7,385 (beside the release tests); swapped 21,084 /
//             9,799 -> 17,248 / 8,883 (the machine at a load of 30-40)
//  and engine CPU a rollout: chat1k 9.58 / 9.79 and 9.88 / 9.76 ms, chat3k 10.24 / 10.28 and
//  10.00 / 9.72, chat10k 12.27 / 13.01 (beside the tests) and 13.64 / 12.76, chat10k against
//  the chat1k runs 1.28 / 1.33 and 1.38 / 1.31; page writes, peak RSS (chat10k 311.0-312.1 MB)
//  and the file as before. The cut is 2-3% of the step's CPU by its profile, inside what a
//  pair tells apart (the step's CPU moves 10% between runs of one build).
//  Left: the frames' rows themselves, which the stored layout sets (their count, and index
//  keys that scatter); a page cache larger than the step's pages would take the spill and the
//  reads back (about 16% of the step at chat10k) for memory the 300 MB goal does not leave; the
//  seed summary kept by group, so that a new heldout group does not make the train and
//  minibatch rows again (9% of the step), which needs a stated rule for when a group's rows are
//  stale (the run's end rewrites every frame's metadata, which the rows carry).
//
//  The cache's access log, held as records for the whole run and live at both peaks, was about
//  1.9 kB a rollout: 2.2 accesses a rollout (268 at chat130), each a 392-byte record of ten
//  strings of which eight had heap blocks (schema name, id, namespace, boundary, key, two hashes,
//  metadata text), in a vector whose doubling, at ~23,000 records, ends in a 12.8 MB block and
//  held the old block beside the new one through each growth. Of its texts only the key, the id,
//  the hashes and the metadata (a rollout's names its candidate, stage and example) differ
//  between records. Now the log keeps the shared texts (schema, mode, namespace, boundary,
//  action, status) once, numbered; a record's id, key and hashes as one string at its size; its
//  metadata text as its own; in a deque, so growth copies nothing; and gives each record back
//  whole when its rows are stored. Rows are the same: a
//  table test of the log (each hash present or not, empty and long texts, shared and distinct
//  metadata) gives back every record equal and with the same canonical text; a chat130 run of
//  each build stores the same 268 access rows (as a multiset with hashes masked: their order and
//  keys differ between any two runs). Peak RSS and engine CPU a rollout, at once on cores 9 and 10
//  (main is 353bb08, before the end's releases; the machine loaded by other builds and test
//  suites unless said):
//    chat10k, main / this build:               310.9 / 291.7 MB, 12.70 / 12.44 ms (metadata
//                                              shared too); 311.6 / 291.7 MB, 10.68 / 10.60 ms
//    chat10k, metadata shared / held apart:    291.8 / 291.5 MB, 10.65 / 10.56 ms
//    chat1k, main / this build:                72.0 / 70.6 MB, 9.88 / 9.55 ms (metadata shared
//                                              too); 71.7 / 70.5 MB, 6.45 / 6.55 ms (machine idle)
//  Sharing the metadata saved nothing (it differs between rollouts), so it is held apart.
//  The previous build (304.4-304.8 MB) was not rerun beside these. Left: the 30 heldout
//  candidates' old and new kept summaries side by side until the save, and the arena's pieces
//  after the last proposer round.
//
//  Then this session's changes together (the memory lane's two rounds, the end's one sync, the
//  response read once, the failure summary in one walk, the scores read by group), main 353bb08
//  against the merged build 258d160, four runs at once on cores 4, 6, 8 and 10 of an otherwise
//  idle machine, the second pair with the cores swapped (main -> merged):
//    chat1k:   7.84 -> 7.77 and 8.07 -> 7.68 ms a rollout; peak RSS 71.9 -> 70.7 and 70.5 MB
//    chat10k:  11.70 -> 11.29 and 11.46 -> 11.16 ms a rollout; peak RSS 311.3 -> 291.5 and
//              311.7 -> 291.4 MB; against chat1k 1.49 -> 1.45 and 1.42 -> 1.45
//    latency, one run at a time on core 4, three each: overhead over the peers 45.3 / 47.1 / 44.6
//              -> 47.6 / 41.7 / 42.7%, engine CPU 4.94 / 5.41 / 5.24 -> 5.32 / 4.87 / 4.78 ms a
//              rollout, 2.00 -> 1.97 syncs a step
//  The merged build's chat10k: 2.00 syncs a step, workspace.sqlite 130.6 kB a rollout with no
//  free pages, the request cache 8.5 kB a rollout, the run directory 2,071 MB, its end 13.5 s of
//  CPU (1.3 ms a rollout; chat1k's 0.85 s). An earlier pair of main against the build without
//  the access log's change, two runs at once on cores 1 and 3, gave chat10k 8.91 -> 8.45 ms a
//  rollout and against chat1k 1.14 -> 1.09: the same binaries' CPU a rollout moves by 2.5-3 ms
//  with the number of runs beside them, whose syncfs calls write each other's dirty pages on the
//  caller's time. The merged build alone on core 4, nothing beside it: chat1k 8.05 ms a
//  rollout (70.4 MB), chat10k 11.39 ms (291.4 MB), against chat1k 1.42 times.
//
//  Then each new frame's own work. Measured first on main (9c8129a): chat1k at 499 Hz split by
//  step (4,498 samples), strace of a chat130 engine process, callgrind of chat130. Of chat1k's
//  samples the frame's rows (persist_candidate_snapshot_at) are 15%, four fifths of it SQLite
//  stepping the fixed rows; the candidate's kept summary made again at each of its new frames
//  1.6% (its seed rewards' rows built as JSON trees, then written); the trace file 2.1% (the
//  create 26 samples, the rename 15, the store's preparation 12); the consumed outcome's
//  materialization and cache rows 3.8%; the step's sync opening, statting and closing every file
//  it was given by name again, for the device check before its one syncfs. A trace file took an
//  lstat and two stats of its directory (the store's key check, then the store and the atomic
//  write each making the directory), the create, the write, the close and the rename, and then
//  at the sync an open, an fstat and a close. Done: the atomic write opens its temporary first
//  and makes the directory only when that open finds it missing (the error is then the one
//  making it gives, as before); the store makes a key's directories only when its check did not
//  find them all; the sync stats its names and opens one for the syncfs (every one only where
//  there is no syncfs); the kept summary is written from the candidate's record, its rows from
//  the frames and scores (`candidate_seed_reward_texts`, a table test holds it byte for byte to
//  the canonical text of the JSON rows, escapes, NaN and infinite rewards, repeated frames,
//  scores-only groups and the projections' cases among them); the evaluation cache record takes
//  the key the materialization's record made of the same identity, and the key's field list is
//  made once; the normalising walk (each request a step sends or keys, each materialization's
//  hashes) finds a key among the volatile ones by hash, not a search of 65, and lowers a copy
//  only of a key with upper-case letters. The chat130 engine process: 22,147 -> 21,319 syscalls
//  (openat 1,121 -> 846, close 1,169 -> 894, newfstatat 3,871 -> 3,600). callgrind of chat130:
//  2,064.4M -> 2,033.3M instructions before the walk's change (0.985), 2,018.0M after (0.978);
//  the kept summary 65.0M -> 43.4M, the materialization 88.8M -> 83.1M, the frame's rows 378.2M
//  -> 357.0M, the normalised texts 73.4M -> 58.3M. A chat130 run of each build stores the same
//  frames, rollouts, seed-reward rows, candidate objects and candidates (compared with times,
//  the run directory's name and hashes masked: a trace file holds its time). Engine CPU a
//  rollout, the two builds at once on cores 12 and 13 (main / the build before the walk's
//  change; the second of each with the cores swapped; the machine at a load of 6-7):
//    chat1k:   8.78 / 8.61, 9.09 / 8.90, 8.55 / 8.23 ms
//    chat3k:   8.66 / 9.09, 9.20 / 9.13, 9.13 / 8.96 ms
//    chat10k:  10.40 / 10.37 ms (swapped); peak RSS 291.6 / 291.5 MB, 2.00 syncs a step, and
//              workspace.sqlite 130.6 kB a rollout, for both
//  and main / this build, with the walk's change, the machine at a load of 11-14:
//    chat1k:   7.76 / 7.39, 7.50 / 7.22, 8.15 / 8.19 ms; peak RSS 70.4-70.5 / 70.6-70.9 MB
//    chat3k:   9.82 / 9.54 ms (swapped); peak RSS 121.5 / 121.2 MB, 1.98 syncs a step for both
//    chat10k:  11.59 / 11.25 ms; peak RSS 291.7 / 291.5 MB, 2.00 syncs a step, workspace.sqlite
//              130.6 kB a rollout with no free pages, for both
//  The cut, 1.5-2.2% of the instructions, is inside what one pair tells apart. Left: the seed rows
//  are still made again for every frame of a candidate at each of its new frames (at chat130
//  10.2M of their 26.6M instructions is the scan of each frame's metadata text for its three
//  projected members); a row kept per frame needs a stated rule for when it is stale (the run's
//  end rewrites every frame's metadata). The trace file's create and rename are the kernel's:
//  an unnamed file linked in its place took 66 against 82-85 us of CPU a 6 kB file in a separate
//  test of 2,000 files, but needs /proc and another road where the name is taken (a resumed
//  run's repeated frame). The request cache measures its three files (6 stats) twice a store; the
//  normalising walk still scans every key for five secret words; the evidence records build a
//  frame's objective scores twice and format its reward four times.
//
//  Then the run's end and the heldout finisher's step at scale once more. Measured first (main
//  9c8129a, perf at 99 Hz at chat3k and 49 Hz at chat10k split by step, one run at a time on
//  core 9 or 11 of a machine loaded by other builds): the end, from the last step's start, 3.30 s
//  of CPU at 3,168 rollouts and 10.67 s at 10,290 (1.04 ms a rollout both), the finish step
//  alone 0.70 ms a rollout at both, so in these runs the end grows with the run, not faster. Of
//  the finish step the registry's write is 63% and 69%, and in it the frames' rows stored again
//  with their compacted metadata 37% and 44% of the step; at chat10k SQLite's cache spilling in
//  that transaction and pages read back are about 15% of the write. None of those writes can be
//  left out: counted (an instrumented build, not kept), every frame at chat1k takes the update
//  path for its frame, seed reward, rollout and metadata event rows with no fallback to the
//  upsert, and its trace digest event row changes at every frame (132 of 132 at chat130). The
//  heldout finisher's step: 1,903 ms of CPU for 1,224 frames at chat3k and 5,710 ms for 3,792 at
//  chat10k under perf (1.55 and 1.51 ms a frame); in it the candidates' kept summaries, made again
//  from every frame of each candidate, 11% of the step at chat10k, most of that each frame's seed
//  row built as a tree (its records written as JSON values first) and then written out.
//  Tried and not taken: a 48 MB page cache for the whole run at chat3k, at once beside main:
//  the heldout step 1,683 -> 2,020 ms of CPU and peak RSS 121.8 -> 154.8 MB, no gain to pay for.
//  Done (in a branch of its own; what was merged is the like change of the paragraphs above,
//  the whole kept summary written from the record, with its own table test; the figures below
//  are of this branch's form): a kept summary's "seed_rewards" and "seed_counts" are written
//  as texts straight from the candidate's frames and scores (the records' canonical texts, only the
//  metadata's few projected members as a tree), grouped and sorted on the three texts a row sorts
//  by rather than found in each row at each comparison; `candidate_seed_rewards` keeps its tree for
//  its other readers and shares the grouping. The bytes are the same: a new table test compares the
//  texts with the trees' canonical text (every member a row keeps, projections among the metadata's
//  keys, a repeated label/task/example, non-finite rewards, texts that need escapes and bytes that
//  are not UTF-8, rows from scores), and the kept summary's text is checked
//  against `candidate_summary` as before. Figures, main against this build:
//    callgrind, chat130: the kept summaries 64.97 -> 45.91 M instructions (-29%; 15.63 M of both
//                        is the summary's digest, which valgrind runs without the SHA
//                        instructions); the heldout phase's steps 183.2 -> 173.9 M (-5.1%)
//    chat3k, three pairs at once (main / this build on cores 9/10, 10/9, 11/9): the heldout
//                        step 1,813 -> 1,240, 1,555 -> 1,489, 1,917 -> 1,897 ms of CPU; the step
//                        after it 297 -> 271, 299 -> 270, 312 -> 294 ms; the run 27.85 ->
//                        26.80, 27.65 -> 26.76, 30.84 -> 30.19 s of CPU; peak RSS 121.0 / 121.2,
//                        121.6 / 120.9 MB
//    chat10k, at once on cores 9 and 10: the heldout step 7,575 -> 6,364 ms of CPU; the run
//                        116.3 -> 115.1 s (11.30 -> 11.19 ms a rollout); peak RSS 291.5 / 291.5 MB
//    chat1k, four pairs at once (cores 9/10, 10/9, 9/10, 10/9): the heldout step 495 -> 559,
//                        349 -> 518, 501 -> 443, 387 -> 532 ms of CPU; 8.63 -> 8.45, 7.67 ->
//                        8.07, 8.28 -> 8.24, 8.27 -> 7.91 ms a rollout; peak RSS 70.6 / 70.4,
//                        70.5 / 70.5, 70.3 / 70.7, 70.5 / 70.5 MB
//  At chat1k the cut (5% of the heldout steps' instructions at chat130) is inside the step's
//  spread between runs, which the other runs' syncs set; the instruction counts stand. The
//  end does not make summaries (its checkpoint takes the kept ones), so its figures in these
//  pairs (chat3k 2.70 -> 3.01, 2.32 -> 2.76, 3.42 -> 3.27 s; chat10k 10.96 -> 11.24 s) are the
//  machine's spread. Left: the metadata's projections of each frame, read from its whole
//  metadata text at every rebuild of its candidate's summary (now about half of a rebuild, its
//  digest aside); a summary kept by label, so that a new heldout group does not make the others
//  again, which needs a stated rule for when a group is stale; the finish step's rows
//  themselves, which the stored layout sets.
//
//  Then what a comparison row costs besides its insert. Measured first, main at 9c8129a: perf of
//  chat3k (499 Hz, 17,743 samples): the projections' refresh 471 samples (0.30 ms a rollout), the
//  comparison rows 215 of them (the upsert 182, of which SQLite's step 152, the record made from
//  the two vectors 25, its destruction 8), the frontier's rebuild 96; callgrind of chat130 (12
//  comparison rows): 108.6k instructions a row, the statement's step 39k and its preparation
//  once a transaction 24k, the rest the record and its texts: the dominance and metadata built as
//  trees and written for each pair, twelve strings made for each, and the row's id, a stable id,
//  17.6k instructions alone (a digest context made and freed, thirteen updates, the whole digest
//  written as hex of which sixteen digits are kept).
//  Done: (1) a projection's comparison rows are written from the two vectors without a tree: the
//  comparison's outcome (one function for the record and the text) gives the dominance's text
//  directly, the metadata's text is written once a call, and the record's strings keep their
//  storage from pair to pair; (2) a stable id feeds its prefix and parts in one update and writes
//  only the digits it keeps (ids are the same bytes: the golden ids' test and a new table of
//  parts with zero bytes, empty parts and messages past a block). Stored rows are the same: a
//  records test checks the dominance and the record's text written without a tree against the
//  record's for every case of the comparison table, with selection scores whole, fractional,
//  tiny, not finite and none, and a name the text escapes; chat130 and chat1k runs of main and of
//  this build give the same comparison, vector and frontier rows, rowids included (1,260
//  comparisons at chat1k), but for their times.
//  Figures, main / this build: callgrind of chat130, a comparison row 108.6k -> 92.5k
//  instructions, stable ids 33.2M -> 25.8M, the whole run 2,063.7M -> 2,055.9M; perf of chat3k
//  with (1) alone (core 2, beside a chat10k pair), the refresh 471 -> 368 samples, the comparison
//  rows 215 -> 148 (0.136 -> 0.094 ms a rollout); the candidate registry benchmark's rescored
//  candidate, CPU a call, medians of 3, one build after the other on core 2: n = 50 6.58 -> 5.94
//  ms, n = 200 23.8 -> 21.6 ms. Engine CPU a rollout, pairs at once: chat3k 9.95 / 9.99 ms (cores
//  1 / 3, (1) alone), 8.14 / 8.19 ms (cores 1 / 2); chat10k with (1) alone 10.73 / 11.01 ms (cores
//  1 / 3) and 11.08 / 11.10 ms (3 / 1), with both 10.26 / 10.24 ms (1 / 3); peak RSS 291.2-292.2
//  / 291.3-291.7 MB, 2.00 syncs a step and workspace.sqlite 130.6 kB a rollout either way. The
//  cut, about 0.04 ms a rollout at chat3k by the samples, is inside what the pairs tell apart.
//  Left: SQLite's own work on each row (its insert into the table and three indexes, three
//  foreign keys' lookups; the statement's savepoint and halt are 14% of the step at chat3k, which
//  rows written by one statement of many rows would share); the frontier's rebuild reading every
//  cell and membership link and the best query over every vector at each stale call (a call
//  whose changed candidates had no cell and now score below the cells' score cannot change it,
//  but on the chat road most new candidates tie at the best); the digest context a stable id
//  still makes and frees; the limit estimate and the proposer's texts (not reached).
//
//  Then the latency case's close again, the log's copy into workspace.sqlite taken off the
//  critical path. Measured first (9c8129a, strace of the file's pwrite64 calls by thread): the
//  close copies 2,776 pages into the file, the whole database, since a 124-rollout run never
//  reaches the 16,384-frame copy at a step's start (the log is 25.4 MB then). The engine
//  blocks on a peer in the executor's inline job run (execute_one_pending_optimizer_job): it
//  suspends the step's writes, calls the peer and waits inside the HTTP call, then resumes.
//  A copy on the engine thread there would run before the request goes out, that is on the
//  critical path, so it runs on a thread of its own, on a connection of its own (opened for
//  that copy). Done: the workspace store's suspend first pins the log (a read transaction on
//  the second connection, as the step-start copy takes), before the suspend commits anything of
//  the step: the pin reads the log as the step found it, which the step before synced. A thread
//  then waits for the wait to last 100 ms (a resume sooner ends it with nothing copied) and
//  copies passively, unsynced: a passive copy goes no further than the oldest reader, the pin,
//  so nothing of the step's own unsynced commits reaches the file. It then asks the kernel to
//  write the copied pages out (sync_file_range, not a sync: no metadata, no flush of the disk's
//  cache; it only leaves the step's sync less to write). The copy is the step's to sync as the
//  step-start copy is: the file joins the step's one sync of its files (the thread is joined
//  first), and only then does the pin go; reported synced before the join, the file stays
//  unsynced and pinned. At most one such copy a step, and only when at least 1,024 frames are
//  not yet in the file. The copy of the whole log at a step's start comes due as before (every
//  16,384 frames since the last copy of the whole log, not since the last copy of a part),
//  so the log starts over when it did. A step still syncs at most twice: the file joins the
//  step's one sync of its files (a step with no other file would make that sync for it; the
//  steps that wait here all write feed lines, so they make it anyway). A kill at any
//  moment leaves the log whole (pinned), which opening replays over the file's pages. New table
//  tests of the copy (at once, too few frames, the wait ended before the delay, outside a step:
//  the file alone holds the step's start and never the step's own rows), of the pin after a
//  copy reported synced before its join, and of the whole-log copy coming due at the same steps
//  with and without copies in waits; the release tests pass, the kill and resume ones among
//  them. In this run three waits copy (at 1,143, 2,268 and 3,511
//  frames: 910, 524 and 1,055 pages, written meanwhile), and the close copies 1,759 pages where
//  it copied 2,776; the steps after the last batch (the finish step most) rewrite the rest.
//  Figures, base (9c8129a) / this build, one run after the other on core 5, base and this build
//  alternating, the machine loaded by the other lanes (load 10-14 on 15 cores, a sync 3-18 ms):
//    the copy at 20 ms and 256 frames, without the write-out, four pairs: the end's wall 206.7 /
//      150.7, 228.4 / 147.5, 192.1 / 137.6, 203.6 / 153.5 ms, its CPU 119.0 / 75.7, 132.9 /
//      75.5, 105.6 / 69.5, 123.6 / 97.9 ms; overhead over the peers 60.6 / 48.0, 52.3 / 71.1,
//      41.5 / 43.3, 45.8 / 48.7% (the step syncs after each copy wrote the copied pages)
//    with the write-out, three pairs: the end's wall 216.3 / 173.3, 233.5 / 181.4, 234.7 /
//      169.8 ms; overhead 62.9 / 65.3, 63.5 / 116.3, 97.4 / 82.1%
//    as kept (100 ms, 1,024 frames, the write-out), ten pairs: the end's wall 198.0 / 250.9,
//      494.4 / 228.8, 285.6 / 230.2, 334.2 / 183.4, 240.3 / 240.2, 279.2 / 203.9, 218.2 /
//      307.1, 292.6 / 223.5, 341.8 / 197.0, 203.8 / 204.3 ms; its CPU 126.1 / 121.8, 117.1 /
//      110.9, 119.3 / 127.6, 126.7 / 75.5, 118.6 / 107.7, 119.1 / 125.0, 132.0 / 101.5, 108.5 /
//      94.0, 112.9 / 107.2, 142.8 / 106.1 ms; overhead over the peers 76.7 / 92.5, 103.8 / 88.7,
//      102.0 / 143.8, 98.7 / 89.4, 93.7 / 84.7, 114.1 / 106.7, 87.4 / 77.3, 89.2 / 106.0, 91.9 /
//      89.5, 77.5 / 93.6%; 1.97 syncs a step in every run
//    chat1k, at once on cores 6 and 7, the process's CPU (the copying thread's in it): at 20 ms
//      and 256 frames 8.88 / 9.74 ms a rollout (one pair, which turned the delay up); as kept
//      10.03 / 10.01 and, the cores swapped, 8.89 / 8.89 ms, 594 steps, 1,174 / 1,174 and
//      1,174 / 1,173 syncs, peak RSS 70.5 / 70.4 and 70.6 / 70.5 MB, workspace.sqlite as before
//    chat3k, as kept, at once on cores 6 and 7: 9.34 / 9.49 and, swapped, 9.78 / 9.81 ms a
//      rollout, 1,656 steps, 3,291 / 3,289 and 3,288 / 3,289 syncs (they vary between runs of
//      either build), peak RSS 120.9 / 121.7 and 121.9 / 122.4 MB, workspace.sqlite as before.
//  As kept, the end's wall is lower in seven of the ten pairs (one by 0.1 ms) and higher in three
//  (one by 0.5 ms); the medians 282.4 -> 226.2 ms of wall and 119.2 -> 107.5 ms of CPU (the smaller
//  copy at the close). The overhead over the peers moves with the syncs of the loaded disk far more
//  than with the close (a run's 73 syncs took 0.2 to 1.7 s), so these pairs say nothing about it
//  either way. One more pair with the timeline: the steps that waited and copied count the copying
//  thread's CPU (the first proposer step 6.5 / 23.1 ms, the last batch's 45.5 / 67.7), their wall
//  529.7 / 577.3, 283.6 / 267.0 and 335.1 / 352.0 ms, the end 220.9 / 216.2 ms (a sync 26.0 / 7.8
//  ms in those two runs). Left: the close still copies what the steps after the last wait wrote,
//  syncs it and removes a 25 MB log; the steps' two syncs each and the finishers' CPU after each
//  batch, untouched here, are the rest of the goal.
//
//  Then what each new frame did more than once, measured first on main (545078b): callgrind of
//  chat130, and chat1k at 499 Hz split by step (4,498 samples of the session's earlier main). The
//  frame's evidence records (an annotation, two evidence frames, a verifier job, a subagent
//  invocation) took 28.0M of chat130's 2,017.6M instructions: the reward's text made four times,
//  the objective scores written into a JSON tree twice, each evidence frame copied from a common
//  one and then again out of an initializer list (528 copies, 660 destructions for 132 frames).
//  Done: the family makes its reward's text, value and scores once, the verifier (the last to
//  quote the scores) takes them, and the two evidence frames are made in place; each record's own
//  builder is kept and a table test holds the family equal to the records built alone (NaN and
//  infinite rewards, failures, traces or none, several scores or none), beside the golden texts.
//  chat130: 2,017.6M -> 2,012.2M instructions (0.997), the family 28.0M -> 22.3M; a chat130 run
//  of each build stores the same evidence frames, verifier jobs, subagent invocations and trace
//  annotations (267, 132, 132 and 132 rows, compared with times, the run directory's name and
//  hashes masked). Engine CPU a rollout, main / this build at once on cores 12 and 13 (main on
//  12 first, then swapped; the machine at a load of about 12; core 13 ran 0.1-0.4 ms slower):
//    chat1k:   7.88 / 8.33, 8.79 / 8.44, 7.04 / 7.46, 7.70 / 7.58 ms; peak RSS 70.5-70.7 /
//              70.6-70.8 MB, 1.97 syncs a step for both
//    chat3k:   8.09 / 8.08, 8.83 / 8.63 ms; peak RSS 121.2-121.3 / 121.1-121.6 MB, 1.98 syncs a
//              step for both
//  The cut is far inside what a pair tells apart. Measured and left: a frame's three events are
//  six write calls (both feeds' appends took 30 of chat1k's samples, 9 of them the frame's
//  events, 0.2%); one write a feed for the three would change what a kill between two of them
//  leaves in the feeds. The request cache's two measures of its three files a store took 3
//  samples (0.07%); the measure after a store cannot stand for the next store's, as another
//  process may write the same cache between them. The seed rows made again for every frame of
//  a candidate at each of its new frames (26.2M at chat130, the scan of the frames' metadata
//  13.9M of it) stay: a candidate's frames are a plain list appended to, replaced and rewritten
//  in place at more than a dozen places, with no stamp a kept row could be checked against.
//  The member scan itself (its own 32.9M, memchr 18.1M, at chat130) was tried with sixteen
//  bytes compared at a time, and with the first sixteen bytes of each string looked at before
//  memchr: 2,039.2M and 2,045.1M instructions against 2,012.2M (the scanned texts are dense
//  with short strings), so it is as it was.
//
//  This session's changes together, main at 9c8129a against the merged build (dbb7be3).
//  The summary now prints the part of the engine's CPU spent in the kernel. Four runs at once,
//  one core each (4, 6, 8, 10), the machine otherwise idle:
//    chat1k:  6.45 -> 6.10 and 6.27 -> 6.21 ms a rollout; the kernel's part 1.42 and 1.47 ms
//    chat10k: 8.90 -> 8.85 and 8.80 -> 8.64 ms a rollout; the kernel's part 1.95 and 1.89 ms;
//             against chat1k 1.38 -> 1.45 and 1.40 -> 1.39; peak RSS 291.8 -> 292.7 and
//             291.3 -> 292.1 MB
//  The same four while the sanitized test suite ran beside them: chat1k 7.09 -> 6.75 and 6.96
//  -> 6.72 ms, chat10k 10.21 -> 10.03 and 10.27 -> 10.26 ms, against chat1k 1.44 -> 1.49 and
//  1.48 -> 1.53; and earlier, beside the suite's build (a sync then took 11-22 ms): chat1k 8.08
//  / 7.74 (main) against 8.25 / 8.07, chat10k 9.60 / 9.42 against 9.47 / 9.27, 1.15-1.22 for
//  both builds. The ratio moves by 0.3 with what else the machine does, far more than these
//  changes; the kernel's part grows from 1.4 to 1.9-2.4 ms a rollout between the sizes, and a
//  sync that finds the run's pages already written out by the kernel's own threads leaves less
//  of that writing on the engine's time.
//  Latency case, one run at a time on core 4, main and the merged build alternating, four of
//  each: overhead over the peers 47.6 / 43.0 / 38.7 / 41.7% -> 41.6 / 37.3 / 41.7 / 38.5%;
//  the end's wall 191.9 / 188.9 / 148.6 / 183.6 -> 161.8 / 147.9 / 155.4 / 151.2 ms; engine
//  CPU 4.4-5.2 ms a rollout both; 1.97 syncs a step both.
//
//  Then, for the run's end and the stores' copies of their logs. Measured first, on main at
//  0df8962 (strace of chat130 and chat1k; this session's chat1k profile split by step): nothing in
//  the end copies a log twice. After the last step's commit the close copies into the workspace's
//  file every page written since its last copy (13,630 pages at chat1k, 55.8 MB, half the file),
//  the transition log's whole file (3.0 MB) and, in SQLite's own close, the request cache's
//  whole file (10.1 MB, with a sync of its log and one of its file); neither of the last two is
//  copied before the close in a 1,008-rollout run. Each copy writes one page a system call, as do
//  the copies at a step's start (about 19,000 page writes over chat1k). The three logs removed at
//  the close are 96, 49 and 23 MB at chat1k (34, 4 and 2 MB at chat130); removing a synced file
//  takes about 0.8 ms a MB on this disk (the file system discards the blocks it frees; files of
//  4 to 96 MB, no faster side by side), about 160 ms of the end's wall at chat1k.
//  Done: a store's copy of its whole log (at a step's start and before the close, the log pinned)
//  writes the pages it copies in runs of up to 128 kB, as the log's frames are written. SQLite
//  copies in page order: the close's 13,630 writes at chat1k become 1,675. SQLite looks at no
//  answer at a copy's end, so a failure of the last run is answered by its truncation of the file,
//  which follows every copy of the whole log; only such a copy goes in runs (the log's index says
//  so at the copy's start), and a copy of part of the log (another reader holds an older state)
//  and SQLite's own copies write page by page as before. Each page reaches the file before the
//  same call as before and SQLite marks the log copied only after the last run, so the order of
//  durable writes is unchanged and a kill at any moment leaves the log whole (the kill and resume
//  tests pass). Tests: the same file bytes as SQLite's own copy (pages in a row, scattered, new
//  after the last, the file shortened); a run failing amid the copy and the last one failing each
//  fail the copy and leave every row readable and in the file after the next copy; only a copy
//  of the whole log writes runs.
//  Figures, main / this build, pairs at once on cores 4 and 5 (the machine at a load of 7-12):
//    perf at 499 Hz of chat1k, two pairs, the cores swapped for the second: samples in the stores'
//      copies 156 / 88 and 150 / 94 (the close's 42 / 33 and 44 / 33, the steps' starts 115 / 57
//      and 106 / 61), about 0.12 ms of CPU a rollout, 20 ms of it in the end
//    write calls a rollout (the summary's "page writes", same bytes): chat1k 74.0 / 37.6,
//      chat10k 113.7 / 63.6, latency 39.1 / 25.7
//    chat10k: 10.38 / 10.37 ms a rollout, the kernel's part 2.28 / 2.18 ms, the end 9.99 / 9.53 s
//      of CPU (16.1 / 15.5 s wall), peak RSS 293.3 / 293.0 MB, 2.00 syncs a step both
//    chat1k: 8.53 / 8.80, 8.40 / 8.28, 7.59 / 7.38, 6.81 / 7.11 ms a rollout; the end's CPU 884 /
//      1,027, 1,093 / 1,044, 740 / 694, 753 / 767 ms
//    latency, one run after another on core 4: the end's CPU 86.9 / 91.1, 88.8 / 62.2, 104.6 /
//      82.1, 68.8 / 71.9 ms; its wall 150-500 ms in both, as the disk's syncs took (the overhead
//      over the peers 55-370%: nothing to compare)
//  So the copies' CPU falls by about 40%, which the whole run's pairs cannot tell from their noise.
//  Left: the request cache's close (SQLite's copy with its own two syncs, 2,465 page writes at
//  chat1k), which could copy in runs unsynced and share the close's one sync once its log is
//  synced first; the logs' removal, which only smaller logs at the end can shorten (the request
//  cache's log is never started over in a 1,008-rollout run: 49 MB for a 10 MB file); the
//  copies during waits, of part of the log by design, page by page.
//
//  A rollout's consume path and the event writer. chat1k's profile of main (499 Hz, by step):
//  the steps that fold a batch's results in took 455 of 3,271 samples, 370 of them consuming
//  the rollouts (materialization rows 105, of them 47 in SQLite; the trace file 55, of them 35
//  in the kernel's open, write and rename; the three lifecycle events 50 and the resilience
//  event 21 of EventWriter::emit; the frame 25; the stored outcome's parse 17; the cursor's
//  save 51, another lane's). An event's fields were copied twice into its optimizer line's
//  record and once more into its event line's tree, and each line's text was a fresh string;
//  a store of the writer's events read every line back from the feed and parsed it, to write
//  the same texts again. Now the fields' canonical text is written once and both lines are
//  laid around it in buffers the writer keeps (each given up past 64 kB): the event line from
//  its six sorted members, the optimizer line by the record's own ordered writer with its
//  "delta" and "raw" members given as texts (the delta is the fields' text with "message"
//  put before the first key after it; a key with an escape falls back to the copied tree). A
//  line the writer emitted itself is stored from its text: the row's fields and event columns
//  and the record's text are the line's texts, and only its type, message and time are read
//  out of it (unescaped, or parsed when they hold an escape); lines read at open are decoded
//  as before. The evaluation cache row takes the outcome's response where it lies instead of
//  a copy in the record, the cache key hashes the identity's canonical text without its tree,
//  and the deferred syncs compare a written file's name with those before it as text. Tests
//  hold both lines to the texts of their trees, the stored rows to those of the parsed feed,
//  and the evaluation cache row to the record holding the payload.
//  Instructions at chat130 under callgrind (main / this build less the cache key's change,
//  as are chat1k's pairs; chat3k's and the latency case's have it): 2,023.8M / 1,942.3M in all
//  (-4.0%); EventWriter::emit 56.7M / 15.1M; storing the writer's events 59.1M / 23.6M (the
//  read back 28.4M / 3.5M plus 6.4M for the texts); the lifecycle events 27.8M / 10.4M; the
//  materialization rows 81.2M / 75.6M; consume_rollout_outcome 167.7M / 145.1M. Engine CPU a
//  rollout, main / this build at once on cores 8 and 9 (then swapped; the machine at a load
//  of 6-9): chat1k 7.54 / 7.37, 9.04 / 8.43, 7.36 / 7.24, 8.40 / 8.14 ms (the kernel's part
//  1.78 / 1.69, 2.38 / 2.24, 1.71 / 1.64, 1.93 / 1.78 ms), peak RSS 70.5-70.7 MB both, 1.96-
//  1.97 syncs a step both; chat3k 7.34 / 7.71 and 7.21 / 7.38 ms (under perf, by step: 13,093 /
//  13,086 samples in all, the fold-in steps 1,871 / 1,799, EventWriter::emit 369 / 264, the
//  events' store 217 / 113: the rest moved by as much either way), peak RSS 121.7-122.2 /
//  122.2-122.3 MB. Latency case, one at a time on core 8, alternating, three each: the steps
//  right after a batch of 36 or 48 rollouts 32.5, 31.3, 38.6, 46.4, 28.3, 42.2, 31.1, 38.4,
//  46.3 / 27.1, 27.8, 38.4, 27.8, 40.9, 28.7, 31.7, 36.9, 35.7 ms CPU; overhead over the peers
//  45.8, 45.0, 44.6 / 44.5, 45.1, 46.9%. workspace.sqlite 109,503-109,519 / 109,495-109,527
//  bytes a rollout at chat1k (two runs of one build differ as much: the rows carry times).
//  Measured and left: the trace file's open, write and rename (35 of the 55 samples) are the
//  kernel's; an unnamed file linked in once written (O_TMPFILE, then linkat) took 46-59 us
//  against 58-82 us for a 2.9 kB file in a loop of 2,000 on this disk, but only for a name
//  that is not there yet: a repeated step rewrites its traces, and telling the store that a
//  name is new would have to come from its callers. The stored outcome of a completed rollout
//  job is parsed from the row the step before wrote (14-19 samples): keeping the parsed value
//  between steps needs a rule for when it is stale against the row, and the consumer moves
//  its responses out of it. The materialization's identity object, request and candidate
//  value are trees made only to be hashed and written (about 40M of the 75.6M beside SQLite);
//  their hashes go through the cache normalisation, which a text writer would have to repeat.
//
//  Then the proposer's plan, the cursor's save and the rollout batch, measured first on this
//  session's main (0df8962): its chat1k profile split by step (3,271 samples) and callgrind of
//  chat130 and chat1k. Each save wrote its cursor's members from a copy of the whole cursor made
//  as a JSON tree (the pipeline state, 4.5 kB at the run's end, converted to a tree to be
//  written straight out) and wrote the four row lists again (about 9 kB) only to find them
//  equal to what the last save stored; a plan told whether each new frame's text reads back by
//  reading the frame's whole text again (its metadata, the rollout trace, most of it) though it
//  holds that metadata's tree; and a rollout batch copied each candidate's whole record, every
//  frame of it, to read its id and payload. Done: the save writes each member from its field
//  by the record's table, and the row lists' texts are kept with the rows' revision they were
//  written at (stale at another revision or at 0, when only a save that finds it changed
//  assigns the lists); the frame reads back when the rest of its text does and its metadata's
//  tree, at the depth it lies, writes back its own text; the batch holds a candidate's id and
//  payload. Tests: every kind of cursor member stored as the whole value's canonical text, the
//  frame's metadata at and past the reader's depth (cases checked against main's check first),
//  a batch of ids and payloads planning what the whole records plan. A chat130 run of each
//  build stores the same cursor checkpoints and optimizer jobs (times, ports, the run
//  directory's name and what hashes them masked). Instructions (callgrind, one run each):
//    chat130: 2,023.8M -> 1,977.3M (0.977); the save 102.3M -> 72.9M, the plan's candidate
//             texts 100.3M -> 89.2M
//    chat1k:  20,230M -> 19,814M (0.979, before the batch's change); persisting the state
//             1,879M -> 1,602M, the save 995M -> 711M, the candidate texts 1,236M -> 1,104M
//  Engine CPU a rollout, main / this build at once on cores 6 and 7 (swapped for the second
//  chat1k pair; the machine at a load of 9-10 with the test suite running beside them):
//    chat1k:  8.83 / 8.67, 9.61 / 9.46 ms; peak RSS 70.7-71.1 / 70.7-70.8 MB; 1.97 syncs a step
//    chat3k:  9.42 / 9.33 ms; peak RSS 122.6 / 122.6 MB; 1.98 syncs a step
//    chat10k: 10.59 / 10.41 ms (after the suite, the machine at a load of about 7); peak RSS
//             292.7 / 292.6 MB; 2.00 syncs a step
//  Measured and left: the four chained digests of a plan's texts start again at the first
//  candidate whose item changed, most often the parent, which is early in the list (1.8% of
//  chat1k's samples; callgrind, whose SHA-256 runs without the processor's instructions,
//  counts it as 12%); a request's digest is over its text in order, so nothing after that
//  candidate can be taken from the kept links. The limit estimate's budget half
//  (budget_limit_engine_records_input, in the platform's limits) builds every admission's,
//  commit's and timing's observations again at each projection, copying six strings an
//  observation and reading each timestamp again; an open reservation's observations change
//  when one before it closes, so those are not a list appended to, and the search half's kept
//  readings do not carry over as they are. The failure summary reads every example of the run
//  each round (0.026 -> 0.083 ms a rollout from chat1k to chat10k); a fold kept with each
//  candidate's evidence would have to keep the examples' order across candidates for its
//  first 80 losses and wins, and was not done in this session.
//
//  Then the projections' refresh as the run grows. Measured first on main (0df8962), perf split by
//  step of chat1k (499 Hz) and chat10k (97 Hz): the refresh 0.09 -> 0.55 ms a rollout, of it the
//  comparison rows' upserts 0.02 -> 0.31 (SQLite's inserts: the key's and index entries' seeks,
//  a statement journal opened and emptied for each row) and the best-train frontier's rebuild
//  0.01 -> 0.15 (its query's MAX over every vector of the run, then every stored cell's and
//  membership link's text, each an index walk fetching every table row). Most candidates tie at
//  the best train score (29 of the 36 comparable ones at chat1k), so a new candidate mostly joins
//  the frontier and moves the ranks after its own.
//  Done: (1) a call that changes compared vectors and no lineage places the best-train cells from
//  the stored ones when its changed vectors stay at or below the stored cells' score and that
//  score is still held: the members are the unchanged candidates' cells and each changed
//  candidate's vector at the best, a member whose rank moves is written again from its stored
//  columns, a new member's cell and link are upserted and a leaving member's deleted, in a
//  rebuild's order. It applies only when the stored cells are what a rebuild leaves with one
//  vector at the best each (ranks 1..n in candidate order, one score); a new best, the best's
//  last holder leaving, a candidate with two vectors at the best, no cells yet or a lineage change
//  rebuild as before. (2) A call's comparison rows are written sixteen a statement (four or one
//  for the rest), each changed candidate's before any other statement runs: SQLite inserts a
//  statement's rows in its order, so they take the rowids one statement a row gave them, and the
//  statement's journal takes the pages its rows share once. The rows are the same: chat130 and
//  chat1k runs of each commit store the same pareto_comparisons, frontier_cells, score_vectors
//  and scores rows, rowids included, and the same frontier membership and score vector links in
//  rowid order as main's (times masked). A table test moves compared scores around the best (a
//  new member ahead of others, one staying below, a member's vector changed at the best, a member
//  falling, a new best, its only holder falling, a candidate at the best in two stages, a new one
//  after it) and compares the derived rows with a whole projection after each call; another holds
//  the comparison rows' rowid order over calls of 72, 18, 20 and 22 rows.
//  Figures. The candidate registry benchmark's new case, a new candidate at the best among 200
//  stored (2 x 200 comparisons and the frontier a call), CPU a call, medians of 5, main / this
//  build at once on cores 10 and 11, then swapped: 23.5 / 20.9 and 25.0 / 21.1 ms; one candidate
//  rescored among 200: 20.0 / 17.6 and 20.2 / 17.8 ms. (1) alone against both, the same way:
//  22.7 / 21.1 and 24.2 / 21.4 ms, 18.3 / 17.6 and 20.1 / 18.6 ms. Among 800 (medians of 3, main
//  / this build at once, then swapped): the new candidate 449 / 481 and 539 / 523 ms, inside the
//  spread of a case whose wall is three times its CPU (its index pages read back from the file),
//  the rescored one 109 / 79 and 105 / 65 ms. perf of chat3k at 199 Hz, main
//  / this build at once: the frontier 30 / 14 samples (0.048 / 0.023 ms a rollout), the
//  comparisons' upserts 46 / 43, the whole refresh 117 / 101. Engine CPU a rollout, main / this
//  build at once on cores 10 and 11 (the machine at a load of 7 to 9 with the other lanes):
//    chat1k:  8.85 / 8.86
//    chat3k:  8.57 / 8.77 ((1) alone), 8.91 / 8.92 (swapped), 8.37 / 8.20 (under perf)
//    chat10k: 10.71 / 10.60, 10.90 / 10.84 (swapped)
//  Page writes (113.2 / 112.7 and 112.8 / 113.0 a rollout at chat10k), workspace.sqlite (130.6 kB
//  a rollout), its free pages (0.0%), syncs a step (2.00) and peak RSS (292.5-292.6 /
//  292.1-292.9 MB) as before: the cuts, about a tenth of a millisecond a rollout at 10,290
//  rollouts by the profiles, are inside what these pairs tell apart. Left: the comparison rows'
//  page writes, which the layout fixes (their key's and the (other, candidate) index's entries
//  land on random pages; the rows are already written in the order that walks that index, and
//  their rowids fix the order); the rebuild when the best score moves; every comparable vector
//  read at each changed candidate, as its pairs need them.
//
//  Then a rollout's materialization rows, measured first on this session's main (e76bb76) by
//  callgrind at chat130: record_rollout_materialization_from_outcome 74.4M of 1,899.3M, of it
//  the materialization record 15.4M (its id 5.3M in the normalised hash of a fifteen-member
//  object built for it and about 5M more building and freeing that object; the cache key's
//  digest 3.4M), the identity's hashes 13.1M (the request's normalised text 5.2M and its digest
//  4.1M; the candidate's and the row's 3.8M), the two rows' writes 13.1M and 12.0M (SQLite
//  6.5M and 5.3M of them, the columns' and records' texts most of the rest) and the request's
//  tree 10.1M. Done: the id's object was normalised by the generic rules, which look only at
//  keys and of these drop "materializer_id" and "request_hash", so its normalised text is the
//  other thirteen members' canonical text in sorted order; it is now written from the fields
//  and hashed, and a table test holds it to the object's normalised hash with each field and
//  all at once holding empty text, quotes and backslashes, control characters, non-ASCII, a
//  delete, a NUL, JSON text and names of dropped or secret keys. The rows and their bytes are
//  as before. Instructions at chat130, main / this build: 1,899.3M / 1,890.9M in all (-0.44%);
//  the materialization rows 74.4M / 66.0M; the record 15.4M / 7.1M; consume_rollout_outcome
//  143.9M / 135.5M. Engine CPU a rollout at chat1k, main / this build at once on cores 8 and 9
//  (then swapped, then as at first; the machine at a load of 10-20): 8.02 / 8.26, 8.19 / 8.36,
//  8.18 / 8.09 ms (the change is below the noise of one run); peak RSS 70.7-70.8 / 70.8-71.0
//  MB; 1.97 syncs a step both; workspace.sqlite 109,523 / 109,531 bytes a rollout (the rows
//  carry times). Measured and left: the other hashes go through normalisation that looks
//  deeper than one level. The candidate's and the row's hashes drop or redact members by key
//  at any depth, and the request's ("rollout_request") also drops "context",
//  "submission_mode", usage and every "_path", "_root" and "_dir" key inside the task row and
//  the candidate it carries: a text writer would have to walk the same members, so what is
//  left there is one walk writing both a value's normalised text and its column's text (the
//  same bytes when nothing is dropped); the request's tree itself is built by the dispatch's
//  request body, another module's. The stored outcome of a
//  completed rollout job is parsed again from the job's row at the step that consumes it; to
//  hand it over, the executing step would keep the parsed outcome as a shared immutable value
//  with the job's id and attempt, stale at any other status or attempt of the row (a resumed
//  run finds none and parses the row as today); the batch's outcomes are consumed in place
//  already, but the single rollout's path moves the response into an outcome of the batch's
//  shape, so it would copy the response or its consumer would take the response apart.
//
//  Then the proposer's failure summary, measured first on this session's main (e76bb76): in
//  chat1k's profile split by step it is 13 of 3,271 samples, and it grows from 0.026 to 0.083
//  ms a rollout from chat1k to chat10k, since each round read every example of the run again
//  (its members, the answer buckets, the tallies and a partial sort of every win and loss for
//  the first 80 of each). Done: each candidate's evidence keeps the tally of its own rows
//  (outcomes by candidate id, label and confusion counts, its first 80 wins and losses with
//  their keys and compact rows), made at the first round that reads it; the rows never change,
//  so it is never stale, and a candidate whose rows are made again (a new stamp, or becoming
//  or no longer being the parent) has a new one. A round sums its candidates' tallies and takes
//  the first 80 of their listed wins and losses by the summary's key, then the candidate id and
//  the place within the candidate, which is the order the round's sorted examples give; when
//  two candidates' rows name the same candidate id (their rows would interleave, and so would
//  the order of their reward sums) it reads the whole examples as before. Test: a run of rounds
//  under both literal policies (candidates added with more wins and losses than are listed and
//  tying on their keys, the parent changed, a frame added to the seed, a candidate whose frames
//  name the seed), each round's summary equal to the whole read's and only the changed
//  candidates tallied again. Engine CPU a rollout, main / this build at once on cores 6 and 7
//  (swapped for the second chat1k pair; the machine at a high load from other builds):
//    chat1k:  9.16 / 9.13, 8.87 / 8.92 ms; peak RSS 70.8-71.0 / 71.5-71.8 MB; 1.96-1.97 syncs
//    chat3k:  9.26 / 9.15 ms; peak RSS 122.4 / 122.9 MB; 1.98 syncs a step
//  The change is below what these pairs resolve at chat1k. In a chat1k profile of this build
//  (499 Hz, on core 7 with the test suite running beside it, 3,780 samples) the summary is 11
//  samples against main's 15 of 3,271 (0.29% against 0.46%): the tallies made 1 and their sum
//  none, copying the listed compact rows 7. Left: the round still copies the 80
//  compact wins and 80 losses into its summary (proposer_example_compact was 8 of the 13
//  samples, most of it copying each example's text), and sums the label and confusion counts
//  of every candidate, which with literal answers grows with the run's distinct answers. A
//  candidate that becomes or stops being the parent still has every row copied and its example
//  text written again (with_parent_flag, 6 of round_rows' 30 samples).
//
//  The limit estimate's budget half made from the rows. Measured first (perf at 499 Hz,
//  chat1k, main and this build at once on cores 4 and 5 while the tree built beside them):
//  the kept projection (project_gepa_run_limits_kept) took 37 of main's 4,712 samples, 11 of
//  them the budget limits' input and statuses (budget_limit_engine_input, which copies five
//  texts into every observation of every admission, commit, open reservation and timing and
//  reads each time again in the sort, and limit_statuses_with). The projection now makes the
//  budget limits' statuses straight from the kept rows (budget_limit_statuses): each row's
//  time is read once, a limit's readings hold its sort key, amounts and texts borrowed from
//  the rows for the call, and they are sorted and folded as the whole projection sorts and
//  folds them; nothing is kept between projections, so there is no staleness to judge. A
//  table test drives reservations opening and closing in and out of order, failing, being
//  cancelled and taken up again after a kill, with commits and timings that sort before the
//  others and an unreadable time, and checks the statuses and the snapshot against the whole
//  projection's at a moment after the rows and one among them at every step.
//    chat1k samples: the budget half 11 -> 3 (budget_limit_statuses 2, limit_statuses_with 1),
//             the kept projection 37 -> 28 of 4,712 / 4,630
//    chat1k engine CPU a rollout (at once, cores 4 / 5, the tree building): 8.70 / 8.88 ms,
//             the difference within the noise of the loaded machine; peak RSS 70.7 / 71.1 MB
//    chat10k engine CPU a rollout (at once, cores 4 / 5, the test suite running beside them):
//             10.21 / 10.22 ms; peak RSS 292.6 / 292.8 MB; 2.00 syncs a step
//  Left: the projection still reads every row once a projection (O(rows), now without an
//  allocation an observation). Folding only what changed needs the rows that changed since
//  the last projection: the kept rows are upserted in place and kept in the tables' order,
//  so a kept fold cannot tell a changed commit, admission or timing from an unchanged one
//  without the kept rows' own notes of what they read again, which they do not hand out;
//  and an open reservation's observations move when one before it closes. The kept rows'
//  refresh (read_changed, its timing rows' decoding) is now most of the projection.
//
//  The executed job's outcome write and claim, and the completed job's read measured. Counted
//  first (callgrind, chat130, TAVRO_BENCH_NO_FORK=1, main on core 8 and this build on core
//  9; 1,892.2 M instructions in main's run, 120 rollouts in 14 jobs): the outcome stored under
//  the lease copied every response twice before the payload's text was written (into the
//  stored record, then from it into the object, each copy freed after), and a rollout
//  job claimed inside a step was claimed "leased" and rewritten "running" by a second statement
//  at once, though the two commit together (the proposer job's claim already does both in one).
//  Now the stored object is written from the records without their responses, which are copied
//  once, straight into it (stored_runtime_outcome_json; a table test over every kind, null and
//  odd-typed responses included, checks it against the record's own JSON text and number
//  types), and every job claimed inside a step is claimed running (claim_optimizer_job's
//  `running`, pinned by the test that a claim into running leaves the row a claim and a
//  renewal leave). Outside a step the claim and its keep-alive are still two writes.
//    chat130 instructions: 1,892.2 M -> 1,886.4 M (the outcome's write) -> 1,884.2 M (the
//             claim), -0.42%: end_held_optimizer_job 65.9 -> 60.0 M,
//             begin_pending_optimizer_job 34.2 -> 31.0 M, execute_inline 354.7 -> 346.9 M
//    chat1k engine CPU a rollout (at once, main / this build, cores 8 / 9 then 9 / 8, another
//             lane's build beside them): 8.16 / 7.94 ms and 8.97 / 8.94 ms, within the noise;
//             37.5-37.6 page writes a rollout (47.6 in this build's second run), 109.5 kB
//             of workspace a rollout and peak RSS 71.2-72.1 MB on both; 1,174 or 1,176 syncs
//             in all from run to run on either build (1.97 a step; under strace both make
//             the same 599 syncs of the workspace's log and 562 of the feeds)
//    chat3k engine CPU a rollout (at once, cores 8 / 9): 8.56 / 8.55 ms; 3,289 syncs (1.98 a
//             step), 40.7 / 39.9 page writes a rollout, peak RSS 123.3 / 122.8 MB
//  Measured and not built: handing the completed job's outcome to the next step as a kept
//  value. Its read at that step (optimizer_job_with_only_member, 13.5 M, and
//  StoredRuntimeOutcome::from_json, 3.3 M) is 0.9% of the chat130 run, and a hand-over would
//  save less than that: it would still read the job's status and attempt, and would have to
//  prove that the tree in memory is the one its stored text reads back to (a positive signed
//  integer reads back unsigned, a negative zero may be written as zero) for a resumed run to
//  fold the same outcome, with a second form of the outcome kept apart from the row. Left: the
//  completing step still writes the job's payload, responses included, twice (under the lease,
//  then its summary with the completion) and frees the tree once more; RolloutResponse's
//  reader takes its body by value, so consuming a rollout copies each response again.
//
//  The run's end, measured again before changing it. The profiles of main (chat1k at 499 Hz,
//  chat10k at 97 Hz, split by step) put the end at 0.88 / 0.92 ms of CPU a rollout, the
//  candidate registry's rows 0.31 / 0.48 of it; callgrind of chat1k from the end's step on
//  (main, 2,051 M instructions; SHA-256 runs there without the processor's instructions for it,
//  so its share is overstated) puts the registry at 1,040 M, of it the frames stored again with
//  compacted metadata 520 M: deriving each frame's three events 112 M (their JSON trees 43 M;
//  the first event, the observation, is never written), the seed reward row 86 M, the trace
//  digest's event 83 M, the trace event's update 80 M, the rollout's update 66 M, the frame's
//  own 38 M; the stored frame read and compared 54 M (its scans of both texts for the metadata
//  member 31 M, then the new text's scanned again for the update, 11 M); compacting the frames
//  110 M. A trace of every statement (st1k) gives each frame at the end six: the read of the
//  stored frame, four updates that each change their row, and the trace digest's event, which
//  in the chat cases is always a new row (the compacted trace has no history, so the digest
//  moves from the fifth event to the third; the old row stays, with the full trace's event and
//  substitution stats rows). No update falls back to its upsert. From the score chart on, strace
//  of chat130 shows three syncs (an fsync of the workspace's log, two fdatasyncs at the close)
//  and none of the end's files.
//  Tried: the cache accesses (2,208 rows at chat1k, one statement each, each record made twice
//  from the log) written sixteen a statement with a shared compile-time text of several rows,
//  each record made once. Callgrind, chat1k, record_cache_profile: 100.6 M -> 99.9 M
//  instructions (SQLite's part 66.3 M in 2,209 statements -> 67.7 M in 138; the records made
//  twice 9.5 M -> 6.3 M); chat130: 10.56 M -> 10.60 M (the three statement texts prepared per
//  call cost what the fewer steps save). The end's CPU in two chat1k pairs at once on cores 0
//  and 1 (main / the change): 771.7 / 726.2 ms and 961.0 / 953.8 ms, within the noise. An
//  insert into a table with three indexes costs SQLite about 20 thousand instructions a row
//  either way, so the change went back out; its tests stay (the accesses' rows in the log's
//  order at consecutive rowids for counts 1 to 37, an id given twice, a log stored again, a
//  blank id first, in the middle or near the end leaving no row of the call).
//  Left: what remains is SQLite rewriting rows whose bytes change, each in its own B-tree, at
//  pages scattered by candidate order (persist_frame_metadata grows 0.18 -> 0.29 ms a rollout
//  from 1k to 10k with the tables); the end's step commit spends 0.036 ms a rollout at 1k
//  reading its own log inside sqlite3WalFrames (SQLite reads frames back to checksum them again
//  when a page it spilled from the 16 MB cache mid-transaction is written again), and the 300
//  MB peak at 10k leaves no room for a larger cache. Smaller:
//  passing the new text's metadata member from the stored frame's comparison to the update
//  (about 0.5% of the end's instructions), deriving only the written events (2%). Wall time of
//  the latency case's end outside its CPU (strace -T, main, the machine busy): the close's
//  unlink of the workspace's log 50 ms and of the transition log's 16 ms (this machine's ext4
//  has no journal and mounts with discard, so freeing a file's blocks waits for the discards),
//  the workspace log's fsync 21 ms.
//
//  The steps after a batch: a frame's events and the best-train frontier on a new best.
//  Measured first on main (ce4d51c): callgrind of chat130 1,892.5M instructions, persist_frame
//  253.0M of it for 132 frames, its events' rows 48.6M (six a frame on the chat road, a
//  statement each: 7.65 rollout event statements a rollout at chat1k, the most of any writer);
//  a statement's own cost, apart from its rows' (its cursors on the table and its two indexes,
//  its savepoint, its reset), about 7k instructions. The comparison rows' upserts, the step's
//  largest growth (0.26 ms a rollout at chat10k, about 20 us a row), are SQLite's B-tree work:
//  for a new row the upsert runs the insert's own bytecode (one seek of the key for the
//  conflict, the three index inserts, the three foreign key probes), so plain inserts would
//  save nothing, and which pages a call touches is fixed by the rows and their rowids. The
//  optimizer jobs' rows (three a frame) cost about 89k instructions each, most of it in the
//  kept queue counts' temporary triggers.
//  Done: (1) the writer of several rows a statement that the comparison rows used is now one
//  template over a table's columns, parameters and conflict clause (sixteen a statement, the
//  rest in eight, four, two and one), and a frame's events go through it: six events are two
//  statements instead of six, in their order, so they take the rowids one statement an event
//  gave them. A table test writes frames of 1, 2, 4, 5, 8, 16, 17 and 33 events and checks
//  every column and rowid against the events' records written one statement each. (2) A call
//  whose changed candidates rise above the stored best places the best-train cells from the
//  stored ones: the highest changed score is the run's best (an unchanged candidate's vectors
//  are at most the stored best), its holders' cells are written in candidate order and every
//  other cell and membership link deleted after them, as the rebuild does, without the query
//  over every vector of the run twice. The whole rebuild is left for a lineage change, a run
//  without cells, the best's last holder falling and a candidate with two vectors at the best.
//  A table test (one candidate above the best, two at a new best with one of them a member
//  before and one below it, a member above the best it shared) checks the cells and links
//  against a whole projection and the new cells' rowids, and passes on main's rebuild too.
//  chat130 and chat1k runs store the same rollout_events, pareto_comparisons, frontier_cells,
//  score_vectors and scores rows as main's, rowids included (times and run paths masked); the
//  other tables differ between two runs of main in the same rows.
//  Figures. callgrind chat130: 1,892.5M -> 1,885.7M (persist_frame 253.0M -> 246.9M, (1)
//  alone 1,886.5M). Engine CPU a rollout, main / this build at once on cores 4 and 5 (the
//  second pair swapped, the test suite or other lanes beside them):
//    chat1k:  8.57 / 8.46 ((1) alone), 8.46 / 8.32
//    chat3k:  8.02 / 7.83
//    chat10k: 9.80 / 9.84 (swapped)
//  Page writes (37.5-37.6, 40.8 / 41.1 and 64.0 / 65.0 a rollout, 992.0 / 992.8 kB),
//  workspace.sqlite (109.5 kB a rollout at chat1k, 130.6 at chat10k), syncs a step (1.97, 1.98,
//  2.00) and peak RSS (71.2 / 71.3, 122.9 / 123.1, 295.3 / 295.3 MB) as before: the cuts, 2.4%
//  of persist_frame's instructions, are inside what these pairs tell apart.
//  The candidate registry benchmark's new case, a new candidate above the best among 200
//  stored a call, CPU medians of 5, main's projection / this one at once, then swapped: 20.5 /
//  20.8 and 21.0 / 19.6 ms, inside the noise of a call that writes 400 comparisons.
//  Left: the comparison rows and the frame rows, whose cost is the layout's pages; the jobs'
//  counting triggers; every comparable vector (0.03 ms a rollout at chat10k) and best-train cell
//  (0.02) read again at each changed candidate, which kept values could spare with a stated
//  rule for a rollback or another writer of those rows.
//
//  The proposer round's read models that grew with the run. Measured first (main's profiles of
//  chat1k at 499 Hz and chat10k at 97 Hz, ms a rollout): the chat proposer's round
//  (cached_prepared_call) 0.60 at 1k and 0.81 at 10k, materialize_workspace 0.32 -> 0.44. Of
//  what grew, three read models walked every example of the run for a few of them: the repair
//  hints looked up "is_parent" in every row (json_member 0.002 -> 0.029) to keep the parent's,
//  the reflector input read every row's reward after its twenty wins and losses were full, and
//  the manifest's warnings lowered a copy of every text before asking whether it was long enough
//  to count. And each read model of a round (the examples, the failure summary, the row count,
//  the prompt's context, the reflective frames, the warnings) called the keep's round again,
//  which wrote the round key and looked every candidate up by id (ProposerEvidenceKeep::round
//  0.080 -> 0.113 inclusive). Now the keep remembers what the call that put its held rows
//  together named of the round (workspace, heldout split, reflection pool, policy model, target
//  modules, parent id, the candidates' ids and stamps, in order) and hands a call that names
//  the same round those rows and their evidence without a walk; the staleness rule is the
//  round's own: any of those names differing goes through `round` as before. The repair hints
//  of a round with a keep read the parent candidates' rows alone, sorted as the examples hold
//  them (a row says it is the parent's exactly when it is one of a parent candidate's, and the
//  examples are all rows stably sorted, so the same rows come in the same order); the reflector
//  input stops at its twentieth win and loss; the warnings' walk of cited examples stops once
//  both kinds are cited and a text is lowered only when its trimmed length counts. A table
//  test changes each name the held rows depend on, one at a time with every stamp the same,
//  and checks that the call gets the rows, rollout rows and reflective frames a round without
//  a keep reads; the failure summary's table of rounds checks the repair hints against the
//  whole read too. (A first try read each example's members for the warnings in one walk of
//  its object: the walk of twenty members cost what the three lookups did, and was dropped.)
//    chat1k samples (perf at 499 Hz, main and this build at once on cores 6 / 7, 1,008
//             rollouts, ms a rollout): the round 0.596 -> 0.517, materialize_workspace 0.336 ->
//             0.276, round_rows 0.093 -> 0.066, the warnings 0.022 -> 0.004, the reflector input
//             0.038 -> 0.020, the repair hints 0.008 -> 0.004 (differences of 0.01 are noise)
//    chat10k samples (perf at 97 Hz, at once on cores 6 / 7 while the tree built beside them,
//             of the build before the frames' evidence came from the held rows and before the
//             warnings' last form): the round 0.856 -> 0.755, materialize_workspace 0.456 ->
//             0.392, the repair hints 0.036 -> 0.013, round_rows 0.161 -> 0.120, the prompt's
//             context 0.030 -> 0.007, the reflector input 0.033 -> 0.024
//    engine CPU a rollout (at once, cores 6 / 7): chat1k 6.41 / 6.75 and, cores swapped,
//             7.26 / 7.25 ms, within the noise; chat10k (the test suite running beside them)
//             9.70 / 9.86 ms, peak RSS 296.4 / 295.9 MB, 2.00 syncs a step; under perf 10.26 /
//             10.00 ms, peak RSS 296.1 / 297.1 MB
//  Left: the failure summary still copies its 160 compact rows into the summary each round
//  (entries_json 0.04 at 10k) and the file prints them again: written from texts kept with
//  each tally's entries, its readers (the metadata and the warnings read only its counts and
//  confusions) would not need the copies. The chat road reads back the workspace files it has
//  just written to pack the prompt (read_file, is_valid_utf8). The warnings and the failure
//  summary's merge still walk every example or every candidate's entries each round. The
//  request cache's keep_item_chunks hashes every chunk of the chained lists at each store
//  (0.046 at 10k); a kept chain of the last store's chunks would hash only the new ones but
//  holds a copy of the lists (about a megabyte at 10k) against the memory goal. The request
//  plan's digests hash the whole trace reference list after the candidates for each of the
//  keys (chained_digest 0.05 -> 0.10): it follows the parent's part, which changes, so kept
//  hash states cannot cover it. A candidate that becomes or stops being the parent still has
//  its rows copied, its texts written and its failure tally made again.
//
//  Then chat10k's peak RSS again (main at ce4d51c: 299.1-302.1 MB in five runs this morning,
//  against the 300 MB goal). Measured first: the RSS sampled every 0.2 s beside the step
//  timeline; glibc's counters (mallinfo2) and the workspace connection's page cache
//  (sqlite3_db_status) printed after every step by a build kept apart; the process's mappings
//  every 2 s; heaptrack (TAVRO_BENCH_NO_FORK=1) of chat10k. What the figures say:
//  - Nearly all of the RSS is the main heap (brk): the -shm mappings are 32 kB each (about
//    0.5 MB for the three databases: workspace, request cache, transitions), nothing else is
//    mapped apart (0.1 MB), the second thread's arena is under 2 MB. The workspace
//    connection's page cache is full at its 16 MB cap (17.3 MB with its headers) from about
//    step 500 on, its statements 1.2 MB.
//  - The heap in use grows through the whole loop, 48 MB at step 500, 110 at 2,000, 216 at
//    4,500 (about 21 kB a rollout), and the RSS with it to about 253 MB. When the run enters
//    heldout and lets go of the proposer rounds' keep, the heap in use falls to 156 MB, but the
//    heap stays 252 MB (96 MB of it free, in pieces).
//  - The peak is set by the heldout group's finishing step and the end after it: that step
//    grows the heap 252.4 -> 292.6 MB with 78.1 MB of it free (its top free block 14.0 -> 47.1
//    MB: the save's changes text and SQLite's row of it find no room in the pieces); the RSS
//    goes 260 -> 293 there and the end takes it to 295-296 (one run also had a single 0.2 s
//    sample at 301 MB in the loop, at a whole cursor save of a full-train group finish).
//  - Live at the heap's peak (236.2 MB, at such a whole save, 337.8 MB RSS under the profiler),
//    by the nearest frame of ours: the planner's kept candidate texts 58.9 MB
//    (candidate_texts_by_frames 55.8: the canonical texts 25.0, the generic-normalised ones
//    20.7), the candidates' frames 24.9 (made by the copy of the active evaluation the
//    finishers take), the whole save's text 20.9 and SQLite's rows and page caches (about 38
//    in SQLite's own allocations), the kept candidate summaries 14.0, the proposer evidence
//    (ProposerEvidenceKeep, inclusive) 23.7, the usage ledger 7.6, the state machine's history
//    7.9, the cache's access log 4.7, the cursor's list texts 4.4, the candidate registry 8.7
//    (inclusive), the kept candidate evidence with its failure tallies 2.2, the request cache's
//    kept request objects 1.1.
//  Tried, each a pair at once on cores 2 and 3 (main / the build), none kept:
//    the heldout finish moving the frames out of the run's evaluation instead of copying them
//              (14 MB held twice until the save): 299.1 / 299.5 MB, 10.38 / 10.41 ms a rollout,
//              the same RSS curve: the copy's freed pieces were taken again before the save;
//    malloc_trim(0) once, when the rounds' keep goes at heldout: the RSS 253 -> 195 MB there,
//              but the heldout rollouts touch the pages again (257 MB before the finish) and
//              the peak 300.3 / 295.9 MB, 9.49 / 9.45 ms a rollout;
//    malloc_trim(0) once, just before the heldout group's save: that step 260 -> 280 MB
//              instead of -> 293, but the end takes it to 295 either way: 299.5 / 299.4 MB,
//              9.48 / 9.39 ms a rollout.
//  Not met: 270 MB (the goal of 300 is met by a margin of 0-1 MB only). What would move it is
//  the live set that grows with the run, the heap's 216 MB in use at the loop's end: above
//  all the planner's kept candidate texts (59 MB, the canonical and normalised texts nearly
//  the same bytes twice) and the proposer evidence (24 MB), both the proposer's; then the
//  candidates' frames and summaries, which the rows need. With less live at the loop's end
//  the heldout save and the end would find the heap's top free instead of growing it.
//
//  The session's figures, main (ce4d51c with its cases' directories removed at the end,
//  a394774) against every lane above merged (29151ed): four runs at once on cores 4, 6, 8 and
//  10, each chat1k then chat10k, the machine otherwise idle. chat1k 8.21 / 8.40 -> 8.06 / 8.03
//  ms of CPU a rollout (the kernel's part 1.89 / 1.94 -> 1.79 / 1.89); chat10k 9.91 / 9.79 ->
//  9.80 / 9.61 ms; chat10k against chat1k 1.21 / 1.17 -> 1.22 / 1.20; chat10k peak RSS 295.8 /
//  295.9 -> 297.9 / 296.3 MB; the end's CPU at chat10k 10.49 / 10.29 -> 10.96 / 10.75 s (not
//  explained); syncs 1.96-2.00 a step, workspace.sqlite 109.6 / 130.7 kB a rollout with no free
//  pages and the request cache 10.0 / 8.5 kB a rollout in both. The ratio moved with the
//  machine, not the code: the same protocol gave 1.43-1.49 for ce4d51c the day before, and
//  ce4d51c's own binary (each case removing its directory) beside a394774 gave 1.20 / 1.12 and
//  1.10 / 1.19 the same hour, so removing the directories at the end moves no figure here.
//  Latency case, one at a time on core 4, alternating, four each: overhead over the peers
//  40.9 / 37.0 / 31.6 / 33.5% -> 37.1 / 33.1 / 31.0 / 37.5%, the end 107-135 ms wall in both;
//  strace -T of the end: the workspace log's unlink at the close 22 ms (this machine mounts with
//  discard), its syncfs 20 ms and fsync 14 ms. Peak memory: a fixed mmap threshold (glibc's
//  tunable, the allocator of the whole process) takes chat10k's peak from 295.7 to 279.5 MB at
//  1 MB and 276.9 MB at 256 kB, for 10% and 14% more CPU (7.85 -> 8.65 / 8.99 ms, three at once
//  on cores 12-14, a build with lanes a, c and e merged): not taken.
//
//  Then the kernel's part of the engine's CPU on the chat road, measured first on main (dd8449b):
//  perf at 499 Hz with kernel and user stacks (dwarf) of chat1k on core 6 while other lanes
//  built beside it (14.0 ms a rollout under perf, 2.46 of it the kernel's), strace -f of
//  chat130 split by thread and by file. Of the engine's 7,653 samples 1,477 are the kernel's:
//    the step's two syncs          373  syncfs 234 (the block device's metadata written 108,
//                                       waits on the flusher's writing of the files 75, the
//                                       disk's flush 31), the log's fsync 139 (its pages 82,
//                                       its inode 21, its buffers 15, the flush 19)
//    SQLite's log and file         410  pwrite 300 (the commits' frames 158, a third of it new
//                                       page cache folios and buffer heads of a log growing,
//                                       the copies at a step's start 64, during waits 41), pread
//                                       110 (the copies' reads of the log, pages not in the cache)
//    the trace files               100  the temporary's create 33 (the inode bitmap scanned past
//                                       recently freed inodes 23), the rename 29, stats 10
//    page faults                    96  fresh heap 22, the -shm mappings written again after a
//                                       sync wrote them out 17, SQLite's cache filling
//    HTTP to the peers              82  connect 17, close 15, poll 12, send 11, the multi
//                                       handle's socketpair 6, socket 5
//    the feeds' appends             45; thread starts 36 (clone3 30); the logs' unlinks at the
//                                       close 18; the disk budget's walks 13 and the end's
//                                       storage report's 21; the proposer's workspace files
//                                       about 70 (of materialize_workspace's 240)
//  So the kernel's part is the stored layout's bytes and its syncs: what is ours and avoidable
//  is small. Done: the step's sync of the workspace's log (and a copied file's sync) is a sync
//  of its data (fdatasync), as SQLite syncs its own log and file: the bytes and the length a
//  reader after a crash needs, without an inode written synchronously for the new modification
//  time of a log written over in place (the next step's syncfs writes that inode with the
//  others). The syncs a step, their order and the kill and resume tests are as before (the
//  test binaries' durable-call counting sees fdatasync as it sees fsync). Figures, main / this
//  build at once on cores 6 / 7 (the machine at a load of about 20, other lanes building):
//    chat1k:          13.44 / 13.52 ms a rollout, the kernel's part 2.37 / 2.59 ms, 1.97 syncs
//                     a step, peak RSS 72.4 / 72.1 MB
//    chat1k, perf at 999 Hz (frame pointers): 14.27 / 14.04 ms, the kernel's part 2.51 / 2.58;
//                     of 15,753 / 15,427 samples the log's sync 331 / 359 (its inode 57 / 0),
//                     the syncfs 519 / 527
//    chat10k:         17.67 / 17.61 ms a rollout, the kernel's part 3.04 / 3.04 ms, 2.00 syncs
//                     a step, peak RSS 293.5 / 295.3 MB, workspace.sqlite 130.7 kB a rollout
//    chat1k:          cores swapped (main on 7): 14.06 / 13.78 ms, the kernel's part 2.38 / 2.44
//  A file of 4 MB with 37 pages written over in place and then synced, 300 times, on core 7
//  (twice each): 359 and 325 us of system CPU a sync with fsync, 309 and 264 with fdatasync;
//  2.49 and 1.95 against 2.36 and 1.53 ms of wall, about 0.03 ms of CPU a rollout on the
//  chat road (0.5-0.6 steps a rollout).
//  The inode's write is gone from the log's sync; what the pairs show beside it is the noise of
//  a loaded machine (the disk's flush alone moved by 37 samples). Measured and left: the trace
//  file linked in unnamed (O_TMPFILE, then linkat) would spare the rename, but takes the
//  durable-call points the kill tests step through (they count renames) and needs a second
//  road where the name is taken; the request cache measures its three files by name (6 stats)
//  twice a store; the disk budget's walk stats every file of the run every 10 s (rollout_traces
//  alone holds a file a rollout), exact only by a stat of each; each HTTP call opens a
//  connection and a multi handle with its socketpair, which only a kept handle would spare;
//  the rollout batch starts its workers' threads for each batch; the -shm pages' write faults
//  after each syncfs, and the heap's pages given back and faulted in again (glibc's trimming),
//  are each about 0.3-0.5% of the engine's samples.
//
//  Then where the latency case's wall time between the peers goes, measured on main (dd8449b)
//  before changing anything. The timeline (TAVRO_BENCH_TIMELINE=1) now gives each step's syncs
//  with their wall time and the peers' busy time in it, and splits the wall time outside the
//  peers into the opening, the steps that waited on a peer, the other steps and the end (each as
//  CPU, syncs and the rest); the engine is main's. Four runs, one at a time on core 10, main's
//  binary (/work/wt/base-bench) and this build alternating, the machine loaded by the other
//  lanes' builds (load 14-16 on 15 cores): overhead over the peers 119.2 / 92.0 / 101.2 / 112.2%
//  (a sync 15.6 / 8.8 / 12.4 / 14.7 ms, the end 478 / 442 / 241 / 293 ms) against 93.2 / 80.4 /
//  92.8 / 95.1% (10.9 / 7.9 / 10.2 / 10.5 ms, the end 217 / 219 / 239 / 285 ms); 1.97 syncs a
//  step in all eight. The same engine both ways: the spread is the loaded disk's. This build's
//  four, in ms outside the peers (of it CPU / syncs / the rest):
//    the opening:              59-94 (44-55 / 12-42, four syncs / 1-7)
//    the 7 steps that waited:  217-298 (244-265, most of it the rollout workers' beside the
//                              peers / 74-130, 14 syncs / below zero)
//    the 27 other steps:       967-1,208 (522-585 / 412-650, 52 syncs / 17-41); of them the 11
//                              steps after the batches 634-710 (389-452 / 190-300)
//    the end:                  217-285 (124-182 / 55-71, three syncs / 30-38, the logs' removal)
//  So on this disk the other steps' 52 syncs are the largest part, their CPU next (the steps
//  after the batches: perf at 999 Hz with dwarf stacks split at the step marks, one run of main:
//  the new frames' rows 34% of those steps' samples, the three job rows a frame 10% of it, the
//  frames' trace files 5%; the rows are the layout's), then the end. The end by the same
//  profile (261 ms wall): the finish step's CPU to 125 ms (the run result: the
//  candidate registry's rows stored again with compacted metadata about 70 ms, the feed
//  normalised 11 ms), its two syncs to 165 ms, the logs' copy into their files (15 ms of CPU)
//  and its syncfs to 218 ms, the context's release with both closes and their logs' removal to
//  261 ms. Measured and not built:
//  - the log's sync of a step's commit run on a thread while the next step computes: the next
//    step may write nothing outside the workspace's log before that sync ends, since its feed
//    lines or transition rows made durable before the commit of the step before would leave the
//    feeds two steps ahead of the workspace after a power loss (the repeat of the first lost
//    step settles the held lines at its commit, so the second's events would be written twice),
//    and a wait copy or a step-start copy would put into the file pages of a commit not yet
//    durable. The overlap ends at the next step's first feed line or file: strace of main's run
//    puts it 0.45 ms after the sync's end at least, 1.8 ms at the median and under 4.2 ms in
//    three steps of four (34 steps), so about 60 ms a run at most, for a thread, a barrier in
//    every writer of a file and the sync's error answered by the next step;
//  - merging a step's two syncs: the feeds and the transition log must be durable before the
//    workspace's commit (it records their lines and step), and that commit before the log's copy
//    into the file, so neither the feeds' sync with the next step's nor the finish step's commit
//    with the close's sync is sound;
//  - one fsync a file instead of the step's syncfs: under this load main's 34 syncfs calls took
//    9.4 ms each and its 39 log fsyncs 6.2 ms (a syncfs waits for the neighbours' dirty pages
//    too), but the steps write two feeds and the transition log's log at least, so three to five
//    calls a step, over the limit of two. In a loop on this disk (the same load), after an
//    append of 5 and of 100 frames: fsync 0.85 and 3.73 ms, syncfs 1.31 and 5.74 ms (medians);
//  - overlapping CPU with CPU: the engine, its rollout workers, the wait's copy thread and the
//    fakes (its children) share the pinned core, so only waits on the disk or a peer overlap.
//  Left: the goal of 25% needs less of the other steps' syncs (8-12 ms each here, which the
//  neighbours' writing sets more than the engine's) and of their CPU (mostly the rows the layout
//  fixes); then the end's registry rewrite and the logs' removal (a 25 MB log's discards).
//
//  Then SQLite's statements a rollout, measured first on main (dd8449b): a trace of every
//  statement (sqlite3_trace_v2's profile events, each statement's thread CPU time and VM steps
//  counted by its text, from a preloaded library, so main's binary ran unchanged; chat1k in
//  process on core 12, the machine at a load of 15-20, 14.45 ms of CPU a rollout under the
//  trace) counts 92.4 statements a rollout over the workspace, the request cache and the
//  transition log, 4.59 ms a rollout of their time. The largest, ms a rollout (a rollout's
//  count): the workspace's commit 0.70 (0.85); the frame's three optimizer jobs 0.240 (3.31,
//  73 us each); the frame's events 0.20 + 0.10 (1.10 + 2.21); the whole optimizer job read by
//  its id 0.155 (0.57, 272 us each: the proposer job's row and its payload's overflow pages,
//  about four reads a proposer job); the request cache's and the transition log's commits 0.15
//  and 0.12; the scores 0.117 (2.21); the evidence frames 0.108 (2.24); the transition log's
//  inserts 0.092 (4.12) and its read of the entity's last state before each 0.036 (4.16); the
//  event stream's rows 0.086 (4.30); the proposer job's claim 0.086 (0.13, 634 us each: it
//  rewrites the whole row). Why a job row is dear (callgrind of a script writing 3,000 job rows
//  in one transaction into a copy of a chat130 workspace, instructions a row): 59k without the
//  kept queue counts' triggers, 124k with them, 98k with them when their WHEN finds no kept
//  run. The fixed part is the statement journal: a statement that fires a trigger may abort
//  after it wrote (the foreign key on run_id is checked at its end), so SQLite copies every page
//  it changes that the step changed before into a journal of its own, in memory (temp_store =
//  MEMORY) chunk by chunk, each chunk allocated and freed through SQLite's counted allocator
//  (sqlite3OsWrite from sqlite3PagerWrite, 28,384 calls at chat130). Three rows a statement:
//  98k a row with the triggers; 66k without them (a statement of several rows keeps the
//  journal too); the trigger's two additions (status and kind) as one statement: 7.4k less.
//  Done: (1) a frame's three jobs are one statement (upsert_optimizer_jobs_tx, up to four jobs
//  a statement, the run id bound once; the one-job statement's text is the old one); (2) the
//  kept counts' insert and update triggers of a table counted by several columns (the optimizer
//  jobs, the rollout jobs, the runtime effects) add to all its groupings in one statement. A
//  table test writes 1 to 13 jobs (passed and failed, payloads as values and as texts, a job
//  stored before among them) and checks every column and rowid against one statement a job,
//  and that a payload that is not an object's anywhere writes none of them; the kept counts'
//  tests check (2). Tried and dropped: a frame's two evidence frames as one statement: at
//  chat130 upsert_evidence_frame_tx 18.9M -> 20.0M instructions (their rows carry the evidence
//  twice, which a statement of several rows copies through its registers), so they went back.
//  Rows (times and run paths masked): at chat1k every table that two runs of main store alike
//  (22 of 47; the others carry wall seconds and ids made from them) is alike in this build's
//  run beside main's, rowids included, and at chat130 24 of 47 are; every table has the same
//  row count (in some pairs the event stream has one or two limit estimate events more or
//  fewer, which the wall clock decides), and the frames' jobs and every job's rowid are the
//  same. Figures. callgrind chat130 (in process, core 13): 1,870.1M -> 1,864.3M (1) ->
//  1,861.3M (1) and (2), -0.47%; write_frame_jobs 40.8M -> 34.2M (103k -> 86k a job row),
//  persist_frame 247.0M -> 240.7M, SQLite's own code 373.3M -> 369.2M.
//  Statements a rollout at chat1k (the trace, (1) alone): 92.4 -> 90.2. Engine CPU a rollout
//  at chat1k, main / this build at once on cores 12 and 13 (the tests or other lanes' builds
//  beside them, load 13-20): (1) 14.25 / 13.83 (main on 13), (1) and (2) 12.64 / 12.93,
//  15.00 / 14.68 (main on 13) and 15.17 / 15.19: within the noise of this machine; 1.97 syncs a
//  step, 109.6 kB of workspace a rollout, 72.0-74.0 MB peak RSS in both. Left: the proposer job
//  read whole by its id about four times (a kept row would need a rule for its claim, payload and
//  completion writes, each another step's); its claim and payload writes rewriting the whole row;
//  each frame read back from sensor_frames about three times (3.44 a rollout); the statement
//  journals of the other statements that fire triggers (a frame's annotation, verifier job,
//  subagent invocation, rollout job and evidence frames, one table each, so one statement each);
//  the transition log's last-state read before each insert; the event stream's one statement an
//  event.
//
//  Our own code, malloc and JSON on the chat road, measured first on main (dd8449b): perf of
//  chat1k at 499 Hz on core 8 (14.5 ms of CPU a rollout under the profiler, the machine at a
//  load of about 20 from other lanes' builds; 7,808 of the 9,123 samples the engine's) and
//  callgrind of chat130 (TAVRO_BENCH_NO_FORK=1, main on core 8 beside this build on core 9:
//  1,870.2 M instructions). The leads named before are each small, as shares of chat1k's
//  samples: recover_and_claim 0.62% (most of it the claimed rollout job's payload parsed whole:
//  moved_job 13.6 of its 16.8 M in chat130, the expired leases' query 1.0 M), reading the
//  rollout answer at consumption (RolloutResponse::from_value 0.46%, with its caller's copy of
//  the answer and the copy's release 12.2 M in chat130 with the executing step's read), the
//  chat evidence's packing 0.27%, the failure summary's copied rows (entries_json) 0.20%,
//  keep_item_chunks 0.10%, every read_file 0.22%. The large inclusive costs of ours are the
//  writers of SQLite rows (persist_entry 13.9%, the step's commit 11.3%, the end's artifact
//  files 5.9%); the largest self cost of ours is freeing JSON trees (json_value::destroy
//  1.9%), and the tree copies (74.8 M in chat130) spread over more than 25 callers, none above
//  0.3%. Done: the chat evidence's packing measured each file three times (is_valid_utf8, a
//  count of its code points, and utf8_prefix decoding code point by code point to its cut);
//  one walk that passes over ASCII eight bytes at a time now gives the validity, the count and
//  the cut (pack_chat_evidence 6.67 -> 2.90 M in chat130's 12 rounds, the chat road
//  run_deepseek_chat_proposer 74.59 -> 70.83 M). Tests put the cut at each place against the
//  eight-byte runs (inside a run, at its end, after two-, three- and four-byte code points, a
//  text of exactly the cap) and an invalid byte inside a run, at a file's end and past the
//  budget. Tried and dropped: a reader of a kept rollout answer that makes the cleaned copy in
//  one depth-bounded walk instead of copying it whole, walking it for its depth and again for
//  its null members (the copy the consuming step and the executing step each make). In
//  callgrind it cost what it saved (consume_rollout_outcome 135.56 -> 136.13 M made by
//  inserting, 135.68 M made in place; rollout_outcome_from_value 8.26 -> 8.65 / 8.30 M): a
//  map's own copy takes its nodes in order without comparing keys or rebalancing, which
//  pays for the two walks over a 900-byte answer. chat130 and its rows (sensor frames,
//  evaluation cache, materializations, rollout events, scores) were the same as main's with
//  times masked; the jobs' rows differ between two runs of main as much as against this one.
//  Figures, engine CPU a rollout at chat1k, main / this build at once beside other lanes'
//  builds: 14.72 / 14.53 ms on cores 8 / 9, then 10.27 / 11.33 ms on cores 9 / 8 as the load
//  fell during the run; main beside itself on cores 8 / 9 read 14.52 / 14.47 ms. The change is
//  below what the pairs resolve. 1.97 syncs a step, 109.6 kB of workspace a rollout and peak RSS
//  72.0-73.0 MB in all. chat130 instructions at once on cores 8 / 9: 1,870.6 M -> 1,865.4 M
//  (main's three runs 1,869.7-1,870.6 M; the packing's 3.8 M is the change). Left, each below a
//  percent: the claim of a rollout job parses its whole payload, which the planning step wrote
//  (optimizer_job_from_row 32.2 M in chat130, 1.0% of chat1k's samples; a kept copy of the
//  tree would cost most of what the parse does), the codec writes a JsonObjectText member into
//  a tree by parsing its text (15.2 M of JsonObjectText::value's 19.1 M), the failure summary
//  still copies its 160 rows a round, and the text of a written workspace file is still read
//  back to pack it (read_file, 0.7 M a run in chat130).
//
//  chat10k's peak RSS once more, from the heap's big allocations (main at dd8449b). Measured
//  first: the RSS of the bench's run sampled every 0.2 s (main alone on core 4, the tree
//  building beside it: 297.9 and 298.7 MB) rises with the loop to 255-259 MB, jumps 33-37 MB
//  at the heldout group's finish, stays there (292-295) through the end, falls to 244 MB near
//  the close and takes 27 MB for the last cursor save. Heaptrack of chat3k (main, 87.8 MB of
//  heap at its peak): the planner's kept candidate texts 17.5 (all of it their texts' one
//  reservation each), SQLite 24.4, the proposer evidence keep 8.9, frame copies 9.0 (7.6 of
//  them the finishers' copy of the active evaluation, most of it metadata text). Then every
//  allocation of 4 MB or more logged with its stack and time (an LD_PRELOAD wrapper of malloc
//  and realloc, chat10k in-process): each whole cursor save reserved its record's text at the
//  snapshot's length and 512 bytes, and the record's usage and metadata (before and after the
//  snapshot, by key) are longer, so the text was copied into one twice its size while both
//  were held: 4.6 -> 9.3 MB at earlier whole saves, 9.4 -> 18.8 MB at the heldout
//  group's save and at the last one, beside SQLite's 18.8 MB row. At the heldout group's save
//  the cursor first writes its changes (22.6 MB, more than the whole 9.4 MB snapshot, since
//  the finish changes every heldout candidate's item and the evaluation), which the store
//  refuses for outgrowing the chain's base, then saves whole.
//  Done: (1) the record's text is reserved at its size (CheckpointRecord::to_json_text_writing
//  writes the members before and after the snapshot apart first, then the text once); a table
//  test (long usage, long metadata, both, with a long and an empty snapshot) checks the bytes
//  against the record's canonical text and that the text is never regrown (on main's code it
//  fails, 525 -> 576, 5,533 -> 10,586, 10,086 -> 20,170 bytes). (2) JsonObjectText shares its
//  text between copies (immutable once made, the empty object one shared text), so a frame
//  copied into a round's evidence rows or a finisher's evaluation holds its metadata once; a
//  test checks that copies and assignments share the bytes and keep them after the original
//  goes, and that equal texts made apart still compare equal.
//  Figures, main / this build at once (the machine at a load of 12-20 from other lanes' builds):
//    (2) alone, cores 4 / 5:    peak RSS 295.4 / 293.7 MB, 17.73 / 17.90 ms CPU a rollout (the
//                                same RSS curve: within the noise)
//    (1) and (2), cores 4 / 5:  peak RSS 298.0 / 284.5 MB, 18.64 / 18.63 ms a rollout; the RSS
//                                at the loop's end 258.6 / 258.4, after the heldout group's
//                                finish and through the end 292-294 / 278-279 MB
//    swapped, cores 5 / 4:      peak RSS 297.9 / 285.1 MB, 15.48 / 16.05 ms a rollout
//    chat1k, cores 4 / 5:       11.83 / 11.45 ms a rollout, peak RSS 71.9 / 71.9 MB
//  chat10k: 2.00 syncs a step, workspace.sqlite 130.8 kB and the request cache 8.5 kB a rollout
//  in every run; chat1k 1.97 syncs and 109.6 kB in both. Not met: 280 MB (284.5-285.1 here).
//  Left: the heldout group's save still takes 15-32 MB at the heap's top (the refused 22.6 MB
//  changes text, then the whole text and SQLite's row of it); telling the cursor how many bytes
//  the store's chain has room for before it writes the changes would spare the refused text,
//  with the same rows stored. The end reads the 24 MB event feed whole to normalise it
//  (normalize_event_feed's read_file). The planner's canonical and normalised texts (25.0 and
//  20.7 MB at 10k) both stay: every round hands each candidate's canonical object to the
//  workspace and its normalised one to the request cache, both stored INSERT OR IGNORE with
//  their texts bound, so keeping the normalised text as the canonical one with its cut spans
//  needs both stores to take an object already stored without its text (a kept set of digests
//  committed, never stale since no writer deletes objects) and the cache's whole-text readers
//  (whole_of_stored, a digest not given) to make the text from the canonical one.
//
//  Then the refused changes at the heldout group's save, which the paragraph above left. The
//  store's refusal of changes its chain has no room for is now a question a saver asks first
//  (checkpoint_changes_may_fit, the same conditions record_checkpoint_changes refuses on, from
//  the chain it keeps, without the database), and the cursor asks it with the length its
//  changes' text would have, before the lists' changes are written; a save refused so goes
//  whole as before, with the same rows. A table test holds the answer to the store's decision
//  at the lengths around the base's room and for each other reason to refuse; a build that
//  printed every save whose written changes differ in length from the one asked with printed
//  none in the release tests and a chat1k run, whose checkpoint rows are main's. chat10k, the
//  merged lanes / this build at once on cores 4 / 6, the machine otherwise idle: peak RSS
//  285.1 / 284.3 MB, 14.85 / 15.04 ms a rollout: within a megabyte, so after the lanes above
//  the refused text no longer set the peak; what sets it now was not measured (candidates: the
//  end's event feed read whole, the last whole save).
//  The session's figures, main (dd8449b) against every lane merged (3e71dc8): four runs at
//  once on cores 4, 6, 8 and 10, each chat1k then chat10k, the machine otherwise idle (this
//  machine, fresh today, runs every case about a quarter slower than yesterday's): chat1k
//  10.37 / 10.95 -> 10.02 / 10.83 ms of CPU a rollout (the kernel's part 1.68 / 1.85 -> 1.71 /
//  1.90); chat10k 13.45 / 13.39 -> 13.46 / 13.60 ms; chat10k against chat1k 1.30 / 1.22 ->
//  1.34 / 1.26; chat10k peak RSS 298.0 / 293.2 -> 284.7 / 284.0 MB; the end's CPU at chat10k
//  13.8 / 12.3 -> 13.4 / 14.4 s; syncs 1.97 / 2.00 a step, workspace.sqlite 109.6 / 130.7 kB a
//  rollout with no free pages and the request cache 10.0 / 8.5 kB a rollout in all.
//  Latency case, one run at a time on core 10, main and this session's head (8cc8f23)
//  alternating, four each, the machine idle: overhead over the peers 58.7 / 55.6 / 50.9 / 50.1%
//  -> 50.9 / 53.1 / 49.5 / 49.7%, a sync 2.2-4.1 ms in both, the engine's CPU 818-889 ms ->
//  781-869 ms a run. Outside the peers' 1.82 s of a run the engine's CPU is now nearly all of the
//  wall (0.79 of 0.91 s in the last run), the syncs 0.19 s overlapping part of it: the 25% goal
//  needs the engine's CPU of the steps after each batch about halved on this machine.
//
//  Then the run's end once more (main at d2ea071). Measured first: perf at 499 Hz (dwarf) of
//  main's chat1k on core 2, the machine loaded by the other lanes' builds (the end 1,550 ms of
//  CPU; 732 of the engine's samples from the finishing step's first on): the finishing step
//  510, of it the registry 310 (its frames' rows 234: persist_frame_metadata 188, which is the
//  trace events' updates 37, the trace digest events' upserts 30, the seed rewards 36, the
//  rollouts 25, the frames 13 and the events derived 29; the stored frames read back 22; the
//  frames compacted 25; the file's text and writes about 50), the feed normalised 55, the
//  storage report 29, the cache profile's rows 28, the state history 24, the event stream 22,
//  the usage ledger 14, the last cursor save 8; after it the step's commit 54, the close's log
//  copy 42, the context's release 43 and the tidying's free-page reclaim 40 and unused-object
//  sweep 30. SQLite's own code is 316 of the 732, its reads of pages not in its cache 100 (68
//  of them the frames' old rows, 29 the close's copy). callgrind of chat130 (in process, core
//  3): finalize_completed_gepa_run 256.8 M instructions, the registry 120.1 M, its rows 63.5 M,
//  the feed 33.7 M. Why the end cannot be halved with the same rows: a frame's rollout trace
//  (most of its metadata) is stored nine times over in four tables (the frame's text; the seed
//  reward's metadata and record; the rollout's metadata and record; the trace event's payload,
//  event and record, which holds both again), and the end's compacted metadata replaces every
//  one of them: SQLite reads the old overflow chains to compare and to free them, writes the
//  new cells, and the commit, the close's copy and the reclaim of the freed pages follow. That
//  work is the stored layout's; what our code adds around it is small, and the lead's ideas
//  measure so: one statement for many frames would spare the statements' own start and end
//  (sqlite3VdbeHalt 7 samples under the rows), not their pages; skipping the read-back of each
//  stored frame would spare at most its 22 samples, and the read-back is what tells a frame
//  whose other members changed (it then needs its scores, evidence and jobs written) from one
//  whose metadata alone did, so it stays; the registry's texts and the file's pretty text, and
//  the frames' compacted metadata, are each made once already. Halving the end needs a change
//  of what is stored (the compacted form at a frame's first write, or rows that do not carry
//  the trace again), which this work may not make.
//  The same split at chat10k (perf at 97 Hz, main alone on core 2; 1,389 of the engine's samples
//  from the finishing step's first on, the end 15.4 s of CPU): the finishing step 1,043, of it
//  the registry 711 (its frames' rows 554: the trace events' updates 83, the trace digest
//  events' upserts 77, the seed rewards 77, the events derived 76, the rollouts 63, the frames
//  36, the read-back 55; the frames compacted 56), the feed 96, the cache profile's rows 55, the
//  state history 45, the event stream 41, the storage report 33; after it the commit 78, the
//  close's copy 63, the free-page reclaim 89, the unused-object sweep 91 (its scan of every
//  job's payload and every checkpoint's text), the context's release 29; SQLite's own 721, its
//  page reads 152.
//  Done: (1) the feed's readers (the end's normalisation and the replay) read the feed a chunk
//  of 64 kB at a time instead of whole (kEventFeedReadChunk): the same lines, blank-line and
//  carriage-return rules, line numbers in a line's error, a torn last line refused as before,
//  a feed that cannot be read failing before any output is made. A table test puts lines
//  across the chunks' ends (a line feed as a chunk's last and first byte, a line longer than
//  two chunks, "\r\n" split between chunks, blank lines across a boundary, a last line without
//  a line feed), a torn last line past the first chunk and a directory as the feed; the error
//  texts are main's (checked against main's module). Both kept chat130 feeds normalised by the
//  new reader give the bytes of the whole-file walk. A 24 MB feed normalised alone: max RSS
//  29.6 -> 5.9 MB. (2) A frame whose metadata alone changed has its events made past the
//  observation (rollout_event_rows_after_observation): the end made every frame's observation
//  event (its value's tree, summary, id and texts; the trees were most of the events' making)
//  only to drop it, its row standing as it was. The rows test checks the events past the
//  observation against the whole list's for every kind of trace. The kept chat130 workspaces,
//  main against this build, hold the same rows with the same row ids in sensor_frames,
//  rollouts, rollout_events, candidate_seed_rewards, candidates, scores and rollout_jobs (every
//  column but the times), and the same registry file but for the trace files' digests, which
//  follow the run directory's name, as between two runs of main.
//  Figures, main / this build at once on cores 2 / 3 (the machine loaded by the other lanes):
//    (1) chat1k:   the end 1,524.4 / 1,524.0 ms of CPU, 12.35 / 12.04 ms a rollout; cores
//              swapped 1,419.1 / 1,420.7 ms, 11.16 / 11.32 ms; peak RSS 71.6-72.1 MB
//    (1) chat10k:  the end 16.23 / 16.60 s, 15.37 / 15.47 ms a rollout, peak RSS 286.0 / 284.0 MB,
//              2.00 syncs a step, workspace.sqlite 130.8 kB a rollout with no free pages
//    (1), (2) chat1k:  the end 1,569.5 / 1,503.9 ms, 11.20 / 11.41 ms a rollout; cores swapped
//              1,458.0 / 1,227.8 ms, 11.86 / 11.81 ms; 1.97 syncs a step, 109.6 kB of
//              workspace a rollout, peak RSS 71.7-72.1 MB
//    (1), (2) chat10k: the end 15.46 / 14.45 s, 14.88 / 14.77 ms a rollout, peak RSS 284.8 /
//              284.1 MB, 2.00 syncs a step, 130.8 kB of workspace a rollout; cores swapped
//              15.76 / 14.72 s, 14.84 / 14.61 ms, 284.3 / 283.5 MB
//    callgrind chat130 (in process, cores 2 / 3 at once): normalize_event_feed 33.70 -> 33.81 M;
//              with (2) finalize_completed_gepa_run 256.8 -> 249.7 M (-2.7%), the frames' rows
//              at the end (persist_frame_metadata) 53.4 -> 46.4 M, the whole run 1,855.4 ->
//              1,847.9 M
//  So the end's CPU at chat10k falls by about 6.5% in both pairs (at chat1k inside what the
//  pairs resolve), and chat10k's peak is not set by the feed's read: (1) takes the feed's whole
//  text (24 MB at chat10k) out of the end's transients, not the peak. Not met: the end halved
//  (see above).
//  Left, each under 7% of the end: the unused-object sweep's scan of every job's payload with
//  instr and of every checkpoint's references (91 samples at chat10k); the trace digest event's
//  upsert a frame, a new row in a primary key of hashed ids (77); the feed's lines parsed as
//  trees (34 of its 55 samples at chat1k); the cache accesses' and the event stream's rows one
//  statement a row; and the state history written whole at the end.
//
//  Then a new frame's rows and the step's commit, measured first on main (d2ea071): callgrind
//  of chat130 in process (TAVRO_BENCH_NO_FORK=1, core 4, 1,855.7M instructions, 132 frames
//  written): persist_frame 240.5M (1.82M a frame), its SQLite statements about 160M of it and
//  our own records and texts about 60M (rollout_event_rows 20.5M, SensorDerivedRecords 21.1M,
//  the scores' records 5.8M); the commit's write of the log (sqlite3BtreeCommitPhaseOne) 59.0M,
//  47M of it SQLite's checksums of 10,050 frames; reading each frame back (stored_frame) only
//  7.6M. Inside the statements the dear part was the statement journal: every statement that
//  fires a trigger (the kept counts' on the job, rollout job, annotation, evidence, verifier
//  and subagent rows: nine of a frame's rows) or writes several rows copies the old content of
//  each page it changes into a journal of its own, and with temp_store = MEMORY SQLite cuts
//  each such page into five pieces of 1 kB, each allocated and freed through its counted
//  allocator (sqlite3PagerWrite 32.9M, sqlite3VdbeCloseStatement 11.6M). A program inserting
//  1,000 evidence_frames rows one a statement into a copy of a chat130 workspace (instructions a
//  row): 41.5k without the trigger, 66.7k with it and no kept run, 81.8k with the kept run;
//  with temp_store = FILE, where SQLite keeps the first 64 kB of the journal in one piece,
//  41.5k / 52.6k / 63.2k. Done: (1) the workspace's temporary store is in files, and the file
//  layer keeps a statement journal that outgrows SQLite's 64 kB in memory, in blocks of 64 kB,
//  instead of the temporary file SQLite would move it to, which the store's MEMORY setting was
//  there to avoid (the compaction's VACUUM puts the connection's own setting back after it);
//  (2) the transition log checks its metadata text for UTF-8 without making a repaired copy to
//  compare (metadata_text was 9.0M of the log's 31.0M); (3) that journal lets go of its blocks
//  past a write at its start (SQLite starts it over there only once no savepoint is open, and
//  reads nothing past it again): held to the transaction's end as a file's bytes, the largest
//  statement's journal of a step stayed on the heap (chat10k, at once on cores 4 / 5, main /
//  (1) and (2): peak RSS 283.8 / 286.4 MB; main / (1) to (3): 284.6 / 284.9 MB). A table test
//  runs a statement that fails at its last row, a savepoint rolled back, one released, and a
//  short statement that fails after a long one, the long ones past 64 kB, and checks every row
//  and that no temporary file was opened: with the layer's journal off it fails on the file,
//  with its read shifted by 4 kB or its start-over dropping the record just written, on the
//  rows. No stored byte changes: the same tables are alike beside main's rows (times and
//  run paths masked) as between two runs of main (29 of 54 at chat130), every table's row count
//  the same. strace of chat130 and of chat1k (main / this build at once on cores 4 / 5) opens
//  no temporary file in either (10,654 / 10,649 opens in all), 604 / 604 fdatasync calls, the
//  bytes written a rollout 651.8-653.6k in every pair of the runs below.
//  Figures (of (1) and (2); with (3) 1,818.1M and persist_frame 215.6M). callgrind chat130:
//  1,855.7M -> 1,818.5M (-2.0%); persist_frame 240.5M -> 216.1M (-10.1%, 1.82M -> 1.64M a frame),
//  write_frame_jobs 34.2M -> 30.4M, RowBinder::run 197.8M -> 174.9M, sqlite3_step 439.1M -> 410.3M,
//  persist_candidate_snapshot_at 335.6M -> 310.3M, the transition log's transition_in_table 31.0M
//  -> 24.4M; the commit 59.0M -> 58.9M (its frames are the pages the step changed). Engine CPU a
//  rollout at chat1k, main / this build at once (the other lanes building beside them, load 12-20):
//  cores 4 / 5 11.79 / 11.73 ms, 5 / 4 12.37 / 12.39, 4 / 5 12.33 / 12.17; the kernel's part
//  1.99-2.12 / 2.00-2.28 ms; 1.97 syncs a step, 109.6 kB of workspace a rollout and peak RSS
//  71.3-72.1 MB in all. Latency case, one run at a time on core 4, main and this build alternating,
//  four each: overhead 124.0 / 102.4 / 110.0 / 134.7% -> 95.0 / 97.5 / 115.3 / 72.4% (the disk
//  loaded by the builds beside it), the engine's CPU 946-1,016 -> 932-969 ms a run, 1.97 syncs a
//  step (these and the last two chat1k pairs of (1) and (2), the first pair of (1) alone). chat10k
//  of (1) to (3), main / this build at once: cores 4 / 5 14.21 / 14.06 ms a rollout, 5 / 4 14.46 /
//  13.82 ms; the kernel's part 2.20-2.26 / 2.15-2.21 ms; peak RSS 284.6 / 284.9 and 284.9 / 284.3
//  MB; 2.00 syncs a step, 130.7 kB of workspace and 8.5 kB of request cache a rollout in all.
//  Not met: a third of the frame's rows and the commit (a tenth of persist_frame, nothing of the
//  commit). Left: the rows' cost is now mostly SQLite's own per row (each of a frame's 15
//  statements 40-230k instructions: the b-tree inserts of a row and its indexes, page splits of
//  rows of 1-3 kB, the kept counts' trigger programs at 10k a row) and the log's frames of the
//  pages they change; what would move it is fewer statements, e.g. a step's new frames written
//  table by table, several rows a statement (the rowids would be the same, since each table's rows
//  keep their order), which the evidence frames' try above found dearer for large rows. Our own
//  part (about 60M of 216M: the events' rows, the derived records built as JSON trees and then
//  written) could be written as text straight from the frame. Measured and left as small: each
//  frame read back to compare (stored_frame 7.6M of chat130), the transition log's read of an
//  entity's last state (select_latest 3.4M of its 24.4M), the event stream's rows (24.3M, 25k of
//  SQLite's an event).
//
//  Then the proposer's steps on the chat road, measured first on main (d2ea071, its binary
//  /work/wt/final-bench): perf of chat1k at 499 Hz with dwarf stacks on core 9 (6,586 of the
//  engine's samples, 13.4 ms of CPU a rollout under the profiler) and callgrind of chat130
//  (TAVRO_BENCH_NO_FORK=1, core 8: 1,855.4 M instructions). Inclusive shares of chat1k's samples:
//  advance_generation_start 6.32%, of it plan_proposer_runtime_job 4.92% (candidate_texts 3.39%, of
//  that candidate_texts_by_frames 3.07%; the four chained digests 0.32%, the request's four writes
//  0.23%, kept_input 0.17%, build_request 0.15%), select_best_train_candidate 0.41%, transition_run
//  0.41%, the cursor's save 0.38%; execute_planned_proposer_dispatch 5.56%, of it
//  run_deepseek_chat_proposer 5.03% (materialize_workspace 2.88%: the documents' files 0.79%, the
//  leak guard's scan 0.43%, the failure summary 0.41%, the reflector input 0.35%; kept_round_rows
//  0.87%; the HTTP exchange 0.30%; the packing and its manifest 0.41%); consume_proposer_outcome
//  0.70%. The job's reads and claim are small on this road: optimizer_job_without_members 0.62% and
//  recover_and_claim 0.61% with the rollout jobs' beside the proposer's, the proposer's own claim
//  0.18%. In chat130 candidate_texts_by_frames was 62.0 M of the plan's 169.3 M: 5 changed
//  candidates, 100 frames of which 62 converted and 38 taken from the kept texts. Each frame taken
//  was still written whole (its metadata, most of its bytes, copied into a growing text and
//  compared) and had its tree less the metadata built to list its number types; a converted one had
//  that tree built, then its whole tree.
//  Done: (1) a frame's text is written with its metadata as an empty object (the text its read-back
//  check decodes, which was written for that anyway) and compared with the kept text before, at and
//  after the metadata's place (MetadataPlace); only a frame converted again has its whole text put
//  together, once, at its size. (2) The number types compared are only those the text leaves open
//  (put_open_number_types): the members held as JSON values (usage, side information, failure
//  details, the scores' metadata). A typed member's are fixed by its type and its text (a float's
//  sign is written, a non-finite float is null, counts are unsigned) and the text fixes how many
//  numbers each member holds, so the comparison decides as the whole tree's list did, and only a
//  converted frame builds a tree. The texts, digests and rows are the same bytes: the table test of
//  in-place changes gains a metadata, a member before it and one after it changed at the same
//  length, and a failure detail and a side information count made signed integers with the same
//  text (each fails when the code leaves out the middle comparison, the details or the side
//  information), and chat130's candidate objects, candidates, sensor frames, evaluation cache,
//  evidence frames and proposer jobs' payloads are main's with paths, digests and times masked.
//  Figures. callgrind chat130 at once (main on core 8, this build on core 9): 1,855.39 M ->
//  1,849.47 M (1) -> 1,846.65 M ((1) and (2)), -0.47%; candidate_texts_by_frames 62.02 -> 55.77 ->
//  53.35 M (-14%), plan_proposer_runtime_job 169.28 -> 163.08 -> 160.62 M (-5.1%),
//  advance_generation_start 183.98 -> 175.32 M. perf of chat1k at once (main on core 8, (1) on core
//  9): candidate_texts_by_frames 3.10 -> 2.75% of the engine's samples, the plan 4.92 -> 4.47%.
//  Engine CPU a rollout, main / this build at once (other lanes building, and this lane's tests on
//  other cores during the last two): chat1k (1) 12.07 / 12.32 ms (cores 8 / 9) and 11.92 / 11.96 (9
//  / 8); (1) and (2) 11.03 / 11.06 (8 / 9) and 10.30 / 10.82 (9 / 8); chat3k 11.98 / 11.94 (8 / 9):
//  the change is below what the pairs resolve. 1.97 syncs a step at chat1k and 1.98 at chat3k,
//  109.6 and 111.4 kB of workspace a rollout, peak RSS 71-72 MB and, at chat3k, 124.0 / 123.5 MB.
//  Tried and dropped: a converted frame's tree made from its rest's tree (built for the number
//  types) and its metadata's, which spared converting the rest twice; (2) builds no rest tree.
//  Not met: a third of the proposer steps' CPU; these two take 8.7 M instructions of chat130's
//  generation start (184 M) and dispatch (77 M) together, about 3%. Left: the converted frames' own
//  cost, about half of candidate_texts_by_frames (the metadata's tree read from its text, its
//  normalised text written from the tree and the tree freed): a normalised text made from the
//  canonical text by a walk of the text with the generic rules' key tests would spare the tree but
//  the read-back check and the summary still read it; the four chained digests hash from the first
//  changed candidate on, and the parent's new minibatch frames change an early candidate every
//  round; the proposer job's payload is parsed again when pending and when completed (a kept parse
//  needs a rule over the claim, outcome and completion writes, another step's each); its claim
//  rewrites the whole record because the lease id and times change its size; materialize's
//  documents are written, read back and scanned each round; select_best_train_candidate walks every
//  candidate's frames each round.
//
//  Then the finishing steps around the rows and the cursor (lane e of this session), measured
//  first on main (d2ea071's binary): perf of chat1k at 499 Hz (dwarf) on core 11 while the other
//  lanes built beside it (load 20-30; 11.31 ms of CPU a rollout under perf, 4,802 of the 6,614
//  samples the engine's) and callgrind of chat130 (TAVRO_BENCH_NO_FORK=1, 1,855.3 M). In the
//  engine's samples the finishers (finalize_active_rollout_evaluation) are 1,119 (23.3%), of them
//  persist_frame 690 (14.4%, lane b's) and 429 (8.9%) outside it:
//    the snapshot's candidate-level work  219  refresh_projections 75 (candidate_score_groups 25,
//                                              half of it each written group's every score parsed
//                                              again; place_train_frontier 13, the comparisons'
//                                              upserts 12, the vectors 7), persist_entry's own
//                                              rows 65 (RowBinder::run 21, stored_frame's read-back
//                                              11), entry_beside's frame texts 14,
//                                              candidate_item_text 55 (the kept summary's seed
//                                              reward texts 50, of them the artifact metadata
//                                              projections 24)
//    the run machine's transitions         68  record_state_transition's rendered run facts (the
//                                              budget ledger snapshot and the kept counts read at
//                                              each transition; 154 samples in all transitions)
//    the cursor's persist in the finishers 65  (persist_gepa_run_state in all: 356,
//                                              save_gepa_cursor 178 of them, the limit estimate 86,
//                                              the evaluation's text 39)
//    the rest                                  compare_candidates_on_covered_rows 15, FinishGuard's
//                                              events and transitions 18, the copy of the active
//                                              evaluation (active_evaluation_of) 5, the parent's
//                                              snapshot read (candidate_snapshot_tx) 3
//  So the ideas named for this lane are each small here: the evaluation's copy is 0.10% of the
//  engine in CPU (its cost is memory), the parent's read 0.06%, the read-back of stored frames
//  0.23% and the item text written a second time by the cursor's save (canonical_text_with) under
//  0.1%. In callgrind the summary's digest is 15.7 of candidate_item_text's 46.1 M (valgrind runs
//  no SHA instructions; perf does not see it). Tried and dropped: the seed reward rows kept with
//  each kept summary (where each row lies in its text, and the ids of the frames it was made
//  from), so that a summary made again after the candidate gained frames writes only the new
//  frames' rows and merges them after the kept ones they tie with (a table test of appends that
//  sort before, between and after, repeats, new labels, a reordered or shorter list and a group
//  of scores held the texts to candidate_seed_rewards'). callgrind chat130: the seed texts 26.3 ->
//  12.7 M (each of the run's 132 frames' rows made once), the run 1,855.3 -> 1,842.0 M; chat1k,
//  main / the build at once on cores 10 / 11: 10.93 / 10.87 ms of CPU a rollout, 1.97 syncs a
//  step, 109.6 kB of workspace a rollout, peak RSS 71.5 / 72.0 MB; chat130's candidates, candidate
//  objects and seed reward rows (ids and times masked) the same as main's. It is not sound:
//  RunStateRecordsTest.RepeatedSavesStoreWhatAFreshConversionStores changes a frame of a candidate
//  in place through mutable_at (its reward, its metadata), which the frame ids cannot see, and an
//  exact rule needs a stamp per frame or each frame's row inputs kept beside it (about 1 kB a
//  frame, some 12 MB at chat10k against the 300 MB goal). Even exact it spares only the rows of
//  frames a finish did not add: at chat1k the summaries made by the parent reference's finish are
//  12 samples, the full-train finish's 18, the heldout finish's 20. Nothing of this lane changed
//  a stored byte; chat10k was not run (no change to measure). Left: a stamp per frame (the
//  candidate's frames a marked list, which needs marked_list.hpp in the records' layer below
//  run/): then the seed rows, the frames' canonical texts a snapshot makes for the candidate's row
//  (entry_beside) and the read-back of frames a snapshot of this process stored could be kept by
//  the frame's stamp, exactly; the rendered run facts read again at each run transition of a step;
//  candidate_score_groups parsing a written group's every score again (the parent's reference
//  group grows with the run); the goal of a third off the finishing steps outside persist_frame
//  (429 samples) is not met: what is left of them is mostly rows the stored layout holds.
//
//  Then the step that consumes a rollout batch's outcomes. Measured first on main (d2ea071):
//  callgrind of chat130 (in process, core 7) puts consume_completed_runtime_job at 190.8M of
//  1,855.2M, consume_rollout_outcome 135.5M of it (materialization rows 66.0M, the trace file
//  23.5M, the frame 16.7M, the lifecycle events 10.4M, tree frees 6.5M), the cursor's save 32.7M;
//  most of an outcome's consumption reads only the outcome, its candidate and row. Done: (1) that
//  part (the response read, the frame with its objectives aligned, the trace file's pretty text,
//  both records and, (2), their rows' texts, now made apart from the rows' writes) is one
//  function, prepare_rollout_outcome; the step that runs a batch job calls it for each answer as
//  the dispatching thread collects it (GepaRuntimeExecutor::collected_rollout), while the other
//  rollouts are out, and hands the values to the consuming step in the run context
//  (prepared_rollouts, by the job's id; dropped once the job is consumed, replaced when another
//  runs, never stored). (3) The consumption takes a value only when its candidate, stage,
//  example, cache key and hit, reward, row, candidate value and response are those it folds,
//  type for type and bit for bit (same_value: a signed and an unsigned count, a whole float and
//  an integer, -0.0 and 0 differ), else makes it itself by the same function, so a resumed run,
//  which has none, writes the same files, rows and events. Tests: answers whose values change
//  type when read back give the same frame, trace text, records and row texts made ahead from
//  the live answer as made from the stored one; a table of values made from another candidate
//  value, row, cache key, cache hit, answer, reward or count type is passed over and one made
//  from the same parts is taken (its marked trace text lands in the file). Tried and dropped:
//  reading each answer back from its canonical text before making its value (exact by
//  construction, 7.7M at chat130) instead of comparing types. chat130 runs of main and this
//  build at once store the same materializations, evaluation cache, scores, rollout events and
//  trace files (ports and the run directory masked) and the same events in the same order; the
//  sensor frames' rows differ only where a trace file's digest covers the container's port, the
//  other tables as two runs of main do. Instructions at chat130:
//  1,855.2M -> 1,869.7M in all (+0.8%); consume_completed_runtime_job 190.8M -> 123.5M (-35%),
//  consume_rollout_outcome 135.5M -> 57.7M (-57%); collect_rollout_result 45.9M -> 128.8M (the
//  values 82.3M); the kept values' release 9.0M in the consuming step. Latency case, one run at a
//  time on core 6, main and this build alternating, four each, CPU of the steps after the batches
//  of 36, 36 and 48 rollouts: 29.2 / 41.6 / 51.5, 31.8 / 29.7 / 42.2, 40.9 / 43.7 / 50.7, 42.9 /
//  38.1 / 46.3 ms -> 24.7 / 27.4 / 40.5, 27.9 / 18.0 / 28.8, 23.8 / 28.8 / 34.5, 21.2 / 28.2 /
//  32.2 ms, but the steps that run them 37-69 -> 58-113 ms; overhead over the peers 71.7 / 85.9
//  / 95.1 / 82.1% -> 70.2 / 66.0 / 89.9 / 77.8% (a sync 6.4-11.6 ms, the machine loaded by
//  other lanes' builds), the engine's CPU 0.80-0.88 -> 0.84-0.97 s a run. On one core the bench's
//  threads and the fake container share it, so what moves to the running step is not hidden;
//  three runs of each on cores 6 and 7 together (taskset -c 6,7) were too noisy to tell.
//  chat1k, main / this build at once on cores 6 and 7: 11.34 / 11.63 (the first commit), 11.02
//  / 11.25 (swapped), 11.72 / 11.81 ms of CPU a rollout (the kernel's part 1.83 / 1.70, 1.83 /
//  1.76, 2.10 / 1.93: the trace file is one write now); peak RSS 71.7-71.8 / 72.1-72.4 MB,
//  1.97 syncs a step and 109.6 kB of workspace a rollout in all. Not met: the consuming step
//  halved (about a third less), nor any gain in the run's CPU on the chat road, whose rollouts
//  take no time to hide under. Left: the parts made again for every outcome of one candidate
//  (its value's hash, its prompt assertions, the lever manifest, about 7M at chat130) and the
//  materialization's request built again though the dispatch built the same body with other
//  metadata (10.8M); the kept values' release and the three lifecycle events (8.6M) in the
//  consuming step, its cursor save (34M), and the trace files' open, write and rename.
//
//  Not merged: the made-ahead consumption above. With it in the session's merge, main
//  (d2ea071) / the merge at once on cores 4 and 6, 8 and 10, the machine otherwise idle: chat1k
//  11.10 / 11.26 and 11.07 / 11.21 ms of CPU a rollout; the latency case, unpinned, main and
//  the merge alternating, five each: overhead over the peers 54.4 / 53.0 / 49.6 / 51.7 / 54.9%
//  against 50.6 / 54.4 / 54.8 / 51.4 / 58.5%, the engine's CPU 0.78-0.89 against 0.88-0.99 s a
//  run. The work it moves ahead does not hide where the benchmark's rollouts take no time and,
//  with 50 ms rollouts, the dispatching thread's share of it costs more than the consuming step
//  saves; so the consumption keeps one road.
//
//  Two measurements of the lead's. (1) The whole build with link-time optimization
//  (CMAKE_INTERPROCEDURAL_OPTIMIZATION): callgrind of chat130 1,855.2 M -> 1,892.8 M
//  instructions (+2.0%, more inlined and larger code), chat1k at once on cores 12 / 13 with the
//  lanes building 11.64 / 11.91 ms a rollout: not taken. (2) What grows from a thousand
//  rollouts to ten thousand: perf of main's binary (dwarf stacks), chat1k at 499 Hz on core 14
//  and chat10k at 99 Hz on core 13 at once, the lanes building: 13.42 -> 15.47 ms of CPU a
//  rollout under the profiler. Of the 2.05 ms more, by inclusive samples: the projections'
//  refresh 0.17 -> 0.79 ms (the comparison rows' upserts 0.02 -> 0.43, the train frontier's
//  placement 0.01 -> 0.14), since each new candidate is compared with every stored one; the
//  step start's copy of the workspace's log into its file 0.21 -> 0.51 ms and SQLite's index
//  descents 0.47 -> 0.88 ms, since an insert into a larger index changes more distinct pages
//  (page writes 43.9 -> 67.6 a rollout, 612 -> 999 kB); the rest spread. Both are the stored
//  layout's: the comparisons by its pairs, the pages by its indexes.
//  The session's figures, main (d2ea071, /work/wt/final-bench's build) against lanes a, b, d and
//  e merged: callgrind of chat130 1,855.2 M -> 1,802.2 M instructions (-2.9%); chat1k, four runs
//  at once on cores 4, 6, 8 and 10, the machine otherwise idle: 11.39 / 11.28 -> 11.07 / 11.29 ms
//  of CPU a rollout (the kernel's part 1.74 / 1.73 -> 1.65 / 1.76), the end's CPU 1.41 / 1.46 ->
//  1.32 / 1.45 s, 1.97 syncs a step, peak RSS 71.4-72.2 MB; chat10k (the same protocol, lane c
//  in the merge, which does not touch the end): 14.67 / 14.64 -> 14.76 / 14.71 ms, the end's CPU
//  16.07 / 15.51 -> 14.99 / 14.97 s, peak RSS 285.1 / 284.0 -> 285.3 / 284.4 MB, 2.00 syncs a
//  step, workspace.sqlite 130.7 kB and the request cache 8.5 kB a rollout with no free pages in
//  all; the latency case unpinned, alternating, five each: 55.2 / 48.5 / 51.8 / 53.1 / 49.3% ->
//  51.8 / 52.9 / 47.6 / 50.7 / 48.3%, the engine's CPU 0.78-0.90 -> 0.79-0.85 s a run.
//
//  Then what two changes of what the run stores would give, measured with a build made for it
//  and not kept: (1) each frame's rows written from the start as the run's end leaves them (the
//  frame with its metadata compacted, so the end finds every frame stored and rewrites none), and
//  (2) none of the rows derived from each frame (its trace annotation, evidence frames, verifier
//  job, subagent invocation and their three jobs). Neither keeps the stored content: (1) drops
//  the events the whole trace gives and the compacted one does not, which the end leaves beside
//  the others, and (2) drops rows. Main (6c6f82c) and the build, four runs at once on cores 4, 6,
//  8 and 10, the machine otherwise idle:
//    chat1k, main / (1) / (2) / both: 11.63 / 10.76 / 10.62 / 10.10 ms of CPU a rollout (the
//              kernel's part 1.92 / 1.71 / 1.79 / 1.50), the end's CPU 1.47 / 0.80 / 1.33 /
//              0.81 s, page writes 43.4 / 21.4 / 32.6 / 13.1 a rollout, workspace.sqlite 109.6 /
//              102.5 / 91.4 / 84.2 kB a rollout
//    chat10k, main / (1) / both (three at once): 15.44 / 14.50 / 13.58 ms a rollout (against
//              chat1k's of the same build 1.33 / 1.35 / 1.34), the end's CPU 14.2 / 7.8 / 9.5 s,
//              page writes 68.4 / 50.4 / 40.3 a rollout, workspace.sqlite 130.7 / 123.7 / 105.9
//              kB a rollout, peak RSS 283.8 / 284.3 / 284.1 MB, 2.00 syncs a step in all
//    latency, unpinned, main and both alternating, four each: overhead over the peers 66.7 /
//              60.6 / 68.1 / 67.1% against 52.3 / 60.2 / 54.3 / 54.8%, 7.8-8.9 against 6.7-7.6 ms
//              of CPU a rollout
//  So the two together take about an eighth off the CPU at either size and leave the growth
//  from a thousand rollouts to ten thousand as it is (the comparisons' pairs and the indexes'
//  depth, above); the rest of the engine's CPU is spread over its steps, each of which persists
//  the cursor and commits its rows, and none of these goals (5 ms a rollout, 1.3 times, 25%)
//  is within reach of the stored rows alone. Alone on core 4, main's chat1k took 10.41 ms a
//  rollout, 1.78 of them in the kernel, its end 1.22 s of CPU, 43.2 page writes a rollout.
// Usage: bench_serial_run_bench [path/to/fake_task_container.py] [case...]
//   cases: small, 36x24, medium, large, latency, growth, chat130, chat1k, chat3k, chat10k
//   (default: all but chat10k, which runs for an hour or more); growth:N runs the growth
//   case for N generations (growth:30 is about 1,000 rollouts). A growth case run after 36x24
//   prints its CPU per rollout against the 36x24 case's, a chat case after chat1k against
//   chat1k's.
//   TAVRO_BENCH_TIMELINE=1 prints each engine step's start, length, CPU, syncs, the peers' busy
//   time in it, the rollouts the fake received during it and the first event it wrote, then the
//   wall time outside the peers by part (the opening, the steps that waited on a peer, the
//   others, the end), to see where the wall time goes (=all prints every event of a step).
//   TAVRO_BENCH_NO_FORK=1 runs the cases in this process (for a heap profiler; the peak RSS
//   printed is then the largest so far); TAVRO_BENCH_KEEP=1 keeps each run's directory
//   (otherwise they are removed once every case has run).
//   TAVRO_BENCH_FRAMES=1 prints the workspace log's frames per rollout by the table or index
//   that owns each page (dbstat, looked at every few steps), by quarter of the run, and the
//   log's copies into the file by owner (bench/frame_trace.hpp; it adds a reading connection).
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/fakes/fake_task_container_process.hpp"
#include "bench_support.hpp"
#include "fake_run_config.hpp"
#include "frame_trace.hpp"
#include "sync_counters.hpp"
#include "tavro_gepa/proposer/run_proposer.hpp"
#include "tavro_gepa/proposer/scripted_backend.hpp"
#include "tavro_gepa/run/run_driver.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"

using bench::g_sync_nanoseconds;
using bench::g_syncs;

namespace {
std::atomic<std::uint64_t> g_page_writes{0};
std::atomic<std::uint64_t> g_page_bytes{0};
}  // namespace

// Counting wrapper: the executable's definition takes the place of libc's for SQLite too.
extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buffer,
                                                                   size_t count, off64_t offset) {
  static const auto next = bench::real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  g_page_writes.fetch_add(1, std::memory_order_relaxed);
  g_page_bytes.fetch_add(count, std::memory_order_relaxed);
  bench::FrameTrace::instance().note_write(fd, buffer, count, offset);
  return next(fd, buffer, count, offset);
}

using namespace tavro_optimizer_platform;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path default_script() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path().parent_path() / "tests" / "fakes" /
         "fake_task_container.py";
}

// The fake chat server beside the fake task container's script.
std::filesystem::path chat_script(const std::filesystem::path& container_script) {
  return container_script.parent_path() / "fake_chat_server.py";
}

// Bytes of every regular file under dir.
std::uint64_t tree_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  return total;
}

// Bytes of the named database file and its log under dir, wherever it lies.
std::uint64_t database_bytes(const std::filesystem::path& dir, const std::string& name) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file == name || file == name + "-wal") total += entry.file_size(ec);
  }
  return total;
}

Json proposal(std::string text) {
  return Json{{"proposal_type", "parent_variation"},
              {"rationale", "benchmark"},
              {"proposed_payload", {{"system_prompt", std::move(text)}}}};
}

struct Case {
  const char* name;
  int train_rows;
  int heldout_rows;
  int generations;
  double rollout_ms;
  int proposer_ms;
  // Every proposal that scores as well as its parent is accepted, so each generation evaluates
  // a new candidate on the whole sets.
  bool accept_equal = false;
  // The proposer is the chat-completions road against the fake chat server (its workspace
  // materialized, the request built, cached and sent, the answer read), every proposal a new
  // text; otherwise a scripted proposer answers in the engine's process.
  bool chat = false;
};

// The peers' share of the critical path: the time the fake spent in at least one rollout (each
// POST /rollout holds it for its latency from its arrival; overlapping rollouts count once) and
// the proposer rounds, read back from the run's job telemetry.
double peer_seconds(const Case& c, const std::vector<Json>& rollouts,
                    const std::filesystem::path& feed) {
  std::vector<double> arrivals;
  for (const Json& request : rollouts)
    arrivals.push_back(request["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  double total = 0.0;
  double busy_until = -1.0;
  for (double at : arrivals) {
    const double end = at + c.rollout_ms / 1000.0;
    total += end - std::max(at, busy_until);
    busy_until = end;
  }
  std::ifstream in(feed);
  for (std::string line; std::getline(in, line);) {
    auto event = parse_json(line);
    if (event && (*event)["type"] == "runtime.job.completed" &&
        (*event)["fields"].value("runtime_kind", "") == "proposer")
      total += c.proposer_ms / 1000.0;
  }
  return total;
}

// CPU seconds (user and system) this process has used so far, all its threads included.
double timeval_seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime);
}

// Of `cpu_seconds`, the time spent in the kernel: the engine's system calls and the writing out
// of dirty pages they start (a sync writes out what the kernel's own threads have not yet).
double kernel_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_stime);
}

// Bytes this process handed to write calls of any kind ("wchar" of /proc/self/io).
std::uint64_t bytes_written() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

struct DatabaseSize {
  std::uint64_t file_bytes = 0;
  std::int64_t pages = 0;
  std::int64_t free_pages = 0;
};

// The finished run's workspace database: its file (and log) bytes and its free-page share.
DatabaseSize database_size(const std::filesystem::path& dir) {
  DatabaseSize out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename() != "workspace.sqlite") continue;
    for (const char* suffix : {"", "-wal"}) {
      const auto size = std::filesystem::file_size(entry.path().string() + suffix, ec);
      if (!ec) out.file_bytes += size;
    }
    auto connection = must(SqliteConnection::open(entry.path()));
    auto scalar = [&](std::string_view sql) {
      auto statement = must(connection.prepare(sql));
      return must(statement.step()) ? statement.column_int64(0).value_or(0) : 0;
    };
    out.pages = scalar("PRAGMA page_count");
    out.free_pages = scalar("PRAGMA freelist_count");
    break;
  }
  return out;
}

// The peak resident set of this process so far, in MB.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// When a step started, on the monotonic clock (the fake's rollout arrivals use the same one)
// and on the wall clock (the feed's event stamps).
struct StepMark {
  double monotonic = 0.0;
  double wall = 0.0;
  double cpu = 0.0;
  std::uint64_t syncs = 0;
  double sync_seconds = 0.0;
  static StepMark now();
};

// Seconds since the epoch of a feed stamp ("2026-12-17T07:26:30.977064575Z"), or -1.
double stamp_seconds(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return -1.0;
  double fraction = 0.0;
  if (*rest == '.') fraction = std::atof(rest);
  return double(::timegm(&tm)) + fraction;
}

StepMark StepMark::now() {
  using namespace std::chrono;
  return {duration<double>(steady_clock::now().time_since_epoch()).count(),
          duration<double>(system_clock::now().time_since_epoch()).count(), cpu_seconds(),
          g_syncs.load(), double(g_sync_nanoseconds.load()) / 1e9};
}

// The peers' busy time inside [begin, end) on the monotonic clock: the rollouts' time in the
// fake (overlapping ones once), clipped to the interval.
double rollout_seconds_within(const std::vector<double>& sorted_arrivals, double rollout_seconds,
                              double begin, double end) {
  double total = 0.0;
  double busy_until = begin;
  for (double at : sorted_arrivals) {
    const double from = std::max(at, busy_until);
    const double to = std::min(at + rollout_seconds, end);
    if (to > from) total += to - from;
    busy_until = std::max(busy_until, at + rollout_seconds);
  }
  return total;
}

// Each step's row, then where the wall time outside the peers went: the opening, the steps that
// waited on a peer (their wall less the peers' time in them), the other steps and the end (each
// split into the engine's CPU, its syncs' wall time and the rest), so that a change shows which
// part of the overhead it moved. The CPU counts every thread of the process, the rollout
// workers' and a copy thread's included, so in a step that waits part of it overlaps the peers.
void print_timeline(const Case& c, const StepMark& start, const std::vector<StepMark>& marks,
                    const StepMark& finish, const std::vector<Json>& rollouts,
                    const std::filesystem::path& feed) {
  if (marks.empty()) return;
  struct FeedEvent {
    double at;  // wall stamp
    std::string type;
    bool proposer_completed;
  };
  std::vector<FeedEvent> events;
  std::ifstream in(feed);
  for (std::string line; std::getline(in, line);) {
    auto event = parse_json(line);
    if (!event || !event->contains("ts") || !(*event)["ts"].is_string()) continue;
    const std::string type = (*event)["type"].get<std::string>();
    const bool proposer = type == "runtime.job.completed" && (*event)["fields"].is_object() &&
                          (*event)["fields"].value("runtime_kind", "") == "proposer";
    events.push_back({stamp_seconds((*event)["ts"].get<std::string>()), type, proposer});
  }
  std::vector<double> arrivals;
  for (const Json& r : rollouts) arrivals.push_back(r["received_monotonic"].get<double>());
  std::sort(arrivals.begin(), arrivals.end());
  std::printf("  timeline (ms from the first step, at %.6f s on the monotonic clock): start, "
              "length, cpu, syncs and their ms, peers busy, rollouts received, first event (the "
              "last row is the end, to the run's return)\n",
              marks.front().monotonic);
  struct Part {
    int steps = 0;
    double wall = 0.0, peers = 0.0, cpu = 0.0, syncs = 0.0, sync_seconds = 0.0;
    void add(double w, double p, double c, double n, double s) {
      ++steps, wall += w, peers += p, cpu += c, syncs += n, sync_seconds += s;
    }
  };
  Part waited, others, end;
  const double origin = marks.front().monotonic;
  const bool all = std::string_view(std::getenv("TAVRO_BENCH_TIMELINE")) == "all";
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const StepMark& next = i + 1 < marks.size() ? marks[i + 1] : finish;
    const double begin = marks[i].monotonic;
    int received = 0;
    for (double at : arrivals)
      if (at >= begin && at < next.monotonic) ++received;
    std::string first;
    bool proposer = false;
    for (const FeedEvent& event : events)
      if (event.at >= marks[i].wall && event.at < next.wall) {
        proposer = proposer || event.proposer_completed;
        if (!all && !first.empty()) continue;
        if (!first.empty()) first += ' ';
        first += event.type;
      }
    const double wall = next.monotonic - begin;
    const double cpu = next.cpu - marks[i].cpu;
    const double syncs = double(next.syncs - marks[i].syncs);
    const double sync_seconds = next.sync_seconds - marks[i].sync_seconds;
    const double peers =
        rollout_seconds_within(arrivals, c.rollout_ms / 1000.0, begin, next.monotonic) +
        (proposer ? c.proposer_ms / 1000.0 : 0.0);
    (i + 1 == marks.size() ? end : peers > 0.0 ? waited : others)
        .add(wall, peers, cpu, syncs, sync_seconds);
    std::printf("    %4zu %8.1f %7.1f %6.1f %2.0f %5.1f %6.1f %3d %s\n", i,
                1000.0 * (begin - origin), 1000.0 * wall, 1000.0 * cpu, syncs,
                1000.0 * sync_seconds, 1000.0 * peers, received, first.c_str());
  }
  Part opening;
  opening.add(marks.front().monotonic - start.monotonic, 0.0, marks.front().cpu - start.cpu,
              double(marks.front().syncs - start.syncs),
              marks.front().sync_seconds - start.sync_seconds);
  std::printf("  the wall time outside the peers (ms): part, steps, wall less the peers, of it "
              "cpu, syncs (their count), the rest\n");
  const std::pair<const char*, const Part*> parts[] = {
      {"the opening", &opening}, {"steps that waited", &waited}, {"other steps", &others},
      {"the end", &end}};
  for (const auto& [name, part] : parts) {
    const double outside = part->wall - part->peers;
    std::printf("    %-18s %3d %8.1f %8.1f %8.1f (%3.0f) %8.1f\n", name, part->steps,
                1000.0 * outside, 1000.0 * part->cpu, 1000.0 * part->sync_seconds, part->syncs,
                1000.0 * (outside - part->cpu - part->sync_seconds));
  }
}

// A case's run directory, named for the process and the case so that no case reuses another's.
std::filesystem::path case_directory(pid_t process, const Case& c) {
  return std::filesystem::temp_directory_path() /
         ("tavro_serial_run_bench-" + std::to_string(process) + "-" + c.name);
}

// Returns the engine CPU per rollout in ms. The run directory is left for `main` to remove once
// every case has run: on a file system without a journal, creating a file soon after thousands
// were deleted scans past each of them, so removing one case's directory would slow the next
// case's file creations by a cost that is the benchmark's, not the engine's.
double run_case(const std::filesystem::path& script, const Case& c) {
  char latency[32];
  std::snprintf(latency, sizeof latency, "%g", c.rollout_ms);
  auto fake = fakes::FakeTaskContainerProcess::start(
      script, {"--rollout-latency-ms", latency, "--train-rows", std::to_string(c.train_rows),
               "--heldout-rows", std::to_string(c.heldout_rows)});
  if (!fake) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().c_str());
    std::exit(1);
  }
  const auto dir = case_directory(::getpid(), c);
  std::filesystem::remove_all(dir);
  ::setenv("GEPA_HOME", (dir / "home").c_str(), 1);

  TavroOptimizerConfig config = bench::fake_container_run_config(
      "bench", dir / "runs", (*fake)->url(), c.train_rows, c.heldout_rows,
      static_cast<std::uint64_t>(c.generations));
  if (c.accept_equal) config.gepa.minibatch_acceptance_criterion = "improvement_or_equal";

  std::unique_ptr<fakes::FakeTaskContainerProcess> chat;
  if (c.chat) {
    auto started = fakes::FakeTaskContainerProcess::start(
        chat_script(script), {"--key", "bench-chat-key", "--distinct-proposals"});
    if (!started) {
      std::fprintf(stderr, "fake chat server: %s\n", started.error().c_str());
      std::exit(1);
    }
    chat = std::move(*started);
    ::setenv("BENCH_CHAT_KEY", "bench-chat-key", 1);
    config.proposer.backend = "chat_completions";
    config.proposer.provider = "openai";
    config.proposer.model = "fake-model";
    config.proposer.auth_mode = "api_key";
    config.proposer.api_key_env = "BENCH_CHAT_KEY";
    config.proposer.base_url = chat->url();
    config.cache.mode = CacheConfigMode::Readwrite;
  }

  // Each generation's proposal covers more of the fake's keywords, so it is accepted and
  // evaluated on the whole train and heldout sets.
  static const char* kKeywords[] = {"sentiment positive negative", "summary concise",
                                    "extract total currency", "step reason", "topic classify"};
  std::vector<Json> rounds;
  std::string text = "You are a helpful assistant.";
  for (int g = 0; g < c.generations; ++g) {
    text += std::string(" ") + kKeywords[g % 5] + " v" + std::to_string(g);
    rounds.push_back(Json::array({proposal(text)}));
  }
  auto proposer = tavro_gepa::ScriptedProposer::by_generation(
      std::move(rounds), std::chrono::milliseconds(c.proposer_ms));
  std::optional<tavro_gepa::ScopedProposerBackends> backends;
  if (!c.chat) backends.emplace(proposer->backends());

  std::uint64_t steps = 0;
  std::uint64_t syncs_before_steps = 0;  // the run's opening: workspace creation, snapshots
  std::vector<StepMark> marks;
  const bool timeline = std::getenv("TAVRO_BENCH_TIMELINE") != nullptr;
  tavro_gepa::GepaExecutionOptions options;
  options.interrupted = [&steps, &syncs_before_steps, &marks, &dir] {
    if (steps++ == 0) syncs_before_steps = g_syncs;
    marks.push_back(StepMark::now());
    bench::FrameTrace::instance().between_steps(dir / "runs", steps);
    return false;
  };
  const std::uint64_t syncs0 = g_syncs, pages0 = g_page_writes, page_bytes0 = g_page_bytes;
  const std::uint64_t sync_ns0 = g_sync_nanoseconds;
  const std::uint64_t written0 = bytes_written();
  const StepMark start_mark = StepMark::now();
  const double cpu_start = cpu_seconds();
  const double kernel_start = kernel_cpu_seconds();
  const auto start = Clock::now();
  auto result = must(tavro_gepa::execute_gepa_with_options(config, std::move(options)));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const StepMark end_mark = StepMark::now();
  const double cpu = cpu_seconds() - cpu_start;
  const double kernel_cpu = kernel_cpu_seconds() - kernel_start;
  const double syncs = double(g_syncs - syncs0);
  const double sync_seconds = double(g_sync_nanoseconds - sync_ns0) / 1e9;
  const double pages = double(g_page_writes - pages0);
  const double page_bytes = double(g_page_bytes - page_bytes0);
  const double written = double(bytes_written() - written0);
  const auto rollouts = (*fake)->requests_of("/rollout");
  const double n = std::max<double>(1.0, double(rollouts.size()));
  const double peers = peer_seconds(c, rollouts, result.event_feed_path);

  std::printf("%s: %d train / %d heldout rows, %d generations, rollouts at %g ms, proposer at %d "
              "ms%s\n",
              c.name, c.train_rows, c.heldout_rows, c.generations, c.rollout_ms, c.proposer_ms,
              c.chat ? ", chat-completions proposer" : "");
  std::printf("  rollouts %zu, engine steps %llu, wall %.3f s, cpu %.3f s, peers busy %.3f s\n",
              rollouts.size(), static_cast<unsigned long long>(steps), wall, cpu, peers);
  std::printf("  engine time per rollout   wall %.3f ms, cpu %.3f ms (goal: at most 5 ms from "
              "1,000 rollouts on, 2 ms at best)\n",
              1000.0 * (wall - peers) / n, 1000.0 * cpu / n);
  std::printf("  of the cpu in the kernel  %.3f ms a rollout (system calls and the page writing "
              "they start)\n",
              1000.0 * kernel_cpu / n);
  const double opening_syncs = double(syncs_before_steps - syncs0);
  std::printf("  syncs per step            %.2f (%.0f in all, %.0f of them before the first step; "
              "goal: at most 2)\n",
              (syncs - opening_syncs) / double(std::max<std::uint64_t>(1, steps)), syncs,
              opening_syncs);
  std::printf("  wall time in syncs        %.3f s (%.1f ms a sync)\n", sync_seconds,
              syncs > 0 ? 1000.0 * sync_seconds / syncs : 0.0);
  std::printf("  page writes per rollout   %.1f (%.0f bytes)\n", pages / n, page_bytes / n);
  std::printf("  bytes written per rollout %.0f (all write calls, sockets included)\n",
              written / n);
  const DatabaseSize database = database_size(dir);
  std::printf("  workspace.sqlite          %.0f bytes per rollout (%.1f MB), free pages %.1f%% "
              "(goal: at most 150 kB per rollout, 10%% free)\n",
              double(database.file_bytes) / n, double(database.file_bytes) / 1e6,
              database.pages > 0 ? 100.0 * double(database.free_pages) / double(database.pages)
                                 : 0.0);
  const std::uint64_t cache_bytes = database_bytes(dir, "request_cache.sqlite");
  std::printf("  request cache             %.0f bytes per rollout (%.1f MB)\n",
              double(cache_bytes) / n, double(cache_bytes) / 1e6);
  std::printf("  run directory             %.1f MB (%.0f bytes per rollout)\n",
              double(tree_bytes(dir / "runs")) / 1e6, double(tree_bytes(dir / "runs")) / n);
  std::printf("  peak RSS                  %.1f MB (goal: at most 300 MB at 10,000 rollouts)\n",
              peak_rss_mb());
  if (!marks.empty())
    std::printf("  the run's opening (before the first step) wall %.1f ms, cpu %.1f ms; its end "
                "(from the last step's start) wall %.1f ms, cpu %.1f ms\n",
                1000.0 * (marks.front().monotonic - start_mark.monotonic),
                1000.0 * (marks.front().cpu - start_mark.cpu),
                1000.0 * (end_mark.monotonic - marks.back().monotonic),
                1000.0 * (end_mark.cpu - marks.back().cpu));
  if (c.rollout_ms > 0)
    std::printf("  overhead over the peers   %.1f%% (goal: at most 25%%)\n",
                peers > 0 ? 100.0 * (wall - peers) / peers : 0.0);
  bench::FrameTrace::instance().finish(dir / "runs", n);
  if (timeline)
    print_timeline(c, start_mark, marks, end_mark, rollouts,
                   std::filesystem::path(result.event_feed_path).parent_path() / "events.jsonl");
  std::fflush(stdout);
  if (std::getenv("TAVRO_BENCH_KEEP")) std::printf("  kept %s\n", dir.c_str());
  return 1000.0 * cpu / n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path script =
      argc > 1 && std::string(argv[1]).ends_with(".py") ? argv[1] : default_script();
  std::set<std::string> wanted;
  int growth_generations = 100;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.ends_with(".py")) continue;
    if (arg.starts_with("growth:")) {
      growth_generations = std::max(1, std::atoi(arg.c_str() + 7));
      arg = "growth";
    }
    wanted.insert(arg);
  }
  const Case cases[] = {
      {"small", 4, 2, 2, 0, 0},
      {"36x24", 36, 24, 2, 0, 0},
      {"large", 36, 24, 30, 0, 0},
      {"medium", 36, 24, 10, 0, 0},
      {"latency", 36, 24, 2, 50, 500},
      {"growth", 18, 12, growth_generations, 0, 0, true},
      {"chat130", 18, 12, 3, 0, 0, true, true},
      {"chat1k", 18, 12, 35, 0, 0, true, true},
      {"chat3k", 18, 12, 107, 0, 0, true, true},
      {"chat10k", 18, 12, 360, 0, 0, true, true},
  };
  std::fflush(stdout);
  double small_cpu = 0.0;  // of the 36x24 case, per rollout
  double chat_cpu = 0.0;   // of the chat1k case, per rollout
  std::vector<std::filesystem::path> directories;
  const auto remove_directories = [&] {
    if (std::getenv("TAVRO_BENCH_KEEP")) return;
    for (const auto& dir : directories) std::filesystem::remove_all(dir);
  };
  for (const Case& c : cases) {
    if (!wanted.empty() && !wanted.contains(c.name)) continue;
    // The longest case runs for an hour or more, so only when named.
    if (wanted.empty() && std::string_view(c.name) == "chat10k") continue;
    // A heap profiler follows this process only, so it can ask for the cases in it.
    if (std::getenv("TAVRO_BENCH_NO_FORK")) {
      directories.push_back(case_directory(::getpid(), c));
      const double cpu = run_case(script, c);
      if (std::string_view(c.name) == "36x24") small_cpu = cpu;
      continue;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const double cpu = run_case(script, c);
      std::fflush(stdout);
      if (::write(pipe_fds[1], &cpu, sizeof cpu) != sizeof cpu) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    directories.push_back(case_directory(child, c));
    double cpu = 0.0;
    const bool read_cpu = ::read(pipe_fds[0], &cpu, sizeof cpu) == sizeof cpu;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_cpu) {
      remove_directories();
      return 1;
    }
    if (std::string_view(c.name) == "36x24") small_cpu = cpu;
    if (std::string_view(c.name) == "chat1k") chat_cpu = cpu;
    if (c.chat && std::string_view(c.name) != "chat1k" && chat_cpu > 0)
      std::printf("  cpu per rollout against chat1k %.2f times (goal: at most 1.3 at 10,000 "
                  "rollouts)\n",
                  cpu / chat_cpu);
    if (std::string_view(c.name) == "growth" && small_cpu > 0)
      std::printf("  cpu per rollout against 36x24 %.2f times (goal: at most 1.3)\n",
                  cpu / small_cpu);
    std::fflush(stdout);
  }
  remove_directories();
  return 0;
}
