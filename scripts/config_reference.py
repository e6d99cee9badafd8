"""Writes docs/configuration.md from the run configuration's own field tables.

The keys, their types, defaults and accepted names come from the configuration's declarations,
dumped by the test extension (tests/python/native, built by scripts/setup); only the one-sentence
meaning of each key is kept here, and a key without one (or a meaning for a key that no longer
exists) fails the generation, so the reference cannot drift from the code.

    python scripts/config_reference.py            # rewrite docs/configuration.md
    python scripts/config_reference.py --check    # fail when it is stale
"""

import importlib.util
import json
import pathlib
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUTPUT = ROOT / "docs" / "configuration.md"

MEANINGS = {
    # The tables of the file.
    "run": "What the run is called, where its files go and its seed.",
    "container": "The task container that runs rollouts: where it is, or how to start it.",
    "taskset": "The task splits and ids the run draws its tasks from.",
    "candidate": "Which fields of the candidate (the prompt program) the search may change.",
    "seed_candidate": "Field name to its text in the seed candidate, the search's starting point; "
                      "empty: the seed candidate the container's program names.",
    "policy": "The policy model that runs the candidate prompts in rollouts, sent with each "
              "rollout request.",
    "proposer": "How new candidate prompts are proposed: a chat-completions model or a Codex "
                "app-server agent.",
    "gepa": "The search: its size, budgets, acceptance rules, frontier and pipeline.",
    "vorlanix_workflow": "The optional trace-annotation step run by an outside tool.",
    "cache": "The run's request/response cache.",
    "disk_budget": "A soft and a hard limit on the bytes under one directory.",
    # [run]
    "run.run_id": "The run's id and the name of its directory under output_dir; one safe path "
                  "segment (\"gepa_\" and 32 hex digits when left out). Executing a run id again "
                  "resumes it, or returns its result when it has finished (with another "
                  "configuration, a finished run is refused, naming the keys that differ). "
                  "Every proposer workspace names the run, so the id may not contain, in any "
                  "letter case, \"heldout\", \"val_score\", \"pareto_eval\", "
                  "\"pareto_front\", \"win_counts\", \"candidate_selector\", "
                  "\"algorithm_read_model\", \"gepa_sidecar\" or \"frontier_cells\".",
    "run.output_dir": "The directory that holds the run directories; relative to the "
                      "configuration file's folder. The same terms as in run_id are refused in "
                      "it.",
    "run.seed": "The seed of the run's random choices, such as minibatch draws.",
    "run.correlation": "Ties the run to an outside experiment; recorded with the run's results.",
    "run.correlation.schema_version": "The envelope's format; must be \"tavro.correlation.v1\".",
    "run.correlation.experiment_id": "The experiment's id (not blank).",
    "run.correlation.arm_id": "The experiment arm's id (not blank).",
    "run.correlation.block_id": "The block's id (not blank).",
    "run.correlation.replicate": "The replicate number.",
    "run.correlation.trial_id": "The trial's id (not blank).",
    "run.correlation.plan_digest": "The experiment plan's digest, \"sha256:\" and 64 hex digits.",
    "run.correlation.subject": "What the trial is about.",
    "run.correlation.subject.subject_kind": "The subject's kind (not blank).",
    "run.correlation.subject.subject_id": "The subject's id (not blank).",
    "run.correlation.subject.subject_content_digest": "The subject's content digest, "
                                                      "\"sha256:\" and 64 hex digits.",
    "run.correlation.subject.parent_subject_id": "The subject it derives from, if any.",
    "run.correlation.candidate_id": "The candidate the trial concerns, if any.",
    # [container]
    "container.url": "Base URL of the task container (http://host:port); required unless "
                     "container.pool names one.",
    "container.pool": "A container hosted in a pool of the pool backend; its URL is derived "
                      "from it.",
    "container.pool.pool_id": "The pool whose container is addressed.",
    "container.pool.task_id": "The task of that pool whose container is addressed.",
    "container.pool.backend_base_url": "Base URL of the pool backend.",
    "container.pool.api_key_env": "Name of the environment variable holding the pool "
                                  "backend's API key.",
    "container.headers": "HTTP headers (name to value) added to every container request.",
    "container.auth_bearer_env": "Name of the environment variable whose value is sent to the "
                                 "container as a bearer token.",
    "container.auth_refresh": "Authentication refresh settings; read and kept, not acted on.",
    "container.auth_refresh.provider": "The refresh provider's name.",
    "container.auth_refresh.lease_id": "The lease's id.",
    "container.auth_refresh.refresh_interval_seconds": "Seconds between refreshes.",
    "container.command": "Program and arguments that start a local task container; empty "
                         "starts none (the container at url must already run).",
    "container.cwd": "Working directory of that program; relative to the configuration file's "
                     "folder.",
    "container.startup_timeout_seconds": "Seconds to wait for a started container to become "
                                         "healthy.",
    # [taskset]
    "taskset.train_split": "The container split that holds the training tasks.",
    "taskset.heldout_split": "The container split that holds the heldout tasks.",
    "taskset.train_ids": "Ids of the training tasks the run uses (at least one).",
    "taskset.heldout_ids": "Ids of the heldout tasks the run uses (at least one).",
    "taskset.filters": "A free filter object carried with the task set to the container.",
    # [candidate]
    "candidate.target_modules": "The candidate fields (modules of the prompt program) the "
                                "search may rewrite, in order.",
    "candidate.candidate_id_prefix": "A candidate id prefix; kept and written back unchanged.",
    # [policy]
    "policy.enabled": "Whether the run is a policy run: the section is validated and sent with "
                      "each rollout request. Set false when the container brings its own model.",
    "policy.provider": "Inference provider of the policy model.",
    "policy.model": "The policy model's name.",
    "policy.policy_type": "The kind of policy that runs the prompts.",
    "policy.api_family": "The inference API family the model is called with.",
    "policy.base_url": "Base URL of the provider's API.",
    "policy.inference_url": "URL of the inference proxy endpoint the model is reached through.",
    "policy.max_tokens": "Token limit of the policy model's calls.",
    "policy.disable_reasoning": "Switch for the model's reasoning.",
    "policy.tool_call_style": "How tool calls are presented to the model.",
    "policy.proxy_mode": "Whether the model must be reached through the inference proxy.",
    "policy.credential_mode": "Where the model's credentials come from: your own key (byok) or "
                              "the proxy.",
    "policy.api_key_env": "Name of the environment variable holding the model's API key; never "
                          "written into a rollout request.",
    "policy.config": "Further policy settings, sent unchanged.",
    # [proposer]
    "proposer.backend": "The proposer: \"chat_completions\" or \"deepseek_chat\" (one "
                        "chat-completions call per proposal) or \"codex_app_server\" (a Codex "
                        "agent editing a workspace).",
    "proposer.runtime_substrate": "Where the Codex app-server runs: on this host, in a Docker "
                                  "container ([proposer.docker]) or a Daytona sandbox "
                                  "([proposer.daytona]).",
    "proposer.execution_mode": "How the app-server is spoken to: \"stdio\" or "
                               "\"local_process\" (standard input and output), \"websocket\" or "
                               "\"ws\" (a loopback WebSocket).",
    "proposer.provider": "The model provider; a chat-completions proposer needs one of the "
                         "names listed, and deepseek, nvidia and openrouter bring their own "
                         "base URL.",
    "proposer.api_family": "API family of the provider.",
    "proposer.base_url": "Base URL of the provider's API (for chat completions, the URL that "
                         "/chat/completions is appended to); absent: the provider's default.",
    "proposer.command": "Program and arguments that start the Codex app-server; empty means "
                        "\"codex\" \"app-server\".",
    "proposer.sandbox_mode": "Sandbox mode of the agent's turns: \"read-only\", "
                             "\"workspace-write\" or \"danger-full-access\"; absent or "
                             "blank: \"workspace-write\", exactly as when it is set, its "
                             "network access included.",
    "proposer.approval_policy": "Approval policy sent with the agent's turns.",
    "proposer.reasoning_effort": "Reasoning effort of the agent's turns.",
    "proposer.service_tier": "\"fast\" asks for the Codex Fast tier (Codex app-server with "
                             "ChatGPT sign-in only).",
    "proposer.auth_mode": "How the proposer authenticates: \"auto\", \"api_key\" or "
                          "\"chatgpt\"; a chat-completions proposer needs \"api_key\".",
    "proposer.copy_host_auth": "Use the ChatGPT sign-in of the Codex home named by codex_home.",
    "proposer.codex_home": "A Codex home directory holding a ChatGPT sign-in; used as written.",
    "proposer.api_key_env": "Name of the environment variable holding the provider's API key; "
                            "absent or blank: OPENAI_API_KEY.",
    "proposer.timeout_seconds": "Time limit, in seconds, of one agent turn, or of each HTTP "
                                "request a chat-completions proposer sends, not of its whole "
                                "call: a call makes up to three attempts of up to four "
                                "requests, the resends after a 408, 429 or 5xx answer waiting "
                                "between them (as a Retry-After asks, up to two minutes), so "
                                "one call can last several times this limit.",
    "proposer.message_stall_timeout_seconds": "Longest time an agent turn may go without "
                                              "progress before it counts as stalled.",
    "proposer.model": "The proposer's model; absent: the backend's default model.",
    "proposer.allow_unverified_model": "Lets an OpenRouter proposer use a model outside the "
                                       "verified list.",
    "proposer.prompt": "The prompting best practices handed to the proposer.",
    "proposer.prompt.best_practices": "The best-practices document itself (Markdown); "
                                      "with neither key, the built-in one "
                                      "(default_proposer_best_practices()).",
    "proposer.prompt.best_practices_path": "A file holding the document; relative to the "
                                           "configuration file's folder.",
    "proposer.docker": "Docker substrate settings; required when runtime_substrate is "
                       "\"docker\".",
    "proposer.docker.image": "The image the app-server runs in, pinned to a tag other than "
                             "latest or to a digest.",
    "proposer.docker.workspace_mount_path": "Absolute path inside the container where the "
                                            "proposer workspace is mounted.",
    "proposer.docker.network": "The container's network mode.",
    "proposer.docker.extra_env": "Variable name in the container to the name of the host "
                                 "variable whose value it receives.",
    "proposer.daytona": "Daytona substrate settings; required when runtime_substrate is "
                        "\"daytona\".",
    "proposer.daytona.api_url": "Base URL of the Daytona control-plane API.",
    "proposer.daytona.api_key_env": "Name of the environment variable holding the Daytona "
                                    "API key.",
    "proposer.daytona.target": "The Daytona target to create the sandbox in.",
    "proposer.daytona.image": "An image to build the sandbox from.",
    "proposer.daytona.snapshot": "A Daytona snapshot to create the sandbox from.",
    "proposer.daytona.dockerfile_content": "A Dockerfile's text to build the sandbox from; "
                                           "it wins over image, which wins over snapshot.",
    "proposer.daytona.language": "The sandbox's language setting.",
    "proposer.daytona.sandbox_name_prefix": "Prefix of the names of the sandboxes created.",
    "proposer.daytona.remote_workspace_dir": "Absolute directory inside the sandbox that holds "
                                             "the proposer workspace.",
    "proposer.daytona.auto_stop_interval_minutes": "The sandbox's auto-stop interval, in "
                                                   "minutes.",
    "proposer.daytona.startup_timeout_seconds": "How long to wait for a new sandbox to start.",
    "proposer.daytona.poll_interval_ms": "Milliseconds between polls while waiting on the "
                                         "sandbox.",
    "proposer.daytona.public": "Whether the sandbox is created public; it holds the workspace "
                               "and credentials, so it is private by default.",
    "proposer.daytona.keep_sandbox": "Keep the sandbox after the turn instead of deleting it.",
    "proposer.daytona.sync_workspace_back": "Copy the whole remote workspace back after the "
                                            "turn, not only the turn's output files.",
    "proposer.daytona.env": "Variables set in the sandbox, with these literal values.",
    "proposer.daytona.extra_env": "Variable name in the sandbox to the name of the host "
                                  "variable whose value it receives.",
    "proposer.nano_codex": "Pooled agent sessions that are reused across turns.",
    "proposer.nano_codex.enabled": "Run the Codex proposer's turns on pooled sessions.",
    "proposer.nano_codex.mode": "\"live\" runs turns against the model and records receipts; "
                                "\"replay\" answers them from receipts under replay_dir.",
    "proposer.nano_codex.max_turns_per_session": "Turns a pooled session serves before it is "
                                                 "replaced.",
    "proposer.nano_codex.record_dir": "Where live turns' receipts are recorded; absent: the "
                                      "location the proposer run names.",
    "proposer.nano_codex.replay_dir": "Where replay mode reads receipts from; required in "
                                      "replay mode.",
    "proposer.nano_codex.allowed_tools": "The tools a pooled agent may use; a live turn using "
                                         "another fails.",
    # [gepa]
    "gepa.max_generations": "Generations the search runs.",
    "gepa.proposals_per_generation": "Candidates asked of the proposer in each generation; "
                                     "more than one needs gepa.pipeline.mode set.",
    "gepa.minibatch_size": "Rows of the minibatch (drawn from the minibatch pool) on which a new "
                           "candidate is compared with its parent.",
    "gepa.minibatch_accept_margin": "Margin of the minibatch acceptance rule.",
    "gepa.minibatch_acceptance_criterion": "Rule that accepts a candidate on its minibatch "
                                           "scores against its parent's.",
    "gepa.max_total_rollouts": "The run's rollout budget, shared by training and heldout "
                               "rollouts unless a cap below splits it (see Budgets).",
    "gepa.max_train_rollouts": "Cap on the rollouts of the training stages; setting it (or the "
                               "heldout cap) gives heldout evaluation a budget of its own.",
    "gepa.max_heldout_rollouts": "Cap on the rollouts of heldout evaluation; absent, while the "
                                 "training cap is set: max_total_rollouts.",
    "gepa.rollout_submission_mode": "How a rollout is submitted to the container: answered "
                                    "at once (sync) or started and polled (async).",
    "gepa.rollout_poll_interval_ms": "Milliseconds between polls of an async rollout.",
    "gepa.rollout_async_timeout_seconds": "Seconds an async rollout may take before it is "
                                          "ended.",
    "gepa.rollout_chunk_size": "Rollouts per rollout batch job; absent: derived from the "
                               "pipeline's rollout concurrency.",
    "gepa.rollout_failure_rate_tolerance": "Tolerated rolling failure rate of rollouts; above it "
                                           "the rollout circuit breaker trips.",
    "gepa.frontier_type": "Kind of Pareto frontier kept over the candidates.",
    "gepa.selection_objective": "The objective whose score is a candidate's selection score.",
    "gepa.objective_keys": "The objectives declared for scoring.",
    "gepa.objective_directions": "Objective name to its direction (whether higher or lower is "
                                 "better).",
    "gepa.acceptance_criterion": "Rule that accepts a candidate on its full training-split "
                                 "evaluation.",
    "gepa.objective_acceptance": "Per-objective guards of the acceptance rule.",
    "gepa.objective_acceptance.min_objective_delta": "Least gain of a candidate's best "
                                                     "objective that accepts it without a gain of "
                                                     "the primary score; absent: 0.05.",
    "gepa.objective_acceptance.objective_regression_tolerance": "Largest fall of a protected "
                                                                "objective that does not reject "
                                                                "the candidate; absent: 0.1.",
    "gepa.objective_acceptance.protected_objectives": "Objectives guarded against a fall; "
                                                      "empty: every objective compared.",
    "gepa.candidate_selector": "How the proposer's parent is drawn from the frontier.",
    "gepa.candidate_selector.name": "The parent selection strategy.",
    "gepa.candidate_selector.epsilon": "Exploration probability of \"epsilon_greedy\"; "
                                       "absent: 0.1.",
    "gepa.candidate_selector.k": "Pool size of \"top_k_pareto\"; absent: 3.",
    "gepa.batch_sampler": "How minibatch rows are sampled.",
    "gepa.batch_sampler.name": "The minibatch sampling strategy.",
    "gepa.batch_sampler.epoch_width": "Rows the window of the epoch strategies moves per draw; "
                                      "absent: the minibatch size.",
    "gepa.batch_sampler.field": "Dotted path of the row value whose distinct values are the "
                                "strata of \"stratified\"; absent: \"metadata.difficulty\".",
    "gepa.task_pools": "The task ids of each role; every pool must be non-empty.",
    "gepa.task_pools.pareto": "Training-split task ids of the full training evaluations, over "
                              "which the Pareto frontier is built.",
    "gepa.task_pools.minibatch": "Training-split task ids that candidate minibatches are drawn "
                                 "from.",
    "gepa.task_pools.reflection": "Training-split task ids whose rows and results the proposer "
                                  "is shown.",
    "gepa.task_pools.heldout": "Heldout-split task ids, evaluated only after the search and "
                               "never shown to the proposer.",
    "gepa.pipeline": "Execution mode and the async pipeline's settings.",
    "gepa.pipeline.mode": "Execution mode: \"sync_serial\" steps one phase at a time; "
                          "\"async_pipelined\" and \"quorvane\" run proposals, rollouts and "
                          "evaluations concurrently. Absent behaves as \"sync_serial\".",
    "gepa.pipeline.staleness_policy": "What the async pipeline does with work whose parent pool "
                                      "is out of date: accept it (full), drop it past delta_max "
                                      "(guarded) or review it (reflective).",
    "gepa.pipeline.max_in_flight_candidates": "Candidates the async pipeline keeps in flight at "
                                              "most.",
    "gepa.pipeline.workers": "Workers of the async pipeline's lanes.",
    "gepa.pipeline.workers.propose": "Workers of the propose lane.",
    "gepa.pipeline.workers.rollout": "Workers of the rollout lane; with adaptive rollout "
                                     "concurrency off, also the rollout concurrency.",
    "gepa.pipeline.workers.evaluate": "Workers of the evaluate lane.",
    "gepa.pipeline.delta_max": "Largest stale gap (pool versions) the guarded policy accepts.",
    "gepa.pipeline.speculative_completion": "Speculative release of evaluations (mode "
                                            "\"quorvane\" only).",
    "gepa.pipeline.speculative_completion.enabled": "Turns speculative release on.",
    "gepa.pipeline.speculative_completion.alpha": "Fraction of its examples a candidate's "
                                                  "evaluation must have completed before it may "
                                                  "be released.",
    "gepa.pipeline.adaptive_stage_workers": "Adaptive adjustment of the lane workers.",
    "gepa.pipeline.adaptive_stage_workers.enabled": "Turns the per-lane worker controller on.",
    "gepa.pipeline.adaptive_stage_workers.min": "Lower bound of each lane's workers.",
    "gepa.pipeline.adaptive_stage_workers.max": "Upper bound of each lane's workers.",
    "gepa.pipeline.adaptive_stage_workers.backlog_threshold": "Waiting items at which a lane "
                                                              "gains a worker.",
    "gepa.pipeline.adaptive_stage_workers.stale_gap_threshold": "Pool-version gap past which "
                                                                "the propose lane loses a "
                                                                "worker.",
    "gepa.pipeline.adaptive_rollout_concurrency": "Adaptive limit on concurrent rollouts.",
    "gepa.pipeline.adaptive_rollout_concurrency.enabled": "Turns the adaptive rollout "
                                                          "concurrency limit on.",
    "gepa.pipeline.adaptive_rollout_concurrency.initial": "The starting limit.",
    "gepa.pipeline.adaptive_rollout_concurrency.min": "Lower bound of the limit.",
    "gepa.pipeline.adaptive_rollout_concurrency.max": "Upper bound of the limit.",
    "gepa.pipeline.adaptive_rollout_concurrency.increase_step": "Reported step of a rise (the "
                                                                "limit changes "
                                                                "multiplicatively).",
    "gepa.pipeline.adaptive_rollout_concurrency.decrease_step": "Reported step of a fall (the "
                                                                "limit changes "
                                                                "multiplicatively).",
    "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes": "Successful "
                                                                           "rollouts after "
                                                                           "which the limit "
                                                                           "rises.",
    "gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes": "HTTP statuses that "
                                                                        "mark a failed rollout "
                                                                        "as provider overload.",
    "gepa.deployment_rule": "Which candidate the run reports as its deployment candidate: the "
                            "search's selection or the heldout best.",
    "gepa.leakage": "What happens to a proposed candidate that quotes labelled example text.",
    "gepa.leakage.policy": "Refuse such a candidate (forbid), keep it with a warning (warn) or "
                           "keep it (allow).",
    "gepa.leakage.min_span_chars": "Shortest example text, in bytes, that counts as leaked.",
    "gepa.max_cost_usd": "Cost limit of the run in US dollars; 0 sets none. Needs "
                         "proposer_estimated_cost_usd and rollout_estimated_cost_usd.",
    "gepa.max_time_seconds": "Wall-time limit of the run in seconds (needs "
                             "rollout_estimated_wall_seconds).",
    "gepa.no_improvement_generations": "Stop after this many generations without improvement "
                                       "of no_improvement_metric; absent or 0: never.",
    "gepa.no_improvement_metric": "Metric of that stop; absent: \"heldout_score\".",
    "gepa.score_threshold_value": "Stop once a candidate's score_threshold_metric reaches this "
                                  "value.",
    "gepa.score_threshold_metric": "Metric of that stop; absent: \"heldout_score\".",
    "gepa.max_prompt_tokens": "Prompt-token limit of the run.",
    "gepa.max_completion_tokens": "Completion-token limit of the run.",
    "gepa.max_total_tokens": "Total-token limit of the run.",
    "gepa.proposer_estimated_cost_usd": "Estimated cost of one proposer call, reserved against "
                                        "the cost limit; also the cost of a call whose provider "
                                        "reports none and has no static price.",
    "gepa.proposer_estimated_prompt_tokens": "Estimated prompt tokens of one proposer call.",
    "gepa.proposer_estimated_completion_tokens": "Estimated completion tokens of one proposer "
                                                 "call.",
    "gepa.proposer_estimated_total_tokens": "Estimated total tokens of one proposer call.",
    "gepa.rollout_estimated_cost_usd": "Estimated cost of one rollout, reserved against the "
                                       "cost limit; also the cost of a rollout whose container "
                                       "reports none and whose policy has no static price.",
    "gepa.rollout_estimated_prompt_tokens": "Estimated prompt tokens of one rollout.",
    "gepa.rollout_estimated_completion_tokens": "Estimated completion tokens of one rollout.",
    "gepa.rollout_estimated_total_tokens": "Estimated total tokens of one rollout.",
    "gepa.rollout_estimated_wall_seconds": "Estimated wall seconds of one rollout.",
    # [vorlanix_workflow]
    "vorlanix_workflow.enabled": "Whether the trace-annotation step runs.",
    "vorlanix_workflow.spec": "The workflow file the tool runs; relative to the configuration "
                              "file's folder.",
    "vorlanix_workflow.command": "The program started as the tool.",
    "vorlanix_workflow.actor": "The actor the tool is asked to use.",
    "vorlanix_workflow.model": "The model the tool is asked to use.",
    "vorlanix_workflow.concurrency": "Concurrency of the workflow.",
    "vorlanix_workflow.timeout_seconds": "Time limit of one run of the tool, in seconds.",
    "vorlanix_workflow.fail_closed": "Whether a failed run of the tool fails the step.",
    # [cache]
    "cache.mode": "How the run uses its request cache: not at all, reading and writing, or "
                  "reading only (a miss is an error).",
    "cache.path": "The cache database file; absent: request_cache.sqlite in the run directory; "
                  "relative to the configuration file's folder.",
    "cache.namespace": "Namespace the run's entries are keyed under; absent: \"gepa:\" and the "
                       "run id.",
    # [disk_budget]
    "disk_budget.enabled": "Whether the budget is checked at all.",
    "disk_budget.soft_limit_gb": "Soft limit, in GiB (2^30 bytes): a new run does not start "
                                 "above it (OptimizerDiskBudgetError).",
    "disk_budget.hard_limit_gb": "Hard limit, in GiB: a run under way stops at its next write "
                                 "above it (OptimizerDiskBudgetError).",
    "disk_budget.path": "The directory measured, used as written; absent: run.output_dir.",
}

