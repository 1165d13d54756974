// The example API served at "/1/example/": plain and text-carried 64-bit integers, timestamps,
// nullable values, lists, maps, "any" values, records, enumerations, a function without results,
// raised and returned errors, a long call that ends with its client, and a sub-section.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/time.h"
#include "dazevo/dazevo.h"

namespace example {

struct NestedType {
  int64_t ID = 0;
  std::string Name;
  bool operator==(const NestedType&) const = default;
};
BOOST_DESCRIBE_STRUCT(NestedType, (), (ID, Name))

struct ExampleType {
  int64_t ID = 0;
  NestedType Nested;
  dazevo::List<std::string> Array;
  dazevo::Map<boost::json::value> Map;
  boost::json::value Any;
  bool operator==(const ExampleType&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExampleType, (), (ID, Nested, Array, Map, Any))

// A string enumeration: "new", "pending", "active", "completed", "failed".
using Status = std::string;
// An integer enumeration: FlagRead = 1, FlagWrite = 2.
using Flags = int64_t;

// Signing and verifying messages with HMAC-SHA256.
struct Signatures {
  // The HMAC-SHA256 of msg under key, in standard base64 with padding.
  std::string HmacSign(std::string key, std::string msg);
  // Succeeds when sig is what HmacSign gives for key and msg; else returns "badSig".
  dazevo::Failure HmacVerify(std::string key, std::string msg, std::string sig);
};
BOOST_DESCRIBE_STRUCT(Signatures, (), (HmacSign, HmacVerify))

struct Example {
  example::Signatures Signatures;

  // The plain functions run on the pool of threads for blocking work. Echo and Sum, the calls
  // clients make most, are immediate: they run where the request is read, without the hand-over to
  // the pool or a coroutine. Sleep is a coroutine that waits holding no thread.

  // The number of requestCount calls since the process started, this one included.
  int64_t RequestCount(dazevo::Context& ctx);
  dazevo::Immediate<std::string> Echo(dazevo::Context& ctx, std::string s);
  // a + b, wrapping around on overflow.
  dazevo::Immediate<int64_t> Sum(dazevo::Context& ctx, int64_t a, int64_t b);
  // Waits seconds seconds, or until the client goes away.
  boost::asio::awaitable<void> Sleep(dazevo::Context& ctx, int64_t seconds);
  std::tuple<ExampleType, std::optional<int64_t>, dazevo::List<std::string>, dazevo::Failure> Identity(
      dazevo::Context& ctx, ExampleType t, std::optional<int64_t> intptr, dazevo::List<std::string> array);
  // The status and the flag in words; raises "user:error" for unknown values.
  std::tuple<std::string, std::string> Explain(dazevo::Context& ctx, Status status, Flags flag);
  base::Time Now(dazevo::Context& ctx);
  // t plus nanoseconds, in the zone of t.
  base::Time Add(dazevo::Context& ctx, base::Time t, dazevo::Int64s nanoseconds);
  // t - u in nanoseconds, clamped to the 64-bit range.
  dazevo::Int64s Sub(dazevo::Context& ctx, base::Time t, base::Time u);
};
BOOST_DESCRIBE_STRUCT(Example, (), (Signatures, RequestCount, Echo, Sum, Sleep, Identity, Explain, Now, Add, Sub))

}  // namespace example
