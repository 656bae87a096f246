#include "ferrovane/dialer.h"

namespace quelt::ferrovane {

platform::http::Dialer ApiDialer(bool useDOH) {
  (void)useDOH;
  return {};
}

}  // namespace quelt::ferrovane
