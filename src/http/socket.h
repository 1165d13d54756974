// The socket type of the listener's connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http::detail {

// A connection's socket, bound to its io_context's own executor: its operations complete through
// that executor directly, without the indirection of the type-erased default one.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace http::detail
