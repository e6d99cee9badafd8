/*
 * Checks how JSON answers from a container are read into typed records, validated and written
 * back: metadata with its optimizer contracts, task sets and rollout responses. Failures fall into
 * two groups: a value of the wrong shape is a json error at reading time, while a well-formed
 * answer that breaks a contract rule is a container error from a later validation call. Rollout
 * responses can also go through from_value, which cleans the value before reading it. Most tests
 * are tables that compare the full error text, so the wording is part of what they fix.
 */
#include "tavro_optimizer_platform/records/container_contract.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>
#include <limits>

namespace tavro_optimizer_platform {
namespace {

using test_support::parse;

// Folds a result into one string, so that successes and failures can share one column of a table
// and a mismatch shows the actual error.
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Metadata and the GEPA contract

std::string gepa_doc(std::string_view contract_members) {
  // The members are inserted as raw text between the innermost braces, so they must be separated
  // by commas with none at the end.
  return R"({"metadata": {"optimizer_contracts": {"gepa": {)" + std::string(contract_members) +
         "}}}}";
}

// Has no comma at either end; a caller that puts members in front must supply the separator, as v2
// does below.
constexpr std::string_view kRoutes =
    R"("program_route": "/program", "taskset_route": "/taskset",
       "taskset_tasks_route": "/taskset/tasks", "rollout_route": "/rollout")";

TEST(ContainerMetadata, GepaContractAdmission) {
  const std::string v2 = R"("version": "tavro_optimizers.gepa.v2", )";
  struct Case {
    std::string doc;
    std::string outcome;
  };
  const std::string no_contract =
      "container error: container metadata must advertise metadata.optimizer_contracts.gepa";
  const std::string bad_version =
      "container error: container does not advertise "
      "metadata.optimizer_contracts.gepa.version=tavro_optimizers.gepa.v2";
  // The version must match exactly: a trailing space or upper case is refused like a missing
  // version. A route must start with "/", so a full URL is refused while "/" alone passes, and a
  // missing route is treated as "". Only the first bad route is reported: the row with both
  // "program" and "rollout" names program_route, and in the last row trace_route is not mentioned.
  const Case cases[] = {
      {"{}", no_contract},
      {R"({"metadata": {"optimizer_contracts": {"gepa": null}}})", no_contract},
      {gepa_doc(v2 + std::string(kRoutes)), "ok"},
      {gepa_doc(R"("version": "tavro_optimizers.gepa.v2 ", )" + std::string(kRoutes)), bad_version},
      {gepa_doc(R"("version": "TAVRO_OPTIMIZERS.GEPA.V2", )" + std::string(kRoutes)), bad_version},
      {gepa_doc(std::string(kRoutes)), bad_version},
      {gepa_doc(v2 + R"("program_route": "program", "taskset_route": "/t",
                       "taskset_tasks_route": "/tt", "rollout_route": "rollout")"),
       "container error: metadata.optimizer_contracts.gepa.program_route must be an absolute "
       "route, got \"program\""},
      {gepa_doc(v2 + R"("taskset_route": "/t", "taskset_tasks_route": "/tt", "rollout_route": "/r")"),
       "container error: metadata.optimizer_contracts.gepa.program_route must be an absolute "
       "route, got \"\""},
      {gepa_doc(v2 + R"("program_route": "http://host/program", "taskset_route": "/t",
                       "taskset_tasks_route": "/tt", "rollout_route": "/r")"),
       "container error: metadata.optimizer_contracts.gepa.program_route must be an absolute "
       "route, got \"http://host/program\""},
      {gepa_doc(v2 + R"("program_route": "/", "taskset_route": "/t",
                       "taskset_tasks_route": "t\"t", "rollout_route": "/r", "trace_route": "x")"),
       "container error: metadata.optimizer_contracts.gepa.taskset_tasks_route must be an "
       "absolute route, got \"t\\\"t\""},
  };
  for (const auto& c : cases) {
    // Reading has to succeed for every row, even one without a contract; the refusal belongs to
    // the validation step.
    auto response = read_container_record<ContainerMetadataResponse>(parse(c.doc));
    ASSERT_TRUE(response) << c.doc << ": " << response.error().to_string();
    EXPECT_EQ(error_text(response->validate_gepa_contract()), c.outcome) << c.doc;
  }
}

TEST(ContainerMetadata, ReadingFailuresAreJsonErrorsNamingTheMember) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // The message begins with the dotted path of the offending member. When the document itself has
  // the wrong type there is no path, as in the sequence row.
  const Case cases[] = {
      {R"({"metadata": null})",
       "json error: metadata: invalid type: null, expected struct ContainerMetadata"},
      {gepa_doc(R"("version": 2)"),
       "json error: metadata.optimizer_contracts.gepa.version: invalid type: integer `2`, "
       "expected a string"},
      {R"({"metadata": {"optimizer_contracts": {"cispo": []}}})",
       "json error: metadata.optimizer_contracts.cispo: invalid type: sequence, expected struct "
       "CispoOptimizerContract"},
      {R"([{}])", "json error: invalid type: sequence, expected struct ContainerMetadataResponse"},
      {R"({"runtime": "fast"})",
       "json error: runtime: invalid type: string \"fast\", expected a map"},
  };
  for (const auto& c : cases) {
    auto response = read_container_record<ContainerMetadataResponse>(parse(c.doc));
    ASSERT_FALSE(response) << c.doc;
    EXPECT_TRUE(response.error().is<OptimizerError::Json>());
    EXPECT_EQ(response.error().to_string(), c.error);
  }
}

