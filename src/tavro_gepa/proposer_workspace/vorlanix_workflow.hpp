// The trace-annotation workflow of one proposer round: the round's rollouts exported as trace
// files, the outside annotation tool run over them under a time limit, its theme registry turned
// into files for the agent, and a receipt kept in the workspace and in the run's receipt log.
//
// The tool runs in a workspace the agent later owns, so everything read back from it is opened
// without following links and read up to a bound; a tool that fails or misbehaves follows
// `fail_closed` (the round fails, or goes on with a receipt that marks no annotation).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/config/config.hpp"
#include "tavro_optimizer_platform/net/child_process.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"

namespace tavro_gepa {

inline constexpr std::string_view kVorlanixTraceDir = "vorlanix_traces";
inline constexpr std::string_view kVorlanixReceiptFile = "vorlanix_workflow_receipt.json";
inline constexpr std::string_view kVorlanixReceiptLog = "vorlanix_workflow_receipts.jsonl";
inline constexpr std::size_t kVorlanixMaxExportedTraces = 6;
inline constexpr std::size_t kVorlanixErrorTextBytes = 2000;

struct VorlanixWorkflowReceipt {
  bool enabled = true;
  std::string run_id;
  std::uint64_t generation = 0;
  std::string manifest_path;
  std::uint64_t theme_count = 0;
  std::uint64_t annotated = 0;
  std::uint64_t blockers = 0;
  std::string command;
  std::string actor;
  std::optional<std::string> model;
  std::string trace_dir;
  std::uint64_t elapsed_ms = 0;

  bool operator==(const VorlanixWorkflowReceipt&) const = default;

  TAVRO_RECORD(VorlanixWorkflowReceipt, enabled, run_id, generation, manifest_path, theme_count,
               annotated, blockers, command, actor, model, trace_dir, elapsed_ms)
};

struct VorlanixArtifactCounts {
  std::uint64_t theme_count = 0;
  std::uint64_t annotated = 0;
  std::uint64_t blockers = 0;
};

// Nothing when the workflow is off (earlier output is still cleared), else the receipt of the
// step (also of a fail-open failure), or the failure under fail-closed.
Result<std::optional<VorlanixWorkflowReceipt>> prepare_vorlanix_workflow_for_generation(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, const Json& rollouts,
    const std::filesystem::path& workspace_dir, std::uint64_t generation);

std::string resolve_vorlanix_command(std::string_view command);
// The tool's arguments after the program: run SPEC --actor A --args {"artifact_dir",
// "trace_dir"} --out MANIFEST --run-id gepa-<run>-g<NNN>-vorlanix [--model M].
std::vector<std::string> vorlanix_tool_arguments(
    const tavro_optimizer_platform::VorlanixWorkflowConfig& workflow, std::string_view run_id,
    std::uint64_t generation, const std::filesystem::path& workspace_dir);

struct CommandOutcome {
  int wait_status = 0;       // as waitpid gives it
  std::string stdout_bytes;  // always empty: the tool's standard output is discarded
  std::string stderr_bytes;  // at most a little over `kVorlanixErrorTextBytes`
};
// Runs the child (standard error must be a pipe) and waits for it, polling every `poll`; past
// `timeout_seconds` its process group is killed and reaped. Standard error is drained to its
// end on a thread (so the child never blocks on it) but only its head is kept.
Result<CommandOutcome> run_command_with_timeout(
    const tavro_optimizer_platform::ChildSpec& spec, std::uint64_t timeout_seconds,
    std::string_view name, std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// The text itself up to 2000 bytes, else its first 2000 bytes (cut before a split character)
// and "…".
std::string truncate_for_error(std::string_view text);

Result<void> write_receipt(const std::filesystem::path& workspace_dir,
                           const VorlanixWorkflowReceipt& receipt);
// One whole line appended and synced to the run directory's log; nothing when the workspace has
// no grandparent.
Result<void> append_run_receipt(const std::filesystem::path& workspace_dir,
                                const VorlanixWorkflowReceipt& receipt);

// Writes at most six of the most telling rollouts as trace files into `trace_dir`, which lies
// below `workspace_dir`; returns how many were written.
Result<std::size_t> export_gepa_rollouts_to_v4(const Json& rollouts,
                                               const std::filesystem::path& workspace_dir,
                                               const std::filesystem::path& trace_dir);

// The registry, annotations and context of the tool's manifest, written into `state_dir` (a
// workspace's "state").
Result<VorlanixArtifactCounts> materialize_vorlanix_artifacts_from_manifest(
    const std::filesystem::path& manifest_path, const std::filesystem::path& state_dir);
// The registry file, plus an empty annotations file and the placeholder context where missing.
Result<void> write_theme_artifacts(const std::filesystem::path& state_dir, const Json& registry,
                                   std::uint64_t generation);

}  // namespace tavro_gepa
