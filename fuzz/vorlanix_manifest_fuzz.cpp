// The annotation tool's run manifest, as any tool may write it: building the read model never
// crashes, refuses with a configuration error only, and what it builds writes readable text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_gepa/proposer_workspace/vorlanix.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tp::parse_json_text(text);
  if (!manifest) return 0;
  auto model = tavro_gepa::vorlanix_workspace_read_model(*manifest);
  if (!model) {
    check(model.error().is<tp::OptimizerError::Config>(), "a refused manifest is a configuration error",
          model.error().to_string());
    return 0;
  }
  const tp::Json& rows = (*model)["trace_rows"];
  check(rows["row_count"] == rows["rows"].size(), "the row count matches the rows");
  check(tp::parse_json_text(tp::write_canonical(*model)).has_value(), "the read model writes readable text");
  return 0;
}
