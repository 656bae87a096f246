/*
 * Maps session ids to live sessions and bounds how many are held and how many bytes they take.
 * Each entry belongs to one pool, the loose one or that of its log-in scope, and the pool lists
 * its ids by age and owns the meter its sessions count on. Additions go through insert and single
 * removals through erase, which keep map, age list and meter in step. The table's mutex is taken
 * before a session's own, while sessions change their meters without it.
 */
#include "vadrel/webapp/session_table.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "platform/ascii.h"
#include "platform/format.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::vadrel::webapp {
namespace {

constexpr std::size_t initialRoom = 10000;

// An end of life equal to the clock's epoch counts as ended; one equal to `now` does not yet.
bool ended(Clock::time_point expire, Clock::time_point now) {
  return expire == Clock::time_point{} || expire < now;
}

// A Domain that could break out of its attribute is left out rather than sent.
bool safeAttribute(std::string_view v) {
  for (unsigned char c : v)
    if (c <= ' ' || c == ';' || c == 0x7f || c == '"' || c == ',') return false;
  return true;
}

}  // namespace

SessionTable::SessionTable(Now now) : now_(std::move(now)) {
  sessions_.reserve(initialRoom);
}

Started SessionTable::StartSession(std::optional<std::string_view> cookie, bool tls) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (cookie) {
    const std::string id(*cookie);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (!ended(it->second.session->Expiration(), now)) return {it->second.session, {}};
      // The store is told first, since erase may release the last reference to the session.
      if (options_.SessionEnc) options_.SessionEnc->Delete(*it->second.session);
      erase(it);
    } else if (options_.SessionEnc) {
      // A stored session is taken as it is; the sweeper judges its life.
      if (auto loaded = options_.SessionEnc->Load(id)) {
        insert(id, loaded, std::nullopt);
        return {loaded, {}};
      }
    }
  }
  // An id that neither the table nor the store knows is not adopted: the new session gets a random
  // one, so a client cannot choose its id.
  const auto expire = now + std::chrono::minutes(options_.SessionExpireMin);
  auto session = std::make_shared<Session>(crypto::rand::String(128), expire);
  insert(session->ID, session, std::nullopt);
  return {session, cookieText(options_, *session, expire, tls)};
}

Started SessionTable::Renew(Session& old, bool tls, std::string_view scope) {
  std::lock_guard lock(mu_);
  const auto expire = now_() + std::chrono::minutes(options_.SessionExpireMin);
  auto session = std::make_shared<Session>(crypto::rand::String(128), expire);
  // Parameters returns a copy, so moving out of it leaves the old session's values whole for
  // requests that still hold it.
  for (auto& [name, value] : old.Parameters()) session->Set(name, std::move(value));
  // The address check spares an entry that has the same id but is another object. The caller must
  // keep `old` alive itself, as erase drops the table's reference.
  if (auto it = sessions_.find(old.ID); it != sessions_.end() && it->second.session.get() == &old) {
    if (options_.SessionEnc) options_.SessionEnc->Delete(old);
    erase(it);
  }
  insert(session->ID, session, std::string(scope));
  return {session, cookieText(options_, *session, expire, tls)};
}

SessionTable::Pool& SessionTable::poolOf(const std::optional<std::string>& scope) {
  return scope ? held_[*scope] : loose_;
}

void SessionTable::insert(const std::string& id, std::shared_ptr<Session> session,
                          std::optional<std::string> scope) {
  // emplace does not overwrite, so a leftover entry would keep the old session while its id stood
  // twice in the age list.
  if (auto it = sessions_.find(id); it != sessions_.end()) erase(it);
  // References to unordered_map elements survive rehashing, so `pool` stays good through the
  // erasures below.
  Pool& pool = poolOf(scope);
  const std::size_t most =
      std::max<std::size_t>(scope ? options_.MaxHeldSessions : options_.MaxSessions, 1);
  const auto bytes = static_cast<std::int64_t>(scope ? options_.MaxHeldBytes : options_.MaxBytes);
  // Counted before the loop, so the byte check includes the newcomer. With a bound of 20000 and as
  // many held, the oldest goes and the newcomer makes 20000 again. The loop ends at an empty pool,
  // so a newcomer is kept even if it alone passes the byte bound.
  session->CountOn(pool.bytes);
  while (!pool.ages.empty() && (pool.ages.size() >= most || *pool.bytes > bytes))
    erase(sessions_.find(pool.ages.front()));
  pool.ages.push_back(id);
  sessions_.emplace(id, Entry{std::move(session), std::move(scope), std::prev(pool.ages.end())});
}

