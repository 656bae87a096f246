// What obtaining and renewing share: one attempt of either runs under the store lock of the name,
// once when interactive, else on the retry schedule; an attempt first asks whether the name is
// still wanted, and makes new keys off the engine threads.
#pragma once

#include <memory>
#include <string>

#include "pellory/config.h"

namespace quelt::pellory {

// A new key from the configuration's key source, made on the blocking pool.
asio::awaitable<Result<PrivateKey>> newKey(Config& cfg);

// Fails for good (no retry) once no rule holds the name any more.
Result<void> stillWanted(const Config& cfg, const std::string& name);

using AttemptFn = asio::awaitable<Result<void>> (*)(ConfigPtr, std::shared_ptr<Issuer>, std::string,
                                                    Context);

// Runs the attempt under the store lock of the name: once when interactive, else on the retry
// schedule. The lock is released on every way out.
asio::awaitable<Result<void>> underLock(ConfigPtr cfg, std::shared_ptr<Issuer> issuer,
                                        std::string name, bool interactive, Context ctx,
                                        const char* verb, AttemptFn fn);

}  // namespace quelt::pellory
