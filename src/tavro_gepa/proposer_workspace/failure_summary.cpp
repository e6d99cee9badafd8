/*
 * Condenses example rows into two JSON documents: a summary of wins and losses across candidates,
 * and repair hints drawn from the parent's rows alone. A tally counts a set of rows in one pass
 * and keeps the first entries of each side, and the summary is laid out from it. For a round with
 * kept rows, tallies are made per candidate and merged, with a tally of the whole round as the
 * fallback. Under the forbid policy, labels and confusions are grouped by answer shape instead of
 * exact text. Example lists are cut after a fixed ordering, while the win and loss counts include
 * the rows beyond the cut.
 */
#include "tavro_gepa/proposer_workspace/failure_summary.hpp"

#include <algorithm>
#include <optional>

#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/kept_evidence.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using namespace workspace_json;

namespace {

// The first two instructions go with the failure summary and the next two with the repair hints;
// in each pair the second is used under the forbid policy, so its wording has to match the
// bucketing done there.
constexpr std::string_view kInstructionA =
    "Use this file first. It is a flat, jq-friendly view of reflection evidence with text, "
    "expected output, prediction, and reward for wins/losses.";
constexpr std::string_view kInstructionB =
    "Use this file first. The container task policy forbids literal training-target mappings: "
    "label_confusions are bucketed by output shape. Do not convert exact expected outputs or "
    "predictions from rollout evidence into prompt mappings.";
constexpr std::string_view kInstructionC =
    "Use this after proposer_failure_summary. It is a reflection guide that highlights common "
    "confusions and guard wins. Use concrete examples only when the task_info/program policy says "
    "they are valid for this output space.";
constexpr std::string_view kInstructionD =
    "Use this after proposer_failure_summary. The task policy forbids literal training-target "
    "mappings: use rollout evidence to infer general rules, but do not lift observed exact "
    "targets into prompt tables.";
constexpr std::string_view kReflectionPrompt =
    "Diagnose and fix the confusion. First infer the task/output space from task_info and traces. "
    "Use concrete tables only for tasks where literal mappings are valid; otherwise write general "
    "procedures instead of target memorization.";
constexpr std::string_view kTextPolicy =
    "Full text is in proposer_examples.json. Follow state/proposal_request.json."
    "literal_example_policy before quoting or mapping examples inside candidate prompts.";

bool forbid_mode(const CodexProposerInput& input) {
  // Only the exact word "forbid" switches the mode; any other policy value leaves the exact labels
  // in place.
  return literal_training_target_policy(input.program) == "forbid";
}

Json target_modules(const CodexProposerInput& input) {
  return Json(input.config.candidate.target_modules);
}

// Unicode white space runs split words; decoding errors count as ordinary characters.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xE2 shifted right by four is 0xe, so three bytes.
    // A byte that can start no sequence counts as one character of its own.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside the text.
    if (i + len > text.size()) len = 1;
    // The mask strips the length bits of the lead byte, and each further byte adds six bits. For
    // E2 86 92, the mask 0x0f leaves 2, the next byte makes it 0x86 and the last one 0x2192.
    char32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Upper-case letters: ASCII and the common Latin, Greek and Cyrillic capitals.
bool upper_case(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  // 0xd7 is the multiplication sign, which sits among the Latin-1 capitals.
  if ((c >= 0xc0 && c <= 0xde && c != 0xd7)) return true;
  if (c >= 0x100 && c <= 0x17f) return c % 2 == 0 && c != 0x138;
  if (c >= 0x391 && c <= 0x3ab && c != 0x3a2) return true;
  if (c >= 0x400 && c <= 0x42f) return true;
  return false;
}

bool is_win(const Json& example) {
  const auto reward = number_of(member(example, "reward"));
  // A missing or non-numeric reward is a loss. failure_tally draws the line at the same 1.0, and
  // the two must agree or the summary and the repair hints would sort a row to different sides.
  return reward && *reward >= 1.0;
}

// A row and its place in the order of `proposer_summary_sort_key`, equal keys in the rows'
// order.
struct KeyedRow {
  // The key is made from text read in place in the row, so the row must stay alive and unchanged
  // while this is in use.
  ProposerSummarySortKey key;
  std::size_t at = 0;
  const Json* row = nullptr;
};

// Puts the first `limit` of `keyed` in key order first and gives how many that is. A round's
// summary reads every example of the run and keeps the first 80 of each side, so only those
// are ordered.
std::size_t sort_first(std::vector<KeyedRow>& keyed, std::size_t limit) {
  const std::size_t kept = std::min(limit, keyed.size());
  // The place breaks ties, so the first `kept` are those a stable sort puts first.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kept), keyed.end(),
                    [](const KeyedRow& a, const KeyedRow& b) {
                      // With keys b, a, a at places 0, 1, 2 and a limit of 2, the rows at places 1
                      // and 2 come first, in that order. Comparing keys alone would leave the
                      // order of the two equal ones open. What lies behind the kept part is in no
                      // particular order.
                      return std::tie(a.key, a.at) < std::tie(b.key, b.at);
                    });
  return kept;
}