TEST(ContainerMetadata, UndeclaredMembersAreWrittenBackUnchanged) {
  // Undeclared members are placed at four levels: vendor, region, other_optimizer and
  // max_parallel.
  const Json doc = parse(R"({
    "runtime": {"python": "3.11"}, "capabilities": {}, "vendor": {"name": "acme"},
    "metadata": {
      "region": "eu",
      "optimizer_contracts": {
        "other_optimizer": {"version": "x.v1"},
        "gepa": {"version": "tavro_optimizers.gepa.v2", "program_route": "/program",
                 "taskset_route": "/taskset", "taskset_tasks_route": "/taskset/tasks",
                 "rollout_route": "/rollout", "max_parallel": 4}
      }
    }
  })");
  auto response = read_container_record<ContainerMetadataResponse>(doc);
  ASSERT_TRUE(response);
  auto contract = response->resolved_gepa_contract();
  ASSERT_TRUE(contract);
  // An undeclared member of the contract is kept in extra, which is how it can be written back.
  EXPECT_EQ(contract->extra.at("max_parallel"), 4);

  // The only differences allowed are declared members that the document left out, which are
  // written as null.
  Json expected = doc;
  expected["metadata"]["optimizer_contracts"]["cispo"] = nullptr;
  expected["metadata"]["optimizer_contracts"]["gepa"]["trace_route"] = nullptr;
  EXPECT_EQ(record::write(*response), expected);
}

// ---------------------------------------------------------------------------------------------
// Task set

TEST(TaskIdentity, FirstQualifyingMemberWins) {
  struct Case {
    std::string row;
    std::string outcome;
  };
  // A member qualifies if it is a number or a string that is not blank; null, booleans, arrays and
  // objects are passed over in favour of the next name. Strings are trimmed, including white space
  // such as U+00A0 and U+3000, and numbers become text: a blank task_id with an id of 12 gives
  // "12".
  const Case cases[] = {
      {R"({"task_id": "  ", "id": 12})", "12"},
      {R"({"task_id": " a1 "})", "a1"},
      {R"({"task_id": true, "example_id": "e"})", "e"},
      {R"({"task_instance_id": 2.5, "example_id": "e"})", "2.5"},
      {R"({"task_id": "\u00a0x\u3000"})", "x"},
      {R"({"task_id": null, "task_instance_id": {}, "example_id": [], "id": -7})", "-7"},
      {R"({"name": "x"})", "container error: task must include stable task_id"},
      {R"([1])", "container error: task must be an object"},
  };
  for (const auto& c : cases) {
    auto identity = task_identity(parse(c.row));
    EXPECT_EQ(identity ? *identity : identity.error().to_string(), c.outcome) << c.row;
  }
}

