/*
 * Runs whole agent turns through run_docker_codex_turn with a fake docker command first on the
 * PATH, then checks the outcome, the JSON log the fake writes and what is left on disk. The
 * fixture lays out a workspace, a home and a bin directory, and its environment map carries the
 * switches that make the fake fail or hang. Tests adjust the proposer or that map first, because
 * the request is built from them at the moment of the call. The later tests need no docker
 * command: they check the argument list, the name cleaning, the entrypoint text and the directory
 * copy directly.
 */
#include "tavro_optimizer_platform/agent_runtime/docker_substrate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_proposer;
using test_support::parse;

// Set as the host variable HOST_GH and searched for in the fake's log, where only the name
// GH_TOKEN may show up.
constexpr std::string_view kExtraSecret = "gh-secret-value-777";
// Both the image the proposer asks for and the one the fake is told it has. The missing image case
// changes only the second.
constexpr std::string_view kImage = "tavro/proposer:1.2";

// Reads one JSON value per line. A log that was never created gives an empty list, since the first
// getline fails, so checks also work for turns that ended before docker wrote anything.
std::vector<Json> log_lines(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(parse(line));
  return out;
}

// Keeps log order, so index 0 is the earliest call. The cmd member is read without a presence
// check, so each log line has to carry one.
std::vector<Json> commands(const std::vector<Json>& lines, std::string_view cmd) {
  std::vector<Json> out;
  for (const auto& line : lines)
    if (line["cmd"] == cmd) out.push_back(line);
  return out;
}

// Sets only the image and the mount; the other settings keep their defaults, such as the bridge
// network seen in the expected arguments.
ProposerDockerConfig docker_config(std::string image, std::string mount = "/workspace") {
  ProposerDockerConfig docker;
  docker.image = std::move(image);
  docker.workspace_mount_path = std::move(mount);
  return docker;
}

