/*
 * Runs the loading of a GEPA step's inputs against a scripted fake task container and checks what
 * comes back, what was requested and what was recorded. The fixture tests start the fake first,
 * because that puts its URL into the shared config, then open a run context, restore its state and
 * ask for the step's resources. Results are compared with the fake's request log, the row counts
 * in the run's workspace and the lines of its event file. The two tests at the end need no
 * container and check how task ids are picked from rows and program metadata.
 */
#include "tavro_gepa/run/container_inputs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../fakes/fake_task_container_process.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
namespace sm = tavro_optimizer_platform::state_machine;

// The path is joined by literal concatenation, so TAVRO_SOURCE_DIR has to expand to a string
// literal.
const std::string kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_task_container.py";

// Counts matching lines, not occurrences: a line holding the needle twice counts once. A file that
// can't be opened gives 0, so an expected count of 1 also proves that the file was written.
std::size_t count_lines_with(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Each test gets its own temporary directory, environment and config. Tests that need other
// settings change config_ before open(), which hands it to the new context.
class ContainerInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-in";
    config_.run.output_dir = dir_.path() / "runs";
    config_.cache.mode = CacheConfigMode::Readwrite;
    config_.taskset.train_split = "train";
    config_.taskset.heldout_split = "heldout";
    // The three training pools are equal on purpose, so one task request can serve them all and
    // the heldout pool needs a second. Tests that want more requests change the minibatch or
    // reflection pool.
    config_.gepa.task_pools = {.pareto = {"train-01", "train-02"},
                               .minibatch = {"train-01", "train-02"},
                               .reflection = {"train-01", "train-02"},
                               .heldout = {"heldout-01"}};
  }

  // Must run before open(), since the context takes the container URL from config_. A second call
  // replaces the earlier fake and points config_ at the new one.
  void start(std::vector<std::string> args = {}) {
    auto fake = fakes::FakeTaskContainerProcess::start(kFakeScript, std::move(args));
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    config_.container.url = fake_->url();
  }

  Result<GepaRunContext> open() { return open_gepa_run_context(config_, {}, env_); }

  // Opens the run, restores its state and asks for the step's resources.
  Result<GepaStepResources> step(GepaRunContext& context) {
    // The state is restored anew on each call, so whatever an earlier save left in the cursor
    // takes part. A test that needs several steps of one state calls ensure_step_resources itself.
    auto state = restore_gepa_run_state(context);
    if (!state) return fail(state.error());
    return ensure_step_resources(context, *state, env_);
  }

  // Lists the requests in order since the current fake was started, across all contexts opened
  // against it. Tests therefore expect running totals or subtract an earlier count.
  std::vector<std::string> routes_requested() const {
    std::vector<std::string> routes;
    for (const Json& request : fake_->requests()) routes.push_back(request["route"].get<std::string>());
    return routes;
  }
  std::size_t count_route(std::string_view route) const {
    auto routes = routes_requested();
    return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
  }
  // Counts rows of the run id "run-in", so tests using this helper must keep that id. EXPECT is
  // used because ASSERT can't leave a function that returns a value; a failed query is reported
  // and then counts as 0.
  std::uint64_t rows_of(GepaRunContext& context, std::string_view table) {
    auto count = context.workspace.count_where(table, "run-in");
    EXPECT_TRUE(count) << count.error().to_string();
    return count.value_or(0);
  }
  std::filesystem::path events_path() const {
    return config_.run.output_dir / "run-in" / "events.jsonl";
  }

  // Members are destroyed in reverse order, so the fake's handle goes before the temporary
  // directory does.
  test_support::TempDir dir_;
  FakeEnv env_;
  TavroOptimizerConfig config_;
  std::unique_ptr<fakes::FakeTaskContainerProcess> fake_;
};

