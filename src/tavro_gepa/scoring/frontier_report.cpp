/*
 * Builds two JSON values from candidate records: a snapshot of the frontier, and the object that
 * describes how a finished run chose its candidate. The snapshot takes its members from
 * frontier_members, reduces each member's training scores to a TrainEvidence, and splits the
 * training ids into solved and missing ones. Those lists then feed the unions and percentages of
 * the coverage block, and the best candidate's evidence serves as the yardstick for wins and
 * losses. The overlay only reshapes its inputs for the platform's selection_authority_value and
 * adds one key. Nothing is kept between calls.
 */
#include "tavro_gepa/scoring/frontier_report.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "tavro_gepa/scoring/frontier.hpp"
#include "tavro_gepa/scoring/score_comparison.hpp"
#include "tavro_gepa/scoring/score_vectors.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
namespace artifacts = tavro_optimizer_platform::artifacts;
using platform::finite_or_null;

constexpr std::string_view kSolved = "solved_reward_positive";

// A total of 0 gives 0.0, so an empty training split never puts a NaN from 0/0 into the report.
// For example, 3 of 4 gives 75.0.
double percent(std::size_t count, std::size_t total) {
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// What a candidate's training scores say: solved and evaluated task ids, and the last reward of
// each example (all of them, and the positive ones).
struct TrainEvidence {
  // One reward above 0 is enough, and other scores of the same task cannot take it out again:
  // rewards 0.4 and then 0.0 leave the task solved. A reward of exactly 0 does not count.
  std::set<std::string> solved_tasks;
  // Takes the task of every training score, without checking that a train row names it.
  std::set<std::string> evaluated_tasks;
  std::map<std::string, double> rewards;
  std::map<std::string, double> solved;

  // The two maps are filled by the score vector helpers; the loop adds the task sets, which are
  // keyed by task_id and not by example.
  explicit TrainEvidence(const CandidateRecord& c)
      : rewards(scores_by_example(c.train_scores)), solved(solved_examples(c.train_scores)) {
    for (const RolloutScore& score : c.train_scores) {
      evaluated_tasks.insert(score.task_id);
      if (score.reward > 0.0) solved_tasks.insert(score.task_id);
    }
  }
};

// Puts each id into exactly one of the two lists by asking `has` once. The lists are appended to,
// so they must be empty at the call, and they take over the sorted order of the set.
void split_by(const std::set<std::string>& all, auto&& has, std::vector<std::string>& covered,
              std::vector<std::string>& missing) {
  for (const std::string& id : all) (has(id) ? covered : missing).push_back(id);
}

}  // namespace

