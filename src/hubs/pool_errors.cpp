/*
 * Defines the error category and the shared error value for refused data connections.
 */
#include "hubs/pool_errors.h"

#include <string>

namespace quelt::hubs {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "hubs.pool"; }
  std::string message(int) const override { return "could not establish data connection for pool"; }
};

}  // namespace

const std::error_category& PoolCategory() {
  // Error categories compare by address, so there must be one instance; creating it on first use
  // readies it for MaxPoolConnErr.
  static const Category category;
  return category;
}

const Error MaxPoolConnErr("could not establish data connection for pool",
                           make_error_code(PoolErrc::MaxPoolConn));

}  // namespace quelt::hubs
