/*
 * Picks the DNS-over-HTTPS dialer on request, otherwise an empty one.
 */
#include "ferrovane/dialer.h"

#include "doh/dial.h"

namespace quelt::ferrovane {

platform::http::Dialer ApiDialer(bool useDOH) {
  if (useDOH) return doh::HttpDialer();
  return {};
}

}  // namespace quelt::ferrovane
