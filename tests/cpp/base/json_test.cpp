#include "tavro_optimizer_platform/base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <random>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavro_optimizer_platform/base/hashing.hpp"
#include "tavro_optimizer_platform/base/utf8.hpp"
#include "test_support.hpp"

namespace tavro_optimizer_platform {
namespace {

std::string reader_error(std::string_view text) {
  auto value = parse_json_text(text);
  if (value) return "ok";
  return value.error().to_string();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxMessagesAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = parse_json(R"([0, 18446744073709551615, -1, -9223372036854775808, 18446744073709551616,
                          -9223372036854775809, 1.0, 1e2, -0, 1e-400, 5e-324, -0.0])");
  ASSERT_TRUE(v);
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());  // past the unsigned range
  EXPECT_TRUE(a[5].is_number_float());  // past the signed range
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_integer() && a[8].get<std::int64_t>() == 0);  // "-0" is an integer
  EXPECT_EQ(a[9].get<double>(), 0.0);  // underflow reads as zero
  EXPECT_EQ(a[10].get<double>(), 5e-324);
  EXPECT_TRUE(a[11].is_number_float() && std::signbit(a[11].get<double>()));
}

TEST(JsonReader, MinusZeroWithoutFractionIsTheIntegerZero) {
  auto v = parse_json(test_support::fixture_text("faults/json/minus_zero.json"));
  ASSERT_TRUE(v);
  EXPECT_EQ(write_canonical(*v), "[0,-0.0,0,-0.0]");
  EXPECT_EQ(stable_json_hash((*v)[0]), stable_json_hash(Json(0)));
}

TEST(JsonReader, OutOfRangeIsDecidedByTheExponentsValue) {
  struct Case {
    std::string text;
    std::string result;  // canonical text, or the error
  };
  const Case cases[] = {
      {test_support::fixture_text("faults/json/huge_long_exponent.json"),
       "number out of range at line 1 column 319"},
      {test_support::fixture_text("faults/json/tiny_long_exponent.json"), "0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"1e-99999999999999999999999", "0.0"},
      {"1e+99999999999999999999999", "number out of range at line 1 column 26"},
      {"0.001e309", "1e+306"},
      {"0.0001e-320", "0.0"},
      {"1" + std::string(400, '0') + "e-100", "1e+300"},
      {"1" + std::string(400, '0') + "e-50", "number out of range at line 1 column 405"},
      {"0." + std::string(400, '0') + "1e+100", "1e-301"},
      {"0e999999999", "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_text(c.text);
    EXPECT_EQ(v ? write_canonical(*v) : v.error().to_string(), c.result) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é", "\u0000"])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], "\xc3\xa9");
  EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(JsonReader, RepeatedKeyKeepsLastValue) {
  auto v = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_canonical(*v), R"({"a":2})");
}

TEST(JsonReader, NestingLimitIs127) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(reader_error(deep), "recursion limit exceeded at line 1 column 128");
  // Far deeper than any stack could take: refused at the limit, without recursing further.
  std::string hostile(1'000'000, '[');
  EXPECT_EQ(reader_error(hostile), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(reader_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, TruncatedTextNeverSucceeds) {
  const std::string text =
      R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n"],"b":{"c":{}},"d":[[],[{}]]})";
  ASSERT_TRUE(parse_json_text(text));
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(parse_json_text(text.substr(0, n))) << n;
  }
}

struct FloatCase {
  double value;
  std::string text;
};

TEST(JsonWriter, FloatLayout) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonWriter, CanonicalText) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, "x"});
  EXPECT_EQ(write_canonical(v), R"({"a":[true,null,"x"],"b":1})");

  Json keys = Json::object();
  for (const char* k : {"a", "_", "B", "\xc3\xa9", "aa"}) keys[k] = 0;
  EXPECT_EQ(write_canonical(keys), "{\"B\":0,\"_\":0,\"a\":0,\"aa\":0,\"\xc3\xa9\":0}");

  Json nested = Json::array({Json{{"z", 1}, {"y", Json{{"b", 2}, {"a", 3}}}}, 2});
  EXPECT_EQ(write_canonical(nested), R"([{"y":{"a":3,"b":2},"z":1},2])");

  Json numbers = Json::array({1, 1.0, -3, std::uint64_t{18446744073709551615u}, 1e16});
  EXPECT_EQ(write_canonical(numbers), "[1,1.0,-3,18446744073709551615,1e+16]");
  EXPECT_EQ(write_canonical(Json(std::nan(""))), "null");

  // A member map is written as the object holding it would be.
  for (const Json& object : {Json::object(), keys, Json{{"q\"\n", nested}, {"", v}}}) {
    std::string text = "x";
    write_canonical(object.get_ref<const JsonObject&>(), text);
    EXPECT_EQ(text, "x" + write_canonical(object));
  }
}