TEST_F(ContainerInputsTest, LoadsSnapshotsAndMovesTheRunToReady) {
  start();
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  auto resources = step(*context);
  ASSERT_TRUE(resources) << resources.error().to_string();

  EXPECT_EQ(resources->prompt_program.program_id, "fake-keyword-program");
  EXPECT_EQ(resources->rollout_task_id, "fake-keyword-program");
  ASSERT_EQ(resources->train_rows.size(), 2u);
  EXPECT_EQ(resources->train_rows[1]["task_id"], "train-02");
  EXPECT_EQ(resources->minibatch_rows, resources->train_rows);
  EXPECT_EQ(resources->reflection_rows, resources->train_rows);
  ASSERT_EQ(resources->heldout_rows.size(), 1u);
  EXPECT_EQ(resources->heldout_rows[0]["split"], "heldout");
  EXPECT_FALSE(resources->objective_set.objectives.empty());
  EXPECT_EQ(context->state_machine.state(), sm::OptimizerRunState::Ready);

  // Equal pools are copied: only the pareto and heldout pools are asked for.
  EXPECT_EQ(routes_requested(), (std::vector<std::string>{"/metadata", "/program", "/task_info",
                                                          "/taskset", "/taskset/tasks",
                                                          "/taskset/tasks"}));
  EXPECT_EQ(rows_of(*context, "container_contract_snapshots"), 1u);
  EXPECT_EQ(rows_of(*context, "prompt_program_snapshots"), 1u);
  // Two snapshots match the two task requests; the copied minibatch and reflection pools add none.
  EXPECT_EQ(rows_of(*context, "taskset_snapshots"), 2u);
  EXPECT_EQ(rows_of(*context, "objective_sets"), 1u);
  for (const char* type : {"container.contract.verified", "container.task_info.loaded",
                           "container.program.loaded", "taskset.tasks.loaded",
                           "objective_set.declared"}) {
    EXPECT_EQ(count_lines_with(events_path(), type), 1u) << type;
  }
  EXPECT_EQ(count_lines_with(events_path(), "container_ready"), 1u);

  // A second call of the same context copies the loaded inputs and asks nothing.
  auto again = step(*context);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(routes_requested().size(), 6u);
}

TEST_F(ContainerInputsTest, ReadonlyReloadOnlyReadsTheMetadataAndEmitsNoSecondLoad) {
  start();
  {
    // The block ends the first context before the same run directory is opened again in readonly
    // mode.
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    ASSERT_TRUE(step(*context));
  }
  config_.cache.mode = CacheConfigMode::Readonly;
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  auto resources = step(*context);
  ASSERT_TRUE(resources) << resources.error().to_string();
  EXPECT_EQ(resources->train_rows.size(), 2u);
  auto routes = routes_requested();
  // Six requests from the first load plus one from the reload.
  ASSERT_EQ(routes.size(), 7u);
  EXPECT_EQ(routes.back(), "/metadata");
  // Both contexts use the same event file, so a count of 1 shows that the reload added no line of
  // that type.
  for (const char* type : {"container.contract.verified", "container.task_info.loaded",
                           "container.program.loaded", "taskset.tasks.loaded",
                           "objective_set.declared", "container_ready"}) {
    EXPECT_EQ(count_lines_with(events_path(), type), 1u) << type;
  }
  EXPECT_EQ(rows_of(*context, "taskset_snapshots"), 2u);
}

TEST_F(ContainerInputsTest, ReadonlyCacheWithoutEntriesFailsAtTheProgram) {
  start();
  config_.cache.mode = CacheConfigMode::Readonly;
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  auto resources = step(*context);
  ASSERT_FALSE(resources);
  EXPECT_TRUE(resources.error().is<OptimizerError::CacheMiss>()) << resources.error().to_string();
  // Metadata is requested even in readonly mode, so the contract is verified and snapshotted
  // before the missing program entry stops the load.
  EXPECT_EQ(routes_requested(), (std::vector<std::string>{"/metadata"}));
  EXPECT_EQ(rows_of(*context, "container_contract_snapshots"), 1u);
  // A failed load leaves the client unset, so the context doesn't look as if its inputs were
  // loaded.
  EXPECT_FALSE(context->container_client);
}

// tasks_requests is the number of task requests one case adds, with those for the pareto and
// heldout pools included.
struct PoolCase {
  std::string label;
  std::vector<std::string> minibatch, reflection;
  std::size_t tasks_requests;
  std::string reflection_first;
};

