// Starting the app-server child: command line, private Codex home, native-binary helpers,
// spawning and the stdio transport.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tavro_optimizer_platform/agent_runtime/agent_errors.hpp"
#include "tavro_optimizer_platform/agent_runtime/app_server.hpp"
#include "tavro_optimizer_platform/agent_runtime/substrate.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"

namespace tavro_optimizer_platform::agent_runtime {

namespace fs = std::filesystem;

namespace {

// A trivial command in a sandbox ends at once; one that does not is as unusable as a refusal.
constexpr std::chrono::seconds kSandboxProbeTimeout(10);

// Where the tool's npm package keeps the native executable for this platform.
#if defined(__APPLE__) && defined(__aarch64__)
constexpr std::string_view kTargetTriple = "aarch64-apple-darwin";
constexpr std::string_view kPlatformPackage = "@openai/codex-darwin-arm64";
#elif defined(__aarch64__)
// Each pair must stay together: the triple names a directory under "vendor", the package a
// directory under "node_modules", and the nested path in resolve_native_codex uses both.
constexpr std::string_view kTargetTriple = "aarch64-unknown-linux-musl";
constexpr std::string_view kPlatformPackage = "@openai/codex-linux-arm64";
#else
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-musl";
constexpr std::string_view kPlatformPackage = "@openai/codex-linux-x64";
#endif

// The names the native binary dispatches on. It cannot make them itself when its home lies
// under the temporary directory, so the launch always does; on Linux every sandboxed command
// and patch goes through the sandbox helper.
#if defined(__linux__)
constexpr std::array<std::string_view, 4> kArg0Links = {"codex-execve-wrapper", "apply_patch",
                                                        "applypatch", "codex-linux-sandbox"};
#else
constexpr std::array<std::string_view, 3> kArg0Links = {"codex-execve-wrapper", "apply_patch",
                                                        "applypatch"};
#endif

// An empty configured command becomes "codex app-server", so callers may take `command.front()`
// without a check. The overrides for the fast tier go at the end, after whatever arguments the
// configuration already gave; a tier such as " FAST" is compared in trimmed lower case, and any
// other tier adds nothing here.
std::vector<std::string> launch_command(const ProposerConfig& proposer) {
  std::vector<std::string> command = proposer.command;
  if (command.empty()) command = {"codex", "app-server"};
  if (proposer.service_tier && trim_lower(*proposer.service_tier) == "fast") {
    command.insert(command.end(),
                   {"-c", "service_tier=\"fast\"", "-c", "features.fast_mode=true"});
  }
  return command;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// `fs::canonical` fails for a path that does not exist; the path is then handed back as given, so
// the failure shows up later, when the candidate is tested as a file.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// A program with two or more path components, such as "./codex" or "/usr/bin/codex", is taken as a
// path and not searched for, nor is its existence checked here. A bare name is looked up in the
// PATH of `env`, the child's environment, and the first regular file wins; without a PATH the
// answer is empty.
std::optional<fs::path> resolve_program(const fs::path& program, const EnvironmentMap& env) {
  if (std::distance(program.begin(), program.end()) >= 2) return canonical_or_self(program);
  const auto path_it = env.find("PATH");
  if (path_it == env.end()) return std::nullopt;
  std::string_view entries = path_it->second;
  // The comparison is `<=` so that an empty last entry is visited too: "/a:" has size 3, the first
  // entry ends at 2, and the pass with start 3 yields "". An empty entry joined with the program
  // is just the bare name, which means the current directory.
  for (std::size_t start = 0; start <= entries.size();) {
    std::size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const fs::path candidate = fs::path(std::string(entries.substr(start, end - start))) / program;
    if (is_existing_file(candidate)) return canonical_or_self(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

// Looks for the native executable in a fixed order: the resolved program itself, then the package
// root named in the environment, then the package that holds a resolved "codex.js". `command` must
// not be empty, which launch_command ensures.
Result<fs::path> resolve_native_codex(const std::vector<std::string>& command,
                                      const EnvironmentMap& env) {
  const auto resolved = resolve_program(command.front(), env);
  if (resolved && native_codex_candidate(*resolved)) return *resolved;
  std::vector<fs::path> roots;
  if (auto it = env.find("CODEX_MANAGED_PACKAGE_ROOT"); it != env.end()) {
    const std::string_view root = trim_white_space(it->second);
    if (!root.empty()) roots.emplace_back(std::string(root));
  }
  // Symbolic links are already resolved, so a link "codex" that points to "codex.js" matches as
  // well. For "/x/pkg/bin/codex.js" the root becomes "/x/pkg". The guards drop the cases without a
  // real grandparent: "bin/codex.js" gives an empty path, and the parent of "/" is "/" again.
  if (resolved && resolved->filename() == "codex.js") {
    const fs::path grandparent = resolved->parent_path().parent_path();
    if (!grandparent.empty() && grandparent != resolved->parent_path()) roots.push_back(grandparent);
  }
  // Under each root the package's own "vendor" directory is tried before the platform package
  // nested in "node_modules".
  for (const auto& root : roots) {
    const fs::path vendored = root / "vendor" / kTargetTriple / "bin" / "codex";
    if (native_codex_candidate(vendored)) return vendored;
    const fs::path nested =
        root / "node_modules" / kPlatformPackage / "vendor" / kTargetTriple / "bin" / "codex";
    if (native_codex_candidate(nested)) return nested;
  }
  return fail(proposer_error(fmt::format(
      "could not resolve native Codex binary for app-server command {}; unified exec tools "
      "require codex arg0 helpers",
      command_debug_form(command))));
}

// Builds a directory of links that all point to the native binary and puts it first on the child's
// PATH, so the helper names are found there before any others. The directory gets a random name
// because `symlink` refuses to replace an existing entry. `env` changes only after every link was
// made.
Result<void> make_arg0_helpers(const fs::path& native, EnvironmentMap& env, const Env& os) {
  const auto home = env.find("CODEX_HOME");
  if (home == env.end()) return fail(proposer_error("CODEX_HOME missing for codex app-server"));
  const fs::path dir = fs::path(home->second) / "tmp" / "arg0" / ("codex-arg0" + random_uuid_hex(os));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(OptimizerError::io(dir, ec));
  {
    // The inner block ends the descriptor's life at once; only the file itself stays behind in the
    // directory.
    const fs::path lock = dir / ".lock";
    UniqueFd fd = TAVRO_TRY(open_file(lock, OpenMode::Truncate, 0644));
  }
  for (auto name : kArg0Links) {
    const fs::path link = dir / name;
    if (::symlink(native.c_str(), link.c_str()) != 0) return fail(errno_io(link));
  }
  prepend_path_entry(env, dir);
  return {};
}

// Everything after the private home was made; the home is removed again if this fails.
Result<CodexAppServerClient> launch_prepared(const ProposerConfig& proposer,
                                             const fs::path& workspace, std::string_view model,
                                             std::vector<std::string> command,
                                             ProposerCodexLaunch& launch, const Env& os) {
  // Helpers are made only when the program's file name is "codex" or "codex.js"; any other
  // command, a wrapper script for instance, is started as configured and needs no native binary to
  // be found. This has to come before start_process, since it changes the PATH in `launch.env`
  // that the child receives.
  const std::string program_name = fs::path(command.front()).filename().string();
  if (program_name == "codex" || program_name == "codex.js") {
    const fs::path native = TAVRO_TRY(resolve_native_codex(command, launch.env));
    TAVRO_TRY_VOID(make_arg0_helpers(native, launch.env, os));
  }
  const std::string label = fmt::format("codex app-server model={}", model);
  return CodexAppServerClient::start_process(command, workspace, label, proposer.execution_mode,
                                             launch.auth_home, launch.auth_source_home,
                                             launch.env);
}

}  // namespace

// With PATH "/usr/bin" and entry "/h/a" the result is "/h/a:/usr/bin"; without a PATH it is the
// entry alone, with no trailing colon, which would add the current directory. An entry that
// contains ':' would be read as two, so it leaves the environment unchanged, and the caller is not
// told.
void prepend_path_entry(EnvironmentMap& environment, const fs::path& entry) {
  const std::string first = entry.string();
  if (first.find(':') != std::string::npos) return;
  std::string joined = first;
  if (auto it = environment.find("PATH"); it != environment.end()) {
    joined += ':';
    joined += it->second;
  }
  environment["PATH"] = to_valid_utf8(joined);
}

// Succeeds without looking at the machine when the question does not arise: another backend,
// another substrate, a sandbox mode of full access, or a platform other than Linux. Otherwise
// bwrap must be on the PATH of `env` and must pass a trial run.
Result<void> check_local_agent_sandbox(const ProposerConfig& proposer, const Env& env) {
#if defined(__linux__)
  if (proposer_backend_name(proposer) != "codex_app_server" ||
      proposer.runtime_substrate != ExecutionSubstrate::Local)
    return {};
  if (proposer.sandbox_mode && trim_white_space(*proposer.sandbox_mode) == "danger-full-access")
    return {};
  const auto path = env.get_env("PATH");
  const auto bwrap = path ? find_on_path("bwrap", *path) : std::nullopt;
  if (!bwrap)
    return fail(OptimizerError::config(
        "the proposer's agent runs its commands in a sandbox, which on Linux needs bubblewrap: "
        "\"bwrap\" is not found on the PATH; install bubblewrap (Debian: apt-get install "
        "bubblewrap), or set proposer.sandbox_mode = \"danger-full-access\" to run the agent "
        "without a sandbox"));
  // Found is not usable: a host or container that allows no unprivileged namespaces lets bwrap
  // start but not sandbox anything, and the agent's first command would fail only after the
  // seed stage and a model turn were paid for. One trivial command in new namespaces tells.
  const std::vector<std::string> probe = {*bwrap,           "--ro-bind",     "/", "/",
                                          "--unshare-user", "--unshare-pid", "--", "true"};
  auto ran = run_short_command(probe, env.environment_snapshot(), kSandboxProbeTimeout);
  std::string cause;
  // The order of the tests matters, since `ran` has a wait status only if the command was started
  // at all. A missing status is reported as a time-out, and a death by signal counts as a failure
  // just like a non-zero exit code.
  if (!ran) {
    cause = "could not be started: " + spawn_failure_cause(ran.error());
  } else if (!ran->wait_status) {
    cause = fmt::format("did not exit within {}s", kSandboxProbeTimeout.count());
  } else if (!WIFEXITED(*ran->wait_status) || WEXITSTATUS(*ran->wait_status) != 0) {
    const std::string said(trim_white_space(to_valid_utf8(ran->stderr_text)));
    cause = fmt::format("exited with {}{}", wait_status_text(*ran->wait_status),
                        said.empty() ? std::string() : ": " + said);
  } else {
    return {};
  }
  return fail(OptimizerError::config(fmt::format(
      "the proposer's agent runs its commands in a sandbox, which on Linux needs bubblewrap, "
      "and bubblewrap cannot make one here: {} {}; allow unprivileged user namespaces on this "
      "host (or in its container), or set proposer.sandbox_mode = \"danger-full-access\" to "
      "run the agent without a sandbox",
      command_debug_form(probe), cause)));
#else
  (void)proposer;
  (void)env;
  return {};
#endif
}

// Tests the command that `start` would launch, because both take it from launch_command. Both ways
// to succeed go on to the sandbox check, so one call covers the program and its sandbox.
Result<void> check_local_app_server_command(const ProposerConfig& proposer, const Env& env) {
  if (proposer_backend_name(proposer) != "codex_app_server" ||
      proposer.runtime_substrate != ExecutionSubstrate::Local)
    return {};
  const std::vector<std::string> command = launch_command(proposer);
  const std::string& program = command.front();
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    // `access` with X_OK also succeeds for a directory that may be entered, hence the separate
    // test for a regular file.
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0)
      return check_local_agent_sandbox(proposer, env);
    return fail(OptimizerError::config(
        fmt::format("proposer app-server command {} cannot be started: {} is not an executable "
                    "file",
                    command_debug_form(command), quoted_value(program))));
  }
  if (const auto path = env.get_env("PATH"); path && find_on_path(program, *path))
    return check_local_agent_sandbox(proposer, env);
  return fail(OptimizerError::config(fmt::format(
      "proposer app-server command {} cannot be started: {} is not found on the PATH",
      command_debug_form(command), quoted_value(program))));
}

// Judges by name and file type only, not by content. Callers pass resolved paths, so a link that
// leads to "codex.js" is refused here.
bool native_codex_candidate(const fs::path& path) {
  return path.filename() == "codex" && is_existing_file(path);
}

Result<CodexAppServerClient> CodexAppServerClient::start(const ProposerConfig& proposer,
                                                         const fs::path& workspace,
                                                         std::string_view model, const Env& env) {
  std::error_code ec;
  // Done before the private home is made, so a missing workspace fails with nothing to clean up.
  const fs::path canonical = fs::canonical(workspace, ec);
  if (ec) return fail(OptimizerError::io(workspace, ec));
  std::vector<std::string> command = launch_command(proposer);
  ProposerCodexLaunch launch = TAVRO_TRY(
      prepare_proposer_codex_launch(proposer, canonical, model, env.environment_snapshot()));
  // `launch` is passed by reference and its `auth_home` is only copied on the way down, so the
  // path is still here to be removed if the launch fails.
  auto client = launch_prepared(proposer, canonical, model, std::move(command), launch, env);
  if (!client) {
    // The home holds credentials; it does not outlive a launch that never ran.
    if (launch.auth_home) fs::remove_all(*launch.auth_home, ec);
    return client;
  }
  if (auto key = launch.env.find("OPENAI_API_KEY"); key != launch.env.end())
    client->stderr_tail_->add_redaction(key->second);
  return client;
}

// Spawns the child with three pipes and gives each end to its user: stdout to the reader that
// fills the message channel, stderr to the tail, stdin to the writer. The websocket mode branches
// off before any of this.
Result<CodexAppServerClient> CodexAppServerClient::start_process(
    const std::vector<std::string>& command, const fs::path& working_dir, std::string_view label,
    std::string_view execution_mode, std::optional<fs::path> auth_home,
    std::optional<fs::path> auth_source_home, const EnvironmentMap& environment) {
  const auto mode = normalize_execution_mode(execution_mode);
  if (!mode) {
    return fail(proposer_error(fmt::format("unsupported codex app-server execution mode {}",
                                           quoted_value(execution_mode))));
  }
  if (*mode == kExecutionModeWebsocket) {
    return start_websocket_process(command, working_dir, label, execution_mode,
                                   std::move(auth_home), std::move(auth_source_home), environment);
  }
  if (command.empty()) return fail(proposer_error("codex app-server command must not be empty"));

  // The threads are made before the child, so a failure here leaves no process behind.
  auto threads = TAVRO_TRY(TransportThreads::create());
  ChildSpec spec;
  spec.argv = command;
  spec.cwd = working_dir;
  spec.exact_env = environment;
  spec.stdin_mode = ChildStdio::Pipe;
  spec.stdout_mode = ChildStdio::Pipe;
  spec.stderr_mode = ChildStdio::Pipe;
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    return fail(proposer_error(fmt::format("failed to start {} command {}: {}", label,
                                           command_debug_form(command),
                                           spawn_failure_cause(child.error()))));
  }
  UniqueFd stdin_fd = child->take_stdin();
  if (!stdin_fd) return fail(proposer_error("codex app-server stdin unavailable"));
  UniqueFd stdout_fd = child->take_stdout();
  if (!stdout_fd) return fail(proposer_error("codex app-server stdout unavailable"));
  UniqueFd stderr_fd = child->take_stderr();

  CodexAppServerClient client;
  // The channel and the tail are shared objects that the threads hold on to, so they stay at the
  // same address while the client itself is moved to the caller.
  client.messages_ = std::make_shared<MessageChannel>();
  client.stderr_tail_ = std::make_shared<StderrTail>();
  client.threads_ = std::make_unique<TransportThreads>(std::move(threads));
  client.threads_->start_stdout_reader(std::move(stdout_fd), client.messages_);
  // A missing stderr is tolerated, unlike stdin and stdout. No drain thread will then report the
  // end of the stream, so the tail is marked finished here.
  if (stderr_fd) client.threads_->start_drain(std::move(stderr_fd), client.stderr_tail_);
  else client.stderr_tail_->mark_finished();
  client.writer_ = stdio_message_sink(std::move(stdin_fd));
  // The client takes over the home only now that nothing can fail any more; on the earlier returns
  // `start` still removes it.
  client.auth_home_ = std::move(auth_home);
  client.auth_source_home_ = std::move(auth_source_home);
  client.child_ = std::make_unique<ChildProcess>(std::move(*child));
  return client;
}

}  // namespace tavro_optimizer_platform::agent_runtime
