// Asio is compiled once, here (separate compilation keeps every other unit light).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
