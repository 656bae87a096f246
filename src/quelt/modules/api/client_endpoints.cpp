// The endpoints that tell the server about the client: ping, info and config. Methods are
// compared without regard to case, so a lower-case "get" counts as GET.
#include <mutex>

#include "hubs/api_records.h"
#include "platform/ascii.h"
#include "platform/identity.h"
#include "quelt/configuration.h"
#include "quelt/modules/api/api_resolver.h"
#include "quelt/modules/api/json_io.h"

namespace quelt::api {
namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> APIResolver::ping(http::ResponseWriter& w, http::Request&) {
  hubs::BasicResponse reply;
  reply.Status = true;
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::info(http::ResponseWriter& w, http::Request&) {
  hubs::ClientInfoResponse reply;
  reply.Status = true;
  {
    std::lock_guard lock(configurationMutex());
    const auto& cfg = configuration();
    reply.Version = cfg.Version;
    reply.RuntimeVersion = cfg.RuntimeVersion();
    reply.IsUpdated = cfg.IsUpdated;
  }
  (void)co_await jsonEncode(w, reply);
}

asio::awaitable<void> APIResolver::getConfig(http::ResponseWriter& w, http::Request& r) {
  if (!platform::AsciiIEquals(r.method, "GET")) {
    w.WriteHeader(405);
    co_return;
  }
  Json doc;
  {
    // The rules are shared with the handlers that change them: encode them under the lock.
    std::lock_guard lock(configurationMutex());
    const auto& cfg = configuration();
    hubs::TunConfiguration reply;
    reply.Version = cfg.Version;
    reply.OS = platform::OS;
    reply.Arch = platform::Arch;
    reply.Https = cfg.Https;
    reply.Ports = cfg.Ports;
    reply.PortMaps = cfg.PortMaps;
    doc = vadrel::encoding::json::ToJson(reply);
  }
  (void)co_await jsonEncode(w, doc);
}

}  // namespace quelt::api
