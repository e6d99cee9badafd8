// The generic record loops, compiled once over the type-erased field tables that the
// declarations build: keyed and positional reading, filling in what was left out, and the two
// writers.
#include "tavro_optimizer_platform/codec/record.hpp"

#include <algorithm>
#include <bitset>

namespace tavro_optimizer_platform::record::detail {
namespace {

// Records have at most this many fields (the reader's set of fields seen).
constexpr std::size_t kMaxFields = 256;
using FieldSet = std::bitset<kMaxFields>;

void* member_of(const FieldInfo& f, void* record) { return f.member(record); }
// The accessors only compute an address; the writers read through it.
const void* member_of(const FieldInfo& f, const void* record) {
  return f.member(const_cast<void*>(record));
}

std::string struct_expecting(const RecordInfo& info) {
  // Appended rather than concatenated: g++ 12 warns falsely on `"literal" + std::string`.
  std::string out = "struct ";
  out.append(info.name);
  return out;
}

// The number of fields stands for "not found", so callers compare the result with it before using
// it as an index.
std::size_t find_field(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.fields[i].key == key) return i;
  return info.fields.size();
}

// Reads the current value into the field, or its default when null counts as left out.
Decoded<void> read_field(Source& s, const FieldInfo& f, void* record) {
  void* member = member_of(f, record);
  Decoded<void> r;
  // Null is tested before `custom_read`, so a custom reader is not called for a null that counts
  // as left out. The null must still be skipped, or a text source would stay on it. Without
  // `make_default` the member keeps what `reset` gave it.
  if (f.has(FieldInfo::kNullAsDefault) && at_null(s)) {
    if (f.make_default) f.assign_default(f.make_default, member);
    r = s.skip();
  } else if (f.custom_read) {
    r = f.call_read(f.custom_read, s, member);
  } else {
    r = f.ops->read(s, member, f.expecting);
  }
  return under_key(std::move(r), f.key);
}

// Gives every field not in `given`, from `first` on, its declared default. Returns the index
// of the first required one among them (whose error the caller words), or none.
std::optional<std::size_t> fill_left_out(const RecordInfo& info, void* record,
                                         const FieldSet& given, std::size_t first) {
  // Keyed reading passes the fields it saw and 0; positional reading passes an empty set and the
  // number of elements read, since all before that index are filled. The walk stops at the first
  // required field, leaving later ones without defaults, so callers must turn a returned index
  // into an error. An optional field with no `make_default` stays as `reset` left it.
  for (std::size_t i = first; i < info.fields.size(); ++i) {
    if (given[i]) continue;
    const FieldInfo& f = info.fields[i];
    if (f.has(FieldInfo::kRequired)) return i;
    if (f.make_default) f.assign_default(f.make_default, member_of(f, record));
  }
  return std::nullopt;
}

Decoded<void> read_unknown_member(Source& s, const RecordInfo& info, void* record,
                                  const std::string& key) {
  switch (info.options.unknown_keys) {
    case UnknownKeys::Reject: {
      auto keys = field_keys(info);
      return std::unexpected(s.key_error(unknown_field(key, keys)));
    }
    case UnknownKeys::Keep: {
      (*info.extra(record))[key] = TAVRO_TRY(s.take());
      return {};
    }
    case UnknownKeys::Ignore: break;
  }
  return s.skip();
}

// The object form: members in any order, each field at most once.
Decoded<void> read_keyed(Source& s, const RecordInfo& info, void* record) {
  TAVRO_TRY_VOID(s.enter_object());
  FieldSet seen;
  for (;;) {
    std::optional<std::string> key = TAVRO_TRY(s.next_key());
    if (!key) break;
    const std::size_t index = find_field(info, *key);
    if (index == info.fields.size()) {
      TAVRO_TRY_VOID(read_unknown_member(s, info, record, *key));
      continue;
    }
    // Checked before the value is read, because `key_error` points at the last key the source gave
    // out, and a nested record would move that on. The index must be below `kMaxFields`, as the
    // bitset's `[]` does not check it.
    if (seen[index]) return std::unexpected(s.key_error(duplicate_field(*key)));
    seen[index] = true;
    TAVRO_TRY_VOID(read_field(s, info.fields[index], record));
  }
  // Can only run once the object has ended, since members come in any order. The error therefore
  // lies at the end of the object in JSON text, and on the table itself in TOML.
  if (auto missing = fill_left_out(info, record, seen, 0)) {
    return std::unexpected(s.error(missing_field(info.fields[*missing].key)));
  }
  return {};
}

// The array form: fields by position; a short array leaves the rest out, a long one is refused
// in JSON and its surplus ignored in TOML.
Decoded<void> read_positional(Source& s, const RecordInfo& info, void* record) {
  const std::size_t count = info.fields.size();
  TAVRO_TRY_VOID(s.enter_array());
  std::size_t given = 0;
  auto with_length = [&] {
    std::string expected = struct_expecting(info);
    expected.append(" with ").append(std::to_string(count));
    expected.append(count == 1 ? " element" : " elements");
    return expected;
  };
  for (; given < count; ++given) {
    // A false result means the source has already closed the array, so this branch returns without
    // asking it again. With three fields and one element, `given` is 1 and the fields at 1 and 2
    // get their defaults, or the first required one of them fails the read with length 1.
    if (!TAVRO_TRY(s.next_element())) {
      if (fill_left_out(info, record, FieldSet(), given))
        return std::unexpected(s.error(invalid_length(given, with_length())));
      return {};
    }
    TAVRO_TRY_VOID(read_field(s, info.fields[given], record));
  }
  const SurplusElements surplus = info.options.surplus;
  // The loop above stops after the last field without having seen the end of the array, so even an
  // array of the exact length needs this call to close it. Unless the first surplus element is
  // refused at once, the rest are skipped and counted, so that the error can give the real length:
  // five elements for two fields report 5, not 3.
  while (TAVRO_TRY(s.next_element())) {
    if (s.syntax() != Syntax::Toml && surplus == SurplusElements::TrailingCharacters)
      return std::unexpected(s.error("trailing characters"));
    TAVRO_TRY_VOID(s.skip());
    ++given;
  }
  if (given > count && s.syntax() != Syntax::Toml) {
    const std::string expected =
        surplus == SurplusElements::FewerElements ? "fewer elements in array" : with_length();
    return std::unexpected(s.error(invalid_length(given, expected)));
  }
  return {};
}

}  // namespace

