// Launch preparation: the command, the native Codex binary and its helper links.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_app_server_support.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real client with a workspace in a temporary directory and an environment map of its
// own. SetUp puts only the key in that map, so each test that starts a client chooses the PATH and
// thereby which codex can be found.
class LaunchTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "ws");
    env_.set_env("OPENAI_API_KEY", std::string(testing::kTestApiKey));
    proposer_.auth_mode = "api_key";
  }

  // An executable script at `path` that runs the fake app-server.
  void write_fake_codex(const fs::path& path) {
    // exec turns the shell into the fake, so the process the client started is the one that
    // answers. The PATH the script received is also handed on under a second name.
    ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\nFAKE_ORIGINAL_PATH=\"$PATH\" exec python3 " + std::string(testing::kFakeScript) +
                                            " \"$@\"\n", 0755)
                    .has_value());
  }

  // The "fake" member of the thread/start result.
  Json what_the_child_saw(CodexAppServerClient& client) {
    // Works once per client, right after start: the waits below assume that initialize gets id 1
    // and thread/start id 2, which earlier requests would shift.
    EXPECT_TRUE(client.send_request("initialize", Json::object()).has_value());
    EXPECT_TRUE(client.wait_for_response(1, 10s, 10s).has_value());
    EXPECT_TRUE(client.send_request("thread/start", Json::object()).has_value());
    auto response = client.wait_for_response(2, 10s, 10s);
    EXPECT_TRUE(response.has_value());
    // Without a response the expectation above has already failed, and an empty value is returned
    // instead of reading an absent one.
    return response ? (*response)["result"]["fake"] : Json();
  }

  // Tests append this to their own directory, so their codex is found first while python3 still
  // resolves.
  std::string real_path() const { return ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"; }

  FakeEnv env_;
  ProposerConfig proposer_;
};

TEST_F(LaunchTest, DefaultCommandWithoutANativeBinaryFailsAndLeavesNoCredentials) {
  // This directory is never created, so the default codex command has nothing to resolve to.
  env_.set_env("PATH", (dir_ / "empty").string());
  auto client = CodexAppServerClient::start(proposer_, dir_ / "ws", "m", env_);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().to_string(),
            "proposer error: could not resolve native Codex binary for app-server command "
            "[\"codex\", \"app-server\"]; unified exec tools require codex arg0 helpers");
  // The failed start must leave no private home behind, since that is where credentials are kept.
  EXPECT_FALSE(fs::exists(dir_ / "ws" / ".codex_api_key_home"));
}

TEST_F(LaunchTest, NativeCodexOnPathGetsHelperLinksFirstOnPathAndTheFastTier) {
  write_fake_codex(dir_ / "bin" / "codex");
  env_.set_env("PATH", (dir_ / "bin").string() + ":" + real_path());
  // The spaces and capitals are there to be normalised: the child receives fast, along with a
  // second option that turns on the fast mode feature.
  proposer_.service_tier = " FAST ";
  auto client = CodexAppServerClient::start(proposer_, dir_ / "ws", "m", env_);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  const Json seen = what_the_child_saw(*client);

  EXPECT_EQ(seen["argv"], test_support::parse(
                              R"(["app-server","-c","service_tier=\"fast\"","-c","features.fast_mode=true"])"));
  const std::string path = seen["path"];
  // The helper directory has to be the first entry, so it is cut off at the first colon; the
  // remainder is compared with the original PATH further down.
  const fs::path helpers = path.substr(0, path.find(':'));
  EXPECT_EQ(helpers.parent_path(), dir_ / "ws" / ".codex_api_key_home" / "tmp" / "arg0");
  const std::string name = helpers.filename().string();
  // The name is codex-arg0 followed by 32 characters, 42 in all, so it differs between starts.
  ASSERT_EQ(name.size(), std::string("codex-arg0").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("codex-arg0"));
  EXPECT_TRUE(fs::is_regular_file(helpers / ".lock"));
  // All these names lead to one binary, which tells from the name it was called by which helper to
  // act as.
  std::vector<std::string> links = {"codex-execve-wrapper", "apply_patch", "applypatch"};
#if defined(__linux__)
  // The binary runs every sandboxed command through this one on Linux.
  links.push_back("codex-linux-sandbox");
#endif
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a link.
  for (const std::string& link : links)
    EXPECT_EQ(fs::read_symlink(helpers / link), fs::canonical(dir_ / "bin" / "codex")) << link;
  EXPECT_EQ(path.substr(path.find(':') + 1), env_.get_env("PATH").value());

  // Ending the client also deletes the private home, and the helper links with it.
  EXPECT_TRUE(client->terminate().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "ws" / ".codex_api_key_home"));
}

