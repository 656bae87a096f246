/*
 * Drives one request through a rule's steps until one reports a sent response. The inner runSteps
 * hands each step's writer and request to the next and acts on the returned state, while
 * Chain::Serve around it turns an unanswered run into 503 and an exception into 500. The overload
 * for the server only wraps its objects and takes the same path. The step list has no lock, so Add
 * must be finished before requests run.
 */
#include "quelt/modules/relay/chain.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "platform/http/request_dump.h"
#include "quelt/modules/relay/response_writer.h"
#include "quelt/modules/trace/trace.h"

namespace quelt::relay {
namespace {

using boost::asio::awaitable;

// Runs the steps; true when one of them sent the response.
awaitable<bool> runSteps(const std::vector<std::shared_ptr<Handler>>& handlers,
                         const std::string& addr, std::shared_ptr<Session> session,
                         WriterPtr writer, RequestPtr request) {
  for (const auto& step : handlers) {
    // The step's timing and name only feed debug lines: below that level they are not taken.
    const bool debug = trace::Level() <= trace::Debugging;
    const auto start =
        debug ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    Served out = co_await step->Serve(session, writer, request);
    const std::string name = debug ? step->Name() : std::string();
    if (debug) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      trace::Debugf("%s: [%s] executed in %dms and returned '%s'", addr, name, ms,
                    String(out.response));
    }
    // Judged on what the step returned, because the current writer and request stay set when it
    // hands back nothing.
    const bool complete = out.writer && out.request;
    // A step that hands back nothing leaves the current writer and request in place.
    if (out.writer) writer = out.writer;
    if (out.request) request = out.request;

    switch (out.response) {
      case ResponseSent: {
        if (auto closed = co_await writer->Close(); !closed)
          trace::Errorf("[chain] error received %s", closed.error().text());
        // The count must be read before Reset, which puts it back to 0 in ResponseWriter: 512
        // bytes sent would otherwise be logged as 0.
        trace::Debugf("%s: [%s] sent response and wrote %d bytes", addr, name,
                      writer->NumWritten());
        writer->Reset();
        co_return true;
      }
      case ResponseContinue:
        break;
      // An error is only logged and the next step still runs, so a Forwarder that has no session
      // does not end the request.
      case ResponseError:
        trace::Errorf("%s: [chain] handler returned an error", addr);
        break;
      default:
        if (!complete) {
          trace::Errorf("%s: [chain] breaking out of processing-loop, nil writer|reader...", addr);
          co_return false;
        }
        trace::Errorf("%s: [chain] unexpected state %d:%s returned", addr,
                      static_cast<int>(out.response), String(out.response));
        break;
    }
  }
  co_return false;
}

}  // namespace

void Chain::Add(std::shared_ptr<Handler> handler) {
  // runSteps calls through each pointer without a check, so a null must not get into the list.
  if (handler) handlers_.push_back(std::move(handler));
}

awaitable<Served> Chain::Serve(std::shared_ptr<Session> session, WriterPtr writer,
                               RequestPtr request) const {
  const std::string addr = session ? session->RemoteAddr : std::string();
  trace::Debugf("%s: [chain] started", addr);

  std::optional<std::string> fault;
  try {
    // runSteps works on its own copies of the pointers, so the 503 or 500 below goes to the writer
    // given to the chain, not to one a step swapped in.
    bool sent = co_await runSteps(handlers_, addr, session, writer, request);
    if (!sent) {
      trace::Debugf("%s: [chain] exited loop with no *actual* response sent", addr);
      writer->WriteHeader(503);
      if (auto closed = co_await writer->Close(); !closed)
        trace::Errorf("%s: [chain] error received %s", addr, closed.error().text());
    }
  } catch (const std::exception& e) {
    // The text is copied because what() points into the exception, which may be gone after the
    // catch block.
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  if (fault) {
    trace::Errorf("%s: [chain] recovered from panic in Chain.Serve(), bytes served %d, error - %v",
                  addr, writer->NumWritten(), *fault);
    writer->WriteHeader(500);
  }

  if (trace::Level() <= trace::Debugging)
    trace::Debugf("%s: [chain] http request dump:\n%s\n", addr,
                  platform::http::DumpRequest(*request));
  trace::Debugf("%s: [chain] finished", addr);
  co_return Served{ResponseSent, nullptr, nullptr};
}

// Neither the wrapper nor the borrowed request owns its object, so the caller must keep both alive
// until this has completed.
awaitable<void> Chain::Serve(std::shared_ptr<Session> session,
                             platform::http::ResponseWriter& writer,
                             platform::http::Request& request) const {
  auto relayWriter = std::make_shared<ResponseWriter>(writer);
  co_await Serve(std::move(session), relayWriter, Borrow(request));
}

}  // namespace quelt::relay
