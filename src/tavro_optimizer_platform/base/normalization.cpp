#include "tavro_optimizer_platform/base/normalization.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Asked for every member of every value normalised (each request a step sends or keys, each
// rollout's materialization): one hash, not a search of the list.
bool is_volatile_key(std::string_view l) {
  static const std::unordered_set<std::string_view> kKeys(kVolatileKeys.begin(),
                                                          kVolatileKeys.end());
  return kKeys.contains(l);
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

// The member kept for `item` under `key`, or none when the member is left out.
enum class MemberRule { Keep, Redact, Drop };

MemberRule member_rule(const std::string& key, Profile profile) {
  // Keys are lower case nearly always: only one that is not is copied to be lowered.
  std::string copy;
  std::string_view lowered = key;
  if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    copy = ascii_lower(key);
    lowered = copy;
  }
  if (is_secret_key(lowered)) return MemberRule::Redact;
  if (is_volatile_key(lowered) || is_workspace_drop(lowered, profile)) return MemberRule::Drop;
  return MemberRule::Keep;
}

bool is_workspace_database_ref(const Json& element) {
  if (!element.is_object()) return false;
  auto kind = element.find("kind");
  return kind != element.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "workspace_sqlite";
}

// Where a container sits in the proposer's own step: the request's top level loses its two
// artifact directories, the references in its two reference lists lose their paths, and
// workspace databases are not evidence.
enum class ProposerPlace { None, Request, RefList, EvidenceList, RefElement };

ProposerPlace member_place(ProposerPlace parent, std::string_view key, const Json& item) {
  if (parent != ProposerPlace::Request || !item.is_array()) return ProposerPlace::None;
  if (key == "rollout_trace_artifact_refs") return ProposerPlace::RefList;
  if (key == "merge_evidence_artifacts") return ProposerPlace::EvidenceList;
  return ProposerPlace::None;
}

bool proposer_drops(ProposerPlace place, std::string_view key) {
  if (place == ProposerPlace::Request)
    return key == "run_artifact_dir" || key == "proposal_artifact_dir";
  return place == ProposerPlace::RefElement && key == "path";
}

// One container being walked: its source, its place and the next child to visit.
struct NormFrame {
  const Json* source;
  ProposerPlace place;
  std::size_t index = 0;
  JsonObject::const_iterator member{};
};

// Walks `value` under the profile's rules, and the proposer's step when `proposer` (the generic
// rules keep every member that step looks at, so both apply in one pass), and hands what is kept
// to `sink`: `open(container)` and `close()` around a container's members, `key(name)` before a
// member's value, `scalar(value)` for every other value. Walks with its own stack, so a value
// built in memory may nest to any depth.
template <typename Sink>
void walk_normalized(const Json& value, Profile profile, bool proposer, Sink& sink) {
  static const Json kRedacted("<redacted>");
  const bool filter = profile == Profile::Workspace || profile == Profile::Subagent;
  std::vector<NormFrame> stack;
  auto put = [&](const Json& v, ProposerPlace place) {
    if (!v.is_structured()) return sink.scalar(v);
    sink.open(v);
    stack.push_back({&v, place, 0,
                     v.is_object() ? v.get_ref<const JsonObject&>().begin()
                                   : JsonObject::const_iterator{}});
  };
  put(value, proposer ? ProposerPlace::Request : ProposerPlace::None);
  while (!stack.empty()) {
    NormFrame& frame = stack.back();
    if (frame.source->is_array()) {
      const auto& items = frame.source->get_ref<const Json::array_t&>();
      if (frame.index == items.size()) {
        stack.pop_back();
        sink.close();
        continue;
      }
      const Json& element = items[frame.index++];
      if (filter && is_cache_bookkeeping_event(element)) continue;
      if (frame.place == ProposerPlace::EvidenceList && is_workspace_database_ref(element))
        continue;
      const bool ref =
          frame.place == ProposerPlace::RefList || frame.place == ProposerPlace::EvidenceList;
      put(element, ref ? ProposerPlace::RefElement : ProposerPlace::None);
      continue;
    }
    const auto& members = frame.source->get_ref<const JsonObject&>();
    if (frame.member == members.end()) {
      stack.pop_back();
      sink.close();
      continue;
    }
    const auto& [key, item] = *frame.member++;
    if (proposer_drops(frame.place, key)) continue;
    const MemberRule rule = member_rule(key, profile);
    if (rule == MemberRule::Drop) continue;
    sink.key(key);
    if (rule == MemberRule::Redact) {
      sink.scalar(kRedacted);
      continue;
    }
    put(item, member_place(frame.place, key, item));
  }
}

// Builds the normalised copy.
class CopySink {
 public:
  void open(const Json& source) {
    Json& made = place(source.is_array() ? Json::array() : Json::object());
    if (source.is_array()) made.get_ref<Json::array_t&>().reserve(source.size());
    open_.push_back(&made);
  }
  void close() { open_.pop_back(); }
  void key(const std::string& name) { key_ = &name; }
  void scalar(const Json& value) { place(value); }
  Json take() { return std::move(root_); }

 private:
  // Only the open containers are held: a sibling added later may move the closed ones.
  Json& place(Json value) {
    if (open_.empty()) return root_ = std::move(value);
    Json& parent = *open_.back();
    if (parent.is_array()) return parent.get_ref<Json::array_t&>().emplace_back(std::move(value));
    auto& members = parent.get_ref<JsonObject&>();
    return members.emplace_hint(members.end(), *key_, std::move(value))->second;
  }
  Json root_;
  std::vector<Json*> open_;
  const std::string* key_ = nullptr;
};

// Appends the normalised copy's canonical text.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void open(const Json& source) {
    separate();
    out_.push_back(source.is_array() ? '[' : '{');
    levels_.push_back({source.is_array() ? ']' : '}', true});
  }
  void close() {
    out_.push_back(levels_.back().closer);
    levels_.pop_back();
  }
  void key(const std::string& name) {
    separate();
    write_string(name, out_);
    out_.push_back(':');
    after_key_ = true;
  }
  void scalar(const Json& value) {
    separate();
    write_canonical(value, out_);
  }

 private:
  // The comma before every member and element but a container's first.
  void separate() {
    if (std::exchange(after_key_, false)) return;
    if (!levels_.empty() && !std::exchange(levels_.back().first, false)) out_.push_back(',');
  }
  struct Level {
    char closer;
    bool first;
  };
  std::string& out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

Json normalize(const Json& value, Profile profile, bool proposer) {
  CopySink sink;
  walk_normalized(value, profile, proposer, sink);
  return sink.take();
}

}  // namespace

bool is_secret_like_key(std::string_view key) { return is_secret_key(ascii_lower(key)); }

Json normalize_for_cache_value(const Json& value, std::string_view profile) {
  return normalize(value, profile_of(profile), false);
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
  if (profile == "gepa_proposer") return normalize(value, Profile::Generic, true);
  std::string_view name = trim_white_space(profile);
  return normalize_for_cache_value(value, name.empty() ? "generic" : name);
}

void write_normalized_canonical(const Json& value, std::string_view profile, std::string& out) {
  TextSink sink(out);
  if (profile == "gepa_proposer") return walk_normalized(value, Profile::Generic, true, sink);
  walk_normalized(value, profile_of(trim_white_space(profile)), false, sink);
}

}  // namespace tavro_optimizer_platform
