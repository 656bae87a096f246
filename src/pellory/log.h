// The certificate manager logs through the sink it shares with the ACME client.
#pragma once

#include "platform/acme/log.h"

namespace quelt::pellory {

using platform::acme::Logf;
using platform::acme::LogLine;

}  // namespace quelt::pellory
