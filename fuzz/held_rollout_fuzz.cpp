// What a container answers for a rollout it is asked for by its id (its state, then its
// record): reading never crashes, a state read says what the answer's status words say, a
// record taken is one that reads as a rollout response of the rollout asked for, and every
// refusal is a container or JSON error. The input's first line is the id asked for; the rest is
// the answer's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa/executor/rollout_status.hpp"
#include "tavro_optimizer_platform/base/text.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;
using tavro_gepa::HeldRolloutState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end_of_id = input.find('\n');
  if (end_of_id == std::string_view::npos) return 0;
  const std::string id(input.substr(0, end_of_id));
  auto value = tp::parse_json_text(input.substr(end_of_id + 1));
  if (!value) return 0;

  auto state = tavro_gepa::read_held_rollout_state(*value, id);
  if (state) {
    switch (*state) {
      case HeldRolloutState::EndedWell:
        check(tavro_gepa::is_terminal_rollout_success(*value),
              "a state read as ended well says so");
        break;
      case HeldRolloutState::EndedInFailure:
        check(tavro_gepa::is_terminal_rollout_failure(*value), "a state read as failed says so");
        break;
      case HeldRolloutState::Active:
        check(tavro_gepa::ensure_active_rollout_status(*value, "state").has_value(),
              "a state read as active says so");
        break;
    }
  } else {
    check(state.error().is<tp::OptimizerError::Container>(), "a refused state is a container error",
          state.error().to_string());
  }

  auto record = tavro_gepa::check_held_rollout_record(*value, id);
  if (!record) {
    check(record.error().is<tp::OptimizerError::Container>() ||
              record.error().is<tp::OptimizerError::Json>(),
          "a refused record is a container or JSON error", record.error().to_string());
    return 0;
  }
  auto typed = tp::RolloutResponse::from_value(*value);
  check(typed.has_value(), "a record taken reads as a rollout response");
  check(typed->validate_for_gepa().has_value(), "a record taken has a rollout id and a reward");
  check(tp::trim_white_space(typed->rollout_id.value_or("")) == id,
        "a record taken is the rollout asked for");
  return 0;
}