// The first `limit` of `keyed` in key order, each made by `make`, which copies the key's
// members as they are (null where absent, which keys as absent does).
template <typename Make>
Json first_by_key(std::vector<KeyedRow>& keyed, std::size_t limit, Make&& make) {
  const std::size_t kept = sort_first(keyed, limit);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(make(*keyed[i].row));
  return out;
}

// The same of `rows`, each row's key read once, in place.
template <typename Make>
Json first_by_summary_key(const std::vector<const Json*>& rows, std::size_t limit, Make&& make) {
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  // The size is read before the row is added, so it is the row's own index and serves as its
  // place.
  for (const Json* row : rows)
    keyed.push_back({proposer_summary_sort_key(*row), keyed.size(), row});
  return first_by_key(keyed, limit, std::forward<Make>(make));
}

// The members of an example that the summary reads, null where absent. A round's summary reads
// them of every example the run holds; an object's members are walked once for all seven, where
// a lookup of each walked its tree seven times.
struct SummaryMembers {
  const Json* candidate_id = nullptr;
  const Json* evaluation_stage = nullptr;
  const Json* example_id = nullptr;
  const Json* expected = nullptr;
  const Json* prediction = nullptr;
  const Json* reward = nullptr;
  const Json* seed = nullptr;
};

SummaryMembers summary_members(const Json& example) {
  SummaryMembers m;
  if (!example.is_object()) return m;
  for (const auto& [name, value] : example.get_ref<const Json::object_t&>()) {
    const std::string_view key = name;
    // Switching on the length means a member name is compared with at most two candidates. A new
    // member needs a case for its exact length, and one of ten letters has to join the two already
    // there.
    switch (key.size()) {
      case 4: if (key == "seed") m.seed = &value; break;
      case 6: if (key == "reward") m.reward = &value; break;
      case 8: if (key == "expected") m.expected = &value; break;
      case 10:
        if (key == "example_id") m.example_id = &value;
        else if (key == "prediction") m.prediction = &value;
        break;
      case 12: if (key == "candidate_id") m.candidate_id = &value; break;
      case 16: if (key == "evaluation_stage") m.evaluation_stage = &value; break;
      default: break;
    }
  }
  return m;
}

// The text of `value` in place when it is one, else `fallback`.
std::string_view text_view_or(const Json* value, std::string_view fallback) {
  return value != nullptr && value->is_string()
             ? std::string_view(value->get_ref<const std::string&>())
             : fallback;
}

// The entry of `key`, made on its first use; the key is copied only then.
template <typename Map>
typename Map::mapped_type& entry(Map& map, std::string_view key) {
  // The lookup takes the view directly, so the map's comparison must accept one without building a
  // string.
  auto found = map.find(key);
  if (found == map.end()) found = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return found->second;
}

