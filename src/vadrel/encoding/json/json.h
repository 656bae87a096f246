// The one JSON layer of the project: the ordered document type, the output form (escaped "<", ">",
// "&", tab-indented files), strict field decoding for records, RFC 3339 times, and the stream and
// file functions. Include this header; the others are its parts.
#pragma once

#include "vadrel/encoding/json/encode.h"
#include "vadrel/encoding/json/errors.h"
#include "vadrel/encoding/json/fields.h"
#include "vadrel/encoding/json/file.h"
#include "vadrel/encoding/json/parse.h"
#include "vadrel/encoding/json/time.h"
#include "vadrel/encoding/json/value.h"
