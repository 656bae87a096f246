// The client's cookie store: keeps what servers set and hands back what belongs to a request,
// with the browsers' rules for domain (Public Suffix List), path, expiry and secure cookies.
// Safe for concurrent use by every task that shares one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/http/cookie.h"
#include "platform/http/url.h"

namespace quelt::platform::http {

struct Cookie {
  std::string name;
  std::string value;
};

class CookieJar {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit CookieJar(Clock clock = nullptr);

  // Stores the cookies of a reply from `origin` (path: the request's path), one header per entry.
  void SetCookies(const Endpoint& origin, std::string_view path,
                  std::span<const std::string> setCookieHeaders);
  // The cookies to send on a request to `origin` and `path`: longest path first, then oldest.
  std::vector<Cookie> Cookies(const Endpoint& origin, std::string_view path);
  // The Cookie header value for that request; empty when there is none.
  std::string CookieHeader(const Endpoint& origin, std::string_view path);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool hostOnly = false;
    bool secure = false;
    bool persistent = false;
    std::chrono::system_clock::time_point expires;
    uint64_t seq = 0;  // creation order, kept when a cookie is replaced
  };
  std::chrono::system_clock::time_point now() const;
  std::string keyFor(const std::string& host) const;
  bool setOne(const Endpoint& origin, std::string_view path, const SetCookie& c,
              std::chrono::system_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  // Registrable domain (or the host itself) -> "name;domain;path" -> cookie.
  std::map<std::string, std::map<std::string, Entry>> entries_;
  uint64_t nextSeq_ = 0;
};

// True when a registrable cookie domain `domain` is a public suffix of the Public Suffix List.
bool IsPublicSuffix(const std::string& domain);

// The registrable domain of `host` by the Public Suffix List ("shop.example.co.uk" gives
// "example.co.uk"); empty for a public suffix itself or an unsplittable name.
std::string RegistrableDomain(const std::string& host);

}  // namespace quelt::platform::http