TEST_F(ContainerInputsTest, EqualPoolsAreCopiedNotRequested) {
  start();
  // Pareto stays train-01, train-02 throughout. In the first case pareto, minibatch and heldout
  // are requested and reflection copies minibatch, giving 3. In the second reflection copies
  // pareto, again 3. In the third no pool equals another, giving 4.
  const std::vector<PoolCase> cases = {
      {"minibatch differs, reflection = minibatch", {"train-03"}, {"train-03"}, 3, "train-03"},
      {"reflection = pareto, not minibatch", {"train-03"}, {"train-01", "train-02"}, 3, "train-01"},
      {"all differ", {"train-03"}, {"train-04"}, 4, "train-04"},
  };
  std::size_t before = 0;
  for (const PoolCase& c : cases) {
    config_.run.run_id = "run-in";
    // A directory per case makes each one a new run, although the run id stays the same.
    config_.run.output_dir = dir_.path() / c.label;
    // train-03 appears in every case, so a cached answer could replace a request and lower the
    // count.
    config_.cache.mode = CacheConfigMode::Off;
    config_.gepa.task_pools.minibatch = c.minibatch;
    config_.gepa.task_pools.reflection = c.reflection;
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    auto resources = step(*context);
    ASSERT_TRUE(resources) << c.label << ": " << resources.error().to_string();
    const std::size_t tasks = count_route("/taskset/tasks");
    EXPECT_EQ(tasks - before, c.tasks_requests) << c.label;
    // One fake serves all cases and its log keeps growing, so the next case subtracts this total.
    before = tasks;
    EXPECT_EQ(resources->reflection_rows.at(0)["task_id"], c.reflection_first) << c.label;
  }
}

// label names the run directory and also selects the route expected in the error text. fault is
// the JSON given to the fake's --fault option, and message_start is compared with the whole error
// code.
struct BadAnswer {
  std::string label;
  std::string fault;
  std::string message_start;
  std::uint64_t program_snapshots;
};

TEST_F(ContainerInputsTest, MalformedAnswersFailNamingTheRouteAndSnapshotNothingOfThem) {
  // The program is loaded before the taskset and its tasks, so its snapshot count is 0 when its
  // own answer is malformed and 1 when a later one is.
  const std::vector<BadAnswer> cases = {
      {"program",
       R"({"route": "/program", "kind": "status", "status": 200, "body": "{\"program_id\": 5}"})",
       "tavro_optimizer_json_error", 0},
      {"taskset",
       R"({"route": "/taskset", "kind": "status", "status": 200, "body": "{\"splits\": []}"})",
       "tavro_optimizer_json_error", 1},
      {"tasks",
       R"({"route": "/taskset/tasks", "kind": "status", "status": 200, "body": "{\"tasks\": 3}"})",
       "tavro_optimizer_json_error", 1},
  };
  for (const BadAnswer& c : cases) {
    start({"--fault", c.fault});
    config_.run.output_dir = dir_.path() / ("bad-" + c.label);
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    auto resources = step(*context);
    ASSERT_FALSE(resources) << c.label;
    EXPECT_EQ(resources.error().error_code(), c.message_start) << c.label;
    // The trailing colon keeps the cases apart: "/taskset: " isn't found in a message that names
    // "/taskset/tasks: ".
    const std::string route = c.label == "tasks" ? "/taskset/tasks: " : "/" + c.label + ": ";
    EXPECT_NE(resources.error().to_string().find(route), std::string::npos)
        << c.label << ": " << resources.error().to_string();
    EXPECT_EQ(rows_of(*context, "prompt_program_snapshots"), c.program_snapshots) << c.label;
    EXPECT_EQ(rows_of(*context, "taskset_snapshots"), 0u) << c.label;
    EXPECT_EQ(rows_of(*context, "objective_sets"), 0u) << c.label;
    EXPECT_FALSE(context->container_client) << c.label;
    // The run moves to Ready after all inputs are loaded, so a failure at any of these routes
    // leaves it in Initializing.
    EXPECT_EQ(context->state_machine.state(), sm::OptimizerRunState::Initializing) << c.label;
  }
}

