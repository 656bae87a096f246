/*
 * Drives chains of access steps with raw HTTP requests, as a browser would: password page or basic
 * authentication, two-factor set-up and passcode, and ACME challenges, with a fixed answer at the
 * end of the chain. Browser carries the session cookie from one request to the next, and tests use
 * that cookie to look into the server-side session. Where a password step comes first, a browser
 * must pass it before it meets the two-factor step. The two-factor tests also rely on the global
 * configuration and a temporary config.json, because a confirmed secret has to reach both.
 */
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <regex>
#include <thread>

#include "platform/http/handler.h"
#include "platform/totp/totp.h"
#include "quelt/configuration.h"
#include "quelt/modules/relay/access.h"
#include "quelt/modules/relay/acme_challenger.h"
#include "quelt/modules/relay/auth_redirect.h"
#include "quelt/modules/relay/two_factor_redirect.h"
#include "relay_test_support.h"
#include "support/run_async.h"
#include "vadrel/password/password.h"
#include "vadrel/webapp/session_table.h"

namespace quelt::relay {
namespace {

using namespace testing;
using quelt::testing::RunAsync;
namespace http = beast::http;

// The space and the two-byte UTF-8 letter mean the password has to be percent-encoded in a form,
// which formValue does.
const std::string kPassword = "s3cret p\xc3\xa4ss";
// Must stay below kPassword: objects in one file are initialised in order of definition, and
// hashing needs the finished string.
const std::string kPasswordHash = vadrel::password::Hash(kPassword, 1000).text;

std::shared_ptr<AuthRedirect> passwordStep(std::string domain = "site.test") {
  return std::make_shared<AuthRedirect>(domain, PageLook{domain, {}, {}}, kPasswordHash, "");
}

// A browser of one site: keeps the session cookie between requests.
struct Browser {
  std::shared_ptr<ChainHost> host;
  std::string domain = "site.test";
  std::string cookie{};

  // The extra text goes in among the headers as it is, so it must consist of whole lines, each
  // ending in CRLF. The latest session cookie is sent along and replaced if the response sets a
  // new one.
  awaitable<Response> send(std::string method, std::string target, std::string body = {},
                           std::string extra = {}) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + domain + "\r\n" + extra;
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    // A POST gets its form headers even with an empty body, so it says Content-Length: 0. The
    // method is compared in two spellings because one test sends it in lower case.
    if (!body.empty() || method == "POST" || method == "post")
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    auto res = co_await Fetch(host, request);
    // A response may carry several Set-Cookie fields, so all are looked at. Only the part before
    // the first semicolon is kept: "QUELT_SESSION=ab; Path=/" becomes "QUELT_SESSION=ab".
    for (auto [it, end] = res.equal_range(http::field::set_cookie); it != end; ++it) {
      const std::string_view v = it->value();
      if (v.starts_with("QUELT_SESSION=")) cookie = std::string(v.substr(0, v.find(';')));
    }
    co_return res;
  }
  awaitable<Response> get(std::string target) { return send("GET", std::move(target)); }
  awaitable<Response> post(std::string target, std::string body) {
    return send("POST", std::move(target), std::move(body));
  }
  // The session this browser's cookie names.
  std::shared_ptr<vadrel::webapp::Session> session() const {
    // Call this only after a response has set the cookie. Without one, find returns npos, adding 1
    // wraps to 0, and an empty id is passed on.
    return vadrel::webapp::Sessions().StartSession(cookie.substr(cookie.find('=') + 1)).session;
  }
};

// Percent-encodes every byte that is not a letter or digit, so a space becomes %20 and the byte C3
// becomes %C3. The loop variable is unsigned because isalnum is undefined for negative values, and
// a sign-extended byte would not fit the two hex digits.
std::string formValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Room for the percent sign, two digits and the terminating zero.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}

TEST(AccessSession, RedirectTargetsStayOnTheSite) {
  // Browsers read a Location that starts with two slashes, or a slash and a backslash, as another
  // host, so such a start is reduced to one slash. Dot segments are resolved first and cannot
  // climb above the root. Anything that does not begin with a slash becomes "/". The query is left
  // as it is: "/a/../../x?//y" gives "/x?//y".
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"/private?x=1", "/private?x=1"},
      {"/a/b/", "/a/b/"},
      {"", "/"},
      {"//evil.test/x", "/evil.test/x"},
      {"/\\evil.test", "/evil.test"},
      {"/./\\evil.test", "/evil.test"},
      {"/.//evil.test/", "/evil.test/"},
      {"http://evil.test/", "/"},
      {"*", "/"},
      {"/a/../../x?//y", "/x?//y"},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSiteTarget(c.url), c.want) << c.url;
}

