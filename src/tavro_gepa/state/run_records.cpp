/*
 * Sums usage counts with a cap and holds the record tables that the header declares as living in a
 * source file.
 */
#include "tavro_gepa/state/run_records.hpp"

#include <limits>

namespace tavro_gepa {

namespace {

void add_saturating(std::uint64_t& total, std::uint64_t amount) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares against the remaining room first: with 2 left, adding 5 gives the maximum instead of
  // wrapping to 2.
  total = amount > kMax - total ? kMax : total + amount;
}

}  // namespace

void UsageTotals::merge(const UsageTotals& other) {
  add_saturating(prompt_tokens, other.prompt_tokens);
  add_saturating(completion_tokens, other.completion_tokens);
  add_saturating(total_tokens, other.total_tokens);
  add_saturating(rollout_calls, other.rollout_calls);
  add_saturating(proposer_calls, other.proposer_calls);
}

TAVRO_RECORD_TABLE(UsageTotals)
TAVRO_RECORD_TABLE(RolloutScore)
TAVRO_RECORD_TABLE(FailedRolloutAttempt)
TAVRO_RECORD_TABLE(CandidateRecord)

}  // namespace tavro_gepa
