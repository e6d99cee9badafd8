/*
 * Supplies the guidance text for a proposer round from one of three sources, tried in fixed order:
 * inline configuration, a configured file, the built-in document. The accessor lends a view of the
 * built-in literal, while the resolver returns a string the caller owns. Only the file source can
 * produce an error.
 */
#include "tavro_gepa/proposer_workspace/best_practices.hpp"

#include "tavro_optimizer_platform/base/files.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"

namespace tavro_gepa {

namespace platform = tavro_optimizer_platform;

namespace {

// Everything between the raw-string delimiters is document text, including line breaks and
// indentation. It starts right after the opening parenthesis, so there is no leading blank line,
// and the closing delimiter on its own line gives the final newline. A closing parenthesis
// directly followed by a double quote inside the text would end the literal early. The category
// names under Instruction Typology are repeated, some in the singular, in a rule of
// proposal_schema, so a renamed category has to change in both places.
constexpr std::string_view kBestPractices = R"(# Prompting Best Practices

Use this guidance when proposing or reflecting on GEPA prompt changes.

## Instruction Typology

Diagnose which category is missing or wrong before proposing:

- `premise`: a fact about the task the model needs to know.
- `context`: broader background that frames the task.
- `task_priority`: what outcome to optimize for when goals compete.
- `core_task_description`: what the task is, stated plainly.
- `heuristics`: a strategy or approach for a specific kind of case.
- `constraints`: soft limits whose violations should be minimized.
- `rules`: hard constraints the model must or must not follow.
- `input_description`: what the input looks like and which fields matter.
- `output_description`: what the output should look like, exactly.

## Evidence-First Loop

1. Read the exact current prompt, the parent payload and the applied diffs.
2. Inspect the reusable and context files first.
3. Identify the current best, baseline, parent and Pareto-front candidates.
4. Read the improvement, regression and verifier or rationale summaries.
5. Inspect rollout rows for at least one winning and one losing pattern.
6. Pair summary metadata with the actual prompt, input, prediction, expected output, reward and trace evidence.
7. Use sampled train rows and recent trial rows to understand task breadth.

## Diagnosis

- Format errors want `rules`, `constraints` or `output_description`.
- Knowledge errors want `premise` or `context`.
- Errors specific to one task family want `heuristics`.
- Priority inversions want `task_priority`.
- Input misunderstanding wants `input_description`.
- Output-shape drift wants `output_description` plus a hard rule.

## Proposal Shape

- Make targeted changes grounded in the evidence you read.
- Prefer one coherent rule, heuristic, premise or output contract over a broad rewrite.
- Write reusable guidance that generalizes beyond the examples shown.
- For finite closed-output tasks, use compact boundary examples or label-disambiguation tables.
- For open-output tasks, write general procedures and never copy training targets.
- Keep variance high across proposals, with at most one conservative proposal.
- Aim for large wins instead of incremental polish.
- Every ambitious proposal names the failure clusters it attacks.
- Polish the output format alone only when format failures dominate.
- For classification tasks, use label-family taxonomies, conflict precedence, boundary examples and negative rules.
- For extraction or QA tasks, use answer-type routing, distractor rejection, evidence-selection checks, span verification and final-form constraints.

## Good Prompt Changes

- Enforce the exact output format the grader expects.
- Forbid a recurring unwanted output pattern.
- Add one missing domain premise.
- Add one heuristic specific to a task group.
- Clarify which input fields to attend to.
- State the shortest valid answer contract for extraction tasks.

## Bad Prompt Changes

- Rephrasing the baseline without new information.
- Generic advice that fits any task.
- Small wording polish.
- Low-risk variants that cannot move the score.
- Several conservative proposals in one round.
- Task-specific rules that break other task groups.
- Literal memorization of training targets on open-output tasks.
- Large lookup tables that teach spurious correlations.
)";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run.
std::string_view default_prompting_best_practices() { return kBestPractices; }

platform::Result<std::string> resolved_prompting_best_practices(
    const platform::ProposerPromptConfig& prompt) {
  // Presence decides, not content: inline text that is set but empty is still returned, and a path
  // configured beside it is not read.
  if (prompt.best_practices) return *prompt.best_practices;
  if (prompt.best_practices_path) {
    // A failed read returns its error to the caller. It does not fall back to the built-in
    // document, so a mistyped path shows up and does not silently change the guidance.
    std::string text = TAVRO_TRY(platform::read_file(*prompt.best_practices_path));
    // proposal_request puts best-practices text into a JSON string, and JSON text has to be valid
    // Unicode. A file holding a lone 0xFF byte, for example, is refused here with an error naming
    // the path.
    if (!platform::is_valid_utf8(text))
      return std::unexpected(platform::OptimizerError::io(
          *prompt.best_practices_path, std::make_error_code(std::errc::illegal_byte_sequence)));
    return text;
  }
  return std::string(kBestPractices);
}

}  // namespace tavro_gepa
