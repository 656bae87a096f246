/*
 * Stores cookies per registrable domain and picks those that belong to a request. SetCookies
 * parses each header and passes it to setOne, which applies the domain, secure, name prefix and
 * expiry rules before it stores, replaces or removes an entry. Cookies looks in one bucket, drops
 * what has expired and returns sorted copies, which CookieHeader joins into one header value. The
 * mutex guards the entries and the sequence counter; setOne relies on its caller to hold it.
 */
#include "platform/http/cookie_jar.h"

#include <libpsl.h>

#include <algorithm>

#include "platform/net/address.h"
#include "platform/net/host_checks.h"

namespace quelt::platform::http {

namespace {

// Browsers' per-cookie size limit (name and value together).
constexpr size_t maxCookieSize = 4096;

struct PslFree {
  void operator()(psl_ctx_t* p) const { psl_free(p); }
};

// The newest of the built-in list and the system's list, loaded once.
const psl_ctx_t* psl() {
  static const std::unique_ptr<psl_ctx_t, PslFree> latest(psl_latest(nullptr));
  // When the newest list can't be loaded, the library's built-in one serves. It is not owned here
  // and is not freed.
  return latest ? latest.get() : psl_builtin();
}

// RFC 6265 5.1.3.
bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  // The dot test keeps "badexample.com" from matching "example.com": the character before the
  // suffix is 'd', while "shop.example.com" has a '.' there. The comparison is exact, so both
  // names must be in the same letter case.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !net::ParseIP(host);
}

// RFC 6265 5.1.4.
bool pathMatch(std::string_view requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // The path is longer than the cookie's here, so the index is in range. "/docs" matches "/docs/a"
  // but not "/docsets". back() needs a non-empty cookie path, which setOne ensures.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// RFC 6265 5.1.4: the directory of the request path.
std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  const auto q = requestPath.find('?');
  if (q != std::string_view::npos) requestPath = requestPath.substr(0, q);
  const auto last = requestPath.rfind('/');
  if (last == 0 || last == std::string_view::npos) return "/";
  // "/a/b" gives "/a", without the closing slash; "/a" has its last slash at 0 and gives "/"
  // above.
  return std::string(requestPath.substr(0, last));
}

// https, and loopback, which browsers treat as a secure context.
bool secureOrigin(const Endpoint& origin) {
  return origin.tls || net::IsLoopbackHost(origin.host);
}

std::string stripQuery(std::string_view path) {
  const auto q = path.find('?');
  std::string p(q == std::string_view::npos ? path : path.substr(0, q));
  if (p.empty() || p.front() != '/') p = "/" + p;
  return p;
}

}  // namespace

bool IsPublicSuffix(const std::string& domain) {
  return psl_is_public_suffix2(psl(), domain.c_str(), PSL_TYPE_ANY) != 0;
}

std::string RegistrableDomain(const std::string& host) {
  // The library returns a pointer into the host string itself, so it is copied and not freed.
  const char* registrable = psl_registrable_domain(psl(), host.c_str());
  return registrable ? std::string(registrable) : std::string();
}