Json top_label_pairs(const FailureTally::Counts& counts) {
  // top_count_pairs takes a plain string map, hence the copy into one. Its key order decides
  // between equal counts.
  return top_count_pairs(std::map<std::string, std::uint64_t>(counts.begin(), counts.end()));
}

// The wins and the losses a summary lists.
constexpr std::size_t kSummaryExamples = 80;

Json entries_json(const std::vector<const FailureTally::Entry*>& entries) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (const FailureTally::Entry* e : entries) out.push_back(e->compact);
  return out;
}

Json failure_summary_of(const CodexProposerInput& input, const FailureTally& tally,
                        const std::vector<const FailureTally::Entry*>& losses,
                        const std::vector<const FailureTally::Entry*>& wins) {
  // The totals and label counts come from the tally and take in the rows that were cut, whereas
  // `losses` and `wins` are the shortened lists. A summary can therefore report a loss_count of
  // 200 beside 80 listed losses.
  const bool forbid = forbid_mode(input);
  Json outcomes = Json::array();
  for (const auto& [id, s] : tally.outcomes) {
    // The guard avoids a division by zero for an outcome without rollouts, which averages 0.
    const double average = s.rollouts == 0 ? 0.0 : s.reward_sum / static_cast<double>(s.rollouts);
    outcomes.push_back(Json{{"average_reward", platform::finite_or_null(average)},
                            {"candidate_id", id},
                            {"losses", s.losses},
                            {"rollouts", s.rollouts},
                            {"wins", s.wins}});
  }
  return Json{{"candidate_outcomes", std::move(outcomes)},
              {"instructions", std::string(forbid ? kInstructionB : kInstructionA)},
              {"label_confusions", top_label_pairs(tally.confusions)},
              {"literal_example_policy", proposer_literal_policy_json(input.program)},
              {"loss_count", tally.loss_count},
              {"loss_labels", top_label_pairs(tally.loss_labels)},
              {"losses", entries_json(losses)},
              {"parent_candidate_id", input.parent_candidate_id},
              {"schema_version", "gepa_proposer_failure_summary.v1"},
              {"target_modules", target_modules(input)},
              {"win_count", tally.win_count},
              {"win_labels", top_label_pairs(tally.win_labels)},
              {"wins", entries_json(wins)}};
}

// The pointers refer to the elements of `in`, which must outlive them and not grow meanwhile.
std::vector<const FailureTally::Entry*> entry_pointers(const std::vector<FailureTally::Entry>& in) {
  std::vector<const FailureTally::Entry*> out;
  out.reserve(in.size());
  for (const FailureTally::Entry& e : in) out.push_back(&e);
  return out;
}

Json failure_summary_of(const CodexProposerInput& input, const FailureTally& tally) {
  return failure_summary_of(input, tally, entry_pointers(tally.losses),
                            entry_pointers(tally.wins));
}

// The tallies of several candidates' rows summed, with their first wins and losses: what the
// tally of the round's examples, which hold each candidate's rows sorted by candidate id first,
// would be. That holds while no candidate id is tallied by two of them (two candidates' rows
// naming the same id would interleave, and so would their reward sums); none then.
struct MergedTally {
  FailureTally sums;  // but for its wins and losses
  std::vector<const FailureTally::Entry*> losses, wins;
};