TEST_F(ContainerInputsTest, ContractFailureAndMissingUrl) {
  // The body "{}" is valid JSON, so the failure comes from the contract check and not from
  // parsing.
  start({"--fault", R"({"route": "/metadata", "kind": "status", "status": 200, "body": "{}"})"});
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  auto resources = step(*context);
  ASSERT_FALSE(resources);
  EXPECT_EQ(resources.error().to_string(),
            "container error: container metadata must advertise metadata.optimizer_contracts.gepa");
  EXPECT_EQ(rows_of(*context, "container_contract_snapshots"), 0u);

  // The open context has its own config to edit here. Reaching the URL check also shows that a
  // context whose load failed tries to load again on the next step.
  context->config.container.url.reset();
  auto no_url = step(*context);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().to_string(), "configuration error: container.url is required");
}

TEST_F(ContainerInputsTest, TheCursorsInputsWinOverTheContainers) {
  start();
  Json custom = Json{{"task_id", "cursor-row"}};
  {
    // The block closes the first context after the save, so the edited inputs can reach the second
    // one only through the stored cursor.
    auto context = open();
    ASSERT_TRUE(context) << context.error().to_string();
    auto state = restore_gepa_run_state(*context);
    ASSERT_TRUE(state);
    auto resources = ensure_step_resources(*context, *state, env_);
    ASSERT_TRUE(resources) << resources.error().to_string();
    resources->train_rows = {custom};
    resources->minibatch_rows = {};  // an empty list in the cursor keeps the container's rows
    resources->rollout_task_id = "cursor-task";
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, *resources,
                                       GepaCursorPhase::Initializing, "completed", std::nullopt,
                                       {}, env_));
  }
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  auto resources = step(*context);
  ASSERT_TRUE(resources) << resources.error().to_string();
  EXPECT_EQ(resources->train_rows, std::vector<Json>{custom});
  // The saved list was empty, so these two rows are the container's train-01 and train-02.
  EXPECT_EQ(resources->minibatch_rows.size(), 2u);
  EXPECT_EQ(resources->rollout_task_id, "cursor-task");
  EXPECT_EQ(resources->prompt_program.program_id, "fake-keyword-program");
}