// A missing directory counts as empty, because a turn that fails in preflight may never create the
// staging root.
bool empty_dir(const fs::path& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

// Members are public, and dir_ is made public again, because the lambdas in the failure table
// reach them through a DockerTurnTest reference, which protected access would not allow.
class DockerTurnTest : public test_support::TempDirTest {
 public:
  using TempDirTest::dir_;

  // The variable belongs to the whole test process, so it is removed here to keep it from leaking
  // into later tests.
  void TearDown() override {
    ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
    TempDirTest::TearDown();
  }

  // Also called by hand between the failure cases, so it must reset whatever a case may have
  // changed in env_ and proposer_, not just fill in a new object.
  void SetUp() override {
    // The operator lines these tests read are printed while progress is.
    ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);
    // Comes before the paths below, which are all built from dir_.
    TempDirTest::SetUp();
    workspace_ = dir_ / "workspace";
    home_ = dir_ / "home";
    bin_ = dir_ / "bin";
    fs::create_directories(workspace_);
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // The link is named docker because the command is looked up by name on the PATH.
    fs::create_symlink(TAVRO_SOURCE_DIR "/tests/fakes/fake_docker", bin_ / "docker");
    // env_ outlives a repeated SetUp, so a switch set by the previous case would otherwise still
    // be on.
    for (auto name : {"FAKE_DOCKER_INFO", "FAKE_DOCKER_RUN", "FAKE_DOCKER_RM"}) env_.unset_env(name);
    testing::set_fake_environment(env_);
    // Has to follow set_fake_environment, which overwrites PATH. The fake goes in front to win
    // over a real docker, and the old entries stay so that python3 is still found.
    env_.set_env("PATH", bin_.string() + ":" + *env_.get_env("PATH"));
    // The staging root is looked for under this home, which keeps staging out of the real one.
    env_.set_env("HOME", home_.string());
    env_.set_env("FAKE_DOCKER_LOG", (dir_ / "docker.log").string());
    env_.set_env("FAKE_DOCKER_IMAGES", std::string(kImage));
    env_.set_env("HOST_GH", std::string(kExtraSecret));
    ASSERT_TRUE(write_file_atomic(workspace_ / "state" / "parent_payload.json",
                                  R"({"classifier":"Label the ticket."})").has_value());
    ASSERT_TRUE(write_file_atomic(workspace_ / "state" / "proposer_examples.json",
                                  R"([{"example_id":"ex_1","reward":0}])").has_value());
    proposer_ = fake_proposer({"--write-manifest"});
    proposer_.runtime_substrate = ExecutionSubstrate::Docker;
    proposer_.docker = docker_config(std::string(kImage));
    // Maps the name inside the container to the host variable that holds the value: GH_TOKEN is
    // filled from HOST_GH.
    proposer_.docker->extra_env = {{"GH_TOKEN", "HOST_GH"}};
  }

  // Takes proposer_ as it is now, so tests must finish editing it before the call. The run id has
  // upper case, an underscore and a slash on purpose, to show how it is cleaned for container and
  // directory names.
  CodexTurnRequest request() {
    CodexTurnRequest r{.thread_start_params = parse(R"({"model":"gpt-test"})"),
                       .turn_start_params = parse(R"({"model":"gpt-test","input":[]})"),
                       .protocol_observer = std::nullopt,
                       .run_id = "Run_42/Alpha",
                       .workspace = workspace_,
                       .model = "gpt-test",
                       .client_name = "tavro",
                       .client_title = "Tavro optimizer",
                       .client_version = "0.2.22",
                       .proposer = proposer_};
    // The stall limit is half the turn limit, so a silent server is reported as stalled before the
    // turn runs out of time.
    r.turn_timeout = 20s;
    r.stall_timeout = 10s;
    return r;
  }

  // The default margin puts the hard deadline 60s after the 20s turn limit, at 80s, so the
  // watchdog stays out of ordinary turns.
  Result<AgentTurnOutcome> run(TurnWatchdogTiming timing = {60s, 50ms},
                               std::chrono::nanoseconds cli_timeout = 20s) {
    ::testing::internal::CaptureStderr();
    auto outcome = run_docker_codex_turn(
        request(), DockerTurnOptions{.env = &env_, .watchdog = timing, .cli_timeout = cli_timeout});
    // Ends the capture before the caller asserts anything, since GoogleTest allows one stderr
    // capture at a time and failure messages would be swallowed.
    diagnostics_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // No container of the fake is still running, and no staging directory is left.
  void expect_nothing_left() {
    // Each started entry carries the process id of a fake container. process_gone waits for the
    // exit, so a container that is still dying does not fail the test. With no such entry the loop
    // checks nothing.
    for (const auto& started : commands(log_lines(dir_ / "docker.log"), "started"))
      EXPECT_TRUE(testing::process_gone(started["pid"].get<pid_t>())) << started.dump();
    EXPECT_TRUE(empty_dir(home_ / kDockerStagingRoot));
  }

  fs::path workspace_, home_, bin_;
  FakeEnv env_;
  ProposerConfig proposer_;
  // Stderr of the latest turn, kept for checks on the operator lines and for failure messages.
  std::string diagnostics_;
};

TEST_F(DockerTurnTest, ProposerTurnRunsInTheContainerAndSyncsItsWorkBack) {
  // A private home below the top level and a link leading out of the workspace are present, so the
  // turn has to cope with both while staging.
  fs::create_directories(workspace_ / "nested" / ".codex_home");
  ASSERT_TRUE(write_file_atomic(workspace_ / "nested" / ".codex_home" / "auth.json", "{}").has_value());
  fs::create_symlink("/etc", workspace_ / "host_link");

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string() << diagnostics_;

  ASSERT_TRUE(outcome->supervisor_receipt.has_value());
  const SupervisorReceipt& receipt = *outcome->supervisor_receipt;
  EXPECT_EQ(receipt.substrate, "docker");
  EXPECT_EQ(receipt.cleanup_status, "cleaned");
  EXPECT_EQ(receipt.image, std::string(kImage));
  EXPECT_EQ(receipt.workspace_mount_path, "/workspace");
  // Checked before the dereferences below, which would be undefined on an absent value.
  ASSERT_TRUE(receipt.container_name && receipt.staging_dir && receipt.process_id);
  // Run_42/Alpha becomes run-42alpha: lower case, the underscore as a dash, the slash dropped.
  // Eight more characters follow, which keep names of repeated runs apart.
  EXPECT_TRUE(receipt.container_name->starts_with("tavro-gepa-proposer-run-42alpha-"));
  EXPECT_EQ(receipt.container_name->size(), std::string("tavro-gepa-proposer-run-42alpha-").size() + 8);
  EXPECT_TRUE(fs::path(*receipt.staging_dir).filename().string().starts_with("run-42alpha-"));
  EXPECT_FALSE(outcome->shutdown_warning.has_value()) << *outcome->shutdown_warning;
  // The operator line shows the run id as given, not the cleaned form used in the container name.
  EXPECT_NE(diagnostics_.find("[gepa-proposer] docker substrate started run_id=Run_42/Alpha "
                              "container=" + *receipt.container_name),
            std::string::npos)
      << diagnostics_;

  // The app-server ran through the entrypoint in the mounted copy, with the key passed by name.
  const Json& seen = outcome->thread_response["result"]["fake"];
  // The fake app-server reports host paths, so the staging directory appears here where the docker
  // arguments say /workspace.
  EXPECT_EQ(seen["cwd"], *receipt.staging_dir);
  EXPECT_EQ(seen["codex_home"], *receipt.staging_dir + "/.codex_api_key_home");
  EXPECT_EQ(seen["has_openai_api_key"], true);

  // The agent's manifest came back; the private homes and the link were never copied.
  auto manifest = read_file(workspace_ / "proposal" / "manifest.json");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(parse(*manifest)["proposals"].size(), 1u);
  EXPECT_FALSE(fs::exists(workspace_ / ".codex_api_key_home"));
  EXPECT_FALSE(fs::exists(workspace_ / kDockerEntrypointName));

  const auto lines = log_lines(dir_ / "docker.log");
  // One info, one run and one rm are expected for the turn, so a retry or a second removal would
  // fail the test.
  ASSERT_EQ(commands(lines, "info").size(), 1u);
  const auto runs = commands(lines, "run");
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> argv = runs[0]["argv"];
  // Order matters to docker: options come before the image, and what follows the image is the
  // command run inside. A bare -e NAME makes docker take the value from its own environment, which
  // keeps the key and the token out of the argument list.
  const std::vector<std::string> expected = {
      "run", "--rm", "-i", "--name", *receipt.container_name, "--network", "bridge", "-v",
      *receipt.staging_dir + ":/workspace", "-w", "/workspace", "-e",
      "CODEX_HOME=/workspace/.codex_api_key_home", "-e", "TAVRO_WORKSPACE=/workspace", "-e",
      "OPENAI_API_KEY", "-e", "GH_TOKEN", std::string(kImage),
      "/workspace/.codex_app_server_entrypoint.sh", "python3", testing::kFakeScript,
      "app-server", "--write-manifest"};
  EXPECT_EQ(argv, expected);
  // The whole log is searched as one text, so a leaked value is found in whichever entry it lands.
  const std::string logged = write_canonical(Json(lines));
  EXPECT_EQ(logged.find(testing::kTestApiKey), std::string::npos);
  EXPECT_EQ(logged.find(kExtraSecret), std::string::npos);
  const auto removals = commands(lines, "rm");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0]["argv"], (Json{"rm", "-f", *receipt.container_name}));
  expect_nothing_left();
}

