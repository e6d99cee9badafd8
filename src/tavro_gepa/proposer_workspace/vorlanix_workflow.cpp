/*
 * Runs an external annotation tool over exported rollout traces and turns the manifest it leaves
 * into state files and a receipt. The entry point clears old output, then annotate exports the
 * traces, runs the tool, checks its manifest and materializes the artifacts. Clearing has to come
 * first, because later steps take the presence of a file as proof that this round produced it.
 * While the tool runs, the calling thread polls for exit or timeout and a second thread empties
 * its standard error. Each receipt is written to the workspace and appended to a log shared by the
 * run.
 */
#include "tavro_gepa/proposer_workspace/vorlanix_workflow.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/codec/ordered_writer.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::OptimizerError;

namespace {

// Enough beyond the kept text that the cut never falls inside a character we then repair.
constexpr std::size_t kStderrKeptBytes = kVorlanixErrorTextBytes + 16;
// How long standard error may stay open after the tool exited (a left-over grandchild holding
// it): the reader then gives up, so the step never hangs on someone else's process.
constexpr auto kStderrGrace = std::chrono::seconds(1);

// The names clear_earlier_output deletes under "state". A state file missing from this list would
// survive into the next round and be read as fresh evidence.
constexpr std::string_view kStateFiles[] = {
    "vorlanix_theme_registry.json",   "vorlanix_trace_annotations.jsonl",
    "vorlanix_proposer_context.md",   "vorlanix_manifest_summary.json",
    "vorlanix_trace_rows.json",       "vorlanix_optimizer_triples.json",
    "vorlanix_evidence_refs.json",    "vorlanix_read_model.json",
};

// A link to a directory does not count, since the link itself is examined. A failed query also
// reads as false.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Links are removed as links: nothing outside the workspace is touched.
Result<void> remove_entry(const fs::path& path) {
  std::error_code ec;
  // An entry that is already gone is a success, so clearing can be repeated at will.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(OptimizerError::io(path, ec));
  return {};
}

// Runs before each round, even when the workflow is disabled, and again after a failed attempt
// that is tolerated. It stops at the first entry it cannot remove.
Result<void> clear_earlier_output(const fs::path& workspace) {
  const fs::path state = workspace / "state";
  // Under a linked "state" the files are someone else's; the directory is refused later.
  if (is_real_directory(state))
    for (std::string_view name : kStateFiles) TAVRO_TRY_VOID(remove_entry(state / name));
  TAVRO_TRY_VOID(remove_entry(workspace / kVorlanixWorkspaceManifest));
  TAVRO_TRY_VOID(remove_entry(workspace / kVorlanixReceiptFile));
  return remove_entry(workspace / kVorlanixTraceDir);
}

// An exit code of 2 reads "Some(2)"; a tool ended by a signal has no code and reads "None".
std::string exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "Some(" + std::to_string(WEXITSTATUS(wait_status)) + ")";
  return "None";
}

// Shared between the thread running drain and the one waiting for the tool. The two atomics are
// how the waiting side asks for an end; the kept text belongs to the drain thread until it has
// been joined.
struct StderrReader {
  std::string kept;
  std::atomic<bool> stop{false};
  // Steady-clock time after which reading gives up (0: none yet).
  std::atomic<std::int64_t> give_up_at{0};

  // Compares raw steady-clock ticks, so give_up_at must be set from the same clock, as
  // finish_reader does.
  bool past_give_up() const {
    const std::int64_t at = give_up_at.load();
    return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > at;
  }

