#include "tavro_gepa/proposer_workspace/readme.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::Json;

Json proposer_readme_read_model() {
  static constexpr std::pair<std::string_view, std::string_view> kReadOrder[] = {
      {"prompting_best_practices.md",
       "Shared GEPA proposer/reflector guidance: instruction typology, evidence-first loop, "
       "diagnosis rules, good changes, and bad changes."},
      {"state/proposer_metadata.json",
       "Small run/generation context, policy/proposer model names, counts, target modules, and "
       "top failure labels."},
      {"state/task_info.json",
       "Container-declared task description, output space, metrics, and proposer hints. Read "
       "this before deciding whether literal examples, tables, or abstract rules are valid."},
      {"state/proposer_failure_summary.json",
       "Primary flat evidence file. Start here for losses, wins, label confusions, "
       "expected/predicted labels, text, rewards, and target payloads."},
      {"state/proposer_repair_hints.json",
       "Reflection hints derived from parent losses and guard wins. Use it to pick which "
       "confusions to fix. Follow state/proposal_request.json.literal_example_policy before "
       "quoting or mapping examples inside candidate prompts."},
      {"state/proposer_examples.json",
       "All flat reflection evidence rows with text, expected, prediction, reward, trace refs, "
       "and usage."},
      {"state/vorlanix_manifest_summary.json",
       "Optional. Vorlanix RunManifest identity, status, stop_reason, budgets, goals, "
       "invariants, and process-tree counts. Read stop_reason as typed data."},
      {"state/vorlanix_optimizer_triples.json",
       "Optional. Vorlanix optimizer-facing process-tree rows: inputs, outputs, copied score, "
       "signal, artifacts, addr, and label per leaf plus scored interior nodes."},
      {"state/vorlanix_trace_rows.json",
       "Optional. Full Addr-sorted vorlanix process tree rows for context and alignment."},
      {"state/vorlanix_evidence_refs.json",
       "Optional. Vorlanix process addrs and artifact refs that can be cited in proposal "
       "evidence."},
      {"state/parent_payload.json", "The parent prompt payload to mutate."},
      {"state/reflective_frames.json",
       "Nested reflective evidence under .frames[] for deeper trace-level detail."},
      {"state/reflector_input.json",
       "Sampled winning and losing reflection traces plus proposal guidance."},
  };
  Json read_order = Json::array();
  for (const auto& [path, use] : kReadOrder)
    read_order.push_back(Json{{"path", std::string(path)}, {"use", std::string(use)}});
  return Json{
      {"schema_version", "gepa_proposer_readme.v1"},
      {"purpose", "Machine-readable index for the GEPA proposer workspace."},
      {"read_order", std::move(read_order)},
      {"manifest_evidence_contract",
       Json::array({"List the files actually reviewed.",
                    "Summarize parent prompt and reflection evidence.",
                    "Name failure patterns grounded in losing examples.",
                    "Name winning patterns grounded in successful examples.",
                    "Cite concrete example_id values used."})},
      {"candidate_prompt_contract",
       Json::array(
           {"Read prompting_best_practices.md and classify each change as a premise, context, "
            "task_priority, core_task_description, heuristic, constraint, rule, "
            "input_description, or output_description.",
            "Ground the prompt in the rollout evidence; pull in any task-specific factual "
            "knowledge you can extract from wins and losses.",
            "Follow state/proposal_request.json.literal_example_policy. The valid use of "
            "concrete examples depends on the container-declared task/output space and the "
            "rollout traces.",
            "Mix strategies across proposals: structural rewrites, examples where task-valid, "
            "role priming, output-disambiguation rules, terse contracts \u2014 don't paraphrase "
            "the seed.",
            "Preserve any hard output contract (e.g. exact label format) declared in the program "
            "contract."})}};
}

std::string proposer_readme_text(bool vorlanix_enabled, std::string_view policy_text,
                                 std::uint64_t proposals_per_generation) {
  std::string out =
      "# GEPA Proposer Workspace\n\nYou are proposing the next GEPA prompt candidate.\n\nRead:\n\n"
      "1. `prompting_best_practices.md` for the shared "
      "premise/context/task_priority/heuristics/constraints/rules typology.\n"
      "2. `proposal/PROPOSAL_SCHEMA.md` for the exact manifest schema.\n"
      "3. `state/proposer_metadata.json` for run/generation metadata, model names, target levers, "
      "counts, and top failures.\n"
      "4. `state/proposer_readme.json` for a machine-readable file index.\n"
      "5. `state/proposer_failure_summary.json` first for flat losses, wins, label confusions, "
      "text, expected labels, predictions, rewards, and prompt payloads.\n"
      "6. `state/proposer_repair_hints.json` for generalized reflection hints, label-confusion "
      "clusters, and guard wins.\n"
      "7. `state/proposer_examples.json` for flat reflection evidence rows.\n"
      "8. `state/run_context.json` for the optimizer run context and target modules.\n"
      "9. `state/task_info.json` for the container-declared task, output space, metrics, and "
      "proposer hints.\n"
      "10. `state/program_contract.json` for the program and mutable fields.\n"
      "11. `state/parent_candidate.json` and `state/parent_payload.json` for the current prompt "
      "to mutate.\n"
      "12. `state/reflective_frames.json` and `state/reflector_input.json` for nested reflection "
      "evidence and sampled wins/losses.\n";
  constexpr std::string_view kIfPresent =
      "If present, `state/vorlanix_manifest_summary.json`, `state/vorlanix_trace_rows.json`, "
      "`state/vorlanix_optimizer_triples.json`, and `state/vorlanix_evidence_refs.json` for "
      "vorlanix process-tree evidence.";
  if (vorlanix_enabled) {
    out.append(
        "13. REQUIRED: `state/vorlanix_proposer_context.md`, `state/vorlanix_theme_registry.json`, "
        "and `state/vorlanix_trace_annotations.jsonl` for vorlanix annotate themes.\n14. ");
  } else {
    out.append("13. ");
  }
  out.append(kIfPresent);
  out.append(
      "\n\nBefore writing the manifest, inspect those files with shell, Python, or JQ and form a "
      "short evidence summary. Use `state/task_info.json`, reflection traces, rationales, and "
      "expected/predicted outputs to infer what kind of task this is before deciding what style "
      "of prompt edit is valid.\n"
      "Use a real review workflow: summarize the parent prompt, inspect reflection wins/losses, "
      "inspect the parent payload, then write `proposal/manifest.json`.\n\n"
      "Reflect over the evidence as a careful workspace proposer would. You have wide latitude "
      "over the prompt content: rewrite structure, add role priming, include numbered sections, "
      "restate the task contract, and add examples when the task policy allows them.\n\n");
  if (vorlanix_enabled)
    out.append(
        "vorlanix_workflow.enabled=true for this run: BEFORE proposing, read "
        "state/vorlanix_proposer_context.md, state/vorlanix_theme_registry.json, and "
        "state/vorlanix_trace_annotations.jsonl. Use those themes and annotations as wall-safe "
        "evidence. Cite theme names / trace_ids. Do not invent evaluation-split labels or "
        "selection scores.");
  out.append("\n\n");
  out.append(policy_text);
  out.append("\n\nWrite exactly ");
  out.append(std::to_string(proposals_per_generation));
  out.append(" distinct candidate proposals to `proposal/manifest.json`.\n");
  return out;
}

}  // namespace tavro_gepa