TEST_F(DockerTurnTest, ChatgptModePassesNoApiKey) {
  // The sign-in is copied into the private home inside the mounted copy; no key travels, even
  // with one in the host's environment, and the refreshed sign-in comes back to the host.
  const fs::path host = dir_ / "host_home";
  ASSERT_TRUE(write_file_atomic(host / "auth.json", R"({"tokens":{"access_token":"old"}})", 0600)
                  .has_value());
  // Replaces the whole proposer, so the substrate and docker settings from SetUp are lost and must
  // be set again; the GH_TOKEN mapping is gone too.
  proposer_ = fake_proposer({"--write-manifest", "--refresh-auth"});
  proposer_.runtime_substrate = ExecutionSubstrate::Docker;
  proposer_.docker = docker_config(std::string(kImage));
  proposer_.auth_mode = "chatgpt";
  proposer_.model = "gpt-5.5";
  proposer_.codex_home = host;

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string() << diagnostics_;
  const SupervisorReceipt& receipt = *outcome->supervisor_receipt;
  const Json& seen = outcome->thread_response["result"]["fake"];
  // set_fake_environment did put a key in the host environment, so false shows that it was held
  // back.
  EXPECT_EQ(seen["has_openai_api_key"], false);
  EXPECT_EQ(seen["codex_home"], *receipt.staging_dir + "/.codex_home");

  const auto runs = commands(log_lines(dir_ / "docker.log"), "run");
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> argv = runs[0]["argv"];
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "OPENAI_API_KEY"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "CODEX_HOME=/workspace/.codex_home"), argv.end());
  EXPECT_EQ(write_canonical(Json(log_lines(dir_ / "docker.log"))).find(testing::kTestApiKey),
            std::string::npos);
  // The fake rewrote the sign-in in the staged home; finding its mark in the host file shows that
  // the copy back took place before staging was deleted.
  EXPECT_NE(read_file(host / "auth.json").value().find("refreshed-by-fake"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace_ / ".codex_home"));
  expect_nothing_left();
}

