// What a pooled zovu-Dizur turn leaves under its record root: one receipt per request
// (turns/{name}.json), one append-only event log per pooled session
// (sessions/{session_id}.events.jsonl) and one static-context file per digest
// (static_context/{digest}.json); and the strict readers of receipts and event lines.
//
// Invariants:
//  1. A receipt or static-context file is replaced whole (temporary file, sync, rename): a
//     reader sees the previous version or the new one, never a torn file.
//  2. An event line reaches its file in one write of the whole line and is synced before
//     `append_event` returns; an id is used up even when its write fails.
//  3. Workspace files are read and written beneath the workspace without following a link in
//     any component, so an agent's link cannot carry a file in or out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_optimizer_platform/agent_runtime/session.hpp"
#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::agent_runtime::nano {

inline constexpr std::string_view kTurnReceiptSchema = "tavro.nano_codex.turn_receipt.v1";
inline constexpr std::string_view kEventSchema = "tavro.nano_codex.event.v1";

// Who asks for a turn. All but `parent_candidate_id` must be non-blank.
struct NanoAgentTurnIdentity {
  std::string request_id;
  std::string run_id;
  std::string role;
  std::string round;
  std::string treatment_preset;
  std::string parent_candidate_id;
  std::string workspace_id;

  bool operator==(const NanoAgentTurnIdentity&) const = default;

  TAVRO_RECORD(NanoAgentTurnIdentity, TAVRO_FIELD(request_id).required(),
               TAVRO_FIELD(run_id).required(), TAVRO_FIELD(role).required(),
               TAVRO_FIELD(round).required(), TAVRO_FIELD(treatment_preset).required(),
               TAVRO_FIELD(parent_candidate_id).required(), TAVRO_FIELD(workspace_id).required())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Milliseconds on the monotonic clock. The format allows 128 bits; no turn comes near 64.
struct NanoCodexLatency {
  std::uint64_t cold_start_ms = 0;
  std::uint64_t static_context_load_ms = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t tool_round_trip_ms = 0;
  std::uint64_t manifest_validation_ms = 0;
  std::uint64_t total_turn_ms = 0;

  bool operator==(const NanoCodexLatency&) const = default;

  TAVRO_RECORD(NanoCodexLatency, TAVRO_FIELD(cold_start_ms).required().expecting("u128"),
               TAVRO_FIELD(static_context_load_ms).required().expecting("u128"),
               TAVRO_FIELD(first_token_ms).required().expecting("u128"),
               TAVRO_FIELD(tool_round_trip_ms).required().expecting("u128"),
               TAVRO_FIELD(manifest_validation_ms).required().expecting("u128"),
               TAVRO_FIELD(total_turn_ms).required().expecting("u128"))
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The protocol side of a turn, enough to answer it again without an app-server.
struct NanoCodexRecordedOutcome {
  std::string thread_id;
  std::string turn_id;
  Json thread_response;
  Json final_turn;
  std::optional<Json> usage;
  std::vector<Json> sent_messages;
  std::vector<Json> received_messages;
  std::optional<std::string> shutdown_warning;

  bool operator==(const NanoCodexRecordedOutcome&) const = default;

  // The outcome without its supervisor receipt.
  static NanoCodexRecordedOutcome from_live(const AgentTurnOutcome& outcome);
  AgentTurnOutcome to_outcome() const;

  TAVRO_RECORD(NanoCodexRecordedOutcome, TAVRO_FIELD(thread_id).required(),
               TAVRO_FIELD(turn_id).required(), TAVRO_FIELD(thread_response).required(),
               TAVRO_FIELD(final_turn).required(), usage, TAVRO_FIELD(sent_messages).required(),
               TAVRO_FIELD(received_messages).required(), shutdown_warning)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

struct NanoCodexTurnReceipt {
  std::string schema_version{kTurnReceiptSchema};
  std::string mode;
  NanoAgentTurnIdentity identity;
  std::string session_id;
  bool session_reused = false;
  std::string static_context_sha256;
  bool static_context_cache_hit = false;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> observed_tools;
  std::uint64_t event_id_start = 0;
  std::uint64_t event_id_end = 0;
  std::string terminal_reason;
  std::uint64_t live_model_calls = 0;
  std::uint64_t live_tool_calls = 0;
  std::map<std::string, Json> workspace_artifacts;
  NanoCodexLatency latency;
  NanoCodexRecordedOutcome outcome;

