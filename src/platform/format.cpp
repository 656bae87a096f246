/*
 * Turns a printf-style pattern and type-erased arguments into text. SprintfArgs copies the literal
 * stretches, reads the flags, width, precision and verb of a directive into a Spec and hands the
 * next argument to a Printer. The Printer appends to the same string that receives the literals,
 * so the order of calls is the order of the output. It chooses a conversion by the argument's kind
 * and the verb, then pads the result; a verb that does not suit the kind becomes a "%!" marker in
 * the text, not an error.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace quelt::platform {
namespace {

constexpr char32_t kReplacement = kReplacementRune;

// Tells which runes may stand as they are in quoted text. Besides the C0 and C1 controls it
// refuses the line and paragraph separators, the byte order mark and the soft hyphen, which a
// reader would not see.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  return r != 0x2028 && r != 0x2029 && r != 0xFEFF && r != 0xAD;
}

// Writes exactly `digits` hex digits, highest first: 0xA with two digits gives "0a". Bits above
// them are dropped, so the caller picks a count that fits the value.
void appendHex(std::string& out, std::uint64_t v, int digits, bool upper = false) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, std::size_t len, unsigned char byte,
                       char quote) {
  // The length tells a broken byte from a real U+FFFD in the text, which takes three bytes in
  // UTF-8 and is printed as itself.
  if (r == kReplacement && len == 1) {  // an invalid byte keeps its value visible
    out += "\\x";
    appendHex(out, byte, 2);
    return;
  }
  // Only the quote in use is escaped, so a double quote stays bare inside single quotes. This must
  // come before the printable test, which would let both characters through.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  // Surrogates and values beyond Unicode have no valid UTF-8 form. The length 2 passed below keeps
  // the replacement rune from being taken for an invalid byte and printed as \x00.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  appendEscapedRune(out, r, 2, 0, '\'');
  out += '\'';
  return out;
}

// The directive as parsed. hasWidth and hasPrec tell a number that was left out from a zero:
// "%.0d" prints nothing for the value 0, "%d" prints "0".
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool hasWidth = false, hasPrec = false;
  int width = 0, prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void pad(std::string_view s, const Spec& sp) {
    // Width counts runes, not bytes, so text with accented letters still lines up in columns.
    std::size_t n = RuneCount(s);
    if (!sp.hasWidth || static_cast<std::size_t>(sp.width) <= n) {
      out_ += s;
      return;
    }
    std::size_t fill = sp.width - n;
    if (sp.minus) {
      out_ += s;
      out_.append(fill, ' ');
    } else {
      out_.append(fill, sp.zero ? '0' : ' ');
      out_ += s;
    }
  }

  // Numbers zero-pad after their sign and prefix never go through `pad`'s zero fill.
  void padNumber(std::string_view sign, std::string_view body, const Spec& sp) {
    // Zeros go between sign and body: "%08.2f" of -1.5 has a 5-character text, so three zeros
    // follow the minus and give "-0001.50".
    std::size_t len = sign.size() + body.size();
    if (sp.zero && sp.hasWidth && !sp.minus && static_cast<std::size_t>(sp.width) > len) {
      out_ += sign;
      out_.append(sp.width - len, '0');
      out_ += body;
      return;
    }
    Spec plain = sp;
    plain.zero = false;
    pad(std::string(sign) + std::string(body), plain);
  }

  // Builds sign, prefix and digits from a magnitude. Zero fill is done here as a minimum digit
  // count, so the final pad must only add spaces; otherwise zeros could land before the sign.
  void integer(bool negative, std::uint64_t mag, char verb, const Spec& sp) {
    int base = 10;
    bool upper = false;
    std::string prefix;
    switch (verb) {
      case 'b':
        base = 2, prefix = sp.sharp ? "0b" : "";
        break;
      case 'o':
        base = 8, prefix = sp.sharp ? "0" : "";
        break;
      case 'x':
        base = 16, prefix = sp.sharp ? "0x" : "";
        break;
      case 'X':
        base = 16, upper = true, prefix = sp.sharp ? "0X" : "";
        break;
      default:
        break;
    }
    // Base 2 is the longest case, at most 64 digits for a 64-bit magnitude.
    char buf[72];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, res.ptr);
    if (upper)
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int minDigits = 0;
    // An explicit precision overrides the 0 flag: "%08.3d" of 7 gives five spaces and "007".
    if (sp.hasPrec) {
      minDigits = sp.prec;
      if (sp.prec == 0 && mag == 0) digits.clear();
    } else if (sp.zero && sp.hasWidth && !sp.minus) {
      minDigits = sp.width;
      // The sign takes one column of the width: "%05d" of -42 asks for four digits and gives
      // "-0042".
      if (negative || sp.plus || sp.space) --minDigits;
    }
    if (static_cast<int>(digits.size()) < minDigits)
      digits.insert(0, minDigits - digits.size(), '0');
    // The octal prefix is only a leading zero, so digits that already start with one need no
    // second: "%#o" gives "010" for 8 but "0" for 0.
    if (prefix == "0" && !digits.empty() && digits[0] == '0') prefix.clear();
    std::string s = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    s += prefix;
    s += digits;
    Spec plain = sp;
    plain.zero = false;
    pad(s, plain);
  }

  void floating(double v, char verb, const Spec& sp) {
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
    std::string sign = std::signbit(v) ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    // NaN and infinity leave before the digit conversion and drop the 0 flag, since zeros in front
    // of a word would make no sense. Infinity carries a plus even without the flag.
    if (std::isnan(v)) {
      Spec plain = sp;
      plain.zero = false;
      pad(sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN", plain);
      return;
    }
    if (std::isinf(v)) {
      Spec plain = sp;
      plain.zero = false;
      pad(std::string(v < 0 ? "-" : sp.space && !sp.plus ? " " : "+") + "Inf", plain);
      return;
    }
    double a = std::fabs(v);
    char buf[512];
    std::to_chars_result res{};
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
    if (lower == 'f') {
      res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed,
                          sp.hasPrec ? sp.prec : 6);
    } else if (lower == 'e') {
      res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific,
                          sp.hasPrec ? sp.prec : 6);
    } else if (sp.hasPrec && verb != 'v') {
      res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general,
                          sp.prec == 0 ? 1 : sp.prec);
    } else {
      res = shortest(a, buf, sizeof buf);
    }
    std::string body(buf, res.ptr);
    // to_chars writes a lowercase exponent mark. Infinity and NaN have already returned, so no
    // other letter can be in the body.
    if (verb == 'E' || verb == 'G')
      for (char& c : body)
        if (c == 'e') c = 'E';
    padNumber(sign, body, sp);
  }

  void text(std::string_view s, const Spec& sp) {
    if (sp.hasPrec) {
      std::size_t i = 0, len;
      // Precision counts runes and cuts between them, so a multi-byte character is never split:
      // "%.2s" of "héllo" gives "hé", three bytes.
      for (int n = 0; n < sp.prec && i < s.size(); ++n) {
        DecodeRune(s, i, len);
        i += len;
      }
      s = s.substr(0, i);
    }
    pad(s, sp);
  }

  // The space flag separates the bytes, and with '#' each byte then gets its own prefix: "hi"
  // gives "6869" for "%x", "0x6869" for "%#x" and "0x68 0x69" for "%# x".
  void hexText(std::string_view s, bool upper, const Spec& sp) {
    std::string h;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (sp.space && k > 0) h += ' ';
      if (sp.sharp && (sp.space || k == 0)) h += upper ? "0X" : "0x";
      appendHex(h, static_cast<unsigned char>(s[k]), 2, upper);
    }
    pad(h, sp);
  }

  // Picks the conversion. A suitable verb returns from inside the switch; a break means that the
  // verb does not suit the kind and leads to badVerb at the end.
  void arg(const FormatArg& a, char32_t verb, const Spec& sp) {
    using K = FormatArg::Kind;
    if (verb == 'T') return text(a.type(), sp);
    switch (a.kind()) {
      case K::Nil:
        if (verb == 'v') return pad("<nil>", sp);
        break;
      case K::Bool:
        if (verb == 'v' || verb == 't') return pad(a.u() ? "true" : "false", sp);
        break;
      case K::String:
        switch (verb) {
          case 'v':
          case 's':
            return text(a.str(), sp);
          case 'q':
            return pad(Quote(a.str()), sp);
          case 'x':
            return hexText(a.str(), false, sp);
          case 'X':
            return hexText(a.str(), true, sp);
        }
        break;
      case K::Char:
        // With these verbs a char prints as a character; with others it falls through and counts
        // as a number, so "%d" of 'A' gives 65.
        if (verb == 'v' || verb == 's' || verb == 'c') {
          std::string s;
          AppendRune(s, static_cast<char32_t>(a.i()));
          return pad(s, sp);
        }
        [[fallthrough]];
      case K::Int:
      case K::Uint: {
        bool neg = a.kind() != K::Uint && a.i() < 0;
        // Negating after the cast to unsigned also works for the lowest int64, whose magnitude
        // 2^63 does not fit in a signed 64-bit value.
        std::uint64_t mag = a.kind() == K::Uint ? a.u()
                            : neg               ? 0 - static_cast<std::uint64_t>(a.i())
                                                : static_cast<std::uint64_t>(a.i());
        switch (verb) {
          case 'v':
          case 'd':
          case 'b':
          case 'o':
          case 'x':
          case 'X':
            return integer(neg, mag, static_cast<char>(verb), sp);
          case 'c': {
            std::string s;
            AppendRune(s, neg || mag > 0x10FFFF ? kReplacement : static_cast<char32_t>(mag));
            return pad(s, sp);
          }
          case 'q':
            return pad(quoteRune(neg || mag > 0x10FFFF ? kReplacement : static_cast<char32_t>(mag)),
                       sp);
          case 'U': {
            std::string s = "U+";
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
            std::string d(buf, r.ptr);
            for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Code points show at least four digits: 0x41 gives "U+0041", 0x1F600 gives "U+1F600".
            if (d.size() < 4) d.insert(0, 4 - d.size(), '0');
            return pad(s + d, sp);
          }
        }
        break;
      }
      case K::Float:
        switch (verb) {
          case 'v':
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G':
            return floating(a.f(), static_cast<char>(verb), sp);
        }
        break;
    }
    badVerb(a, verb);
  }

  // "%!d(string=hello)": the verb does not suit the argument.
  void badVerb(const FormatArg& a, char32_t verb) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_ += '(';
    value(a);
    out_ += ')';
  }

  // "type=value" as the error forms show an argument.
  void value(const FormatArg& a) {
    if (a.kind() == FormatArg::Kind::Nil) {
      out_ += "<nil>";
      return;
    }
    out_ += a.type();
    out_ += '=';
    // Each kind accepts 'v', so this call cannot come back through badVerb and recurse without
    // end. A new kind must accept it too.
    arg(a, 'v', Spec{});
  }

 private:
  // The shortest text that reads back as `a`, in the 'g' layout of the system's %v: exponent form
  // when the exponent is below -4 or at least the number of significant digits (minimum 6).
  static std::to_chars_result shortest(double a, char* buf, std::size_t size) {
    // The scientific form is made first because it shows both the digit count and the exponent
    // needed for the choice.
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    std::string_view s(sci, r.ptr - sci);
    auto e = s.find('e');
    int exp = 0;
    // from_chars does not accept a leading plus, so it is skipped; a minus is left for it to read.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
    int digits = static_cast<int>(e) - (e > 1 ? 1 : 0);
    int eprec = 6;
    if (eprec > digits && digits >= exp + 1) eprec = digits;
    // 100000 has exponent 5 and stays "100000"; 1000000 has exponent 6 and becomes "1e+06".
    if (exp < -4 || exp >= eprec) {
      std::size_t n = s.size();
      std::copy(sci, sci + n, buf);
      return {buf + n, std::errc{}};
    }
    return std::to_chars(buf, buf + size, a, std::chars_format::fixed);
  }

  // Borrowed from the caller; the string must outlive the Printer.
  std::string& out_;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, len);
    appendEscapedRune(out, r, len, static_cast<unsigned char>(s[i]), '"');
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 text stays intact.
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void FormatArg::EscapeControls() {
  if (kind_ != Kind::String) return;
  std::string_view text = str();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // The new string is complete before it replaces owned_, which `text` may point into. From
      // then on str() returns owned_, as it is not empty. Text without controls is never copied.
      owned_ = platform::EscapeControls(text);
      return;
    }
  }
}

std::string SprintfArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  Printer p(out);
  std::size_t argNum = 0;
  std::size_t i = 0;
  const std::size_t end = fmt.size();
  auto readInt = [&](int& v) {
    bool any = false;
    v = 0;
    while (i < end && fmt[i] >= '0' && fmt[i] <= '9') {
      // Digits past the cap are still consumed but no longer counted, so v stays at or below
      // 9999999 and cannot overflow.
      if (v < 1000000) v = v * 10 + (fmt[i] - '0');
      ++i, any = true;
    }
    return any;
  };
  while (i < end) {
    std::size_t lit = fmt.find('%', i);
    if (lit == std::string_view::npos) lit = end;
    out.append(fmt.substr(i, lit - i));
    i = lit;
    if (i >= end) break;
    ++i;  // the '%'
    Spec sp;
    for (; i < end; ++i) {
      char c = fmt[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        // A minus wins over a zero in either order: both "%-05d" and "%0-5d" pad with spaces on
        // the right.
        sp.zero = !sp.minus;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true, sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    sp.hasWidth = readInt(sp.width);
    if (i < end && fmt[i] == '.') {
      ++i;
      sp.hasPrec = true;
      // The result is ignored on purpose: a dot without digits means precision 0.
      readInt(sp.prec);
    }
    // The pattern ended inside a directive. Leaving the loop, not the function, still lets unused
    // arguments be listed below.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t len;
    char32_t verb = DecodeRune(fmt, i, len);
    i += len;
    // A literal percent sign takes no argument, so argNum must not move.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    p.arg(args[argNum++], verb, sp);
  }
  // Surplus arguments are shown, not dropped: "%d" with 1 and "a" gives "1%!(EXTRA string=a)".
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      p.value(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace quelt::platform
