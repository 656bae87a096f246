// One step of a rule's handler chain. A step may change the request, swap the writer, answer the
// request itself or pass it on; what it returns is what the next step receives. Steps are shared
// by every request of the rule and keep no per-request state of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "quelt/modules/relay/response_writer_closer.h"
#include "quelt/modules/relay/serve_response.h"
#include "quelt/modules/relay/session.h"

namespace quelt::relay {

using WriterPtr = std::shared_ptr<ResponseWriterCloser>;
using RequestPtr = std::shared_ptr<platform::http::Request>;

struct Served {
  ServeResponse response = ResponseFailure;
  WriterPtr writer;
  RequestPtr request;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Name() const = 0;
  // `session` may be null.
  virtual boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                               RequestPtr request) = 0;
};

// A handle on an object the caller keeps alive for the call (the server's request and writer).
template <class T>
std::shared_ptr<T> Borrow(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace quelt::relay
