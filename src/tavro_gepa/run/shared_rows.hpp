// A list of task rows that the run context and every step's resources hold together: the rows
// are loaded once (from the container or the cursor) and never change in place, so a copy of
// the list shares them. A change through `clear` or `push_back` gives this list its own rows
// first; nothing another holder reads ever changes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "tavro_optimizer_platform/base/json.hpp"

namespace tavro_gepa {

class SharedRows {
 public:
  using value_type = tavro_optimizer_platform::Json;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  SharedRows() = default;
  SharedRows(std::vector<value_type> rows)
      : rows_(rows.empty() ? nullptr
                           : std::make_shared<const std::vector<value_type>>(std::move(rows))) {}
  SharedRows(std::initializer_list<value_type> rows)
      : SharedRows(std::vector<value_type>(rows)) {}

  const std::vector<value_type>& all() const { return rows_ ? *rows_ : none(); }
  operator const std::vector<value_type>&() const { return all(); }

  std::size_t size() const { return all().size(); }
  bool empty() const { return all().empty(); }
  const_iterator begin() const { return all().begin(); }
  const_iterator end() const { return all().end(); }
  const value_type* data() const { return all().data(); }
  const value_type& operator[](std::size_t i) const { return all()[i]; }
  const value_type& at(std::size_t i) const { return all().at(i); }
  const value_type& front() const { return all().front(); }
  const value_type& back() const { return all().back(); }

  void clear() { rows_.reset(); }
  void push_back(value_type row) {
    std::vector<value_type> rows = all();
    rows.push_back(std::move(row));
    *this = SharedRows(std::move(rows));
  }

  // Whether both hold the very same rows (not only equal ones).
  bool shares(const SharedRows& other) const { return rows_ == other.rows_; }

  friend bool operator==(const SharedRows& a, const SharedRows& b) {
    return a.rows_ == b.rows_ || a.all() == b.all();
  }
  friend bool operator==(const SharedRows& a, const std::vector<value_type>& b) {
    return a.all() == b;
  }

 private:
  static const std::vector<value_type>& none() {
    static const std::vector<value_type> empty;
    return empty;
  }

  std::shared_ptr<const std::vector<value_type>> rows_;
};

}  // namespace tavro_gepa
