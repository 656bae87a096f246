// The traffic inspector's start and end: the capture folders under the configuration folder and
// the local web server that shows the captures (page, capture files, replay, event feed).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "platform/error.h"

namespace quelt::inspector {

// The web server's port: 4000 at start, raised by one after each failed listen.
int Port();

// This run's secret of the web server: without it (in the query "token" of the printed address
// and of the event feed, or in the header the page sends with each of its requests) every route
// answers 403, so no other local user or page reads the captures.
std::string Token();

// The page's address as `inspect` prints it, the token included.
std::string PageURL();

// Makes the folders and starts the web server on `executor` (loopback, port Port() or one of the
// next nine); the first folder error or the last listen error.
Result<void> Init(const boost::asio::any_io_executor& executor);

// Removes the request, response and asset folders with their contents ("inspector" stays).
void Close();

}  // namespace quelt::inspector
