// How the management API's endpoints write replies and read requests: one JSON document per
// body. Replies carry the "Content" and "Close" headers that the server side looks for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "platform/error.h"
#include "platform/http/body.h"
#include "platform/http/response_writer.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::api {

using vadrel::encoding::json::Json;

// Request bodies beyond this are refused rather than read on.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// Writes `doc` and a newline. A `status` other than 200 goes out first, and since the head is
// then fixed the reply carries the body without the two headers. A failed write is reported on
// the console and returned.
boost::asio::awaitable<Result<void>> jsonEncodeDoc(platform::http::ResponseWriter& w, Json doc,
                                                   int status);

template <class T>
boost::asio::awaitable<Result<void>> jsonEncode(platform::http::ResponseWriter& w, const T& value,
                                                int status = 200) {
  return jsonEncodeDoc(w, vadrel::encoding::json::ToJson(value), status);
}

// The first JSON value of the body; what follows it is not looked at. A value that does not end
// within `limit` bytes fails with "http: request body too large".
boost::asio::awaitable<Result<Json>> readJsonValue(platform::http::Body& body,
                                                   std::size_t limit = kMaxBodyBytes);

// Decodes the first JSON value of the body into `value`: unknown keys are ignored, missing ones
// leave their fields as they are.
template <class T>
boost::asio::awaitable<Result<void>> jsonDecode(platform::http::Body& body, T& value,
                                                std::size_t limit = kMaxBodyBytes) {
  auto doc = co_await readJsonValue(body, limit);
  if (!doc) co_return doc.error();
  co_return vadrel::encoding::json::FromJson(*doc, value);
}

}  // namespace quelt::api
