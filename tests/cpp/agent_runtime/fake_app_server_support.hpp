// Running the agent runtime against tests/fakes/fake_app_server.py.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime::testing {

inline const char* kFakeScript = TAVRO_SOURCE_DIR "/tests/fakes/fake_app_server.py";
inline constexpr std::string_view kTestApiKey = "sk-test-secret-0123456789";

// The fake as the app-server command, with extra options.
inline std::vector<std::string> fake_command(std::vector<std::string> options = {}) {
  std::vector<std::string> command = {"python3", kFakeScript, "app-server"};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

// A proposer in API-key mode whose app-server is the fake.
inline ProposerConfig fake_proposer(std::vector<std::string> options = {}) {
  ProposerConfig proposer;
  proposer.auth_mode = "api_key";
  proposer.command = fake_command(std::move(options));
  return proposer;
}

// Gives `env` this process's PATH and the test key.
inline void set_fake_environment(FakeEnv& env) {
  if (const char* path = ::getenv("PATH")) env.set_env("PATH", path);
  env.set_env("OPENAI_API_KEY", std::string(kTestApiKey));
}

// Whether a process is gone (or a zombie nobody reaped yet), waiting up to `limit` for it. The
// waits end at the event; their limits only bound a failing test on a loaded machine.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline pid_t read_pid_file(const std::filesystem::path& path,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = read_file(path);
    if (text && !text->empty()) return static_cast<pid_t>(std::stol(*text));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace tavro_optimizer_platform::agent_runtime::testing