// Adds up the counts and picks the first entries anew from those the tallies kept. The result
// points into the tallies, so the caller must hold them until the summary is laid out.
std::optional<MergedTally> merged_tally(
    const std::vector<std::shared_ptr<const FailureTally>>& tallies) {
  MergedTally merged;
  FailureTally& sums = merged.sums;
  auto add = [](FailureTally::Counts& into, const FailureTally::Counts& from) {
    for (const auto& [key, count] : from) entry(into, key) += count;
  };
  struct Placed {
    const FailureTally::Entry* entry;
    std::size_t tally;
  };
  std::vector<Placed> losses, wins;
  for (std::size_t t = 0; t < tallies.size(); ++t) {
    const FailureTally& tally = *tallies[t];
    // An outcome is taken over whole, never added to another, so its floating-point reward sum
    // keeps the rounding of one summing order. A second tally with the same id ends the merge, and
    // the caller then tallies the round's rows directly.
    for (const auto& [id, outcome] : tally.outcomes)
      if (!sums.outcomes.emplace(id, outcome).second) return std::nullopt;
    add(sums.loss_labels, tally.loss_labels);
    add(sums.win_labels, tally.win_labels);
    add(sums.confusions, tally.confusions);
    sums.loss_count += tally.loss_count;
    sums.win_count += tally.win_count;
    // The entries a tally has already cut cannot be missed: a loss among the first 80 overall is
    // also among the first 80 of its own candidate. Three candidates with 80 kept losses each give
    // 240 to choose from.
    for (const auto& e : tally.losses) losses.push_back({&e, t});
    for (const auto& e : tally.wins) wins.push_back({&e, t});
  }
  // The round's order: the summary key, then the examples' order, which is the candidate id
  // (no two tallies share one) and the place within the candidate's rows.
  auto first = [](std::vector<Placed>& placed, std::vector<const FailureTally::Entry*>& out) {
    const std::size_t kept = std::min(kSummaryExamples, placed.size());
    // The tuple holds references, one of them to the tally index inside `p` itself, so `p` has to
    // be taken by reference; a copy would be gone before the comparison.
    auto key = [](const Placed& p) {
      const FailureTally::Entry& e = *p.entry;
      // Equal stage, seed and example id are settled by candidate id, so "c1" comes before "c2"
      // for the same example. Changing this order without changing the one used by failure_tally
      // would make merged and direct summaries differ.
      return std::tie(e.evaluation_stage, e.seed, e.example_id, e.candidate_id, p.tally, e.at);
    };
    std::partial_sort(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(kept),
                      placed.end(),
                      [&](const Placed& a, const Placed& b) { return key(a) < key(b); });
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) out.push_back(placed[i].entry);
  };
  first(losses, merged.losses);
  first(wins, merged.wins);
  return merged;
}

}  // namespace

// Sorts an answer into one of a few shapes without giving away its text. The tests run from
// specific to general and the first match wins: "May 4" is a date/number answer because of the
// digit, although it also starts with a capital.
std::string answer_value_bucket(std::string_view answer) {
  const std::vector<char32_t> cps = code_points(answer);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && unicode_space(cps[begin])) ++begin;
  while (end > begin && unicode_space(cps[end - 1])) --end;
  // Empty text and text of white space alone end here, which also lets the later tests rely on a
  // first character.
  if (begin == end) return "empty answer";
  std::string trimmed;
  // Keeps one byte per character. Anything outside ASCII becomes a filler byte that is neither a
  // digit nor a letter, so the yes/no and digit tests below see ASCII only.
  for (std::size_t i = begin; i < end; ++i)
    if (cps[i] < 0x80) trimmed.push_back(static_cast<char>(cps[i]));
    else trimmed.push_back('\x80');
  const std::string lower = platform::ascii_lower(trimmed);
  // The whole trimmed answer must match: " Yes " does, "no idea" does not.
  if (lower == "yes" || lower == "no") return "yes/no answer";
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "date/number answer";
  // Counts the starts of words, that is, characters that are not white space and follow white
  // space or the beginning, so runs of spaces add nothing.
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = begin; i < end; ++i) {
    const bool space = unicode_space(cps[i]);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // Length is tested before the capital, so a sentence of eight or more words is a clause even
  // when it starts with one. Below that a capital decides first: "The cat sat down" is a title,
  // "the cat sat down" a clause of four words.
  if (words >= 8) return "long clause answer";
  if (upper_case(cps[begin])) return "proper-name/title answer";
  if (words >= 4) return "clause answer";
  return "short phrase/category answer";
}

