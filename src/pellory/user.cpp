/*
 * Keeps ACME accounts in the key-value store and settles which email an issuer uses. An account is
 * two records in one folder under its CA, the JSON registration and the private key; getUser joins
 * them and saveUser writes them as one set through storeTx. getEmail tries the issuer's own email,
 * the defaults, the most recently modified stored account and then a prompt, and writes the
 * outcome to both the issuer and the defaults. The defaults are one process-wide object guarded by
 * defaultsMu.
 */
#include "pellory/user.h"

#include <boost/url/parse.hpp>
#include <istream>
#include <ostream>

#include "pellory/keys.h"
#include "platform/ascii.h"
#include "platform/blocking.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;

std::string issuerKeyOfURL(std::string_view caURL) {
  auto parsed = boost::urls::parse_uri_reference(caURL);
  if (!parsed) return std::string(caURL);
  std::string key = parsed->host();
  std::string path = parsed->path();
  if (!path.empty()) {
    for (char& c : path)
      if (c == '/' || c == '\\') c = '-';
    std::size_t b = path.find_first_not_of('-');
    std::size_t e = path.find_last_not_of('-');
    path = b == std::string::npos ? std::string() : path.substr(b, e - b + 1);
    if (!path.empty()) key += "-" + path;
  }
  return key;
}

namespace {

std::string accountName(std::string_view email) {
  std::string e = platform::AsciiLower(email);
  return e.empty() ? std::string("default") : e;
}

}  // namespace

std::string storageKeyCAPrefix(std::string_view caURL) {
  return JoinKey({"acme", Safe(issuerKeyOfURL(caURL))});
}

std::string storageKeyUsersPrefix(std::string_view caURL) {
  return JoinKey({storageKeyCAPrefix(caURL), "users"});
}

std::string storageKeyUserPrefix(std::string_view caURL, std::string_view email) {
  return JoinKey({storageKeyUsersPrefix(caURL), Safe(accountName(email))});
}

// The part before the first '@'; with a leading '@' the rest is used instead, so "@ann" gives
// "ann".
std::string emailUsername(std::string_view email) {
  auto at = email.find('@');
  if (at == std::string_view::npos) return std::string(email);
  if (at == 0) return std::string(email.substr(1));
  return std::string(email.substr(0, at));
}

std::string storageKeyUserReg(std::string_view caURL, std::string_view email) {
  std::string base = emailUsername(accountName(email));
  // accountName never returns an empty string, so this happens only for the email "@".
  if (base.empty()) base = "registration";
  return JoinKey({storageKeyUserPrefix(caURL, email), Safe(base) + ".json"});
}

std::string storageKeyUserPrivateKey(std::string_view caURL, std::string_view email) {
  std::string base = emailUsername(accountName(email));
  if (base.empty()) base = "private";
  return JoinKey({storageKeyUserPrefix(caURL, email), Safe(base) + ".key"});
}

// The private key is left out; saveUser stores it under its own key.
std::string encodeUser(const user& u) {
  json::Json j = json::Json::object();
  j["Email"] = u.Email;
  if (u.Registration) {
    json::Json reg = json::Json::object();
    // A null body and an empty object are both left out, so either one reads back as a default
    // body.
    if (!u.Registration->body.is_null() &&
        !(u.Registration->body.is_object() && u.Registration->body.empty()))
      reg["body"] = u.Registration->body;
    if (!u.Registration->uri.empty()) reg["uri"] = u.Registration->uri;
    j["Registration"] = reg;
  } else {
    // decodeUser reads null as no registration, while an empty object still counts as one.
    j["Registration"] = nullptr;
  }
  return json::MarshalIndent(j, "", "\t");
}

