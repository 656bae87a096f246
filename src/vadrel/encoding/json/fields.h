// How records map to JSON objects. Every record type T of the project provides, found by ADL,
//   void toJson(Json&, const T&);
//   Result<void> fromJson(const Json&, T&);
// and writes them with ObjectWriter / ObjectReader, which handle the field types once: texts,
// booleans, integers with strict range checks, floating point, Time, nested records, lists, maps,
// and records held by std::optional or std::shared_ptr (absent = empty).
//
// Reading rules: a missing key or a JSON null leaves the field unchanged, unknown keys are
// ignored, a value of the wrong JSON type or a number the field cannot hold is an error naming
// the key.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "vadrel/encoding/json/errors.h"
#include "vadrel/encoding/json/time.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::vadrel::encoding::json {

inline void toJson(Json& j, const Json& v) {
  j = v;
}
inline Result<void> fromJson(const Json& j, Json& v) {
  v = j;
  return platform::ok();
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
constexpr std::string_view integerName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <class T>
void encodeValue(Json& j, const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, std::string>) {
    j = v;
  } else if constexpr (IsVector<T>::value) {
    j = Json::array();
    for (const auto& e : v) {
      Json item;
      encodeValue(item, e);
      j.push_back(std::move(item));
    }
  } else if constexpr (IsStringMap<T>::value) {
    j = Json::object();
    for (const auto& [k, e] : v) encodeValue(j[k], e);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v)
      encodeValue(j, *v);
    else
      j = nullptr;
  } else {
    toJson(j, v);
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (requires { v.Len(); }) {
    return v.Len() == 0;  // list types with their own operations
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Result<void> decodeInteger(const Json& j, std::string_view key, T& out) {
  if (!j.is_number()) return WrongType(key, "number", j);
  if (j.is_number_float()) {
    double f = j.get<double>();
    // Whole-number test without a cast: casting an out-of-range double is undefined.
    const bool whole = std::isfinite(f) && std::trunc(f) == f;
    if (whole && (f < static_cast<double>(std::numeric_limits<T>::min()) ||
                  f > static_cast<double>(std::numeric_limits<T>::max())))
      return OutOfRange(key, integerName<T>(), j);
    if (f >= 9.3e18 || f <= -9.3e18) return OutOfRange(key, integerName<T>(), j);
    return NotInteger(key, integerName<T>(), j);
  }
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return OutOfRange(key, integerName<T>(), j);
    out = static_cast<T>(v);
    return platform::ok();
  }
  std::int64_t v = j.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
      return OutOfRange(key, integerName<T>(), j);
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      return OutOfRange(key, integerName<T>(), j);
  }
  out = static_cast<T>(v);
  return platform::ok();
}

template <class T>
Result<void> decodeValue(const Json& j, std::string_view key, T& out) {
  if (j.is_null()) return platform::ok();
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return WrongType(key, "boolean", j);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger(j, key, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return WrongType(key, "number", j);
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return WrongType(key, "string", j);
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return WrongType(key, "string", j);
    auto t = Time::Parse(j.get_ref<const std::string&>());
    if (!t) return InvalidValue(key, t.error());
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return WrongType(key, "array", j);
    T list;
    list.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (j[i].is_null() && IsSharedPtr<typename T::value_type>::value) continue;
      typename T::value_type item{};
      if (auto r = decodeValue(j[i], "", item); !r) return NestedIndex(key, i, r.error());
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return WrongType(key, "object", j);
    T map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type item{};
      if (auto r = decodeValue(it.value(), it.key(), item); !r) return Nested(key, r.error());
      map[it.key()] = std::move(item);
    }
    out = std::move(map);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return decodeValue(j, key, *out);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!out) out = std::make_shared<typename T::element_type>();
    return decodeValue(j, key, *out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else {
    if (auto r = fromJson(j, out); !r) {
      Error err = r.error();
      const std::string& text = err.text();
      if (!key.empty() && text.starts_with(kTopWrongType))  // the value itself has the wrong type
        return Error("wrong type for key \"" + std::string(key) + "\": expected " +
                         text.substr(kTopWrongType.size()),
                     Errc::WrongType);
      return Nested(key, err);
    }
  }
  return platform::ok();
}

}  // namespace detail

// Fills a JSON object from a record's fields, in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(Json& j) : j_(j) { j_ = Json::object(); }

  // Always written.
  template <class T>
  ObjectWriter& Put(std::string_view key, const T& v) {
    detail::encodeValue(j_[std::string(key)], v);
    return *this;
  }
  // Left out when empty: "", false, 0, an empty list or map, an absent optional or pointer.
  template <class T>
  ObjectWriter& PutOmitEmpty(std::string_view key, const T& v) {
    if (!detail::isEmpty(v)) Put(key, v);
    return *this;
  }

 private:
  Json& j_;
};

// Reads a record's fields from a JSON object; the first error is kept and later fields are
// skipped, so a record is read with one chain ending in Done().
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) error_ = WrongType("", "object", j);
  }

  template <class T>
  ObjectReader& Get(std::string_view key, T& field) {
    if (error_ || !j_.is_object()) return *this;
    const Json* value = find(key);
    if (!value) return *this;
    if (auto r = detail::decodeValue(*value, key, field); !r) error_ = r.error();
    return *this;
  }

  Result<void> Done() const {
    if (error_) return *error_;
    return platform::ok();
  }

 private:
  // An exact key first, else the first key equal to it without regard to ASCII case, as peers'
  // replies (e.g. "name" for "Name") are read by the usual decoders. The folded keys are indexed
  // once, at the first key that is not there exactly.
  const Json* find(std::string_view key) const {
    if (auto it = j_.find(key); it != j_.end()) return &*it;
    if (!folded_) {
      folded_.emplace();
      for (auto it = j_.begin(); it != j_.end(); ++it) folded_->try_emplace(fold(it.key()), &*it);
    }
    auto it = folded_->find(fold(key));
    return it == folded_->end() ? nullptr : it->second;
  }

  static std::string fold(std::string_view key) {
    std::string out(key);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }

  const Json& j_;
  std::optional<Error> error_;
  mutable std::optional<std::unordered_map<std::string, const Json*>> folded_;
};

// Value conversion for any supported type (records, lists, primitives).
template <class T>
Json ToJson(const T& v) {
  Json j;
  detail::encodeValue(j, v);
  return j;
}

template <class T>
Result<void> FromJson(const Json& j, T& out) {
  return detail::decodeValue(j, "", out);
}

}  // namespace quelt::vadrel::encoding::json
