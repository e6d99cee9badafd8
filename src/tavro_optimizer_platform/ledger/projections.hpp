// Projection freshness records: whether one derived table of a workspace was up to date with
// its source at one moment, by one of two rules.
//
// Plain values and pure functions; any of it may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::projections {

inline constexpr std::string_view kProjectionFreshnessSchema = "projection_freshness.v1";

// "projection_" over (run id, projection name).
std::string stable_id(std::string_view run_id, std::string_view projection_name);

struct ProjectionFreshnessRecord {
  std::string schema_version;
  std::string projection_id;
  std::string run_id;
  std::string projection_name;
  std::string status;  // "fresh" or "stale"
  std::string source_table;
  std::uint64_t source_count = 0;
  std::string projected_table;
  std::uint64_t projected_count = 0;
  std::uint64_t lag_count = 0;
  std::string checked_at;
  Json details;  // {"rule": ...}

  // The projected count must equal the source count; the lag is the absolute difference.
  static ProjectionFreshnessRecord exact_count(std::string_view run_id,
                                               std::string_view projection_name,
                                               std::string_view source_table,
                                               std::uint64_t source_count,
                                               std::string_view projected_table,
                                               std::uint64_t projected_count,
                                               std::string_view checked_at);
  // The projected count must cover the source count; only a shortfall lags.
  static ProjectionFreshnessRecord derived_count(std::string_view run_id,
                                                 std::string_view projection_name,
                                                 std::string_view source_table,
                                                 std::uint64_t source_count,
                                                 std::string_view projected_table,
                                                 std::uint64_t projected_count,
                                                 std::string_view checked_at);

  static Result<ProjectionFreshnessRecord> deserialize(std::string_view text);
  Json serialize() const;

  bool operator==(const ProjectionFreshnessRecord&) const = default;

  TAVRO_RECORD(ProjectionFreshnessRecord, TAVRO_FIELD(schema_version).required(),
               TAVRO_FIELD(projection_id).required(), TAVRO_FIELD(run_id).required(),
               TAVRO_FIELD(projection_name).required(), TAVRO_FIELD(status).required(),
               TAVRO_FIELD(source_table).required(), TAVRO_FIELD(source_count).required(),
               TAVRO_FIELD(projected_table).required(), TAVRO_FIELD(projected_count).required(),
               TAVRO_FIELD(lag_count).required(), TAVRO_FIELD(checked_at).required(), details)
};

}  // namespace tavro_optimizer_platform::projections
