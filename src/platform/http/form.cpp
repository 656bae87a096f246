/*
 * Turns a URL-encoded body and the URL query into ordered pairs of name and value. ParseForm reads
 * the body when the method and content type call for it, runs ParseQuery on it and then on the
 * query, and joins the two lists. Both runs share one error slot, so the earliest error is what
 * the caller gets, in place of the whole form.
 */
#include "platform/http/form.h"

#include "platform/ascii.h"
#include "platform/http/body.h"

namespace quelt::platform::http {
namespace {

bool hasFormBody(const Request& r) {
  return r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  return AsciiLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (k == name) return v;
  return {};
}

bool Values::Has(std::string_view name) const {
  for (const auto& item : items)
    if (item.first == name) return true;
  return false;
}

Values ParseQuery(std::string_view query, Error* firstError) {
  Values out;
  auto note = [&](Error e) {
    if (firstError && firstError->text().empty()) *firstError = std::move(e);
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    if (!key) {
      note(key.error());
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while "a" alone gets an empty value.
    auto value = Unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (!value) {
      note(value.error());
      continue;
    }
    out.items.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

boost::asio::awaitable<Result<Form>> ParseForm(Request& r) {
  Form form;
  Error failure;
  if (hasFormBody(r) &&
      mediaType(r.header["Content-Type"]) == "application/x-www-form-urlencoded") {
    auto body = co_await ReadAll(*r.body, MaxFormSize);
    if (!body) {
      // The reader's own text for an oversized body is the one a POST form reports.
      if (body.error().text() == "http: body too large") co_return Error("http: POST too large");
      co_return body.error();
    }
    form.post = ParseQuery(*body, &failure);
    // The parsed pairs own their strings, so the text can now move into a new body. This comes
    // before the error check, so a malformed form still leaves the body readable.
    r.body = StringBody(std::move(*body));
  }
  const Values query = ParseQuery(r.rawQuery, &failure);
  if (!failure.text().empty()) co_return failure;
  // Body pairs come first: with a=1 in the body and a=2 in the query, Get on `all` gives "1".
  form.all = form.post;
  form.all.items.insert(form.all.items.end(), query.items.begin(), query.items.end());
  co_return std::move(form);
}

}  // namespace quelt::platform::http
