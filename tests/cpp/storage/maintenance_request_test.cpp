/*
 * Exercises the parsing of request body text into a StorageMaintenanceRequest through two tables,
 * one of bodies that parse and one of bodies that are refused. An accepted row states the whole
 * request, so the defaults are compared along with the values the body gives. A refused row states
 * just a fragment of the message, and the error must also be of the Json kind.
 */
#include "tavro_optimizer_platform/storage/maintenance_request.hpp"

#include <gtest/gtest.h>

namespace tavro_optimizer_platform::storage {
namespace {

using Request = StorageMaintenanceRequest;
using Statuses = std::vector<std::string>;

TEST(StorageMaintenanceRequestTest, AcceptedBodies) {
  // Expected values stand in the order dry run, profile, status. The array form fills them by
  // position, so `[false]` changes the first and leaves "compact" and no status list. The profile
  // is not checked here: "Compact" passes through with its capital.
  const struct {
    const char* body;
    Request expected;
  } cases[] = {
      {"", {true, "compact", {}}},
      {"{}", {true, "compact", {}}},
      {" \r\n\t{} \n", {true, "compact", {}}},
      {R"({"status":["failed"],"extra":1})", {true, "compact", Statuses{"failed"}}},
      {R"({"status":null,"extra":{"deep":[null]}})", {true, "compact", {}}},
      {R"({"dry_run":false,"profile":"minimal"})", {false, "minimal", {}}},
      {R"({"profile":"Compact"})", {true, "Compact", {}}},
      {"[false]", {false, "compact", {}}},
      {R"([true,"debug",["a","b"]])", {true, "debug", Statuses{"a", "b"}}},
      {"[]", {true, "compact", {}}},
  };
  for (const auto& c : cases) {
    auto parsed = Request::parse_body(c.body);
    ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
}

TEST(StorageMaintenanceRequestTest, RefusedBodies) {
  // A null is refused for dry_run and profile, although the accepted rows allow it for status. The
  // array form takes at most three elements, so the 4 in the last array counts as trailing input.
  const struct {
    const char* body;
    const char* message_part;
  } cases[] = {
      {"  ", "EOF"},
      {R"({"dry_run":true,"dry_run":false})", "duplicate field `dry_run`"},
      {R"({"dry_run":null})", "invalid type: null"},
      {R"({"profile":null})", "invalid type: null"},
      {R"({"dry_run":"false"})", "invalid type"},
      {R"({"status":"failed"})", "invalid type"},
      {R"({"status":[1]})", "invalid type"},
      {"{} x", "trailing"},
      {"[true,\"compact\",null,4]", "trailing"},
      {"7", "struct StorageMaintenanceRequest"},
      {"\"compact\"", "struct StorageMaintenanceRequest"},
  };
  for (const auto& c : cases) {
    auto parsed = Request::parse_body(c.body);
    ASSERT_FALSE(parsed) << c.body;
    ASSERT_TRUE(parsed.error().is<OptimizerError::Json>()) << parsed.error().to_string();
    EXPECT_NE(parsed.error().to_string().find(c.message_part), std::string::npos)
        << c.body << ": " << parsed.error().to_string();
  }
}

}  // namespace
}  // namespace tavro_optimizer_platform::storage
