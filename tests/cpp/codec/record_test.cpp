/*
 * Exercises the record codec by declaring small records and checking how they are read from JSON
 * text, from parsed JSON values and from TOML, and how they are written back. Most cases run a
 * text through a helper that returns either "ok" or the error's wording, so that a single string
 * comparison covers the whole outcome. Reading is checked for equal messages whichever form the
 * input takes, and for positions where there is a text to point into. Writing is checked in two
 * orders, canonical with sorted keys and declaration order, with the canonical text of the
 * record's JSON value as the reference. The codec specialisation in the middle splits the tests,
 * because it must stand at namespace scope before the tests that make the compiler use it.
 */
#include "tavro_optimizer_platform/codec/record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tavro_optimizer_platform/codec/record_toml.hpp"

namespace tavro_optimizer_platform {
namespace {

enum class Mode { SyncSerial, AsyncPipelined, Quorvane };

// The parameter is unnamed because only its type matters: it picks the overload for this
// enumeration. The order of the rows is the order in which an unknown variant error lists the
// accepted names.
constexpr auto enum_table(Mode) {
  return record::EnumTable<Mode, 3>{"Mode",
                                    {{{Mode::SyncSerial, "sync_serial"},
                                      {Mode::AsyncPipelined, "async_pipelined"},
                                      {Mode::Quorvane, "quorvane"}}}};
}

// Both members have defaults, so an empty table or array reads as count 4 and weight 0.5. The
// `expecting` text replaces the type name in messages: a bad `count` is reported as "expected
// usize", while the plain `status` of Section says "expected u16".
struct Inner {
  std::uint64_t count = 4;
  double weight = 0.5;

  bool operator==(const Inner&) const = default;
  TAVRO_RECORD(Inner, TAVRO_FIELD(count).expecting("usize"), weight)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// The order inside TAVRO_RECORD is a contract here. It fixes the position of each element in the
// array form, the key order of the ordered text and the list in the unknown field message. Moving
// a field breaks those expectations even though the keyed form would still read. Only `name` has
// to be present; the others fall back to their member initialisers.
struct Section {
  std::string name;
  std::optional<Mode> mode;
  std::uint16_t status = 200;
  std::int64_t offset = 0;
  bool enabled = true;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Inner inner;
  Json extra_value;
  JsonObject metadata;

  bool operator==(const Section&) const = default;
  TAVRO_RECORD(Section, TAVRO_FIELD(name).required(), mode, status, offset, enabled, tags, labels,
               inner, extra_value, metadata)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// A record that ignores unknown keys and one that keeps them.
struct Loose {
  std::string id;
  TAVRO_RECORD(Loose, id)
};

struct Kept {
  std::string id;
  JsonObject unknown;
  TAVRO_RECORD(Kept, id)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Keep};
  // Names the map that receives keys the record does not know. `unknown` is left out of
  // TAVRO_RECORD, so it is no key itself, and its entries are written beside `id` at the top
  // level.
  static constexpr auto kExtraMember = &Kept::unknown;
};

// Two fields with the default treatment of surplus array elements. PairFewer and PairLength below
// have the same fields and differ only in their options, so any difference in the message comes
// from the options alone.
struct Pair {
  std::string a;
  std::string b;
  TAVRO_RECORD(Pair, a, b)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

// A single field, for the shortest form of the unknown field message, which names the one accepted
// key without "or" or "one of".
struct Single {
  std::string only;
  TAVRO_RECORD(Single, only)
  static constexpr record::Options kRecordOptions{.unknown_keys = record::UnknownKeys::Reject};
};

struct PairFewer {
  std::string a;
  std::string b;
  TAVRO_RECORD(PairFewer, a, b)
  static constexpr auto kRecordOptions = record::kFewerElementsOptions;
};

struct PairLength {
  std::string a;
  std::string b;
  TAVRO_RECORD(PairLength, a, b)
  static constexpr auto kRecordOptions = record::kRecordLengthOptions;
};

// Every field exception at once, and a record read only in its keyed form.
std::string default_label() { return "fallback"; }
// Reads through the ordinary string codec first, so a wrong type fails with the usual message and
// the loop runs only on a string that was read. The cast to unsigned char is needed because
// toupper is undefined for negative char values, which bytes above 0x7f become where char is
// signed.
record::Decoded<void> read_upper(record::Source& s, std::string& out) {
  TAVRO_TRY_VOID(record::Codec<std::string>::read(s, out));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {};
}
// Writes the size in place of the text, so "four" becomes 4. The written form is an integer and
// would be refused where the reader wants a string, hence no test reads it back.
Json write_length(const std::string& v) { return v.size(); }

// With `positional` off, an array is refused as a wrong type and not matched element by element.
// The two string defaults differ from "fallback" so that a result shows which source was used: the
// member initialiser for an object built in code, or the `defaults_to` function for a key left out
// while reading.
struct Exceptions {
  bool is_mutable = false;
  std::string label = "member default";
  std::string lenient = "kept";
  std::optional<std::string> note;
  std::string shout;
  std::string measured;
  std::filesystem::path where = "a/b";
  std::vector<std::filesystem::path> more = {"c", "d/e"};

