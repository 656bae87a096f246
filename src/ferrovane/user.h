// An account of the service. Only the service's own programs change users; the client reads
// them at most.
#pragma once

#include <cstdint>
#include <string>

#include "ferrovane/plan_type.h"
#include "ferrovane/uid.h"
#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Time;

inline constexpr std::uint16_t AdminBasic = 1;
inline constexpr std::uint16_t AdminRoot = 2;
inline constexpr std::uint16_t AdminServer = 3;

struct User {
  UID ID;
  Time Created;
  Time Modified;
  Time PrevLogin;
  Time PrevPassUpdate;
  std::string Fullname;
  std::string Password;
  std::string Email;
  std::string Phone;
  std::string Address;
  std::uint16_t Admin = 0;
  bool Active = false;
  bool Confirmed = false;
  bool Billable = false;
  bool SingleSignOn = false;
  PlanType Plan;
  std::int64_t PlanChange = 0;
  double Credit = 0;
  std::int64_t LoginAttempts = 0;
  std::string StripeCustomerID;

  // A copy without the personal fields and the password, and with no log-in attempts.
  User Sanitize() const;
  // The full name, else the e-mail address's local part.
  std::string GetDisplayName() const;
  // The e-mail address's domain, empty without an at-sign.
  std::string Domain() const;
  bool SupportAccessLogs() const { return Plan.value >= PlanPro.value; }
  bool IsBasicUser() const { return Admin == AdminBasic; }
  bool IsAdmin() const { return Admin != AdminBasic; }
  std::string CreditString() const;
  // One "Label: value" line per field, the password left out.
  std::string String() const;
};

void toJson(Json& j, const User& u);
Result<void> fromJson(const Json& j, User& u);

}  // namespace quelt::ferrovane