INTRO = """\
# Run configuration

A run is described by one TOML file, read by `GepaRun.from_toml(path).execute()`. Each section
below is a TOML table (`[gepa]`, `[gepa.pipeline]`, ...); a table may also be written inline or
as a positional array. Unknown keys are refused with a message that shows the line and lists
the keys expected, so a misspelt key never passes silently. Relative paths are taken from the
configuration file's folder where the meaning says so. After reading, the whole configuration
is validated before anything starts; the first broken rule is a `ConfigError`.

The README has a complete, commented example for a task container and a chat-completions
proposer.

This file is generated from the configuration's declarations by
`scripts/config_reference.py`; a test fails when it is stale.

Types: *integer* is a non-negative whole number unless it says signed; *float* accepts
integers; *path* is a string. A key marked *required* must be given when its table is; every
other key may be left out and then takes its default ("absent" means no value: the meaning says
what stands in). Names in *Accepted* are the values the validation takes (most are compared
after trimming and lower-casing).

## Budgets: how training and heldout share the rollouts

Every rollout (one task run by the container under one candidate) counts against
`gepa.max_total_rollouts` (default 256).

- With neither `gepa.max_train_rollouts` nor `gepa.max_heldout_rollouts` set, training and
  heldout evaluation draw from that one total: the training stages may use all of it, and
  heldout evaluation gets only what they left. A search that spends the whole budget leaves
  nothing to measure the candidates on the heldout tasks.
- With either cap set, the run's rollout limit becomes their sum, a missing cap counting as
  `max_total_rollouts`: training stops at `max_train_rollouts` (or `max_total_rollouts`), and
  heldout evaluation has `max_heldout_rollouts` (or `max_total_rollouts`) of its own. For
  example `max_train_rollouts = 40` with the default total gives a limit of 296: 40 for training,
  256 for heldout.

To leave room for the heldout evaluation, set `max_train_rollouts` to what the search may
spend and `max_heldout_rollouts` to at least the heldout pool's size times the candidates to
measure. `gepa.max_cost_usd`, `gepa.max_time_seconds` and the token limits are further brakes;
each needs the per-call estimates (`gepa.*_estimated_*`) that are reserved against it before a
call starts, and the validation refuses a limit without them. A call whose cost nobody reports
(a container serving its own model, a provider without a price) is counted at its estimate, so
a capped run always knows what it spent; without an estimate such a call leaves the run's cost
unknown: `cost_usd` is `None` and the progress, the summary and the done line say
`cost=unknown`.

## Environment variables

| Variable | Effect |
|---|---|
| `TAVRO_OPTIMIZERS_TERMINAL` | `1`, `on`, `yes` or `true`: print a progress line per event to standard output while a run executes (off otherwise, also on a terminal). |
| `TAVRO_OPTIMIZERS_TERMINAL_DETAIL` | Comma-separated topics of extra progress detail: `rollout`, `frontier`, or `1`/`true`/`debug` for all. |
| `NO_COLOR` | Set to anything: progress lines without colour. |
| `GEPA_HOME` | The GEPA home directory, where every run is also indexed (default `~/.gepa`). |
| the names in `*_env` keys | Read for the keys they name (`proposer.api_key_env`, `policy.api_key_env`, `container.auth_bearer_env`, ...); values never appear in files, events or errors. |
"""


