// A long list of the run state (its candidates, its usage ledger) that marks where it changes,
// so that a checkpoint save converts and compares only the items changed since the last save,
// not every item the run holds. Reading is as from a vector; a change goes through
// `mutable_at`, `mutable_back`, `push_back` or, for changes anywhere (a sort, an erase, a whole
// new list), `mutable_all`, after which the next save compares every item again.
//
// A reference from a mutable accessor must not be kept across a save: a change made through it
// after the save is not marked.
#pragma once

#include <cstddef>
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
  MarkedList& operator=(std::vector<T> items) {
    items_ = std::move(items);
    all_ = true;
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
    return items_[i];
  }
  T& mutable_back() { return mutable_at(items_.size() - 1); }
  void push_back(T candidate) {
    changed_.push_back(items_.size());
    items_.push_back(std::move(candidate));
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  std::vector<T>& mutable_all() {
    all_ = true;
    return items_;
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
  std::vector<T> items_;
  std::vector<std::size_t> changed_;
  bool all_ = true;
};

}  // namespace tavro_gepa
