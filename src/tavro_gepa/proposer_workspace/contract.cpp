/*
 * Builds the instructions and the request that tell a proposer what to write. Everything rests on
 * metadata_string_at, which looks up text in the program's metadata by trying a list of paths.
 * literal_training_target_policy turns those lookups into a single policy word, and
 * proposer_policy_text puts that word and the output kind into a paragraph. proposal_schema and
 * proposal_request both embed the paragraph, so the two agree when given the same program. Nothing
 * is cached or shared between calls apart from the constant tables.
 */
#include "tavro_gepa/proposer_workspace/contract.hpp"

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;
using platform::Json;
using platform::PromptProgram;

namespace {

// In each of these tables order is precedence: the first path holding non-blank text wins and
// later ones are not looked at. A hint under "task_info" therefore beats one at the top level. The
// keys are views of literals, so they outlive every lookup.
const std::vector<MetadataPath> kExplicitHint = {
    {"task_info", "proposer_hints", "literal_training_targets"},
    {"task_info", "metadata", "proposer_hints", "literal_training_targets"},
    {"proposer_hints", "literal_training_targets"},
    {"proposer_constraints", "literal_training_targets"},
};
// The first three paths end in a "kind" field inside an "output_space" object; the last three
// expect the text directly under "task_output_space".
const std::vector<MetadataPath> kOutputKind = {
    {"task_info", "output_space", "kind"},
    {"task_info", "task", "output_space", "kind"},
    {"task_info", "metadata", "output_space", "kind"},
    {"task_info", "metadata", "task_output_space"},
    {"proposer_hints", "task_output_space"},
    {"proposer_constraints", "task_output_space"},
};
const std::vector<MetadataPath> kPrimaryMetric = {
    {"task_info", "metadata", "primary_metric"}, {"primary_metric"}};
const std::vector<MetadataPath> kAnswerContract = {
    {"task_info", "metadata", "answer_contract"}, {"answer_contract"}};

// A case-insensitive substring test, not a whole-word one. Only the value is lowered, so the words
// passed in must already be lower case. Stems work on purpose of this: "class" matches
// "Classification" and "generat" matches both "generate" and "generation".
bool mentions_any(std::string_view value, std::initializer_list<std::string_view> words) {
  const std::string lower = platform::ascii_lower(value);
  for (std::string_view word : words)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The order here is the order in the example manifest. The first thirteen names are the files that
// the first rule of proposal_schema tells the proposer to read, and the last four are the
// "state/vorlanix_*" files that the rule asks for only if present. A change to this list needs the
// same change in that rule.
constexpr std::string_view kReviewedFiles[] = {
    "prompting_best_practices.md",
    "state/proposer_metadata.json",
    "state/proposer_readme.json",
    "state/run_context.json",
    "state/task_info.json",
    "state/program_contract.json",
    "state/proposer_failure_summary.json",
    "state/proposer_repair_hints.json",
    "state/proposer_examples.json",
    "state/reflective_frames.json",
    "state/parent_payload.json",
    "state/reflector_input.json",
    "state/proposal_request.json",
    "state/vorlanix_manifest_summary.json",
    "state/vorlanix_trace_rows.json",
    "state/vorlanix_optimizer_triples.json",
    "state/vorlanix_evidence_refs.json",
};

// Assembled as plain text, so keys keep exactly this order and layout. Commas, brackets and quotes
// are therefore all kept correct by hand. File names and rationales are inserted without escaping
// and must not contain quotes or backslashes.
std::string example_manifest() {
  std::string out = "{\n";
  out += "  \"schema_version\": \"gepa_workspace_proposal_v3\",\n";
  out += "  \"critique\": \"What the parent candidate is missing, grounded in state/ evidence.\",\n";
  out += "  \"evidence\": {\n    \"reviewed_files\": [\n";
  for (std::size_t i = 0; i < std::size(kReviewedFiles); ++i) {
    out += "      \"" + std::string(kReviewedFiles[i]) + "\"";
    // Strict JSON allows no comma after the last element, so the last name gets only a line break.
    out += i + 1 < std::size(kReviewedFiles) ? ",\n" : "\n";
  }
  out += "    ],\n";
  out += "    \"candidate_comparison\": \"Short summary of the parent prompt and the reflection "
         "evidence it should address.\",\n";
  out += "    \"failure_patterns\": [\"Observed failure pattern grounded in losing rollout "
         "examples.\"],\n";
  out += "    \"winning_patterns\": [\"Observed winning pattern grounded in successful rollout "
         "examples.\"],\n";
  out += "    \"example_ids_used\": [\"<example_id_1>\", \"<example_id_2>\"]\n  },\n";
  out += "  \"rationale\": \"Why the proposed prompts should improve the target module.\",\n";
  out += "  \"proposals\": [\n";
  const char* rationales[] = {"Why this variation should help.",
                              "Which distinct failure cluster this variation attempts to fix."};
  // The bound matches the two entries in rationales, and the comma test at the end of the body
  // only suits two proposals. Adding a third means changing all three places.
  for (int i = 0; i < 2; ++i) {
    out += "    {\n      \"proposal_type\": \"parent_variation\",\n";
    out += "      \"parent_candidate_ids\": [\"<parent_candidate_id>\"],\n";
    out += "      \"rationale\": \"" + std::string(rationales[i]) + "\",\n";
    out += "      \"proposed_payload\": {\n";
    out += "        \"<target_module>\": \"<full replacement instruction>\"\n      }\n    }";
    out += i == 0 ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace

// Walks each path one key at a time from the metadata root. A missing key, a non-object on the
// way, a final value that is not a string, or blank text all mean the same thing: go on to the
// next path.
std::optional<std::string> metadata_string_at(const PromptProgram& program,
                                              const std::vector<MetadataPath>& paths) {
  for (const MetadataPath& path : paths) {
    const Json* at = nullptr;
    const platform::JsonObject* object = &program.metadata;
    for (std::string_view key : path) {
      // Reached when keys remain but the previous value was not an object. Clearing the pointer
      // matters: for the path task_info, output_space, kind with "task_info" holding a plain
      // string, that string would otherwise be returned as the kind.
      if (!object) {
        at = nullptr;
        break;
      }
      auto it = object->find(std::string(key));
      if (it == object->end()) {
        at = nullptr;
        break;
      }
      at = &it->second;
      // Null marks a value that cannot be descended into. That is fine for the last key and ends
      // the walk for an earlier one.
      object = at->is_object() ? at->get_ptr<const platform::JsonObject*>() : nullptr;
    }
    if (at && at->is_string()) {
      // The trimmed view still points into the program's metadata, so the result is copied into a
      // string of its own before it is returned.
      const std::string_view text = platform::trim_white_space(at->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return std::nullopt;
}

// Goes from the strongest evidence to the weakest: explicit hint, output kind, label metadata,
// then metric and answer contract. A hint or kind that contains none of the known words does not
// decide anything and falls through to the next step. "infer" is the result when nothing decides.
std::string literal_training_target_policy(const PromptProgram& program) {
  if (auto hint = metadata_string_at(program, kExplicitHint)) {
    // The forbidding words must be tested first, because "disallow" contains "allow" and would
    // otherwise be read as permission.
    if (mentions_any(*hint, {"forbid", "disallow", "avoid"})) return "forbid";
    if (mentions_any(*hint, {"allow"})) return "allow";
  }
  if (auto kind = metadata_string_at(program, kOutputKind)) {
    // Closed-output words are tested before open ones, so a kind matching both lists, such as
    // "closed_answer", gives "allow".
    if (mentions_any(*kind, {"finite", "label", "closed", "intent", "class"})) return "allow";
    if (mentions_any(*kind, {"open", "free", "answer", "extract", "span", "generat"}))
      return "forbid";
  }
  // Only the presence of the key counts. Its value is not inspected, so even a null or empty entry
  // gives "allow".
  if (program.metadata.contains("labels") || program.metadata.contains("label_guidance"))
    return "allow";
  const std::string metric = metadata_string_at(program, kPrimaryMetric).value_or("");
  const std::string contract = metadata_string_at(program, kAnswerContract).value_or("");
  // Either field is enough. A metric of "token_f1" gives "forbid" whatever the contract says, and
  // so does a contract of "short answer" whatever the metric says.
  if (mentions_any(metric, {"f1", "rouge"}) || mentions_any(contract, {"answer", "span"}))
    return "forbid";
  return "infer";
}

// The kind is reported trimmed but in its original case, although the policy is matched without
// regard to case. A missing kind becomes JSON null here, where proposer_policy_text writes
// "unspecified".
Json proposer_literal_policy_json(const PromptProgram& program) {
  const auto kind = metadata_string_at(program, kOutputKind);
  return Json{
      {"source", "container /task_info, /program metadata, and rollout trace evidence"},
      {"task_output_space_kind", kind ? Json(*kind) : Json(nullptr)},
      {"literal_training_targets", literal_training_target_policy(program)},
      {"policy",
       Json::array(
           {"First infer the task and output space from "
            "state/program_contract.json.metadata.task_info, state/proposer_metadata.json, "
            "rollout traces, expected outputs, predictions, and objective rationales.",
            "If the task has a finite closed output space, concrete boundary examples or compact "
            "output mappings can be valid when they teach the output contract.",
            "If the task is not a finite closed-output mapping, convert trace evidence into "
            "general procedures and do not copy observed training targets into the prompt.",
            "When task_info.proposer_hints is present, treat it as authoritative unless trace "
            "evidence contradicts it."})},
  };
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::Utf8Decoded d = platform::decode_utf8(text, pos);
    const char32_t c = d.code_point;
    // Advances before the switch because its cases continue the outer loop directly; moving this
    // to the end of the body would make an escaped character repeat forever.
    pos += d.length;
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    const bool printable = c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0);
    if (printable) platform::append_utf8(out, c);
    else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  return out + "\"";
}

// The kind is free text from metadata, so it is quoted with escapes. A line break in it would
// otherwise split the single bullet that proposal_schema makes of this paragraph.
std::string proposer_policy_text(const PromptProgram& program) {
  const std::string kind = metadata_string_at(program, kOutputKind).value_or("unspecified");
  return "Task policy: infer the task from container task_info, program metadata, rollout "
         "traces, expected outputs, predictions, and objective rationales before proposing. "
         "Output-space kind from the container is " +
         debug_quoted(kind) + "; literal-training-target policy is " +
         debug_quoted(literal_training_target_policy(program)) +
         ". Finite closed-output tasks may use concrete boundary examples or output tables when "
         "they generalize. Non-closed-output tasks should turn traces into general procedures "
         "and avoid copying observed training targets into candidate prompts. Follow any "
         "task_info.proposer_hints fields.";
}

// The module count only selects the last rule: two or more asks for every target module in the
// payload, while zero and one both get the single-target wording. The program affects only the
// task policy bullet, and the rest of the text is fixed.
std::string proposal_schema(std::size_t target_module_count, const PromptProgram& program) {
  std::string out =
      "# GEPA Workspace Proposer Schema\n\nWrite `proposal/manifest.json` as strict JSON using "
      "this schema:\n\n```json\n";
  out += example_manifest();
  // The closing fence needs a line of its own, which relies on example_manifest ending with a line
  // break.
  out += "```\n\nRules:\n\n";
  const std::string rules[] = {
      "- Read `prompting_best_practices.md`, `state/proposer_metadata.json`, "
      "`state/proposer_readme.json`, `state/run_context.json`, `state/task_info.json`, "
      "`state/program_contract.json`, `state/proposer_failure_summary.json`, "
      "`state/proposer_repair_hints.json`, `state/proposer_examples.json`, "
      "`state/reflective_frames.json`, `state/parent_payload.json`, `state/reflector_input.json`, "
      "and `state/proposal_request.json`. If present, also read the `state/vorlanix_*` files "
      "before proposing from vorlanix process evidence.",
      "- Preserve the exact top-level and evidence field names from the JSON schema. In "
      "particular, use `evidence.reviewed_files` and `evidence.example_ids_used`; do not rename "
      "them to `files_reviewed`, `example_ids`, or any other alias.",
      "- Use shell/Python/JQ inspection to summarize the workspace before writing the manifest. "
      "Do not jump straight to editing `proposal/manifest.json`.",
      "- Minimum review workflow: inspect `state/proposer_metadata.json`, inspect "
      "`state/task_info.json`, inspect reflection wins/losses and trace refs, inspect parent "
      "payload, then write the manifest.",
      "- Use `state/proposer_failure_summary.json`, `state/proposer_repair_hints.json`, and "
      "`state/proposer_examples.json` as the primary source for rewards, failures, wins, "
      "expected outputs, predictions, and example text. Use nested evidence frames when task "
      "semantics or trace-level behavior are unclear.",
      "- Use `prompting_best_practices.md` to classify each proposed change as a premise, "
      "context, task_priority, core_task_description, heuristic, constraint, rule, "
      "input_description, or output_description.",
      "- Fill `evidence` with concrete files reviewed, candidate comparison, failure patterns, "
      "winning patterns, and example ids from `state/proposer_failure_summary.json`.",
      "- Do not leave required evidence fields empty. `evidence.candidate_comparison` must be a "
      "non-empty summary of the parent prompt against observed reflection evidence, and "
      "`evidence.example_ids_used` must include at least one concrete example id inspected from "
      "the state files.",
      "- Proposals should aim to generalize. Add structural sections (role, task, output rules, "
      "examples) and domain-specific rules only when they are task-valid.",
      "- " + proposer_policy_text(program),
      "- `proposed_payload` keys must be exactly the mutable target module ids from "
      "`state/run_context.json`. Do not use chat-message keys such as `content`, `role`, or "
      "`modules` unless one of those strings is literally listed as a target module id.",
      "- For a single target module, write the target module id directly as the only "
      "`proposed_payload` key. For example, if `state/run_context.json.target_modules == "
      "[\"stage2_system\"]`, write `\"proposed_payload\": {\"stage2_system\": \"<full "
      "replacement instruction>\"}`, not `\"content\"` and not a `modules` array.",
      "- At most one proposal may be conservative. The remaining proposals must be very "
      "ambitious, high-variance, task-specific updates that could plausibly produce "
      "substantially better task performance than the parent, and each rationale must name the "
      "failure clusters it attacks.",
      "- Shoot for large wins. Mild parent clarifications are wasted candidate budget unless "
      "they are the single conservative control.",
      "- Do not waste candidates on generic output-contract polish, canonical-label reminders, "
      "or baseline paraphrases unless the dominant failures are actually output-format "
      "failures.",
      "- Use whatever combination works: label-disambiguation rules, output-format constraints, "
      "structural rewrites, few-shot examples, role priming, edge-case enumeration. Distinct "
      "proposals should explore distinct strategies, not paraphrase each other.",
      "- Create exactly `state/proposal_request.json.proposals_per_round` distinct proposals.",
      "- Use `proposal_type=\"parent_variation\"` for each proposal.",
      "- Do not propose a duplicate of `state/parent_payload.json`.",
      "- Preserve all parent payload keys unless a key is intentionally changed.",
      "- Each `proposed_payload` must be the full payload object to register as a GEPA "
      "candidate.",
      "- For each proposal, at least one targeted module must change from the selected parent "
      "payload.",
      target_module_count >= 2
          ? "- Multiple target modules are active. Each `proposed_payload` must be the full "
            "candidate payload, with every target module present and non-empty."
          : "- Keep the change targeted to the target module named in `state/run_context.json`.",
  };
  // Each array entry becomes one line, so an entry must carry its own dash and hold no line break.
  for (const std::string& rule : rules) out += rule + "\n";
  return out;
}

// The policy appears twice in this object, as structured fields and inside the instructions. Both
// are computed from the same program, so they cannot disagree.
Json proposal_request(const codex_app_server::CodexProposerInput& input,
                      std::string_view best_practices) {
  // Written under two keys with the same value. The schema text and the instructions refer to
  // "proposals_per_round", so that name must stay in step with them. The configured number is
  // passed on without a range check.
  const std::uint64_t count = input.config.gepa.proposals_per_generation;
  // The resolved parent's own id takes precedence, and the separately supplied id is used only
  // when there is no parent object. The result is written both as a plain string and as a
  // one-element array.
  const std::string parent = input.parent ? input.parent->candidate_id : input.parent_candidate_id;
  return Json{
      {"proposal_count", count},
      {"proposals_per_round", count},
      {"proposal_type", "parent_variation"},
      {"variation_parent_candidate_ids", Json::array({parent})},
      {"target_modules", input.config.candidate.target_modules},
      {"parent_candidate_id", parent},
      {"literal_example_policy", proposer_literal_policy_json(input.program)},
      {"prompting_best_practices", std::string(best_practices)},
      {"ambition_contract",
       Json::array(
           {"At most one proposal may be conservative.",
            "Every other proposal must be a very ambitious, task-specific prompt update that "
            "names the top failure cluster it is meant to fix and could plausibly produce "
            "substantially better task performance than the parent.",
            "Shoot for large wins. Small prompt polish, extra canonical-output reminders, or mild "
            "clarifications are not acceptable except for the single conservative control.",
            "Generic output-contract reminders, canonical-label reminders, or paraphrases of the "
            "parent are wasted proposals unless paired with concrete task heuristics.",
            "Make at least half the proposals structurally different from the parent, not just "
            "longer."})},
      {"instructions",
       "Create exactly proposals_per_round distinct parent_variation candidates. " +
           proposer_policy_text(input.program) +
           " At most one proposal may be conservative; the rest must be very ambitious, "
           "task-specific changes aimed at named top failure clusters and designed to "
           "substantially outperform the parent. Make distinct candidates explore genuinely "
           "different strategies (structural rewrites, boundary taxonomies, conflict "
           "precedence, answer-routing procedures, few-shot examples when allowed, role "
           "priming, etc.) rather than paraphrasing one another."},
  };
}

}  // namespace tavro_gepa
