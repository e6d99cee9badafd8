// What a proposer may never see: heldout data and the engine's selection state. The sanitizer
// cleans values before they are written; the guard refuses a finished workspace that still
// holds a blocked file or a blocked term.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// Whether the guard passes the text: valid UTF-8 without a blocked term.
bool passes_leak_guard(std::string_view text);

// Whether the guard passes the text `write_pretty(value, parts)` writes, told from what it was
// made of: `skeleton` is `write_pretty(value)` (the parts' nodes written as null) and each part
// is known to pass. A blocked term is made of ASCII letters and "_", so it cannot run across
// a place where a part meets the text around it when the part begins and ends with a byte no
// term has (as a JSON object or list does); nor can the indentation `write_pretty` puts after
// each line feed of a part make or break one. False when a part does not so begin and end,
// or the skeleton does not pass: the text must then be read itself.
bool placed_parts_pass_leak_guard(std::string_view skeleton,
                                  std::span<const std::string_view> parts);

// A text of the workspace with whether it is known to pass the guard; not known to pass means
// the guard reads it as it reads any file.
struct GuardedText {
  std::string text;
  bool passes = false;
};

// A file the round wrote whose text it knew to pass (path relative to the workspace, "/"-joined,
// and its size). The round wrote it after clearing the workspace, and nothing else writes there
// before the guard has run, so the guard does not read it again while its size is this one.
struct PassedFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// `Invariant` naming the first blocked file present or the first file (in walk order) whose
// text holds a blocked term; `Io` for a file that cannot be listed or read as UTF-8. Every
// file is read but those of `passed`, which are known to hold neither.
Result<void> assert_proposer_workspace_no_leaks(const std::filesystem::path& workspace,
                                                std::span<const PassedFile> passed = {});

}  // namespace tavro_gepa
