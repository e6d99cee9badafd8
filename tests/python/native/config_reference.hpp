// The run configuration's field tables as one JSON array of tables (see config_reference.cpp),
// or the text of what the dump could not describe.
#pragma once

#include <expected>
#include <string>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_testing {

std::expected<tavro_optimizer_platform::Json, std::string> configuration_reference();

}  // namespace tavro_testing