TEST(AccessSession, ClientsAreCountedByAddressAndIPv6AddressesByTheir64) {
  // An IPv6 client commonly controls a whole /64, so only the first four groups count:
  // 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd are one client, while 2001:db8:1:3::1 is
  // another. An IPv4 address mapped into IPv6 counts as plain IPv4. The port is dropped.
  struct Case {
    const char* remote;
    std::optional<std::string> want;
  } cases[] = {
      {"203.0.113.7:4000", "203.0.113.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:4000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},
      {"[::ffff:198.51.100.9]:80", "198.51.100.9"},
      {"250.0.0.1:40123", std::nullopt},  // the flow carried no address
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::http::Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(ClientPrefix(r), c.want) << c.remote;
  }
}

TEST(AuthRedirect, PasswordLogInReturnsToTheRequestedPage) {
  TraceLog log;
  auto host = HostWith({passwordStep(), Answering("site", "private page")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser b{host};
    auto first = co_await b.get("/private?x=1");
    // The password page replaces the private one under the same address with a 200, not a redirect
    // or a 401.
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_NE(first.body().find("This website is password protected."), std::string::npos);
    EXPECT_NE(first.body().find("<title>Authenticate</title>"), std::string::npos);
    EXPECT_NE(first.body().find("name=\"password\""), std::string::npos);
    EXPECT_EQ(first.body().find("http"), std::string::npos) << "no outside resource";
    const std::string setCookie(first[http::field::set_cookie]);
    // Plain HTTP here: a browser would drop a Secure cookie from it.
    EXPECT_TRUE(std::regex_search(setCookie, std::regex("^QUELT_SESSION=[0-9a-f]{128}; Path=/; "
                                                        "Expires=[^;]+; HttpOnly$")))
        << setCookie;

    // A wrong, empty, malformed or oversized password shows the page again.
    for (const std::string& body : std::vector<std::string>{
             "password=wrong", "", "password=%zz", "password=" + std::string(1 << 20, 'a')}) {
      // The last body is over 1 MiB and must end like a wrong password, not as a broken connection
      // or a server error.
      auto again = co_await b.post("/auth", body);
      EXPECT_EQ(again.result_int(), 200);
      EXPECT_NE(again.body().find("password protected"), std::string::npos);
    }
    // Path and method in any letter case; back to the first refused page.
    // (A lower-case method carries no form body, as with any standard server; the query does.)
    auto in = co_await b.send("post", "/AUTH?password=" + formValue(kPassword));
    EXPECT_EQ(in.result_int(), 302);
    // The four failed posts to /auth in between have not replaced the page remembered from the
    // first GET.
    EXPECT_EQ(in[http::field::location], "/private?x=1");
    auto page = co_await b.get("/private?x=1");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page.body(), "private page");
    // The remembered address is used once and then removed from the session.
    EXPECT_EQ(b.session()->GetString(RuleValue("site.test", "Requested-URL")), std::nullopt);
  });
  // One warning for each of the four bad bodies; the first GET, which sent no password, is not
  // counted as a failure.
  EXPECT_EQ(log.Count("[WARN] failed authorization for domain 'site.test'"), 4u);
  EXPECT_EQ(log.Count("authentication failed"), 4u);
  EXPECT_EQ(log.Count("[INFO] [auth-redirect] "), 1u);
  EXPECT_EQ(log.Count("p\xc3\xa4ss"), 0u) << "the password is never logged";
}

TEST(AuthRedirect, LogInOpensOnlyTheRuleItWasMadeOn) {
  auto a = HostWith({passwordStep("a.test"), Answering("site", "a")});
  auto b = HostWith({passwordStep("b.test"), Answering("site", "b")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser onA{a, "a.test"};
    co_await onA.get("/");
    auto in = co_await onA.post("/auth", "password=" + formValue(kPassword));
    EXPECT_EQ(in.result_int(), 302);
    EXPECT_EQ(in[http::field::location], "/");
    EXPECT_EQ((co_await onA.get("/")).body(), "a");

    Browser onB{b, "b.test", onA.cookie};  // the same cookie carried to the other rule
    // The session is the same, but being logged in is tied to the rule's domain, so b.test still
    // asks for the password.
    auto refused = co_await onB.get("/");
    EXPECT_EQ(refused.result_int(), 200);
    EXPECT_NE(refused.body().find("password protected"), std::string::npos);
  });
}