TEST(TaskIdentity, SetOfRowsIsSortedAndDistinct) {
  // Two rows share the identity "b" under different member names, so three rows give two ids.
  const Json rows = parse(R"([{"id": "b"}, {"task_id": "a"}, {"example_id": "b"}])");
  std::vector<Json> list(rows.begin(), rows.end());
  auto ids = task_identities(list);
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::vector<std::string>(ids->begin(), ids->end()),
            (std::vector<std::string>{"a", "b"}));
  // One row without an identity makes the whole call fail instead of being skipped.
  list.push_back(parse("{}"));
  EXPECT_EQ(error_text(task_identities(list)),
            "container error: task must include stable task_id");
}

TEST(TasksetTasks, AnswerMustFitTheRequest) {
  struct Case {
    std::vector<std::string> ids;
    std::string tasks;
    std::string outcome;
  };
  // The number of tasks must equal the number requested, and their identities must be distinct
  // even across member names, as with task_id "a" and id "a". Task numbers in the messages count
  // from zero. The row with z and y passes: the returned identities are not compared with the
  // requested ones.
  const Case cases[] = {
      {{"a", "b", "c"}, R"([{"id": "a"}, {"id": "b"}])",
       "container error: /taskset/tasks returned 2 tasks for 3 requested task ids on split "
       "\"train\""},
      {{"a", "b"}, R"([{"task_id": "a"}, {"id": "a"}])",
       "container error: /taskset/tasks task 1 has duplicate stable task identity \"a\""},
      {{"a", "b"}, R"([{"id": "a"}, 5])", "container error: /taskset/tasks task 1 must be an object"},
      {{"a"}, R"([{"name": "a"}])", "container error: /taskset/tasks task 0 must include stable task_id"},
      {{"a", "b"}, R"([{"id": "z"}, {"id": "y"}])", "ok"},
      {{}, "[]", "ok"},
  };
  for (const auto& c : cases) {
    auto request = TasksetTasksRequest::make("train", c.ids, Json::object());
    auto response = read_container_record<TasksetTasksResponse>(
        parse(R"({"tasks": )" + c.tasks + "}"));
    // Reading accepts rows such as 5 that are not objects; they are refused only by the validation
    // below.
    ASSERT_TRUE(response);
    EXPECT_EQ(error_text(response->validate_for_request(request)), c.outcome) << c.tasks;
  }
}

TEST(TasksetTasks, ReadingAndWriting) {
  auto empty = read_container_record<TasksetTasksResponse>(parse("{}"));
  ASSERT_TRUE(empty);
  // A missing list reads as empty, whereas an explicit null is an error.
  EXPECT_TRUE(empty->tasks.empty());
  EXPECT_EQ(error_text(read_container_record<TasksetTasksResponse>(parse(R"({"tasks": null})"))),
            "json error: tasks: invalid type: null, expected a sequence");

  auto taskset = read_container_record<TasksetResponse>(
      parse(R"({"taskset_id": null, "labels": ["x"], "version": 3})"));
  ASSERT_TRUE(taskset);
  EXPECT_FALSE(taskset->taskset_id);
  // Missing declared members are filled in with their empty form, and the undeclared version is
  // carried through.
  EXPECT_EQ(record::write(*taskset),
            parse(R"({"taskset_id": null, "splits": {}, "labels": ["x"], "source": null,
                      "metadata": {}, "version": 3})"));

  auto request = TasksetTasksRequest::make("heldout", {"t2", "t1"}, parse(R"({"lang": "en"})"));
  // Object members are sorted, but task_ids keeps the order the caller gave.
  EXPECT_EQ(write_canonical(record::write(request)),
            R"({"filters":{"lang":"en"},"split":"heldout","task_ids":["t2","t1"]})");
}

// ---------------------------------------------------------------------------------------------
// Rollout responses

