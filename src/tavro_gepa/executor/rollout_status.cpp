/*
 * Turns the loosely shaped JSON a container returns about a rollout into a status word, an id or a
 * verdict. The readers try a few alternative keys and normalise what they find, and the status
 * word is then looked up in three fixed lists. The last two functions use this for a rollout asked
 * for by its id: one reads whether it has ended, the other checks the record of one that ended
 * well. Nothing is kept between calls.
 */
#include "tavro_gepa/executor/rollout_status.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tavro_gepa {

using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::RolloutResponse;
using tavro_optimizer_platform::fail;
using tavro_optimizer_platform::quoted_value;
using tavro_optimizer_platform::trim_lower;
using tavro_optimizer_platform::trim_white_space;

namespace {

// Words are trimmed and lower-cased before the lookup, so entries must be lower case: " Done "
// matches as "done". No word stands in two of the lists, so a status has one meaning.
constexpr std::array<std::string_view, 5> kSuccessStatuses = {"ok", "done", "success",
                                                               "completed", "succeeded"};
constexpr std::array<std::string_view, 8> kFailureStatuses = {
    "error", "failed", "expired", "timeout", "canceled", "cancelled", "timed_out", "terminated"};
constexpr std::array<std::string_view, 7> kActiveStatuses = {
    "queued", "paused", "pending", "running", "starting", "submitted", "in_progress"};

template <std::size_t N>
bool is_in(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

const Json* first_status_member(const Json& payload,
                                std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return nullptr;
  // The order of `keys` decides, not that of the object. A null value counts as present:
  // {"status": null, "state": "done"} gives the null, which `rollout_status` reads as "".
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it != payload.end()) return &*it;
  }
  return nullptr;
}

// A "rollout_id" that is a non-blank string other than `id` names another rollout.
Result<void> names_no_other_rollout(const Json& answer, std::string_view id) {
  auto named = answer.find("rollout_id");
  if (named == answer.end() || !named->is_string()) return {};
  const std::string_view text = trim_white_space(named->get_ref<const std::string&>());
  // Only the answer's side is trimmed, and case counts.
  if (text.empty() || text == id) return {};
  return fail(OptimizerError::container(
      fmt::format("the answer names another rollout {}", quoted_value(text))));
}

}  // namespace

std::string rollout_status(const Json& payload) {
  const Json* value = first_status_member(payload, {"status", "state", "phase", "success_status"});
  // The empty word is in none of the lists, so such a payload is neither a success nor a failure,
  // and `ensure_active_rollout_status` refuses it.
  if (value == nullptr || !value->is_string()) return {};
  return trim_lower(value->get_ref<const std::string&>());
}

std::string rollout_status_detail(const Json& payload) {
  const Json* value = first_status_member(payload, {"status_detail", "detail", "error"});
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim_white_space(value->get_ref<const std::string&>()));
}

bool is_terminal_rollout_success(const Json& payload) {
  return is_in(kSuccessStatuses, rollout_status(payload));
}

bool is_terminal_rollout_failure(const Json& payload) {
  return is_in(kFailureStatuses, rollout_status(payload));
}

// Terminal words are refused here as well, so a caller must rule out both endings first.
Result<void> ensure_active_rollout_status(const Json& payload, std::string_view label) {
  const std::string status = rollout_status(payload);
  if (is_in(kActiveStatuses, status)) return {};
  return fail(OptimizerError::container(
      fmt::format("{} returned unsupported non-terminal status {}: {}", label,
                  quoted_value(status), rollout_status_detail(payload))));
}

Result<std::string> rollout_id_from_payload(const Json& payload) {
  // A blank or non-string "rollout_id" is an error even when "trace_correlation_id" holds a good
  // id, since the second key is read only when the first is absent.
  const Json* value = first_status_member(payload, {"rollout_id", "trace_correlation_id"});
  if (value != nullptr && value->is_string()) {
    const std::string_view id = trim_white_space(value->get_ref<const std::string&>());
    if (!id.empty()) return std::string(id);
  }
  return fail(OptimizerError::container("async /rollout response must include rollout_id"));
}

Result<HeldRolloutState> read_held_rollout_state(const Json& answer, std::string_view id) {
  if (!answer.is_object())
    return fail(OptimizerError::container("the state answer is not a JSON object"));
  // Comes before the status, so that the ending of another rollout is not taken for this one's.
  TAVRO_TRY_VOID(names_no_other_rollout(answer, id));
  if (is_terminal_rollout_success(answer)) return HeldRolloutState::EndedWell;
  if (is_terminal_rollout_failure(answer)) return HeldRolloutState::EndedInFailure;
  TAVRO_TRY_VOID(ensure_active_rollout_status(answer, "the state answer"));
  return HeldRolloutState::Active;
}

Result<void> check_held_rollout_record(const Json& record, std::string_view id) {
  if (!record.is_object())
    return fail(OptimizerError::container("the record answer is not a JSON object"));
  const std::string status = rollout_status(record);
  // A record may leave its status out, unlike a state answer; if it states one, "running" is
  // refused just as "failed" is.
  if (!status.empty() && !is_terminal_rollout_success(record))
    return fail(OptimizerError::container(fmt::format(
        "the record answer has status {}, not a rollout that ended well", quoted_value(status))));
  auto typed = TAVRO_TRY(RolloutResponse::from_value(record));
  TAVRO_TRY_VOID(typed.validate_for_gepa());
  // Copied within this expression because the trimmed view points into the temporary that
  // `value_or` returns. A missing id becomes "" and is refused for any non-empty `id`, whereas a
  // state answer may omit it.
  const std::string named(trim_white_space(typed.rollout_id.value_or("")));
  if (named != id)
    return fail(OptimizerError::container(
        fmt::format("the record answer names another rollout {}", quoted_value(named))));
  return {};
}

}  // namespace tavro_gepa
