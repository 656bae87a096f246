/*
 * Obtains the OCSP response for a certificate and attaches it to the certificate record.
 * stapleOCSP drives the whole path: it loads a stored response, reads it with parseOCSPResponse
 * and keeps it while freshOCSP agrees; otherwise getOCSPForCert finds or downloads the issuer,
 * posts what makeOCSPRequest built and hands the reply to parseOCSPResponseForCert. Both parsers
 * start from decode, but the signer, the signature and the certificate are checked on a fetched
 * reply and not again on a stored one. A fetched response is written to the store after those
 * checks, and then only when its status is Good.
 */
#include "pellory/ocsp.h"

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "pellory/cache.h"
#include "pellory/keys.h"
#include "pellory/log.h"
#include "platform/ascii.h"
#include "platform/http/client.h"
#include "platform/openssl_ptr.h"

namespace quelt::pellory {
namespace {

using RespPtr = std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)>;

// Reads the ASN.1 time as UTC (timegm, not mktime, which would apply the local zone). A null or
// unreadable time gives the epoch, which pulls the midpoint computed by freshOCSP far into the
// past, so such a response counts as stale.
WallTime timeOf(const ASN1_GENERALIZEDTIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return WallTime();
  return WallTime(std::chrono::seconds(::timegm(&tm)));
}

WallTime notAfterOf(X509* cert) {
  return timeOf(X509_get0_notAfter(cert));
}

// Whatever is neither good nor revoked maps to Unknown, which stapleOCSP hands back without
// attaching it.
OCSPResponse::Status statusOf(int status) {
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      return OCSPResponse::Status::Good;
    case V_OCSP_CERTSTATUS_REVOKED:
      return OCSPResponse::Status::Revoked;
    default:
      return OCSPResponse::Status::Unknown;
  }
}

// The outer response and its basic response; a responder failure has no basic response.
struct Decoded {
  // A unique_ptr with a function pointer as deleter has no default constructor, so both members
  // start as null with their deleter named.
  RespPtr resp{nullptr, OCSP_RESPONSE_free};
  BasicPtr basic{nullptr, OCSP_BASICRESP_free};
  // Set when the responder answered with an error status; basic is then null and must not be read,
  // so both parsers test this flag first.
  bool failed = false;
  OCSPResponse failure() const {
    OCSPResponse r;
    r.status = OCSPResponse::Status::ServerFailed;
    return r;
  }
};

