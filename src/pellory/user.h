// ACME accounts in the certificate store: one per CA directory and e-mail, a P-384 key and the
// CA's registration record, under acme/<issuer key>/users/<e-mail>/; and the choice of the
// e-mail that orders run under (configured, default, most recently used, or asked for).
#pragma once

#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "pellory/crypto.h"
#include "pellory/storage.h"
#include "platform/http/client.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::pellory {

// The CA's record of a registered account.
struct AccountRegistration {
  vadrel::encoding::json::Json body;  // the account object as the CA returned it
  std::string uri;                    // the account's URL at the CA
};

struct user {
  std::string Email;
  std::optional<AccountRegistration> Registration;
  PrivateKey key;

  const std::string& GetEmail() const { return Email; }
  const PrivateKey& GetPrivateKey() const { return key; }
  const std::optional<AccountRegistration>& GetRegistration() const { return Registration; }
};

// The store name of a CA directory: its host, and its path with slashes turned into hyphens
// ("host-directory"); a URL that does not parse is used as it is.
std::string issuerKeyOfURL(std::string_view caURL);

std::string storageKeyCAPrefix(std::string_view caURL);
std::string storageKeyUsersPrefix(std::string_view caURL);
std::string storageKeyUserPrefix(std::string_view caURL, std::string_view email);
std::string storageKeyUserReg(std::string_view caURL, std::string_view email);
std::string storageKeyUserPrivateKey(std::string_view caURL, std::string_view email);
// The file base name of an account: the part of the e-mail before "@".
std::string emailUsername(std::string_view email);

// The account record as stored: tab-indented JSON with "Email" and "Registration".
std::string encodeUser(const user& u);
Result<user> decodeUser(std::string_view text);

// A new unregistered account with a fresh P-384 key (blocking: key generation).
Result<user> newUser(std::string email);
// The stored account, or a new unregistered one when its record or key is missing.
asio::awaitable<Result<user>> getUser(Storage& storage, std::string caURL, std::string email);
// Stores record and key, all or nothing.
asio::awaitable<Result<void>> saveUser(Storage& storage, std::string caURL, user u);
// The e-mail of the most recently modified account folder of the CA.
asio::awaitable<std::optional<std::string>> mostRecentUserEmail(Storage& storage,
                                                                std::string caURL);

// The e-mail and terms agreement that every issuer without its own takes (the package
// defaults); guarded, since orders of different names settle them at once.
struct AccountDefaults {
  std::string Email;
  bool Agreed = false;
};
AccountDefaults GetAccountDefaults();
void SetAccountDefaults(AccountDefaults d);

// An issuer's account settings as the e-mail choice reads and writes them.
struct AccountChoice {
  std::string CA;
  std::string Email;
  bool Agreed = false;
};

// The terms-of-service URL that the CA's directory names (its meta "termsOfService").
asio::awaitable<Result<std::string>> getAgreementURL(platform::http::Client& client,
                                                     std::string directoryURL);

// Console dialogue; `agreementURL` is the CA's terms of service.
using EmailPrompt = std::function<Result<std::string>()>;
Result<std::string> promptUserForEmail(const std::string& agreementURL, std::istream& in,
                                       std::ostream& out);
void promptUserAgreement(const std::string& agreementURL, std::ostream& out);
bool askUserAgreement(const std::string& agreementURL, std::istream& in, std::ostream& out);

// Settles the e-mail of `issuer`: its own, else the default, else the most recent account in the
// store, else (only with prompts allowed) the one the user types. The result is trimmed and
// lower-cased into the issuer and the defaults.
asio::awaitable<Result<void>> getEmail(Storage& storage, AccountChoice& issuer, bool allowPrompts,
                                       EmailPrompt prompt);

}  // namespace quelt::pellory
