// Candidate records for the finalization tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavro_gepa/state/run_records.hpp"

namespace tavro_gepa::finalize_test {

// Builds in-memory candidate records with optional train and held-out rewards, where an empty
// optional is stored as is rather than turned into zero. The seed variant delegates to the general
// builder and then adjusts the result.
inline CandidateRecord candidate(std::string id, std::optional<double> train,
                                 std::optional<double> heldout,
                                 std::vector<std::pair<std::string, std::string>> payload = {},
                                 std::string source = "reflector:mutation") {
  CandidateRecord record;
  record.candidate_id = std::move(id);
  record.source = std::move(source);
  record.status = "accepted";
  record.train_reward = train;
  record.heldout_reward = heldout;
  // A module listed twice keeps its last text, since each pair assigns by key.
  for (auto& [module, text] : payload) record.payload.fields[module] = text;
  return record;
}

inline CandidateRecord seed(std::string id, std::optional<double> train,
                            std::optional<double> heldout,
                            std::vector<std::pair<std::string, std::string>> payload = {}) {
  CandidateRecord record = candidate(std::move(id), train, heldout, std::move(payload), "seed");
  // Must follow the candidate() call, which has already set the status to "accepted".
  record.status = "seed";
  return record;
}

}  // namespace tavro_gepa::finalize_test
