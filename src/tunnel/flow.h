// A flow's key: protocol, destination host and source port. Its 64-bit id (the first 8 bytes of
// the SHA-1 of "protocol:host:port", big-endian) is what the server puts in every frame.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/uid.h"

namespace quelt::tunnel {

struct Flow {
  tunnel::UID UID;  // carried, not part of the id
  std::uint8_t Proto = 0;
  std::string Protocol;
  std::string DestHost;
  std::int64_t SrcPort = 0;  // negative for internal flows

  std::uint64_t ID() const;
  std::string String() const;       // the id in decimal
  std::string TupleString() const;  // "protocol:host:port"
};

}  // namespace quelt::tunnel