std::vector<std::string_view> field_keys(const RecordInfo& info) {
  std::vector<std::string_view> keys;
  keys.reserve(info.fields.size());
  for (const FieldInfo& f : info.fields) keys.push_back(f.key);
  return keys;
}

// The source is peeked before `reset`, so a failed peek leaves `out` as it was. Any later failure
// leaves it reset and perhaps partly filled, and the caller should then drop it.
Decoded<void> read_record(Source& s, const RecordInfo& info, void* out) {
  const Kind kind = TAVRO_TRY(s.peek());
  info.reset(out);
  // A TOML date-time is treated as an object whose one key is the marker. It is refused as an
  // unknown field whatever the record's option for unknown keys says.
  if (kind == Kind::DateTime) {
    auto keys = field_keys(info);
    return std::unexpected(s.error(unknown_field(kTomlDateTimeMarker, keys)));
  }
  if (kind == Kind::Array && info.options.positional) return read_positional(s, info, out);
  if (kind != Kind::Object) return std::unexpected(invalid_type_here(s, struct_expecting(info)));
  return read_keyed(s, info, out);
}

Json record_to_json(const RecordInfo& info, const void* value) {
  return record_to_json_without(info, value, {});
}

// Kept members go in first and the declared fields are laid over them, so a field wins over a kept
// member of the same key. That is why a field that is omitted or left out is erased and not just
// passed over: a kept member of that name would otherwise show through. An empty `left_out` leaves
// nothing out.
Json record_to_json_without(const RecordInfo& info, const void* value,
                            std::string_view left_out) {
  Json out = Json::object();
  if (info.extra) out = *info.extra(const_cast<void*>(value));
  for (const FieldInfo& f : info.fields) {
    if (!left_out.empty() && f.key == left_out) {
      out.erase(std::string(left_out));
      continue;
    }
    const void* member = member_of(f, value);
    std::string key(f.key);
    if (f.has(FieldInfo::kOmitIfEmpty) && f.ops->is_absent && f.ops->is_absent(member)) {
      out.erase(key);
      continue;
    }
    out[key] = f.custom_write ? f.call_write(f.custom_write, member) : f.ops->write(member);
  }
  return out;
}

