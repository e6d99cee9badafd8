// Read-only storage reports of one run directory: the full inspection (sizes, how the run's
// end was decided, known artifacts, the largest files, generated runtime directories, SQLite
// objects, the checkpoint compaction dry run, reclaimable bytes and a recommendation), the
// lighter summary, and the summary written as the run's "storage_report.json".
//
// The reports may be taken while a run still writes into the directory: entries that vanish
// while being walked are skipped or measure 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/env.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_optimizer_platform::storage {

inline constexpr std::string_view kStorageReportName = "storage_report.json";
inline constexpr std::size_t kTopFileCount = 12;

struct RunStorageInspectionInput {
  std::filesystem::path run_dir;  // used as passed: not made absolute, not resolved
  // The run registry lookup uses the directory's name when absent; the reports write null.
  std::optional<std::string> run_id;
  // The caller's verdict on whether the run ended; when present it replaces all inference.
  std::optional<bool> terminal;
};

struct TerminalStatus {
  std::string status;  // "terminal", "non_terminal", a recorded status, or "unknown"
  std::string source;  // "caller", "result_manifest", "run_registry" or "none"
  bool terminal = false;
};

// The caller's verdict, else a readable "result_manifest.json" (terminal; its "status",
// "final_status" or "run_status" text), else the last status the parent's
// "run_registry.jsonl" records for the run, else unknown. `Io` when a file present cannot be
// read, `Json` when the manifest is not JSON (registry lines that are not are skipped).
Result<TerminalStatus> infer_terminal_status(const std::filesystem::path& run_dir,
                                             const std::optional<std::string>& run_id,
                                             std::optional<bool> terminal);

// The well-known run files and directories that exist, {"bytes", "kind", "name", "path"},
// largest first (ties in table order).
Result<Json> known_artifact_report(const std::filesystem::path& run_dir);

// The regular files below `run_dir` with their lengths, appended in depth-first walk order.
Result<void> collect_file_sizes(const std::filesystem::path& dir,
                                std::vector<std::pair<std::filesystem::path, std::uint64_t>>& out);

// The 12 largest files, {"bytes", "path", "relative_path"}; ties keep walk order. A directory
// deeper than the walk limit fails the report, or, given `unwalked`, is appended to it and not
// entered.
Result<Json> top_file_report(const std::filesystem::path& run_dir,
                             std::vector<std::filesystem::path>* unwalked = nullptr);

// The checkpoint compaction dry run, or {"dry_run": true, "enabled": true, "error"} when it
// fails. Never fails.
Json checkpoint_inspection(const std::filesystem::path& run_dir,
                           const std::optional<std::string>& run_id);

// {"action", "profile", "reason"} and, when the action is "compact", the estimate.
Json storage_recommendation(bool terminal, std::uint64_t reclaimable_bytes,
                            std::uint64_t cache_and_trace_bytes);

// "tavro.optimizer.run_storage_report.v1". Changes nothing on disk. A directory deeper than the
// walk limit is not entered: the report lists it under "unwalked_subtrees" (present only then)
// and the figures cover the rest.
Result<Json> inspect_run_storage(const RunStorageInspectionInput& input);

// "tavro.optimizer.run_storage_summary.v1": the inspection without top files, SQLite objects
// and the checkpoint estimate, with "storage_report_path", and "unwalked_subtrees" as the
// inspection gives it. Changes nothing on disk.
Result<Json> inspect_run_storage_summary(const RunStorageInspectionInput& input);

// The summary stamped with "recorded_at_unix_seconds" (the wall clock of `env`), written
// pretty with a final line feed to "storage_report.json" through a temporary file that is
// synced and renamed; the run directory is never created. Returns what was written.
Result<Json> write_run_storage_report(const RunStorageInspectionInput& input,
                                      const Env& env = Env::process());

}  // namespace tavro_optimizer_platform::storage
