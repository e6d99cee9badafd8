// The Daytona clients and the substrate turn against tests/fakes/fake_daytona.py: scripted
// control-plane states and logs, and a "local sandbox" in which the fake app-server runs.
#include "tavro_optimizer_platform/agent_runtime/daytona_substrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "../../fakes/fake_task_container_process.hpp"
#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_control.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_staging.hpp"
#include "tavro_optimizer_platform/agent_runtime/daytona_toolbox.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeTaskContainerProcess;
using test_support::parse;

const std::string kFakeDaytona = TAVRO_SOURCE_DIR "/tests/fakes/fake_daytona.py";
constexpr std::string_view kDaytonaKey = "dtn-test-key-9876543210";

// The key is put in this process's environment before the fake starts, as a child gets its
// environment at launch. A failed start is recorded and gives nullptr, which is why callers assert
// on the pointer before using it.
std::unique_ptr<FakeTaskContainerProcess> start_fake(std::vector<std::string> args) {
  ::setenv("FAKE_DAYTONA_KEY", std::string(kDaytonaKey).c_str(), 1);
  auto fake = FakeTaskContainerProcess::start(kFakeDaytona, std::move(args));
  if (!fake) ADD_FAILURE() << fake.error();
  return fake ? std::move(*fake) : nullptr;
}

std::vector<Json> of_route(const FakeTaskContainerProcess& fake, std::string_view route) {
  return fake.requests_of(route);
}

// The doubled slash at the end of api_url has to be trimmed by the control client: the create test
// compares api_base() with the bare address. A poll every 20ms keeps the waits short.
ProposerDaytonaConfig daytona_config(const std::string& url) {
  ProposerDaytonaConfig daytona;
  daytona.api_url = url + "//";
  daytona.image = "tavro/proposer:1.2";
  daytona.poll_interval_ms = 20;
  // Only the cases about the start's time limit wait it out; the others must not hit it on a
  // loaded machine.
  daytona.startup_timeout_seconds = 60;
  return daytona;
}

// Encodes log pieces for the script, since they hold control bytes and are sent inside JSON. Three
// bytes make 24 bits, read off as four 6-bit indexes into the table.
std::string base64(std::string_view bytes) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts stop a byte of 0x80 or more from being sign-extended and setting bits that belong
    // to its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kTable[(v >> s) & 63]);
  }
  // One or two bytes may be left over. They fill the top of the 24 bits and '=' pads the rest: the
  // single byte 0x01 gives v = 0x010000, indexes 0 and 16, and so "AQ=="; two bytes give three
  // characters and one '='.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kTable[(v >> 18) & 63]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kTable[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

TEST(DaytonaControl, CreatesWaitsAndDeletesAsTheControlPlaneAnswers) {
  auto fake = start_fake({});
  ASSERT_TRUE(fake);
  ProposerDaytonaConfig daytona = daytona_config(fake->url());
  // A blank dockerfile_content counts as unset, so the Dockerfile is made from the trimmed image
  // as one FROM line. The snapshot is set as well, yet the expected body has no member for it.
  daytona.dockerfile_content = "  ";
  daytona.image = "  base-image:1.0 ";
  daytona.snapshot = "snap";
  auto control = DaytonaControlClient::create(daytona, std::string(kDaytonaKey));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->api_base(), fake->url());
  auto sandbox = control->create_sandbox(" Run 42", {{"A", "1"}});
  ASSERT_TRUE(sandbox) << sandbox.error().to_string();
  const auto creates = of_route(*fake, "/sandbox");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["path"], "/sandbox");
  EXPECT_EQ(creates[0]["authorized"], true);
  EXPECT_EQ(creates[0]["source"], "tavro-optimizers");
  Json body = creates[0]["body"];
  // The run id is lowercased and loses its blanks for the name, while the label keeps " Run 42" as
  // given. The last eight characters are checked by length only, and the name is taken out so that
  // the rest of the body can be compared whole.
  const std::string name = body["name"];
  EXPECT_TRUE(name.starts_with("tavro-optimizer-proposer-run42-")) << name;
  EXPECT_EQ(name.size(), std::string("tavro-optimizer-proposer-run42-").size() + 8);
  body.erase("name");
  EXPECT_EQ(
      body,
      parse(R"({"autoStopInterval":30,"buildInfo":{"dockerfileContent":"FROM base-image:1.0\n"},
      "env":{"A":"1"},"labels":{"tavro.run_id":" Run 42","tavro.runtime":"optimizer-proposer",
      "tavro.substrate":"daytona"},"public":false,"target":null})"));
  EXPECT_EQ(sandbox->state, "creating");

  ASSERT_TRUE(control->wait_for_started(sandbox->id));
  EXPECT_EQ(of_route(*fake, "/sandbox/{id}").size(), 2u);
  auto url = control->toolbox_url(sandbox->id);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, fake->url() + "/toolbox/");
  ASSERT_TRUE(control->delete_sandbox(sandbox->id));
  // A second delete is an error here, unlike terminate() on an app-server session that is already
  // gone.
  auto again = control->delete_sandbox(sandbox->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "proposer error: daytona sandbox delete failed status=404 Not Found: "
            "{\"message\": \"no such sandbox\"}");
}

