// A long list of the run state (its candidates, its usage ledger) that marks where it changes,
// so that a checkpoint save converts and compares only the items changed since the last save,
// not every item the run holds. Reading is as from a vector; a change goes through
// `mutable_at`, `mutable_back`, `push_back` or, for changes anywhere (a sort, an erase, a whole
// new list), `mutable_all`, after which the next save compares every item again.
//
// A reference from a mutable accessor must not be kept across a save: a change made through it
// after the save is not marked.
//
// Beside the marks the save clears, every change stamps the items it reaches with a count that
// only rises (one clock for every list), so that a reader keeping something made from each item
// for longer than one save (a snapshot's candidate summaries) can ask which items changed since
// it last read. A copy, a move or a whole new list counts as a change of every item.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tavro_gepa {

template <typename T>
class MarkedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  MarkedList() = default;
  MarkedList(std::vector<T> items) : items_(std::move(items)), all_(true) {}
  MarkedList(const MarkedList& other)
      : items_(other.items_), changed_(other.changed_), all_(other.all_) {}
  MarkedList(MarkedList&& other) noexcept
      : items_(std::move(other.items_)), changed_(std::move(other.changed_)), all_(other.all_) {}
  MarkedList& operator=(const MarkedList& other) {
    if (this != &other) take(std::vector<T>(other.items_), other.changed_, other.all_);
    return *this;
  }
  MarkedList& operator=(MarkedList&& other) noexcept {
    if (this != &other) take(std::move(other.items_), std::move(other.changed_), other.all_);
    return *this;
  }
  MarkedList& operator=(std::vector<T> items) {
    take(std::move(items), {}, true);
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
    sync_stamps();
    stamps_[i] = next_stamp();
    return items_[i];
  }
  T& mutable_back() { return mutable_at(items_.size() - 1); }
  void push_back(T candidate) {
    changed_.push_back(items_.size());
    sync_stamps();
    items_.push_back(std::move(candidate));
    stamps_.push_back(next_stamp());
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::vector<T>& mutable_all() {
    all_ = true;
    whole_stamp_ = next_stamp();
    stamps_.clear();
    return items_;
  }

  // The items for the checkpoint save, which may take them mutably but leaves each as it was:
  // neither marked nor stamped.
  std::vector<T>& items_left_as_they_are() { return items_; }

  // For a reader that keeps what it made of each item: the clock now, to remember when it
  // reads, and whether item `i` may have changed since the clock was at `seen`.
  static std::uint64_t stamp_now() { return clock().load(); }
  bool changed_since(std::size_t i, std::uint64_t seen) const {
    if (whole_stamp_ > seen) return true;
    return i < stamps_.size() && stamps_[i] > seen;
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
  static std::atomic<std::uint64_t>& clock() {
    static std::atomic<std::uint64_t> value{0};
    return value;
  }
  static std::uint64_t next_stamp() { return ++clock(); }
  void take(std::vector<T> items, std::vector<std::size_t> changed, bool all) {
    items_ = std::move(items);
    changed_ = std::move(changed);
    all_ = all;
    whole_stamp_ = next_stamp();
    stamps_.clear();
  }
  // After a change of the whole list the items beyond `stamps_` carry `whole_stamp_`.
  void sync_stamps() {
    if (stamps_.size() != items_.size()) stamps_.resize(items_.size(), whole_stamp_);
  }

  std::vector<T> items_;
  std::vector<std::size_t> changed_;
  bool all_ = true;
  std::vector<std::uint64_t> stamps_;
  std::uint64_t whole_stamp_ = next_stamp();
};

}  // namespace tavro_gepa
