// A rule's ordered list of steps, run for every request of the rule: the first step that sends
// a response ends the run; nothing sent gives 503, a step that throws gives 500. Built once,
// then only read, so requests run through it concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "quelt/modules/relay/handler.h"

namespace quelt::relay {

class Chain {
 public:
  // Appends the step; a null step is ignored.
  void Add(std::shared_ptr<Handler> handler);
  std::size_t Len() const { return handlers_.size(); }
  const std::vector<std::shared_ptr<Handler>>& Handlers() const { return handlers_; }

  // Runs the steps; always gives ResponseSent with no writer and no request.
  boost::asio::awaitable<Served> Serve(std::shared_ptr<Session> session, WriterPtr writer,
                                       RequestPtr request) const;

  // The same for one request of the rule's server: its writer wrapped in a relay ResponseWriter.
  boost::asio::awaitable<void> Serve(std::shared_ptr<Session> session,
                                     platform::http::ResponseWriter& writer,
                                     platform::http::Request& request) const;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace quelt::relay
