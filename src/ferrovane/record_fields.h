// Records whose JSON form is a fixed list of keys, written and read from one description of
// the list, so the two directions cannot drift apart. A description is a generic callable
// `(io, record)` that names each key with its field: `io("ID", r.ID)("Name", r.Name);`.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Json;

class RecordWriter {
 public:
  explicit RecordWriter(Json& j) : w_(j) {}
  template <class T>
  RecordWriter& operator()(std::string_view key, const T& v) {
    w_.Put(key, v);
    return *this;
  }

 private:
  vadrel::encoding::json::ObjectWriter w_;
};

class RecordReader {
 public:
  explicit RecordReader(const Json& j) : r_(j) {}
  template <class T>
  RecordReader& operator()(std::string_view key, T& v) {
    r_.Get(key, v);
    return *this;
  }
  Result<void> Done() const { return r_.Done(); }

 private:
  vadrel::encoding::json::ObjectReader r_;
};

template <class R, class Describe>
void WriteRecord(Json& j, const R& record, Describe describe) {
  RecordWriter w(j);
  describe(w, record);
}

template <class R, class Describe>
Result<void> ReadRecord(const Json& j, R& record, Describe describe) {
  RecordReader r(j);
  describe(r, record);
  return r.Done();
}

}  // namespace quelt::ferrovane
