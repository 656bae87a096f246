// A custom domain of an account, with the token that proves its ownership.
#pragma once

#include <string>

#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Time;

struct Domain {
  UID ID;
  UID UserID;
  Time Created;
  Time LastUpdate;
  bool Verified = false;
  std::string Name;
  std::string Value;  // the verification token

  // Sets Value to 224 random lower-case hexadecimal characters.
  void GenerateToken();
};

void toJson(Json& j, const Domain& d);
Result<void> fromJson(const Json& j, Domain& d);

}  // namespace quelt::ferrovane