TEST(AuthRedirect, OnlyAShortWayBackIsKept) {
  auto host = HostWith({passwordStep(), Answering("site", "x")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    // Tries the limit itself, one byte more, and far more. The leading slash counts, hence size -
    // 1 letters after it.
    for (const std::size_t size : {MaxRequestedURL, MaxRequestedURL + 1, std::size_t{60000}}) {
      // A new browser for each size, so an address kept in an earlier round cannot be mistaken for
      // this one's.
      Browser b{host};
      const std::string path = "/" + std::string(size - 1, 'a');
      // An overlong address is still answered with the password page; it is only not remembered.
      EXPECT_EQ((co_await b.get(path)).result_int(), 200);
      const auto kept = b.session()->GetString(RuleValue("site.test", "Requested-URL"));
      if (size <= MaxRequestedURL)
        EXPECT_EQ(kept, path);
      else
        EXPECT_EQ(kept, std::nullopt) << size;
      // Holds for the 60000-byte request too, so a visitor who has not logged in cannot fill
      // session memory with long addresses.
      EXPECT_LT(b.session()->Bytes(), 6000u);
    }
  });
}

TEST(AuthRedirect, OnlyASameSitePathIsReturnedTo) {
  auto host = HostWith({passwordStep(), Answering("site", "x")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser b{host};
    // Sent back unchanged in a Location header, this target would take the browser to the host
    // evil.test.
    co_await b.get("//evil.test/phish");
    auto in = co_await b.post("/auth", "password=" + formValue(kPassword));
    EXPECT_EQ(in.result_int(), 302);
    EXPECT_EQ(in[http::field::location], "/evil.test/phish");
  });
}

TEST(AuthRedirect, BasicAuthentication) {
  TraceLog log;
  // The hash covers name and password as one string, so a wrong user name fails just as a wrong
  // password does.
  const std::string hash = vadrel::password::Hash("user:pass", 1000).text;
  auto step = std::make_shared<AuthRedirect>("site.test", PageLook{"site.test", {}, {}}, "", hash);
  auto host = HostWith({step, Answering("site", "open")});
  const std::string realm = "Basic realm=\"site.test\" , charset=\"UTF-8\"";
  // The scheme name is accepted in any letter case, but the credentials are compared exactly.
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Basic dXNlcjpwYXNz\r\n", 200},  // user:pass
      {"Authorization: BASIC dXNlcjpwYXNz\r\n", 200},
      {"Authorization: Basic dXNlcjpQYXNz\r\n", 401},  // user:Pass
      {"Authorization: Basic dXNlcg==\r\n", 401},      // no colon
      {"Authorization: Basic %%%\r\n", 401},
      {"Authorization: Bearer dXNlcjpwYXNz\r\n", 401},
  };
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    for (const auto& c : cases) {
      Browser b{host};
      auto res = co_await b.send("GET", "/x", "", c.header);
      EXPECT_EQ(res.result_int(), c.status) << c.header;
      // The challenge header is expected on the accepted requests as well as the refused ones.
      EXPECT_EQ(res[http::field::www_authenticate], realm) << c.header;
      EXPECT_EQ(res.body(), c.status == 200 ? "open" : "") << c.header;
      // Nothing to remember between requests: no session is made for them.
      EXPECT_EQ(res.count(http::field::set_cookie), 0u) << c.header;
    }
    // The log-in page is not offered to a basic-authentication rule.
    Browser b{host};
    // %3A is the colon, so these are the right credentials sent in the wrong way.
    auto post = co_await b.post("/auth", "password=user%3Apass");
    EXPECT_EQ(post.result_int(), 401);
  });
  // Six requests get a 401 here, five from the table and the post, yet only one warning is
  // expected: not every refusal counts as a failed log-in.
  EXPECT_EQ(log.Count("[WARN] failed HTTP basic-auth for domain 'site.test'"), 1u);
}

