#include "quelt/modules/api/json_io.h"

#include <iostream>
#include <sstream>
#include <string>

#include "platform/format.h"

namespace quelt::api {
namespace asio = boost::asio;

asio::awaitable<Result<void>> jsonEncodeDoc(platform::http::ResponseWriter& w, Json doc,
                                            int status) {
  if (status != 200) {
    w.WriteHeader(status);
  } else {
    w.Header().set("Content", "application/json");
    w.Header().set("Close", "true");
  }
  std::string text = vadrel::encoding::json::Marshal(doc);
  text += '\n';
  auto written = co_await w.Write(text);
  if (!written) {
    std::cout << platform::Sprintf("Error: error writing response - %s\n", written.error().text())
              << std::flush;
    co_return written.error();
  }
  co_return platform::ok();
}

asio::awaitable<Result<Json>> readJsonValue(platform::http::Body& body, std::size_t limit) {
  std::string text;
  bool truncated = false;
  char chunk[16 * 1024];
  for (;;) {
    auto n = co_await body.Read(asio::buffer(chunk));
    if (!n) co_return n.error();
    if (*n == 0) break;
    text.append(chunk, *n);
    if (text.size() > limit) {
      text.resize(limit);
      truncated = true;
      break;
    }
  }
  std::istringstream in(text);
  auto doc = vadrel::encoding::json::ParseStream(in);
  if (!doc && truncated) co_return Error("http: request body too large");
  co_return doc;
}

}  // namespace quelt::api
