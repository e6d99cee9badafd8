/*
 * Checks the helpers that turn a prompt payload, a list of text parts, a clock or a path into a
 * string. Several cases compare with a literal, so a change in hashing, truncation or formatting
 * fails here even if the helper still agrees with itself. Time and working directory come from an
 * environment object passed in, which lets a test fix both and also make the directory lookup
 * fail.
 */
#include "tavro_gepa/state/ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavro_gepa {
namespace {

using namespace std::chrono_literals;
using tavro_optimizer_platform::FakeEnv;
using tavro_optimizer_platform::OptimizerError;
using tavro_optimizer_platform::Result;

PromptCandidatePayload payload(std::initializer_list<std::pair<const std::string, std::string>> e) {
  return PromptCandidatePayload{std::map<std::string, std::string>(e)};
}

TEST(EngineIds, CandidateIdOfTheWorkedPayload) {
  EXPECT_EQ(candidate_id(payload({{"prompt", "abc"}})), "gepa_c55027ed8785");
}

TEST(EngineIds, CandidateIdIgnoresInsertionOrder) {
  PromptCandidatePayload forward;
  forward.fields.emplace("a", "1");
  forward.fields.emplace("b", "2");
  PromptCandidatePayload backward;
  backward.fields.emplace("b", "2");
  backward.fields.emplace("a", "1");
  EXPECT_EQ(candidate_id(forward), candidate_id(backward));
  // One changed value must give another id, so the equality above cannot come from hashing the
  // keys alone.
  EXPECT_NE(candidate_id(forward), candidate_id(payload({{"a", "1"}, {"b", "3"}})));
  // The five characters of "gepa_" and twelve hex digits make 17.
  EXPECT_EQ(candidate_id(forward).size(), 17u);
}

TEST(EngineIds, StableGepaIdOfTheWorkedParts) {
  const std::vector<std::string> parts = {"abc"};
  EXPECT_EQ(stable_gepa_id("gepa_spec", parts), "gepa_spec_7f56537aabdbdc33");
}

TEST(EngineIds, StableGepaIdSeparatesItsParts) {
  const std::vector<std::string> ab_c = {"ab", "c"};
  const std::vector<std::string> a_bc = {"a", "bc"};
  // Both lists join to "abc", so the ids differ only if the boundary between parts enters the
  // hash.
  EXPECT_NE(stable_gepa_id("gepa_chunk", ab_c), stable_gepa_id("gepa_chunk", a_bc));
  // With no parts only the prefix is hashed.
  EXPECT_EQ(stable_gepa_id("gepa_review", {}),
            "gepa_review_" + sha256_text("gepa_review").substr(0, 16));
}

TEST(EngineIds, Sha256OfTheEmptyText) {
  EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(EngineIds, Rfc3339NowTrimsTheFraction) {
  FakeEnv env;
  const auto second = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s;
  // 120 ms would print as .120; the trailing zero goes and leaves .12. A whole second loses the
  // point too, and one nanosecond needs all nine digits.
  env.set_wall(second + 120ms);
  EXPECT_EQ(rfc3339_now(env), "2024-03-05T07:08:09.12Z");
  env.set_wall(second);
  EXPECT_EQ(rfc3339_now(env), "2024-03-05T07:08:09Z");
  env.set_wall(second + 1ns);
  EXPECT_EQ(rfc3339_now(env), "2024-03-05T07:08:09.000000001Z");
}

// An environment whose working directory cannot be read.
class NoCwdEnv final : public Env {
 public:
  WallTime wall_now() const override { return {}; }
  MonotonicTime monotonic_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}
  std::optional<std::string> get_env(std::string_view) const override { return std::nullopt; }
  Result<std::filesystem::path> current_dir() const override {
    return tavro_optimizer_platform::fail(
        OptimizerError::io(".", std::make_error_code(std::errc::permission_denied)));
  }
  void random_bytes(std::span<std::uint8_t>) const override {}
};

TEST(EngineIds, AbsolutePathJoinsLexically) {
  FakeEnv env;
  env.set_current_dir("/w");
  EXPECT_EQ(absolute_path("runs/x", env), "/w/runs/x");
  // The join does not resolve "." or "..", so both stay in the result as written.
  EXPECT_EQ(absolute_path("../runs/./x", env), "/w/../runs/./x");
  EXPECT_EQ(absolute_path("/abs/y", env), "/abs/y");
  // When the working directory cannot be read, the helper falls back to "." instead of reporting
  // the error.
  EXPECT_EQ(absolute_path("runs/x", NoCwdEnv()), "./runs/x");
}

}  // namespace
}  // namespace tavro_gepa
