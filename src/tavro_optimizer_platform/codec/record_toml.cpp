/*
 * Walks a parsed TOML tree through the `Source` interface, so that the record readers handle it as
 * they do JSON. `current_` is the node the next read applies to: entering a container pushes a
 * frame, and each key or element moves `current_` on. At the end of a container the frame is
 * popped and `current_` goes back to the container, so a later error points at the whole of it.
 * The source only points into the tree, which must outlive it; free-form values are copied out by
 * `convert`.
 */
#include "tavro_optimizer_platform/codec/record_toml.hpp"

#include <algorithm>
#include <sstream>

namespace tavro_optimizer_platform::record {
namespace {

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}


class TomlSource final : public Source {
 public:
  explicit TomlSource(const toml::node& node) : current_(&node) {}

  Syntax syntax() const override { return Syntax::Toml; }

  Decoded<Kind> peek() override {
    switch (current_->type()) {
      case toml::node_type::table: return Kind::Object;
      case toml::node_type::array: return Kind::Array;
      case toml::node_type::string: return Kind::String;
      case toml::node_type::integer:
      case toml::node_type::floating_point: return Kind::Number;
      case toml::node_type::boolean: return Kind::Bool;
      // Dates, times and date-times all count as this one kind. Null is not among the results, as
      // TOML has no such value.
      default: return Kind::DateTime;
    }
  }

  Decoded<Json> take() override {
    Json out;
    // The containers already open count against the limit: with three frames open, the value
    // itself may nest `kJsonMaxDepth` - 3 levels.
    if (!convert(*current_, out, kJsonMaxDepth - static_cast<int>(frames_.size()))) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    return out;
  }

  // Nothing is consumed by reading a tree; the next key or element simply moves `current_`
  // elsewhere.
  Decoded<void> skip() override { return {}; }

  Decoded<void> enter_object() override {
    TAVRO_TRY_VOID(check_depth());
    Frame frame{current_, {}, 0};
    for (auto&& [key, value] : *current_->as_table()) frame.members.emplace_back(&key, &value);
    // toml++ keeps a table sorted by key, so the document order has to be won back from the keys'
    // positions. It decides which of several faults is reported first. Keys without a position
    // compare equal and, the sort being stable, keep the table's order.
    std::stable_sort(frame.members.begin(), frame.members.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    frames_.push_back(std::move(frame));
    return {};
  }

  Decoded<std::optional<std::string>> next_key() override {
    Frame& frame = frames_.back();
    if (frame.next >= frame.members.size()) {
      // Read before `pop_back`, which destroys the frame that `frame` refers to.
      current_ = frame.container;
      frames_.pop_back();
      return std::optional<std::string>();
    }
    auto [key, value] = frame.members[frame.next++];
    last_key_ = key;
    current_ = value;
    return std::optional<std::string>(std::string(key->str()));
  }

  Decoded<void> enter_array() override {
    TAVRO_TRY_VOID(check_depth());
    frames_.push_back(Frame{current_, {}, 0});
    return {};
  }

  Decoded<bool> next_element() override {
    Frame& frame = frames_.back();
    const toml::array& array = *frame.container->as_array();
    if (frame.next >= array.size()) {
      current_ = frame.container;
      frames_.pop_back();
      return false;
    }
    current_ = array.get(frame.next++);
    return true;
  }

  DecodeError error(std::string message) const override {
    return toml_error_at(std::move(message), current_->source());
  }
  DecodeError key_error(std::string message) const override {
    // Before the first key has been given out there is only the current node to point at.
    return toml_error_at(std::move(message), last_key_ ? last_key_->source() : current_->source());
  }

 private:
  struct Frame {
    const toml::node* container;
    std::vector<std::pair<const toml::key*, const toml::node*>> members;
    std::size_t next;
  };

  Decoded<void> check_depth() const {
    // Counts the container about to be entered, so the frames can reach `kJsonMaxDepth` but not
    // pass it.
    if (frames_.size() + 1 > static_cast<std::size_t>(kJsonMaxDepth)) {
      return std::unexpected(error("recursion limit exceeded"));
    }
    return {};
  }

  // TOML date-times become the marker object the readers recognise.
  static bool convert(const toml::node& node, Json& out, int budget) {
    switch (node.type()) {
      case toml::node_type::table: {
        // Only containers use up the budget. With a budget of 1, `[1]` converts, while `[[1]]`
        // fails at the inner array, which is left with 0. After a failure `out` is half built, and
        // `take` drops it.
        if (budget <= 0) return false;
        out = Json::object();
        for (auto&& [key, value] : *node.as_table()) {
          if (!convert(value, out[std::string(key.str())], budget - 1)) return false;
        }
        return true;
      }
      case toml::node_type::array: {
        if (budget <= 0) return false;
        out = Json::array();
        for (const auto& item : *node.as_array()) {
          out.push_back(Json());
          if (!convert(item, out.back(), budget - 1)) return false;
        }
        return true;
      }
      case toml::node_type::string: out = node.as_string()->get(); return true;
      case toml::node_type::integer: {
        std::int64_t v = node.as_integer()->get();
        // The JSON value type holds signed and unsigned integers apart: 5 is stored as unsigned,
        // -5 as signed.
        out = v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v));
        return true;
      }
      case toml::node_type::floating_point: out = node.as_floating_point()->get(); return true;
      case toml::node_type::boolean: out = node.as_boolean()->get(); return true;
      default: {
        std::ostringstream text;
        if (auto d = node.as_date_time()) text << d->get();
        else if (auto d2 = node.as_date()) text << d2->get();
        else if (auto t = node.as_time()) text << t->get();
        out = Json::object();
        out[std::string(kTomlDateTimeMarker)] = text.str();
        return true;
      }
    }
  }

  const toml::node* current_;
  const toml::key* last_key_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace

DecodeError toml_error_at(std::string message, const toml::source_region& region) {
  DecodeError e{std::move(message)};
  if (region.begin.line != 0) {
    e.line = region.begin.line;
    e.column = region.begin.column;
    e.end_line = region.end.line;
    e.end_column = region.end.column;
  }
  return e;
}

std::unique_ptr<Source> toml_source(const toml::node& node) {
  return std::make_unique<TomlSource>(node);
}

}  // namespace tavro_optimizer_platform::record
