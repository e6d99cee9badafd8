/*
 * Holds the out-of-line pieces of the pipeline section: display names for messages, readers for
 * optional enumerations, and default values. The two readers only forward to the record codec, so
 * null handling and name matching stay in one place.
 */
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"

namespace tavro_optimizer_platform {

std::string_view staleness_policy_display_name(GepaStalenessPolicy policy) {
  switch (policy) {
    case GepaStalenessPolicy::Full: return "Full";
    case GepaStalenessPolicy::Guarded: return "Guarded";
    case GepaStalenessPolicy::Reflective: return "Reflective";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it gives every
  // path a return value.
  return "Full";
}

record::Decoded<void> read_optional_pipeline_mode(record::Source& source,
                                                  std::optional<GepaPipelineMode>& out) {
  return record::Codec<std::optional<GepaPipelineMode>>::read(source, out);
}

record::Decoded<void> read_optional_staleness_policy(record::Source& source,
                                                     std::optional<GepaStalenessPolicy>& out) {
  return record::Codec<std::optional<GepaStalenessPolicy>>::read(source, out);
}

std::vector<std::uint16_t> default_gepa_adaptive_rollout_concurrency_overload_status_codes() {
  // A fresh vector is returned on each call, so one configuration can edit its list without
  // affecting another.
  return {408, 425, 429, 500, 502, 503, 504, 529};
}

GepaPipelineConfig default_gepa_pipeline_config() { return GepaPipelineConfig{}; }

}  // namespace tavro_optimizer_platform
