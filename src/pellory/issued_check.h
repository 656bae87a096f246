// The check of what a CA issued against what was ordered, before anything is stored or reported:
// a certificate that does not load, names other names or is not valid now is refused.
#pragma once

#include <string>

#include "pellory/clock.h"
#include "pellory/config.h"
#include "pellory/crypto.h"
#include "platform/error.h"

namespace quelt::pellory {

// What the CA sent must be what was ordered before anything is stored or reported: it parses and
// belongs to the key, names every ordered name and address, is valid now, and each certificate
// of a chain that came with it is signed by the one after it (a stored certificate that does not
// load would never be obtained again; one for other names would fail every handshake of the
// site). The CA may send the leaf alone (RFC 8555 7.4.2), and a notBefore a little ahead of our
// clock is the CA's clock, not a fault.
Result<void> checkIssued(const IssuedCertificate& issued, const std::string& keyPEM,
                         const CertificateRequest& csr, WallTime now);

}  // namespace quelt::pellory
