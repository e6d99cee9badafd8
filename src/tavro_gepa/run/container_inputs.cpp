/*
 * Loads what a GEPA run needs from its task container and hands it to the run's steps. A step
 * enters through `ensure_step_resources`, which runs `ensure_container_inputs` while the context
 * has no container client, moves the result into the context, lays the state's cursor over it and
 * returns copies. The load goes contract, program, task info, task set, task rows, objective set,
 * and the later parts use the earlier ones: the objective set is declared from the program and the
 * rows. Along the way it writes snapshots to the workspace store and emits events, asking the
 * store before each write whether the record is already there. The rows revision on the context
 * tells whether a cursor's row lists still match the context's.
 */
#include "tavro_gepa/run/container_inputs.hpp"

#include <atomic>

#include "tavro_gepa/run/objectives.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"
#include "tavro_optimizer_platform/sqlite/sqlite.hpp"
#include "tavro_optimizer_platform/workspace/ledger_writers.hpp"

namespace tavro_gepa {

namespace {
namespace tp = tavro_optimizer_platform;
namespace ws = tavro_optimizer_platform::workspace;
namespace sm = tavro_optimizer_platform::state_machine;
namespace rr = tavro_optimizer_platform::runtime_records;
using tp::OptimizerError;
using tp::Result;

// A malformed container answer names its route in front of the reader's message.
template <typename T>
Result<T> with_route(Result<T> result, std::string_view route) {
  // Only the `Json` kind of error is rewritten below; success and other error kinds pass through
  // untouched, so callers can still tell a transport or configuration error by its kind.
  if (result) return result;
  if (const auto* json = result.error().template get_if<OptimizerError::Json>()) {
    // The source error is copied and only its message changed, so whatever else it carries
    // survives. A message "expected an object" from "/taskset" becomes "/taskset: expected an
    // object".
    tp::JsonError named = json->source;
    named.message = std::string(route) + ": " + named.message;
    return tp::fail(OptimizerError::json(std::move(named)));
  }
  return result;
}

// The request a cached read is keyed by. The container's url is part of it, so two containers
// under one cache namespace do not share answers; adding or renaming a member changes the keys and
// makes stored answers miss.
Json route_request(std::string_view url, std::string_view route) {
  Json request = Json::object();
  request["url"] = std::string(url);
  request["route"] = std::string(route);
  return request;
}

// Whether the workspace already holds the record: SQL fixed here, both values bound.
Result<bool> stored_already(ws::WorkspaceStore& store, const char* sql, std::string_view run_id,
                            std::string_view id) {
  // Two values are bound whatever the statement, so each query passed in has to use both ?1 and
  // ?2.
  auto statement = TAVRO_TRY(store.connection().prepare(sql));
  TAVRO_TRY_VOID(statement.bind(1, run_id));
  TAVRO_TRY_VOID(statement.bind(2, id));
  // A COUNT(*) without GROUP BY yields one row even when nothing matches, so the usual "not
  // stored" answer comes from the zero count below and not from this return.
  if (!TAVRO_TRY(statement.step())) return false;
  return TAVRO_TRY(statement.column_int64(0)) > 0;
}

constexpr const char* kContractStored =
    "SELECT COUNT(*) FROM container_contract_snapshots WHERE run_id = ?1 AND "
    "contract_snapshot_id = ?2";
constexpr const char* kProgramStored =
    "SELECT COUNT(*) FROM prompt_program_snapshots WHERE run_id = ?1 AND "
    "program_snapshot_id = ?2";
// Asks whether the run has any program at all. The condition `?2 = ?2` is there to give the second
// bound value a place; it holds for any value but NULL, so the caller has to bind text.
constexpr const char* kAnyProgramStored =
    "SELECT COUNT(*) FROM prompt_program_snapshots WHERE run_id = ?1 AND ?2 = ?2";
constexpr const char* kTasksetStored =
    "SELECT COUNT(*) FROM taskset_snapshots WHERE run_id = ?1 AND taskset_snapshot_id = ?2";
constexpr const char* kObjectiveSetStored =
    "SELECT COUNT(*) FROM objective_sets WHERE run_id = ?1 AND objective_set_id = ?2";

Json string_list(const std::vector<std::string>& items) { return Json(items); }

Json objective_event_fields(const tp::ObjectiveSetRecord& record) {
  Json fields = Json::object();
  fields["objective_set_id"] = record.objective_set_id;
  fields["objective_set_hash"] = record.objective_set_hash;
  fields["selection_objective"] = record.selection_objective;
  fields["frontier_type"] = record.frontier_type;
  Json objectives = Json::array();
  for (const auto& spec : record.objectives) objectives.push_back(tp::record::to_json(spec));
  fields["objectives"] = std::move(objectives);
  return fields;
}

// Row counts shared by the tasks-loaded event and the move to "ready". The train rows are reported
// under the pool name "pareto", which is the pool they were loaded from.
Json row_counts(const GepaContainerInputs& inputs) {
  Json counts = Json::object();
  counts["pareto_rows"] = inputs.train_rows.size();
  counts["minibatch_rows"] = inputs.minibatch_rows.size();
  counts["reflection_rows"] = inputs.reflection_rows.size();
  counts["heldout_rows"] = inputs.heldout_rows.size();
  return counts;
}

// Numbers are drawn from one counter for the whole process, so two contexts never get the same one
// and a revision noted for one cannot match another by chance. The first number is 1, which leaves
// 0 free to mean that no revision was noted. Relaxed order is enough because only uniqueness
// matters; no other data is published through the counter.
std::uint64_t next_rows_revision() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The cursor's rows, where it has them, replace the context's. A cursor whose lists a save
// wrote from the context's rows of its present revision gives the step the rows it has: laying
// a list the step resources took from the train rows over an empty one changes what the
// context holds, never what a step takes.
void overlay_cursor_rows(GepaRunContext& context, const GepaRunState& state) {
  // Example: the load numbers the rows 1 and laying a cursor numbers them 2. A state that notes 2
  // returns here; one that notes 1 or 0 has its lists laid again. Without the test for 0, a state
  // with no noted revision could match a context whose rows are not numbered yet.
  if (state.cursor_rows_revision != 0 && state.cursor_rows_revision == context.rows_revision)
    return;
  const GepaCursor& cursor = state.cursor;
  const std::pair<const Json*, SharedRows*> lists[] = {
      {&cursor.train_rows, &context.train_rows},
      {&cursor.minibatch_rows, &context.minibatch_rows},
      {&cursor.reflection_rows, &context.reflection_rows},
      {&cursor.heldout_rows, &context.heldout_rows}};
  bool laid = false;
  for (const auto& [value, target] : lists) {
    // An absent or empty cursor list means "nothing to say", not "no rows": the context keeps what
    // it has, so a cursor cannot clear a pool.
    if (!value->is_array() || value->empty()) continue;
    *target = SharedRows(std::vector<Json>(value->begin(), value->end()));
    laid = true;
  }
  // One new number covers however many lists were laid, and none is taken when nothing changed. As
  // long as the state does not note the context's present number, each call lays the lists again
  // and draws another.
  if (laid) context.rows_revision = next_rows_revision();
}

// Runs before the rows are laid, so a program or objective set that does not decode ends the step
// with the context's rows and their revision unchanged.
tp::Result<void> overlay_cursor(GepaRunContext& context, const GepaCursor& cursor) {
  if (!cursor.program.is_null()) {
    context.prompt_program = TAVRO_TRY(tp::PromptProgram::deserialize(cursor.program));
  }
  if (!cursor.objective_set.is_null()) {
    context.objective_set =
        TAVRO_TRY(tp::record::from_json<tp::ObjectiveSetRecord>(cursor.objective_set));
  }
  // Present means present and not null: a fresh cursor keeps the loaded id.
  if (cursor.rollout_task_id) context.rollout_task_id = cursor.rollout_task_id;
  return {};
}

// Builds a failure in every case; callers wrap it in `TAVRO_TRY_VOID` so that it returns from the
// calling function.
tp::Result<void> missing(std::string_view piece) {
  return tp::fail(OptimizerError::Invariant{"GEPA context missing " + std::string(piece)});
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Row identity and small helpers

std::string row_task_id(const Json& row) {
  // The reason for a missing identity is dropped here. Rows without one all get the same text, so
  // the result must not serve as a unique key; use `row_example_id` where the error matters.
  auto identity = tp::task_identity(row);
  return identity ? std::move(*identity) : std::string("unknown");
}

Result<std::string> row_example_id(const Json& row) { return tp::task_identity(row); }

// Ids keep the order of the rows and duplicates stay, so index i of the result belongs to row i.
// The first row without an identity fails the whole call.
Result<std::vector<std::string>> row_example_ids(std::span<const Json> rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Json& row : rows) ids.push_back(TAVRO_TRY(row_example_id(row)));
  return ids;
}

std::string rollout_task_id(const tp::PromptProgram& program) {
  auto it = program.metadata.find("task_id");
  // The string test has to come before `get_ref`, which asks for the string held in place and does
  // not convert a number or null.
  if (it != program.metadata.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    if (!tp::is_blank(text)) return text;
  }
  return program.program_id;
}

// `ensure_container_inputs` looks these names up with `operator[]`, which would quietly insert an
// empty id list for a misspelt name, so the keys here and the lookups there must be changed
// together.
std::map<std::string, std::vector<std::string>> effective_gepa_task_pool_ids(
    const tp::TavroOptimizerConfig& config) {
  const auto& pools = config.gepa.task_pools;
  return {{"pareto", pools.pareto},
          {"minibatch", pools.minibatch},
          {"reflection", pools.reflection},
          {"heldout", pools.heldout}};
}

// ---------------------------------------------------------------------------------------------
// Cached reads

Result<Json> cached_call(tp::RequestCache& cache, std::string_view cache_namespace,
                         const Json& request, const LiveRead& live) {
  // The same key serves the lookup and the store; both must be made from the same namespace and
  // request or a stored answer would not be found again.
  const std::string key = tp::RequestCache::cache_key(cache_namespace, request);
  if (auto stored = TAVRO_TRY(cache.get_or_miss(cache_namespace, key))) return std::move(*stored);
  Json answer = TAVRO_TRY(live());
  // A failed store is returned as the call's error even though the container did answer, so a
  // caller never gets an answer that the cache refused to keep.
  TAVRO_TRY_VOID(cache.put(cache_namespace, key, request, answer));
  return answer;
}

Result<tp::TasksetTasksResponse> load_rows(const tp::ContainerClient& client,
                                           tp::RequestCache& cache,
                                           std::string_view cache_namespace,
                                           std::string_view split,
                                           std::vector<std::string> task_ids,
                                           const Json& filters) {
  constexpr std::string_view kRoute = "/taskset/tasks";
  // Null filters become an empty object before the request is built, so "no filters" written
  // either way gives the same request and the same cache key.
  const auto request = tp::TasksetTasksRequest::make(std::string(split), std::move(task_ids),
                                                     filters.is_null() ? Json::object() : filters);
  const Json request_json = tp::record::to_json(request);
  const std::string tasks_namespace = std::string(cache_namespace) + ":container.taskset_tasks";
  const std::string key = tp::RequestCache::cache_key(tasks_namespace, request_json);
  // Stored and live answers both go through this check. The request is captured by reference, so
  // an answer is measured against what this call asked for, not merely against the record's
  // format.
  auto read_checked = [&](const Json& value) -> Result<tp::TasksetTasksResponse> {
    if (!value.is_object()) {
      return tp::fail(OptimizerError::json(
          tp::JsonError(std::string(kRoute) + ": invalid type, expected an object")));
    }
    auto response = TAVRO_TRY(
        with_route(tp::read_container_record<tp::TasksetTasksResponse>(value), kRoute));
    TAVRO_TRY_VOID(response.validate_for_request(request));
    return response;
  };
  // A stored answer that fails the check is returned as an error; it does not fall through to a
  // live read.
  if (auto stored = TAVRO_TRY(cache.get_or_miss(tasks_namespace, key))) {
    return read_checked(*stored);
  }
  auto live = TAVRO_TRY(with_route(client.taskset_tasks_typed(request), kRoute));
  // The typed answer is turned back into JSON and read again, so the first load returns rows that
  // took the same path as those a later load reads from the cache.
  const Json answer = tp::record::to_json(live);
  // Checked before it is stored, so a faulty answer is never served from the cache.
  auto response = TAVRO_TRY(read_checked(answer));
  TAVRO_TRY_VOID(cache.put(tasks_namespace, key, request_json, answer));
  return response;
}

// Gathers one pool's request and answer into a snapshot record. Empty tasks metadata is recorded
// as null instead of an empty object.
rr::TasksetSnapshotRecord taskset_snapshot_record(const TasksetSnapshotInputs& input,
                                                  const tp::Env& env) {
  JsonObject metadata;
  metadata["source"] = "container.taskset_tasks";
  return rr::TasksetSnapshotRecord::from_input(
      {.run_id = input.run_id,
       .taskset_id = input.taskset_id,
       .split = input.split,
       .task_ids = input.task_ids,
       .tasks = input.tasks.tasks,
       .filters = input.filters,
       .taskset_metadata = input.taskset,
       .tasks_metadata = input.tasks.metadata.empty() ? Json(nullptr) : Json(input.tasks.metadata),
       .metadata = std::move(metadata)},
      env);
}

// ---------------------------------------------------------------------------------------------
// The load

Result<GepaContainerInputs> ensure_container_inputs(GepaRunContext& context, const tp::Env& env) {
  const auto& config = context.config;
  const std::string& run_id = context.run_id();
  ws::WorkspaceStore& store = context.workspace;

  // The process handle stays in a local until the inputs are assembled at the end, so an error on
  // the way does not leave it in the context. It is started before the url is checked.
  auto managed = TAVRO_TRY(tp::ManagedContainerProcess::maybe_start(config.container, env));
  if (!config.container.url) {
    return tp::fail(OptimizerError::config("container.url is required"));
  }
  const std::string url = *config.container.url;
  auto client = TAVRO_TRY(tp::ContainerClient::with_headers_bearer_env_and_timeout(
      url, config.container.headers, config.container.auth_bearer_env, std::nullopt, env));

  const auto metadata = TAVRO_TRY(client.verify_gepa_contract());
  const auto contract = TAVRO_TRY(metadata.resolved_gepa_contract());
  // The trace route is known only once the contract is resolved, so the client is rebuilt here,
  // before it makes the remaining reads and is passed on to the steps.
  client = std::move(client).with_trace_route(contract.trace_route);
  const Json metadata_json = tp::record::to_json(metadata);
  const auto contract_record = rr::ContainerContractSnapshotRecord::from_input(
      {.run_id = run_id,
       .container_url = url,
       .contract_kind = "gepa",
       .contract_version = contract.version,
       .validation_status = "valid",
       .metadata_response = metadata_json,
       .health_response = std::nullopt,
       .metadata = {}},
      env);
  // The record is built first because its id is needed for the lookup, and the lookup has to come
  // before the write, which would otherwise make the record look old and suppress the event. The
  // program, task sets and objective set below follow the same order.
  const bool new_contract =
      !TAVRO_TRY(stored_already(store, kContractStored, run_id, contract_record.contract_snapshot_id));
  TAVRO_TRY_VOID(ws::record_container_contract_snapshot(store, contract_record));
  if (new_contract) {
    TAVRO_TRY_VOID(context.events.emit("container.contract.verified",
                                       "Container advertised GEPA contract", metadata_json));
  }

  // What is cached is the program's own serialized form, made after the typed read succeeded. Both
  // a hit and a miss are then decoded by the one `deserialize` call below.
  const Json program_json = TAVRO_TRY(cached_call(
      context.request_cache, context.cache_namespace + ":container.program",
      route_request(url, "/program"), [&]() -> Result<Json> {
        return TAVRO_TRY(with_route(client.program_typed(), "/program")).serialize();
      }));
  auto program = TAVRO_TRY(with_route(tp::PromptProgram::deserialize(program_json), "/program"));

  // Has to be asked before the program snapshot is written further down; after that write the run
  // has a program and the answer would be false even on the first load.
  const bool first_load = !TAVRO_TRY(stored_already(store, kAnyProgramStored, run_id, ""));
  // Deliberately not wrapped in `TAVRO_TRY`: task info is optional, and a failure, whether from
  // the route or from the cache, only becomes the "missing" event. Since a failed read is not
  // stored, a later load asks again.
  auto task_info = cached_call(context.request_cache,
                               context.cache_namespace + ":container.task_info",
                               route_request(url, "/task_info"), [&] { return client.task_info(); });
  if (first_load) {
    if (task_info) {
      Json fields = Json::object();
      fields["task_info"] = *task_info;
      TAVRO_TRY_VOID(context.events.emit("container.task_info.loaded",
                                         "Container task info loaded", std::move(fields)));
    } else {
      Json fields = Json::object();
      fields["error"] = task_info.error().to_string();
      TAVRO_TRY_VOID(context.events.emit(
          "container.task_info.missing",
          "Container task info route was unavailable; proposer will infer task from program and "
          "rollouts",
          std::move(fields)));
    }
  }

  // Must pass before the snapshot below is written, since that record states "valid" as its
  // validation status.
  TAVRO_TRY_VOID(program.validate_for_gepa(config.candidate.target_modules, config.seed_candidate));
  const auto manifest = tp::LeverManifest::from_prompt_program(program);
  const std::string task_id = rollout_task_id(program);
  const std::vector<std::string> mutable_fields = program.mutable_field_ids();
  const Json program_value = program.serialize();
  const auto program_record = rr::PromptProgramSnapshotRecord::from_input(
      {.run_id = run_id,
       .program_id = program.program_id,
       .validation_status = "valid",
       .target_modules = config.candidate.target_modules,
       .mutable_field_ids = mutable_fields,
       .program = program_value,
       .metadata = {}},
      env);
  const bool new_program =
      !TAVRO_TRY(stored_already(store, kProgramStored, run_id, program_record.program_snapshot_id));
  TAVRO_TRY_VOID(ws::record_prompt_program_snapshot(store, program_record));
  if (new_program) {
    Json fields = Json::object();
    fields["program_id"] = program.program_id;
    fields["mutable_fields"] = string_list(mutable_fields);
    fields["lever_manifest"] = tp::record::to_json(manifest);
    TAVRO_TRY_VOID(
        context.events.emit("container.program.loaded", "Prompt program loaded", std::move(fields)));
  }

  // The JSON is kept beside the typed record: the typed one supplies the task set id, while the
  // JSON goes unchanged into both snapshots.
  const Json taskset_json = TAVRO_TRY(cached_call(
      context.request_cache, context.cache_namespace + ":container.taskset",
      route_request(url, "/taskset"), [&]() -> Result<Json> {
        return tp::record::to_json(TAVRO_TRY(with_route(client.taskset_typed(), "/taskset")));
      }));
  const auto taskset = TAVRO_TRY(
      with_route(tp::read_container_record<tp::TasksetResponse>(taskset_json), "/taskset"));
  const std::string taskset_id = taskset.taskset_id.value_or(std::string(kDefaultTasksetId));

  auto pools = effective_gepa_task_pool_ids(config);
  const Json filters(config.taskset.filters);
  const auto& train_split = config.taskset.train_split;
  auto load = [&](std::string_view split, const std::vector<std::string>& ids) {
    return load_rows(client, context.request_cache, context.cache_namespace, split, ids, filters);
  };
  const auto pareto = TAVRO_TRY(load(train_split, pools["pareto"]));
  const auto heldout = TAVRO_TRY(load(config.taskset.heldout_split, pools["heldout"]));
  std::vector<Json> minibatch_rows = pareto.tasks;
  // Pools with equal id lists share one read. The comparison covers order too: ["a","b"] and
  // ["b","a"] count as different and cause a second `load_rows` call.
  if (pools["minibatch"] != pools["pareto"]) {
    minibatch_rows = TAVRO_TRY(load(train_split, pools["minibatch"])).tasks;
  }
  std::vector<Json> reflection_rows;
  // Reflection reuses the pareto rows first, then the minibatch rows, and is read by itself only
  // when its ids differ from both. With pareto [1,2], minibatch [3] and reflection [3], three
  // reads are made in all, counting heldout.
  if (pools["reflection"] == pools["pareto"]) {
    reflection_rows = pareto.tasks;
  } else if (pools["reflection"] == pools["minibatch"]) {
    reflection_rows = minibatch_rows;
  } else {
    reflection_rows = TAVRO_TRY(load(train_split, pools["reflection"])).tasks;
  }

  const auto train_snapshot = taskset_snapshot_record(
      {.run_id = run_id, .taskset_id = taskset_id, .split = train_split,
       .task_ids = pools["pareto"], .filters = filters, .tasks = pareto, .taskset = taskset_json},
      env);
  const auto heldout_snapshot = taskset_snapshot_record(
      {.run_id = run_id, .taskset_id = taskset_id, .split = config.taskset.heldout_split,
       .task_ids = pools["heldout"], .filters = filters, .tasks = heldout,
       .taskset = taskset_json},
      env);
  // One event covers both snapshots, so it is due when either is new. Both lookups must precede
  // the transaction, which writes the two records.
  const bool new_tasksets =
      !TAVRO_TRY(stored_already(store, kTasksetStored, run_id, train_snapshot.taskset_snapshot_id)) ||
      !TAVRO_TRY(stored_already(store, kTasksetStored, run_id, heldout_snapshot.taskset_snapshot_id));
  {
    // An error from either write returns before `commit`, so neither snapshot is committed alone.
    auto transaction = TAVRO_TRY(tp::SqliteTransaction::begin(store.connection()));
    TAVRO_TRY_VOID(ws::record_taskset_snapshot(store, train_snapshot));
    TAVRO_TRY_VOID(ws::record_taskset_snapshot(store, heldout_snapshot));
    TAVRO_TRY_VOID(transaction.commit());
  }

  // The program is moved here, so later code must use `inputs.prompt_program`; the task id was
  // taken from it earlier for that reason. The objective set starts empty because it is declared
  // from the program and rows gathered here.
  GepaContainerInputs inputs{.managed_container = std::move(managed),
                             .container_client = std::move(client),
                             .prompt_program = std::move(program),
                             .objective_set = {},
                             .train_rows = pareto.tasks,
                             .minibatch_rows = std::move(minibatch_rows),
                             .reflection_rows = std::move(reflection_rows),
                             .heldout_rows = heldout.tasks,
                             .rollout_task_id = task_id};
  if (new_tasksets) {
    Json fields = row_counts(inputs);
    Json task_pools = Json::object();
    for (const auto& [name, ids] : pools) task_pools[name] = string_list(ids);
    fields["task_pools"] = std::move(task_pools);
    TAVRO_TRY_VOID(
        context.events.emit("taskset.tasks.loaded", "Taskset tasks loaded", std::move(fields)));
  }

  inputs.objective_set = declared_objective_set(config.gepa, inputs.prompt_program,
                                                inputs.train_rows, inputs.heldout_rows);
  const bool new_objectives = !TAVRO_TRY(
      stored_already(store, kObjectiveSetStored, run_id, inputs.objective_set.objective_set_id));
  TAVRO_TRY_VOID(ws::record_objective_set(store, run_id, inputs.objective_set));
  if (new_objectives) {
    TAVRO_TRY_VOID(context.events.emit("objective_set.declared", "Objective set declared",
                                       objective_event_fields(inputs.objective_set)));
  }

  // Comes last, so a failure in any earlier part leaves the run's state as it was and the next
  // load can still make this move. In other states, such as a context reopened in the middle of a
  // run, the load leaves the state alone.
  const auto state = context.state_machine.state();
  if (state == sm::OptimizerRunState::Initializing || state == sm::OptimizerRunState::Restoring) {
    TAVRO_TRY_VOID(transition_gepa_run(context, sm::OptimizerRunState::Ready,
                                       sm::OptimizerTransitionTrigger::ContainerReady,
                                       "Container, program, and taskset ready", row_counts(inputs),
                                       env));
  }
  return inputs;
}

Result<GepaStepResources> ensure_step_resources(GepaRunContext& context, const GepaRunState& state,
                                                const tp::Env& env) {
  // The client doubles as the mark that the context is loaded. Everything is moved over only after
  // the whole load has succeeded, so the client is not set without the pieces that came with it.
  if (!context.container_client) {
    auto inputs = TAVRO_TRY(ensure_container_inputs(context, env));
    context.managed_container = std::move(inputs.managed_container);
    context.container_client = std::move(inputs.container_client);
    context.prompt_program = std::move(inputs.prompt_program);
    context.objective_set = std::move(inputs.objective_set);
    context.train_rows = std::move(inputs.train_rows);
    context.minibatch_rows = std::move(inputs.minibatch_rows);
    context.reflection_rows = std::move(inputs.reflection_rows);
    context.heldout_rows = std::move(inputs.heldout_rows);
    context.rollout_task_id = std::move(inputs.rollout_task_id);
    // The lists were just replaced, so they need a new number; otherwise a state that noted the
    // old one would skip laying its cursor rows over the fresh ones.
    context.rows_revision = next_rows_revision();
  }
  // An error here comes after the load was stored, so the next call skips the load and only tries
  // the cursor again.
  TAVRO_TRY_VOID(overlay_cursor(context, state.cursor));
  overlay_cursor_rows(context, state);

  // The checks follow the overlay because the cursor may supply a program, objective set or task
  // id that the context lacks.
  if (!context.container_client) TAVRO_TRY_VOID(missing("container client"));
  if (!context.prompt_program) TAVRO_TRY_VOID(missing("prompt program"));
  if (!context.objective_set) TAVRO_TRY_VOID(missing("objective set"));
  const SharedRows& train = context.train_rows;
  if (!context.rollout_task_id) TAVRO_TRY_VOID(missing("rollout task id"));
  // The fallback is made in the returned copy only. With 3 train rows and an empty minibatch list
  // the step gets those 3 as its minibatch while the context's list stays empty. Heldout rows have
  // no fallback: an empty list reaches the step empty.
  return GepaStepResources{.container_client = *context.container_client,
                           .prompt_program = *context.prompt_program,
                           .objective_set = *context.objective_set,
                           .train_rows = train,
                           .minibatch_rows = context.minibatch_rows.empty()
                                                 ? train
                                                 : context.minibatch_rows,
                           .reflection_rows = context.reflection_rows.empty()
                                                  ? train
                                                  : context.reflection_rows,
                           .heldout_rows = context.heldout_rows,
                           .rollout_task_id = *context.rollout_task_id,
                           .rows_revision = context.rows_revision};
}

}  // namespace tavro_gepa
