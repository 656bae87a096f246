// The inspector's event feed as the capture sees it: each saved capture is announced to every
// open page.
#pragma once

#include "vadrel/encoding/json/json.h"

namespace quelt::inspector {

// Publishes an "update" event with this one request record (a no-op before Init).
void PublishUpdate(const vadrel::encoding::json::Json& record);

}  // namespace quelt::inspector
