// The binding of a dazevo API: how a C++ record becomes the functions that the protocol handler
// serves (zedorazed::Serve in zedorazed/zedorazed.h), and the documentation check.
//
// An API is a record described with BOOST_DESCRIBE_STRUCT: its public member functions are the API's
// functions ("RequestCount" is called as "requestCount"), its public data members are sections,
// records of the same kind whose functions join the same flat name space. A function may take a
// `Context&` first (the request context, not a wire parameter) and a `Variadic<T>` last (a
// variable-length list); it returns void, one value, or a std::tuple of values, optionally ending in
// a `Failure` or `base::Err` (the trailing error result, not part of "result"). It fails by throwing
// an `Error` or an `InternalServerError`, or by returning one as its trailing error result.
//
// Plain, coroutine or immediate: how a function waits decides how it is written.
// - A plain function (returning its results directly) may block: each call runs on the pool of
//   threads for blocking work (as many threads as the process has cores), never on an I/O
//   thread. Calls beyond the pool wait their turn in a queue. A call holds a thread for as long as
//   it runs, so a plain function suits computing and short blocking work (a file, a lock).
// - A coroutine function returns `boost::asio::awaitable<R>`, where R is what the plain function
//   would return (void, a value, or a std::tuple with the same trailing error result), and waits
//   with co_await on Asio operations (timers, sockets, SleepFor below). It runs on the
//   connection's I/O thread and holds no thread while it waits, so any number of calls may wait
//   at once; it must never block. `Context::stop` stops when the client goes
//   away: cancel your waits from a std::stop_callback on it, posting the cancel to the waiting
//   object's executor (the callback may run on another thread), as SleepFor does.
//   Arguments stay alive until the coroutine ends, references included. With g++ 12, give a
//   closure with captures a name before passing it into a co_await expression: a temporary one
//   that spans the co_await is copied bytewise.
// - An immediate function returns `Immediate<R>`, R as for a plain function: it runs at once where
//   the request is read, on the I/O thread, with neither the hand-over to the pool nor a coroutine,
//   so it must neither block nor wait nor compute for long. It suits the calls that only look at
//   their arguments (the example API's Echo and Sum).
// The kinds look the same on the wire and in the function table; only where they run differs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zedorazed/codec.h"
#include "zedorazed/collector.h"
#include "zedorazed/err.h"
#include "zedorazed/json.h"
#include "zedorazed/signature.h"
#include "zedorazed/vovovovar.h"

namespace http {
class Header;
}

namespace dazevo {

// A link of the API home page's footer.
struct Link {
  std::string Text, URL;
};

// Options of one protocol handler; every field may be left as it is.
struct HandlerOpts {
  // Receives the handler's statistics; none means IgnoreCollector().
  dazevo::Collector* Collector = nullptr;
  // Record parameters may carry keys their record lacks; they are ignored instead of refused.
  bool LaxParameterParsing = false;
  // Request header fields, beyond "Content-Type", that callers from other origins may send (say
  // "Authorization"): listed after it in "Access-Control-Allow-Headers".
  std::vector<std::string> AllowedHeaders;
  // The documentation app that the API home page links to, followed there by "#" and the API's
  // base URL; empty means the app page "/1/" of the origin that the request came to.
  std::string DocSite;
  // The links of the API home page's footer, in order; without any the page has no footer.
  std::vector<Link> FooterLinks;
};

// A failure sent to the client as is: {"code": Code, "message": Message}.
struct Error {
  std::string Code, Message;
  // The failure's text: the message.
  const std::string& Text() const { return Message; }
  bool operator==(const Error&) const = default;
};

// A failure answered with status 500 and the code "internalServerError"; Code is what the collector
// sees.
struct InternalServerError {
  std::string Code, Message;
  const std::string& Text() const { return Message; }
  bool operator==(const InternalServerError&) const = default;
};

// The trailing error result of a function: nothing, a protocol record, or a plain failure (sent
// with an empty code).
class Failure {
 public:
  enum class Kind { none, error, internal, plain };
  Failure() = default;
  Failure(Error e) : kind_(Kind::error), code_(std::move(e.Code)), message_(std::move(e.Message)) {}
  Failure(InternalServerError e) : kind_(Kind::internal), code_(std::move(e.Code)), message_(std::move(e.Message)) {}
  Failure(const base::Err& e) {
    if (e) {
      kind_ = Kind::plain;
      message_ = e.Text();
    }
  }
  explicit operator bool() const { return kind_ != Kind::none; }
  Kind kind() const { return kind_; }
  // The record's code; empty for a plain failure.
  const std::string& Code() const { return code_; }
  const std::string& Text() const { return message_; }

