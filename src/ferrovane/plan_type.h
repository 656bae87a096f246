// The account plans of the service and what each one allows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Json;

// Values 2 to 5 are paid plans and 6 to 9 their annual forms, each four higher: Pro is 3 and
// Pro-Annual 7. The range checks below and the name table rely on this numbering.
struct PlanType {
  std::uint16_t value = 0;

  // The plan's name, "None" for a value outside the plans.
  std::string String() const;
  bool IsPaid() const { return value >= 2 && value <= 9; }
  bool IsAnnual() const { return value >= 6 && value <= 9; }
  // Zero, the default, is not a valid plan.
  bool IsValid() const { return value >= 1 && value <= 9; }
  // The gap at 6 is deliberate in effect: Basic-Annual is left out just as Basic (2) is.
  bool SupportsAccessLogs() const {
    return (value >= 3 && value <= 5) || (value >= 7 && value <= 9);
  }
  bool SupportsFW() const { return SupportsAccessLogs(); }
  bool SupportsSubdomains() const { return value != 1; }

  friend constexpr bool operator==(PlanType, PlanType) = default;
};

// These values must match the positions in String's name table.
inline constexpr PlanType PlanFree{1};
inline constexpr PlanType PlanBasic{2};
inline constexpr PlanType PlanPro{3};
inline constexpr PlanType PlanTeams{4};
inline constexpr PlanType PlanBusiness{5};
inline constexpr PlanType PlanBasicAnnual{6};
inline constexpr PlanType PlanProAnnual{7};
inline constexpr PlanType PlanTeamsAnnual{8};
inline constexpr PlanType PlanBusinessAnnual{9};

void toJson(Json& j, const PlanType& p);
Result<void> fromJson(const Json& j, PlanType& p);

}  // namespace quelt::ferrovane