  TAVRO_RECORD(Exceptions, TAVRO_FIELD(is_mutable).key("mutable"),
               TAVRO_FIELD(label).defaults_to(&default_label),
               TAVRO_FIELD(lenient).null_as_default().defaults_to(&default_label),
               TAVRO_FIELD(note).omit_if_empty(), TAVRO_FIELD(shout).read_with(&read_upper),
               TAVRO_FIELD(measured).write_with(&write_length), where, more)
  static constexpr record::Options kRecordOptions{.positional = false};
};

// Returns "ok" on success and otherwise the rendered error with its line and column, so a test can
// compare the whole outcome as one string.
template <typename T>
std::string text_error(std::string_view text) {
  auto r = record::decode_json_text<T>(text);
  if (r) return "ok";
  return r.error().to_json_error().to_string();
}

// The same text read as a parsed value: same message, no position.
template <typename T>
std::string value_error(std::string_view text) {
  auto json = parse_json(text);
  // A syntax error gets its own word, so that it can't be mistaken for a refusal by the record.
  if (!json) return "unparsable";
  auto r = record::decode_json<T>(*json);
  // Reading a value given away must fail alike: same message, same key path.
  auto taken = record::decode_json_taking<T>(Json(*json));
  // The moving reader is compared with the copying one on each call, so every test that goes
  // through this helper also checks that both accept and refuse the same input.
  EXPECT_EQ(taken.has_value(), r.has_value()) << text;
  if (!r && !taken) {
    EXPECT_EQ(taken.error().message, r.error().message) << text;
    EXPECT_EQ(taken.error().path, r.error().path) << text;
  }
  if (r) return "ok";
  // A parsed value no longer knows where it stood in a text, so its error must leave the line
  // empty.
  EXPECT_FALSE(r.error().line.has_value());
  return r.error().message;
}

struct MessageCase {
  std::string text;
  std::string message;  // without the position
  // Begins with a space, so that message and position joined give the exact text of the error.
  std::string position;
};

TEST(RecordJson, MessagesAreTheSameFromTextAndValue) {
  // Columns count from one and mark the last character consumed. In the first case the key `zz`
  // fills columns 13 to 16 and the error points at 16, its closing quote; 70000 fills 22 to 26 and
  // is reported at 26. An opening bracket of the wrong kind is not consumed, so `labels` given an
  // array is reported at the colon, column 21. In the long array case the nested array reads 5 as
  // count and 1.5 as weight, and the error stands at the comma in column 34, ahead of the surplus
  // 9.
  const MessageCase cases[] = {
      {R"({"name":"x","zz":1})",
       "unknown field `zz`, expected one of `name`, `mode`, `status`, `offset`, `enabled`, `tags`, "
       "`labels`, `inner`, `extra_value`, `metadata`",
       " at line 1 column 16"},
      {R"({"name":"x","inner":{"size":1}})", "unknown field `size`, expected `count` or `weight`",
       " at line 1 column 27"},
      {R"({})", "missing field `name`", " at line 1 column 2"},
      {R"({"name":"x","status":70000})", "invalid value: integer `70000`, expected u16",
       " at line 1 column 26"},
      {R"({"name":"x","inner":{"count":-1}})", "invalid value: integer `-1`, expected usize",
       " at line 1 column 31"},
      {R"({"name":"x","inner":{"count":3.0}})",
       "invalid type: floating point `3.0`, expected usize", " at line 1 column 32"},
      {R"({"name":"x","inner":{"count":"3"}})", "invalid type: string \"3\", expected usize",
       " at line 1 column 32"},
      {R"({"name":"x","inner":{"weight":null}})", "invalid type: null, expected f64",
       " at line 1 column 34"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string", " at line 1 column 9"},
      {R"({"name":"x","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean",
       " at line 1 column 27"},
      {R"({"name":"x","tags":"a"})", "invalid type: string \"a\", expected a sequence",
       " at line 1 column 22"},
      {R"({"name":"x","labels":[]})", "invalid type: sequence, expected a map",
       " at line 1 column 21"},
      {R"({"name":"x","metadata":null})", "invalid type: null, expected a map",
       " at line 1 column 27"},
      {R"({"name":"x","offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", " at line 1 column 40"},
      {R"({"name":"x","inner":7})", "invalid type: integer `7`, expected struct Inner",
       " at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct Section", " at line 1 column 3"},
      {R"({"name":"x","mode":"fast"})",
       "unknown variant `fast`, expected one of `sync_serial`, `async_pipelined`, `quorvane`",
       " at line 1 column 25"},
      {R"({"name":"x","mode":3})", "invalid type: integer `3`, expected enum Mode",
       " at line 1 column 20"},
      {R"({"name":"x","mode":{"quorvane":1}})",
       "invalid type: integer `1`, expected unit variant", " at line 1 column 33"},
      {R"({"name":"x","mode":{"quorvane":null,"sync_serial":null}})",
       "invalid value: map, expected map with a single key", " at line 1 column 55"},
      {R"(["x",null,200,0,true,[],{},[5,1.5,9]])", "trailing characters",
       " at line 1 column 34"},
      {R"([])", "invalid length 0, expected struct Section with 10 elements",
       " at line 1 column 2"},
  };
  // Each text is read twice. The text reader must give message and position, the value reader the
  // message alone, so a wording changed in one path but not in the other fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Section>(c.text), c.message + c.position) << c.text;
    EXPECT_EQ(value_error<Section>(c.text), c.message) << c.text;
  }
}

TEST(RecordJson, SurplusElementsFailAsTheRecordStates) {
  // Each instantiation of the helpers is a separate function with the same signature, so plain
  // function pointers let one loop cover three record types.
  struct Case {
    std::string (*text)(std::string_view);
    std::string (*value)(std::string_view);
    std::string message;
  };
  const Case cases[] = {
      {&text_error<Pair>, &value_error<Pair>, "trailing characters"},
      {&text_error<PairFewer>, &value_error<PairFewer>,
       "invalid length 4, expected fewer elements in array"},
      {&text_error<PairLength>, &value_error<PairLength>,
       "invalid length 4, expected struct PairLength with 2 elements"},
  };
  for (const Case& c : cases) {
    // Four elements for two fields. The length in the message is 4, so the surplus is counted to
    // the end, with the nested array `[1]` as one element, and not merely noticed at the third.
    EXPECT_EQ(c.value(R"(["a","b","c",[1]])"), c.message);
    EXPECT_TRUE(c.text(R"(["a","b","c",[1]])").starts_with(c.message + " at line 1"));
    // Exactly as many elements as fields must still be accepted under each of the three options.
    EXPECT_EQ(c.value(R"(["a","b"])"), "ok");
  }
}

// The wording depends on the number of keys: one is named alone, two are joined by "or", and
// longer lists start with "one of", as the ten keys of Section do in the message table.
TEST(RecordJson, UnknownFieldListsForOneTwoAndManyKeys) {
  EXPECT_EQ(value_error<Single>(R"({"x":1})"), "unknown field `x`, expected `only`");
  EXPECT_EQ(value_error<Pair>(R"({"x":1})"), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(value_error<Inner>(R"({"x":1})"), "unknown field `x`, expected `count` or `weight`");
}

// Repeats can only be seen in the text, since a parsed object holds each key once. For that reason
// this test uses the text reader alone. The first error is at column 18, the closing quote of the
// second `name`.
TEST(RecordJson, DuplicateKeysAreRefusedInText) {
  EXPECT_EQ(text_error<Section>(R"({"name":"x","name":"x"})"),
            "duplicate field `name` at line 1 column 18");
  // Whitespace before the colon belongs to the key's position.
  EXPECT_EQ(text_error<Section>("{\"name\":\"x\",\n  \"name\"  :\"y\"}"),
            "duplicate field `name` at line 2 column 10");
  // The first `mode` is null and leaves the optional empty, yet the second is still a duplicate.
  // What counts is that the key was seen, not whether the field holds a value.
  EXPECT_EQ(text_error<Section>(R"({"name":"x","mode":null,"mode":"quorvane"})"),
            "duplicate field `mode` at line 1 column 30");
  // Free-form values keep the last of repeated keys; ignored keys may repeat.
  auto r = record::decode_json_text<Section>(R"({"name":"x","extra_value":{"k":1,"k":2}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->extra_value, Json({{"k", 2}}));
  EXPECT_TRUE(record::decode_json_text<Loose>(R"({"z":1,"z":[2],"id":"a"})"));
}

TEST(RecordJson, KeyedAndPositionalFormsAgree) {
  // The keys are given out of declaration order, and `weight` is written as the integer 2, which
  // must read as the floating point 2.0.
  auto keyed = record::decode_json_text<Section>(
      R"({"inner":{"weight":2,"count":9},"name":"n","mode":"quorvane","tags":["t"],
          "labels":{"b":"2","a":"1"},"metadata":{"m":true},"extra_value":[1]})");
  auto positional = record::decode_json_text<Section>(
      R"(["n","quorvane",200,0,true,["t"],{"a":"1","b":"2"},[9,2],[1],{"m":true}])");
  // Forms may be mixed between levels: the outer record is an array while `inner` is an object.
  // The mode is given as an object with the variant as its single key and null as its content,
  // which equals the plain string.
  auto enum_object = record::decode_json_text<Section>(
      R"(["n",{"quorvane":null},200,0,true,["t"],{"a":"1","b":"2"},{"count":9,"weight":2.0},[1],{"m":true}])");
  ASSERT_TRUE(keyed) << keyed.error().message;
  ASSERT_TRUE(positional) << positional.error().message;
  ASSERT_TRUE(enum_object) << enum_object.error().message;
  EXPECT_EQ(*keyed, *positional);
  EXPECT_EQ(*keyed, *enum_object);
  EXPECT_EQ(keyed->inner.weight, 2.0);
  EXPECT_EQ(keyed->mode, Mode::Quorvane);
}

TEST(RecordJson, LeftOutAndNullValues) {
  // An array may stop early. One element fills `name`, and the other nine fields keep their
  // defaults, just as if their keys were left out.
  auto short_form = record::decode_json_text<Section>(R"(["n"])");
  ASSERT_TRUE(short_form);
  Section expected;
  expected.name = "n";
  EXPECT_EQ(*short_form, expected);

  // Null is a value for an optional and for a free-form member, where it equals the default. It
  // doesn't stand for "left out" in general: a nested record refuses it, as the last check shows.
  auto nulls = record::decode_json_text<Section>(R"({"name":"n","mode":null,"extra_value":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, expected);
  EXPECT_EQ(text_error<Section>(R"({"name":"n","inner":null})"),
            "invalid type: null, expected struct Inner at line 1 column 24");
}

TEST(RecordJson, WriterListsEveryKeySortedAndReadsBack) {
  // Object keys are sorted in the canonical text, but arrays keep their order, so tags stay as
  // "b", "a". The weight is written as 1.0 and not 1, which keeps it a floating point number when
  // read again.
  Section s;
  s.name = "n";
  s.tags = {"b", "a"};
  s.inner.weight = 1.0;
  Json json = record::to_json(s);
  EXPECT_EQ(write_canonical(json),
            R"({"enabled":true,"extra_value":null,"inner":{"count":4,"weight":1.0},"labels":{},)"
            R"("metadata":{},"mode":null,"name":"n","offset":0,"status":200,"tags":["b","a"]})");
  // The same record in declaration order: `name` comes first and `metadata` last, with the keys of
  // `inner` following its own declaration.
  EXPECT_EQ(record::to_ordered_text(s),
            R"({"name":"n","mode":null,"status":200,"offset":0,"enabled":true,"tags":["b","a"],)"
            R"("labels":{},"inner":{"count":4,"weight":1.0},"extra_value":null,"metadata":{}})");
  auto back = record::from_json<Section>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto from_text = record::from_json_text<Section>(write_canonical(json));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, s);
}

// Free-form members in every position the declaration-order writer meets them.
struct FreeForm {
  std::string id;
  Json value;
  JsonObject object;
  std::optional<Json> maybe;
  std::vector<Json> list;
  TAVRO_RECORD(FreeForm, id, value, object, maybe, list)
};

// A free-form value inside a declaration-order text is its canonical text, whatever it holds.
TEST(RecordJson, FreeFormMembersOfAnOrderedTextAreTheirCanonicalTexts) {
  // Covers null, empty containers, numbers at the edges of the double range, negative zero,
  // escapes, characters beyond ASCII, nested objects with unsorted keys, and the largest unsigned
  // 64-bit integer, which a signed type could not hold.
  const Json values[] = {
      Json(),
      Json::object(),
      Json::array(),
      Json{{"zeta", 1}, {"alpha", Json::array({2.5, -0.0, 1e300, 5e-324, -7})}},
      Json{{"text", "quote \" slash \\ nl \n \x01 \u00e9 \U0001f600"},
           {"nested", {{"b", {{"d", nullptr}, {"c", true}}}, {"a", "x"}}},
           {"unsigned", std::numeric_limits<std::uint64_t>::max()}},
      Json("a string"),
  };
  for (const Json& v : values) {
    FreeForm f;
    f.id = "a";
    f.value = v;
    // Given as `m` then `b` but expected as `b` then `m`: members of a free-form object are sorted
    // even though the fields around it stay in declaration order.
    f.object = JsonObject{{"m", v}, {"b", Json(1)}};
    f.maybe = v;
    f.list = {v, Json(false)};
    const std::string c = write_canonical(v);
    EXPECT_EQ(record::to_ordered_text(f),
              R"({"id":"a","value":)" + c + R"(,"object":{"b":1,"m":)" + c + R"(},"maybe":)" + c +
                  R"(,"list":[)" + c + ",false]}")
        << v.dump();
    // An empty optional is still written, as null, because the field isn't marked to be omitted,
    // and a cleared object is written as empty braces.
    f.maybe.reset();
    f.object.clear();
    EXPECT_EQ(record::to_ordered_text(f), R"({"id":"a","value":)" + c +
                                              R"(,"object":{},"maybe":null,"list":[)" + c +
                                              ",false]}")
        << v.dump();
  }
}

// Two fields under one key (the later wins in the value), and a type whose codec is its own.
struct Twice {
  std::string first = "a";
  std::string second = "b";
  TAVRO_RECORD(Twice, TAVRO_FIELD(first).key("x"), TAVRO_FIELD(second).key("x"))
};
// Has no TAVRO_RECORD, so it can only be read and written through the Codec specialisation below.
// That specialisation must be declared before any code instantiates the codec for this type, which
// is why the tests using Holder come after it.
struct Tally {
  int n = 0;
};
// Puts records inside a vector, a map and optionals, so that the canonical writer has to handle
// nested keys at several depths. `exceptions` disappears when empty, while `kept` has no such
// mark.
struct Holder {
  std::vector<Tally> tallies;
  std::map<std::string, Section> sections;
  std::optional<Exceptions> exceptions;
  std::optional<Kept> kept;
  Twice twice;
  TAVRO_RECORD(Holder, tallies, sections, TAVRO_FIELD(exceptions).omit_if_empty(), kept, twice)
};

}  // namespace
}  // namespace tavro_optimizer_platform

// The unnamed namespace is closed first because a specialisation has to be declared in a namespace
// that encloses the template. Tally can still be named from here, since the unnamed namespace
// belongs to the same translation unit.
template <>
struct tavro_optimizer_platform::record::Codec<tavro_optimizer_platform::Tally> {
  static constexpr std::string_view kExpecting = "a tally";
  static Decoded<void> read(Source& s, tavro_optimizer_platform::Tally&, std::string_view = {}) {
    // Consumes the value so that the source stands after it, and leaves the tally as it was.
    return s.skip();
  }
  static Json write(const tavro_optimizer_platform::Tally& v) { return Json{{"n", v.n}, {"tally", true}}; }
};

namespace tavro_optimizer_platform {
namespace {

// The text written straight from a record is the canonical text of its JSON value, byte for byte.
TEST(RecordJson, CanonicalTextIsTheTextOfTheValue) {
  Section plain;
  plain.name = "n";
  Section full;
  // The NUL is added as a separate one-character string, because a literal converted from a char
  // pointer would end at it. The bytes 0xff and 0xfe can't occur in valid UTF-8, so both writers
  // must treat malformed text alike.
  full.name = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x01 é \xff\xfe end";
  full.mode = Mode::Quorvane;
  full.status = 65535;
  full.offset = std::numeric_limits<std::int64_t>::min();
  full.enabled = false;
  full.tags = {"", "b", "a\u2028"};
  full.labels = {{"z", "1"}, {"A", "2"}, {"\xc3\xa9", "3"}, {"a b", "4"}};
  full.inner = {.count = std::numeric_limits<std::uint64_t>::max(), .weight = -0.0};
  full.extra_value = Json::parse(R"({"b":[1,2.5,{"c":null}],"a":"x","":true})");
  full.metadata = {{"k", 1e-7}, {"j", 1e21}, {"i", 100.0}};
  std::vector<Section> sections{plain, full};
  // The texts are compared and not the records, which matters for NaN: it is unequal to itself, so
  // a record holding it would not even equal its own copy. The last number lies above 2^53, where
  // a double can no longer hold every integer.
  for (double weird : {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 0.1, 123456789012345678.0}) {
    Section s = plain;
    s.inner.weight = weird;
    sections.push_back(s);
  }
  for (const Section& s : sections) {
    EXPECT_EQ(record::canonical_text(s), write_canonical(record::to_json(s))) << s.name;
  }

  Exceptions exceptions;
  exceptions.measured = "four";
  Exceptions noted = exceptions;
  noted.note = "kept";
  // The unknown keys fall on both sides of `id` once sorted: `aaa` before it, `id2` and `later`
  // after it. A writer that put the known fields first and the kept ones behind would fail the
  // check on the exact text below.
  auto kept = record::from_json_text<Kept>(R"({"id":"a","later":{"x":[1]},"aaa":2,"id2":3})");
  ASSERT_TRUE(kept);
  Holder empty;
  Holder holder{.tallies = {{1}, {2}},
                .sections = {{"b", full}, {"a", plain}},
                .exceptions = noted,
                .kept = *kept,
                .twice = {}};
  Holder without = holder;
  without.exceptions.reset();
  // Three states of the optionals: both empty, both set, and only `exceptions` empty. The second
  // object also gives its sections as "b" then "a", which the map sorts.
  for (const Holder& h : {empty, holder, without}) {
    EXPECT_EQ(record::canonical_text(h), write_canonical(record::to_json(h)));
  }
  EXPECT_EQ(record::canonical_text(exceptions), write_canonical(record::to_json(exceptions)));
  EXPECT_EQ(record::canonical_text(*kept), R"({"aaa":2,"id":"a","id2":3,"later":{"x":[1]}})");
  EXPECT_EQ(record::canonical_text(Twice{}), R"({"x":"b"})");
  EXPECT_EQ(record::canonical_text(std::vector<Tally>{{7}}), R"([{"n":7,"tally":true}])");
}

// Members given as texts take their fields' places: the text is that of the record holding
// those values, an omitted-when-empty field given a text is written, and a record that keeps
// unknown keys or names a key twice merges them as its value does.
TEST(RecordJson, MembersGivenAsTextsAreWrittenInTheirFieldsPlaces) {
  Section full;
  full.name = "n";
  full.extra_value = Json::parse(R"({"b":[1,2.5],"a":"x"})");
  full.metadata = {{"k", 1e-7}};
  // Equal to the full record except for the two members whose texts are supplied, so the writer
  // must take them from the texts to match.
  Section bare = full;
  bare.extra_value = nullptr;
  bare.metadata.clear();
  const std::string extra = write_canonical(full.extra_value);
  const std::string metadata = write_canonical(Json(full.metadata));
  // The texts are given with `metadata` ahead of `extra_value`, the reverse of their sorted order,
  // so the order of the list must not reach the output.
  EXPECT_EQ(record::canonical_text_with(bare, {{"metadata", metadata}, {"extra_value", extra}}),
            record::canonical_text(full));
  // With no texts given, the result has to be the plain canonical text.
  EXPECT_EQ(record::canonical_text_with(full, {}), record::canonical_text(full));

  Holder without;
  Holder with = without;
  with.exceptions = Exceptions{};
  const std::string exceptions = record::canonical_text(*with.exceptions);
  // An empty `exceptions` would normally be omitted. Giving its text has to bring the key back, as
  // if the optional were set.
  EXPECT_EQ(record::canonical_text_with(without, {{"exceptions", exceptions}}),
            record::canonical_text(with));

  auto kept = record::from_json_text<Kept>(R"({"id":"a","later":{"x":[1]}})");
  ASSERT_TRUE(kept);
  // The replacement is JSON text, so the string carries its own quotes. The known `id` is replaced
  // and the kept `later` stays.
  EXPECT_EQ(record::canonical_text_with(*kept, {{"id", R"("b")"}}),
            R"({"id":"b","later":{"x":[1]}})");
  // One text replaces the key as a whole: neither "a" nor "b" from the two fields that share `x`
  // may appear.
  EXPECT_EQ(record::canonical_text_with(Twice{}, {{"x", R"("c")"}}), R"({"x":"c"})");
}

// An object put together member by member is the canonical text of the same object built as a
// JSON value, whatever order its members are given in.
TEST(RecordJson, AnObjectWrittenMemberByMemberIsTheTextOfItsValue) {
  Section full;
  full.name = "quote \" tab \t";
  full.labels = {{"z", "1"}, {"A", "2"}};
  const std::optional<std::string> none;
  const std::optional<std::string> some = "\xc3\xa9";
  struct Case {
    const char* what;
    std::vector<std::string_view> keys;  // in the order given
  };
  // Keys that sort by their bytes: a prefix first, upper case before lower, a byte above 0x7f
  // after every ASCII one.
  const Case cases[] = {
      {"in key order", {"A", "a", "a_b", "ab", "b", "\xc3\xa9"}},
      {"reversed", {"\xc3\xa9", "b", "ab", "a_b", "a", "A"}},
      {"shuffled", {"ab", "A", "\xc3\xa9", "a", "b", "a_b"}},
      {"one member", {"b"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    // The output starts with text of its own, so the writer has to append and must leave what is
    // already there untouched, even when it moves members into order.
    std::string out = "prefix:";
    // Starts as an empty object because a default Json is null, and the case without members must
    // give a pair of braces.
    Json value = Json::object();
    record::ObjectWriter writer(out);
    for (std::string_view key : c.keys) {
      const std::string k(key);
      if (key == "A") {
        writer.member(key, full);
        value[k] = record::to_json(full);
      } else if (key == "a") {
        writer.member(key, none);
        value[k] = nullptr;
      } else if (key == "a_b") {
        writer.member(key, some);
        value[k] = *some;
      } else if (key == "ab") {
        writer.member(key, 0.1);
        value[k] = 0.1;
      } else if (key == "b") {
        // `member_text` takes JSON that is already written, here with its inner keys sorted by the
        // canonical writer; the other branches pass values and let the writer encode them.
        writer.member_text(key, write_canonical(Json::parse(R"({"y":[1,{"b":2,"a":1}]})")));
        value[k] = Json::parse(R"({"y":[1,{"b":2,"a":1}]})");
      } else {
        writer.member(key, std::vector<std::uint64_t>{3, 2});
        value[k] = Json::array({3, 2});
      }
    }
    // The text is compared only after `finish`, which completes the object; this holds for the
    // case without members too.
    writer.finish();
    EXPECT_EQ(out, "prefix:" + write_canonical(value)) << c.what;
  }
}

// A record's value without one field is its whole value with that member erased; a key that
// names no field leaves it whole.
TEST(RecordJson, AValueWithoutOneFieldIsTheWholeValueWithoutIt) {
  Section full;
  full.name = "n";
  full.tags = {"a"};
  // The last key matches no field. Erasing it from the whole value changes nothing, so the
  // shortened value must equal the full one.
  for (const char* key : {"name", "tags", "metadata", "not_a_field"}) {
    Json whole = record::to_json(full);
    whole.erase(key);
    EXPECT_EQ(record::to_json_without(full, key), whole) << key;
  }
  auto kept = record::from_json_text<Kept>(R"({"id":"a","later":1,"more":2})");
  ASSERT_TRUE(kept);
  // Dropping `id` must not drop the kept unknown keys with it.
  EXPECT_EQ(write_canonical(record::to_json_without(*kept, "id")), R"({"later":1,"more":2})");
}

TEST(RecordJson, UnknownMembersCanBeKept) {
  auto kept = record::from_json_text<Kept>(R"({"id":"a","later":{"x":[1]},"more":2})");
  ASSERT_TRUE(kept);
  // `later` and `more` return as members beside `id`, and no member called `unknown` appears.
  EXPECT_EQ(write_canonical(record::to_json(*kept)), R"({"id":"a","later":{"x":[1]},"more":2})");
  EXPECT_EQ(record::to_ordered_text(*kept), R"({"id":"a","later":{"x":[1]},"more":2})");
}

TEST(RecordJson, ReadingAValueGivenAwayMovesItsMembersOut) {
  const Json doc = parse_json(
      R"({"name":"a long name, well past any small-string buffer","mode":"quorvane",)"
      R"("status":7,"offset":-3,"enabled":false,"tags":["first tag of the list","b"],)"
      R"("labels":{"k":"a label long enough to live on the heap"},"inner":{"count":2,)"
      R"("weight":1.5},"extra_value":[{"deep":["text that must move, not be copied"]}],)"
      R"("metadata":{"m":{"n":null}}})").value();
  const Section copied = record::decode_json<Section>(doc).value();

  // A separate copy is given away, so `doc` stays intact. The two addresses must be taken before
  // the move, since afterwards `given` no longer owns the strings.
  Json given = doc;
  const char* name_bytes = given["name"].get_ref<const std::string&>().data();
  const char* deep_bytes =
      given["extra_value"][0]["deep"][0].get_ref<const std::string&>().data();
  // The strings compared are long on purpose of the check: a short string may be stored inside the
  // object itself, so moving it would change its address even without a copy on the heap.
  const Section taken = record::decode_json_taking<Section>(std::move(given)).value();
  EXPECT_EQ(taken, copied);
  // The same heap buffers: moved, not copied.
  EXPECT_EQ(taken.name.data(), name_bytes);
  EXPECT_EQ(taken.extra_value[0]["deep"][0].get_ref<const std::string&>().data(), deep_bytes);

  const Json kept_doc = parse_json(R"({"id":"a","later":{"x":[1]},"more":2})").value();
  auto kept = record::decode_json_taking<Kept>(Json(kept_doc));
  ASSERT_TRUE(kept);
  // The two readers must also agree on what they keep as unknown, not only on the declared fields.
  EXPECT_EQ(Json(kept->unknown), Json(record::decode_json<Kept>(kept_doc)->unknown));

  // Depth is bounded alike.
  Json nested = Json::object();
  nested["name"] = "x";
  Json* at = &nested["extra_value"];
  // Each step turns the current place into an array and moves to the one null added inside it.
  // After 127 steps and the final assignment there are 128 arrays within the outer object, which
  // is over the limit. Each array gets a single element, so the pointer stays valid.
  for (int i = 0; i < 127; ++i) at = &(*at = Json::array()).emplace_back();
  *at = Json::array();
  // Hands over a copy, because `nested` is read again for the comparison that follows.
  auto refused = record::decode_json_taking<Section>(Json(nested));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, record::decode_json<Section>(nested).error().message);
}

TEST(RecordJson, FieldExceptions) {
  // Nothing is given, so `label` and `lenient` come from the default function, which overrides
  // their initialisers. `where` names no such function and keeps "a/b".
  auto left_out = record::decode_json_text<Exceptions>("{}");
  ASSERT_TRUE(left_out) << left_out.error().message;
  EXPECT_EQ(left_out->label, "fallback");
  EXPECT_EQ(left_out->lenient, "fallback");
  EXPECT_EQ(left_out->where, "a/b");

  // An explicit null for `lenient` counts as left out because of `null_as_default`. `label` lacks
  // that mark, and the check further down shows that null is refused there.
  auto given = record::decode_json_text<Exceptions>(
      R"({"mutable":true,"lenient":null,"note":"n","shout":"hey","measured":"abc","where":"x/y"})");
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_TRUE(given->is_mutable);
  EXPECT_EQ(given->label, "fallback");
  EXPECT_EQ(given->lenient, "fallback");
  EXPECT_EQ(given->shout, "HEY");
  EXPECT_EQ(given->where, "x/y");
  EXPECT_EQ(text_error<Exceptions>(R"({"is_mutable":true})"), "ok");  // the member name is no key
  EXPECT_EQ(value_error<Exceptions>(R"({"label":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(value_error<Exceptions>("[true]"),
            "invalid type: sequence, expected struct Exceptions");

  // Built in code and not read, so the member initialisers show up in the output and "fallback"
  // does not. The empty `note` is absent, and `measured` is written as the length 4.
  Exceptions e;
  e.measured = "four";
  EXPECT_EQ(write_canonical(record::to_json(e)),
            R"({"label":"member default","lenient":"kept","measured":4,"more":["c","d/e"],)"
            R"("mutable":false,"shout":"","where":"a/b"})");
  // Paths are written as their text in declaration order too.
  EXPECT_EQ(record::to_ordered_text(e),
            R"({"mutable":false,"label":"member default","lenient":"kept","shout":"",)"
            R"("measured":4,"where":"a/b","more":["c","d/e"]})");
  e.note = "n";
  EXPECT_EQ(record::to_json(e).at("note"), "n");
  // The keys come in declaration order and use the renamed `mutable`. `note` is listed although it
  // may be omitted from the output, so the list describes the type and not one object.
  EXPECT_EQ(record::field_keys<Exceptions>(),
            (std::vector<std::string_view>{"mutable", "label", "lenient", "note", "shout",
                                           "measured", "where", "more"}));
}

TEST(RecordJson, ErrorsBecomeJsonErrors) {
  auto r = record::from_json_text<Section>("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), "tavro_optimizer_json_error");
  // The decode error is wrapped in the general error type, which adds a prefix and keeps the
  // position from the text.
  EXPECT_EQ(r.error().to_string(), "json error: missing field `name` at line 1 column 2");
}

TEST(RecordJson, DepthIsBoundedButIgnoredValuesAreSkipped) {
  // The outer object counts as one level. With 127 arrays inside, the depth is 128 and is refused;
  // with 126 it is 127 and fits. The text before the first bracket takes 26 columns, so the 127th
  // bracket stands at column 153, where the error is reported.
  std::string deep_kept = R"({"name":"x","extra_value":)" + std::string(127, '[') +
                          std::string(127, ']') + "}";
  EXPECT_EQ(text_error<Section>(deep_kept), "recursion limit exceeded at line 1 column 153");
  std::string fits = R"({"name":"x","extra_value":)" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_EQ(text_error<Section>(fits), "ok");
  // A skipped value isn't subject to the depth limit, so skipping must cope with 100000 levels. It
  // is still checked as JSON: in the last case the brace at column 21 doesn't match the open
  // brackets and is reported.
  std::string deep_ignored = R"({"id":"a","skip":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
  EXPECT_EQ(text_error<Loose>(deep_ignored), "ok");
  EXPECT_EQ(text_error<Loose>(R"({"id":"a","skip":[[[}]]]})"),
            "expected value at line 1 column 21");
}

TEST(RecordJson, SyntaxErrorsInsideRecordsKeepTheirPosition) {
  // The input ends after 12 characters, and the error points at the last of them. For an empty
  // text there is no such character, hence column 0 below.
  EXPECT_EQ(text_error<Section>(R"({"name":"x",)"), "EOF while parsing a value at line 1 column 12");
  EXPECT_EQ(text_error<Section>(R"({"name":"x"} {)"), "trailing characters at line 1 column 14");
  EXPECT_EQ(text_error<Section>(""), "EOF while parsing a value at line 1 column 0");
  // The byte 0xff is the eleventh character of the text, and the position must name that byte and
  // not the end of the string.
  EXPECT_EQ(text_error<Section>("{\"name\":\"x\xff\"}"),
            "invalid unicode code point at line 1 column 11");
}

// TOML ------------------------------------------------------------------------------------

record::DecodeError toml_error(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << doc.error().description();
  auto r = record::decode_toml<Section>(doc.table());
  EXPECT_FALSE(r);
  return r ? record::DecodeError("ok") : r.error();
}

// Counterpart of `toml_error` for texts that must be read. On failure it records the message and
// returns a default Section, so the test goes on to its remaining checks.
Section toml_read(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << doc.error().description();
  auto r = record::decode_toml<Section>(doc.table());
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : Section{};
}

TEST(RecordToml, FormsOfASectionAgree) {
  // A table header, an inline table, an array and a dotted key are four spellings of the same
  // content, and each has to give count 2 with the default weight.
  Section table = toml_read("name = \"n\"\n[inner]\ncount = 2\n");
  Section inline_table = toml_read("name = \"n\"\ninner = { count = 2 }\n");
  Section positional = toml_read("name = \"n\"\ninner = [2]\n");
  Section dotted = toml_read("name = \"n\"\ninner.count = 2\n");
  EXPECT_EQ(table, inline_table);
  EXPECT_EQ(table, positional);
  EXPECT_EQ(table, dotted);
  EXPECT_EQ(table.inner.count, 2u);
  EXPECT_EQ(toml_read("name = \"n\"\ninner = {}\n"), toml_read("name = \"n\"\ninner = []\n"));
  // Surplus positional elements are ignored in TOML.
  EXPECT_EQ(toml_read("name = \"n\"\ninner = [2, 0.5, \"more\"]\n").inner.count, 2u);
}

TEST(RecordToml, EnumerationForms) {
  // A variant without data can be a string or a one-key table whose content is an empty table or
  // an empty array. The header `[mode.quorvane]` produces that same one-key table.
  EXPECT_EQ(toml_read("name = \"n\"\nmode = \"quorvane\"").mode, Mode::Quorvane);
  EXPECT_EQ(toml_read("name = \"n\"\nmode = { async_pipelined = {} }").mode, Mode::AsyncPipelined);
  EXPECT_EQ(toml_read("name = \"n\"\nmode = { sync_serial = [] }").mode, Mode::SyncSerial);
  EXPECT_EQ(toml_read("name = \"n\"\n[mode.quorvane]\n").mode, Mode::Quorvane);
  // These messages differ from the JSON ones for the same mistakes: an integer as content is
  // "expected table, found integer" here, but "expected unit variant" in JSON. Names are matched
  // with their case, so `Quorvane` is unknown.
  const std::pair<const char*, const char*> refusals[] = {
      {"mode = {}", "wanted exactly 1 element, found 0 elements"},
      {"mode = { quorvane = {}, sync_serial = {} }", "wanted exactly 1 element, more than 1 element"},
      {"mode = { quorvane = { a = 1 } }", "expected empty table"},
      {"mode = { quorvane = [1] }", "expected empty array"},
      {"mode = { quorvane = \"x\" }", "expected table, found string"},
      {"mode = { quorvane = 1 }", "expected table, found integer"},
      {"mode = { quorvane = 1.5 }", "expected table, found float"},
      {"mode = { quorvane = true }", "expected table, found boolean"},
      {"mode = { quorvane = 1979-05-27T07:32:00Z }", "expected table, found datetime"},
      {"mode = 1", "wanted string or table"},
      {"mode = [\"quorvane\"]", "wanted string or table"},
      {"mode = 1979-05-27", "wanted string or table"},
      {"mode = \"Quorvane\"",
       "unknown variant `Quorvane`, expected one of `sync_serial`, `async_pipelined`, `quorvane`"},
      {"mode = { fast = {} }",
       "unknown variant `fast`, expected one of `sync_serial`, `async_pipelined`, `quorvane`"},
  };
  for (const auto& [text, message] : refusals) {
    auto e = toml_error("name = \"n\"\n" + std::string(text));
    EXPECT_EQ(e.message, message) << text;
    EXPECT_EQ(e.dotted_path(), "mode") << text;
    EXPECT_EQ(e.line, 2u) << text;
  }
}

TEST(RecordToml, ErrorsCarryPositionAndKeyPath) {
  // A bad value is reported where the value starts: in `count = -3` the minus sign is at column 9.
  auto e = toml_error("name = \"n\"\n\n[inner]\ncount = -3\n");
  EXPECT_EQ(e.message, "invalid value: integer `-3`, expected usize");
  EXPECT_EQ(e.dotted_path(), "inner.count");
  EXPECT_EQ(e.line, 4u);
  EXPECT_EQ(e.column, 9u);

  // An unknown field is reported where its key starts, at column 3 after the two spaces of
  // indentation.
  auto unknown = toml_error("name = \"n\"\n[inner]\n  size = 1\n");
  EXPECT_EQ(unknown.message, "unknown field `size`, expected `count` or `weight`");
  EXPECT_EQ(unknown.line, 3u);
  EXPECT_EQ(unknown.column, 3u);

  // Keys are read in document order, so the first bad key in the file is reported.
  auto first = toml_error("zeta = 1\nname = \"n\"\nalpha = 2\n");
  // The first 22 characters cover the text up to the comma and space, which leaves the long list
  // of accepted keys out of the comparison.
  EXPECT_EQ(first.message.substr(0, 22), "unknown field `zeta`, ");

  EXPECT_EQ(toml_error("name = \"n\"\ninner = 5").message,
            "invalid type: integer `5`, expected struct Inner");
  // A datetime isn't refused as a wrong type here. It is treated like a table with one special
  // key, so the record answers with its unknown field message.
  EXPECT_EQ(toml_error("name = \"n\"\ninner = 1979-05-27T07:32:00Z").message,
            "unknown field `$__toml_private_datetime`, expected `count` or `weight`");
  EXPECT_EQ(toml_error("inner = {}").message, "missing field `name`");
}

TEST(RecordToml, NonFiniteFloatsAreKeptAsRead) {
  // NaN is unequal to every number, itself included, so it has to be tested with isnan and can't
  // be compared with an expected value.
  EXPECT_TRUE(std::isnan(toml_read("name = \"n\"\ninner = { weight = nan }").inner.weight));
  EXPECT_TRUE(std::isinf(toml_read("name = \"n\"\ninner = { weight = -inf }").inner.weight));
  EXPECT_EQ(toml_read("name = \"n\"\ninner = { weight = 3 }").inner.weight, 3.0);
}

// Values built in code hold small numbers as signed integers; their sign decides, not their type.
TEST(RecordJson, SignedIntegersBuiltInCodeReadAsCounts) {
  Json value = {{"count", 3}, {"weight", 1.5}};
  auto inner = record::from_json<Inner>(value);
  ASSERT_TRUE(inner) << inner.error().to_string();
  EXPECT_EQ(inner->count, 3u);
  // The same object with only the number changed, so the refusal can come from nothing but the
  // sign.
  value["count"] = -3;
  auto negative = record::from_json<Inner>(value);
  ASSERT_FALSE(negative);
  // The record was read from a value, so the message ends without a line and column, unlike the
  // wrapped error of a text.
  EXPECT_EQ(negative.error().to_string(), "json error: invalid value: integer `-3`, expected usize");
}

}  // namespace
}  // namespace tavro_optimizer_platform

