// The traffic inspector's start and end: the capture folders under the configuration folder and
// the local web server that shows the captures (page, capture files, replay, event feed).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "platform/error.h"

namespace quelt::inspector {

// The web server's port: 4000 at start, raised by one after each failed listen.
int Port();

// Makes the folders and starts the web server on `executor` (loopback, port Port() or one of the
// next nine); the first folder error or the last listen error.
Result<void> Init(const boost::asio::any_io_executor& executor);

// Removes the request, response and asset folders with their contents ("inspector" stays).
void Close();

}  // namespace quelt::inspector
