#include "tavro_gepa/proposer_workspace/leak_guard.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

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

namespace {

// The guard reads every file of every round and the sanitizer every string and key, so the
// terms are looked for in one pass without a folded copy of the text: a table per leading
// byte says which terms may have their first, second and third byte there (ASCII case folded,
// as `ascii_lower` folds), and a term is compared whole only where all three allow it.
class BlockedTermIndex {
 public:
  static constexpr std::size_t kLead = 3;

  BlockedTermIndex() : terms_(proposer_blocked_terms()) {
    for (int c = 0; c < 256; ++c)
      fold_[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (terms_.size() > 64) return;
    usable_ = true;
    for (std::size_t t = 0; t < terms_.size(); ++t)
      for (std::size_t k = 0; k < kLead; ++k)
        for (int c = 0; c < 256; ++c)
          // Past a short term's end any byte will do; the whole compare decides.
          if (k >= terms_[t].size() ||
              fold_[c] == static_cast<unsigned char>(terms_[t][k]))
            may_[k][c] |= std::uint64_t{1} << t;
  }

  std::optional<std::string_view> first_in(std::string_view text) const {
    if (!usable_) return first_in_folded_copy(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t found = 0;
    // The first term of the list that occurs is the answer, so the pass stops early only when
    // that is the list's first.
    for (std::size_t i = 0; i < size && (found & 1) == 0; ++i) {
      std::uint64_t maybe = may_[0][bytes[i]];
      if (maybe == 0) continue;
      if (i + 1 < size) maybe &= may_[1][bytes[i + 1]];
      if (i + 2 < size) maybe &= may_[2][bytes[i + 2]];
      maybe &= ~found;
      while (maybe != 0) {
        const int t = std::countr_zero(maybe);
        maybe &= maybe - 1;
        if (matches_at(terms_[t], bytes + i, size - i)) found |= std::uint64_t{1} << t;
      }
    }
    if (found == 0) return std::nullopt;
    return terms_[std::countr_zero(found)];
  }

 private:
  bool matches_at(std::string_view term, const unsigned char* at, std::size_t left) const {
    if (term.size() > left) return false;
    for (std::size_t k = 0; k < term.size(); ++k)
      if (fold_[at[k]] != static_cast<unsigned char>(term[k])) return false;
    return true;
  }

  std::optional<std::string_view> first_in_folded_copy(std::string_view text) const {
    const std::string lower = platform::ascii_lower(text);
    for (std::string_view term : terms_)
      if (lower.find(term) != std::string::npos) return term;
    return std::nullopt;
  }

  std::span<const std::string_view> terms_;
  bool usable_ = false;
  std::array<unsigned char, 256> fold_{};
  std::array<std::array<std::uint64_t, 256>, kLead> may_{};
};

const BlockedTermIndex& blocked_term_index() {
  static const BlockedTermIndex index;
  return index;
}

}  // namespace

std::optional<std::string_view> blocked_term_in(std::string_view text) {
  return blocked_term_index().first_in(text);
}

Json sanitize_proposer_workspace_value(Json value) { return sanitize(std::move(value), 0); }

bool passes_leak_guard(std::string_view text) {
  return platform::is_valid_utf8(text) && !blocked_term_in(text);
}

bool placed_parts_pass_leak_guard(std::string_view skeleton,
                                  std::span<const std::string_view> parts) {
  // Wider than the terms' bytes: digits too, so a term made longer one day stays covered.
  auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view part : parts)
    if (part.empty() || word_byte(part.front()) || word_byte(part.back())) return false;
  return passes_leak_guard(skeleton);
}

Result<void> assert_proposer_workspace_no_leaks(const fs::path& workspace,
                                                std::span<const PassedFile> passed) {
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
    const auto bytes = entry.find("bytes");
    if (std::ranges::any_of(passed, [&](const PassedFile& file) {
          return file.path == relative && bytes != entry.end() && *bytes == file.bytes;
        }))
      continue;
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
