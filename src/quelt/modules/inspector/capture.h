// Captured requests of an inspected rule: each request and the response the rule gave are kept
// as files below the capture folders and listed for the inspector page; a captured request can
// be sent through the rule once more (replay).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http/listener.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "quelt/uid.h"
#include "vadrel/encoding/json/json.h"
#include "vadrel/encoding/json/time.h"

namespace quelt::inspector {

using vadrel::encoding::json::Json;
using vadrel::encoding::json::Time;

struct HttpResponse {
  UID ID;
  UID RequestID;  // left all zeros
  std::string Tuple;
  std::string ResponseFilename;
  Time Created;
  std::string ContentType;
  int StatusCode = 0;
};

// One captured request. The fields after the constructor's are changed by its capture and its
// replays under the request lock (RequestLock).
struct HttpRequest {
  HttpRequest(std::string tuple, std::shared_ptr<platform::http::Listener> listener);

  UID ID;
  std::string Tuple;
  std::string RequestFilename;
  std::string Method;
  std::string Host;
  std::string Path;
  Time Created;
  std::vector<std::string> Responses;
  int StatusCode = 0;
  std::vector<HttpResponse> responses;
  std::shared_ptr<platform::http::Listener> listener;  // the rule's plain entry, for replays

  // Fills the fields from `r` and writes the request file (this reads r's body).
  boost::asio::awaitable<Result<void>> Init(platform::http::Request& r);
  // The request read back from its file; its body streams from the file.
  boost::asio::awaitable<Result<std::shared_ptr<platform::http::Request>>> Clone() const;
};

// The event-feed record (taken under the request lock).
Json RecordJson(const HttpRequest& r);

std::mutex& RequestLock();

// Lists the request and publishes an "update" event with it.
void SaveRequest(std::shared_ptr<HttpRequest> request);
std::vector<std::shared_ptr<HttpRequest>> GetRequests();
// The same for a caller that holds RequestLock.
const std::vector<std::shared_ptr<HttpRequest>>& GetRequestsLocked();
std::shared_ptr<HttpRequest> GetRequestForID(const UID& id);
// The first response record of that request, if any.
std::optional<HttpResponse> GetResponsesForRequest(const UID& id);

// Copies a capture file (request or response file) to `w`, its type detected from the content.
boost::asio::awaitable<Result<void>> CopyFile(const std::string& path,
                                              platform::http::ResponseWriter& w);

// Sends the captured request through the rule again and keeps its answer as a replay file.
boost::asio::awaitable<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> request);

// Tests: forgets every capture.
void ResetRequests();

}  // namespace quelt::inspector
