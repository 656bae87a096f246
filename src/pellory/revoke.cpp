// Revoking the certificate of a name with the configured revoker, then deleting its resource.
#include "pellory/cache.h"
#include "pellory/config.h"
#include "pellory/keys.h"
#include "platform/format.h"

namespace quelt::pellory {

using platform::Sprintf;

// The resource, the private key and the revoker are all checked before the CA is contacted, so a
// missing one leaves everything untouched. A failed revocation likewise deletes nothing.
asio::awaitable<Result<void>> Config::RevokeCert(Context ctx, std::string name, bool) {
  auto revoker = Revoker ? Revoker : Default().Revoker;
  auto res = co_await loadCertResource(*this, name);
  if (!res) co_return res.error();
  const std::string ik = issuerKey();
  if (!co_await Storage->Exists(KeyBuilder::SitePrivateKey(ik, name)))
    co_return Error(Sprintf("private key not found for %s", namesText(res->SANs)));
  if (!revoker) co_return Error("no revoker configured");
  if (auto r = co_await revoker->Revoke(ctx, *res); !r) co_return r;
  // Sent before the files are deleted, because the revocation already holds even if a delete
  // fails.
  emit("cert_revoked", name);
  // Certificate, key and metadata go in this order, and the first failure stops the rest; each
  // message says the revocation itself succeeded.
  if (auto r = co_await Storage->Delete(KeyBuilder::SiteCert(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete certificate file: %v", r.error()),
        r.error());
  if (auto r = co_await Storage->Delete(KeyBuilder::SitePrivateKey(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete private key: %v", r.error()), r.error());
  if (auto r = co_await Storage->Delete(KeyBuilder::SiteMeta(ik, name)); !r)
    co_return Error::wrap(
        Sprintf("certificate revoked, but unable to delete certificate metadata: %v", r.error()),
        r.error());
  co_return platform::ok();
}

}  // namespace quelt::pellory
