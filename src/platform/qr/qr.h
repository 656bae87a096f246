// QR codes as PNG images, for the otpauth key URL of a two-factor set-up page.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quelt::platform::qr {

enum class Level { L, M, Q, H };

// `text` as a QR code with a four-module quiet zone, scaled to `size` by `size` pixels,
// black on white, as PNG bytes.
Result<std::string> EncodePNG(std::string_view text, Level level, int size);

}  // namespace quelt::platform::qr
