/*
 * Converts a release record to and from JSON through one shared field list, so both directions use
 * the same keys. The keys start in lower case, unlike the capitalised ones of the tunnel and
 * service records, and must keep that spelling.
 */
#include "ferrovane/software.h"

#include "ferrovane/record_fields.h"

namespace quelt::ferrovane {
namespace {

constexpr auto softwareFields = [](auto& io, auto& s) {
  io("id", s.ID)("created", s.Created)("modified", s.Modified)("latest", s.Latest)(
      "active", s.Active)("package", s.Package)("version", s.Version)("filename", s.Filename)(
      "kind", s.Kind)("os", s.OS)("arch", s.Arch)("fileSize", s.FileSize)("hash", s.Hash)("url",
                                                                                          s.URL);
};

}  // namespace

void toJson(Json& j, const Software& s) {
  WriteRecord(j, s, softwareFields);
}
Result<void> fromJson(const Json& j, Software& s) {
  return ReadRecord(j, s, softwareFields);
}

}  // namespace quelt::ferrovane
