// Release version texts such as "v0.14.1": which of two is newer, and which texts may name a
// folder of the update store.
#pragma once

#include <string_view>

namespace quelt::release {

// The oldest release the client accepts as an update; the newest must be newer than this.
inline constexpr std::string_view MinimumVersion = "v0.11.0";

// Whether `latest` is a newer version than `current`; false unless both have three parts.
bool IsLatestNewer(std::string_view current, std::string_view latest);

// A version text safe as one path component: "v" optional, then digits, dots, letters, "-", "+"
// and "_", starting with a digit, at most 64 characters.
bool ValidVersionText(std::string_view version);

}  // namespace quelt::release
