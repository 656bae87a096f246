// The response writer a chain step answers through: the HTTP server's writer plus what the chain
// needs around a sent response (Close once it is out, the body count for the log, Reset). Steps
// may swap in their own (the inspector's capturing writer); platform handlers take it as is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/http/response_writer.h"

namespace quelt::relay {

inline constexpr std::string_view kCannotHijack = "underlying response writer cannot be hijacked";

class ResponseWriterCloser : public platform::http::ResponseWriter {
 public:
  using platform::http::ResponseWriter::Write;

  // Called by the chain once a step has sent the response.
  virtual boost::asio::awaitable<Result<void>> Close() = 0;
  // Body bytes written so far.
  virtual std::int64_t NumWritten() const = 0;
  virtual void Reset() = 0;

  // Writers that cannot hand over the connection keep this.
  Result<platform::http::Hijacked> Hijack() override { return Error(std::string(kCannotHijack)); }
};

}  // namespace quelt::relay