// Three outcomes: an Error for bytes that are no OCSP response, a Decoded with failed set for a
// responder's error reply, and otherwise a Decoded whose basic response is not null.
Result<Decoded> decode(std::string_view der) {
  Decoded d;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  d.resp.reset(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed, so p short of the end means trailing bytes after the
  // response, and these are refused too.
  if (!d.resp || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error("ocsp: malformed response");
  if (OCSP_response_status(d.resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    d.failed = true;
    return d;
  }
  d.basic.reset(OCSP_response_get1_basic(d.resp.get()));
  if (!d.basic) return Error("ocsp: response without basic response");
  return d;
}

// Records when the first certificate sent along with the response ends. When none is sent the
// field stays unset, and freshOCSP then goes by NextUpdate alone.
void fillResponder(OCSPResponse& out, OCSP_BASICRESP* basic) {
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
  if (certs && sk_X509_num(certs) > 0) out.ResponderNotAfter = notAfterOf(sk_X509_value(certs, 0));
}

// The authority information access extension lists OCSP responders and issuer downloads side by
// side; the NID in `method` picks one kind. URLs keep the certificate's order, and getOCSPForCert
// uses the first. No extension gives an empty list.
std::vector<std::string> urlsOf(X509* cert, int method) {
  std::vector<std::string> out;
  platform::ssl::InfoAccessPtr aia(static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  if (!aia) return out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (OBJ_obj2nid(ad->method) != method || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    // An ASN.1 string carries its own length and need not end in a NUL, so the length is passed
    // explicitly.
    out.emplace_back(reinterpret_cast<const char*>(uri->data),
                     static_cast<std::size_t>(uri->length));
  }
  return out;
}

// Only web URLs are followed: a certificate must not make the client open other schemes.
Result<void> checkWebURL(const std::string& url) {
  auto lower = platform::AsciiLower(url.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return platform::ok();
  return Error("unsupported URL scheme: " + url);
}

platform::http::Client& ocspClient() {
  // Built on first use and shared by the later requests, so the time limit and the body limit are
  // set in one place.
  static platform::http::Client client([] {
    platform::http::ClientOptions o;
    o.timeout = kOCSPTimeout;
    o.maxBodySize = kOCSPMaxBody;
    return o;
  }());
  return client;
}

asio::awaitable<Result<std::string>> fetch(platform::http::ClientRequest request) {
  // Both URLs that come out of a certificate, the issuer's and the responder's, pass through here,
  // so the scheme check cannot be skipped by either.
  if (auto r = checkWebURL(request.url); !r) co_return r.error();
  request.maxBodySize = kOCSPMaxBody;
  auto resp = co_await ocspClient().Do(std::move(request));
  if (!resp) co_return resp.error();
  co_return Result<std::string>(boost::system::in_place_value, std::move(resp->body));
}

}  // namespace

// An entry that does not decode as a certificate is left out rather than failing the chain; an
// empty chain gives an empty string.
std::string chainPEM(const std::vector<std::string>& derChain) {
  std::string out;
  for (const auto& der : derChain) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) continue;
    auto bio = platform::ssl::WritableBio();
    PEM_write_bio_X509(bio.get(), cert.get());
    out += platform::ssl::BioText(bio.get());
  }
  return out;
}

// Example: ThisUpdate on day 0, NextUpdate on day 8 and a responder certificate ending on day 6
// give an end of day 6 and a refresh time of day 3; at exactly day 3 the response is already
// stale. A response without NextUpdate keeps the epoch there, so it is never fresh and is fetched
// again.
bool freshOCSP(const OCSPResponse& response, WallTime now) {
  WallTime end = response.NextUpdate;
  if (response.ResponderNotAfter && *response.ResponderNotAfter < end)
    end = *response.ResponderNotAfter;
  WallTime refresh = response.ThisUpdate + (end - response.ThisUpdate) / 2;
  return now < refresh;
}

// Takes the first status in the response without matching it to a certificate. That fits
// stapleOCSP, whose storage key is built from the certificate's names and PEM.
Result<OCSPResponse> parseOCSPResponse(std::string_view der) {
  auto d = decode(der);
  if (!d) return d.error();
  OCSPResponse out;
  if (d->failed) return d->failure();
  OCSP_SINGLERESP* single = OCSP_resp_get0(d->basic.get(), 0);
  if (!single) return Error("ocsp: response without a certificate status");
  int reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
  out.status = statusOf(OCSP_single_get0_status(single, &reason, &revoked, &thisUpd, &nextUpd));
  out.ThisUpdate = timeOf(thisUpd);
  if (nextUpd) out.NextUpdate = timeOf(nextUpd);
  fillResponder(out, d->basic.get());
  return out;
}

// The order matters: first find the signer, then check its signature, then its right to sign, and
// only then look up the status. A responder's error reply returns before all of this, as it has no
// signed part.
Result<OCSPResponse> parseOCSPResponseForCert(std::string_view der, X509* leaf, X509* issuer,
                                              WallTime now) {
  auto d = decode(der);
  if (!d) return d.error();
  OCSPResponse out;
  if (d->failed) return d->failure();
  OCSP_BASICRESP* basic = d->basic.get();
  // The signer is the issuer itself or a responder certificate the issuer signed.
  platform::ssl::CertStackPtr extra(sk_X509_new_null());
  // A response signed by the issuer directly may leave the signer's certificate out, so the issuer
  // is offered as a candidate.
  sk_X509_push(extra.get(), issuer);
  X509* signer = nullptr;
  bool found = OCSP_resp_get0_signer(basic, &signer, extra.get()) == 1 && signer;
  // OCSP_NOVERIFY limits this call to the signature itself; whether the signer may speak for the
  // issuer is decided by the checks below.
  bool signedOk =
      found && OCSP_basic_verify(basic, extra.get(), nullptr, OCSP_NOVERIFY | OCSP_NOCHAIN) == 1;
  extra.reset();
  if (!found) return Error("ocsp: no signer certificate for the response");
  if (!signedOk) return Error("ocsp: bad signature on the response");
  // The issuer may answer for its own certificates without further conditions; any other signer
  // has to pass the whole block.
  if (X509_cmp(signer, issuer) != 0) {
    if (X509_verify(signer, X509_get0_pubkey(issuer)) != 1)
      return Error("ocsp: responder certificate not issued by the certificate's issuer");
    // Any other certificate of the CA could sign otherwise; only one the issuer made for
    // answering status requests may (RFC 6960 4.2.2.2), and only while it is valid: the
    // signature check above leaves its dates and key usage to us.
    const uint32_t flags = X509_get_extension_flags(signer);
    // The flag has to be tested as well as the bit: without the extension
    // X509_get_extended_key_usage returns all bits set, so the bit alone would let an ordinary
    // certificate pass.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN))
      return Error("ocsp: responder certificate is not authorized for OCSP signing");
    // Here a missing extension means no restriction, so the bits count only when the extension is
    // present.
    if ((flags & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(signer) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
      return Error("ocsp: responder certificate's key usage does not allow signing");
    std::time_t at = std::chrono::system_clock::to_time_t(now);
    // X509_cmp_time returns 0 when it cannot read the time, so using >= here and <= below turns an
    // unreadable date into a refusal.
    if (X509_cmp_time(X509_get0_notBefore(signer), &at) >= 0)
      return Error("ocsp: responder certificate is not valid yet");
    if (X509_cmp_time(X509_get0_notAfter(signer), &at) <= 0)
      return Error("ocsp: responder certificate has expired");
  }

  // The digest must be the one makeOCSPRequest uses, since the lookup below compares the hash
  // algorithm along with the hashes and the serial number.
  CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), leaf, issuer), OCSP_CERTID_free);
  if (!id) return Error("ocsp: " + platform::ssl::LastError("cannot identify the certificate"));
  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
  // One response may carry the status of several certificates; the one for this leaf is picked by
  // its id.
  if (OCSP_resp_find_status(basic, id.get(), &status, &reason, &revoked, &thisUpd, &nextUpd) != 1)
    return Error("ocsp: no response for this certificate");
  out.status = statusOf(status);
  out.ThisUpdate = timeOf(thisUpd);
  if (nextUpd) {
    out.NextUpdate = timeOf(nextUpd);
    if (out.NextUpdate < now) return Error("ocsp: response has expired");
  }
  fillResponder(out, basic);
  return out;
}

Result<std::string> makeOCSPRequest(X509* leaf, X509* issuer) {
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(OCSP_REQUEST_new(),
                                                                  OCSP_REQUEST_free);
  platform::ssl::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), leaf, issuer));
  // The request takes the id over only when adding succeeds, so on failure the smart pointer still
  // frees it.
  if (!req || !id || !OCSP_request_add0_id(req.get(), id.get()))
    return Error(platform::ssl::LastError("cannot build OCSP request"));
  id.release();  // the request owns it now
  std::string der = platform::ssl::DerBytes(
      [&](unsigned char** out) { return i2d_OCSP_REQUEST(req.get(), out); });
  if (der.empty()) return Error(platform::ssl::LastError("cannot encode OCSP request"));
  return Result<std::string>(boost::system::in_place_value, std::move(der));
}

