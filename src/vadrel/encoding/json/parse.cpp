#include "vadrel/encoding/json/parse.h"

#include <string>

#include "vadrel/encoding/json/errors.h"

namespace quelt::vadrel::encoding::json {
namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] "; keep what follows.
Error parseError(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != text.npos)
    text.erase(0, close + 2);
  if (text.find("unexpected end of input") != std::string::npos ||
      text.find("missing closing quote") != std::string::npos) {
    auto at = text.find(" at line ");
    auto colon = text.find(':', at == text.npos ? 0 : at);
    std::string where = at != text.npos && colon != text.npos ? text.substr(at, colon - at) : "";
    return Error("unexpected end of JSON input" + where, Errc::Truncated);
  }
  return Error("invalid JSON: " + text, Errc::Syntax);
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Result<Json>(boost::system::in_place_value, Json::parse(text.begin(), text.end()));
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  }
}

Result<Json> ParseStream(std::istream& in) {
  try {
    Json v;
    in >> v;
    return Result<Json>(boost::system::in_place_value, std::move(v));
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  }
}

}  // namespace quelt::vadrel::encoding::json