TEST_F(DockerTurnTest, TheEntrypointLinksTheCodexHelpersForACodexCommand) {
  // A "codex" on PATH that is the fake app-server; the entrypoint resolves and links it.
  const fs::path codex = bin_ / "codex";
  ASSERT_TRUE(write_file_atomic(codex, fmt::format("#!/bin/sh\nexec python3 {} \"$@\"\n",
                                                   testing::kFakeScript)).has_value());
  ::chmod(codex.c_str(), 0755);
  // An empty command selects the default, codex app-server, as the last two arguments checked
  // below show.
  proposer_.command = {};
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string() << diagnostics_;
  const std::string path = outcome->thread_response["result"]["fake"]["path"];
  // The helper directory must be the first PATH entry, hence the prefix check. What follows the
  // last dash varies by run and is left open.
  const std::string helpers = *outcome->supervisor_receipt->staging_dir +
                              "/.codex_api_key_home/tmp/arg0/codex-arg0-";
  EXPECT_TRUE(path.starts_with(helpers)) << path;
  const auto runs = commands(log_lines(dir_ / "docker.log"), "run");
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> argv = runs[0]["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"codex", "app-server"}));
}

TEST_F(DockerTurnTest, FailuresGiveTheirErrorAndLeaveNothingRunning) {
  // arrange changes the fresh fixture, error_start must open the error text, and error_part may
  // stand anywhere in it.
  struct Case {
    std::string name;
    std::function<void(DockerTurnTest&)> arrange;
    std::string error_start;
    std::string error_part;
    // What hangs waits out a short window; everything else gets one that a loaded machine's
    // slow start of the fakes (Python programs) cannot outlast.
    std::chrono::seconds cli_timeout = 30s;
    std::chrono::seconds stall_timeout = 30s;
  };
  // The two hangs are cut off by different limits: docker info by cli_timeout and docker run by
  // stall_timeout, each 1s. A missing image passes preflight and only fails at run, so docker's
  // message arrives inside the app-server error. An unset host variable is a configuration error
  // instead.
  const std::vector<Case> cases = {
      {"preflight fails", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_INFO", "fail"); },
       "proposer error: docker proposer preflight failed: `docker info` exited with exit status: "
       "1; stderr=Cannot connect to the Docker daemon",
       ""},
      {"preflight prints garbage", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_INFO", "garbage"); },
       "proposer error: docker proposer preflight failed: `docker info` exited with exit status: "
       "1; stderr=\xEF\xBF\xBD\xEF\xBF\xBDgarbage\x01",
       ""},
      {"preflight hangs", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_INFO", "hang"); },
       "proposer error: docker proposer preflight failed: `docker info` did not exit within 1s",
       "", 1s},
      {"no docker command", [](DockerTurnTest& t) { t.env_.set_env("PATH", (t.dir_ / "nothing").string()); },
       "proposer error: docker proposer preflight failed to run `docker info`: ", ""},
      {"missing image", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_IMAGES", "other:1"); },
       "proposer error: codex app-server", "Unable to find image 'tavro/proposer:1.2' locally"},
      {"run prints garbage", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_RUN", "garbage"); },
       "json error: ", ""},
      {"run hangs", [](DockerTurnTest& t) { t.env_.set_env("FAKE_DOCKER_RUN", "hang"); },
       "proposer error: codex app-server", "stalled", 30s, 1s},
      {"extra_env host variable unset", [](DockerTurnTest& t) { t.env_.unset_env("HOST_GH"); },
       "configuration error: proposer.docker.extra_env maps GH_TOKEN to host env HOST_GH, but it "
       "is unavailable: environment variable not found",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp and will call TearDown at the end, so this order keeps
    // the pairs balanced while giving each case a reset environment.
    TearDown();
    SetUp();
    // Must follow SetUp, which would overwrite the change.
    c.arrange(*this);
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    // run() offers no way to change the stall limit, so the turn is started directly here.
    auto r = request();
    r.stall_timeout = c.stall_timeout;
    auto outcome = run_docker_codex_turn(
        r, DockerTurnOptions{.env = &env_, .watchdog = {60s, 50ms}, .cli_timeout = c.cli_timeout});
    diagnostics_ = ::testing::internal::GetCapturedStderr();
    // No failure waits out the turn's time or the hard deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, r.turn_timeout);
    // A failure here returns from the test body, so the remaining cases do not run.
    ASSERT_FALSE(outcome.has_value());
    const std::string error = outcome.error().to_string();
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // Errors may quote the child's output, so each is checked for the test key.
    EXPECT_EQ(error.find(testing::kTestApiKey), std::string::npos);
    expect_nothing_left();
  }
}

TEST_F(DockerTurnTest, AKilledTurnStillRemovesItsContainer) {
  proposer_ = fake_proposer({"--scenario", "wedge-stdin"});
  proposer_.runtime_substrate = ExecutionSubstrate::Docker;
  proposer_.docker = docker_config(std::string(kImage));
  auto r = request();
  // The fake CLI must start its "container" before the deadline, on a loaded machine too.
  r.turn_timeout = 4s;
  // Larger than the pipe: the write blocks while the "container" sleeps.
  r.thread_start_params = Json{{"instructions", std::string(4 << 20, 'x')}};
  ::testing::internal::CaptureStderr();
  // The 4s turn limit plus the 1s margin gives the 5s hard deadline named in the error. The 10s
  // stall limit lies beyond it and cannot end the turn first.
  auto outcome = run_docker_codex_turn(
      r, DockerTurnOptions{.env = &env_, .watchdog = {.margin = 1s, .tick = 50ms}, .cli_timeout = 5s});
  diagnostics_ = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().to_string().starts_with(
      "proposer error: codex app-server turn for model gpt-test exceeded the hard deadline of 5s"))
      << outcome.error().to_string();
  // The SIGKILLed CLI left its container running; the removal stopped it.
  const auto lines = log_lines(dir_ / "docker.log");
  // Proves that a container had started before the kill; without an entry, expect_nothing_left
  // would have no process to check.
  ASSERT_EQ(commands(lines, "started").size(), 1u);
  ASSERT_EQ(commands(lines, "rm").size(), 1u);
  expect_nothing_left();
}

// Once the turn has a result, a failed removal must not discard it: the problem goes into
// shutdown_warning and onto stderr, and the manifest still reaches the workspace.
TEST_F(DockerTurnTest, CleanupProblemsAfterAGoodTurnAreWarnings) {
  env_.set_env("FAKE_DOCKER_RM", "fail");
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  ASSERT_TRUE(outcome->shutdown_warning.has_value());
  EXPECT_NE(outcome->shutdown_warning->find("docker container cleanup failed: `docker rm -f "),
            std::string::npos)
      << *outcome->shutdown_warning;
  EXPECT_NE(diagnostics_.find("[gepa-proposer] docker substrate cleanup warning container="),
            std::string::npos);
  EXPECT_TRUE(fs::exists(workspace_ / "proposal" / "manifest.json"));
}

TEST_F(DockerTurnTest, AFailedSyncBackReportsEveryStep) {
  // The workspace holds a link where the agent writes its manifest: the copy refuses it.
  fs::create_directories(dir_ / "elsewhere");
  // Staging skips links, so the agent creates a real proposal directory in its copy, and the
  // conflict appears only when that is copied back over this link.
  fs::create_directory_symlink(dir_ / "elsewhere", workspace_ / "proposal");
  auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  const std::string error = outcome.error().to_string();
  // A good run is still reported as an error, because its work never reached the workspace. The
  // text gives the run, sync and cleanup results separately.
  EXPECT_TRUE(error.starts_with("proposer error: docker proposer workspace cleanup failed: "
                                "run_result=ok; sync_result=err(io error at "))
      << error;
  EXPECT_NE(error.find("; cleanup_result=ok"), std::string::npos) << error;
  // Nothing was written through the link into its target.
  EXPECT_TRUE(empty_dir(dir_ / "elsewhere"));
  expect_nothing_left();
}

TEST(DockerRunArgv, PrivilegesFollowTheSandboxModeAndTheMountDropsTrailingSlashes) {
  struct Case {
    std::optional<std::string> sandbox_mode;
    bool widened;
  };
  // An unset or blank mode adds no privileges, and neither does danger-full-access with spaces
  // around it. The comparison is case-sensitive, so Danger-Full-Access counts as another mode and
  // is widened.
  const std::vector<Case> cases = {{std::nullopt, false},
                                   {"  ", false},
                                   {"danger-full-access", false},
                                   {" danger-full-access ", false},
                                   {"Danger-Full-Access", true},
                                   {"workspace-write", true}};
  for (const auto& c : cases) {
    ProposerConfig proposer;
    proposer.sandbox_mode = c.sandbox_mode;
    proposer.docker = docker_config("img:1", "/workspace/");
    // The names go in as B, A and are expected as A, B, so the arguments do not depend on the
    // order of the configuration.
    const auto argv = docker_run_argv(
        proposer, DockerRunPlan{.container_name = "c", .staging_dir = "/s",
                                .codex_home_relative = ".codex_api_key_home",
                                .pass_openai_api_key = false, .extra_env_names = {"B", "A"}});
    std::vector<std::string> expected = {"docker", "run", "--rm", "-i", "--name", "c",
                                         "--network", "bridge"};
    if (c.widened)
      expected.insert(expected.end(), {"--cap-add", "SYS_ADMIN", "--security-opt", "seccomp=unconfined"});
    // The mount itself keeps its slash in -v, -w and TAVRO_WORKSPACE. Only paths built on it drop
    // the slash, so /workspace/ gives /workspace/.codex_api_key_home and not a double slash.
    expected.insert(expected.end(),
                    {"-v", "/s:/workspace/", "-w", "/workspace/", "-e",
                     "CODEX_HOME=/workspace/.codex_api_key_home", "-e", "TAVRO_WORKSPACE=/workspace/",
                     "-e", "A", "-e", "B", "img:1", "/workspace/.codex_app_server_entrypoint.sh",
                     "codex", "app-server"});
    EXPECT_EQ(argv, expected) << c.sandbox_mode.value_or("<unset>");
  }
}

TEST(SafeFragment, KeepsLowerCaseLettersDigitsAndDashes) {
  EXPECT_EQ(safe_fragment("Run_42/Alpha"), "run-42alpha");
  // No character survives here, and the fallback is the word run, so the fragment is not empty.
  EXPECT_EQ(safe_fragment("/.!?"), "run");
  // Accented letters are dropped, not converted: Ü, ï and ô vanish and n-cde remains.
  EXPECT_EQ(safe_fragment("Ünï-côde"), "n-cde");
  // The result is cut at 48 characters, so of 60 letters and a final b only the first 48 are left.
  EXPECT_EQ(safe_fragment(std::string(60, 'A') + "b"), std::string(48, 'a'));
}

TEST(DockerEntrypoint, IsTheTwentyFiveLineScript) {
  const std::string_view script = docker_entrypoint_script();
  // The final newline counts too, so this equals the number of lines only while the script ends
  // with one.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 25);
  EXPECT_TRUE(script.starts_with("#!/bin/sh\nset -eu\n"));
  // exec replaces the shell with the command it was given, so no shell stays between docker and
  // the app-server.
  EXPECT_TRUE(script.ends_with("fi\nexec \"$@\"\n"));
}

// Adds nothing to the base; it gives these tests a suite name of their own and a temporary
// directory.
class CopyDirContents : public test_support::TempDirTest {};

TEST_F(CopyDirContents, CopiesFilesAndModesSkipsLinksAndPrivateHomesDeletesNothing) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst";
  // 0750 is an unusual mode, so a copy that fell back to common defaults would be noticed.
  ASSERT_TRUE(write_file_atomic(src / "a" / "b" / "tool.sh", "#!/bin/sh\n", 0750).has_value());
  ASSERT_TRUE(write_file_atomic(src / "deep" / ".codex_api_key_home" / "auth.json", "{}").has_value());
  ASSERT_TRUE(write_file_atomic(src / ".codex_app_server_entrypoint.sh", "x").has_value());
  // Only the Daytona staging writes a marker of this name: a user's file of it is copied.
  ASSERT_TRUE(write_file_atomic(src / "deep" / ".tavro_optimizer_run_id", "mine").has_value());
  // Points at the directory that contains it, so a copy that followed links would descend without
  // end.
  fs::create_directory_symlink(src, src / "cycle");
  fs::create_symlink("/etc/passwd", src / "passwd");
  ASSERT_TRUE(write_file_atomic(dst / "kept.txt", "old").has_value());

  ASSERT_TRUE(copy_dir_contents(src, dst).has_value());
  EXPECT_EQ(*read_file(dst / "a" / "b" / "tool.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dst / "a" / "b" / "tool.sh").permissions() & fs::perms::all,
            fs::perms(0750));
  // Only the private home is left out; the directory around it is still created.
  EXPECT_TRUE(fs::exists(dst / "deep"));
  EXPECT_FALSE(fs::exists(dst / "deep" / ".codex_api_key_home"));
  EXPECT_FALSE(fs::exists(dst / ".codex_app_server_entrypoint.sh"));
  EXPECT_EQ(*read_file(dst / "deep" / ".tavro_optimizer_run_id"), "mine");
  // symlink_status looks at the link itself. A plain exists follows it and would report a copied
  // but dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "cycle")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "passwd")));
  // The copy merges into the destination: a file with no counterpart in the source stays.
  EXPECT_EQ(*read_file(dst / "kept.txt"), "old");
}

TEST_F(CopyDirContents, NeverWritesThroughALinkInTheDestination) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst", outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(src / "file.txt", "new").has_value());
  ASSERT_TRUE(write_file_atomic(outside / "file.txt", "outside").has_value());
  fs::create_directories(dst);
  fs::create_symlink(outside / "file.txt", dst / "file.txt");
  auto copied = copy_dir_contents(src, dst);
  ASSERT_FALSE(copied.has_value());
  // A position of 0 means the error starts with this text. It names the destination path, where
  // the link stands, not the source file.
  EXPECT_EQ(copied.error().to_string().find("io error at " + (dst / "file.txt").string()), 0u)
      << copied.error().to_string();
  EXPECT_EQ(*read_file(outside / "file.txt"), "outside");
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
