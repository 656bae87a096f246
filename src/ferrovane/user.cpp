/*
 * Converts an account record to and from JSON and derives its display texts and a reduced copy.
 * The JSON list includes the password and personal fields, so a caller who wants them blank must
 * convert the result of Sanitize instead.
 */
#include "ferrovane/user.h"

#include "ferrovane/record_fields.h"
#include "platform/format.h"

namespace quelt::ferrovane {
namespace {

constexpr auto userFields = [](auto& io, auto& u) {
  io("ID", u.ID)("Created", u.Created)("Modified", u.Modified)("PrevLogin", u.PrevLogin)(
      "PrevPassUpdate", u.PrevPassUpdate)("Fullname", u.Fullname)("Password", u.Password)(
      "Email", u.Email)("Phone", u.Phone)("Address", u.Address)("Admin", u.Admin)(
      "Active", u.Active)("Confirmed", u.Confirmed)("Billable", u.Billable)(
      "SingleSignOn", u.SingleSignOn)("Plan", u.Plan)("PlanChange", u.PlanChange)(
      "Credit", u.Credit)("LoginAttempts", u.LoginAttempts)("StripeCustomerID", u.StripeCustomerID);
};

}  // namespace

// Works on a copy and leaves this record unchanged. The ID, times, flags, plan, credit and
// StripeCustomerID are kept.
User User::Sanitize() const {
  User copy = *this;
  copy.Fullname.clear();
  copy.Password.clear();
  copy.Email.clear();
  copy.Phone.clear();
  copy.Address.clear();
  copy.LoginAttempts = 0;
  return copy;
}

std::string User::GetDisplayName() const {
  if (!Fullname.empty()) return Fullname;
  // Without an at-sign find gives npos, and substr then returns the whole address.
  return Email.substr(0, Email.find('@'));
}

std::string User::Domain() const {
  const auto at = Email.find('@');
  // The test is needed because npos + 1 wraps to 0, which would return the whole address as the
  // domain.
  return at == std::string::npos ? std::string() : Email.substr(at + 1);
}

std::string User::CreditString() const {
  return platform::Sprintf("%.2f", Credit);
}

// Admin is printed as its number. PlanChange, Credit, LoginAttempts and StripeCustomerID are left
// out as well as the password.
std::string User::String() const {
  return platform::Sprintf(
      "ID: %s\nCreated: %s\nModified: %s\nPrevLogin: %s\nPrevPassUpdate: %s\nFullname: %s\n"
      "Email: %s\nPhone: %s\nAddress: %s\nAdmin: %d\nActive: %t\nConfirmed: %t\nBillable: %t\n"
      "Single-Signon: %t\nPlan: %s\n",
      ID.String(), Created.Format(), Modified.Format(), PrevLogin.Format(), PrevPassUpdate.Format(),
      Fullname, Email, Phone, Address, Admin, Active, Confirmed, Billable, SingleSignOn,
      Plan.String());
}

void toJson(Json& j, const User& u) {
  WriteRecord(j, u, userFields);
}
Result<void> fromJson(const Json& j, User& u) {
  return ReadRecord(j, u, userFields);
}

}  // namespace quelt::ferrovane