std::string abstract_target_confusion_key(std::string_view expected, std::string_view prediction) {
  // For "Yes" and "Paris" the key reads "yes/no answer expected -> proper-name/title answer
  // prediction", so neither text shows up in it.
  return answer_value_bucket(expected) + " expected -> " + answer_value_bucket(prediction) +
         " prediction";
}

Json top_count_pairs(std::map<std::string, std::uint64_t> counts) {
  std::vector<std::pair<std::string, std::uint64_t>> entries(counts.begin(), counts.end());
  // The entries arrive in key order from the map and the stable sort keeps that order among equal
  // counts: a=2, b=5, c=2 comes out as b, a, c. Only the first 40 are written.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < 40; ++i)
    out.push_back(Json{{"count", entries[i].second}, {"key", entries[i].first}});
  return out;
}

ProposerSummarySortKey proposer_summary_sort_key(const Json& example) {
  // Missing values and values that are not text both read as empty, so such rows sort ahead of
  // those with a stage or id. The views point into `example`, which must outlive their use.
  auto text = [&](std::string_view key) {
    const Json* value = member(example, key);
    return value != nullptr && value->is_string()
               ? std::string_view(value->get_ref<const std::string&>())
               : std::string_view();
  };
  return {text("evaluation_stage"), seed_of(member(example, "seed")), text("example_id")};
}

// Counts outcomes, labels and confusions in one pass and sets the rows aside by side as pointers.
// Sorting and copying wait until after the loop, so only the rows that are kept pay for a compact
// copy.
FailureTally failure_tally(const ExampleRows& examples, bool forbid) {
  FailureTally tally;
  std::vector<KeyedRow> losses, wins;
  // Both buffers live outside the loop so their storage can be reused. `label` is a view of
  // `bucket` under the forbid policy, so the bucket must stay untouched until the label has been
  // counted.
  std::string bucket;
  std::string confusion;
  for (const Json& example : examples) {
    const SummaryMembers m = summary_members(example);
    // Only an absent or non-text value reads as "unknown"; empty text stays as it is. A score-only
    // row with reward 0 is therefore counted under the confusion " -> ", or as two empty answers
    // when bucketed.
    const std::string_view expected = text_view_or(m.expected, "unknown");
    const std::string_view prediction = text_view_or(m.prediction, "unknown");
    if (forbid) bucket = answer_value_bucket(expected);
    const std::string_view label = forbid ? std::string_view(bucket) : expected;
    // A null reward counts as 0 and so as a loss, and adds nothing to the candidate's sum.
    const double reward = number_of(m.reward).value_or(0.0);
    const KeyedRow keyed{{text_view_or(m.evaluation_stage, ""), seed_of(m.seed),
                          text_view_or(m.example_id, "")},
                         0,
                         &example};
    FailureTally::Outcome& s = entry(tally.outcomes, text_view_or(m.candidate_id, ""));
    s.rollouts += 1;
    s.reward_sum += reward;
    if (reward >= 1.0) {
      s.wins += 1;
      entry(tally.win_labels, label) += 1;
      wins.push_back(keyed);
      // The place is counted among the wins only, as it is among the losses on the other side.
      // That is enough to break ties, since rows of the two sides are not compared with each
      // other.
      wins.back().at = wins.size() - 1;
    } else {
      s.losses += 1;
      entry(tally.loss_labels, label) += 1;
      if (forbid) {
        confusion = abstract_target_confusion_key(expected, prediction);
      } else {
        // Spells the key just as the repair hints do for their clusters, so a confusion goes by
        // the same name in both documents.
        confusion.assign(expected);
        confusion.append(" -> ");
        confusion.append(prediction);
      }
      entry(tally.confusions, confusion) += 1;
      losses.push_back(keyed);
      losses.back().at = losses.size() - 1;
    }
  }
  tally.loss_count = losses.size();
  tally.win_count = wins.size();
  auto first = [](std::vector<KeyedRow>& keyed, std::vector<FailureTally::Entry>& out) {
    const std::size_t kept = sort_first(keyed, kSummaryExamples);
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
      const KeyedRow& row = keyed[i];
      const auto& [stage, seed, example_id] = row.key;
      // The texts are copied out of the row and the compact form is made anew, because a kept
      // entry is used later for merging, apart from the rows it was read from.
      out.push_back({std::string(stage), seed, std::string(example_id),
                     std::string(text_view_or(member(*row.row, "candidate_id"), "")), row.at,
                     proposer_example_compact(*row.row)});
    }
  };
  first(losses, tally.losses);
  first(wins, tally.wins);
  return tally;
}

