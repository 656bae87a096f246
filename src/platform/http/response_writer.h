// How a handler answers: set headers, WriteHeader(status), Write(bytes). The head goes out lazily
// with the first flush or body bytes beyond a small buffer; a reply whose whole body fits the
// buffer gets a Content-Length, a longer one is sent chunked unless the handler set the length.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/headers.h"
#include "platform/net/stream.h"

namespace quelt::platform::http {

// A connection taken over from the server, with the bytes the server had read but not used.
struct Hijacked {
  net::Stream stream;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header table; changes after the head went out have no effect.
  virtual Fields& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (a first write implies status 200).
  virtual boost::asio::awaitable<Result<std::size_t>> Write(boost::asio::const_buffer data) = 0;
  // Sends the head and every buffered byte now (for streamed answers).
  virtual boost::asio::awaitable<Result<void>> Flush() = 0;
  // Takes the connection over; the server no longer touches it.
  virtual Result<Hijacked> Hijack() = 0;
  // Ends the connection without completing the response (the client sees a cut answer).
  virtual void Abort() = 0;

  boost::asio::awaitable<Result<std::size_t>> Write(std::string_view text) {
    return Write(boost::asio::buffer(text.data(), text.size()));
  }
};

}  // namespace quelt::platform::http