TEST_F(LaunchTest, ScriptOnPathFindsTheBinaryInsideItsPackage) {
  const fs::path package = dir_ / "lib" / "codex";
  write_fake_codex(package / "bin" / "codex.js");
  // All three platform directories are filled, so the one chosen for the host running the test
  // exists. The files are empty because they are only link targets; the codex.js script is what
  // runs.
  for (const char* triple :
       {"x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl", "aarch64-apple-darwin"}) {
    ASSERT_TRUE(write_file_atomic(package / "vendor" / triple / "bin" / "codex", "", 0755).has_value());
  }
  env_.set_env("PATH", (package / "bin").string() + ":" + real_path());
  proposer_.command = {"codex.js", "app-server"};
  auto client = CodexAppServerClient::start(proposer_, dir_ / "ws", "m", env_);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  const std::string path = what_the_child_saw(*client)["path"];
  const fs::path target = fs::read_symlink(fs::path(path.substr(0, path.find(':'))) / "apply_patch");
  EXPECT_EQ(target.filename(), "codex");
  // Three steps up from vendor/triple/bin/codex is vendor. The triple is not compared, since it
  // depends on the host.
  EXPECT_EQ(target.parent_path().parent_path().parent_path(), fs::canonical(package) / "vendor");
  EXPECT_TRUE(client->terminate().has_value());
}

TEST(PathEntry, PrependsUnlessTheEntryHoldsAColon) {
  EnvironmentMap env;
  prepend_path_entry(env, "/h");
  // With no PATH yet the entry stands alone. A trailing colon would add an empty entry, which
  // means the current directory.
  EXPECT_EQ(env["PATH"], "/h");
  env["PATH"] = "a::b";
  prepend_path_entry(env, "/h");
  // The existing value is kept as it is, including its empty entry between the two colons.
  EXPECT_EQ(env["PATH"], "/h:a::b");
  // PATH has no escape for a colon, so /x:y would be read as two directories; the call leaves the
  // map unchanged.
  prepend_path_entry(env, "/x:y");
  EXPECT_EQ(env["PATH"], "/h:a::b");
}

TEST_F(LaunchTest, NativeCandidateIsARegularFileNamedCodex) {
  ASSERT_TRUE(write_file_atomic(dir_ / "codex", "", 0755).has_value());
  ASSERT_TRUE(write_file_atomic(dir_ / "codex.js", "", 0755).has_value());
  fs::create_symlink(dir_ / "codex", dir_ / "link" );
  fs::create_directories(dir_ / "d");
  // The name is judged on the path as given and the file type after following links. This link
  // counts because it is called codex, while the one called link, with the same target, does not.
  fs::create_symlink(dir_ / "codex", dir_ / "d" / "codex");
  EXPECT_TRUE(native_codex_candidate(dir_ / "codex"));
  EXPECT_TRUE(native_codex_candidate(dir_ / "d" / "codex"));
  EXPECT_FALSE(native_codex_candidate(dir_ / "codex.js"));
  EXPECT_FALSE(native_codex_candidate(dir_ / "link"));
  EXPECT_FALSE(native_codex_candidate(dir_ / "ws"));
}


