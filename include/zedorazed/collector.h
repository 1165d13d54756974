// The statistics interface of a protocol handler. Called inline from many request tasks at once:
// implementations must be safe for concurrent use and return quickly.
#pragma once

#include <string_view>

namespace dazevo {

class Collector {
 public:
  virtual ~Collector() = default;
  // A GET or POST named a function that is not in the function table.
  virtual void BadFunction() = 0;
  // An invocation ended; errorCode is "" on success.
  virtual void FunctionCall(std::string_view name, double durationSec, std::string_view errorCode) = 0;
  // The API descriptor was served.
  virtual void JSON() = 0;
  // The client script was served.
  virtual void JavaScript() = 0;
  // A call was refused before invocation (query string, callback name, content type, charset).
  virtual void ProtocolError() = 0;
};

// The collector whose operations do nothing.
Collector& IgnoreCollector();

}  // namespace dazevo
