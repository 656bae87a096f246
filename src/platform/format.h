// Printf-style formatting with the verbs and rules of the system's own message texts
// ("%s", "%d", "%v", "%q", "%x", widths and flags), so every message can be written exactly as the
// system words it. Arguments are type-erased into FormatArg; unsupported types fail to compile.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/error.h"

namespace quelt::platform {

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One formatting argument: its kind, its value and the type name used in "%!verb(type=value)".
class FormatArg {
 public:
  enum class Kind { String, Int, Uint, Float, Bool, Char, Nil };

  template <class T>
  FormatArg(const T& v) {  // NOLINT: implicit by design
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      kind_ = Kind::Bool, u_ = v, type_ = "bool";
    } else if constexpr (std::is_same_v<D, char>) {
      kind_ = Kind::Char, i_ = static_cast<unsigned char>(v), type_ = "int32";
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      kind_ = Kind::Nil, type_ = "<nil>";
    } else if constexpr (HasStringMember<D>) {
      setOwned(v.String(), "struct");
    } else if constexpr (std::is_enum_v<D>) {
      setInteger(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D>) {
      setInteger(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      kind_ = Kind::Float, f_ = static_cast<double>(v);
      type_ = sizeof(D) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<D, Error>) {
      kind_ = Kind::String, str_ = v.text(), type_ = "*errors.errorString";
    } else if constexpr (std::is_same_v<D, std::error_code>) {
      setOwned(v.message(), "syscall.Errno");
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
      setOwned(v.string(), "string");
    } else if constexpr (std::is_pointer_v<D> && std::is_convertible_v<D, const char*>) {
      if (v == nullptr)
        kind_ = Kind::Nil, type_ = "<nil>";
      else
        kind_ = Kind::String, str_ = v, type_ = "string";
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      kind_ = Kind::String, str_ = std::string_view(v), type_ = "string";
    } else {
      static_assert(sizeof(D) == 0, "Sprintf: unsupported argument type");
    }
  }
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  // Writes control characters of a text argument as escapes (see EscapeControls).
  void EscapeControls();

  Kind kind() const { return kind_; }
  std::string_view str() const { return owned_.empty() ? str_ : std::string_view(owned_); }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view type() const { return type_; }

 private:
  template <class I>
  void setInteger(I v) {
    static constexpr const char* signedNames[] = {"int8", "int16", "", "int", "", "", "", "int64"};
    static constexpr const char* unsignedNames[] = {"uint8", "uint16", "", "uint",
                                                    "",      "",       "", "uint64"};
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int, i_ = v, type_ = signedNames[sizeof(I) - 1];
    } else {
      kind_ = Kind::Uint, u_ = v, type_ = unsignedNames[sizeof(I) - 1];
    }
  }
  void setOwned(std::string s, const char* type) {
    kind_ = Kind::String, owned_ = std::move(s), type_ = type;
  }

  Kind kind_ = Kind::Nil;
  std::string_view str_;
  std::string owned_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string_view type_;
};

std::string SprintfArgs(std::string_view fmt, std::span<const FormatArg> args);

// Formats like the system's printf: verbs v s d q x X c t f e g o b T and %%, flags "-+# 0",
// width and precision; missing arguments give "%!s(MISSING)", surplus ones "%!(EXTRA type=value)".
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return SprintfArgs(fmt, list);
  }
}

// The text with its control characters (CR, LF, NUL, ESC, ...) and DEL written as escapes
// ("\r", "\n", "\t", "\x1b"), so that text from outside cannot end or forge a line.
std::string EscapeControls(std::string_view s);

// The system's string quoting (as "%q" prints it): escapes quotes, backslashes, control and
// non-printable characters and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace quelt::platform