// The session may live on with a request, so it is taken off the meter here and its later changes
// count nowhere. The pool is updated before the map entry goes, because scope and age are stored
// in that entry.
SessionTable::Map::iterator SessionTable::erase(Map::iterator it) {
  it->second.session->CountOn(nullptr);
  // A pool stays when it empties: there is one per rule at most, and insert holds on to it.
  poolOf(it->second.scope).ages.erase(it->second.age);
  return sessions_.erase(it);
}

std::string SessionTable::ResetExpiration(Session& session, bool tls) {
  // Works on a copy of the options, so mu_ is free again before the session's lock is taken.
  const Options o = GetOptions();
  const auto expire = now_() + std::chrono::minutes(o.SessionExpireMin);
  session.SetExpiration(expire);
  return cookieText(o, session, expire, tls);
}

void SessionTable::Sweep() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (ended(it->second.session->Expiration(), now)) {
      if (options_.SessionEnc) options_.SessionEnc->Delete(*it->second.session);
      it = erase(it);
    } else {
      ++it;
    }
  }
}

std::string SessionTable::cookieText(const Options& o, const Session& s, Clock::time_point expire,
                                     bool tls) const {
  std::string text = o.SESSID + "=" + s.ID + "; Path=/";
  if (!o.Domain.empty() && safeAttribute(o.Domain)) {
    std::string_view d = o.Domain;
    // ".example.com" is sent as "example.com".
    if (d.front() == '.') d.remove_prefix(1);
    text += "; Domain=";
    text += d;
  }
  text += "; Expires=" + CookieTime(expire) + "; HttpOnly";
  if (o.SecureSessionCookie && tls) text += "; Secure";
  return text;
}

Options SessionTable::GetOptions() const {
  std::lock_guard lock(mu_);
  return options_;
}

// Drops nothing by itself: lower bounds take effect at the next insert into a pool, and a new
// lifetime applies to sessions made, renewed or reset afterwards.
void SessionTable::SetOptions(Options options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

std::string SessionTable::CookieName() const {
  std::lock_guard lock(mu_);
  return options_.SESSID;
}

// Includes ended sessions that no request or sweep has removed yet.
std::size_t SessionTable::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t SessionTable::Bytes() const {
  std::lock_guard lock(mu_);
  // Sessions may change their meters during the sum, so it is no exact snapshot; the clamp keeps a
  // negative total from turning into a huge size_t.
  std::int64_t total = *loose_.bytes;
  for (const auto& [scope, pool] : held_) total += *pool.bytes;
  return static_cast<std::size_t>(std::max<std::int64_t>(total, 0));
}

void SessionTable::Reset() {
  std::lock_guard lock(mu_);
  // Requests may still hold these sessions, and the loose pool keeps its meter; detaching brings
  // that meter down and stops later changes from counting on it.
  for (auto& [id, entry] : sessions_) entry.session->CountOn(nullptr);
  sessions_.clear();
  loose_.ages.clear();
  held_.clear();
  options_ = Options{};
}

SessionTable& Sessions() {
  static SessionTable table;
  return table;
}

std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    const auto semi = cookieHeader.find(';');
    std::string_view part = platform::TrimSpace(cookieHeader.substr(0, semi));
    cookieHeader =
        semi == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semi + 1);
    const auto eq = part.find('=');
    // Names are compared exactly, case included.
    if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
    std::string_view value = part.substr(eq + 1);
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The names come from fixed tables, so the text does not depend on the locale; tm_wday counts from
// Sunday as 0, tm_mon from January as 0 and tm_year from 1900.
std::string CookieTime(Clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return platform::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace quelt::vadrel::webapp
