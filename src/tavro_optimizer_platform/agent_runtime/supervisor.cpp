/*
 * Writes a receipt as JSON or as ordered text, both through the record codec and the field list in
 * TAVRO_RECORD.
 */
#include "tavro_optimizer_platform/agent_runtime/supervisor.hpp"

namespace tavro_optimizer_platform::agent_runtime {

Json supervisor_receipt_to_json(const SupervisorReceipt& receipt) { return record::write(receipt); }

std::string supervisor_receipt_to_ordered_text(const SupervisorReceipt& receipt) {
  return record::to_ordered_text(receipt);
}

}  // namespace tavro_optimizer_platform::agent_runtime
