// The staleness reviewer's turn on the fake app-server: its workspace, the verdicts it reads
// back, and what the pipeline makes of them.
#include <gtest/gtest.h>

#include <chrono>

#include "tavro_gepa/pipeline/staleness.hpp"
#include "tavro_gepa/proposer/staleness_reviewer.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

using namespace tavro_optimizer_platform;
using codex_app_server::CodexStalenessReviewerInput;
using codex_app_server::run_codex_staleness_reviewer;

// Drives one turn of the staleness reviewer against a scripted fake agent process, then checks
// separately how the pipeline interprets an answer. The fixture holds one configuration that the
// tests adjust before a turn, and its helper passes a chosen verdict text to the agent and returns
// the reviewer's response. Through that path the tests cover verdicts read back, verdicts refused,
// an agent that goes silent and a backend that is turned away. The last test needs no process or
// workspace: it feeds ready-made answers straight to the pipeline's parser. The two stages differ
// in what they do with a verdict word, since the first hands it on as written and the second maps
// it to an enum value.
class StalenessReviewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OPENAI_API_KEY", "sk-staleness-review", 1);
    config_ = TavroOptimizerConfig::defaults();
    config_.run.run_id = "review";
    config_.candidate.target_modules = {"system_prompt"};
    config_.proposer.backend = "codex_app_server";
    config_.proposer.auth_mode = "api_key";
    config_.proposer.provider = "deepseek";
    config_.proposer.model = "deepseek-chat";
    config_.proposer.timeout_seconds = 20;
  }

  // Runs one turn in a workspace of its own. With no verdict the flag is left off, so the agent
  // writes nothing over the skeleton. The backend and time limits come from config_ as the test
  // left them, but the command is always replaced.
  Result<Json> review(const std::optional<std::string>& verdict) {
    // Assigned afresh on each call; appending to the old command would carry the previous case's
    // --verdict into this one.
    config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                                "app-server"};
    if (verdict) {
      config_.proposer.command.push_back("--verdict");
      config_.proposer.command.push_back(*verdict);
    }
    CodexStalenessReviewerInput input{.config = config_,
                                      .program = program_,
                                      .current_best = std::nullopt,
                                      .stale_candidates = {},
                                      .item = Json{{"item_id", "async:candidate_minibatch:generation_002"}},
                                      .pool_summary = Json{{"stale_gap", 1}},
                                      .workspace_dir = dir_.path() / ("ws" + std::to_string(++count_))};
    return run_codex_staleness_reviewer(input);
  }

  test_support::TempDir dir_;
  TavroOptimizerConfig config_;
  PromptProgram program_;
  // Incremented before use, so a test's first review() works in "ws1" and the next in "ws2".
  // GoogleTest builds a new fixture for each test, which restarts the count.
  int count_ = 0;
};

