/*
 * Compares release versions by number and checks whether a version text may name a folder. For a
 * comparison, both texts lose an optional "v", are split at the dots, and become three numbers
 * that are compared from the left. Text after a part's leading digits has no effect, so
 * "1.2.3-rc1" and "1.2.3" count as equal. All functions are pure and share no state.
 */
#include "quelt/modules/release/version.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quelt::release {
namespace {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    // The text after the last dot is a part too, so n dots give n + 1 parts and an empty text
    // gives one empty part.
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The decimal number at the start of `part` (an optional sign included); none without digits.
std::optional<std::int64_t> leadingNumber(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty() || !isDigit(part[0])) return std::nullopt;
  std::int64_t n = 0;
  for (char c : part) {
    if (!isDigit(c)) break;
    // Further digits are dropped once another one could overflow, so an overlong number stays
    // large and positive instead of wrapping round.
    if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Each part's number; a part without one repeats the number before it.
std::array<std::int64_t, 3> numbers(const std::vector<std::string_view>& parts) {
  std::array<std::int64_t, 3> out{};
  std::int64_t last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // "1.x.3" becomes 1, 1, 3; a first part without digits counts as 0.
    if (auto n = leadingNumber(parts[i])) last = *n;
    out[i] = last;
  }
  return out;
}

std::string_view dropV(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

}  // namespace

bool IsLatestNewer(std::string_view current, std::string_view latest) {
  auto c = split(dropV(current));
  auto l = split(dropV(latest));
  if (c.size() != 3 || l.size() != 3) return false;
  auto cn = numbers(c);
  auto ln = numbers(l);
  // The first differing part decides: 0.14.1 is newer than 0.9.3 because 14 > 9, although "9"
  // sorts after "1" as text.
  for (std::size_t i = 0; i < 3; ++i) {
    if (ln[i] > cn[i]) return true;
    if (ln[i] < cn[i]) return false;
  }
  return false;
}

bool ValidVersionText(std::string_view version) {
  auto v = dropV(version);
  if (v.empty() || version.size() > 64 || !isDigit(v[0])) return false;
  for (char c : v)
    if (!isDigit(c) && !isAlpha(c) && c != '.' && c != '-' && c != '+' && c != '_') return false;
  // With a digit required in front and no slash or backslash allowed, refusing ".." keeps the text
  // from naming a parent folder.
  return v.find("..") == std::string_view::npos;
}

}  // namespace quelt::release
