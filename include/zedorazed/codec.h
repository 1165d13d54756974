// The wire codec: JSON text is read into a Boost.JSON value (exact numbers, bounded depth, first
// value only), decoded from there into C++ types by the protocol's rules, and C++ values are
// written back through json::Writer.
//
// Supported types: bool, the integer types, float, double, std::string, base::Time (timestamp),
// Int64s, boost::json::value ("any", numbers as double), std::optional<T> (nullable, and the
// null-keeping List and Map), std::shared_ptr<T>, std::vector<T>, std::array<T, N>,
// std::map<std::string, T>, Variadic<T>, records described with BOOST_DESCRIBE_STRUCT, and
// enumerations described with BOOST_DESCRIBE_ENUM (integer values).
#pragma once

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zedorazed/err.h"
#include "zedorazed/json.h"
#include "zedorazed/time.h"

namespace dazevo {

// A signed 64-bit integer that travels as a JSON string of its decimal digits (a bare JSON integer
// is accepted on input), so that clients with double-only numbers keep its precision.
struct Int64s {
  int64_t v = 0;
  int64_t Int() const { return v; }
  bool operator==(const Int64s&) const = default;
};

// A list that keeps null (absent) apart from empty.
template <class T>
using List = std::optional<std::vector<T>>;
// A map with sorted keys that keeps null (absent) apart from empty.
template <class T>
using Map = std::optional<std::map<std::string, T>>;

// The marked type of a variable-length last parameter: on the wire one JSON array (or nothing).
template <class T>
struct Variadic {
  std::vector<T> items;
  bool operator==(const Variadic&) const = default;
};

// Maximum nesting of arrays and objects accepted in one JSON text.
inline constexpr size_t kMaxDepth = 512;

// Reads the first JSON value of text into out, allocated from sp (out is copied into its own
// storage when that is another); what follows it is not read.
// Numbers are converted exactly (correct rounding); a number beyond the double range becomes an
// infinity, which the decoders below refuse. Invalid UTF-8 inside strings is kept as it is (the
// writer shows it as U+FFFD). Fails on malformed JSON, empty input and nesting beyond kMaxDepth.
base::Err ParseJSON(std::string_view text, boost::json::value& out, boost::json::storage_ptr sp = {});

// A fault found while decoding; what() says what and where.
class DecodeError {
 public:
  explicit DecodeError(std::string msg) : msg_(std::move(msg)) {}
  // Adds an outer step of the path ("Nested", "[2]").
  void Within(std::string_view step);
  std::string Text() const;

 private:
  std::string msg_;
  std::string path_;  // steps, outermost first
};

// A value that JSON cannot express (NaN, an infinity, a year outside 0..9999).
class EncodeError {
 public:
  explicit EncodeError(std::string msg) : msg_(std::move(msg)) {}
  const std::string& Text() const { return msg_; }

