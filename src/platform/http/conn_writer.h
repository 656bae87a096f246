// The response writer of one server connection: it holds the answer's head and a first piece of
// its body back until they are worth a write, frames the body (length, chunked, or up to the
// close) and tells the keep-alive loop whether the connection may serve another request
// (internal to the server).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/conn_state.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace quelt::platform::http::detail {

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<ConnState> st, Request& req)
      : st_(std::move(st)), req_(req), isHead_(req.method == "HEAD") {}

  Fields& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  boost::asio::awaitable<Result<std::size_t>> Write(boost::asio::const_buffer data) override;
  boost::asio::awaitable<Result<void>> Flush() override;
  Result<Hijacked> Hijack() override;
  void Abort() override;

  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }

  // Completes the response after the handler; true when the connection may serve another one.
  boost::asio::awaitable<bool> finish();

 private:
  // `sniff` is the start of the body, for a Content-Type the handler left unset.
  void sendHead(bool handlerDone, std::string_view sniff);
  // Sends the pending head, the buffered bytes and `data` in one write.
  boost::asio::awaitable<Result<void>> sendBody(boost::asio::const_buffer data);

  std::shared_ptr<ConnState> st_;
  Request& req_;
  bool isHead_;
  Fields header_;
  int status_ = 0;
  bool headSent_ = false;
  std::string head_;
  std::string buffered_;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
};

}  // namespace quelt::platform::http::detail
