// Whether a proposed candidate passed its acceptance tests: made at the end of its minibatch
// evaluation, completed at the end of its full-train evaluation, and carried in the run cursor
// as the "decision" of the evaluation in progress until then.
#pragma once

#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_gepa {

// A record kept in the cursor holds finite rewards: a non-finite one is written as null, which
// does not read back. Read from an object (keys in any order, unknown keys ignored) or from an
// array of the values in declaration order (`score` may be left off). When a comparison left
// rows out because a side had no evidence for them, `score` names them under
// "uncovered_example_ids" (see compare_candidates_on_covered_rows).
struct AcceptanceDecision {
  std::string candidate_id;
  std::string parent_id;
  bool accepted_minibatch = false;
  bool accepted_full_train = false;  // false until the full-train stage has decided
  std::string reason;                // of the latest decision written into the record
  double candidate_minibatch_reward = 0.0;
  double parent_minibatch_reward = 0.0;
  std::optional<double> candidate_train_reward;  // written by the full-train stage
  double best_train_reward = 0.0;
  std::string comparison_result;
  tavro_optimizer_platform::Json score;  // the decision score record of the latest comparison

  bool operator==(const AcceptanceDecision&) const = default;

  TAVRO_RECORD(AcceptanceDecision, TAVRO_FIELD(candidate_id).required(),
               TAVRO_FIELD(parent_id).required(), TAVRO_FIELD(accepted_minibatch).required(),
               TAVRO_FIELD(accepted_full_train).required(), TAVRO_FIELD(reason).required(),
               TAVRO_FIELD(candidate_minibatch_reward).required(),
               TAVRO_FIELD(parent_minibatch_reward).required(), candidate_train_reward,
               TAVRO_FIELD(best_train_reward).required(),
               TAVRO_FIELD(comparison_result).required(), score)
};

}  // namespace tavro_gepa