TEST(RolloutResponse, CleaningDropsNullMembersAndStringifiesTimes) {
  // Null members are removed from objects at any depth, while a null array element stays, so the
  // positions of its neighbours do not shift. Numeric created_at and updated_at values become
  // text; the one that is already a string is left alone.
  Json value = parse(R"({"events": [{"updated_at": 5, "x": null}, null, 1],
                         "trace": {"created_at": 1.5, "deep": [{"a": null, "created_at": "t"}]}})");
  drop_explicit_null_object_fields(value);
  EXPECT_EQ(value, parse(R"({"events": [{"updated_at": "5"}, null, 1],
                             "trace": {"created_at": "1.5", "deep": [{"created_at": "t"}]}})"));
}

TEST(RolloutResponse, LenientReaderAgainstPlainReader) {
  const Json body = parse(R"({"rollout_id": "r1", "reward": 1, "status": null,
                              "created_at": 12, "summary": null})");
  // With its null members gone, the response falls back to the defaults: the status "completed"
  // and an empty summary.
  auto cleaned = RolloutResponse::from_value(body);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->status, "completed");
  EXPECT_EQ(cleaned->created_at, "12");
  EXPECT_TRUE(cleaned->summary.empty());

  // The plain reader (used on typed route answers) refuses what cleaning would have mended.
  EXPECT_EQ(error_text(read_container_record<RolloutResponse>(body)),
            "json error: created_at: invalid type: integer `12`, expected a string");
  // The null status is given alone here, because in the full body the created_at error is the one
  // reported.
  EXPECT_EQ(error_text(read_container_record<RolloutResponse>(parse(R"({"status": null})"))),
            "json error: status: invalid type: null, expected a string");
}

TEST(RolloutResponse, ReadingFailuresNameTheRecordOrMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  // These bodies go through from_value, so the cleaning does not hide wrong types. For a bad array
  // element the error names only the array, without an index.
  const Case cases[] = {
      {R"("text")", "json error: invalid type: string \"text\", expected struct RolloutResponse"},
      {R"({"reward_info": 3})",
       "json error: reward_info: invalid type: integer `3`, expected struct RewardInfo"},
      {R"({"artifacts": ["a"]})",
       "json error: artifacts: invalid type: string \"a\", expected struct ArtifactItem"},
      {R"({"status": 5})", "json error: status: invalid type: integer `5`, expected a string"},
      {R"({"reward_info": {"outcome_reward": "0.5"}})",
       "json error: reward_info.outcome_reward: invalid type: string \"0.5\", expected f64"},
      {R"({"usage": []})", "json error: usage: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto response = RolloutResponse::from_value(parse(c.body));
    EXPECT_EQ(error_text(response), c.error) << c.body;
  }
}

TEST(RolloutResponse, OutcomeRewardAndGepaValidation) {
  const std::string no_reward =
      "container error: rollout response must include numeric reward_info.outcome_reward, "
      "reward_info.score, summary.outcome_reward, or reward";
  struct Case {
    std::string body;
    std::string reward;      // outcome_reward
    std::string validation;  // validate_for_gepa
  };
  // The reward is looked for in the order the message above lists, and the first number wins. In
  // summary, a string such as "0.7" or a null is passed over, so that row falls through to reward
  // and gives 1.0. Validation checks rollout_id before the reward: {"reward": true} fails on both,
  // yet only the id is reported, and a blank id counts as missing.
  const Case cases[] = {
      {R"({"rollout_id": "r1", "reward_info": {"outcome_reward": 0.25, "score": 0.9}})", "0.25", "ok"},
      {R"({"rollout_id": "r1", "reward_info": {"score": 0.9}})", "0.9", "ok"},
      {R"({"rollout_id": "r1", "summary": {"outcome_reward": "0.7"}, "reward": 1})", "1.0", "ok"},
      {R"({"rollout_id": "r1", "summary": {"outcome_reward": null}, "reward": 2})", "2.0", "ok"},
      {R"({"rollout_id": "r1", "summary": {"outcome_reward": -3}})", "-3.0", "ok"},
      {R"({"rollout_id": "  ", "reward": 1})", "1.0",
       "container error: /rollout response must include rollout_id"},
      {R"({"reward": true})", no_reward, "container error: /rollout response must include rollout_id"},
      {R"({"rollout_id": "r1"})", no_reward, no_reward},
  };
  for (const auto& c : cases) {
    auto response = RolloutResponse::from_value(parse(c.body));
    ASSERT_TRUE(response) << c.body;
    auto reward = response->outcome_reward();
    // An integer reward of 1 comes back as a floating-point number and is formatted as "1.0".
    EXPECT_EQ(reward ? format_float(*reward) : reward.error().to_string(), c.reward) << c.body;
    EXPECT_EQ(error_text(response->validate_for_gepa()), c.validation) << c.body;
  }
}

TEST(RolloutResponse, NonFiniteRewardIsRefusedNamingWhere) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json body;
    std::string error;
  };
  // The bodies are built as values rather than parsed, since JSON text cannot express infinity or
  // NaN.
  const Case cases[] = {
      {Json{{"rollout_id", "r"}, {"reward_info", {{"outcome_reward", inf}}}},
       "container error: rollout response reward_info.outcome_reward must be a finite number"},
      {Json{{"rollout_id", "r"}, {"reward_info", {{"score", std::nan("")}}}},
       "container error: rollout response reward_info.score must be a finite number"},
      {Json{{"rollout_id", "r"}, {"summary", {{"outcome_reward", -inf}}}},
       "container error: rollout response summary.outcome_reward must be a finite number"},
      {Json{{"rollout_id", "r"}, {"reward", inf}},
       "container error: rollout response reward must be a finite number"},
  };
  for (const auto& c : cases) {
    auto response = RolloutResponse::from_value(c.body);
    // Reading lets a non-finite number through; it is refused only when the reward is asked for.
    ASSERT_TRUE(response);
    EXPECT_EQ(error_text(response->outcome_reward()), c.error);
  }
}

