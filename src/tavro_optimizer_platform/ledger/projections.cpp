/*
 * Builds freshness records by comparing two row counts that the caller has already taken. Both
 * rules start from the same partly filled record and then add the status, the lag and the name of
 * the rule, so they differ in whether a surplus of projected rows counts as stale.
 */
#include "tavro_optimizer_platform/ledger/projections.hpp"

#include "tavro_optimizer_platform/base/hashing.hpp"

namespace tavro_optimizer_platform::projections {
namespace {

// Leaves status, lag_count and details at their defaults, so a caller must set all three before it
// returns the record.
ProjectionFreshnessRecord measured(std::string_view run_id, std::string_view projection_name,
                                   std::string_view source_table, std::uint64_t source_count,
                                   std::string_view projected_table,
                                   std::uint64_t projected_count, std::string_view checked_at) {
  ProjectionFreshnessRecord out;
  out.schema_version = std::string(kProjectionFreshnessSchema);
  // Neither the counts nor the time enter the id, so a later check of the same projection in the
  // same run gets the same one.
  out.projection_id = stable_id(run_id, projection_name);
  out.run_id = std::string(run_id);
  out.projection_name = std::string(projection_name);
  out.source_table = std::string(source_table);
  out.source_count = source_count;
  out.projected_table = std::string(projected_table);
  out.projected_count = projected_count;
  out.checked_at = std::string(checked_at);
  return out;
}

}  // namespace

std::string stable_id(std::string_view run_id, std::string_view projection_name) {
  // The full qualification is needed: inside this namespace the plain name finds the two-argument
  // function itself and hides the outer one.
  return tavro_optimizer_platform::stable_id("projection", {run_id, projection_name});
}

ProjectionFreshnessRecord ProjectionFreshnessRecord::exact_count(
    std::string_view run_id, std::string_view projection_name, std::string_view source_table,
    std::uint64_t source_count, std::string_view projected_table, std::uint64_t projected_count,
    std::string_view checked_at) {
  auto out = measured(run_id, projection_name, source_table, source_count, projected_table,
                      projected_count, checked_at);
  out.status = projected_count == source_count ? "fresh" : "stale";
  // The smaller count is taken from the larger because the type is unsigned: 3 source and 5
  // projected rows lag by 2, where 3 - 5 would wrap to a huge number.
  out.lag_count = source_count > projected_count ? source_count - projected_count
                                                 : projected_count - source_count;
  out.details = Json{{"rule", "projected_count_must_equal_source_count"}};
  return out;
}

ProjectionFreshnessRecord ProjectionFreshnessRecord::derived_count(
    std::string_view run_id, std::string_view projection_name, std::string_view source_table,
    std::uint64_t source_count, std::string_view projected_table, std::uint64_t projected_count,
    std::string_view checked_at) {
  auto out = measured(run_id, projection_name, source_table, source_count, projected_table,
                      projected_count, checked_at);
  // With 3 source and 5 projected rows this is fresh with lag 0; with 5 and 3 it is stale with lag
  // 2.
  out.status = source_count > projected_count ? "stale" : "fresh";
  out.lag_count = source_count > projected_count ? source_count - projected_count : 0;
  out.details = Json{{"rule", "projected_count_must_cover_source_count"}};
  return out;
}

Result<ProjectionFreshnessRecord> ProjectionFreshnessRecord::deserialize(std::string_view text) {
  return record::from_json_text<ProjectionFreshnessRecord>(text);
}

Json ProjectionFreshnessRecord::serialize() const { return record::to_json(*this); }

}  // namespace tavro_optimizer_platform::projections
