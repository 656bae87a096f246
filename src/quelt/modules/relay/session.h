// The values a rule keeps per client address (one flow's connection): forwarding headers seen on
// its first request and whatever later steps need to remember. Shared by concurrent requests.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quelt::relay {

// The substitute address of a flow that carries none (from a reserved block no client has).
inline constexpr std::string_view NoClientAddress = "250.0.0.1";

class Session {
 public:
  Session() = default;
  Session(std::uint64_t flowID, std::string tuple, std::string remoteAddr)
      : FlowID(flowID), Tuple(std::move(tuple)), RemoteAddr(std::move(remoteAddr)) {}

  // The stored value, empty when there is none.
  std::any GetValue(std::string_view name) const;
  void SetValue(std::string_view name, std::any value);
  // The stored value when it is text, else the empty text.
  std::string GetString(std::string_view name) const;

  std::uint64_t FlowID = 0;
  std::string Tuple;
  std::string RemoteAddr;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace quelt::relay