TEST(RolloutResponse, UndeclaredMembersSurviveAReadAndAWrite) {
  auto response = RolloutResponse::from_value(
      parse(R"({"rollout_id": "r1", "reward": 1, "artifacts": [{"uri": "s3://x", "size": 3}]})"));
  ASSERT_TRUE(response);
  Json written = record::write(*response);
  EXPECT_EQ(written["reward"], 1);
  EXPECT_EQ(written["artifacts"][0]["size"], 3);
  // Members the body left out are written too, either as null or with their default.
  EXPECT_EQ(written["reward_info"], nullptr);
  EXPECT_EQ(written["status"], "completed");
  // The written form must satisfy the plain reader, which does no cleaning, and must give an equal
  // record, so a write followed by a read loses nothing.
  auto again = read_container_record<RolloutResponse>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *response);
}

TEST(RolloutResponse, DeeplyNestedValueIsRefusedBeforeItIsWalked) {
  Json body = Json::object();
  Json* cursor = &body;
  // Each pass nests one more object in place through the pointer, giving 100,000 levels without
  // copying.
  for (int i = 0; i < 100000; ++i) cursor = &((*cursor)["trace"] = Json::object());
  // The body is moved in because a recursive copy this deep could exhaust the stack. For the same
  // reason the depth has to be checked before anything descends into the value.
  EXPECT_EQ(error_text(RolloutResponse::from_value(std::move(body))),
            "json error: recursion limit exceeded");
}

TEST(ContractText, QuotedAndTrimmed) {
  EXPECT_EQ(quoted_value("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  // The length of 4 includes the NUL and the escape byte. NUL is written as \0, and a control byte
  // without a short form as its hexadecimal code in braces.
  EXPECT_EQ(quoted_value(std::string("x\0y\x1b", 4)), R"("x\0y\u{1b}")");
  EXPECT_EQ(quoted_value("é"), "\"é\"");
  // Only the ends are trimmed, including the non-ASCII spaces U+2003 and U+00A0; the space between
  // a and b stays.
  EXPECT_EQ(trim_white_space("\u2003 a b\u00a0"), "a b");
  EXPECT_TRUE(is_blank(" \t\u3000"));
}

}  // namespace
}  // namespace tavro_optimizer_platform