TEST(DaytonaControl, StartUpFailuresAndTimeLimits) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t startup_timeout;
    std::string error;
  };
  // A failed state is reported even with a limit of 0, so the state is looked at before the clock.
  // STARTED with a limit of 0 shows that the state is compared with regard to case. The answer
  // without an address is quoted in the error with its token value replaced.
  const std::vector<Case> cases = {
      {{"--states", "creating,error"},
       60,
       R"(failed to start: state=Some("error") error_reason=Some("image build failed"))"},
      {{"--states", "build_failed"}, 0, R"(state=Some("build_failed"))"},
      {{"--states", "creating"}, 1, "did not reach started before timeout"},
      {{"--states", "STARTED"}, 0, "did not reach started before timeout"},
      {{"--no-url"},
       60,
       R"(toolbox proxy response missing url: {"note":"no url here","token":"<redacted>"})"},
      {{"--create-status", "401"},
       60,
       R"(daytona request /sandbox failed status=401 Unauthorized: {"message": "create refused"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto fake = start_fake(c.args);
    ASSERT_TRUE(fake);
    ProposerDaytonaConfig daytona = daytona_config(fake->url());
    daytona.startup_timeout_seconds = c.startup_timeout;
    auto control = DaytonaControlClient::create(daytona, std::string(kDaytonaKey));
    ASSERT_TRUE(control);
    const auto started = std::chrono::steady_clock::now();
    // TAVRO_TRY returns from the enclosing function with the error, which the void test body
    // cannot do, so the steps run in a lambda that returns a Result. The first step that fails
    // sets result and the later ones are skipped.
    auto result = [&]() -> Result<std::string> {
      const DaytonaSandbox sandbox = TAVRO_TRY(control->create_sandbox("r", {}));
      TAVRO_TRY_VOID(control->wait_for_started(sandbox.id));
      return control->toolbox_url(sandbox.id);
    }();
    // None waits out a start limit of a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos)
        << result.error().to_string();
  }
}

class DaytonaToolbox : public test_support::TempDirTest {};

