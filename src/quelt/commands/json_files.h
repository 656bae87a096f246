// The JSON file functions that every command handler uses to read and write its files.
#pragma once

#include "vadrel/encoding/json/file.h"

namespace quelt::commands {

using vadrel::encoding::json::Decode;
using vadrel::encoding::json::DecodeFile;
using vadrel::encoding::json::Encode;
using vadrel::encoding::json::EncodeFile;
using vadrel::encoding::json::EncodePrettyFile;

}  // namespace quelt::commands
