/*
 * Drives the proposer round from turn planning to stored artifacts, with a Python fake in place of
 * the app-server. Tests adjust the fixture's config, program and candidates, then call input() to
 * assemble them into a round. Some pass that to a single stage, such as the turn plan or the
 * evidence warnings; others run the whole round and compare the returned response with the files
 * under .agent_artifacts. The directory of a round has to be set before input() is called, because
 * the workspace path is taken at that moment. Pooled rounds also use a session pool that lives
 * outside the fixture, so they release their run at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "tavro_gepa/proposer/app_server_run.hpp"
#include "tavro_gepa/proposer/evidence_warnings.hpp"
#include "tavro_gepa/proposer/manifest.hpp"
#include "tavro_gepa/proposer/response.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_gepa/proposer_workspace/materialize.hpp"
#include "tavro_optimizer_platform/agent_runtime/nano_record.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;

// TAVRO_SOURCE_DIR has to expand to a string literal, since the path is formed by joining adjacent
// literals at compile time. The script is passed to python3 as an argument, so it needs no
// executable bit.
constexpr const char* kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py";

// Builds the smallest program a round can target: one mutable module whose candidate field is the
// given name. The fixture passes "system_prompt", which is also the target module in its config
// and the payload field of the parent, so the three have to change together.
platform::PromptProgram program_with_mutable(std::string field) {
  platform::PromptProgram program;
  platform::PromptModule module;
  module.module_id = "m";
  module.is_mutable = true;
  module.candidate_field = std::move(field);
  program.modules.push_back(module);
  return program;
}

// Holds everything a round's input is built from, so a test changes a member and calls input()
// again. It is set up afresh for each test, with defaults that make a deepseek round on an API
// key.
class ProposerRound : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both paths start out equal, but tests that need a deeper layout move dir_ to a subdirectory.
    // root_ stays put so that TearDown still removes the whole tree.
    root_ = dir_ = platform::test_support::make_temp_dir("proposer_round");
    config_.run.run_id = "r1";
    config_.candidate.target_modules = {"system_prompt"};
    config_.gepa.proposals_per_generation = 2;
    config_.gepa.minibatch_size = 4;
    config_.proposer.auth_mode = "api_key";
    config_.proposer.provider = "deepseek";
    config_.proposer.model = "deepseek-chat";
    config_.proposer.timeout_seconds = 20;
    config_.policy.model = "pm";
    // The blank lines and the indent around the heading are deliberate: the prompt test expects
    // the text to arrive trimmed.
    config_.proposer.prompt.best_practices = "\n  # Prompting Best Practices\n\n";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown, so it cannot
    // turn a passing test into a failing one.
    std::filesystem::remove_all(root_, ignored);
  }
  // The parent pointer aims into candidates_, so adding candidates after this call may reallocate
  // the vector and leave it dangling. Tests that add candidates do so first and then build the
  // input.
  CodexProposerInput input() {
    return CodexProposerInput{.workspace_dir = dir_, .config = config_, .program = program_,
                              .parent_candidate_id = "cand_parent", .generation = 7,
                              .task_pool_rows = Json::object(), .parent = &candidates_[0],
                              .candidates = candidates_};
  }
  // Makes one training row of the parent's reflection stage. Other candidates reuse it, and their
  // frames then still carry "cand_parent" as candidate_id, whatever record they are stored in.
  static SensorFrame frame(std::string example, double reward, std::string text,
                           std::string expected, std::string prediction) {
    SensorFrame f;
    // This has to come before example is moved from two lines below; afterwards the id could no
    // longer be relied on to hold its text.
    f.sensor_frame_id = "sf_" + example;
    f.candidate_id = "cand_parent";
    f.example_id = std::move(example);
    f.split = "train";
    f.evaluation_stage = "reflection";
    f.reward = reward;
    // The example text sits under task_payload.example.text and the two answers under summary. The
    // warning and prompt tests depend on this nesting, because that is where the quoted texts and
    // the confusion labels come from.
    f.metadata = JsonObject{
        {"rollout_trace",
         Json{{"task_payload", {{"example", {{"text", text}}}}},
              {"summary", {{"expected", expected}, {"prediction", prediction}}}}}};
    return f;
  }
  // The parent's evidence: one win, a loss whose answers agree, and the dominant confusion
  // "Billing -> Account" twice; two more candidates without evidence.
  std::vector<CandidateRecord> candidates_ = [] {
    CandidateRecord parent, other, third;
    parent.candidate_id = "cand_parent";
    parent.payload.fields["system_prompt"] = "Label the ticket.";
    // A reward of 1 is the win and 0.999 still counts as a loss, which gives the "losses=3 wins=1"
    // expected in the prompt. The empty answers of ex_win keep it from adding a label to the
    // failures.
    parent.sensor_frames = {frame("ex_win", 1, "short", "", ""),
                            frame("ex_loss", 0.999, "", "refund", "refund"),
                            frame("ex_b1", 0, "", "Billing", "Account"),
                            frame("ex_b2", 0, "", "Billing", "Account")};
    other.candidate_id = "cand_other";
    third.candidate_id = "cand_third";
    return std::vector<CandidateRecord>{parent, other, third};
  }();
  std::filesystem::path root_;  // the temporary directory, removed after the test
  std::filesystem::path dir_;
  platform::TavroOptimizerConfig config_;
  // Declared after candidates_ and independent of it; tests add hints or manifest references
  // through its metadata.
  platform::PromptProgram program_ = program_with_mutable("system_prompt");
  // One round against the fake app-server spoken to over `execution_mode`, and everything it
  // leaves: the response, its usage and the agent artifacts.
  void run_round(const std::string& execution_mode);
};

// Feeds the planner unset, blank and padded settings and checks what is sent in their place.
// Comparing whole JSON objects also proves that no extra key appears: the blank approval policy,
// for instance, must leave no entry in the thread parameters.
TEST_F(ProposerRound, PromptContextAndParams) {
  // With no model configured the plan has to fill in a default, and the same name must then show
  // up in the plan, in both parameter objects and in the prompt's proposer_model line.
  config_.proposer.model.reset();
  config_.proposer.sandbox_mode = " workspace-write ";
  config_.proposer.approval_policy = "  ";
  config_.proposer.reasoning_effort = " high";
  // A timeout of 0 would end the turn at once; the plan is expected to raise it to one second.
  config_.proposer.timeout_seconds = 0;
  const auto planned = proposer_turn_plan(input());
  ASSERT_TRUE(planned) << planned.error().to_string();
  const ProposerTurnPlan& plan = *planned;
  EXPECT_EQ(plan.model, "gpt-5.4-mini");
  EXPECT_EQ(plan.turn_timeout, std::chrono::seconds(1));
  EXPECT_EQ(plan.thread_start_params,
            parse(R"({"model":"gpt-5.4-mini","sandbox":"workspace-write","instructions":
                      "You are the GEPA workspace proposer. Work only inside this workspace.",
                      "developerInstructions":
                      "You are the GEPA workspace proposer. Work only inside this workspace."})"));
  Json turn = plan.turn_start_params;
  // The long prompt is copied out and then erased from the turn, so the remaining parameters can
  // be compared exactly while the prompt is checked piece by piece.
  const std::string prompt = turn["input"][0]["text"];
  turn["input"][0].erase("text");
  EXPECT_EQ(turn, parse(R"({"model":"gpt-5.4-mini","effort":"high",
      "input":[{"type":"text","textElements":[]}],
      "sandboxPolicy":{"type":"workspaceWrite","readOnlyAccess":{"type":"fullAccess"},
                       "networkAccess":true}})"));
  // The figures follow from the fixture: three candidates, four rows on the parent, and of its
  // three losses two are Billing -> Account and one is refund -> refund. The more frequent
  // confusion is listed first.
  const std::string context =
      "GEPA proposer context\nrun_id: r1\ngeneration: 7\nparent: cand_parent\n"
      "policy_model: pm\nproposer_model: gpt-5.4-mini\ntarget_levers: system_prompt\n"
      "mutable_levers: system_prompt\nproposals_requested: 2\nminibatch_size: 4\n"
      "candidates_seen: 3\nrollout_rows: 4\nevidence: losses=3 wins=1\nworkspace: " +
      dir_.string() +
      "\ntop_failures:\n         - Billing -> Account: 2\n         - refund -> refund: 1\n"
      "read_first:\n"
      "1. prompting_best_practices.md\n2. state/proposer_metadata.json\n"
      "3. state/proposer_failure_summary.json\n4. state/proposer_repair_hints.json\n"
      "5. state/proposer_examples.json\n6. state/parent_payload.json\n"
      "7. state/reflective_frames.json\n8. state/reflector_input.json";
  // Comparing a prefix of the context's own length pins down its wording and order without fixing
  // the rest of the prompt.
  EXPECT_EQ(prompt.substr(0, context.size()), context);
  // Shows the trimming of the best practices: the heading follows its label directly, and exactly
  // one blank line separates it from the instructions.
  EXPECT_NE(prompt.find("\n\nPrompting best practices:\n# Prompting Best Practices\n\nRead "),
            std::string::npos);
  EXPECT_NE(prompt.find("\nPropose exactly 2 prompt candidates for generation 7.\nUse only these "
                        "target modules: system_prompt.\nFollow the GEPA"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "\nDo not print pseudo-tool calls. Use real file inspection and file editing."));
}

TEST_F(ProposerRound, AnUnsetSandboxIsSentAsWorkspaceWrite) {
  // The app-server reads an absent sandbox as read-only, where no proposal can be written, and
  // an absent turn policy as one without network; an unset mode must be sent as the mode it is
  // documented to mean, thread and turn alike.
  const Json workspace_write = parse(R"({"type":"workspaceWrite",
      "readOnlyAccess":{"type":"fullAccess"},"networkAccess":true})");
  struct Case {
    std::optional<std::string> sandbox_mode;
    std::string thread_sandbox;
    Json turn_policy;
  };
  // A blank mode counts as unset, and padding is removed before the mode is used: " read-only"
  // must yield the thread sandbox "read-only" and the turn policy of the unpadded word.
  for (const Case& c : {Case{std::nullopt, "workspace-write", workspace_write},
                        Case{"  ", "workspace-write", workspace_write},
                        Case{"workspace-write", "workspace-write", workspace_write},
                        Case{"danger-full-access", "danger-full-access",
                             parse(R"({"type":"dangerFullAccess"})")},
                        Case{" read-only", "read-only", sandbox_policy_for_mode("read-only")}}) {
    config_.proposer.sandbox_mode = c.sandbox_mode;
    const auto plan = proposer_turn_plan(input());
    ASSERT_TRUE(plan) << plan.error().to_string();
    // Names the configured mode in a failure message, since the loop's assertions would otherwise
    // look alike.
    const std::string label = c.sandbox_mode.value_or("(unset)");
    EXPECT_EQ(plan->thread_start_params["sandbox"], c.thread_sandbox) << label;
    EXPECT_EQ(plan->turn_start_params["sandboxPolicy"], c.turn_policy) << label;
  }
  // Unset and "workspace-write" send the same parameters, byte for byte.
  config_.proposer.sandbox_mode.reset();
  // The plan is made twice from the same fixture with just the mode changed, so any difference
  // between the two could come from nothing else.
  const auto unset = proposer_turn_plan(input());
  config_.proposer.sandbox_mode = "workspace-write";
  const auto set = proposer_turn_plan(input());
  ASSERT_TRUE(unset && set);
  EXPECT_EQ(unset->thread_start_params, set->thread_start_params);
  EXPECT_EQ(unset->turn_start_params, set->turn_start_params);
}

// The policy lookup does no normalising of its own. "Read-Only" matches no known mode and comes
// back as a bare JSON string instead of a policy object, so a caller has to trim the mode
// beforehand.
TEST(SandboxPolicy, ModesAreComparedExactly) {
  EXPECT_EQ(sandbox_policy_for_mode("read-only"),
            parse(R"({"type":"readOnly","access":{"type":"fullAccess"},"networkAccess":true})"));
  EXPECT_EQ(sandbox_policy_for_mode("danger-full-access"), parse(R"({"type":"dangerFullAccess"})"));
  EXPECT_EQ(sandbox_policy_for_mode("Read-Only"), Json("Read-Only"));
}

// Checks the full list of warnings, order included, first for a manifest and proposal that break
// each rule and then for a pair that breaks none.
TEST_F(ProposerRound, EvidenceWarnings) {
  program_.metadata["proposer_hints"] = parse(R"({"literal_training_targets": "forbid"})");
  // The padding and capitals differ from the proposal's wording below, so the match has to trim
  // the example text and ignore case.
  candidates_[0].sensor_frames.push_back(
      frame("ex_q", 0, "  Where Is My Refund For Order 12345 Please  ", "", ""));
  auto in = input();
  // "./state/proposer_metadata.json" is reported as missing, so the paths are compared as written,
  // without resolving the leading "./". The id ex_none belongs to no row and therefore counts
  // neither as a cited loss nor as a cited win.
  const Json manifest = parse(R"({"evidence":{"reviewed_files":["./state/proposer_metadata.json",
      "state/proposer_failure_summary.json","state/proposer_repair_hints.json",
      "state/proposer_examples.json","state/parent_payload.json"],"example_ids_used":["ex_none"]}})");
  // "REFUND" is the expected answer of ex_loss in other capitals, which is enough for the literal
  // warning. The proposal never mentions billing, so it also misses the dominant confusion.
  const Json proposals = parse(
      R"([{"proposed_payload":{"p":"Say REFUND. where is my refund for order 12345 please"}}])");
  EXPECT_EQ(manifest_evidence_warnings(in, manifest, proposals),
            (std::vector<std::string>{
                "evidence reviewed_files did not include state/proposer_metadata.json",
                "evidence reviewed_files did not include state/reflective_frames.json",
                "evidence example_ids_used did not cite any losing rollout examples",
                "evidence example_ids_used did not cite any winning rollout examples",
                // Literal targets are forbidden, so the confusions are bucketed by shape.
                "proposal did not mention dominant failure label "
                "\"proper-name/title answer expected\"",
                "proposal appears to quote training example text from ex_q; GEPA candidates "
                "should generalize rather than memorize exact queries",
                "proposal appears to quote expected target literal from ex_loss despite task "
                "policy forbidding literal training-target mappings"}));

  // Citing both kinds, mentioning billing, a 31-byte text and another policy: nothing.
  program_.metadata["proposer_hints"] = parse(R"({"literal_training_targets": "allow"})");
  // The last frame is replaced in place and the program's metadata is edited as well, yet the
  // input built earlier is used again. The empty result depends on that input still seeing both
  // changes through the fixture.
  candidates_[0].sensor_frames.back() =
      frame("ex_q", 0, " where is my refund for order 1 ", "", "");  // 31 bytes trimmed
  // Lists the six expected files in their exact spelling and cites one win and one loss, so none
  // of the evidence warnings has a reason to appear.
  const Json good = parse(R"({"evidence":{"reviewed_files":["state/proposer_metadata.json",
      "state/proposer_failure_summary.json","state/proposer_repair_hints.json",
      "state/proposer_examples.json","state/parent_payload.json","state/reflective_frames.json"],
      "example_ids_used":["ex_win","ex_loss"]}})");
  // The field lies directly in the proposal here instead of under proposed_payload. It still
  // contains "refund", which the "allow" policy now lets through.
  const Json quoting =
      parse(R"([{"p":"BILLING first. where is my refund for order 1 refund"}])");
  EXPECT_EQ(manifest_evidence_warnings(in, good, quoting), std::vector<std::string>{});
}

// A run's rows repeat the same examples once per candidate, and the checks match each distinct
// text once: the warning still names the first row, in the rows' order, whose text or literal the
// proposals quote, with the member that holds it, whether the round walks every row or, with a
// keep, each candidate's distinct texts.
TEST_F(ProposerRound, QuotedTrainingIsNamedByItsFirstRowAmongRepeats) {
  program_.metadata["proposer_hints"] = parse(R"({"literal_training_targets": "forbid"})");
  const std::string repeated = "please move my subscription to the yearly plan today";
  const std::string late = "my parcel has not moved from the depot for a whole week";
  // Four candidates repeat one text eight times. The copy in ex_b differs by its surrounding
  // spaces alone, so it trims to the same text and must not displace ex_a as the row that is
  // named.
  for (int i = 0; i < 4; ++i) {
    CandidateRecord c;
    c.candidate_id = "cand_a" + std::to_string(i);
    c.sensor_frames = {frame("ex_a", 0, repeated, "Billing", "Account"),
                       frame("ex_b", 1, "  " + repeated + " ", "Account", "Account")};
    candidates_.push_back(c);
  }
  CandidateRecord z;
  z.candidate_id = "cand_z";
  z.sensor_frames = {frame("ex_a", 0, repeated, "Billing", "Account"),
                     frame("ex_late", 0, late, "shipping_status", "refund")};
  candidates_.push_back(z);
  CandidateRecord last;
  last.candidate_id = "cand_zz";
  // The empty text leaves this row nothing but its literals, so "delivery_window" can be traced to
  // ex_lit alone.
  last.sensor_frames = {frame("ex_lit", 0, "", "delivery_window", "none")};
  candidates_.push_back(last);
  const Json manifest = parse(R"({"evidence":{"example_ids_used":[]}})");
  // Stamps line up with candidates_ by index, so they are made after the last candidate is added.
  // With three from the fixture, four repeats and two more, they run from 1 to 9.
  std::vector<std::uint64_t> stamps(candidates_.size());
  for (std::size_t i = 0; i < stamps.size(); ++i) stamps[i] = i + 1;
  // One keep serves all the kept calls below, so rows made for the first case can be used again by
  // the later ones.
  ProposerEvidenceKeep keep;
  // Runs the warnings with or without the keep and returns just those about quoting. The empty
  // example_ids_used list brings out other warnings too, which would clutter the comparison.
  auto quoted = [&](const std::string& proposal, bool kept) {
    CodexProposerInput in = input();
    if (kept) {
      in.candidate_stamps = stamps;
      in.evidence_keep = &keep;
    }
    std::vector<std::string> out;
    for (const std::string& w :
         manifest_evidence_warnings(in, manifest, Json::array({{{"p", proposal}}})))
      if (w.starts_with("proposal appears to quote")) out.push_back(w);
    return out;
  };
  const std::string text_from = "proposal appears to quote training example text from ";
  const std::string text_tail =
      "; GEPA candidates should generalize rather than memorize exact queries";
  const std::string literal_tail =
      " despite task policy forbidding literal training-target mappings";
  struct Case {
    std::string proposal;
    std::vector<std::string> warnings;
  };
  // The expected names fit rows taken by candidate id, not by position in candidates_. For
  // "Account", ex_b1 of cand_parent also predicts it and stands earlier in the vector, but cand_a0
  // sorts first, so ex_a is named. For "refund", cand_parent sorts before cand_z, so ex_loss wins
  // over ex_late.
  for (const Case& c : {
           Case{"Route it: " + late + ", as SHIPPING_STATUS.",
                {text_from + "ex_late" + text_tail,
                 "proposal appears to quote expected target literal from ex_late" + literal_tail}},
           // The first row holding "Account" holds it as its prediction.
           Case{"Answer Account when " + repeated,
                {text_from + "ex_a" + text_tail,
                 "proposal appears to quote prediction target literal from ex_a" + literal_tail}},
           // Each check names its own first row, whichever of the two comes first.
           Case{late + " means Account",
                {text_from + "ex_late" + text_tail,
                 "proposal appears to quote prediction target literal from ex_a" + literal_tail}},
           Case{repeated + " is a Delivery_Window question",
                {text_from + "ex_a" + text_tail,
                 "proposal appears to quote expected target literal from ex_lit" + literal_tail}},
           Case{"Say refund.",
                {"proposal appears to quote expected target literal from ex_loss" +
                 literal_tail}},
           Case{"Generalize.", {}},
       }) {
    EXPECT_EQ(quoted(c.proposal, false), c.warnings) << c.proposal;
    // The kept walk must give the same answer as the full walk just above, including which row and
    // which member it names.
    EXPECT_EQ(quoted(c.proposal, true), c.warnings) << c.proposal << " (kept)";
  }
  // Every case after the first walked the candidates' kept rows.
  EXPECT_EQ(keep.made(), candidates_.size());
}

// Writes what the workspace writer would leave for the fake agent.
void write_state(const std::filesystem::path& dir) {
  // A failed ASSERT in a helper returns from the helper alone; the test that called it carries on
  // with its state files incomplete. Both ids written here belong to frames of the parent.
  ASSERT_TRUE(platform::write_file_atomic(dir / "state" / "parent_payload.json",
                                          R"({"system_prompt":"Label the ticket."})")
                  .has_value());
  ASSERT_TRUE(platform::write_file_atomic(dir / "state" / "proposer_examples.json",
                                          R"([{"example_id":"ex_win"},{"example_id":"ex_loss"}])")
                  .has_value());
}

// Both transports share one body, so anything checked there has to hold for either of them.
TEST_F(ProposerRound, RunsOneTurnAgainstTheFakeAppServer) { run_round("local_process"); }

TEST_F(ProposerRound, RunsOneTurnOverTheLoopbackWebSocket) { run_round("ws"); }

// Follows one successful round through its response and then through the files it stored. It
// returns void because the ASSERT macros need that in a function that is not itself a test.
void ProposerRound::run_round(const std::string& execution_mode) {
  config_.proposer.execution_mode = execution_mode;
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  config_.proposer.command = {"python3", kFakeScript, "app-server", "--write-manifest"};
  // The padding is kept on purpose: the session file further down must record the mode as
  // configured, not the trimmed one that is sent.
  config_.proposer.sandbox_mode = " workspace-write ";
  write_state(dir_);
  auto response = run_codex_app_server_proposer(input());
  ASSERT_TRUE(response.has_value()) << response.error().to_string();

  EXPECT_EQ((*response)["backend"], "codex_app_server");
  EXPECT_EQ((*response)["runtime_substrate"], "local");
  EXPECT_EQ((*response)["workspace"], dir_.string());
  EXPECT_FALSE(response->contains("supervisor_receipt"));
  // This key is present while the manifest has not been read back; the failing read-back test
  // finds it as "pending". Its absence marks the response as the final one.
  EXPECT_FALSE(response->contains("manifest_validation"));
  // The fake reports its command line: only the WebSocket road gives it a listen address.
  bool listened = false;
  for (const Json& m : (*response)["received_messages"]) {
    // The command line is carried in the result of one reply, so messages without an object
    // result, or without the "fake" entry, are passed over.
    if (!m.contains("result") || !m["result"].is_object() || !m["result"].contains("fake")) continue;
    for (const Json& arg : m["result"]["fake"]["argv"]) listened = listened || arg == "--listen";
  }
  // Checks both directions: the WebSocket run must show a listen address and the local process run
  // must not.
  EXPECT_EQ(listened, execution_mode == "ws");
  ASSERT_EQ((*response)["proposals"].size(), 1u);
  EXPECT_EQ((*response)["proposals"], (*response)["manifest"]["proposals"]);
  const Json& usage = (*response)["usage"];
  EXPECT_EQ(usage["provider"], "deepseek");
  // The cost is derived from the provider's price and the reported tokens, so a positive cost also
  // shows that usage arrived.
  EXPECT_EQ(usage["cost_source"], "deepseek_static_price");
  EXPECT_GT(usage["cost_usd"].get<double>(), 0.0);
  EXPECT_GT(usage["prompt_tokens"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE((*response)["proposer_stream_chunks"].empty());
  for (const Json& warning : (*response)["evidence_warnings"]) {
    EXPECT_NE(warning.get<std::string>(), kMissingUsageWarning);
  }

  const auto artifacts = dir_ / ".agent_artifacts";
  const Json session = parse(platform::read_file(artifacts / "opencode_session.json").value());
  EXPECT_EQ(session["schema_version"], "gepa_codex_app_server_session.v1");
  EXPECT_EQ(session["sandbox_mode"], " workspace-write ");  // as configured
  EXPECT_EQ(session["approval_policy"], nullptr);
  EXPECT_EQ(session["supervisor_receipt"], nullptr);
  EXPECT_EQ(session["model"], "deepseek-chat");
  EXPECT_FALSE(session["thread_id"].get<std::string>().empty());
  const std::string response_text =
      platform::read_file(artifacts / "opencode_response.json").value();
  // The file must match the returned response byte for byte, so nothing may be added to the
  // response after it is stored.
  EXPECT_EQ(response_text, platform::write_pretty(*response));
  const Json messages = parse(platform::read_file(artifacts / "opencode_messages.json").value());
  EXPECT_EQ(messages["schema_version"], "gepa_codex_app_server_messages.v1");
  EXPECT_EQ(messages["received"], (*response)["received_messages"]);
  // Rebuilds the expected event log from the response: one canonical line per received message, in
  // the order received, each ended by a newline.
  std::string lines;
  for (const Json& m : (*response)["received_messages"]) lines += platform::write_canonical(m) + "\n";
  EXPECT_EQ(platform::read_file(artifacts / "opencode_sse_events.jsonl").value(), lines);
}

TEST_F(ProposerRound, PooledRoundsShareOneChildAndStoreTheValidationTime) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  // The fake is told to leave its traces here; the number of entries afterwards is the number of
  // children that were started.
  const std::filesystem::path pids = dir_ / "pids";
  std::filesystem::create_directories(pids);
  config_.run.run_id = "pooled-run";
  config_.proposer.command = {"python3", kFakeScript, "app-server", "--write-manifest",
                              "--pid-dir", pids.string()};
  config_.proposer.nano_codex.enabled = true;
  const std::filesystem::path base = dir_;
  std::vector<Json> responses;
  // Each generation gets its own workspace while the run id stays the same. dir_ is changed before
  // input() is called, and the generation, which input() fixes at 7, is overwritten afterwards.
  for (std::uint64_t generation : {7, 8}) {
    dir_ = base / ("generation_" + std::to_string(generation));
    std::filesystem::create_directories(dir_);
    CodexProposerInput round = input();
    round.generation = generation;
    auto response = run_codex_app_server_proposer(round);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    responses.push_back(std::move(*response));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pids),
                          std::filesystem::directory_iterator()),
            1);
  // The pool is not part of the fixture, so an exact count holds just as long as no other run has
  // left a session in this process.
  EXPECT_EQ(nano_codex_sessions().session_count(), 1u);

  const Json& second = responses[1]["nano_codex"];
  const std::filesystem::path receipt_path = second["receipt_path"].get<std::string>();
  EXPECT_EQ(receipt_path,
            base / "generation_8" / ".nano_codex" / "turns" / "pooled-run-generation-008.json");
  EXPECT_EQ(second["receipt"]["session_reused"], true);
  // The request id and workspace id pad the generation to three digits, while round is the plain
  // string "8". The directory is named generation_8, so "generation_008" comes from the number and
  // not from the path.
  EXPECT_EQ(second["receipt"]["identity"],
            parse(R"({"request_id":"pooled-run-generation-008","run_id":"pooled-run",
                      "role":"gepa_proposer","round":"8","treatment_preset":"prompt",
                      "parent_candidate_id":"cand_parent","workspace_id":"generation_008"})"));
  // The receipt file holds what the response embeds, validation time included.
  const auto stored = tavro_optimizer_platform::agent_runtime::nano::read_receipt(receipt_path);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  // Reading the receipt back and converting it again also checks that the stored form loses no
  // field on the way.
  EXPECT_EQ(tavro_optimizer_platform::agent_runtime::nano::receipt_to_json(*stored),
            second["receipt"]);
  EXPECT_EQ(responses[1]["proposals"].size(), 1u);
  EXPECT_FALSE(responses[0]["nano_codex"]["receipt"]["session_reused"].get<bool>());

  // The run's end takes its sessions and their children with it.
  EXPECT_EQ(release_nano_codex_run_sessions("pooled-run"), 1u);
  EXPECT_EQ(nano_codex_sessions().session_count(), 0u);
  // The key home is looked for in the first round's workspace, because that round started the
  // child which the second one reused.
  EXPECT_FALSE(std::filesystem::exists(base / "generation_7" / ".codex_api_key_home"));
}

// The workspace is written while the practices file exists, then the file is removed. Planning has
// to read the configured path again and report it missing, even though the workspace has already
// been built.
TEST_F(ProposerRound, BestPracticesFileGoneSinceTheWorkspaceFailsThePrompt) {
  const platform::test_support::TempDir practices_dir("proposer_practices");
  const auto practices = practices_dir.path() / "practices.md";
  ASSERT_TRUE(platform::write_file_atomic(practices, "Be specific.\n").has_value());
  // Clears the inline text set by the fixture, which leaves the path as the one source of best
  // practices.
  config_.proposer.prompt.best_practices.reset();
  config_.proposer.prompt.best_practices_path = practices;
  auto written = materialize_workspace(input(), nullptr);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto planned = proposer_turn_plan(input());
  ASSERT_TRUE(planned) << planned.error().to_string();
  EXPECT_NE(planned->turn_start_params["input"][0]["text"].get<std::string>().find(
                "Prompting best practices:\nBe specific.\n\nRead README.md"),
            std::string::npos);

  std::filesystem::remove(practices);
  auto failed = proposer_turn_plan(input());
  ASSERT_FALSE(failed.has_value()) << "an empty best-practices block was sent instead";
  EXPECT_TRUE(platform::is_not_found(failed.error())) << failed.error().to_string();
}

TEST_F(ProposerRound, PooledRoundWithoutTaskInfoFailsBeforeThePool) {
  config_.proposer.nano_codex.enabled = true;
  // This command cannot be started, so the round has to fail on the missing task file while the
  // request is still being built.
  config_.proposer.command = {"/nonexistent/app-server"};
  ASSERT_TRUE(materialize_workspace(input(), nullptr).has_value());
  std::filesystem::remove(dir_ / "state" / "task_info.json");
  // Planning does not need task_info.json and still succeeds. That places the failure in the next
  // step, which turns the plan into a pooled request.
  auto plan = proposer_turn_plan(input());
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto request = nano_codex_turn_request(input(), std::move(*plan));
  ASSERT_FALSE(request.has_value());
  EXPECT_TRUE(platform::is_not_found(request.error())) << request.error().to_string();
}

TEST_F(ProposerRound, StoredResponseAndPackManifestAreTheFinalOnes) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  const std::filesystem::path base = dir_;
  // Gives the workspace a run directory of its own, base/run, so that a file placed directly in
  // base lies outside the run.
  dir_ = base / "run" / "workspaces" / "ws";
  std::filesystem::create_directories(dir_);
  config_.proposer.command = {"python3", kFakeScript, "app-server", "--write-manifest"};
  // A reference outside the run directory is skipped with a warning of the workspace's own.
  program_.metadata["vorlanix_manifest_path"] = (base / "elsewhere.json").string();
  auto response = run_codex_app_server_proposer(input());
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  const Json& warnings = (*response)["evidence_warnings"];
  ASSERT_FALSE(warnings.empty());
  // The workspace's warning comes after those about the evidence. Finding it in the stored file as
  // well shows that the response was written after the warnings were joined.
  EXPECT_TRUE(
      warnings.back().get<std::string>().starts_with("skipped vorlanix manifest reference"));
  EXPECT_EQ(platform::read_file(dir_ / ".agent_artifacts" / "opencode_response.json").value(),
            platform::write_pretty(*response));

  const Json pack =
      parse(platform::read_file(dir_ / "state" / "workspace_pack_manifest.json").value());
  // Collects path and size as listed, to be compared with the files on disk. A file rewritten with
  // another length after the listing was made would show up here.
  std::map<std::string, std::uint64_t> listed;
  for (const Json& file : pack["files"]) listed[file["path"]] = file["bytes"];
  for (const char* path :
       {".agent_artifacts/opencode_session.json", ".agent_artifacts/opencode_messages.json",
        ".agent_artifacts/opencode_response.json", ".agent_artifacts/opencode_sse_events.jsonl",
        "proposal/manifest.json"}) {
    ASSERT_TRUE(listed.contains(path)) << path;
    EXPECT_EQ(listed[path], std::filesystem::file_size(dir_ / path)) << path;
  }
}

TEST_F(ProposerRound, AnArtifactDirectoryTheAgentLinkedElsewhereIsRefused) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  // A separate temporary directory, so the link leads out of the workspace and anything written
  // through it can be detected.
  const platform::test_support::TempDir outside_dir("agent_elsewhere");
  const std::filesystem::path& outside = outside_dir.path();
  config_.proposer.command = {"python3",          kFakeScript,        "app-server",
                              "--write-manifest", "--link-artifacts", outside.string()};
  auto response = run_codex_app_server_proposer(input());
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is<platform::OptimizerError::Io>()) << response.error().to_string();
  // The error alone is not enough: the artifacts must be refused before the first of them is
  // written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(ProposerRound, AFailedReadBackLeavesThePendingResponse) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  // Without --write-manifest the fake ends its turn and leaves the manifest untouched, which is
  // the case under test.
  config_.proposer.command = {"python3", kFakeScript, "app-server", "--usage", "none"};
  ASSERT_TRUE(platform::write_file_atomic(manifest_path(dir_),
                                          R"({"schema_version":"v2","proposals":[{}]})")
                  .has_value());
  auto response = run_codex_app_server_proposer(input());
  ASSERT_FALSE(response.has_value());
  // The round's own skeleton is all there is: the error says the agent wrote nothing, with its
  // last message and the likely causes, not which field of the skeleton is empty.
  EXPECT_EQ(response.error().to_string(),
            "proposer error: codex app-server proposer turn ended without writing its proposal: "
            "proposal/manifest.json is still the skeleton the round wrote; the agent's last "
            "message: none; likely causes: a sandbox that cannot write the workspace "
            "(proposer.sandbox_mode \"read-only\"), commands that cannot run (on Linux the "
            "sandbox needs bubblewrap, \"bwrap\" on the PATH), or a Codex home under the "
            "temporary directory without the app-server's helper links");
  // The response is stored before the manifest is read back, so a failed round still leaves its
  // messages and usage to look at.
  const Json pending = parse(
      platform::read_file(dir_ / ".agent_artifacts" / "opencode_response.json").value());
  EXPECT_EQ(pending["manifest_validation"], "pending");
  EXPECT_FALSE(pending.contains("proposals"));
  // With no usage reported the token counts are zero. The exact comparison also shows that no cost
  // fields are added in this case.
  EXPECT_EQ(pending["usage"], parse(R"({"prompt_tokens":0,"completion_tokens":0,
      "total_tokens":0,"provider":"deepseek","model":"deepseek-chat"})"));
}

// Asking for the pool and for Docker together is refused as a configuration error. The missing
// artifact directory shows that the round stopped before it stored anything.
TEST_F(ProposerRound, PooledRoadNeverFallsBackToAnotherSubstrate) {
  config_.proposer.nano_codex.enabled = true;
  config_.proposer.runtime_substrate = platform::ExecutionSubstrate::Docker;
  auto response = run_codex_app_server_proposer(input());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().to_string(),
            "configuration error: zovu-Dizur supports only the explicit local substrate; "
            "fallback is forbidden");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".agent_artifacts"));
}

}  // namespace
}  // namespace tavro_gepa::codex_app_server

namespace tavro_gepa::codex_app_server {
namespace {

// The unnamed namespace reopened here is the same one as above within this translation unit, so
// the fixture and write_state remain visible. The test checks that a missing usage report is no
// failure: the round succeeds with zero tokens, and the notice comes last among the warnings.
TEST_F(ProposerRound, ATurnWithoutUsageEndsTheWarningsWithTheMissingUsageOne) {
  ::setenv("OPENAI_API_KEY", "sk-test-secret-0123456789", 1);
  config_.proposer.command = {"python3", kFakeScript, "app-server", "--write-manifest", "--usage",
                              "none", "--deltas", "0"};
  write_state(dir_);
  auto response = run_codex_app_server_proposer(input());
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ((*response)["evidence_warnings"].back(), kMissingUsageWarning);
  EXPECT_EQ((*response)["usage"]["total_tokens"], 0);
}

}  // namespace
}  // namespace tavro_gepa::codex_app_server
