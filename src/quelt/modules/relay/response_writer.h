// The chain's writer around the HTTP server's own: everything passes through, body bytes are
// counted for the chain's log line.
#pragma once

#include "quelt/modules/relay/response_writer_closer.h"

namespace quelt::relay {

class ResponseWriter final : public ResponseWriterCloser {
 public:
  // `writer` belongs to the server and outlives the request.
  explicit ResponseWriter(platform::http::ResponseWriter& writer) : writer_(writer) {}

  using ResponseWriterCloser::Write;

  platform::http::Fields& Header() override { return writer_.Header(); }
  void WriteHeader(int status) override { writer_.WriteHeader(status); }
  boost::asio::awaitable<Result<std::size_t>> Write(boost::asio::const_buffer data) override;
  boost::asio::awaitable<Result<void>> Flush() override { return writer_.Flush(); }
  Result<platform::http::Hijacked> Hijack() override { return writer_.Hijack(); }
  void Abort() override { writer_.Abort(); }

  boost::asio::awaitable<Result<void>> Close() override;
  std::int64_t NumWritten() const override { return written_; }
  void Reset() override { written_ = 0; }

 private:
  platform::http::ResponseWriter& writer_;
  std::int64_t written_ = 0;
};

}  // namespace quelt::relay
