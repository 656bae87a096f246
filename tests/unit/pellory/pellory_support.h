// Shared fixtures of the certificate-manager tests: a manual clock started at the real time (so
// file times and the clock agree), a way to let other tasks run, and a local test CA that signs
// certificate requests like an issuer would.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "pellory/clock.h"
#include "pellory/config.h"
#include "pellory/crypto.h"
#include "pellory/log.h"
#include "platform/openssl_ptr.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace quelt::pellory::testing {

namespace asio = boost::asio;
using quelt::testing::RunAsync;
using quelt::testing::TempDir;
using namespace std::chrono_literals;

inline std::shared_ptr<ManualClock> NewManualClock() {
  return std::make_shared<ManualClock>(std::chrono::system_clock::now());
}

// Lets the other tasks on this executor run for a moment.
inline asio::awaitable<void> Yield(int times = 1) {
  for (int i = 0; i < times; ++i) co_await asio::post(asio::use_awaitable);
}

// Waits (in real time, at most `limit`) until `cond` holds; false when it never did.
inline asio::awaitable<bool> Eventually(std::function<bool()> cond,
                                        std::chrono::milliseconds limit = 5000ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit; waited += 2ms) {
    if (cond()) co_return true;
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return cond();
}

// Collects the manager's log lines for one test.
struct LogCapture {
  std::vector<std::string> lines;
  std::mutex mu;
  platform::acme::Logger previous;
  LogCapture() {
    previous = platform::acme::SetLogger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { platform::acme::SetLogger(previous); }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A certificate authority made in memory that signs requests for a chosen validity.
class LocalCA {
 public:
  LocalCA() {
    key_ = platform::ssl::Share(platform::ssl::PkeyPtr(EVP_EC_gen("P-256")));
    cert_.reset(X509_new(), X509_free);
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 86400L * 3650);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pellory test CA"), -1, -1,
                               0);
    X509_set_issuer_name(cert_.get(), name);
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    pem_ = toPem(cert_.get());
  }

  // A leaf for the request's key and names (or the DNS names `sans` in their place), valid from
  // `notBefore` to `notAfter`, followed by the CA certificate.
  std::string Sign(const CertificateRequest& csr, WallTime notBefore, WallTime notAfter,
                   const std::string& commonName = "",
                   const std::vector<std::string>* sans = nullptr) {
    X509Cert leaf(X509_new(), X509_free);
    X509_set_version(leaf.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), ++serial_);
    ASN1_TIME_set(X509_getm_notBefore(leaf.get()), std::chrono::system_clock::to_time_t(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(leaf.get()), std::chrono::system_clock::to_time_t(notAfter));
    EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.req.get());
    X509_set_pubkey(leaf.get(), pub);
    if (!commonName.empty())
      X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
    if (sans) {
      std::string value;
      for (const auto& n : *sans) value += (value.empty() ? "DNS:" : ",DNS:") + n;
      X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
      X509_add_ext(leaf.get(), ext, -1);
      X509_EXTENSION_free(ext);
    } else {
      STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.req.get());
      for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i)
        X509_add_ext(leaf.get(), sk_X509_EXTENSION_value(exts, i), -1);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    if (!aia.empty()) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, aia.c_str());
      X509_add_ext(leaf.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(leaf.get(), key_.get(), EVP_sha256());
    return toPem(leaf.get()) + pem_;
  }

  // A stored-style PEM pair (chain, key) for `names`, made without any issuer.
  std::pair<std::string, std::string> Make(const std::vector<std::string>& names,
                                           WallTime notBefore, WallTime notAfter,
                                           const std::string& commonName = "") {
    auto key = StandardKeyGenerator(P256).GenerateKey();
    auto csr = generateCSR(*key, names, false);
    return {Sign(*csr, notBefore, notAfter, commonName), *encodePrivateKey(*key)};
  }

  const std::string& pem() const { return pem_; }
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  // An authorityInfoAccess value put on every leaf signed from now on, such as
  // "OCSP;URI:http://127.0.0.1:1/"; empty: none.
  std::string aia;

 private:
  static std::string toPem(X509* c) {
    auto bio = platform::ssl::WritableBio();
    PEM_write_bio_X509(bio.get(), c);
    return platform::ssl::BioText(bio.get());
  }
  PrivateKey key_;
  X509Cert cert_;
  std::string pem_;
  long serial_ = 1;
};

// An issuer that signs from the local CA: certificates start at the clock's now and live
// `lifetime`; it counts its orders, can be made to fail, and can hold orders until released.
class LocalIssuer : public Issuer {
 public:
  LocalIssuer(ClockPtr clock, Duration lifetime = std::chrono::hours(24 * 90))
      : clock_(std::move(clock)), lifetime_(lifetime) {}

  asio::awaitable<Result<IssuedCertificate>> Issue(Context, CertificateRequest csr) override {
    ++calls;
    while (hold) co_await Yield();
    if (failWith) co_return Error(*failWith);
    if (failFirst > 0) {
      --failFirst;
      co_return Error("CA unavailable");
    }
    IssuedCertificate out;
    WallTime now = clock_->Now();
    out.Certificate =
        forge ? forge(csr, now)
              : ca.Sign(csr, now, now + std::chrono::duration_cast<WallTime::duration>(lifetime_));
    out.Metadata = vadrel::encoding::json::Json::object();
    out.Metadata["domain"] = namesFromCSR(csr).front();
    co_return out;
  }
  std::string IssuerKey() override { return "local-ca"; }

  LocalCA ca;
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::optional<std::string> failWith;
  std::atomic<int> failFirst{0};
  // When set, what the CA answers in place of a proper certificate for the request.
  std::function<std::string(const CertificateRequest&, WallTime now)> forge;

 private:
  ClockPtr clock_;
  Duration lifetime_;
};

}  // namespace quelt::pellory::testing
