#include "tavro_optimizer_platform/base/normalization.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_optimizer_platform {

namespace {

constexpr std::array<std::string_view, 65> kVolatileKeys = {
    "artifact_id", "artifact_ids", "artifact_ref", "artifact_refs", "artifact_root",
    "best_candidate_path", "cache_hit", "cache_key", "cache_profile_path", "call_id",
    "candidate_registry_path", "completed_at", "container_rollout_id", "correlation_id",
    "cost_usd", "created_at", "duration_s", "elapsed_s", "event_feed_path", "frame_id",
    "frontier_path", "input_ref", "job_id", "last_accessed_at", "latency_s", "manifest_path",
    "materializer_id", "normalized_event_feed_path", "output_dir", "output_ref", "produced_by",
    "proxy_trace_path", "request_correlation_id", "request_hash", "request_id",
    "request_timeout_s", "request_timeout_seconds", "rollout_id", "rollout_ids", "run_dir",
    "run_id", "run_registry_path", "sensor_frame_id", "session_id", "source_call_id",
    "source_rollout_id", "started_at", "storage_uri", "thread_id", "timeout_s",
    "timeout_seconds", "timestamp", "trace_correlation_id", "trace_id", "trace_ref",
    "trace_refs", "trial_id", "ts", "updated_at", "upstream_timeout_s",
    "upstream_timeout_seconds", "wall_s", "workspace", "workspace_dir", "workspace_root",
};

enum class Profile { Generic, Workspace, Subagent, RolloutRequest };

Profile profile_of(std::string_view name) {
  if (name == "gepa_workspace") return Profile::Workspace;
  if (name == "subagent_invocation") return Profile::Subagent;
  if (name == "rollout_request") return Profile::RolloutRequest;
  return Profile::Generic;
}

bool is_secret_key(std::string_view l) {
  return l.contains("authorization") || l.contains("api_key") || l.contains("apikey") ||
         l.contains("secret") || l.contains("password") || l == "token" || l == "id_token" ||
         l == "access_token" || l == "refresh_token" || l.ends_with("_api_token");
}

bool is_volatile_key(std::string_view l) {
  return std::binary_search(kVolatileKeys.begin(), kVolatileKeys.end(), l);
}

bool is_workspace_drop(std::string_view l, Profile p) {
  if (p == Profile::Generic) return false;
  if (l == "artifacts" || l == "links" || l == "link_id" || l == "workspace_pack_manifest") {
    return true;
  }
  if (p == Profile::RolloutRequest && (l == "submission_mode" || l == "context")) return true;
  if (l == "total_cost_usd" || l.ends_with("_cost_usd") || l.ends_with("_path") ||
      l.ends_with("_root") || l.ends_with("_dir")) {
    return true;
  }
  return l == "usage" || l == "events" || l == "usage_json" || l == "token_usage" ||
         l == "trace_events";
}

bool is_cache_bookkeeping_event(const Json& element) {
  if (!element.is_object()) return false;
  for (const char* member : {"kind", "type", "event_type"}) {
    auto it = element.find(member);
    if (it == element.end()) continue;
    if (!it->is_string()) return false;
    std::string name = ascii_lower(trim_white_space(it->get_ref<const std::string&>()));
    return name == "platform_cache_hit" || name == "platform_cache_miss" ||
           name == "platform_cache_write" || name == "evaluation_cache_hit";
  }
  return false;
}

// One container being rebuilt: its source, the copy being filled and the next child to visit.
struct NormFrame {
  const Json* source;
  Json* target;
  std::size_t index = 0;
  JsonObject::const_iterator member{};
};

// The member kept for `item` under `key`, or none when the member is left out.
enum class MemberRule { Keep, Redact, Drop };

MemberRule member_rule(const std::string& key, Profile profile) {
  const std::string lowered = ascii_lower(key);
  if (is_secret_key(lowered)) return MemberRule::Redact;
  if (is_volatile_key(lowered) || is_workspace_drop(lowered, profile)) return MemberRule::Drop;
  return MemberRule::Keep;
}

// Walks with its own stack, so a value built in memory may nest to any depth.
Json normalize(const Json& value, Profile profile) {
  const bool filter = profile == Profile::Workspace || profile == Profile::Subagent;
  auto shell = [](const Json& v) {
    if (v.is_array()) return Json::array();
    if (v.is_object()) return Json::object();
    return v;
  };
  Json out = shell(value);
  if (!value.is_structured()) return out;
  std::vector<NormFrame> stack;
  auto open = [&](const Json& source, Json& target) {
    if (source.is_array()) target.get_ref<Json::array_t&>().reserve(source.size());
    stack.push_back({&source, &target, 0, source.is_object()
                                               ? source.get_ref<const JsonObject&>().begin()
                                               : JsonObject::const_iterator{}});
  };
  open(value, out);
  while (!stack.empty()) {
    NormFrame& frame = stack.back();
    if (frame.source->is_array()) {
      const auto& items = frame.source->get_ref<const Json::array_t&>();
      if (frame.index == items.size()) {
        stack.pop_back();
        continue;
      }
      const Json& element = items[frame.index++];
      if (filter && is_cache_bookkeeping_event(element)) continue;
      auto& kept = frame.target->get_ref<Json::array_t&>();
      Json& copy = kept.emplace_back(shell(element));
      if (element.is_structured()) open(element, copy);
      continue;
    }
    const auto& members = frame.source->get_ref<const JsonObject&>();
    if (frame.member == members.end()) {
      stack.pop_back();
      continue;
    }
    const auto& [key, item] = *frame.member++;
    auto& kept = frame.target->get_ref<JsonObject&>();
    switch (member_rule(key, profile)) {
      case MemberRule::Redact: kept.emplace_hint(kept.end(), key, "<redacted>"); break;
      case MemberRule::Drop: break;
      case MemberRule::Keep: {
        Json& copy = kept.emplace_hint(kept.end(), key, shell(item))->second;
        if (item.is_structured()) open(item, copy);
        break;
      }
    }
  }
  return out;
}

bool is_workspace_database_ref(const Json& element) {
  if (!element.is_object()) return false;
  auto kind = element.find("kind");
  return kind != element.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "workspace_sqlite";
}

void drop_paths(Json& array) {
  for (auto& element : array) {
    if (element.is_object()) element.erase("path");
  }
}

// The proposer's own step, on a value already normalised by the generic rules (which keep
// every member it looks at, so the order of the two steps does not matter): the two artifact
// directories go, artifact references lose their paths, and workspace databases are not
// evidence.
void proposer_step(Json& value) {
  if (!value.is_object()) return;
  value.erase("run_artifact_dir");
  value.erase("proposal_artifact_dir");
  if (auto it = value.find("rollout_trace_artifact_refs"); it != value.end() && it->is_array()) {
    drop_paths(*it);
  }
  if (auto it = value.find("merge_evidence_artifacts"); it != value.end() && it->is_array()) {
    auto& items = it->get_ref<Json::array_t&>();
    std::erase_if(items, is_workspace_database_ref);
    drop_paths(*it);
  }
}

// Where a container sits in the proposer's step, for the writer below.
enum class ProposerPlace { None, Request, RefList, EvidenceList, RefElement };

ProposerPlace member_place(ProposerPlace parent, std::string_view key, const Json& item) {
  if (parent != ProposerPlace::Request || !item.is_array()) return ProposerPlace::None;
  if (key == "rollout_trace_artifact_refs") return ProposerPlace::RefList;
  if (key == "merge_evidence_artifacts") return ProposerPlace::EvidenceList;
  return ProposerPlace::None;
}

// One container being written: its source, its place and the next child to visit.
struct NormalizedTextFrame {
  const Json* source;
  ProposerPlace place;
  bool first = true;
  std::size_t index = 0;
  JsonObject::const_iterator member{};
};

// The canonical text of `normalize` (with `proposer`, of `proposer_step` after it) written
// straight from the source, for callers that need the text only, not the copy. Scalars go
// through the canonical writer, so the two texts agree byte for byte.
void write_normalized(const Json& value, Profile profile, bool proposer, std::string& out) {
  const bool filter = profile == Profile::Workspace || profile == Profile::Subagent;
  std::vector<NormalizedTextFrame> stack;
  auto put = [&](const Json& v, ProposerPlace place) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back({&v, place});
    } else if (v.is_object()) {
      out.push_back('{');
      stack.push_back({&v, place, true, 0, v.get_ref<const JsonObject&>().begin()});
    } else {
      write_canonical(v, out);
    }
  };
  put(value, proposer ? ProposerPlace::Request : ProposerPlace::None);
  while (!stack.empty()) {
    NormalizedTextFrame& frame = stack.back();
    if (frame.source->is_array()) {
      const auto& items = frame.source->get_ref<const Json::array_t&>();
      if (frame.index == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      const Json& element = items[frame.index++];
      if (filter && is_cache_bookkeeping_event(element)) continue;
      if (frame.place == ProposerPlace::EvidenceList && is_workspace_database_ref(element)) {
        continue;
      }
      if (!std::exchange(frame.first, false)) out.push_back(',');
      const bool ref =
          frame.place == ProposerPlace::RefList || frame.place == ProposerPlace::EvidenceList;
      put(element, ref ? ProposerPlace::RefElement : ProposerPlace::None);
      continue;
    }
    const auto& members = frame.source->get_ref<const JsonObject&>();
    if (frame.member == members.end()) {
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    const auto& [key, item] = *frame.member++;
    if (frame.place == ProposerPlace::Request &&
        (key == "run_artifact_dir" || key == "proposal_artifact_dir")) {
      continue;
    }
    if (frame.place == ProposerPlace::RefElement && key == "path") continue;
    const MemberRule rule = member_rule(key, profile);
    if (rule == MemberRule::Drop) continue;
    if (!std::exchange(frame.first, false)) out.push_back(',');
    write_string(key, out);
    out.push_back(':');
    if (rule == MemberRule::Redact) {
      write_string("<redacted>", out);
      continue;
    }
    put(item, member_place(frame.place, key, item));
  }
}

}  // namespace

bool is_secret_like_key(std::string_view key) { return is_secret_key(ascii_lower(key)); }

Json normalize_for_cache_value(const Json& value, std::string_view profile) {
  return normalize(value, profile_of(profile));
}

std::string_view cache_normalization_name(std::string_view profile) {
  if (profile == "gepa_proposer") return "gepa_proposer";
  switch (profile_of(trim_white_space(profile))) {
    case Profile::Workspace: return "gepa_workspace";
    case Profile::Subagent: return "subagent_invocation";
    case Profile::RolloutRequest: return "rollout_request";
    case Profile::Generic: break;
  }
  return "generic";
}

Json normalize_for_cache_profile(const Json& value, std::string_view profile) {
  if (profile == "gepa_proposer") {
    Json out = normalize(value, Profile::Generic);
    proposer_step(out);
    return out;
  }
  std::string_view name = trim_white_space(profile);
  return normalize_for_cache_value(value, name.empty() ? "generic" : name);
}

void write_normalized_canonical(const Json& value, std::string_view profile, std::string& out) {
  if (profile == "gepa_proposer") return write_normalized(value, Profile::Generic, true, out);
  write_normalized(value, profile_of(trim_white_space(profile)), false, out);
}

}  // namespace tavro_optimizer_platform
