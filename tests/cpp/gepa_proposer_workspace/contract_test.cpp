/*
 * Checks what may be placed in a proposer's workspace and what the proposer is told there. The
 * file tests cover writes that stay inside the workspace and the walk that lists its files. The
 * leak guard tests cover the sanitizer, the search for blocked terms, and the scan of a finished
 * directory. The last tests read the policy, schema, request and best-practices texts, which are
 * built from program metadata and config.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro_gepa/proposer_workspace/best_practices.hpp"
#include "tavro_gepa/proposer_workspace/contract.hpp"
#include "tavro_gepa/proposer_workspace/leak_guard.hpp"
#include "tavro_gepa/proposer_workspace/workspace_files.hpp"
#include "tavro_optimizer_platform/base/files.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace platform = tavro_optimizer_platform;
namespace fs = std::filesystem;
using platform::test_support::parse;

// The text must hold a JSON object, since it is converted to the map that the metadata field
// stores.
platform::PromptProgram program_with(std::string_view metadata) {
  platform::PromptProgram program;
  program.metadata = parse(metadata).get<platform::JsonObject>();
  return program;
}

TEST(WorkspaceFiles, JsonFormAndWalk) {
  const fs::path dir = platform::test_support::make_temp_dir("ws_files");
  ASSERT_TRUE(write_json(dir, dir / "empty.json", Json::object()));
  EXPECT_EQ(*platform::read_file(dir / "empty.json"), "{}\n");
  ASSERT_TRUE(write_json(dir, dir / "doc.json", parse(R"({"b": [1], "a": "\u00e9"})")));
  // Keys come out sorted whatever their order in the source, with two spaces of indent, the
  // accented letter as raw UTF-8 and a closing newline.
  EXPECT_EQ(*platform::read_file(dir / "doc.json"), "{\n  \"a\": \"\u00e9\",\n  \"b\": [\n    1\n  ]\n}\n");
  // The two agent home directories are left out of the walk, one tried at the top and one a level
  // down; only state/x.json should be listed.
  for (const char* name : {".codex_home/secret", "x/.codex_api_key_home/k", "state/x.json"}) {
    ASSERT_TRUE(platform::make_directories((dir / name).parent_path()));
    ASSERT_TRUE(write_text(dir, dir / name, "abc"));
  }
  // The link points at a file that is itself listed, so a walk that followed links would report
  // the same content twice.
  fs::create_symlink(dir / "doc.json", dir / "state/link.json");
  std::vector<Json> files;
  ASSERT_TRUE(collect_workspace_files(dir, dir, files));
  // Collected into a set so that the test does not depend on the order of the walk.
  std::set<std::string> paths;
  for (const Json& f : files) paths.insert(f.at("path").get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"doc.json", "empty.json", "state/x.json"}));
}

// The agent could leave a link where a file is written next; the write has to take the link's
// place and leave its target's text alone.
TEST(WorkspaceFiles, WritesReplaceALinkInsteadOfFollowingIt) {
  const fs::path dir = platform::test_support::make_temp_dir("ws_link");
  ASSERT_TRUE(write_text(dir, dir / "outside.txt", "keep"));
  fs::create_symlink(dir / "outside.txt", dir / "README.md");
  ASSERT_TRUE(write_text(dir, dir / "README.md", "new"));
  EXPECT_EQ(*platform::read_file(dir / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "README.md"));
}

TEST(WorkspaceFiles, WritesRefuseALinkedDirectoryAndCreateNone) {
  const fs::path dir = platform::test_support::make_temp_dir("ws_linked_dir");
  const fs::path outside = dir / "outside";
  const fs::path ws = dir / "ws";
  ASSERT_TRUE(platform::make_directories(outside / "deep"));
  ASSERT_TRUE(platform::make_directories(ws / "state"));
  fs::create_directory_symlink(outside, ws / ".agent_artifacts");
  fs::create_directory_symlink(outside, ws / "state" / "sub");
  // Four ways to be refused: the parent is a link, a link stands higher up with a real directory
  // behind it, the parent is missing, and the path lies beside the workspace.
  const fs::path cases[] = {ws / ".agent_artifacts" / "a.json",
                            ws / "state" / "sub" / "deep" / "b.json", ws / "missing" / "c.json",
                            dir / "beside.json"};
  for (const fs::path& path : cases) {
    auto written = write_json(ws, path, Json::object());
    ASSERT_FALSE(written) << path;
    const auto* io = written.error().get_if<platform::OptimizerError::Io>();
    ASSERT_NE(io, nullptr) << path;
    // The error names the path that was asked for, not the link's target or the parent that caused
    // the refusal.
    EXPECT_EQ(io->path, path);
    EXPECT_FALSE(write_text(ws, path, "x")) << path;
  }
  EXPECT_TRUE(fs::is_empty(outside / "deep"));
  // The one entry left is the directory "deep" made above, so nothing was written through either
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(ws / "missing"));
  EXPECT_FALSE(fs::exists(dir / "beside.json"));
  EXPECT_FALSE(make_workspace_directories(ws, ws / ".agent_artifacts"));
  // Writes do not create parents, so directories are made first with this call, which can add
  // several levels at once but refuses a linked one.
  ASSERT_TRUE(make_workspace_directories(ws, ws / "made" / "here"));
  EXPECT_TRUE(write_text(ws, ws / "made" / "here" / "d.txt", "ok"));
}

TEST(LeakGuard, SanitizerTable) {
  // A key with a blocked term goes together with its value, in any letter case. A blocked string
  // under a clean key turns into null, while an array drops such strings and its nulls, so three
  // items shrink to ["x"].
  EXPECT_EQ(sanitize_proposer_workspace_value(parse(
                R"({"a": "fine", "HeldOut_rows": [1], "b": ["x", "val_score 3", null],
                    "c": "see pareto_front", "d": {"win_counts": 1, "e": 2}})")),
            parse(R"({"a": "fine", "b": ["x"], "c": null, "d": {"e": 2}})"));
  EXPECT_EQ(sanitize_proposer_workspace_value(parse(R"("\u0445eldout")")), parse(R"("\u0445eldout")"));
}

TEST(LeakGuard, BlockedTermTable) {
  // The answer is the first term of the list the text holds, wherever it stands, with ASCII
  // letters folded and nothing else.
  struct Case {
    // A std::string and not a C string, because one case has a NUL inside: the length 11 counts
    // "nul", the NUL and "heldout".
    std::string text;
    std::optional<std::string_view> term;
  };
  // List order decides, not position: "heldout" is the answer even when two other terms stand
  // before it. In "hheldout" the search must pick up again at the second h, and
  // "pareto_evaluation" is caught by the shorter term it contains.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"he", std::nullopt},
      {"heldou", std::nullopt},
      {"heldout", "heldout"},
      {"xHeLdOuT", "heldout"},
      {"held out, held_out, heldou t", std::nullopt},
      {"hheldout", "heldout"},
      {"frontier_cells then val_score then heldout", "heldout"},
      {"frontier_cells then VAL_SCORE", "val_score"},
      {"pareto_evaluation", "pareto_eval"},
      {"the pareto_fron", std::nullopt},
      {"ends in gepa_sidecar", "gepa_sidecar"},
      {std::string("nul\0heldout", 11), "heldout"},
      {"\xc3\xa9heldout\xff", "heldout"},
      {"\u0445eldout", std::nullopt},  // a Cyrillic letter is not folded
      {"candidate_selecto r", std::nullopt},
      {"ALGORITHM_READ_MODEL", "algorithm_read_model"},
  };
  for (const Case& c : cases) EXPECT_EQ(blocked_term_in(c.text), c.term) << c.text;

  // Every term, alone, in any case and with text around it, is found as itself.
  for (std::string_view term : proposer_blocked_terms()) {
    std::string upper(term);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& text : {std::string(term), "a " + upper + " b",
                                    std::string(term).substr(1), std::string(term.substr(0, term.size() - 1))}) {
      const auto found = blocked_term_in(text);
      // A term cut by one letter may still contain another blocked term, so the check is only that
      // the answer is not this term.
      if (text.size() < term.size()) {
        EXPECT_NE(found, term) << text;
      } else {
        EXPECT_EQ(found, term) << text;
      }
    }
  }
}

TEST(LeakGuard, PlacedPartsPassOnlyWhereNoTermCanRunAcrossAJoin) {
  // A pretty-printed array of two nulls; each null marks a place where a part is to stand.
  const std::string skeleton = platform::write_pretty(Json::array({nullptr, nullptr}));
  struct Case {
    std::string skeleton;
    std::vector<std::string_view> parts;
    bool passes;
  };
  // The edges of a part are judged, not the joined text: "held" next to "{}" forms no term and is
  // refused all the same. An empty part is refused too, as it has no edge to keep the texts on
  // both sides apart.
  const std::vector<Case> cases = {
      {skeleton, {"{\"a\": 1}", "[\n  2\n]"}, true},
      {skeleton, {}, true},
      {"{\n  \"heldout\": null\n}\n", {"{}"}, false},  // the skeleton holds a term
      {"{\n  \"x\": \"\xff\",\n  \"y\": null\n}\n", {"{}"}, false},  // nor is it UTF-8
      // Parts that end or begin with a byte of a term could make one with the text beside them.
      {skeleton, {"held", "{}"}, false},
      {skeleton, {"{}", "out"}, false},
      {skeleton, {"{} _"}, false},
      {skeleton, {"9"}, false},
      {skeleton, {""}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(placed_parts_pass_leak_guard(c.skeleton, c.parts), c.passes) << c.skeleton;
  EXPECT_TRUE(passes_leak_guard("clean"));
  EXPECT_FALSE(passes_leak_guard("a Pareto_Front"));
  // A lone lead byte is not valid UTF-8, and such text is refused even though it holds no term.
  EXPECT_FALSE(passes_leak_guard("\xc3"));
}

// The caller hands over the paths and sizes it has already checked. The scan skips a file only
// when both match, which saves reading it again.
TEST(LeakGuard, AFileTheRoundPassedIsNotReadAgainWhileItsSizeIsTheSame) {
  const fs::path dir = platform::test_support::make_temp_dir("ws_guard_passed");
  ASSERT_TRUE(platform::make_directories(dir / "state"));
  ASSERT_TRUE(write_text(dir, dir / "state/a.json", "clean"));
  ASSERT_TRUE(write_text(dir, dir / "state/b.json", "{\"x\": \"heldout\"}"));
  const std::string refused =
      "optimizer invariant violated: proposer workspace file state/b.json contains blocked term "
      "\"heldout\"";
  struct Case {
    std::vector<PassedFile> passed;
    bool passes;
  };
  // a.json has 5 bytes and b.json 16. With the entry for b.json at 16 the check passes although
  // the file holds a term, which proves that its content was not read.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"state/a.json", 5}}, false},
      {{{"state/b.json", 16}}, true},
      {{{"state/b.json", 15}}, false},  // another size: read as any file
      {{{"b.json", 16}}, false},        // another path
  };
  for (const Case& c : cases) {
    const auto guard = assert_proposer_workspace_no_leaks(dir, c.passed);
    EXPECT_EQ(guard.has_value(), c.passes);
    if (!guard) {
      EXPECT_EQ(guard.error().to_string(), refused);
    }
  }
  // Blocked files are refused whatever the round passed.
  ASSERT_TRUE(write_text(dir, dir / "state/scores.json", "{}"));
  // The size is right here, 2 bytes for "{}", yet the name alone is enough to refuse the file.
  EXPECT_FALSE(assert_proposer_workspace_no_leaks(dir, std::vector<PassedFile>{{"state/scores.json", 2}}));
}

TEST(LeakGuard, BlockedFilesAndTerms) {
  const fs::path dir = platform::test_support::make_temp_dir("ws_guard");
  ASSERT_TRUE(platform::make_directories(dir / "state"));
  ASSERT_TRUE(write_text(dir, dir / "state/a.json", "clean"));
  EXPECT_TRUE(assert_proposer_workspace_no_leaks(dir));
  // The content is a blocked term and the check still passes, so a file with this name is outside
  // the term scan.
  ASSERT_TRUE(write_text(dir, dir / "state/vorlanix_x.json", "heldout"));
  EXPECT_TRUE(assert_proposer_workspace_no_leaks(dir));
  // Two terms, one in capitals: the error names "heldout", the earlier one in the list, in the
  // list's own spelling.
  ASSERT_TRUE(write_text(dir, dir / "state/b.json", "frontier_cells and HELDOUT"));
  auto leak = assert_proposer_workspace_no_leaks(dir);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().to_string(),
            "optimizer invariant violated: proposer workspace file state/b.json contains blocked "
            "term \"heldout\"");
  // This is a directory, so the path by itself is blocked whatever stands there. It is also
  // reported ahead of b.json, which still holds its term.
  ASSERT_TRUE(platform::make_directories(dir / "state/links.json"));
  leak = assert_proposer_workspace_no_leaks(dir);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().to_string(),
            "optimizer invariant violated: proposer workspace contains blocked file "
            "state/links.json");
}

TEST(LiteralPolicy, DecisionTable) {
  struct Case {
    const char* metadata;
    const char* answer;
  };
  // An explicit hint comes first, from task_info or the top level. "Disallowed" contains "allow"
  // and must still give forbid. An unclear hint such as "maybe" falls through to the output space,
  // where finite labels allow and free text forbids. A labels key counts even when null, and with
  // no clue at all the answer is "infer".
  const Case cases[] = {
      {R"({"task_info": {"proposer_hints": {"literal_training_targets": "Disallowed"}}})", "forbid"},
      {R"({"proposer_hints": {"literal_training_targets": "allow them"}})", "allow"},
      {R"({"proposer_hints": {"literal_training_targets": "maybe"},
           "task_info": {"output_space": {"kind": "finite labels"}}})", "allow"},
      {R"({"task_info": {"output_space": {"kind": "free text"}}})", "forbid"},
      {R"({"labels": null})", "allow"},
      {R"({"primary_metric": "token F1"})", "forbid"},
      {R"({"answer_contract": "short span"})", "forbid"},
      {R"({})", "infer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(literal_training_target_policy(program_with(c.metadata)), c.answer) << c.metadata;
  const Json policy = proposer_literal_policy_json(
      program_with(R"({"task_info": {"output_space": {"kind": " Finite "}}})"));
  // The kind is trimmed but keeps its capital in the document, while the decision below ignores
  // case.
  EXPECT_EQ(policy["task_output_space_kind"], "Finite");
  EXPECT_EQ(policy["literal_training_targets"], "allow");
  EXPECT_EQ(policy["policy"].size(), 4u);
}

TEST(ProposalContract, PolicyTextSchemaAndRequest) {
  EXPECT_NE(proposer_policy_text(program_with("{}")).find("container is \"unspecified\"; "),
            std::string::npos);
  // A blank kind counts as absent, so the hint is used instead: it is trimmed to a"b and then
  // quoted with the inner quote escaped.
  const auto odd = program_with(
      R"({"task_info": {"output_space": {"kind": "  "}}, "proposer_hints": {"task_output_space": " a\"b\n "}})");
  EXPECT_NE(proposer_policy_text(odd).find("container is \"a\\\"b\"; "), std::string::npos);
  // A control character with no short escape is written as a hex code in braces.
  EXPECT_EQ(debug_quoted("x\n\t\x01"), "\"x\\n\\t\\u{1}\"");

  const auto program = program_with("{}");
  const std::string one = proposal_schema(1, program);
  EXPECT_TRUE(one.starts_with("# GEPA Workspace Proposer Schema\n\nWrite `proposal/manifest.json`"));
  EXPECT_TRUE(one.ends_with("- Keep the change targeted to the target module named in "
                            "`state/run_context.json`.\n"));
  EXPECT_TRUE(proposal_schema(2, program).ends_with("present and non-empty.\n"));
  // A count of 0 ends like a count of 1, with the single-proposal advice; only 2 gets the other
  // ending.
  EXPECT_TRUE(proposal_schema(0, program).ends_with("`state/run_context.json`.\n"));
  const auto fence = one.find("```json\n");
  const auto close = one.find("```\n", fence + 8);
  ASSERT_NE(close, std::string::npos);
  // The opening fence is 8 characters long, so the text between the fences starts at fence + 8.
  // Parsing it proves that the example shown to the agent is valid JSON.
  const Json example = parse(one.substr(fence + 8, close - fence - 8));
  EXPECT_EQ(example["schema_version"], "gepa_workspace_proposal_v3");
  // The example lists two proposals even though this schema was asked for one.
  EXPECT_EQ(example["proposals"].size(), 2u);

  platform::TavroOptimizerConfig config;
  config.gepa.proposals_per_generation = 4;
  config.candidate.target_modules = {"system"};
  // Designated initializers must follow the order in which the struct declares its members.
  codex_app_server::CodexProposerInput input{.workspace_dir = "/tmp", .config = config,
                                             .program = program, .parent_candidate_id = "cand_p",
                                             .generation = 1,
                                             .task_pool_rows = Json::object(), .parent = nullptr,
                                             .candidates = {}};
  const Json request = proposal_request(input, "  practices");
  EXPECT_EQ(request["proposal_count"], 4);
  EXPECT_EQ(request["proposals_per_round"], 4);
  // With no candidates given, the parent's id alone fills the list.
  EXPECT_EQ(request["variation_parent_candidate_ids"], parse(R"(["cand_p"])"));
  EXPECT_EQ(request["prompting_best_practices"], "  practices");
  EXPECT_TRUE(request["instructions"].get<std::string>().starts_with(
      "Create exactly proposals_per_round distinct parent_variation candidates. Task policy:"));
  EXPECT_EQ(request["ambition_contract"].size(), 5u);
}

// Inline text wins over a file, and a file over the built-in default.
TEST(BestPractices, Precedence) {
  platform::ProposerPromptConfig prompt;
  EXPECT_EQ(*resolved_prompting_best_practices(prompt), default_prompting_best_practices());
  // The practices are copied into the proposal request, so the default text must hold no blocked
  // term itself.
  EXPECT_FALSE(blocked_term_in(default_prompting_best_practices()));
  const fs::path dir = platform::test_support::make_temp_dir("ws_practices");
  ASSERT_TRUE(write_text(dir, dir / "p.md", "from file"));
  prompt.best_practices_path = dir / "p.md";
  EXPECT_EQ(*resolved_prompting_best_practices(prompt), "from file");
  // The path stays set, so this shows that inline text hides the file, and its leading spaces are
  // kept.
  prompt.best_practices = "  inline";
  EXPECT_EQ(*resolved_prompting_best_practices(prompt), "  inline");
  // The inline text has to go first, or it would hide the broken file that the next step tests.
  prompt.best_practices.reset();
  ASSERT_TRUE(write_text(dir, dir / "p.md", "\xff"));
  // A file that is not valid UTF-8 is an error; the call does not fall back to the default text.
  EXPECT_FALSE(resolved_prompting_best_practices(prompt));
}

}  // namespace
}  // namespace tavro_gepa
