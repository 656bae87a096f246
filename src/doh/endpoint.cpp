/*
 * Starts from the built-in resolver and lets each variable replace its own field, unless unset or
 * empty.
 */
#include "doh/endpoint.h"

#include <cstdlib>

namespace quelt::doh {

ResolverEndpoint CurrentEndpoint() {
  ResolverEndpoint e{defaultServer, defaultServerName};
  if (const char* v = std::getenv("QUELT_DOH_SERVER"); v && *v) e.address = v;
  if (const char* v = std::getenv("QUELT_DOH_NAME"); v && *v) e.name = v;
  return e;
}

}  // namespace quelt::doh
