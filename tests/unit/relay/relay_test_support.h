// Helpers for the chain tests: a platform HTTP server whose every request runs one chain (one
// Session per remote address, as a rule's resolver keeps them), scripted steps, and the lines
// that the chain wrote to trace.log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/modules/relay/chain.h"
#include "quelt/modules/trace/trace.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "unit/platform/http_test_support.h"

namespace quelt::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using platform::http::testing::ConnectPipe;
using platform::http::testing::ReadResponse;
using platform::http::testing::ReadToEnd;
using platform::http::testing::Response;
using platform::http::testing::Send;

struct ChainHost {
  Chain chain;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  std::shared_ptr<Session> sessionFor(const std::string& remote) {
    std::lock_guard lock(mutex);
    auto& s = sessions[remote];
    if (!s) s = std::make_shared<Session>(7, "tcp:example.org:80", remote);
    return s;
  }
};

inline std::shared_ptr<ChainHost> HostWith(std::vector<std::shared_ptr<Handler>> steps) {
  auto host = std::make_shared<ChainHost>();
  for (auto& s : steps) host->chain.Add(std::move(s));
  return host;
}

inline std::shared_ptr<platform::http::Server> ChainServer(std::shared_ptr<ChainHost> host) {
  return platform::http::testing::NewServer(
      [host](platform::http::ResponseWriter& w, platform::http::Request& r) -> awaitable<void> {
        co_await host->chain.Serve(host->sessionFor(r.remoteAddr), w, r);
      });
}

// One request through `host`'s chain on a fresh connection.
inline awaitable<Response> Fetch(std::shared_ptr<ChainHost> host, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await platform::http::testing::RoundTrip(ex, ChainServer(std::move(host)),
                                                        std::move(request));
}

inline std::string Get(std::string_view path, std::string_view extraHeaders = {},
                       std::string_view host = "example.org") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(extraHeaders) + "\r\n";
}

// A step that runs a test's function.
class Step final : public Handler {
 public:
  using Fn = std::function<awaitable<Served>(std::shared_ptr<Session>, WriterPtr, RequestPtr)>;
  Step(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  awaitable<Served> Serve(std::shared_ptr<Session> s, WriterPtr w, RequestPtr r) override {
    return fn_(std::move(s), std::move(w), std::move(r));
  }

 private:
  std::string name_;
  Fn fn_;
};

inline std::shared_ptr<Step> Returning(std::string name, ServeResponse response) {
  return std::make_shared<Step>(
      std::move(name),
      [response](std::shared_ptr<Session>, WriterPtr w, RequestPtr r) -> awaitable<Served> {
        co_return Served{response, w, r};
      });
}

inline std::shared_ptr<Step> Answering(std::string name, std::string body) {
  return std::make_shared<Step>(
      std::move(name),
      [body](std::shared_ptr<Session>, WriterPtr w, RequestPtr r) -> awaitable<Served> {
        co_await w->Write(body);
        co_return Served{ResponseSent, w, r};
      });
}

// trace.log at debug level in a folder of its own for the life of the fixture.
class TraceLog {
 public:
  TraceLog() { EXPECT_TRUE(trace::Init(dir_ / "config.json", trace::Debugging)); }
  ~TraceLog() { trace::Reset(); }

  // The lines without their date and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(quelt::testing::ReadAll(dir_ / "trace.log"));
    for (std::string line; std::getline(in, line);)
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }
  std::size_t Count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  quelt::testing::TempDir dir_;
};

}  // namespace quelt::relay::testing
