// The one door to the certificate manager: a process-wide configuration with its store under
// "certs" of the configuration folder and one ACME issuer, the domains handed to it, and which
// of them have a usable certificate in this run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "pellory/clock.h"
#include "pellory/config.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace quelt::acme {

// The alternative HTTP-01 port of the issuer's own challenge server; TLS-ALPN-01 uses the next.
inline constexpr int cmListeningPort = 43251;
inline constexpr pellory::Duration kRemanageInterval = std::chrono::hours(12);

// When set before Init, the issuer uses the CA's staging directory.
void SetStaging(bool staging);
bool Staging();

// One-time set-up; later calls return at once.
void Init();
// Manages the domain's certificate: loads it from the store, or queues the job that obtains it.
// The name stays managed while one of the returned holds lives (its rule's resolver keeps it);
// once none does, its orders and renewals end and the 12-hour pass leaves it out.
[[nodiscard]] std::shared_ptr<void> Add(const std::string& domain);
// Whether some rule still holds the name.
bool Held(const std::string& domain);
// Fresh TLS server settings whose certificate callback is the manager's; none before Init.
std::optional<pellory::TLSServerConfig> TLSConfig();
// Answers ACME HTTP-01 requests from the store; none before Init.
std::shared_ptr<platform::http::Handler> GetHandler();
// Challenge requests answered from the store, all others passed to `upstream`; none before Init.
std::shared_ptr<platform::http::Handler> GetChallengeHandle(
    std::shared_ptr<platform::http::Handler> upstream);
// Whether a certificate for the name was obtained or loaded in this run.
bool IsCertAvailable(const std::string& domain);
// Loads the name's certificate into the cache and gives its end of validity.
boost::asio::awaitable<Result<pellory::WallTime>> GetCertExpiration(std::string domain);

// Ends the manager's background jobs and waits for them (their store locks are released on the
// way out); jobs started later end at once. Called when the client shuts down.
boost::asio::awaitable<void> Stop();

// Tests: the process-wide configuration, and forgetting everything Init made (after a Stop).
pellory::ConfigPtr Manager();
void ResetForTests();

}  // namespace quelt::acme
