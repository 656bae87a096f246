// The one error type of the project: a text as the system words it, an optional machine-checkable
// code, and the chain of causes it wraps, so callers can test for a kind further down the chain.
#pragma once

#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quelt::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  explicit Error(std::error_code code) : text_(code.message()), code_(code) {}

  // A new error with its own text (usually "context: " + cause.text()) that keeps `cause`.
  static Error wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // The common Go-like form "context: cause".
  static Error context(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.text();
    return wrap(std::move(text), std::move(cause));
  }

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one of its causes carries `code`.
  bool is(std::error_code code) const {
    for (const Error* e = this; e; e = e->cause())
      if (e->code_ && e->code_ == code) return true;
    return false;
  }
  // True when this error or one of its causes carries a code of `category`.
  bool isCategory(const std::error_category& category) const {
    for (const Error* e = this; e; e = e->cause())
      if (e->code_ && e->code_.category() == category) return true;
    return false;
  }
  // The first code found along the chain.
  std::error_code firstCode() const {
    for (const Error* e = this; e; e = e->cause())
      if (e->code_) return e->code_;
    return {};
  }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// Thrown by Result::value() on an error; only for programming errors and task boundaries.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return error_.what(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw ErrorException(e);
}

template <class T>
using Result = boost::system::result<T, Error>;

// Result<void> success value: `return ok();`
inline Result<void> ok() {
  return {};
}

// A success value spelled out, for value types an Error can also be made from (strings).
template <class T>
Result<T> okValue(T v) {
  return Result<T>(boost::system::in_place_value, std::move(v));
}

}  // namespace quelt::platform

namespace quelt {
using platform::Error;
using platform::Result;
}  // namespace quelt