TEST_F(DaytonaToolbox, UploadsInBatchesAndReadsFilesBack) {
  const fs::path root = dir_ / "sandbox";
  fs::create_directories(root);
  auto fake = start_fake({"--sandbox-root", root.string()});
  ASSERT_TRUE(fake);
  auto toolbox = DaytonaToolboxClient::create(
      fake->url() + "/toolbox/", "ab c", {{"Authorization", "Bearer " + std::string(kDaytonaKey)}});
  ASSERT_TRUE(toolbox);
  // The base ends in a slash and the sandbox id holds a blank: the joined path must have one slash
  // and %20.
  EXPECT_EQ(toolbox->toolbox_path("/process/execute"),
            fake->url() + "/toolbox/ab%20c/process/execute");

  const fs::path local = dir_ / "local";
  fs::create_directories(local / "empty");
  // A workspace with an empty directory and no files sends no upload request at all.
  ASSERT_TRUE(toolbox->upload_workspace(local, (root / "w").string()));
  EXPECT_TRUE(of_route(*fake, "/files/bulk-upload").empty());
  // These 64 files and sub/g.txt make 65, one more than fits in a batch. The second upload then
  // holds a single file, numbered again from files[0].
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(write_file_atomic(local / fmt::format("f{}.txt", i), "x"));
  ASSERT_TRUE(write_file_atomic(local / "sub" / "g.txt", "in sub"));
  ASSERT_TRUE(write_file_atomic(dir_ / "outside.txt", "host file"));
  fs::create_symlink(dir_ / "outside.txt", local / "link.txt");
  // Following this link would walk the same directory over and over. Links are skipped whether
  // they lead to a file or a directory.
  fs::create_directory_symlink(local, local / "cycle");
  ASSERT_TRUE(toolbox->upload_workspace(local, (root / "w").string() + "/"));
  const auto uploads = of_route(*fake, "/files/bulk-upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["paths"].size() + uploads[1]["paths"].size(), 65u);
  EXPECT_EQ(uploads[1]["part_names"], (Json{"files[0].file", "files[0].path"}));
  EXPECT_EQ(*read_file(root / "w" / "sub" / "g.txt"), "in sub");
  EXPECT_FALSE(fs::exists(root / "w" / "link.txt"));
  EXPECT_FALSE(fs::exists(root / "w" / "cycle"));

  auto present = toolbox->read_text_file_if_exists((root / "w" / "sub" / "g.txt").string());
  ASSERT_TRUE(present) << present.error().to_string();
  EXPECT_EQ(*present, std::optional<std::string>("in sub"));
  ASSERT_TRUE(write_file_atomic(root / "w" / "empty file", ""));
  // An empty file and a missing one must stay distinct: "" against nullopt.
  EXPECT_EQ(*toolbox->read_text_file_if_exists((root / "w" / "empty file").string()),
            std::optional<std::string>(""));
  EXPECT_EQ(*toolbox->read_text_file_if_exists((root / "w" / "missing").string()), std::nullopt);
  auto no_session = toolbox->execute_session_command("nope", "true");
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(no_session.error().to_string().starts_with(
      "proposer error: daytona request /process/session/nope/exec failed status=404 Not Found"));
}

class DaytonaStaging : public test_support::TempDirTest {};

TEST_F(DaytonaStaging, StagesAPrivateMarkedCopyWithoutReservedNamesLinksOrFifos) {
  FakeEnv env;
  const fs::path workspace = dir_ / "workspace";
  ASSERT_TRUE(write_file_atomic(workspace / "state" / "a.json", "{}"));
  // Each reserved name is planted twice, as a directory at the top and as a plain file lower down,
  // so a check of the top level alone, or of directories alone, would not pass.
  for (auto reserved : kDaytonaNeverStagedNames) {
    ASSERT_TRUE(write_file_atomic(workspace / reserved / "x", "secret"));
    ASSERT_TRUE(write_file_atomic(workspace / "sub" / reserved, "secret"));
  }
  fs::create_directories(workspace / "empty");
  // Opening a FIFO to read waits for a writer, so a copy that tried it would hang. The link to /
  // would pull in the whole file system if it were followed.
  ASSERT_EQ(::mkfifo((workspace / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink("/", workspace / "root_link");
  // HOME is not set in the fake environment yet, and staging has no other place to fall back on.
  EXPECT_EQ(stage_workspace(workspace, "r", env).error().to_string(),
            "proposer error: daytona proposer staging requires HOME for "
            "~/.cache/tavro-gepa-daytona-workspaces");

  env.set_env("HOME", (dir_ / "home").string());
  auto staged = stage_workspace(workspace, "Run 7/b", env);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(staged->parent_path(), dir_ / "home" / kDaytonaStagingRoot);
  const std::string name = staged->filename().string();
  // "Run 7/b" becomes run7b: lowercase, with blank and slash dropped, so the id stays one path
  // component. With the dash that is 6 characters, followed by 32 more. The marker file keeps the
  // id as given.
  EXPECT_TRUE(name.starts_with("run7b-") && name.size() == 6 + 32) << name;
  EXPECT_EQ(*read_file(*staged / ".tavro_optimizer_run_id"), "Run 7/b\n");
  EXPECT_EQ(fs::status(*staged).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(*staged / "empty"));
  EXPECT_TRUE(fs::exists(*staged / "state" / "a.json"));
  for (auto reserved : kDaytonaNeverStagedNames) {
    // Staging writes its own marker at the top of the copy, so that one name is expected there.
    // Below the top even the marker's name is left out.
    if (reserved != kStagingRunIdMarkerName) {
      EXPECT_FALSE(fs::exists(*staged / reserved)) << reserved;
    }
    EXPECT_FALSE(fs::exists(*staged / "sub" / reserved)) << reserved;
  }
  // symlink_status looks at the entry itself. Plain exists() follows links and would report a
  // copied dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*staged / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*staged / "root_link")));

  // Only the outputs that exist come back.
  ASSERT_TRUE(write_file_atomic(*staged / "review" / "verdict.json", "{\"verdict\":\"accept\"}"));
  ASSERT_TRUE(sync_workspace_output_files(*staged, workspace));
  EXPECT_EQ(*read_file(workspace / "review" / "verdict.json"), "{\"verdict\":\"accept\"}");
  EXPECT_FALSE(fs::exists(workspace / "proposal"));
  ASSERT_TRUE(cleanup_staged_workspace(*staged));
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_TRUE(cleanup_staged_workspace(*staged));
}

// A client over a scripted command whose log grows by one piece per poll.
class ScriptedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = start_fake({});
    ASSERT_TRUE(fake_);
  }

  // Scripts the fake first and only then opens the session and runs the command, because the
  // returned client polls the log of that command. With no exit_code the script holds null and the
  // command counts as still running. The toolbox is moved into the client, which polls every 5ms.
  DaytonaAppServerClient client(const std::vector<std::string>& pieces,
                                std::optional<int> exit_code) {
    Json script = Json{{"logs_b64", Json::array()}, {"exit_code", nullptr}};
    for (const auto& piece : pieces) script["logs_b64"].push_back(base64(piece));
    if (exit_code) script["exit_code"] = *exit_code;
    auto http = HttpClient::create();
    EXPECT_TRUE(http->send(HttpRequest{.method = "POST",
                                       .url = fake_->url() + "/__script",
                                       .headers = {},
                                       .body = write_canonical(script)}));
    auto toolbox =
        DaytonaToolboxClient::create(fake_->url() + "/toolbox", "sb-1",
                                     {{"Authorization", "Bearer " + std::string(kDaytonaKey)}});
    EXPECT_TRUE(toolbox->create_session("s 1"));
    auto command = toolbox->execute_session_command("s 1", "app-server");
    EXPECT_TRUE(command);
    return DaytonaAppServerClient(std::move(*toolbox), "s 1", *command, 5ms);
  }

  std::unique_ptr<FakeTaskContainerProcess> fake_;
};

// Text after kOut is read as messages and text after kErr goes to the stderr tail, until the next
// mark. A piece without a mark goes on in the stream of the one before.
constexpr std::string_view kOut = "\x01\x01\x01";
constexpr std::string_view kErr = "\x02\x02\x02";

TEST_F(ScriptedLog, MessagesArriveAcrossPollsWithRangesAndTheTailExplainsAnExit) {
  // The first piece holds a whole message and a stderr line. The second breaks off inside a
  // message and the third, which has no mark, completes it, so half a line must be kept between
  // polls. The third also holds a line that is not JSON, which is not recorded as a message but
  // joins the tail.
  const std::vector<std::string> pieces = {
      std::string(kOut) + R"({"id":1,"result":{}})" + "\n" + std::string(kErr) + "warn\n",
      std::string(kOut) + R"({"method":"x",)", "\"params\":{}}\nplain words\n",
      std::string(kErr) + "bye\n"};
  auto c = client(pieces, 7);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto first = c.read_next(deadline);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)["id"], 1);
  auto second = c.read_next(deadline);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ((*second)["method"], "x");
  // The exit is reported only after the log has been read to its end: the tail holds bye from the
  // last piece. Its lines are joined by an escaped line break, which keeps the error on one line.
  auto ended = c.read_next(deadline);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(),
            "proposer error: daytona codex app-server exited before next JSON-RPC message; "
            "exit_code=7; stderr_tail=warn\\nplain words\\nbye");
  EXPECT_EQ(c.received_messages().size(), 2u);
  // After the first poll every poll asks only for what follows.
  const auto polls = fake_->requests_of("/command/{c}/logs");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_FALSE(polls[0].contains("range"));
  // The offset counts raw bytes, marks included. The first piece is 3 + 20 + 1 for the mark, the
  // message and its line end, and 3 + 5 for the warning, so the second poll asks for bytes=32-.
  EXPECT_EQ(polls[1]["range"], fmt::format("bytes={}-", pieces[0].size()));
  EXPECT_EQ(c.log().offset(),
            pieces[0].size() + pieces[1].size() + pieces[2].size() + pieces[3].size());
}

