/*
 * Turns a plan number into its name and carries it through JSON as that bare number.
 */
#include "ferrovane/plan_type.h"

#include <array>
#include <string_view>

namespace quelt::ferrovane {

std::string PlanType::String() const {
  static constexpr std::array<std::string_view, 10> names = {
      "None",     "Free",         "Basic",      "Pro",          "Teams",
      "Business", "Basic-Annual", "Pro-Annual", "Teams-Annual", "Business-Annual"};
  // The check guards the array index: 7 gives "Pro-Annual", while 10 falls back to "None".
  return std::string(IsValid() ? names[value] : names[0]);
}

void toJson(Json& j, const PlanType& p) {
  j = p.value;
}

Result<void> fromJson(const Json& j, PlanType& p) {
  return vadrel::encoding::json::FromJson(j, p.value);
}

}  // namespace quelt::ferrovane
