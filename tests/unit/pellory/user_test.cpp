#include "pellory/user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "pellory/filestorage.h"
#include "pellory_support.h"
#include "support/file_util.h"
#include "support/http_test_server.h"

namespace quelt::pellory::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAccountsCA = "https://acme.test/directory";

TEST(Accounts, LiveAtTheirExactPaths) {
  struct Case {
    const char* email;
    const char* record;
    const char* key;
  } cases[] = {
      {"", "acme/acme.test-directory/users/default/default.json",
       "acme/acme.test-directory/users/default/default.key"},
      {"Me@Example.COM", "acme/acme.test-directory/users/me@example.com/me.json",
       "acme/acme.test-directory/users/me@example.com/me.key"},
      {"@example.com", "acme/acme.test-directory/users/@example.com/example.com.json",
       "acme/acme.test-directory/users/@example.com/example.com.key"},
      {"ops", "acme/acme.test-directory/users/ops/ops.json",
       "acme/acme.test-directory/users/ops/ops.key"},
      {"@", "acme/acme.test-directory/users/@/registration.json",
       "acme/acme.test-directory/users/@/private.key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storageKeyUserReg(kAccountsCA, c.email), c.record) << c.email;
    EXPECT_EQ(storageKeyUserPrivateKey(kAccountsCA, c.email), c.key) << c.email;
  }
  EXPECT_EQ(issuerKeyOfURL("https://acme.test/acme/dir/"), "acme.test-acme-dir");
  EXPECT_EQ(issuerKeyOfURL("https://acme.test"), "acme.test");
  EXPECT_EQ(issuerKeyOfURL("https://127.0.0.1:14000/dir"), "127.0.0.1-dir");
  EXPECT_EQ(issuerKeyOfURL("ht tp://%zz"), "ht tp://%zz");
}

TEST(Accounts, AreSavedAndLoadedWithTheirP384Key) {
  TempDir dir;
  FileStorage store(dir.path());
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto fresh = co_await getUser(store, kAccountsCA, "");
    if (!(fresh)) {
      ADD_FAILURE() << "failed: fresh";
      co_return;
    }
    EXPECT_FALSE(fresh->Registration);
    if (!(fresh->key)) {
      ADD_FAILURE() << "failed: fresh->key";
      co_return;
    }
    EXPECT_EQ(EVP_PKEY_get_bits(fresh->key.get()), 384);
    EXPECT_FALSE(fs::exists(dir / "acme"));  // nothing is stored before registration

    user u = *fresh;
    u.Registration = AccountRegistration{
        vadrel::encoding::json::Json::parse(R"({"status":"valid"})"), "https://acme.test/acct/1"};
    if (!(co_await saveUser(store, kAccountsCA, u))) {
      ADD_FAILURE() << "failed: co_await saveUser(store, kAccountsCA, u)";
      co_return;
    }
    const fs::path record = dir.path() / "acme/acme.test-directory/users/default/default.json";
    EXPECT_EQ(quelt::testing::ReadAll(record),
              "{\n\t\"Email\": \"\",\n\t\"Registration\": {\n\t\t\"body\": {\n\t\t\t\"status\": "
              "\"valid\"\n\t\t},\n\t\t\"uri\": \"https://acme.test/acct/1\"\n\t}\n}");
    EXPECT_EQ(quelt::testing::ReadAll(record.parent_path() / "default.key")
                  .rfind("-----BEGIN EC PRIVATE KEY-----", 0),
              0u);
    auto back = co_await getUser(store, kAccountsCA, "");
    if (!(back)) {
      ADD_FAILURE() << "failed: back";
      co_return;
    }
    if (!(back->Registration)) {
      ADD_FAILURE() << "failed: back->Registration";
      co_return;
    }
    EXPECT_EQ(back->Registration->uri, "https://acme.test/acct/1");
    EXPECT_EQ(EVP_PKEY_eq(back->key.get(), u.key.get()), 1);

    // A record that does not decode fails instead of making a new account.
    quelt::testing::WriteAll(record, "{\"Email\": 5}");
    EXPECT_FALSE(co_await getUser(store, kAccountsCA, ""));
  });
}

