/*
 * Turns a candidate's sensor frames into evidence per requested row, then into either one score
 * vector or the ids of rows without usable scores. Both entry points wrap their arguments in a
 * `Request`, resolve the row ids first and then call `gather`, whose result has the same indexes
 * as the ids. Frames of a row are compared by a text made from their declared scores, so a row
 * with one text is usable, with none uncovered and with several in conflict. The two reward maps
 * at the end work on rollout scores alone and share nothing with the frame path.
 */
#include "tavro_gepa/scoring/score_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

namespace {

namespace platform = tavro_optimizer_platform;
using platform::fail;
using platform::ObjectiveScore;
using platform::ObjectiveSpec;
using platform::OptimizerError;
using platform::quoted_value_list;
using platform::ScoreRecord;

// What the matched frames of one requested row gave.
struct RowEvidence {
  // Counts frames by split, stage and row before their scores are looked at, so a frame that adds
  // no material still counts here.
  std::size_t matched_frames = 0;
  // One entry per distinct material, first frame first.
  std::vector<std::pair<std::string, std::vector<ScoreRecord>>> materials;
};

// Holds references and views to the caller's arguments and copies none of them, so it must not
// outlive the call it is built in.
struct Request {
  const ObjectiveSetRecord& objective_set;
  const CandidateRecord& candidate;
  std::string_view split;
  std::span<const std::string> source_stages;
  std::string_view evaluation_stage;

  std::string head() const {
    std::string out = "candidate=";
    out.append(candidate.candidate_id);
    out.append(" split=");
    out.append(split);
    out.append(" evaluation_stage=");
    out.append(evaluation_stage);
    return out;
  }
  std::string stages() const {
    return quoted_value_list(std::vector<std::string>(source_stages.begin(), source_stages.end()));
  }
  bool has_stage(std::string_view stage) const {
    return std::find(source_stages.begin(), source_stages.end(), stage) != source_stages.end();
  }
  // Gives the bare error, which the caller wraps with `fail`; `what` ends the sentence, as in "0
  // requested rows" or "requested row" with an id.
  OptimizerError missing_material(std::string_view what) const {
    std::string text = "missing score vector material for " + head();
    text.append(" source_stages=");
    text.append(stages());
    text.append("; no declared objective scores matched ");
    text.append(what);
    return OptimizerError::Invariant{std::move(text)};
  }
};

// The material of a frame's declared scores: each "objective\0source\0value" with 17 digits
// after the point, sorted and joined with \x01, so score order plays no part.
std::string material_of(const std::vector<const ObjectiveScore*>& scores) {
  std::vector<std::string> keys;
  keys.reserve(scores.size());
  for (const ObjectiveScore* score : scores) {
    // Fixed notation of the largest double takes 309 digits before the point; with sign, point, 17
    // decimals and terminator that is 329 bytes, so no finite value is cut short.
    char value[400];
    // Values are compared by this text, with no tolerance: 0.3 prints as 0.29999999999999999 but
    // 0.1 + 0.2 as 0.30000000000000004, so two frames with these scores are in conflict.
    std::snprintf(value, sizeof value, "%.17f", score->value);
    std::string key = score->objective;
    // The separator goes in as a character because appending the literal "\0" as a C string would
    // add nothing.
    key.push_back('\0');
    key.append(score->source);
    key.push_back('\0');
    key.append(value);
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back('\x01');
    out.append(keys[i]);
  }
  return out;
}

// The example ids of the rows, in order; a repeated id is refused before any frame is read.
Result<std::vector<std::string>> requested_ids(const Request& request,
                                               std::span<const Json> rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  // A row without identity ends the call here, so its error comes before that of a repeated id.
  for (const Json& row : rows) ids.push_back(TAVRO_TRY(platform::task_identity(row)));
  // The views point into `ids`, which must not grow or change while this set is in use.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) {
      std::string text = "score vector for " + request.head();
      text.append(" requested duplicate row ");
      text.append(id);
      return fail(OptimizerError::Invariant{std::move(text)});
    }
  }
  // An empty request is an error for both entry points, so an empty list of uncovered ids cannot
  // come from having asked about no rows.
  if (ids.empty()) return fail(request.missing_material("0 requested rows"));
  return ids;
}

