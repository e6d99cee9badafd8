#include "tavro_gepa/proposer_workspace/leak_guard.hpp"

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/config/validation/run.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFiles[] = {
    "state/scores.json",       "state/evidence_frames.json", "state/links.json",
    "state/task_pools.json",   "state/algorithm_read_model.json", "state/pareto_front.json",
    "state/gepa_sidecar.json", "state/gepa_summary.json",
};

// Values come from our own documents and the container; the bound only stops a hostile depth.
constexpr int kMaxDepth = 256;

Json sanitize(Json value, int depth) {
  if (depth > kMaxDepth) return nullptr;
  if (value.is_string())
    return blocked_term_in(value.get_ref<const std::string&>()) ? Json(nullptr) : value;
  if (value.is_array()) {
    Json out = Json::array();
    for (Json& element : value) {
      Json clean = sanitize(std::move(element), depth + 1);
      if (!clean.is_null()) out.push_back(std::move(clean));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto& [key, member] : value.items())
      if (!blocked_term_in(key)) out[key] = sanitize(std::move(member), depth + 1);
    return out;
  }
  return value;
}

}  // namespace

std::span<const std::string_view> proposer_blocked_terms() {
  return platform::proposer_blocked_terms();
}
std::span<const std::string_view> proposer_blocked_files() { return kFiles; }

std::optional<std::string_view> blocked_term_in(std::string_view text) {
  const std::string lower = platform::ascii_lower(text);
  for (std::string_view term : proposer_blocked_terms())
    if (lower.find(term) != std::string::npos) return term;
  return std::nullopt;
}

Json sanitize_proposer_workspace_value(Json value) { return sanitize(std::move(value), 0); }

Result<void> assert_proposer_workspace_no_leaks(const fs::path& workspace) {
  for (std::string_view file : kFiles) {
    std::error_code ec;
    if (fs::exists(workspace / file, ec))
      return std::unexpected(platform::OptimizerError(platform::OptimizerError::Invariant{
          "proposer workspace contains blocked file " + std::string(file)}));
  }
  std::vector<Json> files;
  TAVRO_TRY_VOID(collect_workspace_files(workspace, workspace, files));
  for (const Json& entry : files) {
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    const std::string& relative = path->get_ref<const std::string&>();
    if (relative.find("vorlanix_") != std::string::npos) continue;
    const fs::path full = workspace / relative;
    std::string text = TAVRO_TRY(platform::read_file(full, platform::FinalLink::Refuse));
    if (!platform::is_valid_utf8(text))
      return std::unexpected(
          platform::OptimizerError::io(full, std::make_error_code(std::errc::illegal_byte_sequence)));
    if (auto term = blocked_term_in(text))
      return std::unexpected(platform::OptimizerError(platform::OptimizerError::Invariant{
          "proposer workspace file " + relative + " contains blocked term " +
          platform::quoted_value(*term)}));
  }
  return {};
}

}  // namespace tavro_gepa