asio::awaitable<Result<FetchedOCSP>> getOCSPForCert(std::string bundle, WallTime now) {
  auto certs = parseCertsFromPEMBundle(bundle);
  if (!certs) co_return certs.error();
  if (certs->empty()) co_return Error("no certificates found in bundle");
  // The vector may grow below when the issuer is added, but the X509 object itself does not move,
  // so this pointer stays valid.
  X509* leaf = (*certs)[0].get();
  auto ocspURLs = urlsOf(leaf, NID_ad_OCSP);
  if (ocspURLs.empty()) co_return Error("no OCSP server specified in certificate");
  // With two or more certificates in the bundle the second is taken as the issuer and nothing is
  // downloaded.
  if (certs->size() == 1) {
    auto issuerURLs = urlsOf(leaf, NID_ad_ca_issuers);
    if (issuerURLs.empty()) co_return Error("no URL to issuing certificate");
    platform::http::ClientRequest get;
    get.url = issuerURLs.front();
    auto body = co_await fetch(std::move(get));
    if (!body)
      co_return Error::wrap(platform::Sprintf("getting issuer certificate: %v", body.error()),
                            body.error());
    const auto* p = reinterpret_cast<const unsigned char*>(body->data());
    X509Cert issuer(d2i_X509(nullptr, &p, static_cast<long>(body->size())), X509_free);
    if (!issuer)
      co_return Error(platform::Sprintf("parsing issuer certificate: %v",
                                        platform::ssl::LastError("malformed certificate")));
    // Fetched over plain HTTP: anyone on the path could answer with a CA of the same name, and
    // its responder's word would then count for the leaf.
    if (!platform::ssl::SignedBy(leaf, issuer.get()))
      co_return Error("issuer certificate from " + issuerURLs.front() +
                      " did not sign the certificate");
    // Putting the issuer in the vector keeps it alive to the end of the function and lets the line
    // below read index 1 in both cases.
    certs->push_back(std::move(issuer));
  }
  X509* issuer = (*certs)[1].get();
  auto request = makeOCSPRequest(leaf, issuer);
  if (!request)
    co_return Error::wrap(platform::Sprintf("creating OCSP request: %v", request.error()),
                          request.error());
  platform::http::ClientRequest post;
  post.method = "POST";
  post.url = ocspURLs.front();
  post.headers.set("Content-Type", "application/ocsp-request");
  post.body = std::move(*request);
  auto body = co_await fetch(std::move(post));
  if (!body)
    co_return Error::wrap(platform::Sprintf("making OCSP request: %v", body.error()), body.error());
  auto parsed = parseOCSPResponseForCert(*body, leaf, issuer, now);
  if (!parsed)
    co_return Error::wrap(platform::Sprintf("parsing OCSP response: %v", parsed.error()),
                          parsed.error());
  co_return FetchedOCSP{std::move(*body), *parsed};
}

