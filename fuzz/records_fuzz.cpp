// The record readers: a text and the value read from it give the same record (or both fail), and
// a record read back from its own canonical text is the record written. The first byte picks the
// record; the rest is the JSON text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavro_optimizer_platform/base/json.hpp"
#include "tavro_optimizer_platform/codec/record.hpp"
#include "tavro_optimizer_platform/records/candidates.hpp"
#include "tavro_optimizer_platform/records/container_contract.hpp"
#include "tavro_optimizer_platform/records/correlation.hpp"
#include "tavro_optimizer_platform/records/failures.hpp"
#include "tavro_optimizer_platform/records/levers.hpp"
#include "tavro_optimizer_platform/records/prompt_program.hpp"
#include "tavro_optimizer_platform/records/scores.hpp"
#include "tavro_optimizer_platform/records/sensors.hpp"

namespace tp = tavro_optimizer_platform;
using tavro_fuzz::check;

namespace {

// Whether some object of the text names a member twice: only the text reader sees that (the
// parsed value keeps the last), so the two readers may then differ.
class RepeatedKeyFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set once and never cleared, so each text needs a fresh finder.
  bool repeated = false;
  // The value callbacks return true only to keep the parse going, since a repeat can show up only
  // among member names.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each open object gets its own set, so a name used again at another depth is no repeat:
  // {"a":{"a":1}} leaves the flag false, while {"a":1,"a":2} sets it.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    // insert reports false for a name already in the innermost open object. The parser gives keys
    // only between start_object and end_object, so the stack is not empty here.
    if (!keys_.back().insert(key).second) repeated = true;
    return true;
  }
  bool end_object() override {
    // Brings the enclosing object's names back, so in {"a":{"b":1},"a":2} the second "a" is still
    // caught.
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // False ends the parse at the first error, and the flag keeps what was seen up to there.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

bool has_repeated_key(std::string_view text) {
  RepeatedKeyFinder finder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder,
                            nlohmann::json::input_format_t::json, false);
  return finder.repeated;
}

template <typename T>
void round_trip(std::string_view text) {
  auto from_text = tp::record::from_json_text<T>(text);
  auto value = tp::parse_json_text(text);
  if (value) {
    auto from_value = tp::record::from_json<T>(*value);
    // Leaves the whole function, so a text with a repeated name skips the write-back check below
    // as well.
    if (has_repeated_key(text)) return;
    if (from_text.has_value() != from_value.has_value()) {
      // Exactly one reader failed here, so the error printed is the one from the side that
      // refused.
      tavro_fuzz::fault("text and value readers disagree",
                        from_text ? from_value.error().to_string() : from_text.error().to_string());
    }
    if (from_text) check(*from_text == *from_value, "text and value give different records");
  }
  if (!from_text) return;
  const std::string written = tp::write_canonical(tp::record::to_json(*from_text));
  // Goes through the text reader again, so a field that is lost or changed in writing shows up as
  // a refusal or as an unequal record.
  auto back = tp::record::from_json_text<T>(written);
  if (!back) tavro_fuzz::fault("written record does not read back", back.error().to_string());
  check(*back == *from_text, "written record reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder runs from 0 to 10, and 10 falls to the default: byte 48 picks case 4, byte 65
  // the default. A new case needs a larger modulus, which also changes the record that saved
  // inputs reach.
  switch (data[0] % 11) {
    case 0: round_trip<tp::SensorFrame>(text); break;
    case 1: round_trip<tp::RolloutResponse>(text); break;
    case 2: round_trip<tp::FailurePayload>(text); break;
    case 3: round_trip<tp::ObjectiveScore>(text); break;
    case 4: round_trip<tp::TraceDigest>(text); break;
    case 5: round_trip<tp::CandidatePayloadRecord>(text); break;
    case 6: round_trip<tp::CorrelationEnvelope>(text); break;
    case 7: round_trip<tp::ScoreRecord>(text); break;
    case 8: round_trip<tp::LeverBundle>(text); break;
    case 9: round_trip<tp::PromptProgram>(text); break;
    default: round_trip<tp::ContainerMetadata>(text); break;
  }
  return 0;
}
