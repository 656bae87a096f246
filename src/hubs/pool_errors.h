// The error of a data connection that the server refused. Callers tell it from other failures
// by its code, which every copy of MaxPoolConnErr carries.
#pragma once

#include <system_error>

#include "platform/error.h"

namespace quelt::hubs {

enum class PoolErrc { MaxPoolConn = 1 };

const std::error_category& PoolCategory();
inline std::error_code make_error_code(PoolErrc e) {
  return {static_cast<int>(e), PoolCategory()};
}

// "could not establish data connection for pool"
extern const Error MaxPoolConnErr;

inline bool IsMaxPoolConnErr(const Error& e) {
  return e.is(make_error_code(PoolErrc::MaxPoolConn));
}

}  // namespace quelt::hubs

template <>
struct std::is_error_code_enum<quelt::hubs::PoolErrc> : std::true_type {};
