/*
 * Converts resolver replies between JSON and the record structs. DecodeResponse parses the body
 * and fills a Response through the fromJson overloads, each of which first passes its object
 * through canonicalKeys, so the readers need to know just one spelling per key. Writing uses those
 * same spellings. Once decoded, ofType picks the answers of one record type.
 */
#include "doh/response.h"

#include <initializer_list>
#include <sstream>

#include "platform/ascii.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::doh {

namespace json = vadrel::encoding::json;

namespace {

// A copy of `j` whose keys that match one of `keys` regardless of case are spelled like it; an
// exact spelling wins over one that differs in case.
Json canonicalKeys(const Json& j, std::initializer_list<std::string_view> keys) {
  // Anything but an object has no keys to respell and is left for the reader to judge.
  if (!j.is_object()) return j;
  Json out = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    for (auto want : keys)
      if (key != want && platform::AsciiIEquals(key, want)) {
        // With both "Type" and "type" present, "type" keeps its own spelling here, so it cannot
        // take the place of the exact key.
        if (j.contains(std::string(want))) break;
        key = want;
        break;
      }
    // If "TYPE" and "type" both become "Type", the first one visited stays and the other is
    // dropped.
    if (!out.contains(key)) out[key] = it.value();
  }
  return out;
}

}  // namespace

// Copies the matches in reply order; the result is empty if there are none. A reply that lists a
// CNAME record before an A record gives just the latter for TypeA.
std::vector<Answer> Response::ofType(int type) const {
  std::vector<Answer> out;
  for (const auto& a : Answers)
    if (a.Type == type) out.push_back(a);
  return out;
}

void toJson(Json& j, const Question& q) {
  json::ObjectWriter(j).Put("name", q.Name).Put("int", q.Type);
}

Result<void> fromJson(const Json& j, Question& q) {
  const Json c = canonicalKeys(j, {"name", "int"});
  return json::ObjectReader(c).Get("name", q.Name).Get("int", q.Type).Done();
}

void toJson(Json& j, const Answer& a) {
  json::ObjectWriter(j)
      .Put("Name", a.Name)
      .Put("Type", a.Type)
      .Put("TTL", a.TTL)
      .Put("Data", a.Data);
}

Result<void> fromJson(const Json& j, Answer& a) {
  const Json c = canonicalKeys(j, {"Name", "Type", "TTL", "Data"});
  return json::ObjectReader(c)
      .Get("Name", a.Name)
      .Get("Type", a.Type)
      .Get("TTL", a.TTL)
      .Get("Data", a.Data)
      .Done();
}

void toJson(Json& j, const Response& r) {
  json::ObjectWriter(j)
      .Put("Status", r.Status)
      .Put("RC", r.RC)
      .Put("RD", r.RD)
      .Put("RA", r.RA)
      .Put("AD", r.AD)
      .Put("CD", r.CD)
      .Put("Question", r.Questions)
      .Put("Answer", r.Answers);
}

Result<void> fromJson(const Json& j, Response& r) {
  // Respells the keys of this level only; the objects inside Question and Answer are handled by
  // their own fromJson.
  const Json c = canonicalKeys(j, {"Status", "RC", "RD", "RA", "AD", "CD", "Question", "Answer"});
  return json::ObjectReader(c)
      .Get("Status", r.Status)
      .Get("RC", r.RC)
      .Get("RD", r.RD)
      .Get("RA", r.RA)
      .Get("AD", r.AD)
      .Get("CD", r.CD)
      .Get("Question", r.Questions)
      .Get("Answer", r.Answers)
      .Done();
}

Result<Response> DecodeResponse(std::string_view body) {
  std::istringstream in{std::string(body)};
  auto value = json::ParseStream(in);
  if (!value) return value.error();
  Response r;
  // On failure the partly filled record is discarded and just the error is returned.
  if (auto decoded = json::FromJson(*value, r); !decoded) return decoded.error();
  return r;
}

}  // namespace quelt::doh
