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

}  // namespace tavro_gepa
