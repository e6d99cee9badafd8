/*
 * Checks what a task container answers before the optimizer relies on it: its GEPA metadata, its
 * task rows and its rollout responses. A rollout body enters through `from_value`, which bounds
 * the nesting, cleans the value recursively and only then reads the record; `validate_for_gepa`
 * afterwards asks for an id and a usable reward. Task rows are told apart by `task_identity`,
 * which the response check and `task_identities` share. The `contract_text` helpers decide what
 * counts as blank and make container text printable in error messages.
 */
#include "tavro_optimizer_platform/container_contract.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tavro_optimizer_platform {

namespace {

// One code point decoded from valid UTF-8 (the JSON reader guarantees validity); a stray byte
// reads as itself so that nothing loops.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  // `pos` must lie inside `text`, since the lead byte is read without a check.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  // The lead byte's high bits give the length: 110 starts two bytes, 1110 three, 11110 four. A
  // continuation byte without a lead falls through to 1.
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                   : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below cannot
  // read past it.
  if (pos + need > text.size()) need = 1;
  length = need;
  if (need == 1) return lead < 0x80 ? lead : 0xFFFD;
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For E3 80 80 the lead gives 3, and two steps of six bits make 0x3000, the ideographic space.
  char32_t cp = lead & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// The code points with Unicode's White_Space property. The zero-width space U+200B is not among
// them, so text made of it is not blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Byte length of the white space that starts `text`.
std::size_t leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (!is_white_space(decode_at(text, pos, length))) break;
    pos += length;
  }
  return pos;
}

// Byte length of `text` without the white space that ends it; decoded from the front, since
// UTF-8 cannot be split reliably from the back of invalid input.
std::size_t end_without_trailing_white_space(std::string_view text) {
  // `end` moves only past characters that are not white space, so inner spaces survive: for "a b "
  // it goes 1, 3 and stays at 3.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    bool space = is_white_space(decode_at(text, pos, length));
    pos += length;
    if (!space) end = pos;
  }
  return end;
}

Result<void> check_absolute_route(std::string_view name, const std::string& route) {
  if (!route.empty() && route.front() == '/') return {};
  return fail(OptimizerError::container(
      fmt::format("metadata.optimizer_contracts.gepa.{} must be an absolute route, got {}", name,
                  contract_text::quoted(route))));
}

// Lets a field that is read as text accept a number too; a string, a null or a missing key is left
// as it is.
void text_of_number_member(JsonObject& object, const std::string& key) {
  auto it = object.find(key);
  if (it != object.end() && it->second.is_number()) it->second = write_canonical(it->second);
}

// Refuses NaN and both infinities; `where` tells the reader which of the possible reward fields
// was at fault.
Result<double> finite_reward(double value, std::string_view where) {
  if (std::isfinite(value)) return value;
  return fail(OptimizerError::container(
      fmt::format("rollout response {} must be a finite number", where)));
}

// A JSON number as a double, integers converted.
double number_value(const Json& number) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values
  // and 9223372036854775808 would not fit the signed conversion. Integers beyond 2^53 may be
  // rounded.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
  return number.get<double>();
}

}  // namespace

namespace contract_text {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  std::size_t begin = leading_white_space(text);
  text.remove_prefix(begin);
  return text.substr(0, end_without_trailing_white_space(text));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    char32_t c = decode_at(text, pos, length);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace contract_text

// Walks with a stack of its own, so that a deeply nested value cannot exhaust the call stack
// during the very check that guards against it. The outermost array or object has depth 1 and
// scalars add none: {"a":[1]} has depth 2, passing a limit of 2 and failing a limit of 1.
bool json_nesting_within(const Json& value, int max_depth) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const Json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > max_depth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

Result<GepaOptimizerContract> ContainerMetadataResponse::resolved_gepa_contract() const {
  const auto& gepa = metadata.optimizer_contracts.gepa;
  if (!gepa) {
    return fail(OptimizerError::container(
        "container metadata must advertise metadata.optimizer_contracts.gepa"));
  }
  return *gepa;
}

// The version must match exactly, so a newer one is refused as well. The first failing check
// decides the message, and the contract is returned only when all four routes pass.
Result<GepaOptimizerContract> ContainerMetadataResponse::validate_gepa_contract() const {
  GepaOptimizerContract contract = TAVRO_TRY(resolved_gepa_contract());
  if (contract.version != kGepaContractVersion) {
    return fail(OptimizerError::container(fmt::format(
        "container does not advertise metadata.optimizer_contracts.gepa.version={}",
        kGepaContractVersion)));
  }
  TAVRO_TRY_VOID(check_absolute_route("program_route", contract.program_route));
  TAVRO_TRY_VOID(check_absolute_route("taskset_route", contract.taskset_route));
  TAVRO_TRY_VOID(check_absolute_route("taskset_tasks_route", contract.taskset_tasks_route));
  TAVRO_TRY_VOID(check_absolute_route("rollout_route", contract.rollout_route));
  return contract;
}

// ---------------------------------------------------------------------------------------------

TasksetTasksRequest TasksetTasksRequest::make(std::string split, std::vector<std::string> task_ids,
                                              Json filters) {
  return TasksetTasksRequest{std::move(split), std::move(task_ids), std::move(filters)};
}

// The count is compared before a row is read, so two rows for three requested ids fail at once. An
// empty answer to an empty request passes.
Result<void> TasksetTasksResponse::validate_for_request(const TasksetTasksRequest& request) const {
  if (tasks.size() != request.task_ids.size()) {
    return fail(OptimizerError::container(
        fmt::format("/taskset/tasks returned {} tasks for {} requested task ids on split {}",
                    tasks.size(), request.task_ids.size(), contract_text::quoted(request.split))));
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].is_object()) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} must be an object", i)));
    }
    // The inner error is replaced by one that names the row's index, which `task_identity` does
    // not know.
    auto identity = task_identity(tasks[i]);
    if (!identity) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} must include stable task_id", i)));
    }
    // Identities are compared as text after trimming, so the number 7 and the string " 7 " are
    // duplicates.
    if (!seen.insert(*identity).second) {
      return fail(OptimizerError::container(
          fmt::format("/taskset/tasks task {} has duplicate stable task identity {}", i,
                      contract_text::quoted(*identity))));
    }
  }
  return {};
}