TEST(JsonMerge, IsOneLevelDeep) {
  EXPECT_EQ(merge_json_object(Json(3), Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(merge_json_object(Json{{"a", {{"x", 1}}}, {"b", 2}}, Json{{"a", {{"y", 2}}}}),
            (Json{{"a", {{"y", 2}}}, {"b", 2}}));
  EXPECT_EQ(merge_json_object(Json{{"b", 2}}, Json::array({1})), (Json{{"b", 2}}));
  EXPECT_EQ(merge_json_object(Json{{"a", 1}, {"n", {{"x", 1}}}}, Json{{"n", {{"y", 2}}}, {"b", 2}}),
            (Json{{"a", 1}, {"b", 2}, {"n", {{"y", 2}}}}));
  EXPECT_EQ(merge_json_object(Json::array({1}), Json{{"b", 2}}), (Json{{"b", 2}}));
  EXPECT_EQ(merge_json_object(Json{{"a", 1}}, "x"), (Json{{"a", 1}}));
  EXPECT_EQ(merge_json_object(nullptr, nullptr), Json::object());
}

TEST(JsonMemberScan, FindsATopLevelMemberWithoutReadingTheRest) {
  using Kind = TopLevelMember::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view value;
  };
  const Case cases[] = {
      {R"({"id":"e-1","big":[{"id":"inner"},"}"]})", Kind::Found, R"("e-1")"},
      {R"( { "big" : {"id": 1, "s": "\"id\":2"} , "id" : [1, {"a": "]"}] } )", Kind::Found,
       R"([1, {"a": "]"}])"},
      {R"({"id":12.5e3})", Kind::Found, "12.5e3"},
      // A quote after an even run of backslashes ends a string, after an odd run it does not.
      {R"({"s":"a\\","id":"\\\"}\\"})", Kind::Found, R"("\\\"}\\")"},
      {R"({"big":["\"]\\",{"id":"\\\\"}],"id":"\""})", Kind::Found, R"("\"")"},
      {R"({"other":"id","nested":{"id":"x"}})", Kind::Absent, ""},
      {"{}", Kind::Absent, ""},
      {R"({"id":1,"id":2})", Kind::Unsure, ""},            // repeated: the reader keeps the last
      {R"({"i\u0064":"escaped key"})", Kind::Unsure, ""},  // a key the scan does not decode
      {R"(["id"])", Kind::Unsure, ""},
      {R"({"id":"open)", Kind::Unsure, ""},
      {R"({"id":[1,2})", Kind::Unsure, ""},
      {R"({"id":1} trailing)", Kind::Unsure, ""},
      {R"({"id":})", Kind::Unsure, ""},
  };
  for (const Case& c : cases) {
    const TopLevelMember member = top_level_member(c.text, "id");
    EXPECT_EQ(member.kind, c.kind) << c.text;
    EXPECT_EQ(member.value, c.value) << c.text;
  }
}

