// Reads one file out of a release archive held in memory (ZIP, or gzip-compressed tar): the
// first regular file whose base name matches, never a link, a device or a folder, and never by
// the path the archive gives it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/identity.h"

namespace quelt::platform {

// The file's bytes; an entry over `maxSize` bytes is an error. Without a matching entry the
// error text is `notFound`. A gzip stream that cannot be opened gives the decompressor's error.
Result<std::string> ExtractFile(std::string_view archive, ArchiveKind kind,
                                std::string_view baseName, std::size_t maxSize,
                                const std::string& notFound);

// The part of an archive path after its last '/' or '\'.
std::string_view ArchiveBaseName(std::string_view path);

}  // namespace quelt::platform
