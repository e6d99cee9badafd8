// Sensor frames: every frame built from a body the reader accepts reads back, equal, from its
// own canonical text. A body member "row" stands in for the task row when it is an object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = tp::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  tp::Json row = tp::Json{{"task_id", "t1"}, {"split", "train"}};
  if (body->is_object()) {
    if (auto it = body->find("row"); it != body->end() && it->is_object()) row = *it;
  }
  auto frame = tp::SensorFrame::from_rollout_response("c1", row, "minibatch", *body);
  if (!frame) return 0;
  const std::string text = tp::write_canonical(tp::record::to_json(*frame));
  auto back = tp::record::from_json_text<tp::SensorFrame>(text);
  if (!back) tavro_fuzz::fault("frame does not read back", back.error().to_string());
  check(*back == *frame, "frame reads back different", text);
  return 0;
}
