// Whether a proposed payload quotes the text of one of the run's training rows, and what the
// configured leakage policy (tightened by the proposal's own hint) makes of a match. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_gepa/executor/payload_map.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/gepa_config.hpp"

namespace tavro_gepa {

struct LeakagePolicy {
  enum class Kind { Forbid, Warn, Allow };
  Kind kind = Kind::Forbid;

  // Trimmed and ASCII lower-cased: "warn"/"warning" warn, "allow"/"off"/"disabled" allow,
  // anything else forbid.
  static LeakagePolicy parse(std::string_view text);
  // A hint can tighten the policy, never loosen it: a hint containing "forbid" or "disallow"
  // (ASCII case-folded, anywhere) makes it forbid.
  LeakagePolicy effective(std::optional<std::string_view> hint) const;
  // "forbid", "warn" or "allow".
  std::string_view name() const;

  bool operator==(const LeakagePolicy&) const = default;
};

struct LeakageExample {
  std::string example_id;  // trimmed, not blank
  std::string text;        // trimmed, not blank
  bool operator==(const LeakageExample&) const = default;
};

struct LeakageMatch {
  std::string example_id;
  std::string span;         // the row's trimmed text, case kept
  std::uint64_t chars = 0;  // Unicode scalar values of the span
  LeakagePolicy policy;
  bool operator==(const LeakageMatch&) const = default;
};

// One example per row object with an id ("example_id", "id", "task_id") and a text ("text",
// "query", "input", "prompt", "utterance", "question", "content"); labels are never read.
std::vector<LeakageExample> leakage_examples_from_rows(std::span<const tavro_optimizer_platform::Json> rows);

// The first example, in row order, whose text (at least `min_span` bytes) occurs in the payload's
// texts joined by line feeds, ASCII case ignored. The policy of the result is left at forbid.
std::optional<LeakageMatch> scan_payload_for_leakage(const PayloadMap& payload,
                                                     std::span<const tavro_optimizer_platform::Json> rows,
                                                     std::uint64_t min_span);

// The hint a proposal carries: metadata "leakage_policy", else "leakage"."policy" (texts only).
std::optional<std::string> producer_leakage_hint(const tavro_optimizer_platform::JsonObject& metadata);

// The scan under the configured policy made effective with the hint; runs whatever the policy.
std::optional<LeakageMatch> leakage_match_for_payload(
    const tavro_optimizer_platform::GepaConfig& gepa, const PayloadMap& payload,
    std::span<const tavro_optimizer_platform::Json> rows, std::optional<std::string_view> hint);

// Sets metadata "leakage" to {"example_id", "span", "chars"}, replacing an earlier entry.
void apply_leakage_evidence(tavro_optimizer_platform::JsonObject& metadata, const LeakageMatch& match);

}  // namespace tavro_gepa