Json proposer_failure_summary_read_model(const CodexProposerInput& input,
                                         const ExampleRows& examples) {
  return failure_summary_of(input, failure_tally(examples, forbid_mode(input)));
}

Json proposer_failure_summary_read_model(const CodexProposerInput& input, const Json& examples) {
  // The list made here only points into `examples`, which is enough because it is used within this
  // call.
  return proposer_failure_summary_read_model(input, ExampleRows(examples));
}

namespace {

// Kept rows as example rows, stably sorted as the round's examples hold them.
ExampleRows in_example_order(std::vector<const KeptEvidenceRow*> rows) {
  // Only the pointers are sorted, by the key stored with each kept row, so the shared rows are not
  // touched. Rows with equal keys stay in the order they were passed in.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const KeptEvidenceRow* a, const KeptEvidenceRow* b) {
                     return a->sort_key < b->sort_key;
                   });
  ExampleRows examples;
  examples.reserve(rows.size());
  // The list refers to the example row inside the kept row, not to the local pointer vector, so it
  // stays valid after the return as long as the kept rows do.
  for (const KeptEvidenceRow* row : rows) examples.push_back(row->example_row);
  return examples;
}

}  // namespace

std::shared_ptr<const Json> shared_failure_summary_read_model(const CodexProposerInput& input) {
  const std::shared_ptr<const RoundRows> rows = kept_round_rows(input);
  if (!rows)
    return std::make_shared<const Json>(
        proposer_failure_summary_read_model(input, *shared_examples_read_model(input)));
  // Everything but the rows that the summary reads.
  const bool forbid = forbid_mode(input);
  // Anything new that failure_summary_of reads from the input has to join this array, since the
  // key is all that tells two summaries over the same rows apart. The leading name keeps it
  // distinct from other documents derived from the round.
  const std::string key = platform::write_canonical(
      Json::array({"failure_summary", forbid, proposer_literal_policy_json(input.program),
                   input.parent_candidate_id, target_modules(input)}));
  return rows->derived(key, [&] {
    std::vector<std::shared_ptr<const FailureTally>> tallies;
    tallies.reserve(rows->evidence.size());
    // The tally is asked for by policy mode, because the same rows give different labels with and
    // without bucketing. The rows are gathered and sorted only inside the callback.
    for (const auto& evidence : rows->evidence)
      tallies.push_back(evidence->failure_tally(forbid, [&] {
        // The candidate's rows in the order the round's examples hold them.
        std::vector<const KeptEvidenceRow*> rows;
        rows.reserve(evidence->rows.size());
        for (const auto& row : evidence->rows) rows.push_back(row.get());
        return failure_tally(in_example_order(std::move(rows)), forbid);
      }));
    if (const auto merged = merged_tally(tallies))
      return failure_summary_of(input, merged->sums, merged->losses, merged->wins);
    // Reached when two tallies name the same candidate id; the round's sorted rows are then
    // tallied in one go, so their reward sums are added up in the right order.
    return proposer_failure_summary_read_model(input, rows->example_rows);
  });
}