// The steps of one run state take the rows its cursor holds: the lists a save wrote from the
// context's rows are neither laid over the context nor written into the cursor again, and rows
// a caller changed (its resources' revision set to 0) reach the cursor and the next step.
TEST_F(ContainerInputsTest, EveryStepOfOneStateTakesTheRowsItsCursorHolds) {
  start();
  auto context = open();
  ASSERT_TRUE(context) << context.error().to_string();
  // This one state is used for every step below; step() would restore a new one each time and hide
  // what the state itself carries.
  auto state = restore_gepa_run_state(*context);
  ASSERT_TRUE(state);
  // Reads the cursor back from the workspace, so it shows what was really stored. The lists come
  // in the same order as in rows_of_step, which lets the two results be compared directly. Needs
  // an earlier save, or there is no cursor to read.
  auto stored_rows = [&] {
    auto cursor = load_gepa_cursor(context->workspace, "run-in");
    EXPECT_TRUE(cursor && *cursor);
    const GepaCursor& c = **cursor;
    return std::vector<Json>{c.train_rows, c.minibatch_rows, c.reflection_rows, c.heldout_rows};
  };
  auto rows_of_step = [](const GepaStepResources& r) {
    return std::vector<Json>{Json(r.train_rows), Json(r.minibatch_rows), Json(r.reflection_rows),
                             Json(r.heldout_rows)};
  };
  auto save = [&](const GepaStepResources& resources) {
    ASSERT_TRUE(persist_gepa_run_state(*context, *state, resources, GepaCursorPhase::Initializing,
                                       "completed", std::nullopt, {}, env_));
  };
  auto first = ensure_step_resources(*context, *state, env_);
  ASSERT_TRUE(first) << first.error().to_string();
  // 0 marks rows changed by a caller, so rows as loaded must carry another number.
  ASSERT_NE(first->rows_revision, 0u);
  save(*first);
  // Several rounds are needed because each save could feed the next step: the first round follows
  // one save, the last follows three.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto next = ensure_step_resources(*context, *state, env_);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->rows_revision, first->rows_revision);
    // Equal contents would also pass for copies, so the checks on shared storage follow
    // separately.
    EXPECT_EQ(rows_of_step(*next), rows_of_step(*first));
    // A step shares the context's rows: none are copied while they stay as they are.
    EXPECT_TRUE(next->train_rows.shares(first->train_rows));
    EXPECT_TRUE(next->heldout_rows.shares(first->heldout_rows));
    save(*next);
    EXPECT_EQ(stored_rows(), rows_of_step(*first));
  }

  const Json custom = Json{{"task_id", "changed-row"}};
  auto changed = ensure_step_resources(*context, *state, env_);
  ASSERT_TRUE(changed);
  changed->train_rows = {custom};
  changed->heldout_rows = {custom, custom};
  // An edit in place, unlike the two assignments above: the list grows from two rows to three and
  // has to part from the shared storage first, or the context and the other steps would see the
  // extra row.
  changed->minibatch_rows.push_back(custom);
  changed->rows_revision = 0;
  // The step's own lists changed; the rows the context and the other steps share did not.
  EXPECT_NE(rows_of_step(*first), rows_of_step(*changed));
  // Taken before the save, so the edits still belong to the one step that made them.
  const auto unchanged = ensure_step_resources(*context, *state, env_);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(rows_of_step(*unchanged), rows_of_step(*first));
  save(*changed);
  EXPECT_EQ(stored_rows(), rows_of_step(*changed));
  auto after = ensure_step_resources(*context, *state, env_);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(rows_of_step(*after), rows_of_step(*changed));
  // The changed rows come back under another revision than the container's rows had, so the two
  // sets can be told apart by number.
  EXPECT_NE(after->rows_revision, first->rows_revision);
  // Saving the rows as received must leave the cursor's lists as they are.
  save(*after);
  EXPECT_EQ(stored_rows(), rows_of_step(*changed));
}

TEST(RowIdentityTest, Table) {
  struct Case {
    Json row;
    std::string task_id;
    std::string error;  // empty: row_example_id gives task_id
  };
  // The blank task_id is passed over and example_id is trimmed to "ex-1". The number 7 becomes the
  // text "7", and task_instance_id wins over id. The last two rows tell an object without a usable
  // id from a value that is no object.
  const std::vector<Case> cases = {
      {Json{{"task_id", " "}, {"example_id", " ex-1 "}}, "ex-1", ""},
      {Json{{"id", 7}}, "7", ""},
      {Json{{"task_instance_id", "ti"}, {"id", 3}}, "ti", ""},
      {Json{{"name", "x"}}, "unknown", "container error: task must include stable task_id"},
      {Json("row"), "unknown", "container error: task must be an object"},
  };
  for (const Case& c : cases) {
    // row_task_id has no error result: where row_example_id fails, it gives "unknown". For the
    // other rows both must agree.
    EXPECT_EQ(row_task_id(c.row), c.task_id) << c.row.dump();
    auto id = row_example_id(c.row);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.row.dump();
      EXPECT_EQ(*id, c.task_id);
    } else {
      ASSERT_FALSE(id) << c.row.dump();
      EXPECT_EQ(id.error().to_string(), c.error);
    }
  }
}

TEST(RolloutTaskIdTest, MetadataTaskIdWhenItIsNonBlankText) {
  PromptProgram program;
  program.program_id = "prog";
  EXPECT_EQ(rollout_task_id(program), "prog");
  program.metadata["task_id"] = "   ";
  EXPECT_EQ(rollout_task_id(program), "prog");
  // A number isn't turned into text here, unlike a row's id, so the program id is used.
  program.metadata["task_id"] = 12;
  EXPECT_EQ(rollout_task_id(program), "prog");
  // Blanks decide only whether the text counts as empty; the value itself is returned untrimmed,
  // unlike a row's id.
  program.metadata["task_id"] = " t 1 ";
  EXPECT_EQ(rollout_task_id(program), " t 1 ");
}

}  // namespace
}  // namespace tavro_gepa