 private:
  std::string msg_;
};

struct DecodeOpts {
  // Keys of an object that match no field of its record are ignored instead of refused.
  bool lax = false;
};

namespace codec {

// Helpers of the templates, in codec.cpp.
[[noreturn]] void failKind(const boost::json::value& v, std::string_view want);
[[noreturn]] void failInteger(const boost::json::value& v, std::string_view type);
[[noreturn]] void failUnknownKey(std::string_view key);
[[noreturn]] void failEnumerator(const boost::json::value& v);
void decodeInt64s(const boost::json::value& v, Int64s& out);
void decodeTime(const boost::json::value& v, base::Time& out);
void decodeAny(const boost::json::value& v, boost::json::value& out);
double decodeNumber(const boost::json::value& v, bool single);
// Equal under Unicode simple case folding (casefold.cpp); invalid UTF-8 reads as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);
char32_t simpleFold(char32_t r);
std::string indexStep(size_t i);
std::string keyStep(std::string_view k);
void encodeTime(json::Writer& w, const base::Time& t);
void encodeInt64s(json::Writer& w, const Int64s& v);
void encodeAny(json::Writer& w, const boost::json::value& v);
void encodeDouble(json::Writer& w, double v, bool single);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isSharedPtr : std::false_type {};
template <class T>
struct isSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStdArray : std::false_type {};
template <class T, size_t N>
struct isStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct isVariadic : std::false_type {};
template <class T>
struct isVariadic<Variadic<T>> : std::true_type {};

// An enumeration described with BOOST_DESCRIBE_ENUM: on the wire, one of its values as an integer.
template <class T>
inline constexpr bool isEnum = std::is_enum_v<T>&& boost::describe::has_describe_enumerators<T>::value;

template <class T>
inline constexpr bool isRecord = std::is_class_v<T>&& boost::describe::has_describe_members<T>::value;

template <class T>
constexpr std::string_view intName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

template <class T>
inline constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
T decodeInteger(const boost::json::value& v) {
  if (v.is_int64()) {
    int64_t i = v.get_int64();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (!v.is_double()) {
    failKind(v, "number");
  }
  failInteger(v, intName<T>());
}

template <class T>
void decode(const boost::json::value& v, T& out, const DecodeOpts& o);

template <class T>
void decodeElements(const boost::json::array& a, T* out, const DecodeOpts& o) {
  for (size_t i = 0; i < a.size(); i++) {
    try {
      decode(a[i], out[i], o);
    } catch (DecodeError& e) {
      e.Within(indexStep(i));
      throw;
    }
  }
}

template <class T>
void decodeRecord(const boost::json::object& obj, T& out, const DecodeOpts& o) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    bool found = false;
    // Decodes into the first field whose name matches, and sets found.
    auto decodeMatching = [&](auto matches) {
      boost::mp11::mp_for_each<Fields>([&](auto D) {
        if (found || !matches(std::string_view(D.name))) return;
        found = true;
        try {
          decode(kv.value(), out.*D.pointer, o);
        } catch (DecodeError& e) {
          e.Within(D.name);
          throw;
        }
      });
    };
    // The field of the same name, or failing that the first of the same name in any letter case.
    decodeMatching([&](std::string_view name) { return key == name; });
    if (!found) decodeMatching([&](std::string_view name) { return equalFold(key, name); });
    if (!found && !o.lax) failUnknownKey(key);
  }
}

template <class T>
void decode(const boost::json::value& v, T& out, const DecodeOpts& o) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    decodeAny(v, out);
  } else if constexpr (std::is_same_v<T, Int64s>) {
    decodeInt64s(v, out);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    decodeTime(v, out);
  } else if constexpr (isOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      out.emplace();
      decode(v, *out, o);
    }
  } else if constexpr (isSharedPtr<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      out = std::make_shared<typename T::element_type>();
      decode(v, *out, o);
    }
  } else if (v.is_null()) {
    // Null leaves every other kind of value as it is: the zero value for a fresh one.
    return;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) failKind(v, "bool");
    out = v.get_bool();
  } else if constexpr (isInteger<T>) {
    out = decodeInteger<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out = decodeNumber(v, false);
  } else if constexpr (std::is_same_v<T, float>) {
    out = static_cast<float>(decodeNumber(v, true));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) failKind(v, "string");
    const auto& s = v.get_string();
    out.assign(s.data(), s.size());
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) failKind(v, "array");
    const auto& a = v.get_array();
    out.clear();
    out.resize(a.size());
    decodeElements(a, out.data(), o);
  } else if constexpr (isVariadic<T>::value) {
    decode(v, out.items, o);
  } else if constexpr (isStdArray<T>::value) {
    if (!v.is_array()) failKind(v, "array");
    const auto& a = v.get_array();
    // Extra elements are dropped, missing ones stay zero.
    for (size_t i = 0; i < a.size() && i < out.size(); i++) {
      try {
        decode(a[i], out[i], o);
      } catch (DecodeError& e) {
        e.Within(indexStep(i));
        throw;
      }
    }
  } else if constexpr (isMap<T>::value) {
    if (!v.is_object()) failKind(v, "object");
    for (const auto& kv : v.get_object()) {
      // Keys as the client will read them back: a key that becomes equal to an earlier one replaces it.
      std::string key = json::ToValidUTF8(kv.key());
      auto& slot = out[key];
      slot = typename T::mapped_type{};
      try {
        decode(kv.value(), slot, o);
      } catch (DecodeError& e) {
        e.Within(keyStep(key));
        throw;
      }
    }
  } else if constexpr (isEnum<T>) {
    // One of the enumerators' values, as its underlying integer.
    auto i = decodeInteger<std::underlying_type_t<T>>(v);
    bool known = false;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
        [&](auto D) { known = known || static_cast<std::underlying_type_t<T>>(D.value) == i; });
    if (!known) failEnumerator(v);
    out = static_cast<T>(i);
  } else if constexpr (isRecord<T>) {
    if (!v.is_object()) failKind(v, "object");
    decodeRecord(v.get_object(), out, o);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
  }
}

template <class T>
void encode(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    encodeAny(w, v);
  } else if constexpr (std::is_same_v<T, Int64s>) {
    encodeInt64s(w, v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    encodeTime(w, v);
  } else if constexpr (isOptional<T>::value || isSharedPtr<T>::value) {
    if (v) {
      encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (isInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    encodeDouble(w, v, std::is_same_v<T, float>);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (isVector<T>::value || isStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) encode(w, e);
    w.EndArray();
  } else if constexpr (isVariadic<T>::value) {
    encode(w, v.items);
  } else if constexpr (isMap<T>::value) {
    if (!std::all_of(v.begin(), v.end(), [](const auto& kv) { return json::ValidUTF8(kv.first); })) {
      // Keys as the client receives them, in that order; of keys that become equal the last is kept.
      std::map<std::string, const typename T::mapped_type*> shown;
      for (const auto& [k, e] : v) shown[json::ToValidUTF8(k)] = &e;
      w.BeginObject();
      for (const auto& [k, e] : shown) {
        w.Key(k);
        encode(w, *e);
      }
      w.EndObject();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      encode(w, e);
    }
    w.EndObject();
  } else if constexpr (isEnum<T>) {
    encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (isRecord<T>) {
    w.BeginObject();
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
      w.Key(D.name);
      encode(w, v.*D.pointer);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as JSON");
  }
}

}  // namespace codec

// Decodes v into out; the DecodeError's text names the fault and where it is.
template <class T>
base::Err Decode(const boost::json::value& v, T& out, const DecodeOpts& o = {}) {
  try {
    codec::decode(v, out, o);
  } catch (const DecodeError& e) {
    return base::Err::New(e.Text());
  }
  return {};
}

// The JSON text of v appended to out; fails (with out unspecified) for values JSON cannot express.
template <class T>
base::Err Encode(std::string& out, const T& v) {
  json::Writer w(out);
  try {
    codec::encode(w, v);
  } catch (const EncodeError& e) {
    return base::Err::New(e.Text());
  }
  return {};
}

}  // namespace dazevo
