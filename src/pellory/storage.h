// The certificate manager's key-value store: slash-separated keys, byte-string values, and named
// locks that keep two processes (or two tasks) from obtaining or renewing one certificate at
// once. Every operation is awaited; implementations keep blocking work off the caller's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pellory/clock.h"
#include "platform/error.h"

namespace quelt::pellory {

namespace asio = boost::asio;

struct KeyInfo {
  std::string Key;
  WallTime Modified;
  std::int64_t Size = 0;
  bool IsTerminal = false;
};

// True when the error says that nothing is stored under the key.
bool IsNotExist(const Error& e);

class Storage {
 public:
  virtual ~Storage() = default;
  virtual asio::awaitable<Result<void>> Delete(std::string key) = 0;
  virtual asio::awaitable<bool> Exists(std::string key) = 0;
  virtual asio::awaitable<Result<std::vector<std::string>>> List(std::string prefix,
                                                                 bool recursive) = 0;
  virtual asio::awaitable<Result<std::string>> Load(std::string key) = 0;
  // Waits until this process holds the lock named by the key.
  virtual asio::awaitable<Result<void>> Lock(std::string key) = 0;
  virtual asio::awaitable<Result<KeyInfo>> Stat(std::string key) = 0;
  virtual asio::awaitable<Result<void>> Store(std::string key, std::string value) = 0;
  virtual asio::awaitable<Result<void>> Unlock(std::string key) = 0;
  virtual std::string String() const = 0;
};

using StoragePtr = std::shared_ptr<Storage>;

// Takes the lock and notes it in the table of locks this process holds.
asio::awaitable<Result<void>> obtainLock(Storage& storage, const std::string& key);
// Releases the lock and takes it out of that table.
asio::awaitable<Result<void>> releaseLock(Storage& storage, const std::string& key);
// Whether this process holds the named lock on `storage` (the table kept by the two above).
bool holdsLock(const Storage& storage, const std::string& key);

struct keyValue {
  std::string key;
  std::string value;
};

// Stores the pairs in order; when one fails, puts back what the keys written before it held (in
// reverse order; a key that held nothing is deleted) and returns the failure, so the previous set
// is left as it was.
asio::awaitable<Result<void>> storeTx(Storage& storage, std::vector<keyValue> pairs);

}  // namespace quelt::pellory
