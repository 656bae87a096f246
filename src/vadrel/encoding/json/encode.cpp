/*
 * Turns a JSON value into text by walking it recursively and appending to one string. Marshal and
 * MarshalIndent run the same Writer and differ only in line breaks, indents and the space after a
 * colon. Keys and strings both go through AppendString, so they are escaped alike, and numbers go
 * through appendNumber. Stack use grows with the nesting depth of the value.
 */
#include "vadrel/encoding/json/encode.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace quelt::vadrel::encoding::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  std::size_t len;
  char32_t r = platform::DecodeRune(s, i, len);
  // A real U+FFFD in the text takes three bytes, so only a replacement rune of length 1 marks a
  // bad byte.
  return r == platform::kReplacementRune && len == 1 ? 0 : len;
}

void appendNumber(std::string& out, const Json& v) {
  // Enough for each form below: a 64-bit integer needs at most 20 characters, and fixed notation
  // is kept to magnitudes from 1e-6 to below 1e21.
  char buf[64];
  std::to_chars_result r{};
  // Tested first because is_number_integer is also true for unsigned values; above 2^63 - 1 they
  // would come out negative.
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
  } else {
    double f = v.get<double>();
    if (!std::isfinite(f)) {  // JSON has no form for these
      out += "null";
      return;
    }
    double a = std::fabs(f);
    // Zero is kept out so that it prints as "0", not "0e+00". At the edges, 1e20 is written out in
    // full with its 20 zeros, while 1e21 becomes "1e+21".
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, f,
                      exp ? std::chars_format::scientific : std::chars_format::fixed);
    if (exp) {  // "1e-07" is written "1e-7"
      std::string s(buf, r.ptr);
      auto e = s.find('e');
      // to_chars pads the exponent to two digits; s[e + 1] is its sign and s[e + 2] its first
      // digit. Exponents here are at most -7 or at least 21, so only -7, -8 and -9 lose a zero.
      if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
      out += s;
      return;
    }
  }
  out.append(buf, r.ptr);
}

// Stores a reference and views, so the output string, prefix and indent must outlive it.
class Writer {
 public:
  Writer(std::string& out, std::string_view prefix, std::string_view indent, bool pretty)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(pretty) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object: {
        // Returns early, since the newline before the closing brace would otherwise split an empty
        // object over two lines when indenting.
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          AppendString(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          value(it.value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out_ += ']';
        return;
      }
      case Json::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        appendNumber(out_, v);
        return;
      default:
        out_ += "null";
        return;
    }
  }

 private:
  // The first line gets no prefix, as that is written only after a line break. For {"a":[1]} the
  // key is at depth 1, the 1 at depth 2, "]" at depth 1 and "}" at depth 0.
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by one byte only, so valid text right after a bad byte is kept; two bad bytes in
      // a row give two escapes.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so clearing the lowest bit of the last byte
    // matches both. The n == 3 test comes first and keeps i + 2 within the text.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Marshal(const Json& v) {
  std::string out;
  Writer(out, {}, {}, false).value(v, 0);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Writer(out, prefix, indent, true).value(v, 0);
  return out;
}

}  // namespace quelt::vadrel::encoding::json
