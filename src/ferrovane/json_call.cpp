/*
 * Sends one JSON request and decodes the reply, and words the error for a refusal. CallJson
 * reports transport and decoding failures; the templates in the header build on it, decode the
 * record, check its status and call Refusal when that is false.
 */
#include "ferrovane/json_call.h"

#include <sstream>

#include "platform/http/client_message.h"

namespace quelt::ferrovane {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = vadrel::encoding::json;

std::string RequestBody(const Json& request) {
  std::string body = json::Marshal(request);
  body += '\n';
  return body;
}

// The request is held by reference and serialised once the coroutine runs, so it must outlive the
// start of the await.
asio::awaitable<Result<Json>> CallJson(http::Client& client, std::string method, std::string url,
                                       const Json& request,
                                       std::optional<platform::net::Duration> timeout) {
  http::ClientRequest call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.headers.set("Accept", "application/json");
  call.headers.set("Content-Type", "application/json");
  call.body = RequestBody(request);
  call.timeout = timeout;
  auto response = co_await client.Do(std::move(call));
  if (!response) co_return response.error();
  // One value from the start of the body, as a stream decoder reads it; what follows is ignored.
  std::istringstream body(std::move(response->body));
  co_return json::ParseStream(body);
}

Error Refusal(std::string_view text, std::string_view method, std::string_view url) {
  // The server's text is passed on without the method or URL, so callers can show it as it came.
  if (!text.empty()) return Error(std::string(text));
  return Error(http::MethodTitle(method) + " \"" + std::string(url) +
               "\": refused by the server without a message");
}

}  // namespace quelt::ferrovane