 private:
  Kind kind_ = Kind::none;
  std::string code_, message_;
};

// The result of an immediate function (see the top of this file): R as a plain function returns it.
template <class R = void>
struct Immediate {
  R value;
};
template <>
struct Immediate<void> {};

// The request context: stopped when the client's connection goes away or the request ends.
class Context {
 public:
  explicit Context(std::stop_token stop = {}, const http::Header* header = nullptr)
      : stop(std::move(stop)), header_(header) {}
  bool Done() const { return stop.stop_requested(); }
  // The first value of the request's header field name (matched in any letter case), or empty: for
  // example "Authorization". Valid while the call runs.
  std::string_view Header(std::string_view name) const;
  std::stop_token stop;

 private:
  const http::Header* header_;
};

// Waits d without holding a thread, in a coroutine function: co_await dazevo::SleepFor(ctx, d).
// Gives true once d has passed, false as soon as the context stops (the client went away).
boost::asio::awaitable<bool> SleepFor(Context& ctx, std::chrono::nanoseconds d);

namespace detail {

// What one invocation produced: the "result" as JSON text, or a failure record.
struct Outcome {
  std::string result;         // JSON text of the result value; empty means null
  std::string encodeFailure;  // set when the result cannot be written as JSON
  std::optional<Error> error;
  std::optional<InternalServerError> internal;
};

// A function table entry: a function bound to its API value, with its wire signature. Exactly one
// of invoke and start is set.
struct Function {
  size_t wireCount = 0;   // parameters on the wire (the request context not counted)
  bool variadic = false;  // the last wire parameter is a variable-length list
  // A plain function: decodes params (whose count has been checked), runs the function and writes
  // its result. Throws DecodeError on a parameter fault, and whatever the function throws.
  std::function<void(Context& ctx, const boost::json::array& params, const DecodeOpts& o, Outcome& out)> invoke;
  // A coroutine function: decodes params at once (throwing DecodeError on a fault) and gives the
  // call, which runs the function and writes its result when awaited. params may go before that;
  // ctx and out must stay until the call ends.
  std::function<boost::asio::awaitable<void>(Context& ctx, const boost::json::array& params, const DecodeOpts& o,
                                             Outcome& out)>
      start;
  // invoke runs where the request is read instead of on the pool: an immediate function.
  bool inlined = false;
  // The types of the wire parameters and of the results ("result" holds them; the trailing error
  // result is not one), for the documentation check.
  std::vector<TypeRef> params, results;
};

using FunctionTable = std::vector<std::pair<std::string, Function>>;

template <class T>
inline constexpr bool isContext = std::is_same_v<std::remove_cvref_t<T>, Context>&& std::is_reference_v<T>;

template <class T>
inline constexpr bool isErrorResult = std::is_same_v<T, Failure> || std::is_same_v<T, base::Err>;

template <class T>
struct isTuple : std::false_type {};
template <class... T>
struct isTuple<std::tuple<T...>> : std::true_type {};

inline void takeFailure(const Failure& f, Outcome& out) {
  switch (f.kind()) {
    case Failure::Kind::none: break;
    case Failure::Kind::internal: out.internal = InternalServerError{f.Code(), f.Text()}; break;
    // A plain failure is sent with an empty code.
    case Failure::Kind::error:
    case Failure::Kind::plain: out.error = Error{f.Code(), f.Text()}; break;
  }
}

template <class T>
void writeValue(json::Writer& w, const T& v) {
  codec::encode(w, v);
}

// Writes a tuple's first N elements as the result: none gives null, one that value, more an array.
template <size_t N, class Tuple>
void writeResults(Outcome& out, const Tuple& t) {
  if constexpr (N == 0) {
    return;
  } else {
    json::Writer w(out.result);
    try {
      if constexpr (N == 1) {
        writeValue(w, std::get<0>(t));
      } else {
        w.BeginArray();
        [&]<size_t... I>(std::index_sequence<I...>) { (writeValue(w, std::get<I>(t)), ...); }
        (std::make_index_sequence<N>{});
        w.EndArray();
      }
    } catch (const EncodeError& e) {
      out.result.clear();
      out.encodeFailure = e.Text();
    }
  }
}

template <class R>
void takeResult(R&& r, Outcome& out) {
  using T = std::remove_cvref_t<R>;
  if constexpr (isErrorResult<T>) {
    takeFailure(Failure(r), out);
  } else if constexpr (isTuple<T>::value) {
    constexpr size_t n = std::tuple_size_v<T>;
    if constexpr (n > 0 && isErrorResult<std::tuple_element_t<n - 1, T>>) {
      Failure f(std::get<n - 1>(r));
      if (f) {
        takeFailure(f, out);
        return;
      }
      writeResults<n - 1>(out, r);
    } else {
      writeResults<n>(out, r);
    }
  } else {
    writeResults<1>(out, std::forward_as_tuple(r));
  }
}

// The result type of a coroutine function's awaitable.
template <class R>
struct awaited {
  static constexpr bool coroutine = false;
};
template <class T, class Executor>
struct awaited<boost::asio::awaitable<T, Executor>> {
  static_assert(std::is_same_v<Executor, boost::asio::any_io_executor>,
                "a coroutine function returns boost::asio::awaitable<R> with the default executor");
  static constexpr bool coroutine = true;
  using type = T;
};

template <class R>
struct immediate {
  static constexpr bool is = false;
};
template <class R>
struct immediate<Immediate<R>> {
  static constexpr bool is = true;
  using type = R;
};

template <class T>
void decodeParam(const boost::json::value& v, T& out, const DecodeOpts& o, size_t i) {
  // A null element leaves its parameter at the zero value.
  if (v.is_null()) return;
  try {
    codec::decode(v, out, o);
  } catch (DecodeError& e) {
    e.Within("params" + codec::indexStep(i));
    throw;
  }
}

// Decodes the wire parameters that were given; those left out keep their zero values.
template <class... Wire>
void decodeParams(const boost::json::array& params, std::tuple<Wire...>& args, const DecodeOpts& o) {
  (void)params, (void)o;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I < params.size() ? decodeParam(params[I], std::get<I>(args), o, I) : void()), ...);
  }
  (std::index_sequence_for<Wire...>{});
}