// Missing or null fields keep their defaults, but a wrong type is an error. The user comes back
// without its private key, which getUser fills in.
Result<user> decodeUser(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return j.error();
  if (!j->is_object()) return Error("json: cannot unmarshal into an account record");
  user u;
  if (auto it = j->find("Email"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Error("json: cannot unmarshal Email into string");
    u.Email = it->get<std::string>();
  }
  if (auto it = j->find("Registration"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Error("json: cannot unmarshal Registration into an object");
    AccountRegistration reg;
    if (auto b = it->find("body"); b != it->end()) reg.body = *b;
    if (auto uri = it->find("uri"); uri != it->end() && !uri->is_null()) {
      if (!uri->is_string()) return Error("json: cannot unmarshal uri into string");
      reg.uri = uri->get<std::string>();
    }
    u.Registration = std::move(reg);
  }
  return u;
}

Result<user> newUser(std::string email) {
  auto key = StandardKeyGenerator(P384).GenerateKey();
  if (!key) return Error::wrap("generating private key: " + key.error().text(), key.error());
  user u;
  u.Email = std::move(email);
  u.key = *key;
  return u;
}

// Yields a new, unsaved user with a fresh key when either record is missing. Any other load error
// is returned, so a store that cannot be read is not mistaken for a missing account.
asio::awaitable<Result<user>> getUser(Storage& storage, std::string caURL, std::string email) {
  auto fresh = [email] { return newUser(email); };
  auto record = co_await storage.Load(storageKeyUserReg(caURL, email));
  if (!record) {
    // Key generation is blocking work, so it runs off the awaiting thread.
    if (IsNotExist(record.error())) co_return co_await platform::RunBlocking(fresh);
    co_return record.error();
  }
  auto keyPEM = co_await storage.Load(storageKeyUserPrivateKey(caURL, email));
  if (!keyPEM) {
    if (IsNotExist(keyPEM.error())) co_return co_await platform::RunBlocking(fresh);
    co_return keyPEM.error();
  }
  auto u = decodeUser(*record);
  if (!u) co_return u.error();
  auto key = decodePrivateKey(*keyPEM);
  if (!key) co_return key.error();
  u->key = *key;
  co_return *u;
}

asio::awaitable<Result<void>> saveUser(Storage& storage, std::string caURL, user u) {
  // Encoded before anything is written, so a key that cannot be encoded leaves the store
  // untouched.
  auto keyPEM = encodePrivateKey(u.key);
  if (!keyPEM) co_return keyPEM.error();
  // (Built apart from the call: GCC 12 mis-compiles a braced list inside co_await.)
  std::vector<keyValue> pairs;
  pairs.push_back(keyValue{storageKeyUserReg(caURL, u.Email), encodeUser(u)});
  pairs.push_back(keyValue{storageKeyUserPrivateKey(caURL, u.Email), *keyPEM});
  co_return co_await storeTx(storage, std::move(pairs));
}

// A failed listing, no folders and an unreadable account all give nullopt, so the caller just goes
// on to its next source.
asio::awaitable<std::optional<std::string>> mostRecentUserEmail(Storage& storage,
                                                                std::string caURL) {
  auto listed = co_await storage.List(storageKeyUsersPrefix(caURL), false);
  if (!listed || listed->empty()) co_return std::nullopt;
  struct Entry {
    std::string key;
    std::optional<WallTime> modified;  // absent: could not be examined, counts as oldest
  };
  std::vector<Entry> folders;
  for (const auto& key : *listed) {
    auto info = co_await storage.Stat(key);
    if (!info) {
      folders.push_back({key, std::nullopt});
    } else if (!info->IsTerminal) {
      folders.push_back({key, info->Modified});
    }
  }
  if (folders.empty()) co_return std::nullopt;
  // Newest first, entries without a time last; two such entries compare equal, which keeps the
  // ordering valid for the sort, and ties stay in listing order.
  std::stable_sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  const std::string& newest = folders.front().key;
  // The folder name serves as the email for the lookup. "default" leads to the same keys as an
  // empty email, and the address returned is the one inside the record.
  std::string email = newest.substr(newest.rfind('/') + 1);
  auto u = co_await getUser(storage, caURL, email);
  if (!u) co_return std::nullopt;
  co_return u->Email;
}

namespace {
std::mutex defaultsMu;
AccountDefaults& defaults() {
  static AccountDefaults d;
  return d;
}
}  // namespace

// Returns a copy made under the lock, so callers can read it without holding defaultsMu.
AccountDefaults GetAccountDefaults() {
  std::lock_guard lock(defaultsMu);
  return defaults();
}

void SetAccountDefaults(AccountDefaults d) {
  std::lock_guard lock(defaultsMu);
  defaults() = std::move(d);
}

// A directory without a textual meta.termsOfService gives an empty string, not an error; only a
// failed request or unparsable JSON fails.
asio::awaitable<Result<std::string>> getAgreementURL(platform::http::Client& client,
                                                     std::string directoryURL) {
  platform::http::ClientRequest req;
  req.url = std::move(directoryURL);
  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return resp.error();
  auto dir = json::Parse(resp->body);
  if (!dir) co_return dir.error();
  std::string url;
  if (dir->is_object()) {
    auto meta = dir->find("meta");
    if (meta != dir->end() && meta->is_object()) {
      auto tos = meta->find("termsOfService");
      if (tos != meta->end() && tos->is_string()) url = tos->get<std::string>();
    }
  }
  co_return Result<std::string>(boost::system::in_place_value, std::move(url));
}

void promptUserAgreement(const std::string& agreementURL, std::ostream& out) {
  out << "\n\n"
      << "Your sites will be served over HTTPS automatically using Let's Encrypt.\nBy continuing, "
         "you agree to the Let's Encrypt Subscriber Agreement at:"
      << "\n  " << agreementURL << "\n";
  out.flush();
}

namespace {

// One line of at most 4096 bytes; false on a read failure other than the end of input.
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  char c;
  // At 4096 bytes reading stops, and the rest of a longer line stays in the stream for the next
  // read.
  while (line.size() < 4096 && in.get(c)) {
    if (c == '\n') return true;
    line += c;
  }
  // End of input sets eof and fail but not bad, so a last line without a newline, even an empty
  // one, is accepted.
  return !in.bad();
}

}  // namespace

Result<std::string> promptUserForEmail(const std::string& agreementURL, std::istream& in,
                                       std::ostream& out) {
  promptUserAgreement(agreementURL, out);
  out << "Please enter your email address to signify agreement and to be notified\n"
      << "in case of issues. You can leave it blank, but we don't recommend it.\n"
      << "  Email address: ";
  out.flush();
  std::string line;
  if (!readLine(in, line)) return Error("reading email address: read error");
  return Result<std::string>(boost::system::in_place_value, platform::TrimSpace(line));
}

// Anything but "y" or "yes" in any case is a refusal, including end of input and a read error.
bool askUserAgreement(const std::string& agreementURL, std::istream& in, std::ostream& out) {
  promptUserAgreement(agreementURL, out);
  out << "Do you agree to the terms? (y/n): ";
  out.flush();
  std::string line;
  if (!readLine(in, line)) return false;
  std::string answer = platform::AsciiLower(platform::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

asio::awaitable<Result<void>> getEmail(Storage& storage, AccountChoice& issuer, bool allowPrompts,
                                       EmailPrompt prompt) {
  std::string email = issuer.Email;
  if (email.empty()) email = GetAccountDefaults().Email;
  bool found = !email.empty();
  if (!found) {
    // A stored account with an empty email still counts as found, so a user who left it blank
    // before is not prompted again.
    if (auto recent = co_await mostRecentUserEmail(storage, issuer.CA)) {
      email = *recent;
      found = true;
    }
  }
  if (!found && email.empty() && allowPrompts && prompt) {
    // The prompt may wait on a person, so it runs as blocking work. Its error ends the call before
    // the issuer or the defaults change.
    auto typed = co_await platform::RunBlocking(prompt);
    if (!typed) co_return typed.error();
    email = *typed;
    AccountDefaults d = GetAccountDefaults();
    // Answering the prompt counts as agreement, even with a blank address.
    d.Agreed = true;
    SetAccountDefaults(d);
    issuer.Agreed = true;
  }
  email = platform::AsciiLower(platform::TrimSpace(email));
  {
    std::lock_guard lock(defaultsMu);
    // Later calls for issuers without an email of their own find this one before searching the
    // store or prompting.
    defaults().Email = email;
  }
  issuer.Email = email;
  co_return platform::ok();
}

}  // namespace quelt::pellory