// Walks the candidate's frames once, so the cost grows with frames plus rows, not their product.
// Score records are built only for the first frame of each material, and only when asked for.
std::vector<RowEvidence> gather(const Request& request, const std::vector<std::string>& ids,
                                bool build_records) {
  // Maps an id to its index in `ids`, which is also its index in `evidence`. The keys are views
  // into `ids`, so that vector has to stay as it is during the walk.
  std::unordered_map<std::string_view, std::size_t> row_of;
  for (std::size_t i = 0; i < ids.size(); ++i) row_of.emplace(ids[i], i);
  // `emplace` keeps the first spec when two objectives share a name.
  std::unordered_map<std::string_view, const ObjectiveSpec*> spec_of;
  for (const ObjectiveSpec& spec : request.objective_set.objectives) spec_of.emplace(spec.name, &spec);
  const bool heldout_stage = request.has_stage("heldout");

  std::vector<RowEvidence> evidence(ids.size());
  std::vector<const ObjectiveScore*> declared;
  for (const platform::SensorFrame& frame : request.candidate.sensor_frames) {
    // A heldout frame is taken under any requested split, provided "heldout" is among the source
    // stages and is both the frame's split and its stage. With split "validation" and source
    // stages {"heldout"}, a heldout/heldout frame matches, while a train/heldout frame does not.
    // The stage test below applies to both ways of matching.
    const bool split_matches =
        frame.split == request.split ||
        (heldout_stage && frame.split == "heldout" && frame.evaluation_stage == "heldout");
    if (!split_matches || !request.has_stage(frame.evaluation_stage)) continue;
    auto row = row_of.find(frame.example_id);
    if (row == row_of.end()) continue;
    RowEvidence& into = evidence[row->second];
    ++into.matched_frames;

    // One buffer serves all frames; its pointers lead into the current frame's scores and are
    // dropped before the next frame is read.
    declared.clear();
    for (const ObjectiveScore& score : frame.objective_scores) {
      if (spec_of.contains(score.objective) && std::isfinite(score.value)) declared.push_back(&score);
    }
    // A frame whose scores are all undeclared or not finite is no evidence, so it neither covers
    // the row nor conflicts with another frame.
    if (declared.empty()) continue;
    std::string material = material_of(declared);
    auto known = std::find_if(into.materials.begin(), into.materials.end(),
                              [&](const auto& entry) { return entry.first == material; });
    if (known != into.materials.end()) continue;
    // Without `build_records` the material is stored beside an empty list; such a caller may read
    // the number of materials but not their records.
    std::vector<ScoreRecord> records;
    if (build_records) {
      for (const ObjectiveScore* score : declared) {
        // `at` cannot throw here, since `declared` holds just the scores whose objective was found
        // in `spec_of`.
        records.push_back(ScoreRecord::from_sensor_frame(frame, *spec_of.at(score->objective), *score));
      }
    }
    into.materials.emplace_back(std::move(material), std::move(records));
  }
  return evidence;
}

// `count` is the number of distinct materials, not of matched frames: four frames with two
// different payloads are reported as 2.
OptimizerError conflicting(const Request& request, std::string_view id, std::size_t count) {
  std::string text = "conflicting score vector material for " + request.head();
  text.append(" source_stages=");
  text.append(request.stages());
  text.append("; requested row ");
  text.append(id);
  text.append(" matched ");
  text.append(std::to_string(count));
  text.append(" distinct score payloads");
  return OptimizerError::Invariant{std::move(text)};
}

}  // namespace