// Calls the function with the decoded arguments, moved in, and the context where it takes one.
template <bool HasCtx, class Obj, class F, class... Wire>
decltype(auto) runWith(Obj* obj, const F& f, Context& ctx, std::tuple<Wire...>& args) {
  return std::apply(
      [&](auto&... a) -> decltype(auto) {
        if constexpr (HasCtx) {
          return f(obj, ctx, std::move(a)...);
        } else {
          (void)ctx;
          return f(obj, std::move(a)...);
        }
      },
      args);
}

// A coroutine function's call: its arguments live in this frame until the function has ended.
template <class T, bool HasCtx, class Obj, class F, class... Wire>
boost::asio::awaitable<void> runCoroutine(Obj* obj, F f, Context& ctx, std::tuple<Wire...> args, Outcome& out) {
  if constexpr (std::is_void_v<T>) {
    co_await runWith<HasCtx>(obj, f, ctx, args);
  } else {
    takeResult(co_await runWith<HasCtx>(obj, f, ctx, args), out);
  }
}

// The types of the results a function's return type R stands for.
template <class R>
void resultTypes(std::vector<TypeRef>& out);
template <class Tuple, size_t... I>
void tupleTypes(std::vector<TypeRef>& out, std::index_sequence<I...>) {
  (out.push_back(&typeOf<std::tuple_element_t<I, Tuple>>), ...);
}
template <class R>
void resultTypes(std::vector<TypeRef>& out) {
  if constexpr (awaited<R>::coroutine) {
    resultTypes<typename awaited<R>::type>(out);
  } else if constexpr (immediate<R>::is) {
    resultTypes<typename immediate<R>::type>(out);
  } else if constexpr (std::is_void_v<R> || isErrorResult<R>) {
    (void)out;
  } else if constexpr (isTuple<R>::value) {
    constexpr size_t n = std::tuple_size_v<R>;
    if constexpr (n > 0 && isErrorResult<std::tuple_element_t<n - 1, R>>) {
      tupleTypes<R>(out, std::make_index_sequence<n - 1>{});
    } else {
      tupleTypes<R>(out, std::make_index_sequence<n>{});
    }
  } else {
    out.push_back(&typeOf<R>);
  }
}

