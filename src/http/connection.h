// The connection loop of the listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http/budget.h"
#include "http/http.h"
#include "http/socket.h"

namespace http::detail {

// What the connections of one listener share.
struct Site {
  Site(Handler h, const Limits& l) : handler(std::move(h)), limits(l), budget(l.memoryBudget) {}
  Handler handler;
  Limits limits;
  Budget budget;
};

// Serves the requests of one accepted connection, on the socket's io_context, until it closes;
// then calls ended unless null. Returns at once. Never throws: a failure is logged and ends this
// connection only.
void ServeConnection(Socket sock, std::shared_ptr<Site> site, void (*ended)());

// "ip:port", with an IPv6 address in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http::detail