// Puts one rule for site.test into the global configuration, with its file in a temporary
// directory. The steps in the tests name the same domain, which is how a confirmed secret finds
// the rule it belongs to.
struct TwoFactorTest : ::testing::Test {
  TraceLog log;
  quelt::testing::TempDir dir;
  void SetUp() override {
    resetConfiguration();
    auto& c = configuration();
    c.ConfigPath = (dir / "config.json").string();
    c.DirPath = dir.path().string();
    auto rule = std::make_shared<hubs::HttpService>();
    rule->Domain = "site.test";
    rule->Password = kPasswordHash;
    rule->Requires2FA = true;
    c.Https = {rule};
  }
  void TearDown() override { resetConfiguration(); }

  // The save runs on the blocking pool after the answer; waits a little for it.
  std::string storedOtp() const {
    // Waits at most about 5 seconds, 500 rounds of 10 ms, then returns an empty string. It blocks
    // the calling thread, so the tests call it once RunAsync has returned.
    for (int i = 0; i < 500; ++i) {
      if (auto otp = readOtp(); !otp.empty()) return otp;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  std::string readOtp() const {
    auto text = quelt::testing::ReadAll(dir / "config.json");
    // The last argument turns parse exceptions off, so text that is not yet whole JSON counts as
    // no secret and is read again in the next round.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return {};
    return json["https"][0].value("otp", "");
  }
};

// Passes the password step and leaves the session logged in. The GET has to come first, because it
// makes the step remember the target; the target must be one that is kept unchanged, as the
// Location is compared with it.
awaitable<void> logIn(Browser& b, std::string target) {
  co_await b.get(target);
  auto in = co_await b.post("/auth", "password=" + formValue(kPassword));
  EXPECT_EQ(in[http::field::location], target);
}

std::string codeNow(const std::string& secret) {
  return platform::totp::GenerateCode(secret, platform::totp::Clock::now());
}

// The code of the next period, still accepted now: a code already used is not accepted again.
std::string codeNext(const std::string& secret) {
  return platform::totp::GenerateCode(
      secret, platform::totp::Clock::now() + std::chrono::seconds(platform::totp::Period));
}

TEST_F(TwoFactorTest, FirstSetUpStoresTheSecretAndLaterVisitsAskForThePasscode) {
  // Held here as well as in the chain, so its secret can be read after the run.
  auto twoFactor =
      std::make_shared<TwoFactorRedirect>(PageLook{"My Site", {}, {}}, "site.test", "");
  auto host = HostWith({passwordStep(), twoFactor, Answering("site", "private page")});
  std::string secret;
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser b{host};
    co_await logIn(b, "/private?x=1");
    auto toSetup = co_await b.get("/private?x=1");
    EXPECT_EQ(toSetup.result_int(), 302);
    EXPECT_EQ(toSetup[http::field::location], "/two-factor/setup");
    // Until a secret exists the passcode page has nothing to check against, so it leads to the
    // set-up.
    EXPECT_EQ((co_await b.get("/two-factor/otp"))[http::field::location], "/two-factor/setup");
    // Browsers ask for the icon by themselves. This request must not become the page to return to,
    // and the set-up below still ends at /private?x=1.
    auto favicon = co_await b.get("/favicon.ico");
    EXPECT_EQ(favicon.result_int(), 404);
    EXPECT_EQ(favicon[http::field::location], "/");

    auto page = co_await b.get("/two-factor/setup");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(page.body().find("<h2>Setup Two-Factor Authentication</h2>"), std::string::npos);
    EXPECT_NE(page.body().find("<h1>My Site</h1>"), std::string::npos);
    EXPECT_NE(page.body().find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    // The new key waits in the session until a code proves the user has it. any_cast throws if the
    // value is absent or of another type, so a missing key cannot pass unnoticed.
    auto key =
        std::any_cast<platform::totp::Key>(b.session()->Get(RuleValue("site.test", "otpSetupKey")));
    EXPECT_EQ(key.Issuer, "Ferrovane-Client");
    EXPECT_EQ(key.Account, "site.test");

    // A wrong code, or a form that does not parse, starts the set-up over.
    for (std::string body : {"otp=000000x", "otp=%zz"}) {
      auto wrong = co_await b.post("/two-factor/setup", body);
      EXPECT_EQ(wrong.result_int(), 302);
      EXPECT_EQ(wrong[http::field::location], "/two-factor/setup");
    }
    // A plus sign in a form means a space, so this also shows that blanks around the code are
    // ignored. The key read before the two failed attempts is still the valid one.
    auto done = co_await b.post("/two-factor/setup", "otp=+" + codeNow(key.Secret) + "+");
    EXPECT_EQ(done.result_int(), 302);
    EXPECT_EQ(done[http::field::location], "/private?x=1");
    EXPECT_EQ((co_await b.get("/private?x=1")).body(), "private page");
    secret = key.Secret;
    // Once confirmed, the pending key no longer stays in the session.
    EXPECT_FALSE(b.session()->Exists(RuleValue("site.test", "otpSetupKey")));

    // Another browser: the set-up page is gone, the passcode page asks for the code.
    Browser other{host};
    co_await logIn(other, "/docs");
    EXPECT_EQ((co_await other.get("/docs"))[http::field::location], "/two-factor/otp");
    EXPECT_EQ((co_await other.get("/two-factor/setup"))[http::field::location], "/two-factor/otp");
    auto ask = co_await other.get("/two-factor/otp");
    EXPECT_EQ(ask.result_int(), 200);
    EXPECT_NE(ask.body().find("Input Two-Factor One-time Passcode"), std::string::npos);
    // Methods the page does not handle get a 404 that still names the page in Location.
    auto put = co_await other.send("PUT", "/two-factor/otp");
    EXPECT_EQ(put.result_int(), 404);
    EXPECT_EQ(put[http::field::location], "/two-factor/otp");
    auto wrong = co_await other.post("/two-factor/otp", "otp=123");
    // A wrong passcode shows the page again directly, whereas a wrong code at set-up redirects.
    EXPECT_EQ(wrong.result_int(), 200);
    // The set-up already used up the current code, and that counts for other browsers too, so the
    // next period's code is needed.
    auto in = co_await other.post("/two-factor/otp", "otp=" + codeNext(secret));
    EXPECT_EQ(in.result_int(), 302);
    EXPECT_EQ(in[http::field::location], "/docs");
    EXPECT_EQ((co_await other.get("/docs")).body(), "private page");
  });
  // The secret must arrive in three places: the running step, the saved file and the rule in
  // memory. storedOtp waits for the save before the rule is looked at.
  EXPECT_EQ(twoFactor->Secret(), secret);
  EXPECT_EQ(storedOtp(), secret);
  EXPECT_EQ(configuration().Https[0]->OTP, secret);
  // Of the three bad codes, two were sent to the set-up page and one to the passcode page, but
  // this warning is expected only once.
  EXPECT_EQ(log.Count("[WARN] could not validate the passcode from the user"), 1u);
  EXPECT_EQ(log.Count(secret), 0u) << "the secret is never logged";
}

TEST_F(TwoFactorTest, ConcurrentSetUpsCommitOnlyTheFirstSecret) {
  auto twoFactor =
      std::make_shared<TwoFactorRedirect>(PageLook{"site.test", {}, {}}, "site.test", "");
  auto host = HostWith({passwordStep(), twoFactor, Answering("site", "in")});
  std::string first;
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser a{host}, b{host};
    co_await logIn(a, "/");
    co_await logIn(b, "/");
    // Both browsers open the set-up before either confirms, so each session holds a different
    // pending key.
    co_await a.get("/two-factor/setup");
    co_await b.get("/two-factor/setup");
    auto keyOf = [](Browser& x) {
      return std::any_cast<platform::totp::Key>(
          x.session()->Get(RuleValue("site.test", "otpSetupKey")));
    };
    const auto ka = keyOf(a), kb = keyOf(b);
    first = ka.Secret;
    EXPECT_EQ(
        (co_await a.post("/two-factor/setup", "otp=" + codeNow(ka.Secret)))[http::field::location],
        "/");
    // The later set-up proved its own key, but the rule already has the first one.
    auto late = co_await b.post("/two-factor/setup", "otp=" + codeNow(kb.Secret));
    // Even a correct code for the second key must not replace the secret already committed, or the
    // first user's authenticator would stop working.
    EXPECT_EQ(late[http::field::location], "/two-factor/otp");
    EXPECT_EQ((co_await b.get("/"))[http::field::location], "/two-factor/otp");
    // The second browser gets in only with the first key, and with its next code, since the set-up
    // spent the current one.
    EXPECT_EQ(
        (co_await b.post("/two-factor/otp", "otp=" + codeNext(ka.Secret)))[http::field::location],
        "/");
  });
  EXPECT_EQ(storedOtp(), first);
}

