// The configuration's identifier is the service's one: same bytes, texts and JSON form.
#pragma once

#include "ferrovane/uid.h"

namespace quelt {

using ferrovane::NewUID;
using ferrovane::UID;
using ferrovane::UIDFromString;

}  // namespace quelt
