// The short time text of table cells, for example "Mar 7 09:05 2021", in the time's own zone.
#pragma once

#include <string>

#include "vadrel/encoding/json/time.h"

namespace quelt::commands {

std::string tableTime(const vadrel::encoding::json::Time& t);

}  // namespace quelt::commands