TEST(JsonMemberScan, FindsSeveralMembersInOneScanAsEachIsFoundAlone) {
  using Kind = TopLevelMember::Kind;
  // A key asked for twice gets the same answer twice.
  constexpr std::string_view keys[] = {"id", "big", "missing", "id"};
  const std::string_view texts[] = {
      R"({"id":"e-1","big":[{"id":"inner"},"}"]})",
      R"( { "big" : {"id": 1, "s": "\"id\":2"} , "id" : [1, {"a": "]"}] } )",
      R"({"s":"a\\","id":"\\\"}\\"})",
      R"({"id":1,"big":2,"id":3})",
      R"({"big":1,"big":2})",
      R"({"id":1,"i\u0064":2})",
      "{}",
      " { } x",
      R"(["id"])",
      R"({"id":1,"big":[1,2})",
      R"({"id":1} trailing)",
      R"({"big":})",
  };
  for (std::string_view text : texts) {
    TopLevelMember found[std::size(keys)];
    top_level_members(text, keys, found);
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      const TopLevelMember alone = top_level_member(text, keys[i]);
      EXPECT_EQ(found[i].kind, alone.kind) << text << " " << keys[i];
      EXPECT_EQ(found[i].value.data(), alone.value.data()) << text << " " << keys[i];
      EXPECT_EQ(found[i].value.size(), alone.value.size()) << text << " " << keys[i];
    }
  }
  // A repeated key leaves the scan unsure of that key alone.
  TopLevelMember found[std::size(keys)];
  top_level_members(R"({"id":1,"big":2,"id":3})", keys, found);
  EXPECT_EQ(found[0].kind, Kind::Unsure);
  EXPECT_EQ(found[1].kind, Kind::Found);
  EXPECT_EQ(found[1].value, "2");
  EXPECT_EQ(found[2].kind, Kind::Absent);
  EXPECT_EQ(found[3].kind, Kind::Unsure);
  // A structure that does not close leaves it unsure of every key, found before or not.
  top_level_members(R"({"id":1,"big":[1,2})", keys, found);
  for (const TopLevelMember& member : found) EXPECT_EQ(member.kind, Kind::Unsure);
}

TEST(JsonMemberScan, SplitsAnArrayIntoItsItemTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string_view>> items;
  };
  using Items = std::vector<std::string_view>;
  const Case cases[] = {
      {R"([{"a":"],"},[1,[2]],"x\"]",-1.5e2,null])",
       Items{R"({"a":"],"})", "[1,[2]]", R"("x\"]")", "-1.5e2", "null"}},
      {" [ 1 , {} ] ", Items{"1", "{}"}},
      {R"(["\\","\\\"]",{"a":"\\\\"}])", Items{R"("\\")", R"("\\\"]")", R"({"a":"\\\\"})"}},
      {"[]", Items{}},
      {R"({"a":1})", std::nullopt},
      {"[1,", std::nullopt},
      {"[1,]", std::nullopt},
      {"[{]", std::nullopt},
      {"[1] 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(top_level_items(c.text), c.items) << c.text;
}

