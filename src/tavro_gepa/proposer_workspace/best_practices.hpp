// The built-in prompting best-practices document handed to every proposer round that names no
// best practices of its own, and its resolution from the proposer configuration.
#pragma once

#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/config/proposer_config.hpp"

namespace tavro_gepa {

// The built-in Markdown document (ends with a newline; holds no blocked workspace term).
std::string_view default_prompting_best_practices();

// The configured text exactly as given, else the whole file at the configured path (`Io`
// naming it when unreadable or not UTF-8), else the built-in document.
tavro_optimizer_platform::Result<std::string> resolved_prompting_best_practices(
    const tavro_optimizer_platform::ProposerPromptConfig& prompt);

}  // namespace tavro_gepa
