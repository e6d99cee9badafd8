// The failure summary and the repair hints: the proposer examples split into wins and losses,
// with label and confusion tallies (answer shape buckets when literal targets are forbidden) and
// the parent's confusion clusters. Pure functions; nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavro_gepa/proposer_workspace/evidence_rows.hpp"

namespace tavro_gepa {

// One of the seven answer shape buckets.
std::string answer_value_bucket(std::string_view answer);
// "<bucket> expected -> <bucket> prediction".
std::string abstract_target_confusion_key(std::string_view expected, std::string_view prediction);
// At most 40 {"count", "key"} pairs, by count descending then key ascending.
Json top_count_pairs(std::map<std::string, std::uint64_t> counts);
// (stage, seed, example id), an absent or other than text stage or id as "": views into
// `example`, for as long as it is unchanged.
using ProposerSummarySortKey = std::tuple<std::string_view, std::int64_t, std::string_view>;
ProposerSummarySortKey proposer_summary_sort_key(const Json& example);

// What the failure summary reads of a set of examples, walked in their order: the outcomes by
// candidate id, the label and confusion tallies and the first 80 wins and losses by
// `proposer_summary_sort_key`, their places among the set's wins or losses breaking ties.
// Immutable once made; a candidate's is kept with its rows.
struct FailureTally {
  struct Outcome {
    std::uint64_t rollouts = 0, wins = 0, losses = 0;
    double reward_sum = 0.0;
  };
  struct Entry {
    // The summary's sort key and the example's candidate id, copied out of the example.
    std::string evaluation_stage;
    std::int64_t seed = 0;
    std::string example_id;
    std::string candidate_id;
    std::size_t at = 0;  // among the set's wins or losses
    Json compact;        // `proposer_example_compact`
  };
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;

  std::map<std::string, Outcome, std::less<>> outcomes;
  Counts loss_labels, win_labels, confusions;
  std::uint64_t loss_count = 0, win_count = 0;
  std::vector<Entry> losses, wins;
};
FailureTally failure_tally(const ExampleRows& examples, bool forbid);

Json proposer_failure_summary_read_model(const CodexProposerInput& input,
                                         const ExampleRows& examples);
// The same of an array of examples (none when it is not one).
Json proposer_failure_summary_read_model(const CodexProposerInput& input, const Json& examples);
// The same of the round's examples (`shared_examples_read_model`), shared: a round with a keep
// makes it once with its rows (the files, the prompt and the manifest's warnings read it).
std::shared_ptr<const Json> shared_failure_summary_read_model(const CodexProposerInput& input);
// The top failure lines of a prompt, from the metadata's "top_failures".
std::string prompt_top_failures(const Json& metadata);

struct ProposerConfusionCluster {
  std::string expected_label;
  std::string observed_prediction;
  std::vector<std::string> example_ids;  // at most 8, in the order met
  std::uint64_t count = 0;
  std::set<std::string> candidate_ids;

  Json into_json() &&;
};

Json proposer_reflection_example(const Json& example);
Json proposer_repair_hints_read_model(const CodexProposerInput& input,
                                      const ExampleRows& examples);
// The same of an array of examples (none when it is not one).
Json proposer_repair_hints_read_model(const CodexProposerInput& input, const Json& examples);
// The same of the round's examples (`shared_examples_read_model`). The hints read only the
// parent's rows, so a round with a keep walks its parent candidates' rows alone, in the order
// the examples hold them, where a lookup in every row of the run found them.
Json round_repair_hints_read_model(const CodexProposerInput& input);

}  // namespace tavro_gepa
