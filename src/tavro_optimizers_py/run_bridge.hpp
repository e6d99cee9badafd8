// The binding's one call into the engine for `GepaRun.execute`, run without the interpreter
// lock. `interrupted` is asked between engine steps (it takes the lock briefly to check
// signals); when it answers true the run ends cancelled.
#pragma once

#include <functional>
#include <string>

#include "tavro_optimizer_platform/artifacts/run_result.hpp"
#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_py {

tavro_optimizer_platform::Result<tavro_optimizer_platform::artifacts::GepaRunResult>
execute_run_from_toml(const std::string& config_path, const std::function<bool()>& interrupted);

}  // namespace tavro_py