// The keys are tried in this order and the first usable one wins. A blank string or a value of
// another type does not fail but passes to the next key: {"task_id": " ", "id": 7} gives "7".
Result<std::string> task_identity(const Json& row) {
  if (!row.is_object()) return fail(OptimizerError::container("task must be an object"));
  for (const char* key : {"task_id", "task_instance_id", "example_id", "id"}) {
    auto it = row.find(key);
    if (it == row.end()) continue;
    if (it->is_number()) return write_canonical(*it);
    if (it->is_string()) {
      std::string_view text = contract_text::trim(it->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return fail(OptimizerError::container("task must include stable task_id"));
}

// Rows with equal identities merge without an error, so the set can be smaller than `rows`; the
// first row without an identity ends the call.
Result<std::set<std::string>> task_identities(std::span<const Json> rows) {
  std::set<std::string> out;
  for (const Json& row : rows) out.insert(TAVRO_TRY(task_identity(row)));
  return out;
}

// ---------------------------------------------------------------------------------------------

void drop_explicit_null_object_fields(Json& value) {
  // Recurses once per nesting level, so the depth must be bounded beforehand, as `from_value`
  // does. Nulls that are array elements stay, since removing them would shift the positions of the
  // others: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
  if (value.is_array()) {
    for (Json& item : value) drop_explicit_null_object_fields(item);
    return;
  }
  if (!value.is_object()) return;
  auto& object = value.get_ref<JsonObject&>();
  // Done for each object visited, not just the outermost one, so nested timestamps become text
  // too.
  text_of_number_member(object, "created_at");
  text_of_number_member(object, "updated_at");
  std::erase_if(object, [](const auto& member) { return member.second.is_null(); });
  for (auto& [key, member] : object) drop_explicit_null_object_fields(member);
}

// Takes the value by copy or move, so the cleaning changes only this function's own. The depth
// check has to come before the recursive cleaning.
Result<RolloutResponse> RolloutResponse::from_value(Json value) {
  if (!json_nesting_within(value, kJsonMaxDepth)) {
    return fail(OptimizerError::json(JsonError{"recursion limit exceeded", std::nullopt, 0}));
  }
  drop_explicit_null_object_fields(value);
  return read_container_record<RolloutResponse>(value);
}

// Tries four places in order and settles on the first that is present, so 0.5 in
// reward_info.outcome_reward wins over a top-level reward of 1.0, and 0.0 counts as present. A
// chosen value that is not finite is an error; the later places are not tried then.
Result<double> RolloutResponse::outcome_reward() const {
  if (reward_info && reward_info->outcome_reward) {
    return finite_reward(*reward_info->outcome_reward, "reward_info.outcome_reward");
  }
  if (reward_info && reward_info->score) {
    return finite_reward(*reward_info->score, "reward_info.score");
  }
  // `summary` and `extra` hold untyped JSON, so the type is tested here; a string such as "0.7" is
  // passed over, not converted.
  if (auto it = summary.find("outcome_reward"); it != summary.end() && it->second.is_number()) {
    return finite_reward(number_value(it->second), "summary.outcome_reward");
  }
  if (auto it = extra.find("reward"); it != extra.end() && it->second.is_number()) {
    return finite_reward(number_value(it->second), "reward");
  }
  return fail(OptimizerError::container(
      "rollout response must include numeric reward_info.outcome_reward, reward_info.score, "
      "summary.outcome_reward, or reward"));
}

Result<void> RolloutResponse::validate_for_gepa() const {
  if (!rollout_id || contract_text::is_blank(*rollout_id)) {
    return fail(OptimizerError::container("/rollout response must include rollout_id"));
  }
  // Only success matters here; the reward itself is discarded, and callers read it again through
  // `outcome_reward`.
  TAVRO_TRY(outcome_reward());
  return {};
}

}  // namespace tavro_optimizer_platform
