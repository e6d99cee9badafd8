/*
 * Runs the chat-completions proposer against a scripted local HTTP server and checks the answer,
 * the error texts, the files left in the workspace, and how many requests and waits it took. The
 * fixture holds the parent candidate, config, program and environment. A test adjusts config_,
 * calls start() with flags for the server, runs the proposer on input(), then reads the server's
 * own request log through served(). Waits are read from the test environment, not timed. The
 * ChatEvidence tests need no server: they write ten evidence files to a temporary directory and
 * check how pack_chat_evidence cuts, omits or refuses them.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "../../fakes/fake_task_container_process.hpp"
#include "../container/test_env.hpp"
#include "tavro_gepa/executor/usage_tokens.hpp"
#include "tavro_gepa/proposer/chat_completions.hpp"
#include "tavro_gepa/proposer/manifest.hpp"
#include "tavro_gepa/run/compact_summaries.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/base/version.hpp"
#include "tavro_optimizer_platform/net/http_client.hpp"
#include "test_support.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;
using platform::test_support::parse;
using platform::test_support::TestEnv;

// Built from the source directory macro, so the tests find the script whatever directory they are
// run from.
constexpr const char* kChatScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_chat_server.py";
// The server expects this same value, and the secrecy tests search answers, error texts and
// workspace files for it, so it must be a string that turns up nowhere else.
constexpr const char* kKey = "sk-test-secret-4242";

// The order matters: packing spends its budget from the first name to the last, and the tests
// below address files by index (0 to 4 fill the budget, 5 to 9 get what is left).
constexpr const char* kEvidence[] = {
    "state/proposer_metadata.json",       "state/task_info.json",
    "state/program_contract.json",        "state/parent_payload.json",
    "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
    "state/proposer_examples.json",       "state/reflective_frames.json",
    "state/proposal_request.json",        "state/reflector_input.json",
};

// Writes the ten evidence files into `dir`, file i holding `text_of(i)`.
void write_evidence(const std::filesystem::path& dir,
                    const std::function<std::string(std::size_t)>& text_of) {
  for (std::size_t i = 0; i < std::size(kEvidence); ++i) {
    // The names carry a state/ directory, which a fresh temporary directory does not have yet.
    ASSERT_TRUE(platform::make_directories((dir / kEvidence[i]).parent_path()));
    ASSERT_TRUE(platform::write_file_atomic(dir / kEvidence[i], text_of(i)));
  }
}

// Shared setup for the tests that talk to the fake server. Tests that loop over cases reuse one
// workspace and replace the server and usually the environment per case, so anything a case must
// not inherit has to be reset inside the loop.
class ChatProposer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::test_support::make_temp_dir("chat_proposer");
    // The workspace writer builds the evidence files from this parent and its one rollout.
    parent_.candidate_id = "cand_seed";
    parent_.payload.fields["system_prompt"] = "You are a helpful assistant.";
    SensorFrame frame;
    frame.sensor_frame_id = "sf_1";
    frame.candidate_id = "cand_seed";
    frame.example_id = "ex_1";
    frame.split = "train";
    frame.evaluation_stage = "reflection";
    // The first test looks for this keyword in the returned proposal, which shows that the
    // rollout's side information travelled to the server and back.
    frame.actionable_side_info = parse(R"({"missing_keywords": ["sentiment"]})");
    parent_.sensor_frames = {frame};
    config_.run.run_id = "r1";
    // Must match the candidate_field of the mutable module below and the field set on the parent's
    // payload; together they make system_prompt the text to be replaced.
    config_.candidate.target_modules = {"system_prompt"};
    config_.proposer.backend = "chat_completions";
    config_.proposer.provider = "deepseek";
    config_.proposer.timeout_seconds = 20;
    platform::PromptModule module;
    module.module_id = "system";
    module.is_mutable = true;
    module.candidate_field = "system_prompt";
    program_.modules.push_back(module);
    // Tests that check recorded sleeps case by case point runtime_ at an environment of their own
    // instead of this one.
    env_.set("DEEPSEEK_API_KEY", kKey);
    runtime_.env = &env_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void write(const std::string& relative, std::string_view text) {
    ASSERT_TRUE(platform::make_directories((dir_ / relative).parent_path()));
    ASSERT_TRUE(platform::write_file_atomic(dir_ / relative, text));
  }
  // Call this before input(), since it sets the base URL in config_. Calling it again replaces the
  // running server, and with it the request log, so counts start from zero. An ASSERT failing in
  // here ends only this helper, not the test that called it.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--key", kKey});
    auto fake = platform::fakes::FakeTaskContainerProcess::start(kChatScript, std::move(args));
    ASSERT_TRUE(fake.has_value()) << fake.error();
    fake_ = std::move(*fake);
    // The extra slashes check that the base URL is trimmed: the first test expects the request
    // path to be exactly /chat/completions.
    config_.proposer.base_url = fake_->url() + "///";
  }
  // Built anew for each run so that it picks up changes made to config_. The parent pointer and
  // the one-element candidate list both refer to parent_, which must stay alive during the run.
  CodexProposerInput input() {
    return CodexProposerInput{.workspace_dir = dir_, .config = config_, .program = program_,
                              .parent_candidate_id = "cand_seed", .generation = 1,
                              .task_pool_rows = Json::object(), .parent = &parent_,
                              .candidates = {&parent_, 1}};
  }
  // Asks the server for its request log as a JSON array, oldest first. It goes to the server's own
  // URL and not to config_'s, so it still works after a test has pointed the base URL elsewhere.
  Json served() {
    auto client = platform::HttpClient::create();
    auto answer = client->send({.url = fake_->url() + "/__requests"});
    return parse(answer->body);
  }
  // Counts chat calls; the model-list test relies on key checks not appearing in this log.
  std::size_t sends() { return served().size(); }

  std::filesystem::path dir_;
  platform::TavroOptimizerConfig config_;
  platform::PromptProgram program_;
  CandidateRecord parent_;
  TestEnv env_;
  ChatProposerRuntime runtime_ = default_chat_proposer_runtime();
  std::unique_ptr<platform::fakes::FakeTaskContainerProcess> fake_;
};

// The plain successful run: one request, one proposal, and the key in none of the files written.
TEST_F(ChatProposer, ReadsBackTheProposalWithUsageAndKeepsTheKeyOutOfFiles) {
  start();
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->at("backend"), "chat_completions");
  EXPECT_EQ(response->at("runtime_substrate"), "local");
  ASSERT_EQ(response->at("proposals").size(), 1u);
  EXPECT_NE(response->dump().find("Always address: sentiment."), std::string::npos);
  EXPECT_GT(response->at("usage").value("total_tokens", 0), 0);
  // No model is configured here, so this is the provider's default.
  EXPECT_EQ(response->at("usage").at("model"), "deepseek-v4-flash");
  EXPECT_EQ(response->at("proposer_stream_chunks").size(), 1u);
  EXPECT_TRUE(env_.sleeps().empty());

  // Taken out of the array into a value of its own, because the array that served() returns is
  // gone at the end of this statement.
  const Json request = served()[0];
  EXPECT_EQ(request["path"], "/chat/completions");
  EXPECT_TRUE(request["authorized"]);
  // Sent because the deepseek entry of the provider table has sends_thinking set; the openrouter
  // entry does not.
  EXPECT_EQ(request["body"]["thinking"], parse(R"({"type": "disabled"})"));
  EXPECT_EQ(request["body"]["max_tokens"], 8192);
  // Message 1 is the user message. It carries the packed evidence, with a header line per file,
  // and closes with the instruction checked below.
  const std::string user = request["body"]["messages"][1]["content"];
  EXPECT_NE(user.find("\n\n--- state/proposer_examples.json ---\n"), std::string::npos);
  EXPECT_TRUE(user.ends_with("full replacement text for every target module."));

  const auto summary = platform::read_file(dir_ / ".agent_artifacts/deepseek_chat_request.json");
  ASSERT_TRUE(summary);
  // Compared as whole text, so a new field, another key order or other indentation fails here. The
  // summary holds the number of messages, not what they say.
  EXPECT_EQ(*summary,
            "{\n  \"max_tokens\": 8192,\n  \"message_count\": 2,\n  \"model\": "
            "\"deepseek-v4-flash\",\n  \"response_format\": {\n    \"type\": \"json_object\"\n  "
            "},\n  \"thinking\": {\n    \"type\": \"disabled\"\n  }\n}\n");
  for (const char* file : {".agent_artifacts/deepseek_chat_request.json",
                           ".agent_artifacts/deepseek_chat_response.json",
                           "proposal/manifest.json"}) {
    auto text = platform::read_file(dir_ / file);
    ASSERT_TRUE(text) << file;
    EXPECT_EQ(text->find(kKey), std::string::npos) << file;
  }
  EXPECT_EQ(response->dump().find(kKey), std::string::npos);
}

// Two 503 answers and then a good one make three sends, which fit in the four that a single
// attempt may use. The waits grow from 2 to 5 seconds.
TEST_F(ChatProposer, RetriesBusyStatusesWithTheStatedSleeps) {
  start({"--status", "503", "--status-count", "2"});
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(sends(), 3u);
  EXPECT_EQ(env_.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2),
                                                                   std::chrono::seconds(5)}));
}

// Two loops are nested here. An outer loop makes three attempts at getting a usable manifest, and
// inside each a busy status is sent up to four times.
TEST_F(ChatProposer, FailuresOfEveryAttempt) {
  struct Case {
    std::vector<std::string> args;
    std::size_t sends;
    // Empty when the message ends in parser wording that is not pinned down; such a case is
    // checked for the parse-failure phrase instead.
    std::string ends_with;
  };
  // A lasting 503 uses both loops, 3 x 4 = 12 sends. An answer that arrives but cannot be used is
  // not resent by the inner loop, so it costs one send per attempt, 3 in all.
  const Case cases[] = {
      {{"--status", "503"}, 12,
       "chat-completions proposer (deepseek) failed after 4/4 attempts with status 503 Service "
       "Unavailable: {\"error\": {\"message\": \"scripted status\"}}"},
      {{"--content-not-json"}, 3, ""},
      {{"--no-choices"}, 3, "response missing choices[0].message.content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    start(c.args);
    // A fresh environment per case starts with an empty list of sleeps. runtime_ keeps just its
    // address, so it has to be set again in each round of the loop.
    TestEnv env;
    env.set("DEEPSEEK_API_KEY", kKey);
    runtime_.env = &env;
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_FALSE(response);
    const std::string text = response.error().to_string();
    EXPECT_TRUE(text.starts_with("proposer error: chat-completions proposer failed after 3 "
                                 "attempts: "))
        << text;
    if (c.ends_with.empty())
      EXPECT_NE(text.find("manifest JSON parse failed: "), std::string::npos) << text;
    else
      EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    EXPECT_EQ(sends(), c.sends);
    // There is one wait between any two sends, also across attempts, and none after the last: 11
    // waits for 12 sends, 2 for 3.
    EXPECT_EQ(env.sleeps().size(), c.sends - 1);
  }
}

TEST_F(ChatProposer, ARefusedKeyIsSentOnceAndNamesTheConfiguredProvider) {
  // The same key is refused however often it is sent: no resend, no further attempt, no sleep.
  config_.proposer.provider = "openai";
  for (const char* status : {"401", "403"}) {
    SCOPED_TRACE(status);
    start({"--status", status});
    TestEnv env;
    // The variable that is read follows the configured provider, although the function has
    // deepseek in its name.
    env.set("OPENAI_API_KEY", kKey);
    runtime_.env = &env;
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_FALSE(response);
    const std::string text = response.error().to_string();
    const std::string said = std::string(status) == "401" ? "401 Unauthorized" : "403 Forbidden";
    // The full text is compared to show that the refusal is reported directly, without the "failed
    // after 3 attempts" prefix. Doubled braces are fmt's way of writing a single one.
    EXPECT_EQ(text, fmt::format("proposer error: chat-completions proposer (openai) was refused "
                                "with status {}, which no resend mends; check the API key in "
                                "OPENAI_API_KEY: {{\"error\": {{\"message\": \"scripted "
                                "status\"}}}}",
                                said));
    EXPECT_EQ(sends(), 1u);
    EXPECT_TRUE(env.sleeps().empty());
  }
}

// check_chat_proposer_key_accepted reports an error just when the provider refuses the key; other
// outcomes count as accepted, so an odd gateway cannot block a run before it starts.
TEST_F(ChatProposer, TheKeyIsTriedOnTheModelListBeforeTheRun) {
  start();
  config_.proposer.provider = "openai";
  struct Case {
    std::string key;
    std::string base_suffix;
    bool refused;
  };
  // A wrong key is refused; a provider or gateway without the model list, or none at all, is
  // left to the round.
  for (const Case& c : {Case{kKey, "", false}, Case{"sk-wrong-9999", "", true},
                        Case{"sk-wrong-9999", "/no-such-route", false}}) {
    SCOPED_TRACE(c.key + c.base_suffix);
    // Replaces the URL that start() set. With the /no-such-route suffix the wrong key passes,
    // since a missing route says nothing about the key.
    config_.proposer.base_url = fake_->url() + c.base_suffix;
    TestEnv env;
    env.set("OPENAI_API_KEY", c.key);
    const auto checked = check_chat_proposer_key_accepted(config_.proposer, env);
    ASSERT_EQ(!checked.has_value(), c.refused);
    if (c.refused) {
      const std::string text = checked.error().to_string();
      EXPECT_TRUE(text.starts_with("proposer error: chat-completions proposer (openai) was "
                                   "refused with status 401 Unauthorized"))
          << text;
      // The refused key itself must not be quoted in the message.
      EXPECT_EQ(text.find(c.key), std::string::npos) << text;
    }
  }
  // Nothing is expected to listen on port 1, so the connection fails, and that too must pass the
  // check.
  config_.proposer.base_url = "http://127.0.0.1:1";
  TestEnv unreachable;
  unreachable.set("OPENAI_API_KEY", kKey);
  EXPECT_TRUE(check_chat_proposer_key_accepted(config_.proposer, unreachable));
  // No chat call was made.
  EXPECT_EQ(sends(), 0u);
}

// The limit covers the wait for the response head and the reading of the body together: 2 + 2 = 4
// seconds against a limit of 3, though neither part alone exceeds it.
TEST_F(ChatProposer, TheTimeLimitBoundsTheWholeExchange) {
  // Each half fits in the limit; together they do not. A second of margin each way, so a slow
  // fake on a loaded machine still sends its head within the limit.
  start({"--latency-ms", "2000", "--slow-body-ms", "2000"});
  config_.proposer.timeout_seconds = 3;
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().to_string().ends_with("response body not complete within 3 seconds"))
      << response.error().to_string();
  // One send for each of the three attempts. A timed-out body is not resent the way a busy status
  // is, which would have made twelve.
  EXPECT_EQ(sends(), 3u);
}

// Usage is checked after the manifest is on disk, so the run fails but the proposal file remains.
// The message has no "failed after 3 attempts" prefix.
TEST_F(ChatProposer, MissingUsageFailsAfterTheManifestIsWritten) {
  start({"--no-usage"});
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "proposer error: chat-completions proposer response missing usage");
  EXPECT_TRUE(std::filesystem::exists(manifest_path(dir_)));
}

// Settings are rejected before anything is sent, so no server is started. The first case also
// shows the provider name being trimmed and lower-cased before it is looked up and quoted: "
// Custom " is reported as "custom".
TEST_F(ChatProposer, BadSettings) {
  struct Case {
    const char* provider;
    std::optional<std::string> base_url;
    bool key_set;
    std::string message;
  };
  const Case cases[] = {
      {" Custom ", std::nullopt, true,
       "configuration error: chat-completions proposer backend requires proposer.provider = "
       "\"deepseek\", \"nvidia\", \"openai\", or \"openrouter\"; got \"custom\""},
      {"deepseek", std::nullopt, false,
       "proposer error: chat-completions proposer (deepseek) requires non-empty "
       "DEEPSEEK_API_KEY"},
      {"openai", "ftp://example.test", true,
       "configuration error: chat-completions proposer base URL must start with http:// or "
       "https://; got \"ftp://example.test\""},
  };
  for (const Case& c : cases) {
    config_.proposer.provider = c.provider;
    config_.proposer.base_url = c.base_url;
    // Set for all cases, so that the openai one fails on its URL and not on a missing key.
    env_.set("OPENAI_API_KEY", kKey);
    // When the key is to be missing, the variable is set to blanks instead of left out: a key made
    // of spaces must count as empty.
    if (c.key_set) env_.set("DEEPSEEK_API_KEY", kKey);
    else env_.set("DEEPSEEK_API_KEY", "   ");
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().to_string(), c.message);
  }
}

TEST_F(ChatProposer, ACompressedAnswerIsDecodedAndEveryRequestNamesTheClient) {
  start({"--gzip"});
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_TRUE(response) << response.error().to_string();
  const Json request = served()[0];
  // Built from the package version constant, so a version bump does not break the test.
  EXPECT_EQ(request["user_agent"],
            "tavro-optimizers/" + std::string(platform::kPackageVersion));
  // Checked first because get<std::string>() throws when the header was not sent and the value is
  // not a string.
  ASSERT_TRUE(request["accept_encoding"].is_string());
  EXPECT_NE(request["accept_encoding"].get<std::string>().find("gzip"), std::string::npos);
}

// These answers come with status 200 but hold no usable manifest. The final error must name the
// real cause, and the raw answer must stay on disk for whoever looks into it.
TEST_F(ChatProposer, AnAnswerWithoutAManifestSaysWhatCameBackAndIsKept) {
  struct Case {
    std::vector<std::string> args;
    std::string says;       // what the final error names
    std::string kept_text;  // what the kept answer holds
  };
  const Case cases[] = {
      {{"--refuse", "I can't help with that."}, "model refused: I can't help with that.",
       "I can't help with that."},
      {{"--cut-at-length"},
       "manifest JSON parse failed (finish_reason \"length\": the answer was cut at the "
       "max_tokens limit): ",
       "\"length\""},
      {{"--error-envelope"}, "provider answered 200 with an error: upstream provider overloaded",
       "upstream provider overloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Without this, the kept answer of the previous case could satisfy the checks of this one.
    std::filesystem::remove_all(dir_ / ".agent_artifacts");
    start(c.args);
    TestEnv env;
    env.set("DEEPSEEK_API_KEY", kKey);
    runtime_.env = &env;
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_FALSE(response);
    const std::string text = response.error().to_string();
    EXPECT_TRUE(text.starts_with("proposer error: chat-completions proposer failed after 3 "
                                 "attempts: " + c.says))
        << text;
    // One send per attempt: status 200 is not a busy status, so the inner resend loop is not used.
    EXPECT_EQ(sends(), 3u);
    auto kept = platform::read_file(dir_ / ".agent_artifacts/deepseek_chat_response.json");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find(c.kept_text), std::string::npos) << *kept;
    EXPECT_TRUE(std::filesystem::exists(dir_ / ".agent_artifacts/deepseek_chat_request.json"));
  }
}

// Every file under `dir` that holds `text`, by path.
std::vector<std::string> files_holding(const std::filesystem::path& dir, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = platform::read_file(entry.path());
    if (bytes && bytes->find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// Here the server puts the key into its own answer, in the refusal text, the error envelope or a
// successful reply. It must be replaced by [redacted] before the text reaches an error, the
// returned value or a file.
TEST_F(ChatProposer, AKeyThe200AnswerQuotesReachesNoErrorTextNoAnswerAndNoFile) {
  struct Case {
    std::vector<std::string> args;
    bool succeeds;
  };
  const Case cases[] = {
      {{"--refuse", std::string("I won't use ") + kKey + " for that."}, false},
      {{"--error-envelope", "--echo-key"}, false},
      {{"--echo-key"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::filesystem::remove_all(dir_ / ".agent_artifacts");
    start(c.args);
    TestEnv env;
    env.set("DEEPSEEK_API_KEY", kKey);
    runtime_.env = &env;
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_EQ(response.has_value(), c.succeeds);
    // The successful response is written out as JSON, so the search covers its fields at any
    // depth.
    const std::string said = response ? platform::write_canonical(*response)
                                      : response.error().to_string();
    EXPECT_EQ(said.find(kKey), std::string::npos) << said;
    // A successful response need not show the marker, as the quoted key may sit in a part that is
    // not returned; the kept raw answer below must show it in both cases.
    if (!c.succeeds) {
      EXPECT_NE(said.find("[redacted]"), std::string::npos) << said;
    }
    auto kept = platform::read_file(dir_ / ".agent_artifacts/deepseek_chat_response.json");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("[redacted]"), std::string::npos) << *kept;
    // Comparing with an empty list, not a count, makes a failure print the paths of the offending
    // files.
    EXPECT_EQ(files_holding(dir_, kKey), std::vector<std::string>{});
  }
}

// The wait is the longer of the fixed wait and Retry-After, capped at 120 seconds and at the
// request's time limit. With a limit of 300, 30 stays 30 and 600 becomes 120; with a limit of 40,
// 90 becomes 40.
TEST_F(ChatProposer, GatewayTimeOutsAreRetriedAndRetryAfterIsHonouredWithinTheLimits) {
  using std::chrono::seconds;
  struct Case {
    std::vector<std::string> args;
    std::uint64_t timeout_seconds;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // In the case with two 429s the stated 30 seconds beats both fixed waits, 2 and 5. The huge
  // number overflows signed 64-bit nanoseconds: 9,300,000,000 s is 9.3e18 ns and the largest value
  // is about 9.22e18. Such a clock spans roughly the years 1677 to 2262, so 2300 and 1500 fall
  // outside it on either side.
  const Case cases[] = {
      {{"--status", "408", "--status-count", "1"}, 300, {seconds(2)}},
      // Shorter than the fixed wait: the fixed wait stands.
      {{"--status", "429", "--status-count", "1", "--retry-after", "1"}, 300, {seconds(2)}},
      {{"--status", "429", "--status-count", "2", "--retry-after", "30"}, 300,
       {seconds(30), seconds(30)}},
      {{"--status", "429", "--status-count", "1", "--retry-after", "600"}, 300, {seconds(120)}},
      // Never longer than the request's own time limit.
      {{"--status", "503", "--status-count", "1", "--retry-after", "90"}, 40, {seconds(40)}},
      // Numbers and dates too far off for the clock's nanoseconds still give the cap; a date
      // centuries back gives the fixed wait.
      {{"--status", "429", "--status-count", "1", "--retry-after", "9300000000"}, 300,
       {seconds(120)}},
      {{"--status", "429", "--status-count", "1", "--retry-after",
        "Sat, 01 Jan 2300 00:00:00 GMT"},
       300,
       {seconds(120)}},
      {{"--status", "429", "--status-count", "1", "--retry-after",
        "Mon, 01 Jan 1500 00:00:00 GMT"},
       300,
       {seconds(2)}},
  };
  for (const Case& c : cases) {
    // The lists hold four or six arguments, so more than four means that index 5, the Retry-After
    // value, exists.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 4 ? c.args[5] : ""));
    start(c.args);
    config_.proposer.timeout_seconds = c.timeout_seconds;
    TestEnv env;
    env.set("DEEPSEEK_API_KEY", kKey);
    runtime_.env = &env;
    auto response = run_deepseek_chat_proposer(input(), runtime_);
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(env.sleeps(), c.sleeps);
  }
}

// Some servers send token counts as strings. The readers used for cost, ledger and budget must all
// take them as numbers, or the same call would be priced and counted differently.
TEST_F(ChatProposer, CountsGivenAsTextReadAlikeForTheCostTheLedgerAndTheBudget) {
  start({"--string-usage"});
  auto response = run_deepseek_chat_proposer(input(), runtime_);
  ASSERT_TRUE(response) << response.error().to_string();
  const Json& usage = response->at("usage");
  // get<std::string>() throws on a number, so this also shows that the counts are passed on as
  // text.
  const std::uint64_t prompt = std::stoull(usage.at("prompt_tokens").get<std::string>());
  const std::uint64_t completion = std::stoull(usage.at("completion_tokens").get<std::string>());
  // With zero counts the comparisons below would agree even if the text were not read at all.
  ASSERT_GT(prompt, 0u);
  EXPECT_EQ(usage_prompt_tokens(usage), prompt);
  EXPECT_EQ(usage_completion_tokens(usage), completion);
  EXPECT_EQ(executor_usage::total_tokens(usage), prompt + completion);
  // Prices are per million tokens: 0.27 for prompt and 1.1 for completion. 1,000 prompt and 500
  // completion tokens would cost 0.00027 + 0.00055 = 0.00082.
  EXPECT_DOUBLE_EQ(usage.at("cost_usd").get<double>(),
                   static_cast<double>(prompt) * 0.27 / 1e6 +
                       static_cast<double>(completion) * 1.1 / 1e6);
}

// Lookup ignores case and surrounding blanks, and gives a null pointer for an unknown name, so
// callers must test the result before using it.
TEST(ChatProviders, TableAndDefaults) {
  EXPECT_EQ(chat_provider(" DeepSeek ")->name, "deepseek");
  EXPECT_TRUE(chat_provider("deepseek")->sends_thinking);
  EXPECT_FALSE(chat_provider("OpenRouter")->sends_thinking);
  EXPECT_EQ(chat_provider("openrouter")->default_model, "openai/gpt-5.6-luna");
  EXPECT_TRUE(chat_provider("nvidia")->default_base_url.ends_with("/v1"));
  EXPECT_TRUE(chat_provider("openrouter")->default_base_url.ends_with("/api/v1"));
  EXPECT_EQ(chat_provider("openai")->key_variable, "OPENAI_API_KEY");
  EXPECT_EQ(chat_provider("custom"), nullptr);
}

TEST(ChatEvidence, BudgetPerFileAndInAll) {
  const platform::test_support::TempDir dir("chat_budget");
  const std::string big(32000, 'a');
  write_evidence(dir.path(), [&](std::size_t i) {
    // File 0 is exactly at the per-file cap; files 1 to 4 are one code point over it, so the cut
    // removes just the final accented letter and leaves `big`.
    return i == 0 ? big : i < 5 ? big + "\xc3\xa9" : "small";
  });
  auto packed = pack_chat_evidence(dir.path());
  ASSERT_TRUE(packed);
  // The first file fits whole; the next four are cut to 32,000 and use up the budget.
  EXPECT_NE(packed->find("--- state/proposer_metadata.json ---\n" + big + "\n\n"),
            std::string::npos);
  EXPECT_NE(packed->find(big + "\n\u2026[truncated to 32000 chars to fit context budget]\u2026"),
            std::string::npos);
  std::size_t omitted = 0;
  // Starts again one character past each hit, so every marker is counted once.
  for (std::size_t at = packed->find("[omitted: "); at != std::string::npos;
       at = packed->find("[omitted: ", at + 1))
    ++omitted;
  // Five files of 32,000 make 160,000, the whole budget. The other five are left out even though
  // they are tiny.
  EXPECT_EQ(omitted, 5u);
  EXPECT_EQ(packed->find("small"), std::string::npos);
}

TEST(ChatEvidence, TheBudgetCountsCodePointsNotBytes) {
  // Five files of 32,000 code points of two, three and four bytes each use the budget up
  // exactly, whole; the other five are omitted.
  const platform::test_support::TempDir dir("chat_budget_code_points");
  auto repeated = [](std::string_view unit) {
    std::string text;
    for (int n = 0; n < 32000; ++n) text.append(unit);
    return text;
  };
  // In bytes these are 64,000, 96,000, 128,000, 64,000 and 32,000. A limit counted in bytes would
  // cut the first four, while in code points each is exactly at the cap.
  const std::string texts[] = {repeated("\xc3\xa9"), repeated("\xe2\x82\xac"),
                               repeated("\xf0\x9f\x98\x80"), repeated("\xc3\xa9"),
                               repeated("a")};
  write_evidence(dir.path(), [&](std::size_t i) { return i < 5 ? texts[i] : "small"; });
  auto packed = pack_chat_evidence(dir.path());
  ASSERT_TRUE(packed);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NE(packed->find("--- " + std::string(kEvidence[i]) + " ---\n" + texts[i] + "\n\n"),
              std::string::npos)
        << kEvidence[i];
  EXPECT_EQ(packed->find("truncated"), std::string::npos);
  EXPECT_EQ(packed->find("small"), std::string::npos);
}

TEST(ChatEvidence, ACutFallsWhereThePlainCountPutsIt) {
  // The packing measures each text in one walk that passes over ASCII eight bytes at a time:
  // wherever the 32,000th code point falls against those words, and whatever stands around it,
  // the cut is the plain prefix of 32,000 code points, and a text of exactly 32,000 goes whole.
  auto text_of = [](std::size_t ascii, std::string_view unit, std::size_t tail) {
    return std::string(ascii, 'a') + std::string(unit) + std::string(tail, 'b');
  };
  // The second text is 31,998 + 1 + 1 = 32,000 code points but 32,002 bytes, so it goes in whole.
  // The third has 32,005 and keeps four of its nine trailing letters. The last has 32,003 and
  // loses three.
  const std::string texts[] = {
      text_of(31999, "\xc3\xa9", 40), text_of(31998, "\xe2\x82\xac", 1),
      text_of(31995, "\xf0\x9f\x98\x80", 9), text_of(32000, "", 1),
      text_of(31993, "", 7),  // exactly the cap, whole
      text_of(3, "\xc3\xa9\xc3\xa9\xc3\xa9", 31997),
  };
  for (const std::string& text : texts) {
    const platform::test_support::TempDir dir("chat_cut");
    write_evidence(dir.path(), [&](std::size_t i) { return i == 0 ? text : "small"; });
    auto packed = pack_chat_evidence(dir.path());
    ASSERT_TRUE(packed);
    // The expected cut comes from a separate helper, so the packing is not checked against its own
    // arithmetic.
    const std::string_view cut = platform::utf8_prefix(text, 32000);
    const std::string head = "--- " + std::string(kEvidence[0]) + " ---\n";
    const bool whole = cut.size() == text.size();
    // A whole text is followed straight away by the next file's header, a cut one by the
    // truncation marker. Looking for what follows catches a cut that is too long as well as one
    // that is too short.
    EXPECT_NE(packed->find(head + std::string(cut) +
                           (whole ? std::string("\n\n--- ") : std::string("\n\u2026[truncated"))),
              std::string::npos)
        << text.size();
    EXPECT_NE(packed->find("--- " + std::string(kEvidence[1]) + " ---\nsmall"), std::string::npos);
  }
}

TEST(ChatEvidence, AnInvalidByteAnywhereRefusesThePacking) {
  // Inside a run of ASCII, just after it, in the last bytes that fill no whole word, and in a
  // text past the budget: each is refused, naming the file.
  const std::string texts[] = {
      std::string(40, 'a') + "\xff" + std::string(40, 'a'), std::string(64, 'a') + "\xc3",
      "abc\x80", std::string(40000, 'a') + "\xed\xa0\x80" + "z",
  };
  for (const std::string& text : texts) {
    const platform::test_support::TempDir dir("chat_invalid");
    write_evidence(dir.path(), [&](std::size_t i) { return i == 2 ? text : "small"; });
    auto packed = pack_chat_evidence(dir.path());
    ASSERT_FALSE(packed) << text.size();
    EXPECT_NE(packed.error().to_string().find(kEvidence[2]), std::string::npos)
        << packed.error().to_string();
  }
}

// The text is trimmed, and a blank text or an empty choices list gives an empty array, not a chunk
// with nothing in it.
TEST(ChatStreamChunks, ContentOnly) {
  EXPECT_EQ(chat_content_stream_chunks(parse(R"({"choices":[{"message":{"content":"  x \n"}}]})")),
            parse(R"([{"channel":"content","text":"x"}])"));
  EXPECT_EQ(chat_content_stream_chunks(parse(R"({"choices":[{"message":{"content":"  "}}]})")),
            Json::array());
  EXPECT_EQ(chat_content_stream_chunks(parse(R"({"choices":[]})")), Json::array());
}

}  // namespace
}  // namespace tavro_gepa::codex_app_server
