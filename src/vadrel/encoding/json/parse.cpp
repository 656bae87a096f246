#include "vadrel/encoding/json/parse.h"

#include <string>

#include "platform/format.h"
#include "platform/utf8.h"
#include "vadrel/encoding/json/errors.h"

namespace quelt::vadrel::encoding::json {
namespace {

constexpr std::string_view kLastRead = "; last read: '";
constexpr std::size_t kExcerptCap = 40;

// The quoted text that the parser read before it stopped can be a whole string value: only its
// last kExcerptCap bytes are kept (where the fault is), and bytes that are not printable text
// are written as \xNN, so an error line stays short and plain.
std::string excerpt(std::string_view token) {
  std::string out;
  std::size_t from = 0;
  if (token.size() > kExcerptCap) {
    from = token.size() - kExcerptCap;
    while (from < token.size() && (static_cast<unsigned char>(token[from]) & 0xC0) == 0x80) ++from;
    out = "...";
  }
  for (std::size_t i = from; i < token.size();) {
    auto c = static_cast<unsigned char>(token[i]);
    std::size_t len = 1;
    bool printable = c >= 0x20 && c < 0x7F;
    if (c >= 0x80)
      printable = platform::DecodeRune(token, i, len) != platform::kReplacementRune || len != 1;
    if (printable) {
      out.append(token.substr(i, len));
    } else {
      out += platform::Sprintf("\\x%02x", static_cast<unsigned>(c));
      len = 1;
    }
    i += len;
  }
  return out;
}

// Replaces the parser's "last read" quote with its excerpt, or drops it when `quote` is false.
// The quote ends the text or stands before "; expected <token>", where the token is one of the
// parser's own names (the quote itself may hold anything, so the end is found from what can
// follow it).
std::string capLastRead(std::string text, bool quote) {
  const auto label = text.find(kLastRead);
  if (label == std::string::npos) return text;
  const auto start = label + kLastRead.size();
  std::size_t end = std::string::npos;
  for (std::string_view expected :
       {"true literal", "false literal", "null literal", "string literal", "number literal", "'['",
        "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"}) {
    std::string tail = "'; expected " + std::string(expected);
    if (text.size() >= start + tail.size() && text.ends_with(tail)) {
      end = text.size() - tail.size();
      break;
    }
  }
  if (end == std::string::npos) {
    if (!text.ends_with('\'') || text.size() <= start) return quote ? text : text.substr(0, label);
    end = text.size() - 1;
  }
  if (!quote) return text.substr(0, label) + text.substr(end + 1);
  return text.substr(0, start) + excerpt(std::string_view(text).substr(start, end - start)) +
         text.substr(end);
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; keep what follows.
Error parseError(const nlohmann::json::exception& e, bool quote = true) {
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
  return Error("invalid JSON: " + capLastRead(std::move(text), quote), Errc::Syntax);
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Result<Json>(boost::system::in_place_value, Json::parse(text.begin(), text.end()));
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  }
}

namespace {

Result<Json> parseStream(std::istream& in, bool quote) {
  try {
    Json v;
    in >> v;
    return Result<Json>(boost::system::in_place_value, std::move(v));
  } catch (const nlohmann::json::exception& e) {
    return parseError(e, quote);
  }
}

}  // namespace

Result<Json> ParseStream(std::istream& in) {
  return parseStream(in, true);
}

Result<Json> ParseSecretStream(std::istream& in) {
  return parseStream(in, false);
}

}  // namespace quelt::vadrel::encoding::json
