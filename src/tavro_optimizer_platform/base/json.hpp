// The JSON value type and its text forms: a strict reader and the three writers.
//
// `Json` keeps object members in ascending byte order of their keys, so every text written
// from a value lists its keys sorted. Numbers keep their kind: unsigned 64-bit, signed 64-bit
// (negative) or double. A value never holds a non-finite double: the reader cannot produce one
// and code that builds values from outside numbers checks them where they enter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro_optimizer_platform/base/error.hpp"

namespace tavro_optimizer_platform {

using Json = nlohmann::json;
// A JSON object with any values (free-form `metadata` and `details` members).
using JsonObject = Json::object_t;

// Arrays and objects nest at most this deep in a value the reader keeps.
inline constexpr int kJsonMaxDepth = 127;

// Parses one JSON text (surrounded by optional blanks, tabs, line feeds and carriage returns)
// into a value. Strings must be valid UTF-8. A key repeated inside one object keeps its last
// value. Errors carry the reader's message and position.
std::expected<Json, JsonError> parse_json_text(std::string_view text);
// The same, as a Result with the `Json` error variant.
Result<Json> parse_json(std::string_view text);

// `base` (an empty object unless it is one) with every member of an object `overlay` copied
// in, one level deep; an overlay that is not an object adds nothing.
Json merge_json_object(Json base, const Json& overlay);

// The member `key` of `value`; none when `value` is not an object or has no such member.
const Json* json_member(const Json& value, std::string_view key);
const Json* json_member(const JsonObject& object, std::string_view key);

// A member of the object a text holds, found by scanning the text's top level without
// building any value. `Found`: its value's text; `Absent`: the object has no such member;
// `Unsure`: the scan cannot answer plainly (not an object, an escape in a key, a repeated key,
// a structure that does not close) and the caller reads the text whole. The scan checks the
// structure only, not the tokens: a `Found` text is exact only when the whole text reads.
struct TopLevelMember {
  enum class Kind { Found, Absent, Unsure };
  Kind kind = Kind::Unsure;
  std::string_view value;
};
TopLevelMember top_level_member(std::string_view text, std::string_view key);
// `top_level_member` of each of `keys` in one scan of the text: `found[i]` is what
// `top_level_member(text, keys[i])` gives. The two spans are of one size.
void top_level_members(std::string_view text, std::span<const std::string_view> keys,
                       std::span<TopLevelMember> found);
// The items of the array a text holds, each item's text, found by the same scan as
// `top_level_member`; none when the scan cannot answer plainly (not an array, a structure that
// does not close).
std::optional<std::vector<std::string_view>> top_level_items(std::string_view text);
// The keys of the object a text holds, in the text's order (a repeated key as often as it
// appears), found by the same scan; none when the scan cannot answer plainly (not an object,
// an escape in a key, a structure that does not close).
std::optional<std::vector<std::string_view>> top_level_keys(std::string_view text);
// Puts `value` in place of the value text of the top-level member `key` of `text` (a writer
// that holds a large member as text writes the rest with a placeholder there). False, with
// `text` unchanged, when the scan does not find the member.
bool replace_top_level_member(std::string& text, std::string_view key, std::string_view value);

// Compact text with keys in byte order: the canonical form stored and hashed everywhere. The
// writers walk without recursion (any depth), and write a string's bytes that are not UTF-8 as
// U+FFFD, so every text they write reads back.
std::string write_canonical(const Json& value);
void write_canonical(const Json& value, std::string& out);
// The text of an object held as its member map, without copying it into a `Json` first.
void write_canonical(const JsonObject& object, std::string& out);
// The same text handed to `consume` in consecutive pieces, never held whole.
void write_canonical_chunks(const Json& value,
                            const std::function<void(std::string_view)>& consume);
// Two-space indented text with ": " after keys and exactly one final "\n", for JSON files.
std::string write_pretty(const Json& value);
// The same text handed to `consume` in consecutive pieces, never held whole: for files whose
// text grows with the run.
void write_pretty_chunks(const Json& value,
                         const std::function<void(std::string_view)>& consume);
struct PrettyText;
// The text `write_pretty_chunks` writes of an array, handed on one element at a time so that
// the elements need not be held at once: `element` for each, in order, then `finish` once.
class PrettyArrayChunks {
 public:
  // `consume` must outlive the writer.
  explicit PrettyArrayChunks(const std::function<void(std::string_view)>& consume);
  void element(const Json& value);
  // The element with each node named in `texts` written as its text (see `PrettyText`; the
  // element lands one level deep).
  void element(const Json& value, std::span<const PrettyText> texts);
  // The element given as its text in that layout one level deep (`write_pretty_at(value, 1)`),
  // handed on as it stands, with the separator before it as a piece of its own.
  void element_text(std::string_view text);
  void finish();

