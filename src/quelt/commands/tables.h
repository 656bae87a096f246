// Boxed text tables for every list the commands show. A row kind adapts one domain value to
// Record; TableRecords collects rows of one kind and prints them, knowing nothing of the domain.
#pragma once

#include <cstddef>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::commands {

class Record {
 public:
  virtual ~Record() = default;
  virtual std::vector<std::string> Headers() const = 0;
  virtual int NumColumns() const = 0;
  // Computed anew on every call.
  virtual std::vector<std::string> RowData() const = 0;
};

// Base of a row kind whose column titles are the static array Self::kHeaders.
template <class Self>
class RecordKind : public Record {
 public:
  std::vector<std::string> Headers() const override {
    return {std::begin(Self::kHeaders), std::end(Self::kHeaders)};
  }
  int NumColumns() const override { return static_cast<int>(std::size(Self::kHeaders)); }
};

class TableRecords {
 public:
  void Add(std::unique_ptr<Record> record) { records_.push_back(std::move(record)); }
  // Adds a row of kind R made from `args` and returns it, so a caller can update it later.
  template <class R, class... Args>
  R& Emplace(Args&&... args) {
    auto record = std::make_unique<R>(std::forward<Args>(args)...);
    R& ref = *record;
    records_.push_back(std::move(record));
    return ref;
  }

  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }

  // The whole box; empty for an empty list.
  std::string String() const;
  // Writes String() in one piece, so rows of concurrent output never interleave with it.
  void Print(std::ostream& out = std::cout) const;

 private:
  std::vector<std::unique_ptr<Record>> records_;
};

// count copies of the first character of `text`; empty when count < 1 or text is empty.
std::string repeat(std::string_view text, int count);

}  // namespace quelt::commands
