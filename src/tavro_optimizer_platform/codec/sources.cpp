/*
 * Provides two sources for the record readers: one pulls values from JSON text through a cursor,
 * the other walks a JSON value already built. Both keep a stack with one entry per open container,
 * pushed on entering and popped when `next_key` or `next_element` reports the end. A container
 * must therefore be read to its end before its parent is read further. The height of the stack is
 * also the depth held against `kJsonMaxDepth`. In text, each value must be taken, skipped or
 * entered before the next key is asked for, since the cursor moves only by reading.
 */
#include "tavro_optimizer_platform/codec/sources.hpp"

#include "tavro_optimizer_platform/base/json_cursor.hpp"

namespace tavro_optimizer_platform::record {

// The keys `limits` and `cpu` give `limits.cpu`; an empty path gives an empty text.
std::string DecodeError::dotted_path() const {
  std::string out;
  for (const auto& key : path) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON text source

namespace {

using json_detail::JsonCursor;

DecodeError from_json_error(JsonError e) {
  DecodeError out;
  out.message = std::move(e.message);
  out.line = e.line;
  out.column = e.column;
  return out;
}

class JsonTextSource final : public Source {
 public:
  explicit JsonTextSource(std::string_view text) : cursor_(text) {}

  Syntax syntax() const override { return Syntax::JsonText; }

  Decoded<Kind> peek() override {
    // Judges by the first character alone and leaves the value unread. A `t` promises a boolean,
    // but whether the word is really `true` comes out only when the value is read.
    int c = cursor_.peek_ws();
    switch (c) {
      case 'n': return Kind::Null;
      case 't': case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case -1: return std::unexpected(from_json_error(cursor_.peek_error("EOF while parsing a value")));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
        return std::unexpected(from_json_error(cursor_.peek_error("expected value")));
    }
  }

  Decoded<Json> take() override {
    // The parser is told how many containers are already open, so that a free-form value inside
    // nested records does not start counting its depth from zero.
    auto v = cursor_.parse_value(static_cast<int>(open_.size()));
    if (!v) return std::unexpected(from_json_error(std::move(v.error())));
    return std::move(*v);
  }

  Decoded<void> skip() override {
    auto r = cursor_.skip_value();
    if (!r) return std::unexpected(from_json_error(std::move(r.error())));
    return {};
  }

  Decoded<void> enter_object() override { return enter(); }
  Decoded<void> enter_array() override { return enter(); }

  Decoded<std::optional<std::string>> next_key() override {
    bool first = open_.back();
    auto more = cursor_.next_member(first);
    // The cursor changes the flag, and the change must be kept for the next call: it tells the
    // first member, which has no comma before it, from the later ones.
    open_.back() = first;
    if (!more) return std::unexpected(from_json_error(std::move(more.error())));
    if (!*more) {
      open_.pop_back();
      return std::optional<std::string>();
    }
    std::string key;
    if (auto r = cursor_.parse_string(key); !r) {
      return std::unexpected(from_json_error(std::move(r.error())));
    }
    cursor_.peek_ws();
    // Noted after the blanks that follow the key and before the colon is read. Errors about the
    // key are placed here even when the cursor has moved on.
    key_end_ = cursor_.pos();
    if (auto r = cursor_.parse_colon(); !r) {
      return std::unexpected(from_json_error(std::move(r.error())));
    }
    return std::optional<std::string>(std::move(key));
  }

  Decoded<bool> next_element() override {
    bool first = open_.back();
    auto more = cursor_.next_element(first);
    open_.back() = first;
    if (!more) return std::unexpected(from_json_error(std::move(more.error())));
    if (!*more) open_.pop_back();
    return *more;
  }

  DecodeError error(std::string message) const override {
    return from_json_error(cursor_.error(std::move(message)));
  }
  DecodeError key_error(std::string message) const override {
    return from_json_error(cursor_.error_at(std::move(message), key_end_));
  }

  Decoded<void> finish() {
    auto r = cursor_.finish();
    if (!r) return std::unexpected(from_json_error(std::move(r.error())));
    return {};
  }

 private:
  Decoded<void> enter() {
    cursor_.peek_ws();
    // Tested before the bracket is consumed, so the error points at the bracket. Which bracket it
    // is goes unchecked here: the caller must have seen an object or an array from `peek`.
    if (open_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
      return std::unexpected(from_json_error(cursor_.peek_error("recursion limit exceeded")));
    }
    cursor_.bump();
    open_.push_back(true);
    return {};
  }

  JsonCursor cursor_;
  std::vector<char> open_;  // one "first member" flag per open container
  std::size_t key_end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// JSON value source


// Reads a value in place. When taking, every value handed out by `take` is moved out of the
// tree rather than copied: the caller gave the tree away, and only its shape is read again.
class JsonValueSource final : public Source {
 public:
  JsonValueSource(const Json& value, bool taking)
      : current_(const_cast<Json*>(&value)), taking_(taking) {}

  Syntax syntax() const override { return Syntax::JsonValue; }

  Decoded<Kind> peek() override {
    switch (current_->type()) {
      case Json::value_t::boolean: return Kind::Bool;
      case Json::value_t::number_unsigned:
      case Json::value_t::number_integer:
      case Json::value_t::number_float: return Kind::Number;
      case Json::value_t::string: return Kind::String;
      case Json::value_t::array: return Kind::Array;
      case Json::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }

  Decoded<Json> take() override {
    // A value built in memory may be nested deeper than the text reader would allow, so its depth
    // is measured before it is handed out, with the open frames counted in.
    if (!json_nesting_within(*current_, kJsonMaxDepth - static_cast<int>(frames_.size()))) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    // Moving leaves null in the tree, so a value can be taken only once. The parent's keys and the
    // frame's iterator are untouched, and the walk goes on from there.
    if (taking_) return std::move(*current_);
    return *current_;
  }

  // The frame has already stepped past this value when it was handed out, so there is nothing to
  // consume.
  Decoded<void> skip() override { return {}; }

  Decoded<void> enter_object() override {
    TAVRO_TRY_VOID(check_depth());
    auto& object = current_->get_ref<Json::object_t&>();
    frames_.push_back(Frame{current_, object.begin(), 0});
    return {};
  }

  Decoded<std::optional<std::string>> next_key() override {
    Frame& frame = frames_.back();
    auto& object = frame.container->get_ref<Json::object_t&>();
    // `current_` stays on the last member and is not set back to the container; no error shows
    // this, as errors from this source carry no position.
    if (frame.member == object.end()) {
      frames_.pop_back();
      return std::optional<std::string>();
    }
    current_ = &frame.member->second;
    last_key_ = frame.member->first;
    ++frame.member;
    return std::optional<std::string>(last_key_);
  }

  Decoded<void> enter_array() override {
    TAVRO_TRY_VOID(check_depth());
    frames_.push_back(Frame{current_, {}, 0});
    return {};
  }

  Decoded<bool> next_element() override {
    Frame& frame = frames_.back();
    auto& array = frame.container->get_ref<Json::array_t&>();
    if (frame.index >= array.size()) {
      frames_.pop_back();
      return false;
    }
    current_ = &array[frame.index++];
    return true;
  }

  // A built value has no lines or columns, so an error about a key and one about a value look
  // alike and only the key path can tell where it arose.
  DecodeError error(std::string message) const override { return DecodeError{std::move(message)}; }
  DecodeError key_error(std::string message) const override {
    return DecodeError{std::move(message)};
  }

 private:
  // The tree is written to only when taking; otherwise these point into a const value and are
  // only read through.
  struct Frame {
    // An object is walked with `member` and an array with `index`; the other one stays unused. The
    // iterator holds as long as nobody adds or removes members during the walk.
    Json* container;
    Json::object_t::iterator member;
    std::size_t index;
  };

  Decoded<void> check_depth() const {
    // Entering adds one level, so the frames can reach `kJsonMaxDepth` but not pass it.
    if (frames_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    return {};
  }

  Json* current_;
  bool taking_;
  std::vector<Frame> frames_;
  std::string last_key_;
};

}  // namespace

std::unique_ptr<Source> json_text_source(std::string_view text) {
  return std::make_unique<JsonTextSource>(text);
}

// The source keeps a pointer to `value`, which must outlive it.
std::unique_ptr<Source> json_value_source(const Json& value) {
  return std::make_unique<JsonValueSource>(value, false);
}

// The tree must outlive the source here too, and afterwards holds null wherever a value was taken,
// so the caller should not read it again.
std::unique_ptr<Source> json_value_source_taking(Json& value) {
  return std::make_unique<JsonValueSource>(value, true);
}

// Text can go on after its value, so the cursor has to check what is left, and this must come
// after the value has been read. A built value has nothing after it, so any other source passes.
Decoded<void> finish_json_text(Source& source) {
  if (auto* text = dynamic_cast<JsonTextSource*>(&source)) return text->finish();
  return {};
}

}  // namespace tavro_optimizer_platform::record