CookieJar::CookieJar(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point CookieJar::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string CookieJar::keyFor(const std::string& host) const {
  if (net::ParseIP(host)) return host;
  std::string registrable = RegistrableDomain(host);
  return registrable.empty() ? host : registrable;
}

bool CookieJar::setOne(const Endpoint& origin, std::string_view path, const SetCookie& c,
                       std::chrono::system_clock::time_point at) {
  if (c.name.size() + c.value.size() > maxCookieSize) return false;
  const std::string& host = origin.host;
  const bool isIP = net::ParseIP(host).has_value();

  // Domain: host-only unless a Domain attribute names the host or one of its parents that is
  // not a public suffix. A public suffix is acceptable only as the host itself (host-only).
  std::string domain = c.domain;
  bool hostOnly = domain.empty();
  if (!domain.empty() && domain.back() == '.') return false;
  if (isIP) {
    if (!domain.empty() && domain != host) return false;
    domain = host;
    hostOnly = true;
  } else if (hostOnly) {
    domain = host;
  } else {
    // "Domain=co.uk" from "shop.co.uk" is refused, since it would reach unrelated sites. From the
    // host "co.uk" itself the cookie is kept, for that host alone.
    if (IsPublicSuffix(domain)) {
      if (domain != host) return false;
      hostOnly = true;
    }
    if (!domainMatch(host, domain)) return false;
  }

  if (c.secure && !secureOrigin(origin)) return false;
  // Name prefixes that servers use to demand stricter handling.
  if (c.name.starts_with("__Secure-") && !(c.secure && secureOrigin(origin))) return false;
  const std::string cookiePath = c.path.empty() ? defaultPath(path) : c.path;
  // hostOnly alone is not enough: it is also true for a Domain attribute that names an address or
  // a public suffix equal to the host, and this prefix allows no Domain attribute.
  if (c.name.starts_with("__Host-") &&
      !(c.secure && secureOrigin(origin) && hostOnly && cookiePath == "/" && c.domain.empty()))
    return false;

  Entry e;
  e.name = c.name;
  e.value = c.value;
  e.domain = domain;
  e.path = cookiePath;
  e.hostOnly = hostOnly;
  e.secure = c.secure;
  bool remove = false;
  // Max-Age wins over Expires when both are present. Either way the life is capped at 400 days, or
  // 34,560,000 seconds, and a time already reached means removal. With neither, the entry is not
  // persistent and does not expire here.
  if (c.maxAge) {
    e.persistent = true;
    if (*c.maxAge <= 0)
      remove = true;
    else
      e.expires = at + std::chrono::seconds(std::min<long long>(*c.maxAge, 400ll * 86400));
  } else if (c.expires) {
    e.persistent = true;
    if (*c.expires <= at)
      remove = true;
    else
      e.expires = std::min(*c.expires, at + std::chrono::hours(400 * 24));
  }

  auto& bucket = entries_[keyFor(host)];
  // hostOnly is not part of the id, so a host-only cookie and one with a Domain naming the same
  // host replace each other.
  const std::string id = e.name + ";" + e.domain + ";" + e.path;
  auto it = bucket.find(id);
  if (remove) {
    if (it != bucket.end()) bucket.erase(it);
    return true;
  }
  // A replaced cookie keeps its number and with it its place in the order that Cookies returns.
  e.seq = it != bucket.end() ? it->second.seq : nextSeq_++;
  bucket[id] = std::move(e);
  return true;
}

void CookieJar::SetCookies(const Endpoint& origin, std::string_view path,
                           std::span<const std::string> setCookieHeaders) {
  // One clock reading and one lock cover the whole reply, so a concurrent request sees either none
  // or all of its changes. Headers that are refused are skipped without a report.
  const auto at = now();
  const std::string p = stripQuery(path);
  std::lock_guard lock(mu_);
  for (const auto& header : setCookieHeaders)
    if (auto c = ParseSetCookie(header)) setOne(origin, p, *c, at);
}

std::vector<Cookie> CookieJar::Cookies(const Endpoint& origin, std::string_view path) {
  const auto at = now();
  const std::string p = stripQuery(path);
  const bool secure = secureOrigin(origin);
  std::vector<const Entry*> selected;
  std::vector<Cookie> out;
  std::lock_guard lock(mu_);
  auto bucketIt = entries_.find(keyFor(origin.host));
  if (bucketIt == entries_.end()) return out;
  auto& bucket = bucketIt->second;
  for (auto it = bucket.begin(); it != bucket.end();) {
    const Entry& e = it->second;
    if (e.persistent && e.expires <= at) {
      it = bucket.erase(it);
      continue;
    }
    const bool hostOk = e.hostOnly ? origin.host == e.domain : domainMatch(origin.host, e.domain);
    // The pointers stay valid while later entries are erased, because a std::map leaves its other
    // nodes in place. They must not outlive the lock.
    if (hostOk && pathMatch(p, e.path) && (!e.secure || secure)) selected.push_back(&e);
    ++it;
  }
  std::sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    // A cookie for "/docs" goes before one for "/"; among equal lengths the lower sequence number
    // goes first.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->seq < b->seq;
  });
  out.reserve(selected.size());
  for (const Entry* e : selected) out.push_back({e->name, e->value});
  if (bucket.empty()) entries_.erase(bucketIt);
  return out;
}

std::string CookieJar::CookieHeader(const Endpoint& origin, std::string_view path) {
  std::string header;
  // Cookies takes the lock itself. Holding mu_ here as well would deadlock, as the mutex is not
  // recursive.
  for (const auto& c : Cookies(origin, path)) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    header += c.value;
  }
  return header;
}

}  // namespace quelt::platform::http