std::string prompt_top_failures(const Json& metadata) {
  const Json* failures = member(metadata, "top_failures");
  if (failures == nullptr || !failures->is_array() || failures->empty())
    return "         - none observed yet";
  std::string out;
  // Lists at most three failures, in the order given. An entry with the key "a -> b" and the count
  // 4 becomes "- a -> b: 4" after the indent; a missing key reads "unknown", and a count that is
  // not an unsigned integer reads 0.
  for (std::size_t i = 0; i < failures->size() && i < 3; ++i) {
    const Json& entry = (*failures)[i];
    const Json* count = member(entry, "count");
    const std::uint64_t n = count && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
    // The line break goes between entries, so the text does not end with one.
    if (i > 0) out.push_back('\n');
    out += "         - " + text_or(member(entry, "key"), "unknown") + ": " + std::to_string(n);
  }
  return out;
}

Json ProposerConfusionCluster::into_json() && {
  // Callable on an expiring cluster only, since its texts and example ids are moved out. The
  // candidate ids come from a set and are copied into an array.
  return Json{{"candidate_ids", Json(std::vector<std::string>(candidate_ids.begin(),
                                                              candidate_ids.end()))},
              {"count", count},
              {"example_ids", Json(std::move(example_ids))},
              {"expected_label", std::move(expected_label)},
              {"observed_prediction", std::move(observed_prediction)},
              {"reflection_prompt", std::string(kReflectionPrompt)}};
}

Json proposer_reflection_example(const Json& example) {
  static constexpr std::string_view kNullDefault[] = {
      "candidate_id", "candidate_status", "evaluation_stage", "example_id", "seed", "reward",
      "expected",     "prediction",       "policy_model",     "objective_rationale"};
  Json out = Json::object();
  // Missing members get the default their readers expect: null for these, false for "is_parent"
  // and an empty array for the references. The example's text is not copied; the note under
  // "text_policy" says where to find it.
  for (std::string_view key : kNullDefault) {
    const Json* value = member(example, key);
    out[std::string(key)] = value ? *value : Json(nullptr);
  }
  const Json* parent = member(example, "is_parent");
  out["is_parent"] = parent ? *parent : Json(false);
  for (std::string_view key : {"artifact_refs", "trace_refs"}) {
    const Json* value = member(example, key);
    out[std::string(key)] = value ? *value : Json::array();
  }
  out["text_policy"] = std::string(kTextPolicy);
  return out;
}