 private:
  const std::function<void(std::string_view)>& consume_;
  std::size_t count_ = 0;
};
// Text in that layout (as `write_pretty` writes a value, without the final "\n") that stands
// for the node `at` of the tree being written, so that a part kept as text is not built again
// as a tree to be written; its lines are indented to where it lands.
struct PrettyText {
  const Json* at = nullptr;
  std::string_view text;
  // Whether its lines already carry the indent of where it lands (`write_pretty_at` of its
  // depth), so that it is written as it stands rather than line by line.
  bool indented = false;
};
// As `write_pretty`, with each node named in `texts` written as its text.
std::string write_pretty(const Json& value, std::span<const PrettyText> texts);
// `write_pretty(value)` without the final "\n" and with the indent of a node `depth` levels
// deep: a text kept to be placed at that depth again and again is indented once.
std::string write_pretty_at(const Json& value, std::size_t depth);
// The same text appended to `out`, made from `text`, the value's canonical text (as
// `write_canonical` or a record's canonical writer makes it), without reading it into a tree:
// a value the caller holds as canonical text already is laid out without being built again.
// A text that is not canonical gives text that is not the layout.
void write_pretty_at_from_canonical(std::string_view text, std::size_t depth, std::string& out);

// The shortest round-trip digits of a finite double in the system's layout: 1.0, 0.00001,
// 1e-6, 1e+16, 1000000000000000.0.
void write_float(double value, std::string& out);
std::string format_float(double value);
// A string literal with the canonical escapes.
void write_string(std::string_view text, std::string& out);

// Whether `value` nests no more than `max_depth` arrays and objects. Walks without recursion, so
// it is safe on values of any depth.
bool json_nesting_within(const Json& value, int max_depth);
// Replaces every array or object nested deeper than `max_depth` (counting `value` itself as 1)
// by the string `kJsonNestingMarker`, so the value can be written and read back by the reader.
// Walks without recursion; true when something was replaced.
inline constexpr std::string_view kJsonNestingMarker = "<nested too deep>";
bool clip_json_nesting(Json& value, int max_depth);

// Whether every string and member key of `value` is valid UTF-8 (the writers repair those that
// are not, so a caller that must refuse such text asks first). Walks without recursion.
bool json_text_is_valid_utf8(const Json& value);

// A double made JSON-safe: non-finite numbers become null.
Json finite_or_null(double value);

// A JSON object held as its canonical text: for a record kept for the whole run whose object is
// read now and then, the text takes a fraction of the memory of the object's tree (a member
// node of a tree costs about a hundred bytes). Reading it parses the text, or only the member
// asked for, so a reader that looks at it often keeps what it takes. An object nesting deeper
// than the reader takes is kept as its tree beside its text, so every read gives the object
// that was put in.
//
// Two are equal when their texts are: a number kept as an integer and one kept as a float of
// the same value (`1` and `1.0`) are not, as their texts are not. A plain value whose text is
// immutable once made and shared by its copies: a record copied to be kept elsewhere for the
// run (a proposer round's evidence keeps each frame it read its rows from) holds the same bytes,
// not a second text, and two copies of one text compare equal without reading it.
//
// A text that a file the run keeps holds again (a frame's metadata, made from its trace's
// file) may be let go of (`let_go_to`): the value then holds a source that makes the text again
// at each read, and its copies share the source. Such a value keeps the identity of the text it
// let go of, so a reader that kept that identity knows the text unchanged without reading it.
class JsonObjectText {
 public:
  // What makes a text let go of again, at each read. Immutable; any thread.
  class Source {
   public:
    virtual ~Source() = default;
    // The object's canonical text, exactly the one let go of; a source that can no longer read
    // it gives the stand-in its holder documents instead.
    virtual std::string make() const = 0;
  };
  // Which text a value holds, without reading it: a copy of a value, and a value that let go
  // of its text and the value it let go of it from, have the same one. Holds no text alive.
  class Identity {
   public:
    Identity() = default;
    bool operator==(const Identity& other) const {
      return !text_.owner_before(other.text_) && !other.text_.owner_before(text_);
    }

   private:
    friend class JsonObjectText;
    explicit Identity(std::weak_ptr<const std::string> text) : text_(std::move(text)) {}
    std::weak_ptr<const std::string> text_;
  };

  // The empty object.
  JsonObjectText() = default;
  // Implicit, so that a record's object member is assigned an object as before.
  JsonObjectText(const JsonObject& value);  // NOLINT(google-explicit-constructor)

  // Its canonical text, as `write_canonical` writes the object: the held text itself, or one
  // made by the source for this call (bind it to a local while its bytes are read).
  std::shared_ptr<const std::string> text() const;
  bool empty() const { return !source_ && text_->size() == 2; }
  // The object, read from the text.
  JsonObject value() const;
  // The member `key`, read from its text alone; none when the object has no such member.
  std::optional<Json> member(std::string_view key) const;
  bool contains(std::string_view key) const;

  // The same object with its text let go of, made again by `source` at each read. An object
  // kept as its tree (see above) keeps it; so does the empty object.
  JsonObjectText let_go_to(std::shared_ptr<const Source> source) const;
  // The same object holding its text: one let go of makes it once, for a reader that reads it
  // several times.
  JsonObjectText held() const;
  // The source of a text let go of; null for a held one.
  const Source* source() const { return source_.get(); }
  Identity identity() const { return text_ ? Identity(text_) : Identity(let_go_); }

  bool operator==(const JsonObjectText& other) const;

 private:
  // The text of the empty object, shared by every one that holds it, so that a record with
  // an empty object member allocates nothing for it.
  static const std::shared_ptr<const std::string>& empty_text();

  // The text; once let go of, null, and `let_go_` its identity.
  std::shared_ptr<const std::string> text_ = empty_text();
  std::shared_ptr<const JsonObject> deep_;  // only for an object the reader cannot take back
  std::weak_ptr<const std::string> let_go_;
  std::shared_ptr<const Source> source_;
};

// Text kinds of a value as the readers name them in messages: "integer `5`",
// "floating point `1.5`", "boolean `true`", "string \"x\"", "null", "sequence", "map".
std::string describe_found(const Json& value);
// "string " and the text in double quotes with '"' and '\' escaped.
std::string describe_string(std::string_view text);
std::string describe_float(double value);

}  // namespace tavro_optimizer_platform
