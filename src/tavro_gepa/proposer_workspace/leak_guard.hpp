// What a proposer may never see: heldout data and the engine's selection state. The sanitizer
// cleans values before they are written; the guard refuses a finished workspace that still
// holds a blocked file or a blocked term.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tavro_gepa/proposer_workspace/workspace_files.hpp"

namespace tavro_gepa {

std::span<const std::string_view> proposer_blocked_terms();
std::span<const std::string_view> proposer_blocked_files();

// The first blocked term the text mentions (ASCII case folded), or none.
std::optional<std::string_view> blocked_term_in(std::string_view text);

// Texts that mention a blocked term become null (and are dropped from lists), members whose
// key mentions one are removed.
Json sanitize_proposer_workspace_value(Json value);

// `Invariant` naming the first blocked file present or the first file (in walk order) whose
// text holds a blocked term; `Io` for a file that cannot be listed or read as UTF-8.
Result<void> assert_proposer_workspace_no_leaks(const std::filesystem::path& workspace);

}  // namespace tavro_gepa
