/*
 * Hashes a flow's tuple text into its id, recomputed on every call, so changing a key field
 * changes the id.
 */
#include "tunnel/flow.h"

#include <openssl/evp.h>

namespace quelt::tunnel {

std::string Flow::TupleString() const {
  return Protocol + ":" + DestHost + ":" + std::to_string(SrcPort);
}

std::uint64_t Flow::ID() const {
  auto tuple = TupleString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(tuple.data(), tuple.size(), digest, &len, EVP_sha1(), nullptr);
  std::uint64_t id = 0;
  // The first digest byte lands in the top eight bits.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

std::string Flow::String() const {
  return std::to_string(ID());
}

}  // namespace quelt::tunnel
