// A run context on a temporary directory with scripted neighbours of the generation loop.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tavro_gepa/generation/phase_machine.hpp"
#include "tavro_gepa/state/ids.hpp"
#include "tavro_gepa/stages/stage_services.hpp"
#include "test_support.hpp"

namespace tavro_gepa::testing_support {

using namespace tavro_optimizer_platform;
namespace sm = tavro_optimizer_platform::state_machine;

// The checkpoint columns the tests compare. Equality covers all five fields, and the stream
// operator makes a mismatch readable in test output: {1, "gepa_cursor", "completed", {}, 0} prints
// as "1 gepa_cursor completed - 0", with "-" for NULL.
struct CheckpointRow {
  std::uint64_t sequence = 0;
  std::string kind;
  std::string status;
  std::optional<std::string> candidate_id;
  std::optional<std::int64_t> generation;
  bool operator==(const CheckpointRow&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const CheckpointRow& row) {
    return out << row.sequence << " " << row.kind << " " << row.status << " "
               << row.candidate_id.value_or("-") << " "
               << (row.generation ? std::to_string(*row.generation) : "-");
  }
};

// Builds a registered candidate whose id is computed from its payload. The same prompt therefore
// gives the same id, and a test can name a parent by building it again, as in
// candidate_with("a").candidate_id.
inline CandidateRecord candidate_with(const std::string& prompt,
                                      std::optional<std::string> parent = std::nullopt) {
  CandidateRecord c;
  c.payload.fields = {{"prompt", prompt}};
  c.candidate_id = candidate_id(c.payload);
  // The bundle needs the computed id and the parent, so it is built after the first and before
  // parent is moved from on the next line. The source is then chosen from c.parent_id, since
  // parent no longer holds a dependable value.
  c.lever_bundle = LeverBundle::from_prompt_payload(c.candidate_id, parent, c.payload);
  c.parent_id = std::move(parent);
  c.source = c.parent_id ? "reflector:frontier_variation" : "seed";
  c.status = "registered";
  return c;
}

inline GepaActiveEvaluation evaluation_at(std::string stage) {
  GepaActiveEvaluation evaluation;
  evaluation.stage = std::move(stage);
  return evaluation;
}

// Passing nullopt gives a record without a cost, which is distinct from a cost of zero.
inline usage::UsageLedgerRecord ledger_cost(std::optional<double> cost) {
  usage::UsageLedgerRecord record;
  record.cost_usd = cost;
  return record;
}

// The run moves and evaluation constructors the generation loop's phases call, as the engine
// binds them; the other services stay unset.
inline StageServices loop_stage_services() {
  const StageServices& engine = engine_stage_services();
  StageServices s;
  s.transition_run = engine.transition_run;
  s.move_to_proposer_waiting = engine.move_to_proposer_waiting;
  s.push_stopper_snapshot = engine.push_stopper_snapshot;
  s.new_rollout_evaluation = engine.new_rollout_evaluation;
  s.new_active_candidate_evaluation = engine.new_active_candidate_evaluation;
  s.new_rollout_group_evaluation = engine.new_rollout_group_evaluation;
  return s;
}

// SetUp() prepares the configuration and the scripted services, and open() then creates the run. A
// test can change config_ or env_ between the two, but the helpers that read the log, feed or
// database dereference context_ and need open() to have succeeded.
class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory and the run output both sit below the temporary directory, so each test
    // starts with its own storage.
    env_.set_env("GEPA_HOME", (dir_.path() / "home").string());
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "run-g";
    config_.run.output_dir = dir_.path() / "runs";
    // Records the candidate ids in call order and reports success without storing a snapshot.
    services_.persist_candidate_snapshot = [this](workspace::WorkspaceStore&, std::string_view,
                                                  const CandidateRecord& c) -> Result<void> {
      persisted_.push_back(c.candidate_id);
      return {};
    };
    // Returns ledger_ as it is at the time of the call, so a test may set a remaining count after
    // SetUp(). The default is no value.
    services_.ledger_remaining_rollouts =
        [this](GepaRunContext&) -> Result<std::optional<std::uint64_t>> { return ledger_; };
    services_.next_rollout_budget_breach =
        [](GepaRunContext&) -> Result<std::optional<BudgetLimitBreach>> { return std::nullopt; };
    // The planner and the finalizer only count their calls and return a recognisable outcome, so a
    // test can tell which one a phase chose.
    services_.plan_next_rollout_batch = [this](GepaRunContext& c, GepaRunState&,
                                               const GepaStepResources&)
        -> Result<GepaAdvanceOutcome> {
      ++planner_calls_;
      return GepaAdvanceOutcome::phase_moved(c.run_id(), "planner", "planned rollout batch job");
    };
    services_.finalize_active_rollout_evaluation = [this](GepaRunContext& c, GepaRunState&,
                                                          const GepaStepResources&)
        -> Result<GepaAdvanceOutcome> {
      ++finalizer_calls_;
      return GepaAdvanceOutcome::phase_moved(c.run_id(), "finalizer", "finalized");
    };
  }

  // The context is opened first because the state is restored from it. Results go into members
  // since the ASSERT macros need a function that returns void.
  void open() {
    auto context = open_gepa_run_context(config_, {}, env_);
    ASSERT_TRUE(context) << context.error().to_string();
    context_.emplace(std::move(*context));
    auto state = restore_gepa_run_state(*context_);
    ASSERT_TRUE(state) << state.error().to_string();
    state_.emplace(std::move(*state));
  }

  // Training rows come from the caller, while the heldout set has exactly one row, a number that
  // checkpoint metadata is compared with. The designated initializers must stay in the order in
  // which the struct declares its fields.
  GepaStepResources resources(std::vector<Json> train = {}) {
    auto client = ContainerClient::for_url("http://127.0.0.1:1", env_);
    EXPECT_TRUE(client);
    PromptProgram program;
    program.program_id = "prog";
    program.seed_candidate.fields = {{"prompt", "from the program"}};
    return GepaStepResources{.container_client = std::move(*client),
                             .prompt_program = std::move(program),
                             .objective_set = {},
                             .train_rows = std::move(train),
                             .minibatch_rows = {},
                             .reflection_rows = {},
                             .heldout_rows = {test_support::parse(R"({"id":"h1"})")},
                             .rollout_task_id = "task"};
  }

  // Moves the state machine directly, using the same trigger for whatever target is asked. It is a
  // shortcut for reaching a starting state, so tests of triggers or logged details go through
  // transition_run instead.
  void move_run(sm::OptimizerRunState to) {
    ASSERT_TRUE(context_->state_machine.transition(to, sm::OptimizerTransitionTrigger::ContainerReady,
                                                   "test", Json::object()));
  }

  // Reads the feed as one JSON value per line. Lines that do not parse or have no "type" are
  // skipped, and a feed that cannot be opened gives an empty list.
  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    std::ifstream in(context_->artifact_paths.event_feed_path);
    for (std::string line; std::getline(in, line);) {
      auto value = parse_json(line);
      if (value && value->contains("type")) types.push_back((*value)["type"].get<std::string>());
    }
    return types;
  }

  // Run and candidate moves share one log, so rows are filtered by entity type. Their order is
  // kept, which lets callers use back() for the latest move.
  std::vector<fsm::TransitionRow> log_rows(std::string_view entity_type) const {
    auto rows = fsm::TransitionLog::read_run_dir(context_->artifact_paths.run_dir);
    EXPECT_TRUE(rows);
    std::vector<fsm::TransitionRow> out;
    for (auto& row : *rows)
      if (row.entity_type == entity_type) out.push_back(row);
    return out;
  }

  std::uint64_t history_rows() {
    auto n = context_->workspace.count_where("optimizer_state_history", "run-g");
    EXPECT_TRUE(n);
    return *n;
  }

  // Reads the table itself, so the tests see what was stored. The column numbers below follow the
  // order of the SELECT list, and the run id must match the one set in SetUp().
  std::vector<CheckpointRow> checkpoints() {
    auto statement = context_->workspace.connection().prepare(
        "SELECT sequence_number, checkpoint_kind, status, candidate_id, generation FROM "
        "checkpoints WHERE run_id = ?1 ORDER BY sequence_number");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind(1, std::string_view("run-g")));
    std::vector<CheckpointRow> rows;
    while (true) {
      auto step = statement->step();
      EXPECT_TRUE(step);
      // Ends the loop on an error as well as after the last row. The error test comes first
      // because a failed step has no value to dereference.
      if (!step || !*step) break;
      CheckpointRow row;
      row.sequence = static_cast<std::uint64_t>(*statement->column_int64(0));
      row.kind = std::string(*statement->column_text(1));
      row.status = std::string(*statement->column_text(2));
      // NULL is checked before reading so that it stays an empty optional and is not confused with
      // an empty text or a 0.
      if (statement->column_type(3) != SqliteType::Null)
        row.candidate_id = std::string(*statement->column_text(3));
      if (statement->column_type(4) != SqliteType::Null)
        row.generation = *statement->column_int64(4);
      rows.push_back(row);
    }
    return rows;
  }

  // Declared first and so destroyed last: the directory outlives the context that keeps files open
  // in it.
  test_support::TempDir dir_{"gepa_generation"};
  FakeEnv env_;
  TavroOptimizerConfig config_;
  GenerationServices services_;
  std::optional<std::uint64_t> ledger_;
  std::vector<std::string> persisted_;
  int planner_calls_ = 0;
  int finalizer_calls_ = 0;
  std::optional<GepaRunContext> context_;
  std::optional<GepaRunState> state_;
};

}  // namespace tavro_gepa::testing_support