// Works in three steps: find the members and their difference from the previous frontier, build
// one entry per member while collecting the unions of what they solve, then derive the coverage
// numbers from those unions. The unions are complete only after the member loop, so coverage must
// be built after it.
Result<Json> frontier_snapshot_value(const FrontierSnapshotRequest& request) {
  const auto& candidates = request.candidates;
  const std::vector<FrontierMember> members = frontier_members(candidates);
  const std::set<std::string> member_ids = frontier_member_ids(members);

  // set_difference needs sorted input, which std::set provides. With {a, b} before and {b, c} now,
  // `added` is [c] and `removed` is [a]. Without a previous frontier both lists stay empty.
  std::vector<std::string> added, removed;
  if (request.previous_frontier) {
    const auto& previous = *request.previous_frontier;
    std::set_difference(member_ids.begin(), member_ids.end(), previous.begin(), previous.end(),
                        std::back_inserter(added));
    std::set_difference(previous.begin(), previous.end(), member_ids.begin(), member_ids.end(),
                        std::back_inserter(removed));
  }

  std::set<std::string> tasks, examples;
  for (const Json& row : request.train_rows) {
    tasks.insert(platform::task_identity(row).value_or("unknown"));
    // A row without an identity ends the whole call with an error here, before any candidate is
    // examined. Rows that share an identity collapse into one element, so train_row_count can be
    // larger than the example count.
    examples.insert(TAVRO_TRY(platform::task_identity(row)));
  }

  // Points into the caller's span. It stays null when the index is absent or out of range, and
  // every later use of the best candidate tests for that.
  const CandidateRecord* best = nullptr;
  if (request.best_index && *request.best_index < candidates.size()) {
    best = &candidates[*request.best_index];
  }
  std::optional<TrainEvidence> best_evidence;
  if (best) best_evidence.emplace(*best);

  // The keys are views of the ids inside `candidates`, so the records must stay in place while the
  // map is used. emplace keeps the first index of an id, so a repeated id resolves to its earliest
  // record.
  std::unordered_map<std::string_view, std::size_t> first_index;
  for (std::size_t i = 0; i < candidates.size(); ++i) first_index.emplace(candidates[i].candidate_id, i);

  std::set<std::string> covered_tasks_union, covered_examples_union;
  Json member_entries = Json::array();
  for (const FrontierMember& member : members) {
    auto found = first_index.find(member.candidate_id);
    // A member skipped here gets no entry, but frontier_size still counts it because that is taken
    // from `members`.
    if (found == first_index.end()) continue;
    const CandidateRecord& c = candidates[found->second];
    const TrainEvidence evidence(c);

    std::vector<std::string> covered_tasks, missing_tasks, covered_examples, missing_examples;
    split_by(tasks, [&](const std::string& id) { return evidence.solved_tasks.contains(id); },
             covered_tasks, missing_tasks);
    split_by(examples, [&](const std::string& id) { return evidence.solved.contains(id); },
             covered_examples, missing_examples);
    covered_tasks_union.insert(covered_tasks.begin(), covered_tasks.end());
    covered_examples_union.insert(covered_examples.begin(), covered_examples.end());
    // Counts only examples named by the train rows, whereas evaluated_task_id_count covers every
    // task the candidate has scores for.
    const auto evaluated_examples = std::count_if(examples.begin(), examples.end(),
        [&](const std::string& id) { return evidence.rewards.contains(id); });

    // Only examples that both candidates have a reward for are compared, so the three counts can
    // add up to less than the number of examples. Differences within kScoreEpsilon are ties, and
    // the best candidate compared with itself gets only ties. Without a best candidate all three
    // stay 0.
    std::uint64_t wins = 0, losses = 0, ties = 0;
    if (best_evidence) {
      for (const std::string& id : examples) {
        auto ours = evidence.rewards.find(id);
        auto theirs = best_evidence->rewards.find(id);
        if (ours == evidence.rewards.end() || theirs == best_evidence->rewards.end()) continue;
        if (ours->second > theirs->second + kScoreEpsilon) ++wins;
        else if (ours->second + kScoreEpsilon < theirs->second) ++losses;
        else ++ties;
      }
    }

    Json entry = Json::object();
    entry["candidate_id"] = c.candidate_id;
    entry["parent_id"] = optional_text(c.parent_id);
    entry["source"] = c.source;
    entry["status"] = c.status;
    entry["train_reward"] = optional_number(c.train_reward);
    entry["heldout_reward"] = optional_number(c.heldout_reward);
    entry["covered_task_id_count"] = covered_tasks.size();
    entry["covered_task_ids"] = covered_tasks;
    entry["missing_task_id_count"] = missing_tasks.size();
    entry["missing_task_ids"] = missing_tasks;
    entry["covered_example_count"] = covered_examples.size();
    entry["covered_examples"] = covered_examples;
    entry["missing_example_count"] = missing_examples.size();
    entry["missing_examples"] = missing_examples;
    entry["evaluated_task_id_count"] = evidence.evaluated_tasks.size();
    entry["evaluated_example_count"] = static_cast<std::uint64_t>(evaluated_examples);
    entry["coverage_semantics"] = kSolved;
    entry["wins_vs_best"] = wins;
    entry["losses_vs_best"] = losses;
    entry["ties_vs_best"] = ties;
    // Matches by id and not by index. An absent changed_candidate_id equals no id, so is_changed
    // is then false for each member.
    entry["is_best"] = best != nullptr && best->candidate_id == c.candidate_id;
    entry["is_changed"] = request.changed_candidate_id == c.candidate_id;
    member_entries.push_back(std::move(entry));
  }

  // These sizes come from all training scores of the best candidate, not from a split over the
  // train rows as the member lists do.
  const std::size_t best_tasks = best_evidence ? best_evidence->solved_tasks.size() : 0;
  const std::size_t best_examples = best_evidence ? best_evidence->solved.size() : 0;

  Json coverage = Json::object();
  coverage["train_row_count"] = request.train_rows.size();
  coverage["train_task_id_count"] = tasks.size();
  coverage["train_example_count"] = examples.size();
  coverage["covered_train_task_id_count"] = covered_tasks_union.size();
  coverage["covered_train_task_id_percent"] = percent(covered_tasks_union.size(), tasks.size());
  coverage["best_candidate_task_id_count"] = best_tasks;
  coverage["best_candidate_task_id_coverage_percent"] = percent(best_tasks, tasks.size());
  coverage["best_candidate_example_count"] = best_examples;
  coverage["best_candidate_example_coverage_percent"] = percent(best_examples, examples.size());
  coverage["covered_train_example_count"] = covered_examples_union.size();
  coverage["covered_train_example_percent"] = percent(covered_examples_union.size(), examples.size());
  coverage["coverage_semantics"] = kSolved;

  Json report = Json::object();
  report["generation"] = request.generation ? Json(*request.generation) : Json(nullptr);
  report["reason"] = request.reason;
  report["changed_candidate_id"] = optional_text(request.changed_candidate_id);
  report["best_candidate_id"] = best ? Json(best->candidate_id) : Json(nullptr);
  report["best_train_reward"] = best ? optional_number(best->train_reward) : Json(nullptr);
  report["candidate_count"] = candidates.size();
  report["frontier_size"] = members.size();
  if (request.previous_frontier) {
    // Both sizes are made signed before the subtraction, because an unsigned difference would wrap
    // when the frontier shrinks: 2 members after 5 must give -3.
    const auto previous = static_cast<std::int64_t>(request.previous_frontier->size());
    report["previous_frontier_size"] = previous;
    report["frontier_size_delta"] = static_cast<std::int64_t>(members.size()) - previous;
  } else {
    // Null tells a reader that there was nothing to compare with, which a delta of 0 would not.
    report["previous_frontier_size"] = nullptr;
    report["frontier_size_delta"] = nullptr;
  }
  report["frontier_added_count"] = added.size();
  report["frontier_removed_count"] = removed.size();
  report["frontier_added_candidate_ids"] = added;
  report["frontier_removed_candidate_ids"] = removed;
  report["train_task_ids"] = tasks;
  report["covered_train_task_ids"] = covered_tasks_union;
  // Repeats these values at the top level. The loop must run before `coverage` is moved into the
  // report, and each key listed must have been set above. train_example_count and
  // best_candidate_task_id_count stay in the nested object only.
  for (const char* key : {"train_row_count", "train_task_id_count", "covered_train_task_id_count",
                          "covered_train_task_id_percent", "covered_train_example_count",
                          "covered_train_example_percent", "best_candidate_task_id_coverage_percent",
                          "best_candidate_example_count", "best_candidate_example_coverage_percent",
                          "coverage_semantics"}) {
    report[key] = coverage[key];
  }
  report["frontier"] = platform::record::write(members);
  report["members"] = std::move(member_entries);
  report["coverage"] = std::move(coverage);
  return report;
}

