/*
 * Gives a domain record its JSON form and its random verification token.
 */
#include "ferrovane/domain.h"

#include "ferrovane/record_fields.h"
#include "vadrel/crypto/rand/rand.h"

namespace quelt::ferrovane {
namespace {

constexpr auto domainFields = [](auto& io, auto& d) {
  io("ID", d.ID)("UserID", d.UserID)("Created", d.Created)("LastUpdate", d.LastUpdate)(
      "Verified", d.Verified)("Name", d.Name)("Value", d.Value);
};

}  // namespace

void Domain::GenerateToken() {
  // Overwrites any earlier token in this record alone; nothing is sent or stored here, so that is
  // left to the caller.
  Value = vadrel::crypto::rand::String(224);
}

void toJson(Json& j, const Domain& d) {
  WriteRecord(j, d, domainFields);
}
Result<void> fromJson(const Json& j, Domain& d) {
  return ReadRecord(j, d, domainFields);
}

}  // namespace quelt::ferrovane
