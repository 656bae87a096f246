// Drives the certificate manager's ACME issuer from the command line for the integration tests:
// one run obtains or revokes the certificate of one name through the configuration's obtain
// and revoke paths, on a file store in the given folder, against the CA directory that
// QUELT_ACME_CA names. The manager's and the ACME client's lines go to standard error.
//
//   acme_driver obtain <store folder> <name> [http-01|tls-alpn-01]
//   acme_driver revoke <store folder> <name>
#include <boost/asio.hpp>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "pellory/acmemanager.h"
#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/filestorage.h"
#include "platform/acme/log.h"

namespace {

namespace asio = boost::asio;
namespace pellory = quelt::pellory;

// A test wants the first attempt's outcome, not the manager's retry a minute later: the retry
// line ends the run, and that attempt's failure is what the driver reports. Each step of an
// attempt is bounded by the client's own time-outs, so no wall-clock limit is set here.
std::mutex failureMu;
std::optional<pellory::Context> running;
std::string failure;

void logLine(std::string_view line) {
  std::cerr << line << (line.ends_with('\n') ? "" : "\n") << std::flush;
  if (line.starts_with("[ERROR] attempt ") && line.find(" - retrying in ") != line.npos) {
    std::optional<pellory::Context> stop;
    {
      std::lock_guard lock(failureMu);
      if (failure.empty()) failure = line.substr(0, line.find(" - retrying in "));
      stop = running;
    }
    if (stop) stop->Cancel();
  }
}

asio::awaitable<int> run(std::string op, std::string store, std::string name,
                         std::string challenge) {
  pellory::CacheOptions options;
  pellory::ConfigPtr cfg;
  options.GetConfigForCert =
      [&cfg](const pellory::Certificate&) -> quelt::Result<pellory::ConfigPtr> { return cfg; };
  auto cache = pellory::NewCache(options);
  pellory::Config c;
  c.Storage = std::make_shared<pellory::FileStorage>(store);
  cfg = pellory::New(cache, c);

  pellory::ACMEManager tmpl;
  tmpl.Agreed = true;
  tmpl.AltHTTPPort = 43251;
  tmpl.AltTLSALPNPort = 43252;
  tmpl.DisableHTTPChallenge = challenge == "tls-alpn-01";
  tmpl.DisableTLSALPNChallenge = challenge == "http-01";
  auto issuer = pellory::NewACMEManager(cfg, tmpl);
  cfg->Issuer = issuer;
  cfg->Revoker = issuer;

  auto ctx = pellory::Context::WithCancel();
  {
    std::lock_guard lock(failureMu);
    running = ctx;
  }
  quelt::Result<void> r = quelt::platform::ok();
  if (op == "obtain") {
    r = co_await cfg->ObtainCert(ctx, name, false);
  } else {
    r = co_await cfg->RevokeCert(ctx, name, false);
  }
  cache->Stop();
  if (!r) {
    std::lock_guard lock(failureMu);
    std::cout << "error: " << (failure.empty() ? r.error().text() : failure) << std::endl;
    co_return 1;
  }
  std::cout << "ok" << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "obtain" && std::string(argv[1]) != "revoke")) {
    std::cerr << "usage: acme_driver obtain|revoke <store folder> <name> [challenge]\n";
    return 2;
  }
  quelt::platform::acme::SetLogger(logLine);
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run(argv[1], argv[2], argv[3], argc > 4 ? argv[4] : ""),
                 [&](std::exception_ptr e, int s) {
                   status = e ? 3 : s;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::cerr << "exception: " << ex.what() << "\n";
                     }
                   }
                 });
  io.run();
  std::cout.flush();
  std::_Exit(status);
}
