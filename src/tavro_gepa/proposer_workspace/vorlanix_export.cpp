// Rollout rows as the annotation tool's v4 trace files. Rows are loose JSON from many sources:
// a missing or mistyped member takes its fallback, never an error.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "tavro_gepa/proposer_workspace/vorlanix_workflow.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;

namespace {

// Returns null both for a row that is not an object and for an absent key, so callers need no
// check of their own. The pointer leads into the row, and a member holding JSON null is still
// returned as found.
const Json* find(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// An empty string is kept as it is; only a missing or non-string value becomes "unknown".
std::string text_or_unknown(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string("unknown");
}

double reward_of(const Json& row) {
  const Json* value = find(row, "reward");
  return value && value->is_number() ? value->get<double>() : 0.0;
}

// Needs a string other than "succeeded". A row without "success_status", or with one of another
// type, does not count as failed.
bool is_failed(const Json& row) {
  const Json* status = find(row, "success_status");
  return status && status->is_string() && status->get_ref<const std::string&>() != "succeeded";
}

// A missing member becomes null, so the keys built from it appear in each document.
Json copied(const Json& row, std::string_view key) {
  const Json* value = find(row, key);
  return value ? *value : Json(nullptr);
}

// One "_" for every character (not byte) outside [A-Za-z0-9_-].
std::string file_stem(std::string_view id) {
  std::string out;
  for (std::size_t at = 0; at < id.size();) {
    const char c = id[at];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out.push_back(keep ? c : '_');
    // Advancing by the whole decoded character is what gives one "_" for a multi-byte one: "a/é.b"
    // becomes "a___b". The loop relies on that length being at least 1 to make progress.
    at += keep ? 1 : platform::decode_utf8(id, at).length;
  }
  return out;
}

std::string without_final_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Turns one row into a document with a single span and a single event, tied together by trace_id
// and span_id. The position is the row's index in the input array, not its rank after sorting.
Json trace_document(const Json& row, std::size_t position) {
  const std::string candidate = text_or_unknown(find(row, "candidate_id"));
  // "example_id" is used only when "task_id" is absent. A "task_id" of the wrong type gives
  // "unknown" even if "example_id" holds good text.
  const std::string task =
      text_or_unknown(find(row, "task_id") ? find(row, "task_id") : find(row, "example_id"));
  const double reward = reward_of(row);
  // This is not the "success_status" that the export order looks at; it only fills the document's
  // own status, with "completed" when it is missing or not a string.
  const Json* status = find(row, "status");
  char index[32];
  std::snprintf(index, sizeof index, "%04zu", position);
  // The position keeps apart rows that share candidate and task. Candidate "c1", task "t9" at
  // position 7 gives "gepa-c1-t9-0007"; positions above 9999 simply take more digits.
  const std::string trace_id = "gepa-" + candidate + "-" + task + "-" + index;
  const std::string span_id = trace_id + "-span-0001";
  const Json* usage = find(row, "usage");

  // Collects the row's result members, null where absent, plus the numeric reward. The span below
  // carries this object as JSON text in the assistant message, not as nested JSON.
  Json outcome = Json::object();
  for (std::string_view key :
       {"expected", "failure", "outcome", "prediction", "rationale_text", "summary", "text"})
    outcome[std::string(key)] = copied(row, key);
  outcome["reward"] = reward;

  Json span{
      {"span_id", span_id},
      {"call_index", 1},
      {"run_id", trace_id},
      {"request",
       {{"messages", Json::array({{{"role", "system"}, {"content", "GEPA search evidence"}},
                                  {{"role", "user"},
                                   {"content", "task=" + task + "; candidate=" + candidate}}})},
        {"provider_hint", "openai_compat"}}},
      {"response",
       {{"message", {{"role", "assistant"}, {"content", platform::write_canonical(outcome)}}},
        {"usage", usage ? *usage : Json::object()}}},
      {"metrics", {{"reward_total", reward}}},
      {"metadata", {{"candidate_id", candidate}, {"task_id", task}}}};
  Json metadata{{"source", "gepa_vorlanix_workflow_export"},
                {"candidate_id", candidate},
                {"task_id", task}};
  // Copied with whatever type it has, and left out altogether when absent, unlike the members that
  // fall back to null.
  if (const Json* stage = find(row, "evaluation_stage")) metadata["evaluation_stage"] = *stage;
  return Json{
      {"schema_version", "tavro_rollout_trace_v4"},
      {"trace_schema_version", 4},
      {"rollout_id", trace_id},
      {"trace_correlation_id", trace_id},
      {"status", status && status->is_string() ? *status : Json("completed")},
      {"spans", Json::array({std::move(span)})},
      {"events", Json::array({{{"type", "lm_call"},
                               {"sequence_index", 1},
                               {"span_id", span_id},
                               {"metadata", {{"candidate_id", candidate}}}}})},
      {"span_count", 1},
      {"summary",
       {{"candidate_id", candidate},
        {"task_id", task},
        {"reward", reward},
        {"outcome_reward", reward},
        {"expected", copied(row, "expected")},
        {"prediction", copied(row, "prediction")}}},
      {"metadata", std::move(metadata)}};
}

}  // namespace

// Returns the number of files written. Input that is not an array, or is empty, gives 0 and no
// error, which annotate takes as "no evidence yet". A failed write ends the export and leaves the
// earlier files in place.
Result<std::size_t> export_gepa_rollouts_to_v4(const Json& rollouts, const fs::path& workspace_dir,
                                               const fs::path& trace_dir) {
  if (!rollouts.is_array() || rollouts.empty()) return std::size_t{0};
  // Positions only: the rows themselves are never copied for the ordering.
  std::vector<std::size_t> order(rollouts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Failed rows come first, then lower rewards, then later positions. Given row 0 succeeded at
  // 0.9, row 1 failed at 0.5, and rows 2 and 3 succeeded at 0.2, the order is 1, 3, 2, 0.
  // Positions differ, so equal rows still have a fixed order and the choice of kept rows is
  // repeatable.
  const auto earlier = [&](std::size_t a, std::size_t b) {
    const bool fa = is_failed(rollouts[a]), fb = is_failed(rollouts[b]);
    if (fa != fb) return fa;
    const double ra = reward_of(rollouts[a]), rb = reward_of(rollouts[b]);
    if (ra < rb) return true;
    if (rb < ra) return false;
    return a > b;
  };
  // Only the first "kept" positions need to be in order, hence the partial sort; rows beyond the
  // cap are not exported.
  const std::size_t kept = std::min(order.size(), kVorlanixMaxExportedTraces);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    earlier);
  for (std::size_t k = 0; k < kept; ++k) {
    const std::size_t position = order[k];
    const Json document = trace_document(rollouts[position], position);
    // Digits and "-" pass through file_stem unchanged, so the position at the end of the id still
    // keeps the names distinct even when other characters collapse to "_".
    const std::string name = file_stem(document.at("rollout_id").get_ref<const std::string&>()) +
                             ".v4.json";
    TAVRO_TRY_VOID(write_text(workspace_dir, trace_dir / name,
                              without_final_newline(platform::write_pretty(document))));
  }
  return kept;
}

}  // namespace tavro_gepa
