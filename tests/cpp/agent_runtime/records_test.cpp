// The supervisor receipt and the execution-mode rules.
#include <gtest/gtest.h>

#include "tavro_optimizer_platform/agent_runtime/substrate.hpp"
#include "tavro_optimizer_platform/agent_runtime/supervisor.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform::agent_runtime {
namespace {

// Only six fields are set here. cleanup_status was not among them and still reads "pending", its
// default, while the unset Daytona fields must appear as null instead of being left out.
TEST(SupervisorReceipt, DockerReceiptListsEveryKeyWithNullsInDeclarationOrder) {
  SupervisorReceipt receipt;
  receipt.substrate = "docker";
  receipt.process_id = 4242;
  receipt.container_name = "tavro-gepa-run1-ab12";
  receipt.image = "ghcr.io/example/codex:1.2";
  receipt.staging_dir = "/home/u/.cache/tavro-gepa-docker-workspaces/x";
  receipt.workspace_mount_path = "/workspace";
  // Comparing the text, not a parsed object, is what pins the order of the keys.
  EXPECT_EQ(supervisor_receipt_to_ordered_text(receipt),
            R"({"substrate":"docker","process_id":4242,"container_name":"tavro-gepa-run1-ab12",)"
            R"("image":"ghcr.io/example/codex:1.2",)"
            R"("staging_dir":"/home/u/.cache/tavro-gepa-docker-workspaces/x",)"
            R"("workspace_mount_path":"/workspace","cleanup_status":"pending","sandbox_id":null,)"
            R"("sandbox_name":null,"daytona_target":null,"command_id":null,"toolbox_url":null})");
  const Json json = supervisor_receipt_to_json(receipt);
  // Six fields set above, the cleanup status and five nulls make 12 keys.
  EXPECT_EQ(json.size(), 12u);
  EXPECT_TRUE(json["process_id"].is_number_integer());
}

// The reverse of the Docker case: the process and container fields stay unset and must be written
// as null, not as 0 or an empty string.
TEST(SupervisorReceipt, DaytonaReceiptHasNullProcessAndContainer) {
  SupervisorReceipt receipt;
  receipt.substrate = "daytona";
  receipt.workspace_mount_path = "/workspace";
  receipt.sandbox_id = "sb-1";
  receipt.daytona_target = "eu";
  receipt.command_id = "cmd-9";
  receipt.toolbox_url = "https://toolbox.invalid/sb-1";
  // The constant is used to set the status and the literal to check it below, so a changed
  // constant fails here.
  receipt.cleanup_status = std::string(kCleanupSandboxKept);
  const Json json = supervisor_receipt_to_json(receipt);
  EXPECT_TRUE(json["process_id"].is_null());
  EXPECT_TRUE(json["container_name"].is_null());
  EXPECT_EQ(json["cleanup_status"], "sandbox_kept");
  // Reading back must turn each null into an unset field again, or the comparison with the
  // original receipt fails.
  auto back = record::from_json<SupervisorReceipt>(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, receipt);
}

// Case and outer white space are ignored and the two aliases fold to stdio and websocket. A space
// inside the word is kept, so "std io" is unknown, and blank text gives no mode instead of a
// default.
TEST(ExecutionMode, NormalizesTheFourSpellings) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"stdio", "stdio"},        {"LOCAL_Process", "stdio"}, {" WS ", "websocket"},
      {"websocket", "websocket"}, {"", std::nullopt},        {"   ", std::nullopt},
      {"socket", std::nullopt},  {"std io", std::nullopt}};
  for (const auto& [mode, expected] : cases) EXPECT_EQ(normalize_execution_mode(mode), expected) << mode;
}

// Three spaces trim to nothing, yet the message shows all three, so the user can find the value in
// the configuration.
TEST(ExecutionMode, RefusalQuotesTheModeAsWritten) {
  auto result = validate_execution_mode_compat("   ");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "configuration error: unsupported proposer.execution_mode \"   \"; expected "
            "stdio/local_process or websocket/ws");
  // Outer spaces alone are no ground for refusal, since the mode is normalised before it is
  // judged.
  EXPECT_TRUE(validate_execution_mode_compat(" ws ").has_value());
}

}  // namespace
}  // namespace tavro_optimizer_platform::agent_runtime
