// A valid run request for the fake task container's program and task set, and helpers that
// change one member of it.
#pragma once

#include <string>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa_service::testing {

using tavro_optimizer_platform::Json;

// Loopback base URLs throughout: no test reaches a provider's public host.
inline Json valid_request(const std::string& container_url = "http://127.0.0.1:9") {
  return Json{
      {"container_url", container_url},
      {"policy",
       {{"provider", "openai"},
        {"model", "policy-model"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}},
        {"base_url", "http://127.0.0.1:9/v1"}}},
      {"proposer",
       {{"provider", "openai"},
        {"model", "proposer-model"},
        {"base_url", "http://127.0.0.1:9/v1"},
        {"credentials", {{"resolver", "env"}, {"env_var", "OPENAI_API_KEY"}}}}},
      {"taskset",
       {{"train_ids", {"train-01", "train-02", "train-03"}}, {"heldout_ids", {"heldout-01"}}}},
      {"task_pools",
       {{"pareto", {"train-01"}},
        {"minibatch", {"train-02"}},
        {"reflection", {"train-02", "train-03"}},
        {"heldout", {"heldout-01"}}}}};
}

// The message of a failed result: the JSON reader's with its position, or the error's text.
template <typename T>
std::string error_text(const tavro_optimizer_platform::Result<T>& result) {
  if (result) return "<no error>";
  if (auto* json = result.error().template get_if<tavro_optimizer_platform::OptimizerError::Json>())
    return json->source.to_string();
  if (auto* config =
          result.error().template get_if<tavro_optimizer_platform::OptimizerError::Config>())
    return config->text;
  return result.error().to_string();
}

}  // namespace tavro_gepa_service::testing
