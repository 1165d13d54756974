// The connection loop of the listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http/http.h"

namespace http::detail {

// Serves the requests of one accepted connection until it closes.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock, std::shared_ptr<const Handler> handler);

// "ip:port", with an IPv6 address in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http::detail
