// The table of live cookie sessions: finds the session that a request's cookie names, or makes one
// with a new id and the Set-Cookie text for the response, and drops sessions whose life has ended.
// The HTTP layer passes the cookie value in and writes the returned header out.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "vadrel/webapp/session.h"

namespace quelt::vadrel::webapp {

// An optional persistent store of sessions.
class SessionEncoder {
 public:
  virtual ~SessionEncoder() = default;
  virtual void Delete(const Session& session) = 0;
  virtual std::shared_ptr<Session> Load(std::string_view id) = 0;
  virtual Result<void> Save(const Session& session) = 0;
};

struct Options {
  std::string SESSID = "SESSID";  // the cookie's name
  int SessionExpireMin = 1440;    // a session lives this long from its making
  bool SecureSessionCookie = true;
  std::string Domain;  // the cookie's Domain attribute, left out when empty
  std::shared_ptr<SessionEncoder> SessionEnc;
  // At most this many live sessions that hold no log-in, holding at most MaxBytes together;
  // making one more drops the oldest made, so requests without a cookie cannot grow the table
  // without end.
  std::size_t MaxSessions = 20000;
  std::size_t MaxBytes = 16 << 20;
  // The same bounds, kept apart for each scope (a rule), for sessions renewed at a log-in: a
  // flood of cookie-less requests, or of log-ins on another rule, never pushes one of those out.
  std::size_t MaxHeldSessions = 20000;
  std::size_t MaxHeldBytes = 16 << 20;
};

struct Started {
  std::shared_ptr<Session> session;
  std::string setCookie;  // the Set-Cookie value to send; empty when the cookie stands
};

class SessionTable {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit SessionTable(Now now = [] { return Clock::now(); });

  // `cookie` is the value of the request's cookie named Options::SESSID, when it carries one.
  // The cookie is Secure (when the options say so) only for a request that came over TLS: a
  // browser drops a Secure cookie that a plain-HTTP answer sets.
  Started StartSession(std::optional<std::string_view> cookie, bool tls = true);
  // A log-in succeeded: the session's values move to a new session with a new id, which holds a
  // log-in of `scope` from now on, and the old id is dropped, so a cookie planted before the
  // log-in opens nothing.
  Started Renew(Session& session, bool tls = true, std::string_view scope = {});
  // Restarts the session's life from now; the Set-Cookie value that carries the new expiry.
  std::string ResetExpiration(Session& session, bool tls = true);
  // Drops every session whose life has ended.
  void Sweep();

  Options GetOptions() const;
  void SetOptions(Options options);
  std::string CookieName() const;
  std::size_t Size() const;
  // The bytes the sessions hold.
  std::size_t Bytes() const;
  // Back to the state at start: no sessions, default options.
  void Reset();

 private:
  // Sessions that share one bound: ids oldest made first, and the bytes they hold.
  struct Pool {
    std::list<std::string> ages;
    std::shared_ptr<ByteMeter> bytes = std::make_shared<ByteMeter>(0);
  };
  struct Entry {
    std::shared_ptr<Session> session;
    std::optional<std::string> scope;      // renewed at a log-in of this scope
    std::list<std::string>::iterator age;  // its place in its pool
  };
  using Map = std::unordered_map<std::string, Entry>;

  std::string cookieText(const Options& o, const Session& s, Clock::time_point expire,
                         bool tls) const;
  // Under mu_.
  void insert(const std::string& id, std::shared_ptr<Session> session,
              std::optional<std::string> scope);
  Map::iterator erase(Map::iterator it);
  Pool& poolOf(const std::optional<std::string>& scope);

  const Now now_;
  mutable std::mutex mu_;  // guards sessions_, the pools and options_; before a session's lock
  Map sessions_;
  Pool loose_;                                  // sessions holding no log-in
  std::unordered_map<std::string, Pool> held_;  // sessions renewed at a log-in, by scope
  Options options_;
};

// The process-wide table.
SessionTable& Sessions();

// The value of the first cookie called `name` in a Cookie header ("a=1; b=2"), unquoted.
std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string CookieTime(Clock::time_point t);

}  // namespace quelt::vadrel::webapp