  bool operator==(const NanoCodexTurnReceipt&) const = default;

  TAVRO_RECORD(NanoCodexTurnReceipt, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(mode).required(), TAVRO_FIELD(identity).required(),
               TAVRO_FIELD(session_id).required(), TAVRO_FIELD(session_reused).required(),
               TAVRO_FIELD(static_context_sha256).required(),
               TAVRO_FIELD(static_context_cache_hit).required(),
               TAVRO_FIELD(allowed_tools).required(), TAVRO_FIELD(observed_tools).required(),
               TAVRO_FIELD(event_id_start).required(), TAVRO_FIELD(event_id_end).required(),
               TAVRO_FIELD(terminal_reason).required(), TAVRO_FIELD(live_model_calls).required(),
               TAVRO_FIELD(live_tool_calls).required(), TAVRO_FIELD(workspace_artifacts).required(),
               TAVRO_FIELD(latency).required(), TAVRO_FIELD(outcome).required())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// One line of an events file.
struct NanoCodexEvent {
  std::string schema_version{kEventSchema};
  std::uint64_t event_id = 0;
  std::uint64_t timestamp_unix_ms = 0;
  std::string session_id;
  std::string request_id;
  std::string kind;
  Json payload;

  bool operator==(const NanoCodexEvent&) const = default;

  TAVRO_RECORD(NanoCodexEvent, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(event_id).required(), TAVRO_FIELD(timestamp_unix_ms).required(),
               TAVRO_FIELD(session_id).required(), TAVRO_FIELD(request_id).required(),
               TAVRO_FIELD(kind).required(), TAVRO_FIELD(payload).required())
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// Every character that is not an ASCII letter or digit, ".", "-" or "_" becomes one "_".
std::string sanitize_component(std::string_view text);
// A non-empty relative path without a ".." segment or a leading "." segment.
bool artifact_path_allowed(std::string_view path);
// The `Config` error naming a refused artifact path.
OptimizerError artifact_path_error(std::string_view path);

// The receipt as pretty text in member order, with its final line feed.
std::string receipt_text(const NanoCodexTurnReceipt& receipt);
// The event as one compact line in member order, with its line feed.
std::string event_line(const NanoCodexEvent& event);

// Strict readers: every member required (the outcome's "usage" and "shutdown_warning" may be
// missing or null), no unknown or repeated member, only white space after the value. Errors
// are `Json` errors.
Result<NanoCodexTurnReceipt> parse_receipt(std::string_view text);
Result<NanoCodexEvent> parse_event_line(std::string_view line);

// Replaces the file whole with the pretty text (parents created).
Result<void> write_json(const std::filesystem::path& path, const NanoCodexTurnReceipt& receipt);
Result<void> write_json(const std::filesystem::path& path, const Json& value);
// The file read as UTF-8 (`Io` at the path otherwise) and parsed.
Result<NanoCodexTurnReceipt> read_receipt(const std::filesystem::path& path);
Result<Json> read_json(const std::filesystem::path& path);

// Appends `event` as one synced line to `events_path` (created 0666 before the mask).
Result<void> append_event_line(const std::filesystem::path& events_path,
                               const NanoCodexEvent& event);
// The id of the last whole line of an events file; none when it has none. A line cut short by
// a crash is skipped; `ends_whole` tells whether the file ends with a line feed.
struct EventsTail {
  std::optional<std::uint64_t> last_event_id;
  bool ends_whole = true;
};
Result<EventsTail> read_events_tail(const std::filesystem::path& events_path);

// Each listed workspace file read as JSON, under its path text (a later equal key wins).
Result<std::map<std::string, Json>> capture_workspace_artifacts(
    const std::filesystem::path& workspace, const std::vector<std::string>& artifact_paths);
// Writes each artifact back beneath the workspace as pretty JSON, in key order.
Result<void> restore_workspace_artifacts(const std::filesystem::path& workspace,
                                         const std::map<std::string, Json>& artifacts);

// Stores the manifest validation time in the receipt at `receipt_path`; returns the receipt.
Result<NanoCodexTurnReceipt> record_manifest_validation(const std::filesystem::path& receipt_path,
                                                        std::uint64_t manifest_validation_ms);

// The receipt as a JSON value (what the proposer response embeds).
Json receipt_to_json(const NanoCodexTurnReceipt& receipt);

}  // namespace tavro_optimizer_platform::agent_runtime::nano
