// The HTTP-01 answer from the store, for the challenge servers and for every HTTP server that
// sees the CA's validation requests.
#include "pellory/acmemanager.h"
#include "pellory/log.h"
#include "pellory/solvers.h"
#include "platform/ascii.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/net/address.h"

namespace quelt::pellory {

namespace {

// Answers a request for a challenge token with the key authentication kept in the store.
// HTTPChallengeHandler puts HandleHTTPChallenge before another handler, which runs whenever it
// returns false. HandleHTTPChallenge filters by method and path prefix, then has answerFromStore
// look under CA and, if different, TestCA. The response is untouched until a record fits, so the
// next handler can still write its own.
constexpr std::string_view kChallengeBasePath = "/.well-known/acme-challenge";

// When the split fails, the host is returned whole, which also serves one without a port.
std::string hostWithoutPort(std::string_view host) {
  auto split = platform::net::SplitHostPort(host);
  if (split) return split->first;
  return std::string(host);
}

// Only missing lets the search go on to the next directory; refused, for a record that cannot be
// read or does not fit the request, ends it.
enum class Lookup { answered, missing, refused };

asio::awaitable<Lookup> answerFromStore(Storage& storage, const std::string& caURL,
                                        const std::string& host, platform::http::ResponseWriter& w,
                                        platform::http::Request& r) {
  std::string key = challengeTokensKey(caURL, host);
  auto loaded = co_await storage.Load(key);
  if (!loaded) {
    if (!IsNotExist(loaded.error()))
      Logf("[ERROR][%s] Opening distributed HTTP challenge token file: %v", host, loaded.error());
    co_return IsNotExist(loaded.error()) ? Lookup::missing : Lookup::refused;
  }
  auto info = decodeChallengeInfo(*loaded);
  if (!info) {
    Logf("[ERROR][%s] Decoding challenge token file %s (corrupted?): %v", host, key, info.error());
    co_return Lookup::refused;
  }
  // A stored Token of abc is served only at /.well-known/acme-challenge/abc; the prefix test in
  // HandleHTTPChallenge is looser.
  std::string expected = std::string(kChallengeBasePath) + "/" + info->Token;
  if (r.path != expected || !platform::AsciiIEquals(host, info->Domain) || r.method != "GET")
    co_return Lookup::refused;
  w.Header().set("Content-Type", "text/plain");
  w.WriteHeader(200);
  co_await w.Write(info->KeyAuth);
  r.close = true;
  Logf("[INFO][%s] Served key authentication (HTTP challenge)", info->Domain);
  co_return Lookup::answered;
}

}  // namespace

asio::awaitable<bool> ACMEManager::HandleHTTPChallenge(platform::http::ResponseWriter& w,
                                                       platform::http::Request& r) {
  if (DisableHTTPChallenge) co_return false;
  auto cfg = config();
  if (!cfg || !cfg->Storage) co_return false;
  // Checked before the store is touched, so ordinary requests cost no read.
  if (r.method != "GET" || !r.path.starts_with(kChallengeBasePath)) co_return false;
  std::string host = hostWithoutPort(r.host.empty() ? std::string(r.header["Host"]) : r.host);
  // During a retry the order runs against the test directory, whose record is stored under
  // that directory's key: look there too, or the order's own challenge goes unanswered.
  std::vector<std::string> dirs{CA};
  if (!TestCA.empty() && TestCA != CA) dirs.push_back(TestCA);
  for (const auto& dir : dirs) {
    auto found = co_await answerFromStore(*cfg->Storage, dir, host, w, r);
    if (found == Lookup::answered) co_return true;
    if (found == Lookup::refused) co_return false;
  }
  co_return false;
}

std::shared_ptr<platform::http::Handler> ACMEManager::HTTPChallengeHandler(
    std::shared_ptr<platform::http::Handler> next) {
  // The lambda below holds the manager and next, so both live as long as the handler. It is a
  // coroutine using its captures, so the handler must outlive each request it serves.
  auto self = shared_from_this();
  return platform::http::MakeHandler(
      [self, next](platform::http::ResponseWriter& w,
                   platform::http::Request& r) -> asio::awaitable<void> {
        if (co_await self->HandleHTTPChallenge(w, r)) co_return;
        co_await next->ServeHTTP(w, r);
      });
}

}  // namespace quelt::pellory
