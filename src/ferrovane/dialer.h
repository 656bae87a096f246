// How the API clients open their TCP connections: through DNS-over-HTTPS when asked, else with
// the system resolver.
#pragma once

#include "platform/http/client.h"

namespace quelt::ferrovane {

platform::http::Dialer ApiDialer(bool useDOH);

}  // namespace quelt::ferrovane