template <class Obj, class R, bool HasCtx, class... Wire, class F>
Function bindWith(std::shared_ptr<void> keep, Obj* obj, F f) {
  Function fn;
  fn.wireCount = sizeof...(Wire);
  fn.params = {&typeOf<Wire>...};
  resultTypes<R>(fn.results);
  if constexpr (sizeof...(Wire) > 0) {
    using Last = std::tuple_element_t<sizeof...(Wire) - 1, std::tuple<Wire...>>;
    fn.variadic = codec::isVariadic<Last>::value;
  }
  // keep holds the API value that obj points into.
  if constexpr (awaited<R>::coroutine) {
    fn.start = [keep, obj, f](Context& ctx, const boost::json::array& params, const DecodeOpts& o,
                              Outcome& out) -> boost::asio::awaitable<void> {
      std::tuple<Wire...> args{};
      decodeParams(params, args, o);
      return runCoroutine<typename awaited<R>::type, HasCtx>(obj, f, ctx, std::move(args), out);
    };
  } else if constexpr (immediate<R>::is) {
    fn.inlined = true;
    fn.invoke = [keep, obj, f](Context& ctx, const boost::json::array& params, const DecodeOpts& o, Outcome& out) {
      std::tuple<Wire...> args{};
      decodeParams(params, args, o);
      if constexpr (std::is_void_v<typename immediate<R>::type>) {
        runWith<HasCtx>(obj, f, ctx, args);
      } else {
        takeResult(std::move(runWith<HasCtx>(obj, f, ctx, args).value), out);
      }
    };
  } else {
    fn.invoke = [keep, obj, f](Context& ctx, const boost::json::array& params, const DecodeOpts& o, Outcome& out) {
      std::tuple<Wire...> args{};
      decodeParams(params, args, o);
      if constexpr (std::is_void_v<R>) {
        runWith<HasCtx>(obj, f, ctx, args);
      } else {
        takeResult(runWith<HasCtx>(obj, f, ctx, args), out);
      }
    };
  }
  return fn;
}

template <class Obj, class R, bool HasCtx, class WireTuple>
struct binder;
template <class Obj, class R, bool HasCtx, class... Wire>
struct binder<Obj, R, HasCtx, std::tuple<Wire...>> {
  template <class F>
  static Function make(std::shared_ptr<void> keep, Obj* obj, F f) {
    return bindWith<Obj, R, HasCtx, Wire...>(std::move(keep), obj, f);
  }
};

template <class... A>
struct dropFirst;
template <class First, class... Rest>
struct dropFirst<First, Rest...> {
  using type = std::tuple<std::remove_cvref_t<Rest>...>;
};

template <class... A>
struct firstIsContext : std::false_type {};
template <class First, class... Rest>
struct firstIsContext<First, Rest...> : std::bool_constant<isContext<First>> {};

// Splits off a leading request context; the other parameters are the wire parameters.
template <class Obj, class R, class... A, class F>
Function bindArgs(std::shared_ptr<void> keep, Obj* obj, F f) {
  if constexpr (firstIsContext<A...>::value) {
    return binder<Obj, R, true, typename dropFirst<A...>::type>::make(std::move(keep), obj, f);
  } else {
    return binder<Obj, R, false, std::tuple<std::remove_cvref_t<A>...>>::make(std::move(keep), obj, f);
  }
}

