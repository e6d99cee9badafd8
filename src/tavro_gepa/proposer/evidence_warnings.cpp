#include "tavro_gepa/proposer/evidence_warnings.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>

#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa::codex_app_server {
namespace {

namespace platform = tavro_optimizer_platform;

constexpr std::array<std::string_view, 6> kRequiredReviewedFiles = {
    "state/proposer_metadata.json",     "state/proposer_failure_summary.json",
    "state/proposer_repair_hints.json", "state/proposer_examples.json",
    "state/parent_payload.json",        "state/reflective_frames.json"};

const Json* evidence_of(const Json& manifest) {
  if (!manifest.is_object()) return nullptr;
  auto it = manifest.find("evidence");
  return it != manifest.end() && it->is_object() ? &*it : nullptr;
}

std::set<std::string> string_elements(const Json* evidence, std::string_view key) {
  std::set<std::string> out;
  if (evidence == nullptr) return out;
  auto it = evidence->find(key);
  if (it == evidence->end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

const std::string* string_member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string example_id_of(const Json& row) {
  const std::string* id = string_member(row, "example_id");
  return id ? *id : std::string();
}

bool is_winning(const Json& row) {
  auto it = row.find("reward");
  if (it == row.end() || !it->is_number()) return false;
  const double reward = it->get<double>();
  return !std::isnan(reward) && reward >= 1.0;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

void check_reviewed_files(const Json* evidence, std::vector<std::string>& out) {
  const auto reviewed = string_elements(evidence, "reviewed_files");
  for (std::string_view file : kRequiredReviewedFiles) {
    if (!reviewed.contains(std::string(file))) {
      out.push_back("evidence reviewed_files did not include " + std::string(file));
    }
  }
}

void check_cited_examples(const Json* evidence, const ExampleRows& examples,
                          std::vector<std::string>& out) {
  const auto cited = string_elements(evidence, "example_ids_used");
  bool any_losing = false, losing_cited = false, any_winning = false, winning_cited = false;
  for (const Json& row : examples) {
    const std::string* id = string_member(row, "example_id");
    if (id == nullptr) continue;
    const bool is_cited = cited.contains(*id);
    if (is_winning(row)) {
      any_winning = true;
      winning_cited |= is_cited;
    } else {
      any_losing = true;
      losing_cited |= is_cited;
    }
    // Nothing further changes what it says: both kinds are cited, or both are seen and no row
    // can be cited (the rows are every rollout of the run, so this ends the walk early).
    if (winning_cited && losing_cited) break;
    if (cited.empty() && any_winning && any_losing) break;
  }
  if (any_losing && !losing_cited) {
    out.emplace_back("evidence example_ids_used did not cite any losing rollout examples");
  }
  if (any_winning && !winning_cited) {
    out.emplace_back("evidence example_ids_used did not cite any winning rollout examples");
  }
}

void check_dominant_label(const Json& failure_summary, const std::string& evidence_text,
                          const std::string& proposals_text, std::vector<std::string>& out) {
  if (!failure_summary.is_object()) return;
  auto confusions = failure_summary.find("label_confusions");
  if (confusions == failure_summary.end() || !confusions->is_array() || confusions->empty()) {
    return;
  }
  const std::string* key = string_member(confusions->front(), "key");
  if (key == nullptr) return;
  const std::string label(platform::trim_white_space(key->substr(0, key->find(" -> "))));
  if (label == "unknown") return;
  const std::string lowered = platform::ascii_lower(label);
  if (contains(evidence_text, lowered) || contains(proposals_text, lowered)) return;
  out.push_back("proposal did not mention dominant failure label " + platform::quoted_value(label));
}

// The texts a walk over the rows has already matched and found unquoted. The rows are every
// rollout of the run, so the same example's text (and the same label) comes back once per
// candidate: whether the proposals quote it depends on the text alone, so each distinct text is
// matched once, and the first row that is quoted is still the one named. The views are into the
// rows, which the caller keeps unchanged for the call.
class SeenTexts {
 public:
  // Whether `text` is new to the walk (and now noted).
  bool first_time(std::string_view text) { return seen_.insert(text).second; }

 private:
  std::unordered_set<std::string_view> seen_;
};

// The round's examples in their order, as a walk over the string members of a group: each
// row's members in the group's order. With the round's kept rows, each candidate's distinct
// texts are walked (`KeptCandidateEvidence::first_member_texts`) where every row would be
// read again: a text a candidate repeats has been seen by then, so the walk meets the same
// texts first, at the same rows.
class ExampleTexts {
 public:
  ExampleTexts(const ExampleRows& examples, const RoundRows* kept)
      : examples_(examples),
        kept_(kept != nullptr && kept->candidate_order && &kept->example_rows == &examples
                  ? kept
                  : nullptr) {}

  // Calls `visit(text, row, member)` for each text in the walk's order until it returns true.
  template <typename Visit>
  void walk(std::span<const std::string_view> group, Visit&& visit) const {
    if (kept_ != nullptr) {
      for (const std::uint32_t c : *kept_->candidate_order) {
        const KeptCandidateEvidence& candidate = *kept_->evidence[c];
        for (const FirstMemberTexts::Text& t : candidate.first_member_texts(group)->texts)
          if (visit(std::string_view(t.text), candidate.rows[t.row]->example_row, t.member))
            return;
      }
      return;
    }
    for (const Json& row : examples_)
      for (std::size_t m = 0; m < group.size(); ++m)
        if (const std::string* text = string_member(row, group[m]))
          if (visit(std::string_view(*text), row, m)) return;
  }

 private:
  const ExampleRows& examples_;
  const RoundRows* kept_;
};

// Whether the proposals quote an example text. Lower-casing keeps a text's length and its
// white space, so a text's trimmed length is that of its lowered form: a text too short to
// count is never lowered.
bool quotes_text(std::string_view text, const std::string& proposals_text) {
  const std::string_view trimmed = platform::trim_white_space(text);
  return trimmed.size() >= 32 && contains(proposals_text, platform::ascii_lower(trimmed));
}

// Whether the proposals quote a target literal.
bool quotes_literal(std::string_view value, const std::string& proposals_text) {
  static const std::set<std::string> kIgnored = {"none", "true", "false", "unknown"};
  const std::string_view trimmed = platform::trim_white_space(value);
  if (trimmed.size() < 4 || trimmed.size() > 96) return false;
  const std::string candidate = platform::ascii_lower(trimmed);
  return !kIgnored.contains(candidate) && contains(proposals_text, candidate);
}

// Training data the proposals quote: the first row whose example text they hold, then (when the
// policy forbids literal targets) the first row whose target literal they hold, its "expected"
// looked at before its "prediction". A literal's verdict does not depend on which member holds
// it, so both members share what was seen.
void check_quoted_training(const ExampleTexts& examples, const std::string& proposals_text,
                           bool literals_forbidden, std::vector<std::string>& out) {
  constexpr std::string_view kText[] = {"text"};
  constexpr std::string_view kLiterals[] = {"expected", "prediction"};
  const Json* quoting_row = nullptr;
  SeenTexts texts;
  examples.walk(kText, [&](std::string_view text, const Json& row, std::size_t) {
    if (!texts.first_time(text) || !quotes_text(text, proposals_text)) return false;
    quoting_row = &row;
    return true;
  });
  const Json* literal_row = nullptr;
  std::string_view literal_member;
  if (literals_forbidden) {
    SeenTexts literals;
    examples.walk(kLiterals, [&](std::string_view value, const Json& row, std::size_t member) {
      if (!literals.first_time(value) || !quotes_literal(value, proposals_text)) return false;
      literal_row = &row;
      literal_member = kLiterals[member];
      return true;
    });
  }
  if (quoting_row != nullptr)
    out.push_back("proposal appears to quote training example text from " +
                  example_id_of(*quoting_row) +
                  "; GEPA candidates should generalize rather than memorize exact queries");
  if (literal_row != nullptr)
    out.push_back("proposal appears to quote " + std::string(literal_member) +
                  " target literal from " + example_id_of(*literal_row) +
                  " despite task policy forbidding literal training-target mappings");
}

}  // namespace

std::vector<std::string> manifest_evidence_warnings(const CodexProposerInput& input,
                                                    const Json& manifest, const Json& proposals) {
  std::vector<std::string> warnings;
  const Json* evidence = evidence_of(manifest);
  // The same read models the workspace holds, built again from the round's input.
  const std::shared_ptr<const ExampleRows> examples_held = shared_examples_read_model(input);
  const ExampleRows& examples = *examples_held;
  const std::shared_ptr<const Json> failure_summary_held = shared_failure_summary_read_model(input);
  const Json& failure_summary = *failure_summary_held;
  // Matched against compact JSON, so quotes and backslashes match in their escaped form.
  const std::string evidence_text =
      evidence ? platform::ascii_lower(platform::write_canonical(*evidence)) : std::string();
  const std::string proposals_text = platform::ascii_lower(platform::write_canonical(proposals));

  check_reviewed_files(evidence, warnings);
  check_cited_examples(evidence, examples, warnings);
  check_dominant_label(failure_summary, evidence_text, proposals_text, warnings);
  const std::shared_ptr<const RoundRows> kept = kept_round_rows(input);
  check_quoted_training(ExampleTexts(examples, kept.get()), proposals_text,
                        literal_training_target_policy(input.program) == "forbid", warnings);
  return warnings;
}

}  // namespace tavro_gepa::codex_app_server
