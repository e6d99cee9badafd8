/*
 * Checks how a provider's HTTP status is read out of free error text, and how an OptimizerError
 * becomes a ProviderSignal with a status, an overload flag and a retryable flag. Both parts are
 * driven by tables, so a change of rule shows up as one failing row. The text tables feed the
 * error table, because some error kinds carry a status only in their message. The last test pins
 * the JSON form of the signal in both directions, with the exact messages for values of the wrong
 * type or range.
 */
#include "tavro_gepa/state/provider_signal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/config/gepa_pipeline_config.hpp"
#include "test_support.hpp"

namespace tavro_gepa {
namespace {

namespace record = tavro_optimizer_platform::record;
using tavro_optimizer_platform::HttpError;
using tavro_optimizer_platform::JsonError;
using tavro_optimizer_platform::test_support::parse;
using E = OptimizerError;

TEST(HttpStatusFromErrorText, MarkerAndRunRules) {
  // A number counts only after a marker, which is matched without regard to case; "error 503 at
  // status" has its number too early. The scan passes over numbers that do not qualify: in "HTTP
  // status 200; status 500" the 200 is skipped and 500 returned, while 399 and 600 both lie
  // outside the accepted range.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"HTTPException 503", 503},
      {"status: 200, then 404", 404},
      {"HTTP status 200; status 500", 500},
      {"Status_Code=529", 529},
      {"status 5030", std::nullopt},
      {"status 399, or status 600", std::nullopt},
      {"error 503 at status", std::nullopt},
      {"", std::nullopt},
      {"no marker 503", std::nullopt},
      {"HTTP status 4290 then 429", 429},
      {"status after 1.5 s then 502.", 502},
      {R"(body {"status":503,"error":"busy"})", 503},
      {"status:503", 503},
      {"status (504)", 504},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(http_status_from_error_text(text), expected) << text;
}

// A status must stand as a whole number: not glued into a duration, an id, a decimal, a dotted
// address or a host's port.
TEST(HttpStatusFromErrorText, OnlyWholeNumbersCount) {
  // A rejected number does not end the search: "status after 429s, then 503" drops the 429 because
  // of its unit and still yields 503. The µ row covers a unit that starts with a character outside
  // ASCII.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"status=503ms", std::nullopt},
      {"status after 429s, then 503", 503},
      {"status of rollout_503 unknown", std::nullopt},
      {"status req-503-b", std::nullopt},
      {"status abc503", std::nullopt},
      {"status503", std::nullopt},
      {"status 503\u00b5s", std::nullopt},
      {"status 503.5", std::nullopt},
      {"status 1.503", std::nullopt},
      {"status: localhost:503 refused", std::nullopt},
      {"status: 10.0.0.2:429 refused", std::nullopt},
      {"status: api.example.test:502 refused", std::nullopt},
      {"status: [::1]:500 refused", std::nullopt},
      {"status: connecting to localhost:503 gave 502", 502},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(http_status_from_error_text(text), expected) << text;
}

struct SignalCase {
  E error;
  // Codes that count as overload for this row; an empty list leaves only the wording of the error
  // to signal overload.
  std::vector<std::uint16_t> overload_codes;
  std::optional<std::uint16_t> status_code;
  bool overload;
  bool retryable;
};

TEST(ProviderSignalFromError, Table) {
  const std::vector<std::uint16_t> defaults =
      tavro_optimizer_platform::default_gepa_adaptive_rollout_concurrency_overload_status_codes();
  // The body becomes part of the error, so its wording can raise the overload flag even when the
  // code is not listed, as with 404 and "too many requests".
  auto status = [](std::uint16_t code, std::string body) {
    return E(E::ContainerHttpStatus{"/rollout", code, std::move(body)});
  };
  // The flags are decided separately. A 503 with an empty code list is retryable but no overload,
  // while a Proposer error with status 529 is an overload but not retryable. An Http error without
  // a status keeps it empty even if its text says "status 503", whereas container, Proposer and
  // config texts are searched.
  const SignalCase cases[] = {
      {status(503, "busy"), defaults, 503, true, true},
      {status(409, "conflict"), defaults, 409, false, true},
      {status(404, "not found"), defaults, 404, false, false},
      {status(429, "slow down"), {503}, 429, true, true},  // "429" stands in the display text
      {status(503, "busy"), {}, 503, false, true},
      {status(404, "too many requests"), defaults, 404, true, false},
      {status(408, ""), {}, 408, false, true},
      {status(425, ""), {}, 425, false, true},
      {status(599, ""), {}, 599, false, true},
      {status(600, ""), {}, 600, false, false},
      {E::Http{HttpError{"upstream answered 502", 502}}, defaults, 502, true, true},
      {E::Http{HttpError{"status 503: connection refused", std::nullopt}}, defaults, std::nullopt,
       false, true},
      {E::Http{HttpError{"server overloaded", std::nullopt}}, defaults, std::nullopt, true, true},
      {E::container("upstream gave HTTP status 503"), defaults, 503, true, true},
      {E::Proposer{"rate limit exceeded"}, defaults, std::nullopt, true, false},
      {E::Proposer{"status_code=529"}, defaults, 529, true, false},
      {E::Proposer{"service temporarily unavailable"}, defaults, std::nullopt, true, false},
      {E::config("status 503"), defaults, 503, true, false},
      {E::config("bad key"), defaults, std::nullopt, false, false},
      {E::Failed{"rollout failed"}, defaults, std::nullopt, false, true},
      {E::json(JsonError("expected value")), defaults, std::nullopt, false, true},
      {E::Invariant{"rate_limit state lost"}, defaults, std::nullopt, true, false},
      {E::Cancelled{"r1"}, defaults, std::nullopt, false, false},
      // "429" counts only as a whole number of the text.
      {E::Proposer{"error 429"}, defaults, std::nullopt, true, false},
      {E::Proposer{"rollout r-4291 failed"}, defaults, std::nullopt, false, false},
      {E::container("connect to 127.0.0.1:429 refused"), defaults, std::nullopt, false, true},
      {E::container("call took 429ms"), defaults, std::nullopt, false, true},
  };
  for (const SignalCase& c : cases) {
    const ProviderSignal signal = provider_signal_from_error(c.overload_codes, c.error);
    // The rows have no names, so the error text identifies the one that failed.
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(signal.status_code, c.status_code);
    EXPECT_EQ(signal.overload, c.overload);
    EXPECT_EQ(signal.retryable, c.retryable);
    // Converting an error leaves the provider code empty in each row, including those with a known
    // status.
    EXPECT_FALSE(signal.provider_error_code.has_value());
  }
}

TEST(ProviderSignal, JsonForm) {
  const ProviderSignal signal{429, "rate_limited", true, false};
  EXPECT_EQ(tavro_optimizer_platform::stable_json(record::to_json(signal)),
            R"({"overload":true,"provider_error_code":"rate_limited","retryable":false,)"
            R"("status_code":429})");
  EXPECT_EQ(record::from_json<ProviderSignal>(record::to_json(signal)).value(), signal);
  // Null is accepted for the optional status, the unknown key is ignored, and absent fields take
  // their defaults.
  EXPECT_EQ(record::from_json<ProviderSignal>(parse(R"({"status_code": null, "other": 1})")).value(),
            ProviderSignal{});

  // Unlike the status, a boolean may be left out but not be null. 65536 is one above the largest
  // 16-bit unsigned value.
  const std::pair<const char*, std::string> errors[] = {
      {R"({"overload": null})", "invalid type: null, expected a boolean"},
      {R"({"retryable": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"status_code": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"status_code": -1})", "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& [text, message] : errors) {
    auto read = record::from_json<ProviderSignal>(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().get_if<E::Json>()->source.message, message) << text;
  }
}

}  // namespace
}  // namespace tavro_gepa