TEST_F(TwoFactorTest, SetUpThroughOneChainOfTheRuleEndsItInTheOther) {
  // The rule's HTTP and HTTPS chains each have their own step.
  auto plain = HostWith(
      {std::make_shared<TwoFactorRedirect>(PageLook{}, "site.test", ""), Answering("site", "in")});
  // The two step objects have nothing in common but the domain, so the second can learn of the
  // set-up only through state kept outside the steps. There is no password step, so the set-up
  // page is reached at once.
  auto secure = HostWith(
      {std::make_shared<TwoFactorRedirect>(PageLook{}, "site.test", ""), Answering("site", "in")});
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser b{plain};
    co_await b.get("/two-factor/setup");
    auto key =
        std::any_cast<platform::totp::Key>(b.session()->Get(RuleValue("site.test", "otpSetupKey")));
    // No page was asked for before the set-up, so the way back is the root.
    EXPECT_EQ(
        (co_await b.post("/two-factor/setup", "otp=" + codeNow(key.Secret)))[http::field::location],
        "/");
    Browser other{secure};
    EXPECT_EQ((co_await other.get("/two-factor/setup"))[http::field::location], "/two-factor/otp");
  });
  // Waiting for the file also keeps TearDown from resetting the configuration while the save is
  // still to come.
  EXPECT_FALSE(storedOtp().empty());
}

