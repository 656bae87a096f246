// One certificate as the manager holds it in memory: the chain with its key, the names it is
// valid for, its validity and the chain hash that keys the cache; how it is built from PEM, when
// it is due for renewal, and which names qualify for a certificate at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory/clock.h"
#include "pellory/crypto.h"
#include "platform/error.h"

namespace quelt::pellory {

// What a TLS server needs: the DER chain (leaf first), its key, the OCSP staple and the signed
// certificate timestamps.
struct TLSCertificate {
  std::vector<std::string> Chain;
  PrivateKey Key;
  std::string OCSPStaple;
  std::vector<std::string> SignedCertificateTimestamps;
  X509Cert Leaf;
};

struct CertMetadata {
  std::vector<std::string> Tags;
  std::string Subject;
  std::string SerialNumber;
  std::string PublicKeyAlgorithm;
  bool HasTag(std::string_view tag) const;
};

// A parsed OCSP response: the certificate's status at the responder, the response's validity
// and, when the response carries its responder's certificate, that certificate's expiry.
struct OCSPResponse {
  enum class Status { Good, Revoked, Unknown, ServerFailed };
  Status status = Status::Unknown;
  WallTime ThisUpdate{};
  WallTime NextUpdate{};  // zero when the response names none
  std::optional<WallTime> ResponderNotAfter;
};

struct Config;

struct Certificate {
  TLSCertificate Tls;
  std::vector<std::string> Names;
  WallTime NotBefore;
  WallTime NotAfter;
  std::optional<OCSPResponse> ocsp;
  std::string hash;
  bool managed = false;
  CertMetadata Metadata;

  // Inside the renewal window of `cfg` (its clock and ratio).
  bool NeedsRenewal(const Config& cfg) const;
  bool HasTag(std::string_view tag) const { return Metadata.HasTag(tag); }
};

// Parses the PEM pair (every "CERTIFICATE" block into the chain; a key that matches the leaf)
// and fills the record from the leaf.
Result<Certificate> makeCertificate(std::string_view certPEM, std::string_view keyPEM);
// Names, validity, hash and metadata from the leaf of `tls`.
Result<void> fillCertFromLeaf(Certificate& cert, TLSCertificate tls);

// Due when `now` is past the last `ratio` (0 counts as 1/3) of the lifetime.
bool currentlyInRenewalWindow(WallTime notBefore, WallTime notAfter, double ratio, WallTime now);

bool SubjectQualifiesForCert(std::string_view subject);
bool SubjectQualifiesForPublicCert(std::string_view subject);

}  // namespace quelt::pellory