// Holds indices, not keys: fields declared as `b`, `a` give {1, 0}. One byte reaches 255, just
// enough for `kMaxFields` fields. Should two fields share a key the order comes back empty, and
// the size mismatch sends the canonical writer to its slower path, where the later field replaces
// the earlier.
std::vector<std::uint8_t> canonical_field_order(std::span<const FieldInfo> fields) {
  std::vector<std::uint8_t> order(fields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
  std::ranges::sort(order, {}, [&](std::uint8_t i) { return fields[i].key; });
  const auto repeated = std::ranges::adjacent_find(
      order, {}, [&](std::uint8_t i) { return fields[i].key; });
  if (repeated != order.end()) order.clear();
  return order;
}

void write_canonical_record(const RecordInfo& info, const void* value, std::string& out) {
  write_canonical_record_with(info, value, {}, out);
}

void write_canonical_record_with(const RecordInfo& info, const void* value,
                                 std::span<const MemberText> texts, std::string& out) {
  auto given = [&](std::string_view key) -> const MemberText* {
    for (const MemberText& t : texts)
      if (t.key == key) return &t;
    return nullptr;
  };
  // Kept members would have to be merged into the sorted order, and repeated keys written once, so
  // both cases build the whole JSON value and let it sort. The given texts are parsed into that
  // value, and one that does not parse becomes null.
  if (info.extra || info.canonical_order.size() != info.fields.size()) {
    Json whole = record_to_json(info, value);
    for (const MemberText& t : texts)
      whole[std::string(t.key)] = parse_json_text(t.canonical).value_or(Json());
    write_canonical(whole, out);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const std::uint8_t index : info.canonical_order) {
    const FieldInfo& f = info.fields[index];
    const void* member = member_of(f, value);
    const MemberText* text = given(f.key);
    // A given text is written even when the record's own member is empty, since the text stands in
    // for that member.
    if (text == nullptr && f.has(FieldInfo::kOmitIfEmpty) && f.ops->is_absent &&
        f.ops->is_absent(member))
      continue;
    if (!first) out.push_back(',');
    // Cleared only once a member is really written, so omitted fields at the front leave no stray
    // comma.
    first = false;
    write_string(f.key, out);
    out.push_back(':');
    if (text != nullptr) out.append(text->canonical);
    else if (f.custom_write) write_canonical(f.call_write(f.custom_write, member), out);
    else f.ops->write_canonical(member, out);
  }
  out.push_back('}');
}

void write_ordered_record(const RecordInfo& info, const void* value, std::string& out) {
  write_ordered_record_with(info, value, {}, out);
}

void write_ordered_record_with(const RecordInfo& info, const void* value,
                               std::span<const MemberText> texts, std::string& out) {
  auto given = [&](std::string_view key) -> const MemberText* {
    for (const MemberText& t : texts)
      if (t.key == key) return &t;
    return nullptr;
  };
  out.push_back('{');
  bool first = true;
  auto next_key = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    write_string(key, out);
    out.push_back(':');
  };
  for (const FieldInfo& f : info.fields) {
    const void* member = member_of(f, value);
    const MemberText* text = texts.empty() ? nullptr : given(f.key);
    if (text == nullptr && f.has(FieldInfo::kOmitIfEmpty) && f.ops->is_absent &&
        f.ops->is_absent(member))
      continue;
    next_key(f.key);
    if (text != nullptr) out.append(text->canonical);
    else if (f.custom_write) write_canonical(f.call_write(f.custom_write, member), out);
    else f.ops->write_ordered(member, out);
  }
  if (info.extra) {
    // Kept members follow the declared ones, in sorted order; a kept key that a field also
    // names is written once, as the field.
    for (const auto& [key, v] : *info.extra(const_cast<void*>(value))) {
      // The test is against the declaration, not against what was written: a kept `note` stays out
      // even if the field `note` was omitted as empty, in line with the erasing in
      // `record_to_json_without`.
      if (find_field(info, key) != info.fields.size()) continue;
      next_key(key);
      write_canonical(v, out);
    }
  }
  out.push_back('}');
}

}  // namespace tavro_optimizer_platform::record::detail
