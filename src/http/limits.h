// The limits and time-outs of a listener, named once. The defaults are the server's; tests pass
// shorter ones to ListenAndServe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

struct Limits {
  size_t headerBytes = 1 << 20;       // the request line and header fields
  uint64_t bodyBytes = 256ull << 20;  // a request body (bodies are held in memory)
  // Request bytes held at once across the listener's connections (headers and bodies being read or
  // handled); 0 means a quarter of the machine's memory. A request that would pass it gets 503.
  uint64_t memoryBudget = 0;
  // A whole request header, from its first byte; also a new connection's first request.
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds bodyTimeout{60'000};   // reading a body, without progress
  std::chrono::milliseconds writeTimeout{60'000};  // writing a response, without progress
  std::chrono::milliseconds idleTimeout{120'000};  // a kept-alive connection between requests
  // Descriptors this listener leaves to the others: it stops accepting when fewer are free.
  int descriptorReserve = 64;
  // No time-out runs while a handler does: a function may take as long as it needs.
};

}  // namespace http