def load_testing_extension():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    folder = ROOT / "build" / f"cp311-abi3-{platform}" / "python_testing"
    found = sorted(folder.glob("_tavro_testing*.so"))
    if not found:
        raise SystemExit(f"the test extension is not built in {folder}; run scripts/setup")
    spec = importlib.util.spec_from_file_location("_tavro_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def plural(kind):
    return {"string": "strings", "integer": "integers", "number": "floats",
            "boolean": "booleans", "table": "tables", "array": "arrays"}[kind]


def type_text(key):
    kind = key["type"]
    if "table" in key:
        text = f"table [`[{key['table']}]`](#{anchor(key['table'])})"
    elif kind == "a sequence":
        entries = key.get("entries", [])
        text = "array" if len(entries) != 1 else f"array of {plural(entries[0])}"
    elif kind == "a map":
        entries = key.get("entries", [])
        if len(entries) == 1:
            text = f"table of {plural(entries[0])}"
        else:
            text = "table of any values"
    else:
        text = {"a string": "string", "a boolean": "boolean", "path string": "path",
                "u8": "integer", "u16": "integer", "u32": "integer", "u64": "integer",
                "usize": "integer", "i64": "signed integer", "f64": "float",
                "any valid JSON value": "any value"}.get(kind, "string")
    return text


def value_text(value):
    if value is None:
        return "absent"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (int, str)):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(value_text(v) for v in value) + "]"
    if isinstance(value, dict):
        if not value:
            return "{}"
        return "{ " + ", ".join(f"{k} = {value_text(v)}" for k, v in value.items()) + " }"
    raise TypeError(value)


