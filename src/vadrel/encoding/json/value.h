// The JSON document type of the project: insertion-ordered objects, so records write their keys in
// the order their fields are declared.
#pragma once

#include <nlohmann/json.hpp>

namespace quelt::vadrel::encoding::json {

using Json = nlohmann::ordered_json;

}  // namespace quelt::vadrel::encoding::json