TEST_F(ScriptedLog, TheTurnEndsOnlyWithAMessageNamingItsTurn) {
  // The first message names another turn and the second names none, so the wait must pass over
  // both. The third ends it by its status, although its method is item/updated.
  const std::string other =
      R"({"method":"turn/completed","params":{"turn":{"id":"t-2","status":"completed"}}})";
  const std::string no_id =
      R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})";
  const std::string by_status =
      R"({"method":"item/updated","params":{"turn":{"id":"t-1","status":"completed"}}})";
  auto c =
      client({std::string(kOut) + other + "\n" + no_id + "\n" + by_status + "\n"}, std::nullopt);
  auto final_turn = c.wait_for_turn("t-1", 5s, 5s);
  ASSERT_TRUE(final_turn) << final_turn.error().to_string();
  EXPECT_EQ((*final_turn)["method"], "item/updated");
  // The wait has ended, but the turn is not accepted as completed: the status completed under
  // another method is not enough.
  EXPECT_FALSE(ensure_turn_completed(*final_turn));

  // Here the turn is named by turnId directly under params. An interrupted turn ends the wait as
  // well and is then refused.
  const std::string interrupted = R"({"method":"turn/interrupted","params":{"turnId":"t-9"}})";
  auto i = client({std::string(kOut) + interrupted + "\n"}, std::nullopt);
  auto stopped = i.wait_for_turn("t-9", 5s, 5s);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(ensure_turn_completed(*stopped));
}