def default_text(key):
    if key["required"]:
        return "required"
    if "table" in key:
        return "absent" if key["optional"] else "its table's defaults"
    if key["generated"]:
        return "generated"
    if key["default"] is None:
        return "absent"
    return f"`{value_text(key['default'])}`"


def anchor(path):
    return path.replace(".", "")


def cell(text):
    return text.replace("|", "\\|")


def render(tables):
    paths = [t["path"] + "." + k["key"] if t["path"] else k["key"]
             for t in tables for k in t["keys"]]
    missing = [p for p in paths if p not in MEANINGS]
    stale = [p for p in MEANINGS if p not in paths]
    if missing or stale:
        raise SystemExit("configuration keys without a meaning: " + ", ".join(missing) +
                         "; meanings of keys that do not exist: " + ", ".join(stale))
    out = [INTRO]
    for table in tables:
        path = table["path"]
        title = "The file's tables" if not path else f"`[{path}]`"
        out.append(f'\n<a id="{anchor(path) if path else "tables"}"></a>\n## {title}\n')
        if path:
            out.append(MEANINGS[path] + "\n")
        out.append("| Key | Type | Default | Accepted | Meaning |")
        out.append("|---|---|---|---|---|")
        for key in table["keys"]:
            key_path = f"{path}.{key['key']}" if path else key["key"]
            accepted = ", ".join(f"`{json.dumps(n)}`" for n in key["accepted"])
            out.append(f"| `{key['key']}` | {cell(type_text(key))} | {cell(default_text(key))} | "
                       f"{cell(accepted)} | {cell(MEANINGS[key_path])} |")
    return "\n".join(out) + "\n"


def main(argv):
    text = render(load_testing_extension().configuration_reference())
    if "--check" in argv:
        if not OUTPUT.exists() or OUTPUT.read_text() != text:
            print(f"{OUTPUT} is stale: run scripts/config_reference.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.parent.mkdir(exist_ok=True)
    OUTPUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