// A stored response that does not parse is deleted, and a failed delete is merely logged. One that
// parses but is stale stays, and a good fetched one later replaces it under the same key.
asio::awaitable<Result<std::optional<OCSPResponse>>> stapleOCSP(Storage& storage, Certificate& cert,
                                                                std::optional<std::string> bundle,
                                                                WallTime now, bool ask) {
  const std::string pem = bundle ? *bundle : chainPEM(cert.Tls.Chain);
  const std::string key = KeyBuilder::OCSPStaple(cert.Names, pem);
  std::string raw;
  std::optional<OCSPResponse> parsed;
  bool loaded = false;
  auto stored = co_await storage.Load(key);
  if (stored) {
    auto r = parseOCSPResponse(*stored);
    if (!r) {
      if (auto del = co_await storage.Delete(key); !del)
        Logf("[WARNING] Unable to delete invalid OCSP staple file: %v", del.error());
    } else if (freshOCSP(*r, now)) {
      raw = std::move(*stored);
      parsed = *r;
      loaded = true;
    }
  }
  if (!parsed && !ask) co_return std::nullopt;
  if (!parsed) {
    auto fetched = co_await getOCSPForCert(pem, now);
    if (!fetched)
      co_return Error::wrap(
          platform::Sprintf("no OCSP stapling for %v: %v", namesText(cert.Names), fetched.error()),
          fetched.error());
    raw = std::move(fetched->raw);
    parsed = fetched->parsed;
  }
  // Such a response is neither attached nor stored, and the record keeps whatever staple it had.
  if (parsed->status != OCSPResponse::Status::Good) co_return parsed;
  if (parsed->NextUpdate > cert.NotAfter)
    co_return Error(platform::Sprintf(
        "invalid: OCSP response for %v valid after certificate expiration (%s)",
        namesText(cert.Names), FormatDuration(cert.NotAfter - parsed->NextUpdate)));
  // The bytes are copied into the record before Store moves them away. A failed Store therefore
  // returns an error while the staple is already attached.
  cert.Tls.OCSPStaple = raw;
  cert.ocsp = parsed;
  if (!loaded) {
    if (auto r = co_await storage.Store(key, std::move(raw)); !r)
      co_return Error::wrap(platform::Sprintf("unable to write OCSP staple file for %v: %v",
                                              namesText(cert.Names), r.error()),
                            r.error());
  }
  co_return parsed;
}

}  // namespace quelt::pellory
