/*
 * Builds the JSON layer's errors, each pairing a code that callers can test with a text for
 * people. The builders for single faults set the code and name the key. Nested and NestedIndex
 * then put a location in front as the error passes outward, so the outermost key is read first.
 */
#include "vadrel/encoding/json/errors.h"

#include <string>

#include "platform/format.h"

namespace quelt::vadrel::encoding::json {
namespace {

class JsonCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::Syntax:
        return "invalid JSON";
      case Errc::Truncated:
        return "unexpected end of JSON input";
      case Errc::WrongType:
        return "wrong JSON type";
      case Errc::OutOfRange:
        return "number out of range";
      case Errc::NotInteger:
        return "number is not an integer";
      case Errc::InvalidValue:
        return "invalid value";
    }
    // Reached for a number without an enumerator, such as 0, since a category can be asked about
    // any int.
    return "json error";
  }
};

}  // namespace

const std::error_category& Category() {
  // Error categories are compared by address, so all codes must share this one object. It is built
  // on first use, which C++ makes thread-safe.
  static const JsonCategory category;
  return category;
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error WrongType(std::string_view key, std::string_view want, const Json& got) {
  if (key.empty())
    return Error(platform::Sprintf("%s%s, got %s", kTopWrongType, want, TypeName(got)),
                 Errc::WrongType);
  return Error(
      platform::Sprintf("wrong type for key %q: expected %s, got %s", key, want, TypeName(got)),
      Errc::WrongType);
}

Error OutOfRange(std::string_view key, std::string_view type, const Json& got) {
  return Error(
      platform::Sprintf("number %s out of range for key %q of type %s", got.dump(), key, type),
      Errc::OutOfRange);
}

Error NotInteger(std::string_view key, std::string_view type, const Json& got) {
  return Error(
      platform::Sprintf("number %s is not an integer for key %q of type %s", got.dump(), key, type),
      Errc::NotInteger);
}

Error InvalidValue(std::string_view key, const Error& why) {
  // Only the text of `why` is carried over; its own code gives way to InvalidValue.
  return Error(platform::Sprintf("invalid value for key %q: %s", key, why.text()),
               Errc::InvalidValue);
}

Error Nested(std::string_view key, const Error& inner) {
  // Without a key there is no location to add, so the error passes through unchanged.
  if (key.empty()) return inner;
  return Error::wrap(platform::Sprintf("in %q: %s", key, inner.text()), inner);
}

Error NestedIndex(std::string_view key, std::size_t index, const Error& inner) {
  if (key.empty()) return Error::wrap(platform::Sprintf("in [%d]: %s", index, inner.text()), inner);
  // A string under "port" in the second element of "https" reads: in "https"[1]: wrong type for
  // key "port": expected number, got string. The index counts from 0.
  return Error::wrap(platform::Sprintf("in %q[%d]: %s", key, index, inner.text()), inner);
}

}  // namespace quelt::vadrel::encoding::json
