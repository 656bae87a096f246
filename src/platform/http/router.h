// A small path router for the in-process servers: exact patterns and subtree patterns ending in
// "/", the longest match wins; a request for an unclean path (repeated slashes, "." or "..")
// is redirected 301 to the clean one before any handler runs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/http/handler.h"

namespace quelt::platform::http {

class ServeMux final : public Handler {
 public:
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  std::shared_ptr<Handler> match(const std::string& path, std::string& redirectTo) const;
  std::map<std::string, std::shared_ptr<Handler>> routes_;
};

}  // namespace quelt::platform::http
