// Table rows of certificate states, policy entries, regions and check results.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quelt/commands/tables.h"
#include "vadrel/encoding/json/time.h"

namespace quelt::commands {

// The expiry may be left out; it is then a default-made time, which RowData passes to tableTime
// like any other.
struct certLE : RecordKind<certLE> {
  static constexpr const char* kHeaders[] = {"Certificate Domain", "Status", "Expiration"};
  certLE(std::string domain, std::string state, vadrel::encoding::json::Time expiry = {})
      : Domain(std::move(domain)), State(std::move(state)), Expiry(expiry) {}
  std::vector<std::string> RowData() const override;

  std::string Domain;
  std::string State;
  vadrel::encoding::json::Time Expiry;
};

// An empty host and a port of 0 can be stored as they are, because RowData formats both; callers
// need not put in dashes themselves.
struct policyRule : RecordKind<policyRule> {
  static constexpr const char* kHeaders[] = {"Action", "Destination Host", "Destination Port"};
  policyRule(std::string action, std::string host, std::int64_t port)
      : Action(std::move(action)), Host(std::move(host)), Port(port) {}
  std::vector<std::string> RowData() const override;

  std::string Action;
  std::string Host;
  std::int64_t Port;
};

// The number comes from the caller and is shown unchanged, so keeping it in step with the order of
// the rows is the caller's part.
struct regionRecord : RecordKind<regionRecord> {
  static constexpr const char* kHeaders[] = {"#", "Region"};
  regionRecord(int index, std::string region) : Index(index), Region(std::move(region)) {}
  std::vector<std::string> RowData() const override;

  int Index;
  std::string Region;
};

// The constructor takes the duration first, although the table shows the test name first. The
// three texts after it share one type, so swapped arguments would compile and land in the wrong
// columns.
struct checkRecord : RecordKind<checkRecord> {
  static constexpr const char* kHeaders[] = {"Test Name", "Duration (ms)", "Result", "Value"};
  checkRecord(std::chrono::nanoseconds duration, std::string testName, std::string result,
              std::string value)
      : Duration(duration),
        TestName(std::move(testName)),
        Result(std::move(result)),
        Value(std::move(value)) {}
  std::vector<std::string> RowData() const override;

  // Stays in nanoseconds here and becomes milliseconds only when the row is formatted.
  std::chrono::nanoseconds Duration;
  std::string TestName;
  std::string Result;
  std::string Value;
};

}  // namespace quelt::commands