  void drain(int fd) {
    char buffer[8192];
    // The poll below waits at most 50 ms, so a request to stop is noticed soon even if the pipe
    // stays silent.
    while (!stop.load() && !past_give_up()) {
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (ready == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that every write end is closed, the normal way out; other read errors end the
      // loop as well.
      if (n <= 0) return;
      // Once the limit is reached there is no room and the bytes are dropped, but reading goes on.
      // Otherwise the pipe would fill up and the tool would block on its own error output.
      const std::size_t room = kStderrKeptBytes - std::min(kept.size(), kStderrKeptBytes);
      kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
};

// Performs one round and returns its receipt without the elapsed time, which the caller adds.
// Errors are returned as they occur, with the files written so far left behind for the caller to
// clear.
Result<VorlanixWorkflowReceipt> annotate(const platform::TavroOptimizerConfig& config,
                                         const Json& rollouts, const fs::path& workspace,
                                         std::uint64_t generation) {
  const auto& workflow = config.vorlanix_workflow;
  const fs::path state = workspace / "state";
  const fs::path traces = workspace / kVorlanixTraceDir;
  TAVRO_TRY_VOID(make_workspace_directories(workspace, state));
  TAVRO_TRY_VOID(make_workspace_directories(workspace, traces));

  VorlanixWorkflowReceipt receipt;
  receipt.run_id = config.run.run_id;
  receipt.generation = generation;
  receipt.command = resolve_vorlanix_command(workflow.command);
  receipt.actor = workflow.actor;
  receipt.model = workflow.model;
  receipt.trace_dir = traces.string();

  const std::size_t exported = TAVRO_TRY(export_gepa_rollouts_to_v4(rollouts, workspace, traces));
  // Having no rollouts is not a failure, even under fail_closed. The tool is not started and the
  // spec is not checked; the agent gets an empty registry whose headline names the generation.
  if (exported == 0) {
    const Json registry{{"optimizer", "gepa"},
                        {"themes", Json::array()},
                        {"traces", Json::array()},
                        {"headline", "vorlanix workflow enabled but no rollout evidence yet for "
                                     "generation " + std::to_string(generation)}};
    TAVRO_TRY_VOID(write_theme_artifacts(state, registry, generation));
    return receipt;
  }

  const std::string spec(platform::trim_white_space(workflow.spec));
  std::error_code ec;
  // Links are followed here, so a linked spec file is accepted. Checking before the start gives a
  // message about the path instead of whatever the tool would print.
  if (!fs::is_regular_file(fs::status(spec, ec)))
    return std::unexpected(OptimizerError::config(
        "vorlanix_workflow.spec not found: " + spec +
        " (paths resolve against the config TOML's directory; give an absolute path or one "
        "relative to it)"));

  platform::ChildSpec child;
  child.argv.push_back(receipt.command);
  for (std::string& argument : vorlanix_tool_arguments(workflow, config.run.run_id, generation, workspace))
    child.argv.push_back(std::move(argument));
  child.stdin_mode = platform::ChildStdio::Inherit;
  // The result is read from the manifest file passed with --out, so standard output is dropped;
  // standard error is kept for the failure message.
  child.stdout_mode = platform::ChildStdio::Null;
  child.stderr_mode = platform::ChildStdio::Pipe;
  const CommandOutcome outcome =
      TAVRO_TRY(run_command_with_timeout(child, workflow.timeout_seconds, receipt.command));
  // A result from the call above only means that the tool ended. Death by a signal and any
  // non-zero code are failures. The bytes are repaired to valid UTF-8 before shortening, since the
  // capture may have stopped in the middle of a character.
  if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0)
    return std::unexpected(OptimizerError::config(
        "vorlanix workflow failed (exit " + exit_text(outcome.wait_status) +
        "): stderr=" + truncate_for_error(platform::to_valid_utf8(outcome.stderr_bytes))));

  const fs::path manifest = workspace / kVorlanixWorkspaceManifest;
  // A link there is no manifest of ours: it could point anywhere.
  if (!is_regular_entry(manifest))
    return std::unexpected(OptimizerError::config(
        "vorlanix workflow completed but missing manifest at " + manifest.string()));
  const VorlanixArtifactCounts counts =
      TAVRO_TRY(materialize_vorlanix_artifacts_from_manifest(manifest, state));
  // Both counts must be non-zero: 4 themes with 0 annotations is refused just like an empty
  // registry. The artifacts are already on disk at this point, so a caller that carries on must
  // clear them.
  if (counts.theme_count == 0 || counts.annotated == 0)
    return std::unexpected(OptimizerError::config(
        "vorlanix workflow produced empty annotate signal after exporting " +
        std::to_string(exported) + " traces (theme_count=" + std::to_string(counts.theme_count) +
        ", annotated=" + std::to_string(counts.annotated) +
        ", blockers=" + std::to_string(counts.blockers) + ", manifest=" + manifest.string() +
        "). Refusing to continue with hollow state/vorlanix_* artifacts; fix "
        "gepa_trace_annotate extraction/output or disable vorlanix_workflow."));
  // Set only on full success; the early return for missing rollouts does not fill in these fields.
  receipt.manifest_path = manifest.string();
  receipt.theme_count = counts.theme_count;
  receipt.annotated = counts.annotated;
  receipt.blockers = counts.blockers;
  return receipt;
}

}  // namespace

// Trims and nothing more. The receipt and the started process both take their command from here,
// so they name the same one.
std::string resolve_vorlanix_command(std::string_view command) {
  return std::string(platform::trim_white_space(command));
}

// Builds the arguments after the command name, one list element for each argument. The JSON for
// --args is a single element and needs no shell quoting.
std::vector<std::string> vorlanix_tool_arguments(const platform::VorlanixWorkflowConfig& workflow,
                                                 std::string_view run_id, std::uint64_t generation,
                                                 const fs::path& workspace_dir) {
  char padded[32];
  // Pads to at least three digits: run "r7" in generation 4 becomes "gepa-r7-g004-vorlanix", while
  // generation 1200 keeps its four digits.
  std::snprintf(padded, sizeof padded, "%03llu", static_cast<unsigned long long>(generation));
  const Json args{{"artifact_dir", (workspace_dir / "state").string()},
                  {"trace_dir", (workspace_dir / kVorlanixTraceDir).string()}};
  std::vector<std::string> out{"run",
                               std::string(platform::trim_white_space(workflow.spec)),
                               "--actor",
                               workflow.actor,
                               "--args",
                               platform::write_canonical(args),
                               "--out",
                               (workspace_dir / kVorlanixWorkspaceManifest).string(),
                               "--run-id",
                               "gepa-" + std::string(run_id) + "-g" + padded + "-vorlanix"};
  // A blank model counts as none and the option is left out. Otherwise the text is passed on
  // untrimmed.
  if (workflow.model && !platform::is_blank(*workflow.model)) {
    out.push_back("--model");
    out.push_back(*workflow.model);
  }
  return out;
}

// Starts the child and checks it every "poll" until it exits or the limit passes. A non-zero exit
// is still a result for the caller to judge; errors are kept for a failed start, a missing exit
// status and a timeout.
Result<CommandOutcome> run_command_with_timeout(const platform::ChildSpec& spec,
                                                std::uint64_t timeout_seconds,
                                                std::string_view name,
                                                std::chrono::milliseconds poll) {
  const std::string label(name);
  auto spawned = platform::ChildProcess::spawn(spec);
  if (!spawned)
    return std::unexpected(OptimizerError::config(
        "failed to spawn " + label + ": " +
        spawned.error().source().value_or(spawned.error().to_string())));
  platform::ChildProcess child = std::move(*spawned);
  const auto started = std::chrono::steady_clock::now();
  // The drain thread uses this descriptor and the reader below, so it must be joined before either
  // goes away. Both ways out of the loop call finish_reader for that reason, and a std::thread
  // destroyed while joinable would end the program.
  platform::UniqueFd err = child.take_stderr();
  StderrReader reader;
  std::thread drain;
  if (err.get() >= 0) {
    try {
      drain = std::thread([&reader, fd = err.get()] { reader.drain(fd); });
    } catch (const std::system_error&) {
      // No reader: close our end so the tool gets EPIPE instead of blocking on a full pipe.
      err = platform::UniqueFd();
    }
  }
  // After a normal exit the reader gets up to kStderrGrace to reach the end of the pipe; after a
  // timeout it is told to stop at once. Without a thread there is nothing to do.
  const auto finish_reader = [&](bool at_once) {
    if (!drain.joinable()) return;
    if (at_once) reader.stop = true;
    // Else wait for end of file, but not for a grandchild that keeps the pipe open.
    else
      reader.give_up_at = (std::chrono::steady_clock::now() + kStderrGrace).time_since_epoch().count();
    // From here on the thread no longer touches reader.kept, so the caller may move it out.
    drain.join();
  };
  const auto limit = std::chrono::seconds(timeout_seconds);
  for (;;) {
    // Exit is tested before the clock, so a tool that finished just as the limit passed still
    // counts as finished.
    if (child.try_wait()) {
      finish_reader(false);
      CommandOutcome outcome;
      outcome.wait_status = child.wait_status().value_or(0);
      outcome.stderr_bytes = std::move(reader.kept);
      // Keeps the 0 filled in above from passing for a successful exit when no status is known.
      if (!child.wait_status())
        return std::unexpected(
            OptimizerError::config("failed waiting on " + label + ": no exit status"));
      return outcome;
    }
    // Checked once per round of the loop, so the kill can come up to about one poll interval after
    // the limit.
    if (std::chrono::steady_clock::now() - started > limit) {
      // The whole group, so nothing the tool started is left running; then reaped.
      child.signal_group(SIGKILL);
      child.signal_child(SIGKILL);
      // Bounded, so a child that does not go away even after SIGKILL cannot hold up the round for
      // good.
      child.wait_for(std::chrono::seconds(5));
      finish_reader(true);
      return std::unexpected(OptimizerError::config(label + " exceeded timeout of " +
                                                    std::to_string(timeout_seconds) + "s"));
    }
    std::this_thread::sleep_for(poll);
  }
}

// The limit is in bytes, and the cut falls on a character boundary: if a three-byte character
// starts one byte before the limit, it is dropped whole. The ellipsis comes on top, so the result
// can be slightly longer than the limit.
std::string truncate_for_error(std::string_view text) {
  if (text.size() <= kVorlanixErrorTextBytes) return std::string(text);
  std::size_t cut = 0;
  while (cut < kVorlanixErrorTextBytes) {
    const std::size_t step = platform::decode_utf8(text, cut).length;
    if (cut + step > kVorlanixErrorTextBytes) break;
    cut += step;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Holds just this round's receipt; the history is kept by append_run_receipt.
Result<void> write_receipt(const fs::path& workspace_dir, const VorlanixWorkflowReceipt& receipt) {
  return write_text(workspace_dir, workspace_dir / kVorlanixReceiptFile,
                    platform::record::to_ordered_pretty_text(receipt));
}

// The log lives two levels above the workspace, so for run/round/workspace it goes into run. A
// path too short to have both parents is skipped and reported as success.
Result<void> append_run_receipt(const fs::path& workspace_dir,
                                const VorlanixWorkflowReceipt& receipt) {
  const auto parent = workspace_json::parent_of(workspace_dir);
  if (!parent || parent->empty()) return {};
  const auto run_dir = workspace_json::parent_of(*parent);
  if (!run_dir || run_dir->empty()) return {};
  // One whole line per write, synced, so concurrent rounds never interleave half lines.
  return platform::append_synced(*run_dir / kVorlanixReceiptLog,
                                 platform::record::to_ordered_text(receipt) + "\n",
                                 0666);
}

// Returns no receipt when the workflow is disabled, though old output is cleared even then. When
// enabled it returns a receipt for a successful or a tolerated round, and an error otherwise.
Result<std::optional<VorlanixWorkflowReceipt>> prepare_vorlanix_workflow_for_generation(
    const platform::TavroOptimizerConfig& config, const Json& rollouts,
    const fs::path& workspace_dir, std::uint64_t generation) {
  TAVRO_TRY_VOID(clear_earlier_output(workspace_dir));
  const auto& workflow = config.vorlanix_workflow;
  if (!workflow.enabled) return std::optional<VorlanixWorkflowReceipt>();
  const auto started = std::chrono::steady_clock::now();
  auto annotated = annotate(config, rollouts, workspace_dir, generation);
  VorlanixWorkflowReceipt receipt;
  if (annotated) {
    receipt = std::move(*annotated);
  } else {
    // On this path the error goes straight to the caller: no receipt is written or logged, and the
    // files of the failed attempt stay where they are.
    if (workflow.fail_closed) return std::unexpected(std::move(annotated).error());
    // What the failed attempt left (the tool's manifest, hollow artifacts) is not evidence: the
    // read model and the agent must not pick it up, so the receipt stands alone.
    TAVRO_TRY_VOID(clear_earlier_output(workspace_dir));
    // Only the fields known without the tool are filled in; the paths and counts keep their
    // initial values.
    receipt.run_id = config.run.run_id;
    receipt.generation = generation;
    receipt.command = resolve_vorlanix_command(workflow.command);
    receipt.actor = workflow.actor;
    receipt.model = workflow.model;
  }
  // Covers the export, the tool run and the artifacts, plus the clean-up after a tolerated
  // failure, but not the first clearing or the writing of the receipts.
  receipt.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  // The workspace receipt goes first, so it already exists if appending to the run log fails and
  // the round returns that error.
  TAVRO_TRY_VOID(write_receipt(workspace_dir, receipt));
  TAVRO_TRY_VOID(append_run_receipt(workspace_dir, receipt));
  return std::optional<VorlanixWorkflowReceipt>(std::move(receipt));
}

}  // namespace tavro_gepa
