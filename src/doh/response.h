// The JSON reply of a DNS-over-HTTPS resolver: the records a lookup returns, with the answers
// picked by record type. Keys are matched case-insensitively, as resolvers spell them either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "vadrel/encoding/json/value.h"

namespace quelt::doh {

// DNS record types.
inline constexpr int TypeA = 1;
inline constexpr int TypeCNAME = 5;
inline constexpr int TypeTXT = 16;
inline constexpr int TypeAAAA = 28;

struct Question {
  std::string Name;
  int Type = 0;  // read from the key "int"
};

struct Answer {
  std::string Name;
  int Type = 0;
  int TTL = 0;
  std::string Data;
};

struct Response {
  int Status = 0;
  bool RC = false;
  bool RD = false;
  bool RA = false;
  bool AD = false;
  bool CD = false;
  std::vector<Question> Questions;
  std::vector<Answer> Answers;

  std::vector<Answer> A() const { return ofType(TypeA); }
  std::vector<Answer> AAAA() const { return ofType(TypeAAAA); }
  std::vector<Answer> CNAME() const { return ofType(TypeCNAME); }
  std::vector<Answer> TXT() const { return ofType(TypeTXT); }

 private:
  std::vector<Answer> ofType(int type) const;
};

using vadrel::encoding::json::Json;

void toJson(Json& j, const Question& q);
Result<void> fromJson(const Json& j, Question& q);
void toJson(Json& j, const Answer& a);
Result<void> fromJson(const Json& j, Answer& a);
void toJson(Json& j, const Response& r);
Result<void> fromJson(const Json& j, Response& r);

// One JSON value from the start of a reply body, as a stream decoder reads it.
Result<Response> DecodeResponse(std::string_view body);

}  // namespace quelt::doh