// Copies the records into the plain outlines and cost lists that the platform function takes, in
// registry and ledger order.
Json selection_authority_overlay(std::span<const CandidateRecord> candidates,
                                 const artifacts::CandidateIdentitySet& identities,
                                 std::uint64_t rollout_count,
                                 std::span<const platform::usage::UsageLedgerRecord> usage_ledger,
                                 bool manifest_cost_known, double manifest_cost_usd,
                                 const Json& resolved_pipeline) {
  std::vector<artifacts::CandidateOutline> outlines;
  outlines.reserve(candidates.size());
  for (const CandidateRecord& c : candidates) {
    outlines.push_back({c.candidate_id, c.source, c.train_reward, c.heldout_reward});
  }
  std::vector<std::optional<double>> ledger_costs;
  ledger_costs.reserve(usage_ledger.size());
  for (const auto& record : usage_ledger) ledger_costs.push_back(record.cost_usd);
  // An unknown manifest cost is passed on as absent, so the number in manifest_cost_usd is not
  // mistaken for a real cost.
  const std::optional<double> run_cost =
      manifest_cost_known ? std::optional<double>(manifest_cost_usd) : std::nullopt;
  Json out = platform::record::write(artifacts::selection_authority_value(
      outlines, identities, rollout_count, ledger_costs, run_cost));
  // Only an object can take the extra key; any other JSON value is returned as it was written.
  if (out.is_object()) out["resolved_pipeline"] = resolved_pipeline;
  return out;
}

}  // namespace tavro_gepa
