// Failures the CA reports as problem documents (RFC 7807) with the HTTP status of the answer.
// An error made from one keeps it reachable along the cause chain for callers that test for a
// status (rate limits) or a type (bad nonces).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quelt::platform::acme {

inline constexpr std::string_view kErrorNS = "urn:ietf:params:acme:error:";
inline constexpr std::string_view BadNonceErr = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view RateLimitedErr = "urn:ietf:params:acme:error:rateLimited";

struct Problem {
  std::string Type;
  std::string Detail;
  std::string Instance;
  int HTTPStatus = 0;
  std::string Identifier;  // "type:value" of a subproblem's identifier
  std::vector<Problem> SubProblems;

  // Every field by name, for logs that show the whole document.
  std::string Verbose() const;
};

// Parses a problem document; a body that is none still gives a problem with the status and
// the body's start as its detail.
Problem ParseProblem(std::string_view body, int status);

// "acme: error: <status> :: <method> :: <url> :: <type> :: <detail>", followed by the
// subproblems; the problem stays reachable through FindProblem.
Error ProblemError(const Problem& problem, std::string_view method, std::string_view url);

struct FoundProblem {
  int HTTPStatus = 0;
  std::string Type;
  std::string verbose;
};
// A string member of an object in the CA's answers; empty when absent or not a string.
std::string StringField(const nlohmann::json& j, const char* key);

// The first problem document along the chain.
std::optional<FoundProblem> FindProblem(const Error& e);

}  // namespace quelt::platform::acme