// Splits the parent's rows into wins and losses, groups the losses by confusion and lists the
// biggest groups next to sample rows of both sides. Rows of other candidates have no influence on
// the result.
Json proposer_repair_hints_read_model(const CodexProposerInput& input,
                                      const ExampleRows& examples) {
  const bool forbid = forbid_mode(input);
  std::map<std::string, ProposerConfusionCluster> clusters;
  std::vector<const Json*> losses, wins;
  for (const Json& example : examples) {
    const Json* parent = member(example, "is_parent");
    // Only a JSON true counts; a row without the member, or with 1 or "true" in it, is skipped.
    if (parent == nullptr || *parent != Json(true)) continue;
    if (is_win(example)) {
      wins.push_back(&example);
      continue;
    }
    const std::string expected = text_or(member(example, "expected"), "unknown");
    const std::string prediction = text_or(member(example, "prediction"), "unknown");
    const std::string key = forbid ? abstract_target_confusion_key(expected, prediction)
                                   : expected + " -> " + prediction;
    auto [it, inserted] = clusters.try_emplace(key);
    ProposerConfusionCluster& cluster = it->second;
    // The labels are set when the cluster is first made. Under the forbid policy they are buckets
    // as well, so the exact answers do not enter the cluster's labels.
    if (inserted) {
      cluster.expected_label = forbid ? answer_value_bucket(expected) : expected;
      cluster.observed_prediction = forbid ? answer_value_bucket(prediction) : prediction;
    }
    cluster.count += 1;
    // The ids stop at eight while the count goes on: twelve losses give a count of 12 with eight
    // ids. An example id met twice is listed twice, unlike the candidate ids, which go into a set.
    if (const Json* id = member(example, "example_id"); id && id->is_string() &&
                                                        cluster.example_ids.size() < 8)
      cluster.example_ids.push_back(id->get<std::string>());
    if (const Json* id = member(example, "candidate_id"); id && id->is_string())
      cluster.candidate_ids.insert(id->get<std::string>());
    losses.push_back(&example);
  }
  std::vector<ProposerConfusionCluster> ordered;
  for (auto& [key, cluster] : clusters) ordered.push_back(std::move(cluster));
  // The largest clusters come first, and the labels settle equal counts, so the cut at 40 below
  // falls on the same clusters for the same rows.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.expected_label != b.expected_label) return a.expected_label < b.expected_label;
    return a.observed_prediction < b.observed_prediction;
  });
  Json cluster_json = Json::array();
  for (std::size_t i = 0; i < ordered.size() && i < 40; ++i)
    cluster_json.push_back(std::move(ordered[i]).into_json());
  // Only the second and third entries depend on the policy; the rest is the same in both modes.
  Json guidance = Json::array({
      "Preserve the program's hard output contract (e.g. exact label format), but feel free to "
      "change everything else.",
      forbid ? "Turn repeated confusions into general task procedures. Do not add literal train "
               "target mappings."
             : "Turn repeated confusions into explicit fixes: rules, output-disambiguation "
               "tables, or input\u2192output few-shot pairs \u2014 whichever is most direct and "
               "task-valid.",
      forbid ? "If examples are useful, make them abstract or synthetic examples rather than "
               "copied train input-target pairs."
             : "You may quote, paraphrase, or summarize training inputs as illustrative examples "
               "when that is the clearest way to teach a distinction.",
      "At most one proposal may be conservative. The remaining proposals should be very "
      "ambitious, high-variance, task-specific changes that could plausibly produce "
      "substantially better task performance than the parent.",
      "Shoot for large wins; mild polish and safe clarifications are wasted unless used as the "
      "single conservative control.",
      "Do not spend proposals on output-contract polish unless the dominant failures are "
      "output-format failures. Target the top confusion clusters directly.",
      "Make proposals meaningfully distinct from each other and from the parent \u2014 "
      "paraphrases of the seed are wasted budget.",
  });
  // These samples are ordered by the summary key, not by cluster, and capped at 24 wins and 40
  // losses. A listed cluster may therefore have none of its losses among them.
  return Json{{"guard_win_examples", first_by_summary_key(wins, 24, proposer_reflection_example)},
              {"instructions", std::string(forbid ? kInstructionD : kInstructionC)},
              {"label_confusion_clusters", std::move(cluster_json)},
              {"literal_example_policy", proposer_literal_policy_json(input.program)},
              {"parent_candidate_id", input.parent_candidate_id},
              {"parent_loss_examples",
               first_by_summary_key(losses, 40, proposer_reflection_example)},
              {"proposal_guidance", std::move(guidance)},
              {"schema_version", "gepa_proposer_repair_hints.v1"},
              {"target_modules", target_modules(input)}};
}

Json proposer_repair_hints_read_model(const CodexProposerInput& input, const Json& examples) {
  return proposer_repair_hints_read_model(input, ExampleRows(examples));
}

Json round_repair_hints_read_model(const CodexProposerInput& input) {
  const std::shared_ptr<const RoundRows> rows = kept_round_rows(input);
  // Without kept rows the round's full example list is passed on, and the parent test in the
  // reader does the selecting.
  if (!rows) return proposer_repair_hints_read_model(input, *shared_examples_read_model(input));
  // A row says it is the parent's exactly when it is one of a parent candidate's rows, and the
  // examples are those rows stably sorted, so these rows sorted alike are the ones they hold,
  // in the same order.
  std::vector<const KeptEvidenceRow*> parent_rows;
  for (const auto& evidence : rows->evidence)
    if (evidence->is_parent)
      for (const auto& row : evidence->rows) parent_rows.push_back(row.get());
  // The rows of several parent entries are pooled first and sorted together; sorting them one by
  // one would not give the round's order.
  return proposer_repair_hints_read_model(input, in_example_order(std::move(parent_rows)));
}

}  // namespace tavro_gepa
