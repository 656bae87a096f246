// The call convention of both API clients (service web API and edge/relay server API): the
// request value as JSON and a newline (null for calls without one, so a GET carries "null\n"),
// "Accept" and "Content-Type" application/json, cookies through the client's jar, and the reply
// body decoded as one JSON value whatever the HTTP status. Judging the reply's "status" is the
// caller's part.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/client.h"
#include "vadrel/encoding/json/json.h"

namespace quelt::ferrovane {

using vadrel::encoding::json::Json;

// What a call that the server may refuse hands back: the decoded reply whenever one arrived,
// and the error (transport, decoding, or the refusal with the server's text).
template <class T>
struct Replied {
  std::optional<T> reply;
  std::optional<Error> error;

  explicit operator bool() const { return !error; }
};

// The request body: compact JSON of `request` and a newline.
std::string RequestBody(const Json& request);

boost::asio::awaitable<Result<Json>> CallJson(
    platform::http::Client& client, std::string method, std::string url, const Json& request,
    std::optional<platform::net::Duration> timeout = std::nullopt);

// CallJson, then the reply decoded into a record.
template <class Reply>
boost::asio::awaitable<Result<Reply>> CallRecord(
    platform::http::Client& client, std::string method, std::string url, const Json& request,
    std::optional<platform::net::Duration> timeout = std::nullopt) {
  auto doc = co_await CallJson(client, std::move(method), std::move(url), request, timeout);
  if (!doc) co_return doc.error();
  Reply reply;
  if (auto r = vadrel::encoding::json::FromJson(*doc, reply); !r) co_return r.error();
  co_return reply;
}

// The error of a refused call: the server's text as sent. A refusal without any text names the
// call instead, so it never reads as an empty message.
Error Refusal(std::string_view text, std::string_view method, std::string_view url);

// Which reply key holds the text of a refusal.
struct ErrorText {
  template <class R>
  const std::string& operator()(const R& r) const {
    return r.Error;
  }
};
struct MessageText {
  template <class R>
  const std::string& operator()(const R& r) const {
    return r.Message;
  }
};

// CallRecord, with a reply whose "status" is false turned into its refusal.
template <class Reply, class Text = ErrorText>
boost::asio::awaitable<Replied<Reply>> CallReplied(
    platform::http::Client& client, std::string method, std::string url, const Json& request,
    Text text = {}, std::optional<platform::net::Duration> timeout = std::nullopt) {
  auto reply = co_await CallRecord<Reply>(client, method, url, request, timeout);
  Replied<Reply> out;
  if (!reply) {
    out.error = reply.error();
    co_return out;
  }
  if (!reply->Status) out.error = Refusal(text(*reply), method, url);
  out.reply = std::move(*reply);
  co_return out;
}

// The same for calls that hand back no reply when refused.
template <class Reply, class Text = ErrorText>
boost::asio::awaitable<Result<Reply>> CallJudged(
    platform::http::Client& client, std::string method, std::string url, const Json& request,
    Text text = {}, std::optional<platform::net::Duration> timeout = std::nullopt) {
  auto out = co_await CallReplied<Reply>(client, std::move(method), std::move(url), request, text,
                                         timeout);
  if (out.error) co_return *out.error;
  co_return std::move(*out.reply);
}

}  // namespace quelt::ferrovane