template <class Obj, class R, class... A>
Function bind(std::shared_ptr<void> keep, Obj* obj, R (Obj::*mf)(A...)) {
  return bindArgs<Obj, R, A...>(std::move(keep), obj,
                                [mf](Obj* o, auto&&... a) -> R { return (o->*mf)(std::forward<decltype(a)>(a)...); });
}
template <class Obj, class R, class... A>
Function bind(std::shared_ptr<void> keep, Obj* obj, R (Obj::*mf)(A...) const) {
  return bindArgs<Obj, R, A...>(std::move(keep), obj,
                                [mf](Obj* o, auto&&... a) -> R { return (o->*mf)(std::forward<decltype(a)>(a)...); });
}
template <class Obj, class R, class... A>
Function bind(std::shared_ptr<void> keep, Obj* obj, R (Obj::*mf)(A...) noexcept) {
  return bindArgs<Obj, R, A...>(std::move(keep), obj,
                                [mf](Obj* o, auto&&... a) -> R { return (o->*mf)(std::forward<decltype(a)>(a)...); });
}
template <class Obj, class R, class... A>
Function bind(std::shared_ptr<void> keep, Obj* obj, R (Obj::*mf)(A...) const noexcept) {
  return bindArgs<Obj, R, A...>(std::move(keep), obj,
                                [mf](Obj* o, auto&&... a) -> R { return (o->*mf)(std::forward<decltype(a)>(a)...); });
}

// The error of a section (or API) that is not a record value.
extern const base::Err errNotStruct;

// The function name of an operation: its first letter lowered.
std::string lowerFirst(std::string_view name);

// Enters a record's operations (in ascending byte order of their names), then its sections
// depth-first, into the table.
template <class T>
base::Err gatherFunctions(FunctionTable& table, const std::shared_ptr<void>& keep, T* value) {
  if constexpr (!codec::isRecord<T>) {
    (void)table, (void)keep, (void)value;
    return errNotStruct;
  } else {
    namespace bd = boost::describe;
    using Ops = bd::describe_members<T, bd::mod_public | bd::mod_function>;
    if constexpr (boost::mp11::mp_size<Ops>::value > 0) {
      std::vector<std::pair<std::string, Function>> ops;
      boost::mp11::mp_for_each<Ops>([&](auto D) { ops.emplace_back(D.name, bind(keep, value, D.pointer)); });
      std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [op, fn] : ops) {
        std::string name = lowerFirst(op);
        for (const auto& e : table) {
          if (e.first == name) return base::Err::New("duplicate function " + name);
        }
        table.emplace_back(std::move(name), std::move(fn));
      }
    }
    base::Err err;
    boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public>>([&](auto D) {
      if (err) return;
      using M = std::remove_cvref_t<decltype(value->*D.pointer)>;
      err = gatherFunctions<M>(table, keep, &(value->*D.pointer));
    });
    return err;
  }
}

// The first disagreement between the documentation and the function table as one line, or none
// (docs.cpp).
base::Err checkDocs(const vovovovar::Section& doc, const FunctionTable& table);
// A documentation document for the function table, with empty texts (docs.cpp).
vovovovar::Section docSkeleton(const FunctionTable& table, std::string name);

// The function table of api, held by the table's entries, or the error of NewHandler.
template <class API>
std::pair<FunctionTable, base::Err> gatherAPI(API api) {
  auto held = std::make_shared<API>(std::move(api));
  FunctionTable table;
  if constexpr (codec::isRecord<API>) {
    if (auto err = gatherFunctions<API>(table, held, held.get())) return {FunctionTable{}, err};
    return {std::move(table), {}};
  } else {
    return {FunctionTable{}, errNotStruct};
  }
}

}  // namespace detail

// The documentation document checked against api's functions: the first disagreement as one line
// that names the function and the mismatch, or none. A documented function that api lacks, a
// function of api that is not documented, another number of parameters or results, or a typeword
// of another kind than the C++ type (a text for an integer, a list for a record, a struct type
// that is not the record's, or names a field the record lacks; an integer enumeration whose values
// are not the described enum's) disagree. A narrower typeword of
// the same kind agrees: int32 for int64_t, float32 for double. Lists and maps that may be null
// (List, Map) need no "nullable". The record's struct type is the record's own name.
template <class API>
base::Err CheckDocs(API api, const vovovovar::Section& doc) {
  auto [table, err] = detail::gatherAPI(std::move(api));
  if (err) return err;
  return detail::checkDocs(doc, table);
}

// A starting documentation document for api, named name: every function with its parameters
// ("p0", "p1"...) and results ("r0"...), their typewords, the struct type of every record and the
// integer enumeration of every described enum they reach, with empty texts for the author to fill
// in. Write it out with vovovovar::Encode.
template <class API>
vovovovar::Section DocSkeleton(API api, std::string name) {
  return detail::docSkeleton(detail::gatherAPI(std::move(api)).first, std::move(name));
}

}  // namespace dazevo
