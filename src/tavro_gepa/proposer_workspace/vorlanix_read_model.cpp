// The read model of the annotation tool's run manifest: the process tree flattened into rows
// sorted by address, the optimizer triples, the evidence references and a summary. Kept apart
// from the workspace code so it stands on the foundations alone (it is fuzzed on its own).
#include <algorithm>

#include "tavro_gepa/proposer_workspace/vorlanix.hpp"
#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/text.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using platform::OptimizerError;

namespace {

constexpr std::string_view kShapeMessage =
    "vorlanix manifest adapter received a value that does not match the RunManifest shape";

OptimizerError config_error(std::string message) {
  return OptimizerError(OptimizerError::Config{std::move(message)});
}

using tavro_optimizer_platform::json_member;

// Takes null so that the result of a member lookup can be passed straight in.
bool non_blank_text(const Json* value) {
  return value && value->is_string() && !platform::is_blank(value->get_ref<const std::string&>());
}

}  // namespace

// Blank text is treated the same as a missing member. Text that passes is returned as written,
// with its outer white space.
std::optional<std::string> string_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!non_blank_text(value)) return std::nullopt;
  return value->get<std::string>();
}

// Requires an object "trace", an array "events" (which may be empty), a non-blank run_id and
// workflow_name, and at least one of stop_reason and spec_hash. The read model depends on this
// check when it takes "trace" without testing for it.
bool looks_like_vorlanix_manifest(const Json& value) {
  if (!value.is_object()) return false;
  const Json* trace = json_member(value, "trace");
  const Json* events = json_member(value, "events");
  if (!trace || !trace->is_object() || !events || !events->is_array()) return false;
  if (!string_field(value, "run_id") || !string_field(value, "workflow_name")) return false;
  return string_field(value, "stop_reason") || string_field(value, "spec_hash");
}

