// The run configuration as clients see it: the stored configuration projected back into the
// shape of a run request, with every default filled in, plus the resolved pipeline, the
// deployment rule and the leakage policy. Credentials appear only as variable names, and free
// JSON taken from a request is masked by the secret rule before it is shown.
#pragma once

#include <optional>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/config/config.hpp"

namespace tavro_gepa_service {

// {"env_var", "resolver": "env"}: the variable's name ("OPENAI_API_KEY" when none is
// configured), never its value.
tavro_optimizer_platform::Json credential_projection(const std::optional<std::string>& env_var);

// The ten-key object of a run's `config`. Never fails.
tavro_optimizer_platform::Json project_run_config(
    const tavro_optimizer_platform::TavroOptimizerConfig& config, bool manual_step);

}  // namespace tavro_gepa_service