#if defined(__linux__)
TEST_F(LaunchTest, ASandboxedLocalAgentNeedsABubblewrapThatCanMakeASandbox) {
  const fs::path with = dir_ / "with", without = dir_ / "without", broken = dir_ / "broken";
  for (const fs::path& dir : {with, without, broken}) fs::create_directories(dir);
  // A bwrap that makes its sandbox and runs the command in it, and one on a host that allows no
  // unprivileged namespaces, as the real one answers there.
  ASSERT_TRUE(write_file_atomic(with / "bwrap",
                                "#!/bin/sh\n[ \"$*\" = \"--ro-bind / / --unshare-user "
                                "--unshare-pid -- true\" ] || exit 9\n",
                                0755)
                  .has_value());
  // Used both as the script's output and in the expected error, which shows that bwrap's own words
  // reach the user.
  const std::string refusal =
      "bwrap: No permissions to create a new namespace, likely because the kernel does not "
      "allow non-privileged user namespaces.";
  ASSERT_TRUE(
      write_file_atomic(broken / "bwrap", "#!/bin/sh\necho '" + refusal + "' >&2\nexit 1\n", 0755)
          .has_value());
  struct Case {
    std::optional<std::string> sandbox_mode;
    ExecutionSubstrate substrate;
    fs::path path;
    std::vector<std::string> says;  // empty: accepted
  };
  const std::vector<std::string> not_found = {"bubblewrap", "\"bwrap\" is not found",
                                              "danger-full-access"};
  // Only a local agent with a sandbox needs bwrap. Full access, even with spaces around it, is
  // accepted with bwrap absent or broken, and Docker is accepted without one on the host. Where
  // bwrap is needed, a file of that name is not enough: it must also complete a trial run.
  const std::vector<Case> cases = {
      {std::nullopt, ExecutionSubstrate::Local, without, not_found},
      {"workspace-write", ExecutionSubstrate::Local, without, not_found},
      {" danger-full-access ", ExecutionSubstrate::Local, without, {}},
      {std::nullopt, ExecutionSubstrate::Local, with, {}},
      {std::nullopt, ExecutionSubstrate::Docker, without, {}},
      {std::nullopt, ExecutionSubstrate::Local, broken,
       {"bubblewrap cannot make one here: [\"" + (broken / "bwrap").string() +
            "\", \"--ro-bind\", \"/\", \"/\", \"--unshare-user\", \"--unshare-pid\", \"--\", "
            "\"true\"] exited with exit status: 1: " + refusal + ";",
        "danger-full-access"}},
      {" danger-full-access", ExecutionSubstrate::Local, broken, {}},
  };
  for (const Case& c : cases) {
    ProposerConfig proposer;
    proposer.sandbox_mode = c.sandbox_mode;
    proposer.runtime_substrate = c.substrate;
    // The PATH is this one directory, so a bwrap installed on the host cannot affect the result.
    // The scripts still run because they name /bin/sh in full and use only shell builtins.
    env_.set_env("PATH", c.path.string());
    const auto checked = check_local_agent_sandbox(proposer, env_);
    // Refusal is expected exactly when the case lists words for the message.
    ASSERT_EQ(!checked.has_value(), !c.says.empty()) << c.path << c.sandbox_mode.value_or("none");
    if (c.says.empty()) continue;
    EXPECT_TRUE(checked.error().is<OptimizerError::Config>());
    const std::string text = checked.error().to_string();
    for (const std::string& named : c.says) EXPECT_NE(text.find(named), std::string::npos) << text;
  }
}

// Neither codex nor bwrap is on this PATH. The error has to name codex, the program that cannot be
// started, and says nothing about bubblewrap.
TEST_F(LaunchTest, ALocalAgentWithoutItsProgramIsRefusedBeforeTheSandboxIsAskedAbout) {
  fs::create_directories(dir_ / "empty");
  env_.set_env("PATH", (dir_ / "empty").string());
  ProposerConfig proposer;
  const auto checked = check_local_app_server_command(proposer, env_);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().to_string(),
            "configuration error: proposer app-server command [\"codex\", \"app-server\"] cannot "
            "be started: \"codex\" is not found on the PATH");
}
#endif

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