// Checks run from the rows inwards: ids, evidence per row, then the finished vector for rows,
// objectives and selection score. The first check that fails decides the error, and no partial
// vector is returned.
Result<ScoreVectorRecord> score_vector_for_candidate(const ObjectiveSetRecord& objective_set,
                                                     const CandidateRecord& candidate,
                                                     std::span<const Json> rows,
                                                     std::string_view split,
                                                     std::span<const std::string> source_stages,
                                                     std::string_view evaluation_stage) {
  const Request request{objective_set, candidate, split, source_stages, evaluation_stage};
  const std::vector<std::string> ids = TAVRO_TRY(requested_ids(request, rows));
  std::vector<RowEvidence> evidence = gather(request, ids, true);

  std::vector<ScoreRecord> records;
  std::uint64_t deduped = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    RowEvidence& row = evidence[i];
    // Each matched frame after the first is counted, even one without usable scores: three frames
    // of a row add 2, a single frame adds 0. The guard also keeps the unsigned subtraction from
    // wrapping when no frame matched.
    if (row.matched_frames > 1) deduped += row.matched_frames - 1;
    if (row.materials.empty()) return fail(request.missing_material("requested row " + ids[i]));
    if (row.materials.size() > 1) return fail(conflicting(request, ids[i], row.materials.size()));
    auto& kept = row.materials.front().second;
    // The records can be moved out because `evidence` is local and this row's single material is
    // not read again.
    records.insert(records.end(), std::make_move_iterator(kept.begin()),
                   std::make_move_iterator(kept.end()));
  }

  platform::JsonObject metadata;
  metadata["source"] = "gepa.decision_bridge";
  metadata["source_stages"] = std::vector<std::string>(source_stages.begin(), source_stages.end());
  metadata["row_count"] = rows.size();
  metadata["requested_example_ids"] = ids;
  metadata["deduped_duplicate_frame_count"] = deduped;
  ScoreVectorRecord vector = ScoreVectorRecord::from_scores(
      objective_set, candidate.candidate_id, split, evaluation_stage, records, std::move(metadata));

  std::vector<std::string> missing_rows;
  for (const std::string& id : ids) {
    // `binary_search` relies on `vector.example_ids` being in ascending order; in another order,
    // rows that are present could be reported as missing.
    if (!std::binary_search(vector.example_ids.begin(), vector.example_ids.end(), id)) {
      missing_rows.push_back(id);
    }
  }
  // Sorting makes the message independent of the order in which the rows were requested.
  std::sort(missing_rows.begin(), missing_rows.end());
  if (!missing_rows.empty()) {
    std::string text = "score vector for " + request.head();
    text.append(" is missing requested rows ");
    text.append(quoted_value_list(missing_rows));
    return fail(OptimizerError::Invariant{std::move(text)});
  }
  if (!vector.missing_objectives.empty()) {
    std::string text = "score vector for " + request.head();
    text.append(" is missing objectives ");
    text.append(quoted_value_list(vector.missing_objectives));
    return fail(OptimizerError::Invariant{std::move(text)});
  }
  if (!vector.selection_score) {
    std::string text = "score vector for " + request.head();
    text.append(" has no selection objective ");
    text.append(platform::quoted_value(objective_set.selection_objective));
    return fail(OptimizerError::Invariant{std::move(text)});
  }
  return vector;
}

// Needs no score records, so it has `gather` build none. A conflict in any row fails the whole
// call, even when uncovered rows were already found before it.
Result<std::vector<std::string>> uncovered_example_ids(const ObjectiveSetRecord& objective_set,
                                                       const CandidateRecord& candidate,
                                                       std::span<const Json> rows,
                                                       std::string_view split,
                                                       std::span<const std::string> source_stages,
                                                       std::string_view evaluation_stage) {
  const Request request{objective_set, candidate, split, source_stages, evaluation_stage};
  const std::vector<std::string> ids = TAVRO_TRY(requested_ids(request, rows));
  const std::vector<RowEvidence> evidence = gather(request, ids, false);
  std::vector<std::string> uncovered;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (evidence[i].materials.size() > 1) {
      return fail(conflicting(request, ids[i], evidence[i].materials.size()));
    }
    if (evidence[i].materials.empty()) uncovered.push_back(ids[i]);
  }
  return uncovered;
}

std::map<std::string, double> scores_by_example(std::span<const RolloutScore> scores) {
  std::map<std::string, double> out;
  for (const RolloutScore& score : scores) out.insert_or_assign(score.example_id, score.reward);
  return out;
}

// The filter runs before the assignment, so a later reward of zero or less does not remove an
// earlier positive one: 1.0 and then 0.0 for one example leaves 1.0 here, where
// `scores_by_example` gives 0.0. NaN fails the comparison and is left out.
std::map<std::string, double> solved_examples(std::span<const RolloutScore> scores) {
  std::map<std::string, double> out;
  for (const RolloutScore& score : scores) {
    if (score.reward > 0.0) out.insert_or_assign(score.example_id, score.reward);
  }
  return out;
}

}  // namespace tavro_gepa
