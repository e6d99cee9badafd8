# Units that keep a compilation unit of their own in a batched build: toml++'s compiled part
# (its implementation macro must not reach the units batched with it) and units that define a
# file-local helper under the same name as a neighbour in their batch, or whose place in a
# batch would regroup its neighbours; and units that take long enough alone that a batch
# holding one would be the longest of its library (the candidate registry projection's three,
# the kept limit rows) or of the whole build (the heaviest tests; a test folder whose every
# batch is that heavy compiles in smaller batches instead, see CMakeLists.txt).
set(tavro_own_units
  src/tavro_optimizer_platform/codec/toml_library.cpp
  src/tavro_gepa/executor/rollout_dispatch.cpp
  src/tavro_gepa/executor/runtime_jobs.cpp
  src/tavro_gepa/finalize/terminalization.cpp
  src/tavro_gepa/generation/proposer_request.cpp
  src/tavro_gepa/pipeline/lane_scheduling.cpp
  src/tavro_gepa/pipeline/pipeline_tick.cpp
  src/tavro_gepa/pipeline/staleness.cpp
  src/tavro_gepa/proposer/manifest.cpp
  src/tavro_gepa/proposer/staleness_reviewer.cpp
  src/tavro_gepa/proposer_workspace/metadata.cpp
  src/tavro_gepa/proposer_workspace/reflective.cpp
  src/tavro_gepa/proposer_workspace/vorlanix_export.cpp
  src/tavro_gepa/proposer_workspace/vorlanix_read_model.cpp
  src/tavro_gepa/proposer_workspace/vorlanix_workflow.cpp
  src/tavro_gepa/proposer_workspace/workspace_files.cpp
  src/tavro_gepa/run/run_context.cpp
  src/tavro_gepa/run/run_driver.cpp
  src/tavro_gepa/runtime/rollout_planning.cpp
  src/tavro_gepa/runtime/rollout_rows.cpp
  src/tavro_gepa/scoring/frontier_report.cpp
  src/tavro_gepa/scoring/parent_selection.cpp
  src/tavro_gepa/scoring/score_comparison.cpp
  src/tavro_gepa/state/rollout_resilience.cpp
  src/tavro_gepa/state/stage_workers.cpp
  src/tavro_gepa_service/admission/run_request_validation.cpp
  src/tavro_gepa_service/admission/stop_conditions.cpp
  src/tavro_gepa_service/read_api/config_projection.cpp
  src/tavro_gepa_service/read_api/event_routes.cpp
  src/tavro_gepa_service/read_api/limit_snapshot_json.cpp
  src/tavro_gepa_service/read_api/run_projection.cpp
  src/tavro_gepa_service/read_api/storage_routes.cpp
  src/tavro_gepa_service/read_api/timing_routes.cpp
  src/tavro_gepa_service/settings/read_stores.cpp
  src/tavro_optimizer_platform/artifacts/run_registry.cpp
  src/tavro_optimizer_platform/artifacts/run_result.cpp
  src/tavro_optimizer_platform/cache/request_cache.cpp
  src/tavro_optimizer_platform/ledger/rollout_records.cpp
  src/tavro_optimizer_platform/records/sensors.cpp
  src/tavro_optimizer_platform/terminal/progress_lines.cpp
  src/tavro_optimizer_platform/terminal/score_chart.cpp
  src/tavro_optimizer_platform/workspace/candidate_frame_rows.cpp
  src/tavro_optimizer_platform/workspace/candidate_projections.cpp
  src/tavro_optimizer_platform/workspace/candidate_registry_persistence.cpp
  src/tavro_optimizer_platform/workspace/optimizer_jobs.cpp
  src/tavro_optimizer_platform/workspace/read_models/kept_limit_rows.cpp
  src/tavro_optimizer_platform/workspace/read_models/workspace_health.cpp
  src/tavro_optimizer_platform/workspace/run_lifecycle.cpp
  src/tavro_optimizer_platform/workspace/run_requests.cpp
  src/tavro_optimizer_platform/workspace/schema.cpp
  src/tavro_optimizer_platform/workspace/seed_rewards.cpp
  tests/cpp/config/gepa_pipeline_config_test.cpp
  tests/cpp/config/proposer_config_test.cpp
  tests/cpp/gepa_executor/job_executor_test.cpp
  tests/cpp/gepa_generation/heldout_selection_test.cpp
  tests/cpp/gepa_generation/proposal_intake_test.cpp
  tests/cpp/gepa_generation/proposer_request_test.cpp
  tests/cpp/gepa_generation/proposer_waiting_test.cpp
  tests/cpp/gepa_proposer/manifest_test.cpp
  tests/cpp/gepa_proposer/run_proposer_test.cpp
  tests/cpp/gepa_run/run_context_test.cpp
  tests/cpp/gepa_run/run_records_test.cpp
  tests/cpp/gepa_run/run_state_test.cpp
  tests/cpp/gepa_runtime/rollout_rows_test.cpp
  tests/cpp/gepa_scoring/parent_selection_test.cpp
  tests/cpp/gepa_scoring/report_test.cpp
  tests/cpp/gepa_service/run_request_config_test.cpp
  tests/cpp/gepa_service/scheduler_test.cpp
  tests/cpp/gepa_service/websocket_frames_test.cpp
  tests/cpp/limits/budget_records_test.cpp
  tests/cpp/limits/limit_engine_test.cpp
  tests/cpp/limits/run_limits_test.cpp
  tests/cpp/run_state/feed_normalization_test.cpp
  tests/cpp/workspace/checkpoints_test.cpp
)
get_filename_component(tavro_unity_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
list(TRANSFORM tavro_own_units PREPEND ${tavro_unity_root}/)
set_source_files_properties(${tavro_own_units} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
