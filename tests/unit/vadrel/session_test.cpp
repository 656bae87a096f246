/*
 * Tests web sessions from the table that holds them up to the handler functions that read and set
 * cookies. Most tests drive a SessionTable with a hand-moved clock: they start a session, move
 * time or fill the table, then present the id again and compare pointers to see whether the
 * session survived. The table separates sessions made by Renew from ordinary ones, and each kind
 * has its own bounds in number and bytes. The last tests use the process-wide table through
 * recorded responses, so their fixture resets it before and after.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <regex>
#include <vector>

#include "platform/http/cookie.h"
#include "vadrel/webapp/http_session.h"
#include "vadrel/webapp/session_table.h"
#include "vadrel/webapp/sweeper.h"

namespace quelt::vadrel::webapp {
namespace {

using namespace std::chrono_literals;

// A table on a clock the test moves.
struct Fixture : ::testing::Test {
  // Any instant well past the epoch will do. It is declared ahead of the table so that it already
  // has a value whenever the table's clock reads it.
  Clock::time_point now = Clock::time_point{} + 20000 * 24h + 123s;
  SessionTable table{[this] { return now; }};
};

using SessionTableTest = Fixture;

TEST_F(SessionTableTest, NewSessionGetsTheCookieOfItsMaking) {
  Options o;
  o.SESSID = "QUELT_SESSION";
  table.SetOptions(o);
  // No value stands for a request without a cookie. A non-empty setCookie in the result is the
  // header the response has to send.
  const Started s = table.StartSession(std::nullopt);
  ASSERT_TRUE(s.session);
  EXPECT_TRUE(std::regex_match(s.session->ID, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(s.session->Expiration(), now + 24h);

  EXPECT_EQ(s.setCookie, "QUELT_SESSION=" + s.session->ID +
                             "; Path=/; Expires=" + CookieTime(now + 24h) + "; HttpOnly; Secure");
  const auto parsed = platform::http::ParseSetCookie(s.setCookie);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "QUELT_SESSION");
  EXPECT_EQ(parsed->path, "/");
  // The cookie date carries whole seconds, so the expected time is cut down to match.
  EXPECT_EQ(parsed->expires, std::chrono::floor<std::chrono::seconds>(now + 24h));
  EXPECT_FALSE(parsed->maxAge);
  EXPECT_TRUE(parsed->secure);
  EXPECT_TRUE(parsed->httpOnly);
}

TEST_F(SessionTableTest, CookieAttributesFollowTheOptions) {
  Options o;
  // The leading dot is dropped when the attribute is written.
  o.Domain = ".example.com";
  o.SecureSessionCookie = false;
  o.SessionExpireMin = 10;
  table.SetOptions(o);
  const Started s = table.StartSession(std::nullopt);
  EXPECT_EQ(s.setCookie, "SESSID=" + s.session->ID + "; Path=/; Domain=example.com; Expires=" +
                             CookieTime(now + 10min) + "; HttpOnly");
  // A semicolon would end the attribute and begin another, so a domain like this is left out and
  // the cookie goes out without one.
  o.Domain = "evil.com; Secure";
  table.SetOptions(o);
  EXPECT_EQ(table.StartSession(std::nullopt).setCookie.find("Domain"), std::string::npos);
}

TEST_F(SessionTableTest, LiveCookieKeepsItsSessionWithoutExtendingIt) {
  const Started first = table.StartSession(std::nullopt);
  first.session->Set("Auth", std::string("true"));
  now += 23h;
  const Started again = table.StartSession(first.session->ID);
  EXPECT_EQ(again.session, first.session);
  // The client already holds the cookie, so nothing is sent again.
  EXPECT_TRUE(again.setCookie.empty());
  EXPECT_EQ(again.session->GetString("Auth"), "true");
  // The end stays 24 hours after the making: the 23 hours that passed are taken off again to get
  // back to that moment.
  EXPECT_EQ(again.session->Expiration(), now - 23h + 24h);
}

TEST_F(SessionTableTest, EndedOrUnknownCookieGetsAFreshSession) {
  const Started first = table.StartSession(std::nullopt);
  // One second past the default life of 24 hours.
  now += 24h + 1s;
  const Started next = table.StartSession(first.session->ID);
  EXPECT_NE(next.session->ID, first.session->ID);
  EXPECT_FALSE(next.setCookie.empty());
  EXPECT_EQ(table.Size(), 1u);  // the ended one is gone

  // An id the table doesn't know is never adopted; the new session gets an id of its own.
  const Started unknown = table.StartSession("feedface");
  EXPECT_NE(unknown.session->ID, "feedface");
  EXPECT_FALSE(unknown.setCookie.empty());
}

TEST_F(SessionTableTest, SweepDropsOnlyEndedSessions) {
  const auto old = table.StartSession(std::nullopt).session;
  now += 12h;
  const auto young = table.StartSession(std::nullopt).session;
  // The first session is now 24 hours and 1 second old, the second 12 hours and 1 second.
  now += 12h + 1s;
  table.Sweep();
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.StartSession(young->ID).session, young);
  // Asking for the swept id makes a new session, so the pointer differs.
  EXPECT_NE(table.StartSession(old->ID).session, old);
}

TEST_F(SessionTableTest, ResetExpirationRestartsTheLifeAndSetsTheCookieAgain) {
  const auto s = table.StartSession(std::nullopt).session;
  now += 20h;
  const std::string cookie = table.ResetExpiration(*s);
  EXPECT_EQ(s->Expiration(), now + 24h);
  EXPECT_NE(cookie.find("Expires=" + CookieTime(now + 24h)), std::string::npos);
  // 43 hours after the making but just 23 after the reset, so the session still lives.
  now += 23h;
  EXPECT_EQ(table.StartSession(s->ID).session, s);
}

TEST_F(SessionTableTest, TableIsBoundedAndDropsTheOldestMade) {
  Options o;
  o.MaxSessions = 3;
  table.SetOptions(o);
  std::vector<std::shared_ptr<Session>> made;
  for (int i = 0; i < 3; ++i) made.push_back(table.StartSession(std::nullopt).session);
  // Using a session does not make it younger.
  EXPECT_EQ(table.StartSession(made[0]->ID).session, made[0]);
  // The table now holds made[1] to made[3]. Each failed lookup below makes a new session and so
  // pushes out the oldest: asking for made[0] evicts made[1], and asking for made[1] evicts
  // made[2], which leaves made[3] in place.
  made.push_back(table.StartSession(std::nullopt).session);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_NE(table.StartSession(made[0]->ID).session, made[0]);  // evicted, so a new one
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_NE(table.StartSession(made[1]->ID).session, made[1]);  // and that evicted the next
  EXPECT_EQ(table.StartSession(made[3]->ID).session, made[3]);
  // Sweeping and replacing keep the age list in step with the table.
  now += 25h;
  table.Sweep();
  EXPECT_EQ(table.Size(), 0u);
  // Ten new sessions against a bound of three would show an age list that still counted the swept
  // ones.
  for (int i = 0; i < 10; ++i) table.StartSession(std::nullopt);
  EXPECT_EQ(table.Size(), 3u);
}

TEST_F(SessionTableTest, LogInSurvivesAFloodOfCookielessRequests) {
  const auto visitor = table.StartSession(std::nullopt).session;
  visitor->Set("Auth@site.test", std::string("false"));
  // Renewing moves the visitor out of the ordinary sessions and into the held ones, which the
  // flood of new sessions can't evict.
  const Started in = table.Renew(*visitor);
  in.session->Set("Auth@site.test", std::string("true"));
  for (int i = 0; i < 50000; ++i) table.StartSession(std::nullopt);
  EXPECT_EQ(table.StartSession(in.session->ID).session, in.session);
  // Both kinds stay within their own bound.
  EXPECT_EQ(table.Size(), Options{}.MaxSessions + 1);

  Options o;
  o.MaxHeldSessions = 2;
  table.SetOptions(o);
  // Three more log-ins against a bound of two keep the newest two, so the earlier one is evicted.
  for (int i = 0; i < 3; ++i) table.Renew(*table.StartSession(std::nullopt).session);
  EXPECT_NE(table.StartSession(in.session->ID).session, in.session);  // the oldest log-in went
}

TEST_F(SessionTableTest, LogInsOfOneRuleNeverPushOutThoseOfAnother) {
  Options o;
  o.MaxHeldSessions = 2;
  table.SetOptions(o);
  // The last argument names the rule a held session is counted under. Calls without it share one
  // default.
  const auto other = table.Renew(*table.StartSession(std::nullopt).session, true, "b.test").session;
  std::vector<std::shared_ptr<Session>> flood;
  // Five log-ins under a bound of two leave the fourth and fifth, at indexes 3 and 4.
  for (int i = 0; i < 5; ++i)
    flood.push_back(table.Renew(*table.StartSession(std::nullopt).session, true, "a.test").session);
  EXPECT_EQ(table.StartSession(other->ID).session, other);
  EXPECT_NE(table.StartSession(flood[2]->ID).session, flood[2]);  // a.test keeps its newest two
  EXPECT_EQ(table.StartSession(flood[3]->ID).session, flood[3]);
  EXPECT_EQ(table.StartSession(flood[4]->ID).session, flood[4]);
}

TEST_F(SessionTableTest, TheTableIsBoundedInBytes) {
  Options o;
  // 262144 bytes in all and 65536 for held sessions. With values of 4000 bytes that is room for at
  // most 65 ordinary sessions, far below any bound by number.
  o.MaxBytes = 256 << 10;
  o.MaxHeldBytes = 64 << 10;
  table.SetOptions(o);
  const std::string big(4000, 'x');
  const auto held = table.Renew(*table.StartSession(std::nullopt).session, true, "a.test").session;
  ASSERT_TRUE(held->Set("Requested-URL@a.test", big));
  for (int i = 0; i < 1000; ++i) table.StartSession(std::nullopt).session->Set("v", big);
  // The newest made are kept, within the bound but for the last one's value.
  EXPECT_LE(table.Bytes(), o.MaxBytes + big.size() + Session(std::string(128, 'a'), now).Bytes() +
                               held->Bytes() + 200);
  // The lower limit catches a table that throws out much more than it has to.
  EXPECT_GE(table.Bytes(), o.MaxBytes / 2);
  EXPECT_LT(table.Size(), 100u);
  EXPECT_EQ(table.StartSession(held->ID).session, held);
  // The byte bound of log-ins is their rule's own.
  for (int i = 0; i < 100; ++i)
    table.Renew(*table.StartSession(std::nullopt).session, true, "a.test").session->Set("v", big);
  EXPECT_NE(table.StartSession(held->ID).session, held);
  // What leaves the table leaves its count.
  now += 25h;
  table.Sweep();
  EXPECT_EQ(table.Size(), 0u);
  // Exactly zero: bytes added by a later Set must be taken off again when the session leaves, or
  // the count would drift upwards.
  EXPECT_EQ(table.Bytes(), 0u);
}

TEST_F(SessionTableTest, RenewMovesTheValuesToANewIdAndDropsTheOld) {
  const auto planted = table.StartSession(std::nullopt).session;
  planted->Set("Requested-URL@site.test", std::string("/inside"));
  now += 1h;
  const Started in = table.Renew(*planted);
  EXPECT_NE(in.session->ID, planted->ID);
  EXPECT_TRUE(std::regex_match(in.session->ID, std::regex("[0-9a-f]{128}")));
  EXPECT_EQ(in.session->GetString("Requested-URL@site.test"), "/inside");
  // The new session gets a full life from the moment of renewal, not the 23 hours the old one had
  // left.
  EXPECT_EQ(in.session->Expiration(), now + 24h);
  EXPECT_NE(in.setCookie.find(in.session->ID), std::string::npos);
  // The old id names nothing any more: its holder gets a fresh, empty session.
  const Started old = table.StartSession(planted->ID);
  EXPECT_NE(old.session, planted);
  EXPECT_NE(old.session, in.session);
  EXPECT_FALSE(old.session->Exists("Requested-URL@site.test"));
  EXPECT_EQ(table.StartSession(in.session->ID).session, in.session);
}

TEST_F(SessionTableTest, CookieIsSecureOnlyOverTls) {
  // The second argument tells whether the request came over TLS. Without TLS the Secure attribute
  // is left off even though the options ask for it by default, and Renew follows the same rule.
  EXPECT_TRUE(table.StartSession(std::nullopt, true).setCookie.ends_with("; HttpOnly; Secure"));
  const Started plain = table.StartSession(std::nullopt, false);
  EXPECT_TRUE(plain.setCookie.ends_with("; HttpOnly")) << plain.setCookie;
  EXPECT_TRUE(table.Renew(*plain.session, false).setCookie.ends_with("; HttpOnly"));
}

// A store that remembers what it was asked.
struct MemoryStore : SessionEncoder {
  std::map<std::string, std::shared_ptr<Session>> saved;
  std::vector<std::string> deleted;
  void Delete(const Session& s) override { deleted.push_back(s.ID); }
  std::shared_ptr<Session> Load(std::string_view id) override {
    auto it = saved.find(std::string(id));
    return it == saved.end() ? nullptr : it->second;
  }
  // Keeps the id and the end time but none of the values, so a session loaded after this comes
  // back empty.
  Result<void> Save(const Session& s) override {
    saved[s.ID] = std::make_shared<Session>(s.ID, s.Expiration());
    return platform::ok();
  }
};

TEST_F(SessionTableTest, StoreLoadsUnknownIdsAndHearsOfEndedOnes) {
  auto store = std::make_shared<MemoryStore>();
  // Placed straight into the store, so the table can learn of it only by asking Load.
  store->saved["abc"] = std::make_shared<Session>("abc", now + 1h);
  Options o;
  o.SessionEnc = store;
  table.SetOptions(o);
  const Started loaded = table.StartSession("abc");
  EXPECT_EQ(loaded.session->ID, "abc");
  // The client sent this id and it turned out to be good, so no cookie is needed.
  EXPECT_TRUE(loaded.setCookie.empty());
  now += 2h;
  table.Sweep();
  // The sweep tells the store once about each session it ends, so the store can drop its own copy.
  EXPECT_EQ(store->deleted, std::vector<std::string>{"abc"});
}

TEST(Session, ValuesOfAnyKindAndTextReads) {
  Session s("id", Clock::now());
  s.Set("Auth", std::string("true"));
  s.Set("otpSetupQR", std::vector<unsigned char>{1, 2, 3});
  EXPECT_EQ(s.GetString("Auth"), "true");
  // A value of another type reads as absent text rather than throwing, unlike std::any_cast with
  // the wrong type.
  EXPECT_EQ(s.GetString("otpSetupQR"), std::nullopt);  // not a text
  EXPECT_TRUE(s.Exists("otpSetupQR"));
  EXPECT_EQ(std::any_cast<std::vector<unsigned char>>(s.Get("otpSetupQR")).size(), 3u);
  s.Erase("Auth");
  // Erasing a key that isn't there does nothing.
  s.Erase("missing");
  EXPECT_FALSE(s.Exists("Auth"));
  EXPECT_FALSE(s.Get("Auth").has_value());
  s.Clear();
  EXPECT_FALSE(s.Exists("otpSetupQR"));
}

TEST(Session, HoldsABoundedNumberOfBytes) {
  Session s("id", Clock::now());
  // A session with no values may already count some bytes, so later checks are relative to this.
  const std::size_t empty = s.Bytes();
  EXPECT_TRUE(s.Set("a", std::string(10000, 'a')));
  EXPECT_GE(s.Bytes(), empty + 10000);
  // Past the bound a value is not kept, and the one it would replace stays.
  EXPECT_FALSE(s.Set("b", std::string(Session::MaxBytes, 'b')));
  EXPECT_FALSE(s.Exists("b"));
  EXPECT_FALSE(s.Set("a", std::string(Session::MaxBytes, 'a')));
  EXPECT_EQ(s.GetString("a")->size(), 10000u);
  EXPECT_TRUE(s.Set("a", std::string("small")));
  s.Erase("a");
  // Replacing and erasing give back exactly what was counted, and refused values left no trace in
  // the sum.
  EXPECT_EQ(s.Bytes(), empty);
}

TEST(CookieValue, FindsTheFirstCookieOfTheName) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  // The name must match whole and in its exact case, the first match wins, a missing blank after
  // the semicolon is accepted and surrounding quotes are taken off. A piece without an equals sign
  // is passed over.
  const Case cases[] = {
      {"QUELT_SESSION=abc", "abc"},
      {"a=1; QUELT_SESSION=abc; QUELT_SESSION=def", "abc"},
      {"a=1;QUELT_SESSION=\"abc\"", "abc"},
      {"quelt_session=abc", std::nullopt},
      {"XQUELT_SESSION=abc; b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, "QUELT_SESSION"), c.want) << c.header;
}

TEST(CookieTime, WritesTheHttpDate) {
  EXPECT_EQ(CookieTime(Clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST_F(SessionTableTest, SweeperRunsOnItsTimerUntilStopped) {
  boost::asio::io_context io;
  table.StartSession(std::nullopt);
  now += 25h;
  // Two clocks are at work: the sweeper wakes every 5 ms of real time, while the table judges age
  // by the moved clock, on which the session is already 25 hours old.
  auto sweeper = Sweeper::Start(io.get_executor(), table, 5ms);
  io.run_for(100ms);
  EXPECT_EQ(table.Size(), 0u);

  table.StartSession(std::nullopt);
  now += 25h;
  sweeper->Stop();
  // An io_context that has stopped runs nothing until it is restarted.
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(io.stopped());  // the task ended
  // This session has ended too, so its being still there shows that no sweep ran after Stop.
  EXPECT_EQ(table.Size(), 1u);
}

// Collects the head a handler sets; nothing goes on a wire.
struct RecordingWriter : platform::http::ResponseWriter {
  platform::http::Fields fields;
  platform::http::Fields& Header() override { return fields; }
  void WriteHeader(int) override {}
  // Finishes at once and reports every byte as written, so a handler awaiting it goes on as after
  // a full write.
  boost::asio::awaitable<Result<std::size_t>> Write(boost::asio::const_buffer b) override {
    co_return b.size();
  }
  boost::asio::awaitable<Result<void>> Flush() override { co_return platform::ok(); }
  Result<platform::http::Hijacked> Hijack() override { return Error("not supported"); }
  void Abort() override {}
};

// The process-wide table with the client's cookie name, back to its defaults after.
struct HttpSession : ::testing::Test {
  void SetUp() override {
    // Other tests in the process may have used the shared table, so it is emptied before as well
    // as after.
    Sessions().Reset();
    Options o;
    o.SESSID = "QUELT_SESSION";
    Sessions().SetOptions(o);
  }
  void TearDown() override { Sessions().Reset(); }
};

TEST_F(HttpSession, RequestCookieFindsItsSessionOnTheSharedTable) {
  platform::http::Request first;
  RecordingWriter w1;
  const auto s = StartSession(&w1, &first);
  ASSERT_TRUE(s);
  const auto setCookie = std::string(w1.fields[boost::beast::http::field::set_cookie]);
  EXPECT_TRUE(setCookie.starts_with("QUELT_SESSION=" + s->ID + "; Path=/; Expires=")) << setCookie;

  platform::http::Request again;
  // insert adds a second Cookie line where set would replace the first, so the lookup has to go
  // through both lines to find the session.
  again.header.insert(boost::beast::http::field::cookie, "other=1");
  again.header.insert(boost::beast::http::field::cookie, "QUELT_SESSION=" + s->ID);
  RecordingWriter w2;
  EXPECT_EQ(StartSession(&w2, &again), s);
  // A live session leaves the response without a Set-Cookie line.
  EXPECT_EQ(w2.fields.count(boost::beast::http::field::set_cookie), 0u);

  ResetExpiration(*s, w2);
  EXPECT_EQ(w2.fields.count(boost::beast::http::field::set_cookie), 1u);
  // With no writer or no request there is nothing to work on, and the result is a null session.
  EXPECT_FALSE(StartSession(nullptr, &again));
  EXPECT_FALSE(StartSession(&w2, nullptr));
}

// Collects each header line of the given name in the order it was inserted. The values are copied
// into strings because the fields hand out views into their own storage.
std::vector<std::string> valuesOf(const platform::http::Fields& fields,
                                  boost::beast::http::field name) {
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) out.emplace_back(it->value());
  return out;
}

TEST_F(HttpSession, RenewReplacesTheCookieTheResponseWasToSet) {
  platform::http::Request r;
  // An engaged tls state marks the request as having come over TLS, which gives the cookie its
  // Secure attribute.
  r.tls = platform::http::TlsState{};
  RecordingWriter w;
  // A cookie set by someone else must outlast the replacement.
  w.fields.insert(boost::beast::http::field::set_cookie, "other=1");
  const auto s = StartSession(&w, &r);
  // StartSession has already put a cookie for the old id on this response. Sent along with the new
  // one it would leave the client with two values for one name, so RenewSession takes it off
  // first.
  const auto fresh = RenewSession(w, r, *s);
  ASSERT_NE(fresh, s);
  const auto cookies = valuesOf(w.fields, boost::beast::http::field::set_cookie);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "other=1");
  EXPECT_TRUE(cookies[1].starts_with("QUELT_SESSION=" + fresh->ID + ";")) << cookies[1];
  EXPECT_TRUE(cookies[1].ends_with("; Secure")) << cookies[1];
}

TEST(StripCookie, TakesOutOnlyThatCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> want;
  };
  // Repeated cookies of the name all go, and a header line left with nothing in it disappears
  // instead of staying empty. Names that differ in a prefix or in case are kept.
  const Case cases[] = {
      {{"a=1; QUELT_SESSION=abc; b=2"}, {"a=1; b=2"}},
      {{"QUELT_SESSION=abc"}, {}},
      {{"a=1", "QUELT_SESSION=x;QUELT_SESSION=y"}, {"a=1"}},
      {{"XQUELT_SESSION=1; quelt_session=2"}, {"XQUELT_SESSION=1; quelt_session=2"}},
      {{"a=1;  b=2"}, {"a=1;  b=2"}},  // untouched when it holds none
  };
  for (const auto& c : cases) {
    platform::http::Fields header;
    for (const auto& h : c.headers) header.insert(boost::beast::http::field::cookie, h);
    // The same text under another header name shows that only Cookie lines are edited.
    header.insert("X-Other", "QUELT_SESSION=keep");
    StripCookie(header, "QUELT_SESSION");
    const auto got = valuesOf(header, boost::beast::http::field::cookie);
    EXPECT_EQ(got, c.want) << c.headers[0];
    EXPECT_EQ(header["X-Other"], "QUELT_SESSION=keep");
  }
}

}  // namespace
}  // namespace quelt::vadrel::webapp