TEST_F(TwoFactorTest, SecretIsWrittenIntoTheRuleAsTheConfigurationHoldsItNow) {
  auto twoFactor =
      std::make_shared<TwoFactorRedirect>(PageLook{"site.test", {}, {}}, "site.test", "");
  auto host = HostWith({twoFactor, Answering("site", "in")});
  // Changed after the chain was built, as the management API may do.
  configuration().Https[0]->WebRoot = "changed";
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    Browser b{host};
    co_await b.get("/two-factor/setup");
    auto key =
        std::any_cast<platform::totp::Key>(b.session()->Get(RuleValue("site.test", "otpSetupKey")));
    co_await b.post("/two-factor/setup", "otp=" + codeNow(key.Secret));
  });
  // Stops the test if nothing was saved, since the parse below throws on text that is not JSON.
  ASSERT_FALSE(storedOtp().empty());
  auto json = nlohmann::json::parse(quelt::testing::ReadAll(dir / "config.json"));
  // The save must add the secret to the current rule; writing back a copy taken when the chain was
  // built would undo the WebRoot change.
  EXPECT_EQ(json["https"][0]["webRoot"], "changed");
  EXPECT_FALSE(json["https"][0]["otp"].get<std::string>().empty());
}

TEST(ACMECHallenger, ChallengesReachTheirHandlerAheadOfProtection) {
  auto answer = platform::http::MakeHandler(
      [](platform::http::ResponseWriter& w, platform::http::Request& r) -> awaitable<void> {
        co_await w.Write("answer for " + r.path);
      });
  // Steps run in list order. The certificate authority sends no session or password, so the
  // challenge step has to stand before the password step.
  auto with = HostWith(
      {std::make_shared<ACMECHallenger>(answer), passwordStep(), Answering("site", "site")});
  auto without = HostWith({std::make_shared<ACMECHallenger>(nullptr), Answering("site", "site")});
  TraceLog log;
  RunAsync([&](asio::any_io_executor) -> awaitable<void> {
    auto res = co_await Fetch(with, Get("/.well-known/acme-challenge/tok"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "answer for /.well-known/acme-challenge/tok");
    Browser b{with};
    // Only the GET was answered by the challenge handler; a POST to the same path goes on to the
    // password page.
    auto post = co_await b.post("/.well-known/acme-challenge/tok", "");
    EXPECT_NE(post.body().find("password protected"), std::string::npos);

    // Without a handler a challenge request fails with a 500, while other paths pass through to
    // the site.
    EXPECT_EQ((co_await Fetch(without, Get("/.well-known/acme-challenge/tok"))).result_int(), 500);
    EXPECT_EQ((co_await Fetch(without, Get("/other"))).body(), "site");
  });
  // Logged for the one challenge request, not for the request to /other.
  EXPECT_EQ(log.Count("[ERROR] [acme-challenger] underlying acme challenge handler is nil"), 1u);
}

}  // namespace
}  // namespace quelt::relay
