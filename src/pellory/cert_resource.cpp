// A certificate resource in the store: certificate, key and metadata under the names' key, saved
// all or nothing.
#include <algorithm>

#include "pellory/config.h"
#include "pellory/keys.h"
#include "platform/format.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::pellory {

namespace json = vadrel::encoding::json;
using platform::Sprintf;

// Sorting makes the key independent of the order of the names: {"b", "a"} and {"a", "b"} both give
// "a,b". It sorts SANs in place, so the caller's object is changed. A key over 1024 bytes is cut
// to 1018, which with the 6 bytes of "_trunc" makes exactly 1024.
std::string CertificateResource::NamesKey() {
  std::sort(SANs.begin(), SANs.end());
  std::string joined;
  for (std::size_t i = 0; i < SANs.size(); ++i) joined += (i ? "," : "") + SANs[i];
  if (joined.size() > 1024) joined = joined.substr(0, 1018) + "_trunc";
  return joined;
}

// `res` is a copy because NamesKey reorders its names. The metadata is built before that call, so
// "sans" keeps the caller's order. Empty names and empty issuer data are left out.
asio::awaitable<Result<void>> saveCertResource(Config& cfg, CertificateResource res) {
  json::Json meta = json::Json::object();
  if (!res.SANs.empty()) meta["sans"] = res.SANs;
  if (!res.IssuerData.is_null() && !(res.IssuerData.is_object() && res.IssuerData.empty()))
    meta["issuer_data"] = res.IssuerData;
  std::string metaText = json::MarshalIndent(meta, "", "\t");
  const std::string ik = cfg.issuerKey();
  const std::string site = res.NamesKey();
  std::vector<keyValue> pairs;
  pairs.push_back(keyValue{KeyBuilder::SiteCert(ik, site), res.CertificatePEM});
  pairs.push_back(keyValue{KeyBuilder::SitePrivateKey(ik, site), res.PrivateKeyPEM});
  pairs.push_back(keyValue{KeyBuilder::SiteMeta(ik, site), metaText});
  co_return co_await storeTx(*cfg.Storage, std::move(pairs));
}

// `name` stands where saving puts NamesKey, so a resource saved for "a" and "b" is found under
// "a,b" and not under "a". All three entries must load; store errors are passed on unwrapped,
// while metadata errors gain a prefix.
asio::awaitable<Result<CertificateResource>> loadCertResource(Config& cfg, std::string name) {
  const std::string ik = cfg.issuerKey();
  auto cert = co_await cfg.Storage->Load(KeyBuilder::SiteCert(ik, name));
  if (!cert) co_return cert.error();
  auto key = co_await cfg.Storage->Load(KeyBuilder::SitePrivateKey(ik, name));
  if (!key) co_return key.error();
  auto meta = co_await cfg.Storage->Load(KeyBuilder::SiteMeta(ik, name));
  if (!meta) co_return meta.error();
  CertificateResource res;
  res.CertificatePEM = std::move(*cert);
  res.PrivateKeyPEM = std::move(*key);
  auto decoded = json::Parse(*meta);
  auto fail = [](const Error& e) {
    return Error::wrap(Sprintf("decoding certificate metadata: %v", e), e);
  };
  if (!decoded) co_return fail(decoded.error());
  if (!decoded->is_object())
    co_return fail(Error("json: cannot unmarshal into certificate metadata"));
  // A missing or null "sans" leaves the list empty, which matches saving, where an empty list is
  // not written.
  if (auto it = decoded->find("sans"); it != decoded->end() && !it->is_null()) {
    if (!it->is_array()) co_return fail(Error("json: cannot unmarshal sans into []string"));
    for (const auto& s : *it) {
      if (!s.is_string()) co_return fail(Error("json: cannot unmarshal sans into []string"));
      res.SANs.push_back(s.get<std::string>());
    }
  }
  if (auto it = decoded->find("issuer_data"); it != decoded->end()) res.IssuerData = *it;
  co_return res;
}

}  // namespace quelt::pellory