TEST(JsonMemberScan, ListsAnObjectsKeysInTheTextsOrder) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string_view>> keys;
  };
  using Keys = std::vector<std::string_view>;
  const Case cases[] = {
      {R"({"b":{"x":"}"},"a":[1,{"c":2}],"\u00e9":null})", std::nullopt},  // an escape
      {R"({"b":{"x":"}"},"a":[1,{"c":2}],"é":"\""})", Keys{"b", "a", "é"}},
      {R"( { "a" : 1 , "a" : 2 } )", Keys{"a", "a"}},
      {"{}", Keys{}},
      {"[1]", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({"a":{"b":1})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(top_level_keys(c.text), c.keys) << c.text;
}

TEST(JsonWriter, StringEscapes) {
  std::string s = std::string("\t\"\\/\b\f\n\r\x01\x1f\x7f") + "\xc3\xa9" + std::string(1, '\0');
  EXPECT_EQ(write_canonical(Json(s)),
            "\"\\t\\\"\\\\/\\b\\f\\n\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacters) {
  const std::string bytes = test_support::fixture_text("faults/json/invalid_utf8_string.bin");
  Json value = Json::object();
  value[bytes] = Json::array({bytes});
  const std::string text = write_canonical(value);
  auto back = parse_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  const std::string repaired = to_valid_utf8(bytes);
  EXPECT_EQ(repaired, "ok \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD end");
  EXPECT_EQ(*back, (Json{{repaired, Json::array({repaired})}}));
  EXPECT_TRUE(parse_json(write_pretty(value)));
}

// A chain of single-member objects and arrays `depth` deep, built without recursion.
Json deep_value(int depth) {
  Json root = Json::array();
  Json* cursor = &root;
  for (int i = 1; i < depth; ++i) {
    cursor = i % 2 ? &(*cursor).emplace_back(Json::object()) : &((*cursor)["k"] = Json::array());
  }
  return root;
}

TEST(JsonWriter, WritesValuesOfAnyDepth) {
  const Json deep = deep_value(100'000);
  const std::string text = write_canonical(deep);
  std::string expected;
  for (int i = 0; i < 49'999; ++i) expected += "[{\"k\":";
  expected += "[{}]";
  for (int i = 0; i < 49'999; ++i) expected += "}]";
  EXPECT_TRUE(text == expected);  // not printed: 400 KB
  EXPECT_EQ(stable_json_hash(deep), sha256_text(text));
  // Indentation grows with depth, so the pretty form is tried at a depth it can hold: one line
  // to open and one to close each container, the innermost (empty) one on its own.
  const std::string pretty = write_pretty(deep_value(3000));
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 2 * 2999 + 1);
  // Streamed in pieces, the text is the same.
  std::string pieces;
  write_canonical_chunks(deep, [&](std::string_view piece) { pieces.append(piece); });
  EXPECT_TRUE(pieces == text);
}

// ---------------------------------------------------------------------------------------------
// The writers against a plain reference: recursive, byte by byte, floats laid out from the
// shortest scientific digits.

std::string reference_float(double v) {
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[40];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = std::stoi(sci.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    if (n > exp + 1) return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    return out + digits + std::string(exp + 1 - n, '0') + ".0";
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  return out + (exp > 0 ? "e+" : "e-") + std::to_string(std::abs(exp));
}

std::string reference_string(std::string_view raw) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : to_valid_utf8(raw)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string reference_text(const Json& v, int pretty_depth = -1) {
  const bool pretty = pretty_depth >= 0;
  auto indent = [&](int depth) { return pretty ? "\n" + std::string(2 * depth, ' ') : ""; };
  switch (v.type()) {
    case Json::value_t::array: {
      if (v.empty()) return "[]";
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ",";
        out += indent(pretty_depth + 1) + reference_text(v[i], pretty ? pretty_depth + 1 : -1);
      }
      return out + indent(pretty_depth) + "]";
    }
    case Json::value_t::object: {
      if (v.empty()) return "{}";
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ",";
        first = false;
        out += indent(pretty_depth + 1) + reference_string(key) + (pretty ? ": " : ":") +
               reference_text(member, pretty ? pretty_depth + 1 : -1);
      }
      return out + indent(pretty_depth) + "}";
    }
    case Json::value_t::string: return reference_string(v.get_ref<const std::string&>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) ? reference_float(d) : "null";
    }
    default: return "null";
  }
}

// Doubles of the shapes records hold: short decimals, integers, halves and quarters, values
// near the edges of the fixed layout and of the short forms, and arbitrary bit patterns.
double generated_double(std::mt19937_64& rng) {
  static constexpr double kEdges[] = {1e-5,   9.999999999999999e-6, 1e-6,      1048575.999999,
                                      1048576.0, 1048576.5,         999999.9999995, 0.1,
                                      0.3,    1e15,                 1e16,      123456.000001};
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  const double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e9};
  switch (pick(6)) {
    case 0: return static_cast<double>(pick(2000000)) / scale[pick(9)];
    case 1: return static_cast<double>(static_cast<std::int64_t>(pick(1ull << 40)) - (1ll << 39));
    case 2: return 0.125 * static_cast<double>(pick(100000));
    case 3: return std::nextafter(kEdges[pick(std::size(kEdges))], pick(2) ? 0.0 : 2e6);
    case 4: return kEdges[pick(std::size(kEdges))] * (pick(2) ? 1 : -1);
    default: {
      double d;
      do {
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      return d;
    }
  }
}

std::string generated_string(std::mt19937_64& rng) {
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  static constexpr std::string_view kPieces[] = {
      "plain", "\"", "\\", "\t", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xc3", "\xed\xa0\x80", "\xff", "\xe2\x82", "0123456789abcdef"};
  std::string out;
  const std::size_t pieces = pick(5) == 0 ? pick(40) : pick(6);
  for (std::size_t i = 0; i < pieces; ++i) {
    // Runs of plain bytes of every length around the writer's word size.
    if (pick(3) == 0) out.append(pick(20), static_cast<char>('a' + pick(26)));
    out.append(kPieces[pick(std::size(kPieces))]);
  }
  return out;
}

Json generated_value(std::mt19937_64& rng, int depth) {
  auto pick = [&rng](std::uint64_t n) { return rng() % n; };
  const std::uint64_t kinds = depth > 0 ? 9 : 7;
  switch (pick(kinds)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    case 2: return rng();
    case 3: return -static_cast<std::int64_t>(pick(1ull << 63)) - 1;
    case 4:
    case 5: return generated_double(rng);
    case 6: return generated_string(rng);
    case 7: {
      Json items = Json::array();
      for (std::uint64_t i = pick(6); i > 0; --i) items.push_back(generated_value(rng, depth - 1));
      return items;
    }
    default: {
      Json members = Json::object();
      for (std::uint64_t i = pick(6); i > 0; --i) {
        members[generated_string(rng)] = generated_value(rng, depth - 1);
      }
      return members;
    }
  }
}

// The array's pretty text from `PrettyArrayChunks`, element by element: each given as its
// value or, with `as_text`, as its text one level deep.
std::string pretty_array_by_element(const Json& items, bool as_text = false) {
  std::string text;
  const std::function<void(std::string_view)> consume = [&](std::string_view piece) {
    text.append(piece);
  };
  PrettyArrayChunks writer(consume);
  for (const Json& item : items)
    if (as_text) writer.element_text(write_pretty_at(item, 1));
    else writer.element(item);
  writer.finish();
  return text;
}

TEST(JsonWriter, MatchesAPlainReferenceOnGeneratedValues) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 200000; ++i) {
    const double d = generated_double(rng);
    ASSERT_EQ(format_float(d), reference_float(d)) << std::hexfloat << d;
  }
  for (int round = 0; round < 3000; ++round) {
    Json value = generated_value(rng, 5);
    // Now and then a string long enough to cross the hashing buffer.
    if (round % 500 == 0) value = Json::array({generated_string(rng) + std::string(40000, 'x'), value});
    const std::string expected = reference_text(value);
    ASSERT_EQ(write_canonical(value), expected) << expected;
    std::string pieces;
    write_canonical_chunks(value, [&](std::string_view piece) { pieces.append(piece); });
    ASSERT_EQ(pieces, expected);
    ASSERT_EQ(stable_json_hash(value), sha256_text(expected));
    ASSERT_EQ(write_pretty(value), reference_text(value, 0) + "\n");
    // The layout made from the canonical text alone, at the root and nested.
    for (std::size_t depth : {0, 1, 3}) {
      std::string laid_out = "x";
      write_pretty_at_from_canonical(expected, depth, laid_out);
      ASSERT_EQ(laid_out, "x" + write_pretty_at(value, depth)) << expected;
    }
    // The same value as an element among others, the array written one element at a time.
    const Json items = Json::array({value, Json::array({value}), Json{{"k", value}}});
    ASSERT_EQ(pretty_array_by_element(items), write_pretty(items));
    ASSERT_EQ(pretty_array_by_element(items, true), write_pretty(items));
  }
  ASSERT_EQ(pretty_array_by_element(Json::array(), true), write_pretty(Json::array()));
}

// Values of many buffers: the pieces make the plain writer's text and the hash is that text's.
// The cases write thousands of steps into each buffer, and a text spanning many buffers.
TEST(JsonWriter, LargeValuesMatchThePlainWriter) {
  std::mt19937_64 rng(20261216);
  auto generated_list = [&rng](std::size_t target) {
    Json items = Json::array();
    std::size_t bytes = 0;
    while (bytes < target) {
      items.push_back(generated_value(rng, 4));
      bytes += write_canonical(items.back()).size() + 1;
    }
    return items;
  };
  std::vector<Json> values;
  for (std::size_t bytes : {20'000, 140'000, 1'500'000}) values.push_back(generated_list(bytes));
  values.push_back(Json{{"a", generated_list(150'000)},
                        {"b", std::string(700'000, 'y') + "\t\xff"},
                        {"c", generated_list(300'000)}});
  values.push_back(deep_value(200'000));  // moved: copying is recursive
  for (const Json& value : values) {
    const bool deep = &value == &values.back();
    const std::string expected = write_canonical(value);
    std::string pieces;
    write_canonical_chunks(value, [&](std::string_view piece) { pieces.append(piece); });
    ASSERT_EQ(pieces.size(), expected.size());
    EXPECT_TRUE(pieces == expected);  // not printed: up to 1.5 MB
    EXPECT_EQ(stable_json_hash(value), sha256_text(expected));
    // The pretty text in pieces, as files that grow with a run are written (not of the deep
    // value: its indentation alone would be gigabytes).
    if (deep) continue;
    const std::string pretty = write_pretty(value);
    std::string laid_out;
    write_pretty_at_from_canonical(expected, 0, laid_out);
    EXPECT_TRUE(laid_out + "\n" == pretty);
    std::string pretty_pieces;
    std::size_t piece_count = 0;
    write_pretty_chunks(value, [&](std::string_view piece) {
      pretty_pieces.append(piece);
      ++piece_count;
    });
    ASSERT_EQ(pretty_pieces.size(), pretty.size());
    EXPECT_TRUE(pretty_pieces == pretty);
    if (value.is_array()) {
      EXPECT_TRUE(pretty_array_by_element(value) == pretty);
    }
    if (pretty.size() > 200'000) {
      EXPECT_GT(piece_count, 1u);
    }
  }
  // The generated values against the recursive reference too, once at this size.
  EXPECT_TRUE(write_canonical(values[2]) == reference_text(values[2]));
}

TEST(JsonWriter, PrettyForm) {
  auto v = parse_json(R"({"b":1,"a":[true,{}],"c":{"d":[]},"e":"é"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"e\": \"\xc3\xa9\"\n"
            "}\n");
  EXPECT_EQ(write_pretty(Json::object()), "{}\n");
  for (const Json& items : {Json::array(), Json::array({1}), Json::array({Json::array(), *v, "x"})})
    EXPECT_EQ(pretty_array_by_element(items), write_pretty(items)) << items.dump();
}

// The layout made from canonical text takes the structure from outside strings only: brackets,
// commas, colons and escaped quotes inside keys and values are copied as they stand.
TEST(JsonWriter, PrettyFormFromCanonicalTextKeepsStringsWhole) {
  const char* const cases[] = {
      R"({"a{b":"[1,2]","c:d":"x\"},{","e":[{},[],"\\"],"f\\":{"g]":":"}})",
      R"(["","\"",",",{"":[[]]}])",
      R"({"k":-1.5e-7,"l":[true,null,false,18446744073709551615]})",
      R"("}")",
      "7",
  };
  for (const char* text : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    const std::string canonical = write_canonical(*value);
    for (std::size_t depth : {0, 2}) {
      std::string laid_out;
      write_pretty_at_from_canonical(canonical, depth, laid_out);
      EXPECT_EQ(laid_out, write_pretty_at(*value, depth)) << canonical;
    }
  }
}

// A node written from its kept text reads exactly as the whole tree written at once, wherever
// it lands: the root, a member, an item, deep inside both, and beside other kept nodes.
TEST(JsonWriter, KeptTextsOfNodesReadAsTheWholeTree) {
  auto whole = parse_json(
      R"({"a":{"b":[1,{"c":[{"d":"x\ny","e":[]},2]}]},"f":[[{"g":{}}],3],"h":{"i":null}})");
  ASSERT_TRUE(whole);
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"/a"},
      {"/a/b/1/c/0"},
      {"/a/b/1/c/0", "/f/0/0", "/h"},
      {"/a/b/1/c/0/e", "/f/1"},
  };
  for (const auto& pointers : cases) {
    Json holed = *whole;
    std::vector<std::string> texts;
    for (const std::string& pointer : pointers) {
      const Json& node = whole->at(Json::json_pointer(pointer));
      std::string text = write_pretty(node);
      text.pop_back();
      texts.push_back(std::move(text));
      holed[Json::json_pointer(pointer)] = nullptr;
    }
    std::vector<PrettyText> kept;
    for (std::size_t i = 0; i < pointers.size(); ++i)
      kept.push_back({&holed.at(Json::json_pointer(pointers[i])), texts[i]});
    EXPECT_EQ(write_pretty(holed, kept), write_pretty(*whole)) << pointers.front();
    // The same texts indented once for where they land are written as they stand.
    std::vector<std::string> indented;
    for (const std::string& pointer : pointers) {
      const std::size_t depth =
          static_cast<std::size_t>(std::count(pointer.begin(), pointer.end(), '/'));
      indented.push_back(write_pretty_at(whole->at(Json::json_pointer(pointer)), depth));
    }
    std::vector<PrettyText> placed;
    for (std::size_t i = 0; i < pointers.size(); ++i)
      placed.push_back({&holed.at(Json::json_pointer(pointers[i])), indented[i], true});
    EXPECT_EQ(write_pretty(holed, placed), write_pretty(*whole)) << pointers.front();
  }
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  const char* text =
      R"({"a":[1,-2,3.25,1e+100,0.000123,"\u0000\u001f\"",true,null],"b":{"":{},"é":[]}})";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_canonical(*v), text);
  auto again = parse_json(write_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

// The held text is the canonical writer's, and every read gives back what was put in: the
// object, each member read from its text alone, and the members it lacks.
TEST(JsonObjectText, ReadsBackWhatWasPutIn) {
  const char* const cases[] = {
      R"({})",
      R"({"a": 1})",
      R"({"z": -3, "a": [1, 2.5, "x"], "m": {"k": null, "t": true}, "f": 1.0, "s": "\u00e9"})",
      R"({"rollout_trace": {"summary": {"expected": "b"}, "events": [{}, []]}, "summary": "x"})",
      // A key with an escape: the member is found by reading the whole text.
      R"({"a\"b": {"c": 1}, "plain": 2})",
      R"({"": 0, "\n": [], "k": "}"})",
  };
  for (const char* text : cases) {
    const Json value = test_support::parse(text);
    const JsonObjectText held(value.get<JsonObject>());
    EXPECT_EQ(*held.text(), write_canonical(value)) << text;
    EXPECT_EQ(held.empty(), value.empty()) << text;
    EXPECT_EQ(write_canonical(Json(held.value())), write_canonical(value)) << text;
    for (const auto& [key, member] : value.items()) {
      ASSERT_TRUE(held.contains(key)) << text << " " << key;
      const std::optional<Json> read = held.member(key);
      ASSERT_TRUE(read) << text << " " << key;
      EXPECT_EQ(write_canonical(*read), write_canonical(member)) << text << " " << key;
      EXPECT_EQ(read->type(), member.type()) << text << " " << key;
    }
    EXPECT_FALSE(held.contains("absent")) << text;
    EXPECT_FALSE(held.member("absent")) << text;
    EXPECT_FALSE(held.member("a\"")) << text;
  }
  EXPECT_EQ(*JsonObjectText().text(), "{}");
  EXPECT_TRUE(JsonObjectText().empty());
}

// An object nesting deeper than the reader takes back is kept whole beside its text.
TEST(JsonObjectText, AnObjectTooDeepForTheReaderReadsBackWhole) {
  for (int depth : {kJsonMaxDepth - 1, kJsonMaxDepth, kJsonMaxDepth + 3}) {
    Json inner = Json::array();
    for (int i = 2; i < depth; ++i) inner = Json::array({inner});
    JsonObject object{{"deep", inner}, {"flat", 1}};
    const JsonObjectText held(object);
    EXPECT_EQ(*held.text(), write_canonical(Json(object))) << depth;
    EXPECT_EQ(held.value(), object) << depth;
    EXPECT_EQ(held.member("deep"), inner) << depth;
    EXPECT_EQ(held.member("flat"), Json(1)) << depth;
    EXPECT_TRUE(held.contains("deep")) << depth;
    EXPECT_FALSE(held.contains("none")) << depth;
    EXPECT_EQ(parse_json_text(*held.text()).has_value(), depth <= kJsonMaxDepth) << depth;
  }
}

// Equal when the texts are: the members' order of insertion does not count, a number's kind
// does.
TEST(JsonObjectText, EqualWhenTheirTextsAre) {
  JsonObject first;
  first["b"] = 2;
  first["a"] = 1;
  JsonObject second;
  second["a"] = 1;
  second["b"] = 2;
  EXPECT_EQ(JsonObjectText(first), JsonObjectText(second));
  EXPECT_NE(JsonObjectText(JsonObject{{"n", 1}}), JsonObjectText(JsonObject{{"n", 1.0}}));
  EXPECT_NE(JsonObjectText(JsonObject{{"n", 1}}), JsonObjectText());
}

// A copy holds the same bytes as its original, not a second text, and keeps them after the
// original is gone or given another object; an object made again from the same value has its
// own text, equal to the first. Every empty one shares the one text of the empty object.
TEST(JsonObjectText, CopiesShareTheirText) {
  const JsonObject value{{"rollout_trace", Json::array({1, 2.5, "x"})}, {"summary", "y"}};
  std::optional<JsonObjectText> original(std::in_place, value);
  const std::string expected = *original->text();
  const JsonObjectText copy = *original;
  EXPECT_EQ(copy.text()->data(), original->text()->data());
  JsonObjectText assigned;
  assigned = copy;
  EXPECT_EQ(assigned.text()->data(), original->text()->data());
  const JsonObjectText again(value);
  EXPECT_NE(again.text()->data(), original->text()->data());
  EXPECT_EQ(again, *original);
  *original = JsonObjectText(JsonObject{{"other", 1}});
  EXPECT_EQ(*copy.text(), expected);
  EXPECT_EQ(*original->text(), R"({"other":1})");
  original.reset();
  EXPECT_EQ(*copy.text(), expected);
  EXPECT_EQ(assigned.member("summary"), Json("y"));
  EXPECT_EQ(JsonObjectText(JsonObject{}).text()->data(), JsonObjectText().text()->data());
  EXPECT_TRUE(JsonObjectText(JsonObject{}).empty());
}

// A text let go of is made again by its source at each read, and reads as the held one did;
// its copies share the source; it keeps the identity of the text it let go of, so it equals
// that text, and the values sharing it, without being made again; held again, it is made once.
// The empty object and an object kept as its tree are not let go of.
TEST(JsonObjectText, ATextLetGoOfIsMadeAgainAtEachRead) {
  struct Counted final : JsonObjectText::Source {
    std::string text;
    mutable int made = 0;
    std::string make() const override {
      ++made;
      return text;
    }
  };
  const JsonObject value{{"rollout_trace", Json::array({1, 2.5, "x"})}, {"summary", "y"}};
  const JsonObjectText held(value);
  auto source = std::make_shared<Counted>();
  source->text = *held.text();
  const JsonObjectText let_go = held.let_go_to(source);
  ASSERT_EQ(let_go.source(), source.get());
  EXPECT_EQ(held.source(), nullptr);
  EXPECT_TRUE(let_go.identity() == held.identity());
  EXPECT_EQ(let_go, held);
  const JsonObjectText copy = let_go;
  EXPECT_EQ(copy, let_go);
  EXPECT_EQ(source->made, 0);
  EXPECT_FALSE(let_go.empty());
  EXPECT_EQ(*let_go.text(), *held.text());
  EXPECT_EQ(let_go.value(), value);
  EXPECT_EQ(let_go.member("summary"), Json("y"));
  EXPECT_TRUE(let_go.contains("rollout_trace"));
  EXPECT_FALSE(let_go.contains("absent"));
  EXPECT_EQ(source->made, 5);
  // Another text of the same bytes has another identity and is compared by its bytes.
  const JsonObjectText again(value);
  EXPECT_FALSE(again.identity() == let_go.identity());
  EXPECT_EQ(again, let_go);
  EXPECT_NE(JsonObjectText(JsonObject{{"summary", "z"}}), let_go);
  EXPECT_EQ(source->made, 7);
  // Held again, it is made once, and reads as the held one without its source.
  const JsonObjectText made_once = let_go.held();
  EXPECT_EQ(source->made, 8);
  EXPECT_EQ(made_once.source(), nullptr);
  EXPECT_EQ(*made_once.text(), *held.text());
  EXPECT_EQ(made_once.value(), value);
  EXPECT_EQ(made_once, held);
  EXPECT_EQ(source->made, 8);
  EXPECT_EQ(held.held().text(), held.text());

  EXPECT_EQ(JsonObjectText().let_go_to(source).source(), nullptr);
  Json inner = Json::array();
  for (int i = 0; i < kJsonMaxDepth + 2; ++i) inner = Json::array({inner});
  const JsonObjectText deep(JsonObject{{"deep", inner}});
  EXPECT_EQ(deep.let_go_to(source).source(), nullptr);
  EXPECT_EQ(deep.let_go_to(source).member("deep"), inner);
}

TEST(JsonDescribe, FoundTexts) {
  EXPECT_EQ(describe_found(Json(5)), "integer `5`");
  EXPECT_EQ(describe_found(Json(-5)), "integer `-5`");
  EXPECT_EQ(describe_found(Json(3.0)), "floating point `3.0`");
  EXPECT_EQ(describe_found(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_found(Json("a\"b\\")), "string \"a\\\"b\\\\\"");
  EXPECT_EQ(describe_found(Json(nullptr)), "null");
  EXPECT_EQ(describe_found(Json::array()), "sequence");
  EXPECT_EQ(describe_found(Json::object()), "map");
}

}  // namespace
}  // namespace tavro_optimizer_platform
