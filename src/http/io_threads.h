// The I/O threads of the listener and the hand-off that keeps them serving while a handler blocks.
// Beast and Asio stay out of http.h; only the listener's own files include this header.
#pragma once

#include <boost/asio/io_context.hpp>

namespace http::detail {

// The number of CPUs the process may run on, at least 1.
int AffinityThreads();
// Starts the I/O threads once (the count set with SetIOThreads, else the CPU affinity).
void StartIOThreads();
// The context for a new connection, in turn.
boost::asio::io_context& NextContext();
// The context for the listeners' own work (the accept loops).
boost::asio::io_context& ListenerContext();
// Runs fn once on a thread of every context.
void PostToEachContext(void (*fn)());

}  // namespace http::detail
