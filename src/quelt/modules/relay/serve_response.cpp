/*
 * Gives a step's result its word for display; a number outside the enumerators matches no case and
 * reaches the last return.
 */
#include "quelt/modules/relay/serve_response.h"

namespace quelt::relay {

std::string String(ServeResponse r) {
  switch (r) {
    case ResponseFailure:
      return "failure";
    case ResponseError:
      return "error";
    case ResponseSent:
      return "sent";
    case ResponseContinue:
      return "continue";
    case ResponseUpdated:
      return "updated";
  }
  return "unknown response return value";
}

}  // namespace quelt::relay