// The sandbox's app-server asks something of us under the id of our own request: it is refused
// through the command's input at once, and the answer that follows is the one taken.
TEST_F(ScriptedLog, AServerRequestIsRefusedAtOnceAndNotTakenForTheAnswer) {
  // Both messages have id 1 and only the method tells them apart. The test sends nothing itself,
  // so the refusal is the one entry in sent_messages().
  auto c = client({std::string(kOut) + R"({"id":1,"method":"item/tool/call","params":{}})" +
                   "\n" + R"({"id":1,"result":{"ok":true}})" + "\n"},
                  std::nullopt);
  auto answer = c.wait_for_response(1, 5s, 5s);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["result"]["ok"], true);
  const Json refusal = test_support::parse(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})");
  ASSERT_EQ(c.sent_messages().size(), 1u);
  EXPECT_EQ(c.sent_messages()[0], refusal);
  const auto inputs = fake_->requests_of("/command/{c}/input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["data"], write_canonical(refusal) + "\n");
}

TEST_F(ScriptedLog, SilenceIsAStallAndAGoneSessionClosesCleanly) {
  auto c = client({}, std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // The 1s stall limit has to end this wait, not the 60s for the whole, and the 30s bound tells
  // the two apart even on a slow machine. The error has no tail, since nothing was received.
  auto waited = c.wait_for_response(1, 60s, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(),
            "proposer error: daytona codex app-server stalled: no JSON-RPC progress for 1s while "
            "waiting for response to request 1");
  EXPECT_TRUE(c.terminate());
  EXPECT_TRUE(c.terminate());  // 404: already closed
}

// Whole turns in the fake's local sandbox.
class DaytonaTurnTest : public test_support::TempDirTest {
 public:
  using TempDirTest::dir_;

  // Also called by hand between the cases of the table test, in a pair with SetUp.
  void TearDown() override {
    ::unsetenv("TAVRO_OPTIMIZERS_TERMINAL");
    TempDirTest::TearDown();
  }

  void SetUp() override {
    // The operator lines these tests read are printed while progress is.
    ::setenv("TAVRO_OPTIMIZERS_TERMINAL", "1", 1);
    TempDirTest::SetUp();
    workspace_ = dir_ / "workspace";
    home_ = dir_ / "home";
    sandbox_root_ = dir_ / "sandbox";
    for (const auto& d : {workspace_, home_, sandbox_root_}) fs::create_directories(d);
    testing::set_fake_environment(env_);
    env_.set_env("HOME", home_.string());
    env_.set_env("DAYTONA_API_KEY", std::string(kDaytonaKey));
    env_.set_env("HOST_GH", "gh-extra-secret-555");
    ASSERT_TRUE(write_file_atomic(workspace_ / "state" / "parent_payload.json",
                                  R"({"classifier":"Label the ticket."})"));
    // Built anew on each SetUp, so what one case does to the command or the Daytona settings does
    // not reach the next.
    proposer_ = testing::fake_proposer({"--write-manifest"});
    proposer_.runtime_substrate = ExecutionSubstrate::Daytona;
  }

  // Replaces proposer_.daytona, so a test must change its fields after this call. The remote
  // workspace is a real directory below the fake's root, which lets the tests look at the sandbox
  // through the file system.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--sandbox-root", sandbox_root_.string()});
    fake_ = start_fake(std::move(args));
    ASSERT_TRUE(fake_);
    ProposerDaytonaConfig daytona = daytona_config(fake_->url());
    daytona.remote_workspace_dir = (sandbox_root_ / "workspace").string();
    daytona.target = "eu";
    daytona.extra_env = {{"GH_TOKEN", "HOST_GH"}};
    proposer_.daytona = daytona;
  }

  CodexTurnRequest request() {
    // The threadId "x" must not be sent: the turn has to carry the id of the app-server's own
    // thread, thr_1 in the check below.
    CodexTurnRequest r{
        .thread_start_params = parse(R"({"model":"gpt-test"})"),
        .turn_start_params = parse(R"({"model":"gpt-test","input":[],"threadId":"x"})"),
        .protocol_observer = std::nullopt,
        .run_id = "Run 42",
        .workspace = workspace_,
        .model = "gpt-test",
        .client_name = "tavro",
        .client_title = "Tavro optimizer",
        .client_version = "0.2.22",
        .proposer = proposer_};
    // Wide enough for the fakes' start on a loaded machine; no case waits them out.
    r.turn_timeout = 60s;
    r.stall_timeout = 30s;
    return r;
  }

  // Runs one turn and keeps what it printed to stderr in diagnostics_, replacing the text of an
  // earlier run. gtest allows one stderr capture at a time, so it is closed before the outcome is
  // returned.
  Result<AgentTurnOutcome> run() {
    ::testing::internal::CaptureStderr();
    auto outcome = DaytonaCodexSubstrate{.env = &env_}.run_codex_turn(request());
    diagnostics_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // No command line the fake received holds a credential, and no staged copy is left.
  void expect_no_secret_and_no_staging() {
    for (const auto& r : fake_->requests()) {
      // Only requests that run a command have this member; the others have no command line to
      // search.
      if (!r.contains("command")) continue;
      const std::string command = r["command"];
      EXPECT_EQ(command.find(testing::kTestApiKey), std::string::npos) << command;
      EXPECT_EQ(command.find(kDaytonaKey), std::string::npos) << command;
      EXPECT_EQ(command.find("gh-extra-secret-555"), std::string::npos) << command;
    }
    std::error_code ec;
    // Passes when the staging root was never made or is empty; the root itself may stay.
    EXPECT_TRUE(!fs::exists(home_ / kDaytonaStagingRoot) ||
                fs::is_empty(home_ / kDaytonaStagingRoot, ec));
  }

  std::size_t deletes() const { return fake_->requests_of("DELETE /sandbox/{id}").size(); }

  fs::path workspace_, home_, sandbox_root_;
  FakeEnv env_;
  ProposerConfig proposer_;
  std::unique_ptr<FakeTaskContainerProcess> fake_;
  std::string diagnostics_;
};

TEST_F(DaytonaTurnTest, ATurnInTheSandboxBringsTheManifestBackAndCleansUp) {
  start();
  fs::create_symlink("/etc", workspace_ / "host_link");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string() << diagnostics_;
  ASSERT_TRUE(outcome->supervisor_receipt);
  const SupervisorReceipt& receipt = *outcome->supervisor_receipt;
  EXPECT_EQ(receipt.substrate, "daytona");
  EXPECT_EQ(receipt.cleanup_status, "cleaned");
  EXPECT_EQ(receipt.image, "tavro/proposer:1.2");
  EXPECT_EQ(receipt.daytona_target, "eu");
  EXPECT_EQ(receipt.workspace_mount_path, (sandbox_root_ / "workspace").string());
  EXPECT_EQ(receipt.toolbox_url, fake_->url() + "/toolbox/");
  ASSERT_TRUE(receipt.sandbox_id && receipt.sandbox_name && receipt.command_id &&
              receipt.staging_dir);
  EXPECT_TRUE(receipt.sandbox_name->starts_with("tavro-optimizer-proposer-run42-"));
  EXPECT_TRUE(fs::path(*receipt.staging_dir).filename().string().starts_with("run42-"));
  EXPECT_FALSE(receipt.process_id || receipt.container_name);
  EXPECT_FALSE(outcome->shutdown_warning) << *outcome->shutdown_warning;
  EXPECT_EQ(outcome->turn_id, "turn_1");
  EXPECT_TRUE(outcome->usage);

  // The app-server ran in the sandbox with its key read from the uploaded file, gone since.
  const Json& seen = outcome->thread_response["result"]["fake"];
  EXPECT_EQ(seen["cwd"], (sandbox_root_ / "workspace").string());
  EXPECT_EQ(seen["codex_home"], (sandbox_root_ / "workspace" / ".codex_api_key_home").string());
  EXPECT_EQ(seen["has_openai_api_key"], true);
  EXPECT_EQ(seen["codex_home_files"], (Json{"auth.json", "config.toml"}));
  EXPECT_EQ(outcome->sent_messages[3]["params"]["threadId"], "thr_1");

  auto manifest = read_file(workspace_ / "proposal" / "manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(parse(*manifest)["proposals"].size(), 1u);
  // The private home belongs to the turn and must not be brought back with the outputs.
  EXPECT_FALSE(fs::exists(workspace_ / ".codex_api_key_home"));

  const auto sessions = fake_->requests_of("/process/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["session"], "codex-app-server-run42");
  EXPECT_EQ(fake_->requests_of("DELETE /process/session/{s}").size(), 1u);
  EXPECT_EQ(deletes(), 1u);
  const auto uploads = fake_->requests_of("/files/bulk-upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["paths"].dump().find("host_link"), std::string::npos);
  // The value of HOST_GH goes in the body of the create request under the name GH_TOKEN. It must
  // not turn up in a command line, which the last check covers.
  EXPECT_EQ(fake_->requests_of("/sandbox")[0]["body"]["env"],
            parse(R"({"GH_TOKEN":"gh-extra-secret-555"})"));
  for (const auto& r : fake_->requests()) EXPECT_EQ(r["authorized"], true) << r.dump();
  EXPECT_NE(diagnostics_.find("[gepa-proposer] daytona substrate started run_id=Run 42 sandbox=" +
                              *receipt.sandbox_id + " command=" + *receipt.command_id),
            std::string::npos)
      << diagnostics_;
  EXPECT_NE(diagnostics_.find("[gepa-proposer] daytona sandbox cleaned run_id=Run 42"),
            std::string::npos);
  expect_no_secret_and_no_staging();
}

TEST_F(DaytonaTurnTest, AKeptSandboxIsNeitherClosedNorDeleted) {
  start();
  proposer_.daytona->keep_sandbox = true;
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->supervisor_receipt->cleanup_status, "sandbox_kept");
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(fake_->requests_of("DELETE /process/session/{s}").empty());
  EXPECT_NE(diagnostics_.find("[gepa-proposer] daytona sandbox kept run_id=Run 42"),
            std::string::npos);
  // The kept sandbox no longer holds the key file the bootstrap read.
  EXPECT_FALSE(fs::exists(sandbox_root_ / "workspace" / ".codex_api_key_home" / ".openai_api_key"));
  expect_no_secret_and_no_staging();
}

TEST_F(DaytonaTurnTest, AFailedDeleteAfterAGoodTurnIsAWarning) {
  start({"--delete-status", "500"});
  auto outcome = run();
  // The turn's own result stands: a failed clean-up changes the receipt and adds a warning but not
  // the outcome, and the manifest is still brought back.
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->supervisor_receipt->cleanup_status, "sandbox_delete_failed");
  ASSERT_TRUE(outcome->shutdown_warning);
  EXPECT_EQ(*outcome->shutdown_warning,
            "daytona sandbox delete failed: proposer error: daytona sandbox delete failed "
            "status=500 Internal Server Error: {\"message\": \"delete failed on purpose\"}");
  EXPECT_NE(diagnostics_.find("[gepa-proposer] daytona sandbox cleanup failed run_id=Run 42"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(workspace_ / "proposal" / "manifest.json"));
}

TEST_F(DaytonaTurnTest, SetUpFailuresBeforeTheSandboxTouchNothingOutside) {
  start();
  env_.set_env("DAYTONA_API_KEY", "   ");
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "configuration error: proposer.runtime_substrate = \"daytona\" requires non-empty "
            "DAYTONA_API_KEY");
  // The blank key is found before any request is made. The staging root exists by then, so staging
  // begins ahead of the key check and its copy has to be removed again on this path.
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(fs::exists(home_ / kDaytonaStagingRoot));
  expect_no_secret_and_no_staging();

  // The key is still blank, so this message also shows that a missing section is reported ahead of
  // a missing key.
  proposer_.daytona.reset();
  outcome = run();
  EXPECT_EQ(
      outcome.error().to_string(),
      "configuration error: proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
}

TEST_F(DaytonaTurnTest, FailingTurnsKeepTheirErrorAndDeleteTheSandbox) {
  // arrange runs after start() because start() replaces the Daytona settings. deletes is 0 only
  // where the create request was refused, since there is no sandbox to remove; each later failure
  // must delete exactly one.
  struct Case {
    std::string name;
    std::vector<std::string> fake_args;
    std::function<void(DaytonaTurnTest&)> arrange;
    std::string error_part;
    std::size_t deletes;
  };
  const auto none = [](DaytonaTurnTest&) {};
  // One dropped answer is enough to end the turn with an http error, whether it is a log poll or
  // the creation of the session, so neither is retried into a success. The early exit must carry
  // both the exit code and the stderr tail in its error.
  const std::vector<Case> cases = {
      {"create refused",
       {"--create-status", "500"},
       none,
       "daytona request /sandbox failed status=500 Internal Server Error",
       0},
      {"stuck creating",
       {"--states", "creating"},
       [](DaytonaTurnTest& t) { t.proposer_.daytona->startup_timeout_seconds = 1; },
       "did not reach started before timeout",
       1},
      {"build failed", {"--states", "creating,build_failed"}, none, "failed to start", 1},
      {"toolbox drops a log poll",
       {"--drop-route", "/logs", "--drop-count", "1"},
       none,
       "http error: ",
       1},
      {"toolbox drops the session",
       {"--drop-route", "/process/session", "--drop-count", "1"},
       none,
       "http error: ",
       1},
      {"truncated upload answer", {"--truncate-upload"}, none, "http error: ", 1},
      {"app-server exits early",
       {},
       [](DaytonaTurnTest& t) {
         t.proposer_.command = testing::fake_command({"--scenario", "exit-after-initialize"});
       },
       "exited before next JSON-RPC message; exit_code=3; stderr_tail=fake app-server: exiting "
       "early on purpose",
       1},
      {"turn interrupted",
       {},
       [](DaytonaTurnTest& t) {
         t.proposer_.command = testing::fake_command({"--scenario", "turn-interrupted"});
       },
       "codex app-server turn did not complete: ",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once and will run TearDown once more at the end, so this order
    // keeps the calls in pairs and gives each case new directories and a new proposer.
    TearDown();
    SetUp();
    start(c.fake_args);
    c.arrange(*this);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run();
    // No failure waits out the turn's time or a step's.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().to_string().find(c.error_part), std::string::npos)
        << outcome.error().to_string();
    EXPECT_EQ(deletes(), c.deletes);
    EXPECT_FALSE(fs::exists(workspace_ / "proposal"));
    expect_no_secret_and_no_staging();
  }
}

TEST_F(DaytonaTurnTest, SyncWorkspaceBackCopiesTheWholeCopyEvenAfterAFailure) {
  start();
  proposer_.command = testing::fake_command({"--write-manifest", "--scenario", "turn-failed"});
  proposer_.daytona->sync_workspace_back = true;
  auto outcome = run();
  ASSERT_FALSE(outcome);
  // The turn failed after the manifest was written; the staged copy never saw it (the output
  // sync runs only after a good turn), but the workspace's own files came back untouched.
  EXPECT_TRUE(fs::exists(workspace_ / "state" / "parent_payload.json"));
  // Copying everything back still leaves out the private home and the staging marker, which belong
  // to the copy and not to the caller's workspace.
  EXPECT_FALSE(fs::exists(workspace_ / ".codex_api_key_home"));
  EXPECT_FALSE(fs::exists(workspace_ / ".tavro_optimizer_run_id"));
  expect_no_secret_and_no_staging();
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
