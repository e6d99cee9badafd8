// Where one app-server turn ran outside the host process tree (a Docker container, a Daytona
// sandbox) and how far the clean-up of that place got. Built by the substrate just before the
// turn with `cleanup_status` "pending", carried unchanged in the turn outcome, and rewritten by
// the substrate after its clean-up. Written out for operators; never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"

namespace tavro_optimizer_platform::agent_runtime {

inline constexpr std::string_view kCleanupPending = "pending";
inline constexpr std::string_view kCleanupCleaned = "cleaned";
inline constexpr std::string_view kCleanupSandboxKept = "sandbox_kept";
inline constexpr std::string_view kCleanupSandboxDeleteFailed = "sandbox_delete_failed";

struct SupervisorReceipt {
  std::string substrate;  // "docker" or "daytona"
  // The local child that carries the app-server's standard streams (for Docker, the `docker`
  // command-line process).
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> container_name;
  std::optional<std::string> image;
  std::optional<std::string> staging_dir;
  std::optional<std::string> workspace_mount_path;
  std::string cleanup_status{kCleanupPending};
  std::optional<std::string> sandbox_id;
  std::optional<std::string> sandbox_name;
  std::optional<std::string> daytona_target;
  std::optional<std::string> command_id;
  std::optional<std::string> toolbox_url;

  bool operator==(const SupervisorReceipt&) const = default;

  TAVRO_RECORD(SupervisorReceipt, substrate, process_id, container_name, image, staging_dir,
               workspace_mount_path, cleanup_status, sandbox_id, sandbox_name, daytona_target,
               command_id, toolbox_url)
};

// The twelve keys, every one present, absent values null.
Json supervisor_receipt_to_json(const SupervisorReceipt& receipt);
// The same object as compact text with the keys in declaration order.
std::string supervisor_receipt_to_ordered_text(const SupervisorReceipt& receipt);

}  // namespace tavro_optimizer_platform::agent_runtime
