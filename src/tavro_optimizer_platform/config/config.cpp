/*
 * Turns a run configuration file into a checked configuration, and a configuration into JSON and
 * back. Loading is one chain in which the first error ends the load: text, decoded sections,
 * absolute paths, pool target, validation. The path helpers build on each other: join_paths glues
 * text, absolutize picks the base, and search_upward tries that base and then its ancestors. The
 * JSON readers skip the chain, so their callers get paths and values as decoded.
 */
#include "tavro_optimizer_platform/config/config.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "tavro_optimizer_platform/codec/toml_document.hpp"

namespace tavro_optimizer_platform {
namespace {

// The whole file as text; any failure, bytes that are not UTF-8 included, is the I/O error of
// the path as given. The user names the file, so a link to it is followed.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text = TAVRO_TRY(read_file(path, FinalLink::Follow));
  // Checked before decoding, so bad bytes are reported against the path and do not reach the TOML
  // decoder.
  if (!is_valid_utf8(text)) {
    return fail(OptimizerError::io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return text;
}

// The directory relative paths of the file count from: its parent as given, "." for a path
// without one.
std::filesystem::path base_directory(const std::filesystem::path& path) {
  // The root "/" would otherwise be its own parent. A bare "run.toml" passes this test and yields
  // an empty parent, which absolute_base turns into the working directory.
  if (path.empty() || !path.has_relative_path()) return ".";
  return path.parent_path();
}

// The absolute base, or none when the working directory is needed and unknown.
std::optional<std::filesystem::path> absolute_base(const std::filesystem::path& base,
                                                   const Env& env) {
  if (base.is_absolute()) return base;
  auto cwd = env.current_dir();
  if (!cwd) return std::nullopt;
  return join_paths(*cwd, base);
}

void absolutize_in_place(std::optional<std::filesystem::path>& path,
                         const std::filesystem::path& base, const Env& env) {
  if (path) *path = absolutize(base, *path, env);
}

// Components as a path splits them: empty ones dropped, "." kept only in front.
std::size_t component_count(std::string_view word) {
  std::size_t count = 0;
  std::size_t start = 0;
  // Without a further slash, end is the word's size, so the last part is taken and start then
  // passes the size. "./tool" and "a//b" count 2, "tool" and "tool/." count 1.
  while (start <= word.size()) {
    std::size_t end = std::min(word.find('/', start), word.size());
    std::string_view part = word.substr(start, end - start);
    if (!part.empty() && !(part == "." && count > 0)) ++count;
    start = end + 1;
  }
  return count;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat status {};
  // Any stat failure counts as absent, a dangling link included.
  return ::stat(path.c_str(), &status) == 0;
}

Result<void> check_json_path(std::string_view key, const std::filesystem::path& path) {
  if (is_valid_utf8(path.native())) return {};
  return fail(OptimizerError::json(
      JsonError{std::string(key) + " path is not valid UTF-8 and cannot be written as JSON"}));
}

Result<void> check_json_path(std::string_view key,
                             const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  return check_json_path(key, *path);
}

}  // namespace

std::filesystem::path join_paths(const std::filesystem::path& left,
                                 const std::filesystem::path& right) {
  // Works on the text because operator/ would drop the left side when the right one is absolute.
  // An empty right side leaves "/w/" from "/w".
  std::string out = left.native();
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(right.native());
  return out;
}

std::filesystem::path absolutize(const std::filesystem::path& base,
                                 const std::filesystem::path& value,
                                 const Env& env) {
  if (value.is_absolute()) return value;
  auto absolute = absolute_base(base, env);
  // For "conf/run.toml" read in "/w", the base is "conf" and "runs" becomes "/w/conf/runs"; with
  // no known working directory it becomes "./conf/runs".
  return join_paths(absolute ? *absolute : join_paths(".", base), value);
}

std::string search_upward(const std::filesystem::path& base, const std::string& word,
                          const Env& env) {
  // A one-component word such as "python" returns before any lookup, so a file of that name near
  // the configuration does not replace it.
  if (word.starts_with('/') || component_count(word) < 2) return word;
  auto start = absolute_base(base, env);
  if (!start) return word;
  for (std::filesystem::path dir = *start;;) {
    std::filesystem::path candidate = join_paths(dir, word);
    // The nearest directory wins: from "/w/conf", "bin/tool" is tried as "/w/conf/bin/tool",
    // "/w/bin/tool", then "/bin/tool".
    if (exists_following_links(candidate)) return candidate.native();
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent, which ends the walk.
    if (parent == dir || parent.empty()) return word;
    dir = std::move(parent);
  }
}

Result<TavroOptimizerConfig> TavroOptimizerConfig::from_toml_file(
    const std::filesystem::path& path, const Env& env) {
  std::string text = TAVRO_TRY(read_text_file(path));
  TavroOptimizerConfig config = TAVRO_TRY(from_toml_text(text));
  // Validation reads the output directory and container URL, so it must follow both steps that can
  // rewrite them.
  config.resolve_relative_paths(base_directory(path), env);
  TAVRO_TRY_VOID(config.resolve_runtime_targets(env));
  TAVRO_TRY_VOID(config.validate());
  return config;
}

Result<TavroOptimizerConfig> TavroOptimizerConfig::from_toml_text(std::string_view text) {
  return decode_toml_text<TavroOptimizerConfig>(text);
}

Result<TavroOptimizerConfig> TavroOptimizerConfig::deserialize(std::string_view json_text) {
  return record::from_json_text<TavroOptimizerConfig>(json_text);
}

Result<TavroOptimizerConfig> TavroOptimizerConfig::from_json(const Json& value) {
  return record::from_json<TavroOptimizerConfig>(value);
}

Result<Json> TavroOptimizerConfig::serialize() const {
  TAVRO_TRY_VOID(check_json_path("run.output_dir", run.output_dir));
  TAVRO_TRY_VOID(check_json_path("container.cwd", container.cwd));
  TAVRO_TRY_VOID(check_json_path("cache.path", cache.path));
  TAVRO_TRY_VOID(check_json_path("disk_budget.path", disk_budget.path));
  Json proposer_json = TAVRO_TRY(proposer_config_to_json(proposer));
  Json out = record::to_json(*this);
  // Replaces the entry the generic record writer made with the one from the proposer's own writer,
  // which can fail.
  out["proposer"] = std::move(proposer_json);
  return out;
}

void TavroOptimizerConfig::resolve_relative_paths(const std::filesystem::path& base,
                                                  const Env& env) {
  run.output_dir = absolutize(base, run.output_dir, env);
  absolutize_in_place(container.cwd, base, env);
  absolutize_in_place(proposer.prompt.best_practices_path, base, env);
  absolutize_in_place(proposer.nano_codex.record_dir, base, env);
  absolutize_in_place(proposer.nano_codex.replay_dir, base, env);
  absolutize_in_place(cache.path, base, env);
  for (std::string& word : proposer.command) word = search_upward(base, word, env);
  // A blank spec stays as written, since joining it would turn it into the base directory. Any
  // other spec is stored trimmed.
  std::string_view spec = trim_white_space(vorlanix_workflow.spec);
  if (!spec.empty()) vorlanix_workflow.spec = absolutize(base, spec, env).native();
}

Result<void> TavroOptimizerConfig::resolve_runtime_targets(const Env& env) {
  return container.resolve_pool_target(env);
}

}  // namespace tavro_optimizer_platform