std::optional<std::string> addr_value_as_string(const Json& addr) {
  if (addr.is_string()) {
    std::string text(platform::trim_white_space(addr.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (!addr.is_object()) return std::nullopt;
  const Json* run_id = json_member(addr, "run_id");
  std::string out = run_id && run_id->is_string() ? run_id->get<std::string>() : std::string();
  out += ":";
  if (const Json* path = json_member(addr, "node_path")) {
    if (path->is_string()) {
      out += path->get_ref<const std::string&>();
    } else if (path->is_array()) {
      // Cleared only once a part has been written, so skipped non-string parts leave no stray
      // slash: [1, "a", "b"] gives "a/b".
      bool first = true;
      for (const Json& part : *path) {
        if (!part.is_string()) continue;
        if (!first) out += "/";
        out += part.get_ref<const std::string&>();
        first = false;
      }
    } else {
      // A path that is neither text nor a list is kept as its canonical JSON, so that differing
      // paths still give differing addresses.
      out += platform::write_canonical(*path);
    }
  }
  // A missing, negative or fractional counter reads as 0 instead of making the address invalid.
  const auto counter = [&](std::string_view key) -> std::uint64_t {
    const Json* value = json_member(addr, key);
    if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return 0;
  };
  out += '@';
  out += std::to_string(counter("iteration"));
  out += '.';
  out += std::to_string(counter("local_seq"));
  return out;
}

// Adds a node's row and then those of its children, so parents precede their descendants. One bad
// node fails the whole walk and may leave rows partly filled; the caller must then discard them.
// The root has depth 0, and a node at exactly kMaxTraceDepth is still accepted.
Result<void> collect_trace_rows(const Json& node, std::size_t depth, std::vector<TraceRow>& rows) {
  // The reader already bounds nesting; this bound also holds for values built in memory.
  if (depth > kMaxTraceDepth)
    return std::unexpected(config_error("vorlanix trace tree is nested deeper than " +
                                        std::to_string(kMaxTraceDepth) + " levels"));
  if (!node.is_object()) return std::unexpected(config_error("vorlanix trace node must be a JSON object"));
  const Json* addr = json_member(node, "addr");
  // Only the address and the label are required of a node; the other members have fallbacks.
  if (addr == nullptr) return std::unexpected(config_error("vorlanix trace node missing field addr"));
  std::optional<std::string> addr_text = addr_value_as_string(*addr);
  if (!addr_text)
    return std::unexpected(config_error(
        "vorlanix trace node field addr must be a non-empty string or Addr object"));
  const Json* label = json_member(node, "label");
  if (!non_blank_text(label))
    return std::unexpected(config_error("vorlanix trace node missing string field label"));
  const Json* children = json_member(node, "children");
  // A missing, empty or non-array "children" makes the node a leaf.
  const bool has_children = children && children->is_array() && !children->empty();
  // The fallback stands in only for an absent member. An explicit null is copied as null, so
  // "artifacts" in a row may be something other than an array and readers have to check.
  const auto copy = [&](std::string_view key, Json fallback) {
    const Json* value = json_member(node, key);
    return value ? *value : fallback;
  };
  Json row{{"addr", *addr_text},
           {"label", *label},
           {"depth", depth},
           {"is_leaf", !has_children},
           {"inputs", copy("inputs", nullptr)},
           {"outputs", copy("outputs", nullptr)},
           {"score", copy("score", nullptr)},
           {"signal", copy("signal", nullptr)},
           {"artifacts", copy("artifacts", Json::array())},
           {"child_count", children && children->is_array() ? children->size() : 0}};
  // An absent score and a null one both mean unscored, while a score of 0 counts as scored. It has
  // to be read before the row is moved on the next line.
  const bool scored = !row["score"].is_null();
  rows.push_back(TraceRow{std::move(*addr_text), std::move(row), has_children, scored});
  // Order among siblings is kept here, and the later stable sort relies on it for equal addresses.
  if (children && children->is_array())
    for (const Json& child : *children) TAVRO_TRY_VOID(collect_trace_rows(child, depth + 1, rows));
  return {};
}

// Leaves out the depth and the child count, which describe the tree and not the step itself.
// Values are copied, so the full row stays intact for the row list.
Json optimizer_triple_row(const Json& row) {
  Json triple = Json::object();
  for (std::string_view key :
       {"addr", "label", "is_leaf", "inputs", "outputs", "score", "signal", "artifacts"})
    if (const Json* value = json_member(row, key)) triple[std::string(key)] = *value;
  return triple;
}

// Checks the shape, flattens the tree, sorts the rows, and then derives the triples, references
// and counts in one pass over the sorted rows, so all three lists follow the same address order.
Result<Json> vorlanix_workspace_read_model(const Json& manifest) {
  if (!looks_like_vorlanix_manifest(manifest))
    return std::unexpected(config_error(std::string(kShapeMessage)));
  std::vector<TraceRow> rows;
  TAVRO_TRY_VOID(collect_trace_rows(manifest.at("trace"), 0, rows));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TraceRow& a, const TraceRow& b) { return a.addr < b.addr; });
  Json row_list = Json::array(), triples = Json::array(), refs = Json::array();
  std::size_t scored = 0;
  for (TraceRow& row : rows) {
    const Json& label = row.row.at("label");
    // Each row gives one reference to its address, followed directly by one for each of its
    // artifacts.
    refs.push_back(Json{{"kind", "vorlanix_process_addr"}, {"addr", row.addr}, {"label", label}});
    if (const Json& artifacts = row.row.at("artifacts"); artifacts.is_array())
      for (const Json& artifact : artifacts)
        refs.push_back(Json{{"kind", "vorlanix_artifact"},
                            {"addr", row.addr},
                            {"label", label},
                            {"artifact", artifact}});
    // Leaves go in with or without a score, interior nodes only with one. An unscored root over
    // two leaves, one of them scored, gives three rows, two triples and a scored count of 1.
    if (!row.has_children || row.has_score) {
      // Counting inside this branch misses nothing, since a scored row always enters it.
      scored += row.has_score;
      triples.push_back(optimizer_triple_row(row.row));
    }
    // Must come last in the loop body: the label and artifacts used above are references into this
    // row, and the move empties it.
    row_list.push_back(std::move(row.row));
  }
  // Blank or missing text becomes "", so the identity and outcome fields are strings throughout.
  const auto text_or_empty = [&](std::string_view key) {
    return Json(string_field(manifest, key).value_or(std::string()));
  };
  // A missing member and one that is not an array both count as 0.
  const auto length_of = [&](std::string_view key) -> std::size_t {
    const Json* value = json_member(manifest, key);
    return value && value->is_array() ? value->size() : 0;
  };
  const auto copy_or_null = [&](std::string_view key) {
    const Json* value = json_member(manifest, key);
    return value ? *value : Json(nullptr);
  };
  // Built while the three lists are still in place, because it reads their sizes. The hash is
  // taken over the whole manifest, not just the parts copied here.
  Json summary{
      {"schema_version", "tavro_optimizers.vorlanix_manifest_summary.v1"},
      {"manifest_hash", platform::stable_json_hash(manifest)},
      {"identity",
       {{"run_id", text_or_empty("run_id")},
        {"workflow_name", text_or_empty("workflow_name")},
        {"spec_hash", text_or_empty("spec_hash")}}},
      {"typed_outcome", {{"status", text_or_empty("status")}, {"stop_reason", text_or_empty("stop_reason")}}},
      {"counts",
       {{"events", length_of("events")},
        {"recorded", length_of("recorded")},
        {"trace_rows", row_list.size()},
        {"optimizer_triples", triples.size()},
        {"scored_nodes", scored},
        {"evidence_refs", refs.size()}}},
      {"budgets", copy_or_null("budgets")},
      {"goals", copy_or_null("goals")},
      {"invariants", copy_or_null("invariants")},
      {"contract_notes",
       Json::array({"Read stop_reason and typed fields; never parse failure strings.",
                    "Use Addr for alignment and sorting.",
                    "Grade outcomes only. This adapter never invents quality scores."})}};
  // Taken before the return statement moves the lists into the result.
  const std::size_t row_count = row_list.size(), triple_count = triples.size(),
                    ref_count = refs.size();
  return Json{
      {"schema_version", "tavro_optimizers.vorlanix_workspace_read_model.v1"},
      {"summary", std::move(summary)},
      {"trace_rows",
       {{"schema_version", "tavro_optimizers.vorlanix_trace_rows.v1"},
        {"row_count", row_count},
        {"rows", std::move(row_list)}}},
      {"optimizer_triples",
       {{"schema_version", "tavro_optimizers.vorlanix_optimizer_triples.v1"},
        {"triple_count", triple_count},
        {"contract",
         "inputs -> outputs -> score per leaf, plus scored interior nodes; scores are copied "
         "only from the vorlanix manifest"},
        {"rows", std::move(triples)}}},
      {"evidence_refs",
       {{"schema_version", "tavro_optimizers.vorlanix_evidence_refs.v1"},
        {"ref_count", ref_count},
        {"refs", std::move(refs)}}}};
}

}  // namespace tavro_gepa
