// A long list of the run state (its candidates, its usage ledger) that marks where it changes,
// so that a checkpoint save converts and compares only the items changed since the last save,
// not every item the run holds. Reading is as from a vector; a change goes through
// `mutable_at`, `mutable_back`, `push_back` or, for changes anywhere (a sort, an erase, a whole
// new list), `mutable_all`, after which the next save compares every item again.
//
// A reference from a mutable accessor must not be kept across a save: a change made through it
// after the save is not marked.
//
// Each item also carries a stamp, for readers other than the save (which clears the marks):
// every change gives the changed items a new stamp from one process-wide count, so an item of
// any list, a copy included, holds the content it held when it got its stamp.
//
// A record may hold a marked list as a member: it reads and writes as the sequence it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/codec/codecs.hpp"
#include "tavro_optimizer_platform/codec/declare.hpp"

namespace tavro_gepa {

// The next stamp of a marked list; never 0.
inline std::uint64_t next_marked_list_stamp() {
  static std::atomic<std::uint64_t> count{0};
  return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <typename T>
class MarkedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  MarkedList() = default;
  MarkedList(std::vector<T> items)
      : items_(std::move(items)), all_(true), all_stamp_(next_marked_list_stamp()) {}
  MarkedList& operator=(std::vector<T> items) {
    items_ = std::move(items);
    all_ = true;
    all_stamp_ = next_marked_list_stamp();
    stamps_.clear();
    return *this;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const T& at(std::size_t i) const { return items_.at(i); }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  const T* data() const { return items_.data(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  auto rbegin() const { return items_.rbegin(); }
  auto rend() const { return items_.rend(); }
  const std::vector<T>& all() const { return items_; }
  operator const std::vector<T>&() const { return items_; }
  operator std::span<const T>() const { return items_; }

  T& mutable_at(std::size_t i) {
    changed_.push_back(i);
    stamp_item(i);
    return items_[i];
  }
  T& mutable_back() { return mutable_at(items_.size() - 1); }
  void push_back(T candidate) {
    changed_.push_back(items_.size());
    items_.push_back(std::move(candidate));
    stamp_item(items_.size() - 1);
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::vector<T>& mutable_all() {
    all_ = true;
    all_stamp_ = next_marked_list_stamp();
    stamps_.clear();
    return items_;
  }

  // Every item, for a reader that needs them mutable but hands each back as it found it (the
  // save, which sets a candidate's frames aside while it converts it): nothing is marked.
  std::vector<T>& items_handed_back_unchanged() { return items_; }

  // The stamp of item `i`: equal stamps of an index mean the same content.
  std::uint64_t stamp(std::size_t i) const {
    return i < stamps_.size() && stamps_[i] != 0 ? stamps_[i] : all_stamp_;
  }

  // For the checkpoint save: whether any candidate may have changed anywhere, and otherwise
  // the indexes changed (duplicates and new indexes included) since `clear_changes`.
  bool all_changed() const { return all_; }
  const std::vector<std::size_t>& changed() const { return changed_; }
  void clear_changes() {
    all_ = false;
    changed_.clear();
  }

  friend bool operator==(const MarkedList& a, const MarkedList& b) {
    return a.items_ == b.items_;
  }
  friend bool operator==(const MarkedList& a, const std::vector<T>& b) {
    return a.items_ == b;
  }

 private:
  void stamp_item(std::size_t i) {
    if (stamps_.size() <= i) stamps_.resize(i + 1, 0);
    stamps_[i] = next_marked_list_stamp();
  }

  std::vector<T> items_;
  std::vector<std::size_t> changed_;
  bool all_ = true;
  // Items without a stamp of their own (0) hold the one of the last whole change.
  std::vector<std::uint64_t> stamps_;
  std::uint64_t all_stamp_ = next_marked_list_stamp();
};

}  // namespace tavro_gepa

namespace tavro_optimizer_platform::record {
namespace detail {
template <typename T>
inline constexpr bool kIsSequence<tavro_gepa::MarkedList<T>> = true;
}  // namespace detail

template <typename T>
struct Codec<tavro_gepa::MarkedList<T>> {
  static constexpr std::string_view kExpecting = Codec<std::vector<T>>::kExpecting;
  static constexpr bool kDirectText = true;
  static Decoded<void> read(Source& s, tavro_gepa::MarkedList<T>& out,
                            std::string_view e = kExpecting) {
    std::vector<T> items;
    TAVRO_TRY_VOID(Codec<std::vector<T>>::read(s, items, e));
    out = std::move(items);
    return {};
  }
  static Json write(const tavro_gepa::MarkedList<T>& v) {
    return Codec<std::vector<T>>::write(v.all());
  }
};

}  // namespace tavro_optimizer_platform::record
