// The tool's theme registry, wherever in its manifest the tool placed it, as the three files the
// agent reads: the registry, one annotation a line, and a short Markdown context.
#include <initializer_list>
#include <system_error>

#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix_workflow.hpp"
#include "tavro_optimizer_platform/base/files.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::OptimizerError;

namespace {

// Opens both the full context and the placeholder written when no context file exists yet, so the
// two begin alike.
constexpr std::string_view kContextTitle = "# vorlanix GEPA proposer context\n\n";

// Walks down one object level per key and gives up with null as soon as a level is not an object
// or lacks the key. The result points into the given value, so that value must outlive it. A
// member that is present but JSON null comes back as a non-null pointer, so callers still check
// the type.
const Json* at_pointer(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The choice goes by presence, not content: "theme_matrix" is looked at only when "traces" is
// absent. With {"traces": [], "theme_matrix": [x]} the result is the empty "traces" list. The
// value may be of any type, so callers test for an array.
const Json* annotation_list(const Json& registry) {
  if (auto it = registry.find("traces"); it != registry.end()) return &*it;
  auto it = registry.find("theme_matrix");
  return it == registry.end() ? nullptr : &*it;
}

// One non-empty list is enough, either the themes or the annotations. An empty or malformed
// registry fails this test, which lets the search go on to a later place instead of stopping at a
// hollow one.
bool carries_signal(const Json* candidate) {
  if (candidate == nullptr || !candidate->is_object()) return false;
  const Json* themes = at_pointer(*candidate, {"themes"});
  if (themes && themes->is_array() && !themes->empty()) return true;
  const Json* annotations = annotation_list(*candidate);
  return annotations && annotations->is_array() && !annotations->empty();
}

// The first of the lookups that finds a value, searched in the order the tool may nest it.
const Json* first_found(const Json& element,
                        std::initializer_list<std::initializer_list<std::string_view>> pointers) {
  // Presence alone decides here. If an element has an empty registry under "outputs" and a filled
  // one under "outputs.summary", the empty one is returned, then fails the signal test in
  // from_last, and the whole element is passed over.
  for (const auto& pointer : pointers)
    if (const Json* found = at_pointer(element, pointer)) return found;
  return nullptr;
}

// Tries the three fixed places first, then the trace children, the recorded entries and the
// events. The first registry that carries signal wins; null means that none did. The result points
// into the manifest.
const Json* find_registry(const Json& manifest) {
  for (const Json* top : {at_pointer(manifest, {"trace", "outputs", "theme_registry"}),
                          at_pointer(manifest, {"trace", "outputs", "summary", "theme_registry"}),
                          at_pointer(manifest, {"theme_registry"})})
    if (carries_signal(top)) return top;
  // Scans from the back, so when several elements hold a usable registry the one nearest the end
  // wins. A missing or non-array list gives null, and the search moves on to the next list.
  const auto from_last = [](const Json* list, auto&& pick) -> const Json* {
    if (list == nullptr || !list->is_array()) return nullptr;
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      if (const Json* found = pick(*it); carries_signal(found)) return found;
    return nullptr;
  };
  if (const Json* found = from_last(at_pointer(manifest, {"trace", "children"}), [](const Json& e) {
        return first_found(e, {{"outputs", "theme_registry"},
                               {"outputs", "summary", "theme_registry"}});
      }))
    return found;
  if (const Json* found = from_last(at_pointer(manifest, {"recorded"}), [](const Json& e) {
        return first_found(e, {{"outputs", "theme_registry"},
                               {"payload", "theme_registry"},
                               {"outputs", "summary", "theme_registry"}});
      }))
    return found;
  return from_last(at_pointer(manifest, {"events"}), [](const Json& e) {
    return first_found(e, {{"payload", "theme_registry"}, {"payload", "summary", "theme_registry"}});
  });
}

std::string pretty_without_final_newline(const Json& value) {
  std::string text = platform::write_pretty(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The totals come from the caller, so they agree with the annotation lines it writes, while the
// theme list is read from the registry again. The themes section is left out when "themes" is not
// an array; an empty array still prints its heading.
std::string context_document(const Json& registry, const VorlanixArtifactCounts& counts) {
  std::string out(kContextTitle);
  const Json* headline = at_pointer(registry, {"headline"});
  out += headline && headline->is_string() ? headline->get<std::string>()
                                           : std::string("vorlanix GEPA trace annotate completed");
  out += "\n\n";
  out += "- annotated traces: " + std::to_string(counts.annotated) + "\n";
  out += "- blockers: " + std::to_string(counts.blockers) + "\n";
  out += "- themes: " + std::to_string(counts.theme_count) + "\n\n";
  if (const Json* themes = at_pointer(registry, {"themes"}); themes && themes->is_array()) {
    out += "## Themes\n";
    for (const Json& theme : *themes) {
      // "name" is consulted only when "theme" is absent. {"theme": 5, "name": "x"} therefore
      // prints "unknown", not "x".
      const Json* name = at_pointer(theme, {"theme"});
      if (name == nullptr) name = at_pointer(theme, {"name"});
      const Json* count = at_pointer(theme, {"count"});
      // A missing, negative or fractional count is shown as 0. For example {"name": "late answer",
      // "count": 3} gives "- late answer (count=3)", and a count of -2 gives (count=0).
      std::uint64_t shown = 0;
      if (count && count->is_number_unsigned()) shown = count->get<std::uint64_t>();
      else if (count && count->is_number_integer() && count->get<std::int64_t>() >= 0)
        shown = static_cast<std::uint64_t>(count->get<std::int64_t>());
      out += "- " + (name && name->is_string() ? name->get<std::string>() : std::string("unknown")) +
             " (count=" + std::to_string(shown) + ")\n";
    }
    out += "\n";
  }
  out +=
      "Use these themes and annotations as wall-safe evidence when proposing prompt candidates. "
      "Cite theme names and trace_ids; do not invent evaluation-split labels or selection "
      "scores.\n";
  return out;
}

// The link itself is examined, not its target, so a dangling link counts as existing and no
// placeholder is written over it. A failed status query reads as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// Replaces the registry on each call but writes the other two files only when nothing stands at
// their path, so existing annotations and context are kept. The first failed write ends the call,
// leaving what was written before it.
Result<void> write_theme_artifacts(const fs::path& state, const Json& registry,
                                   std::uint64_t generation) {
  // The writers refuse a link at "state" itself: it is opened beneath its parent.
  const fs::path workspace_dir = state.parent_path();
  TAVRO_TRY_VOID(write_text(workspace_dir, state / "vorlanix_theme_registry.json",
                            pretty_without_final_newline(registry)));
  if (!entry_exists(state / "vorlanix_trace_annotations.jsonl"))
    TAVRO_TRY_VOID(write_text(workspace_dir, state / "vorlanix_trace_annotations.jsonl", ""));
  if (!entry_exists(state / "vorlanix_proposer_context.md"))
    TAVRO_TRY_VOID(write_text(workspace_dir, state / "vorlanix_proposer_context.md",
                              std::string(kContextTitle) + "No search evidence exported for generation " +
                                  std::to_string(generation) + " yet.\n"));
  return {};
}

// Reads and parses the manifest, picks the registry, builds the annotation lines and counts in one
// pass, then writes the three files. A manifest without a usable registry is not an error here:
// the files are written from an empty one and the counts are zero, which the caller must judge.
Result<VorlanixArtifactCounts> materialize_vorlanix_artifacts_from_manifest(
    const fs::path& manifest_path, const fs::path& state) {
  const fs::path workspace_dir = state.parent_path();
  // Bounded and link-refusing: the tool writes this file into a workspace others can touch.
  const std::string text = TAVRO_TRY(platform::read_file(manifest_path, kMaxVorlanixManifestBytes));
  auto manifest = platform::parse_json_text(text);
  if (!manifest)
    return std::unexpected(OptimizerError::config("invalid vorlanix annotate manifest " +
                                                  platform::display_path(manifest_path) + ": " +
                                                  manifest.error().message));
  const Json* found = find_registry(*manifest);
  // Either way this is an object with its own storage, so the lookups below need no further check
  // on the registry itself.
  const Json registry =
      found ? *found
            : Json{{"optimizer", "gepa"},
                   {"themes", Json::array()},
                   {"traces", Json::array()},
                   {"headline",
                    "vorlanix annotate manifest lacked theme_registry; empty registry materialized"}};
  VorlanixArtifactCounts counts;
  const Json* themes = at_pointer(registry, {"themes"});
  counts.theme_count = themes && themes->is_array() ? themes->size() : 0;
  std::string annotations;
  // Each list entry counts as annotated whatever its type, and each adds one line, so the line
  // count of the file equals counts.annotated.
  if (const Json* list = annotation_list(registry); list && list->is_array()) {
    for (const Json& annotation : *list) {
      ++counts.annotated;
      const Json* blocker = at_pointer(annotation, {"blocker"});
      // Only a boolean true counts as a blocker; "blocker": 1 or "blocker": "yes" does not.
      if (blocker && blocker->is_boolean() && blocker->get<bool>()) ++counts.blockers;
      platform::write_canonical(annotation, annotations);
      annotations.push_back('\n');
    }
  }
  // The 0 can only reach the placeholder context, and the next write replaces that file with the
  // real one.
  TAVRO_TRY_VOID(write_theme_artifacts(state, registry, 0));
  TAVRO_TRY_VOID(write_text(workspace_dir, state / "vorlanix_proposer_context.md",
                            context_document(registry, counts)));
  // An empty annotation list still writes the file, as an empty one.
  TAVRO_TRY_VOID(write_text(workspace_dir, state / "vorlanix_trace_annotations.jsonl", annotations));
  return counts;
}

}  // namespace tavro_gepa
