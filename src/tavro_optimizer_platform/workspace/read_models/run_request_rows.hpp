// The rows of the run-request queue as the workspace status document carries them: the
// queue's own record, read without a queue (no recovery, no writes).
#pragma once

#include <vector>

#include "tavro_optimizer_platform/base/error.hpp"
#include "tavro_optimizer_platform/workspace/run_requests.hpp"
#include "tavro_optimizer_platform/workspace/workspace_store.hpp"

namespace tavro_optimizer_platform::workspace {

// Every row ordered by `submitted_at`, then `request_id`. Reads only; a row whose columns do
// not read fails naming its request id.
Result<std::vector<WorkspaceRunRequestStatus>> run_request_rows(WorkspaceStore& store);

}  // namespace tavro_optimizer_platform::workspace
