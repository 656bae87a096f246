// What a chain step tells the chain after it ran: answered, pass on, or went wrong.
#pragma once

#include <string>

namespace quelt::relay {

// Plain enum values so a step may hand back any integer (shown as unknown).
enum class ServeResponse : int {
  ResponseFailure = 0,
  ResponseError = 1,
  ResponseSent = 2,
  ResponseContinue = 3,
  ResponseUpdated = 4,
};

using enum ServeResponse;

// "failure", "error", "sent", "continue", "updated", else "unknown response return value".
std::string String(ServeResponse r);

}  // namespace quelt::relay