void setMtime(const fs::path& p, std::time_t secs) {
  timespec t[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

TEST(Accounts, TheMostRecentlyModifiedAccountFolderGivesTheEmail) {
  TempDir dir;
  FileStorage store(dir.path());
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    const fs::path users = dir.path() / "acme/acme.test-directory/users";
    fs::create_directories(users);
    quelt::testing::WriteAll(users / "stray.json", "{}");
    EXPECT_FALSE(co_await mostRecentUserEmail(store, kAccountsCA));

    for (const char* email : {"old@x.test", "new@x.test"}) {
      auto u = newUser(email);
      if (!(co_await saveUser(store, kAccountsCA, *u))) {
        ADD_FAILURE() << "failed: co_await saveUser(store, kAccountsCA, *u)";
        co_return;
      }
    }
    setMtime(users / "old@x.test", 2000000000);
    setMtime(users / "new@x.test", 1000000000);
    EXPECT_EQ(co_await mostRecentUserEmail(store, kAccountsCA),
              std::optional<std::string>("old@x.test"));

    SetAccountDefaults({});
    AccountChoice issuer{kAccountsCA, "", false};
    if (!(co_await getEmail(store, issuer, false, nullptr))) {
      ADD_FAILURE() << "failed: co_await getEmail(store, issuer, false, nullptr)";
      co_return;
    }
    EXPECT_EQ(issuer.Email, "old@x.test");
    EXPECT_EQ(GetAccountDefaults().Email, "old@x.test");

    // A configured e-mail wins and is kept in lower case.
    AccountChoice mine{kAccountsCA, " Me@X.Test ", false};
    if (!(co_await getEmail(store, mine, false, nullptr))) {
      ADD_FAILURE() << "failed: co_await getEmail(store, mine, false, nullptr)";
      co_return;
    }
    EXPECT_EQ(mine.Email, "me@x.test");
    SetAccountDefaults({});
  });
}

TEST(Accounts, AskingForTheEmailAndTheTerms) {
  TempDir dir;
  FileStorage store(dir.path());
  RunAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    SetAccountDefaults({});
    AccountChoice issuer{kAccountsCA, "", false};
    std::ostringstream out;
    std::istringstream in(" Typed@X.test \n");
    EmailPrompt prompt = [&] { return promptUserForEmail("https://acme.test/terms", in, out); };
    if (!(co_await getEmail(store, issuer, true, prompt))) {
      ADD_FAILURE() << "failed: co_await getEmail(store, issuer, true, prompt)";
      co_return;
    }
    EXPECT_EQ(issuer.Email, "typed@x.test");
    EXPECT_TRUE(issuer.Agreed);
    EXPECT_TRUE(GetAccountDefaults().Agreed);
    EXPECT_NE(out.str().find("  Email address: "), std::string::npos);
    EXPECT_NE(out.str().find("\n  https://acme.test/terms\n"), std::string::npos);
    SetAccountDefaults({});
  });
  struct Case {
    const char* answer;
    bool agreed;
  } cases[] = {{" Yes \n", true}, {"y\n", true}, {"\n", false}, {"", false}, {"no\n", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    EXPECT_EQ(askUserAgreement("https://acme.test/terms", in, out), c.agreed) << c.answer;
    EXPECT_NE(out.str().find("Do you agree to the terms? (y/n): "), std::string::npos);
  }
}

asio::awaitable<void> serveDirectory(platform::net::Stream s, int) {
  boost::beast::flat_buffer buf;
  if (!co_await quelt::testing::ReadRequest(s, buf)) co_return;
  co_await quelt::testing::WriteAll(
      s, quelt::testing::Reply(200,
                               R"({"newNonce":"x","meta":{"termsOfService":"https://t.test/tos"}})",
                               "Content-Type: application/json\r\n"));
}

TEST(Accounts, TheTermsComeFromTheDirectory) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    quelt::testing::TestServer server(ex, serveDirectory);
    platform::http::Client client;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dir";
    auto tos = co_await getAgreementURL(client, url);
    EXPECT_EQ(tos.value(), "https://t.test/tos");
    server.stop();
  });
}

}  // namespace
}  // namespace quelt::pellory::testing
