/*
 * Puts the consumed bytes back in front of the connection, taking over both by move.
 */
#include "quelt/modules/resolver/request_conn.h"

#include "platform/http/prefixed_stream.h"

namespace quelt::resolver {

platform::net::Stream newRequestConnWithBytes(platform::net::Stream conn, std::string consumed) {
  return platform::http::WithPrefix(std::move(consumed), std::move(conn));
}

}  // namespace quelt::resolver