TEST_F(StalenessReviewer, ReadsTheVerdictTheAgentWrote) {
  struct Case {
    std::string verdict;
    std::string word;
  };
  // The word is expected exactly as the agent wrote it, so "  ACCEPT " keeps its spaces and
  // capitals. The DROP case uses the "decision" key instead, so it has no word to compare.
  const std::vector<Case> cases = {
      {R"({"verdict": "  ACCEPT ", "reason": "still fits"})", "  ACCEPT "},
      {R"({"decision": "DROP", "reason": "superseded"})", ""},
      {R"({"verdict": "patch", "reason": "rebased", "patched_payload": {"system_prompt": "New."}})",
       "patch"},
      // An agent that appended a second document: the last one is the verdict.
      {R"({"verdict": "accept"} {"verdict": "discard", "reason": "second thoughts"})", "discard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    auto response = review(c.verdict);
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ((*response)["backend"], "codex_app_server");
    EXPECT_EQ((*response)["model"], "deepseek-chat");
    EXPECT_TRUE((*response)["verdict"].is_object());
    // Indexing a missing key on a mutable Json value inserts null, so without this guard the DROP
    // case would gain a "verdict" member and no longer equal the stored file below.
    if (!c.word.empty()) {
      EXPECT_EQ((*response)["verdict"]["verdict"], c.word);
    }
    const std::filesystem::path workspace = (*response)["workspace"].get<std::string>();
    for (const char* file : {"README.md", "review/VERDICT_SCHEMA.md", "review/verdict.json",
                             "state/staleness_review_request.json",
                             ".agent_artifacts/opencode_session.json",
                             ".agent_artifacts/opencode_response.json"})
      EXPECT_TRUE(std::filesystem::exists(workspace / file)) << file;
    // The file holds exactly the document that passed, pretty-printed.
    auto stored = parse_json(*read_file(workspace / "review" / "verdict.json"));
    ASSERT_TRUE(stored);
    // For the answer with two documents this also shows that the file was reduced to the last one,
    // the discard.
    EXPECT_EQ(*stored, (*response)["verdict"]);
  }
}

TEST_F(StalenessReviewer, RefusesVerdictsThatDecideNothing) {
  struct Case {
    std::optional<std::string> verdict;  // none: the agent leaves the skeleton
    std::string message;
  };
  // A "verdict" that is present but not a string counts as empty, and a valid "decision" beside it
  // does not rescue it. Likewise a null patched_payload is refused even with a usable "payload"
  // next to it.
  const std::vector<Case> cases = {
      {std::nullopt, "skeleton verdict unchanged"},
      {R"({"verdict": 3, "decision": "accept"})", "got \"\""},
      {R"({"verdict": "maybe"})", "got \"maybe\""},
      {R"({"verdict": "patch", "patched_payload": null, "payload": {"system_prompt": "x"}})",
       "must include patched_payload"},
      {R"({"verdict": "accept"} and then some words)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict.value_or("<skeleton>"));
    auto response = review(c.verdict);
    ASSERT_FALSE(response);
    // An empty message is found at position 0 of any text, so the case with trailing words only
    // requires that the verdict be refused.
    EXPECT_NE(response.error().to_string().find(c.message), std::string::npos)
        << response.error().to_string();
  }
}

TEST_F(StalenessReviewer, AReviewerThatNeverAnswersTimesOut) {
  config_.proposer.timeout_seconds = 1;
  config_.proposer.message_stall_timeout_seconds = 1;
  // The input is built by hand here because review() would overwrite this command and lose the
  // stall scenario.
  config_.proposer.command = {"python3", TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py",
                              "app-server", "--scenario", "stall-after-turn-started"};
  CodexStalenessReviewerInput input{.config = config_,
                                    .program = program_,
                                    .current_best = std::nullopt,
                                    .stale_candidates = {},
                                    .item = Json::object(),
                                    .pool_summary = Json::object(),
                                    .workspace_dir = dir_.path() / "silent"};
  const auto start = std::chrono::steady_clock::now();
  auto response = run_codex_staleness_reviewer(input);
  ASSERT_FALSE(response);
  // A loose bound: both limits are 1 second, and the rest is slack for starting and stopping the
  // process on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The skeleton stays: nothing was decided.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "silent" / "review" / "verdict.json"));
}

TEST_F(StalenessReviewer, AnotherBackendIsRefusedBeforeAnythingIsWritten) {
  config_.proposer.backend = "chat_completions";
  auto response = review(R"({"verdict": "accept"})");
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().to_string().find("requires proposer.backend"), std::string::npos);
  // "ws1" is the directory this test's only review() call named, so its absence shows the refusal
  // came before the workspace was created.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ws1"));
}

// The pipeline's reading of an answer: the verdict word, the reason and the patched payload.
TEST(StalenessAnswer, VerdictReasonAndPayload) {
  GepaAsyncLaneWorkItem item;
  item.item_id = "async:candidate_minibatch:generation_002";
  item.parent_pool_version = 1;
  // The numbers agree with the item: pool version 3 now, less parent version 1, gives a gap of 2.
  GepaStaleItemDecision disposition{.disposition = GepaStaleItemDisposition::Review,
                                    .reason = "stale item requires reflective review",
                                    .current_pool_version = 3,
                                    .stale_gap = 2};
  struct Case {
    Json answer;
    std::optional<StalenessVerdict> verdict;  // none: refused
    std::string text;                         // the reason, or a part of the error
  };
  // Each answer is shaped like the reviewer's response, with the agent's document nested under
  // "verdict"; a bare top-level "decision" is therefore refused. Here the word is trimmed,
  // lowercased and matched with synonyms: " Drop " becomes Discard and "repair" becomes Patch,
  // which may bring its text under "payload". A malformed payload is refused even beside an
  // accept, which needs none.
  const std::vector<Case> cases = {
      {Json{{"verdict", {{"decision", " Drop "}}}}, StalenessVerdict::Discard,
       "reflective reviewer did not provide a reason"},
      {Json{{"verdict", {{"verdict", "repair"}, {"reason", "r"}, {"payload", {{"system_prompt", "P"}}}}}},
       StalenessVerdict::Patch, "r"},
      {Json{{"verdict", {{"verdict", "patch"}}}}, std::nullopt, "requires patched_payload"},
      {Json{{"verdict", {{"verdict", "patch"}, {"patched_payload", nullptr}}}}, std::nullopt,
       "requires patched_payload"},
      {Json{{"verdict", {{"verdict", "patch"}, {"patched_payload", {{"system_prompt", 7}}}}}},
       std::nullopt, "invalid patched_payload"},
      {Json{{"verdict", {{"verdict", "accept"}, {"patched_payload", "text"}}}}, std::nullopt,
       "must be an object or null"},
      {Json{{"decision", "accept"}}, std::nullopt, "missing verdict"},
      // Neither word: not an accept.
      {Json{{"verdict", {{"reason", "nothing decided"}}}}, std::nullopt, "verdict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto review = staleness_review_from_answer(item, disposition, c.answer);
    if (!c.verdict) {
      ASSERT_FALSE(review);
      EXPECT_TRUE(review.error().is<OptimizerError::Proposer>()) << review.error().to_string();
      EXPECT_NE(review.error().to_string().find(c.text), std::string::npos)
          << review.error().to_string();
      // A refused answer holds no review, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(review) << review.error().to_string();
    EXPECT_EQ(review->verdict, *c.verdict);
    EXPECT_EQ(review->reason, c.text);
    EXPECT_FALSE(review->review_id.empty());
  }
}

}  // namespace
}  // namespace tavro_gepa
