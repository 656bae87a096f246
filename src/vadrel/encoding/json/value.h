// The JSON document type of the project: insertion-ordered objects, so records write their keys in
// the order their fields are declared, with keys found through an index rather than a scan.
#pragma once

#include <nlohmann/json.hpp>

#include "vadrel/encoding/json/indexed_map.h"

namespace quelt::vadrel::encoding::json {

using Json = nlohmann::basic_json<IndexedMap>;

}  // namespace quelt::vadrel::encoding::json
