/*
 * Provides bodies that are served from memory, optionally followed by another body, and a loop
 * that collects any body into a string. They share one convention: a read of 0 bytes means the
 * end, so chained bodies need no other signal.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace quelt::platform::http {
namespace {

class MemoryBody final : public Body {
 public:
  MemoryBody(std::string data, std::shared_ptr<Body> rest)
      : data_(std::move(data)), rest_(std::move(rest)) {}

  boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer buffer) override {
    if (offset_ < data_.size()) {
      // `buffer` must not be empty, or n would be 0 and look like the end.
      std::size_t n = std::min(buffer.size(), data_.size() - offset_);
      std::memcpy(buffer.data(), data_.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    if (!rest_) co_return std::size_t{0};
    co_return co_await rest_->Read(buffer);
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
  std::shared_ptr<Body> rest_;
};

class NoBody final : public Body {
 public:
  boost::asio::awaitable<Result<std::size_t>> Read(boost::asio::mutable_buffer) override {
    co_return std::size_t{0};
  }
};

}  // namespace

std::shared_ptr<Body> EmptyBody() {
  // Stateless and never freed: every request without a body shares it, with no count to keep.
  static NoBody empty;
  // The aliasing constructor with an empty owner gives a pointer that owns nothing, so copies
  // touch no reference count.
  return std::shared_ptr<Body>(std::shared_ptr<Body>(), &empty);
}

std::shared_ptr<Body> StringBody(std::string data) {
  return std::make_shared<MemoryBody>(std::move(data), nullptr);
}

std::shared_ptr<Body> PrefixedBody(std::string prefix, std::shared_ptr<Body> rest) {
  return std::make_shared<MemoryBody>(std::move(prefix), std::move(rest));
}

boost::asio::awaitable<Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await body.Read(boost::asio::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return Result<std::string>(boost::system::in_place_value, std::move(out));
    // Checked before appending, so `out` never exceeds the limit; a body of exactly `limit` bytes
    // passes.
    if (out.size() + *n > limit) co_return Error("http: body too large");
    out.append(buf, *n);
  }
}

}  // namespace quelt::platform::http
