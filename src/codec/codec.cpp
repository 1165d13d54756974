/*
 * Parses JSON text into Boost.JSON values and converts single values between that form and the C++
 * types of the codec. ParseJSON runs a parser over exactHandler, whose value stack collects
 * finished parts until the whole value is released. The decode functions report a mismatch by
 * throwing DecodeError, and as it passes outward the levels that catch it put their own step in
 * front of its path. The encode functions write to a json::Writer and throw EncodeError for a
 * value they cannot write.
 */
#include "codec/codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/log.h"

namespace dazevo {
namespace {

namespace bj = boost::json;

// Builds a value like Boost.JSON's own parser, but converts floating-point numbers from their text
// with correct rounding (the library's fast conversion is off by an ulp for many inputs, which
// would break the round trip of "any" values).
struct exactHandler {
  // basic_parser takes these four limits from its handler. They are the containers' own maxima, so
  // the handler sets no tighter bound.
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  // Empty between numbers: the three callbacks that finish a number clear it, and on_double takes
  // a non-empty one as the head of its text.
  std::string number;  // the parts of a number split across buffers

  // The value's own storage and the stack that builds it both come from sp.
  explicit exactHandler(bj::storage_ptr sp) : st(sp) { st.reset(std::move(sp)); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // The n members already lie on the stack as keys and values; push_object replaces them with one
  // object.
  bool on_object_end(size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // Characters pushed here wait on the stack until push_key or push_string adds the last piece and
  // makes one string of them.
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    // The parser has already converted the integer, so the gathered text is dropped. Left in
    // place, it would be put in front of the next split double.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // The parser's own double is ignored. For a split number s is only the last piece: with "1.2"
  // kept in number and "5e3" arriving here, the text converted is "1.25e3".
  bool on_double(double, bj::string_view s, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    st.push_double(exactDouble(text));
    number.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  static double exactDouble(std::string_view text) {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc()) return d;
    // Out of range: an infinity for overflow, zero (or the nearest subnormal) for underflow.
    std::string z(text);
    return std::strtod(z.c_str(), nullptr);
  }
};

std::string kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// v must hold a number, since get_double does not convert other kinds. Infinities are named first,
// so an empty text from FormatDouble is taken to mean NaN.
std::string numberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  double d = v.get_double();
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  auto s = json::FormatDouble(d);
  return s.empty() ? "NaN" : s;
}

}  // namespace

// out is assigned only on success; after an error it still holds what the caller had there.
base::Err ParseJSON(std::string_view text, bj::value& out, bj::storage_ptr sp) {
  bj::parse_options po;
  po.max_depth = kMaxDepth;
  po.allow_invalid_utf8 = true;
  bj::basic_parser<exactHandler> p(po, std::move(sp));
  bj::error_code ec;
  // The false says that no more input follows, so a text that ends early is an error instead of a
  // pause. n counts the characters consumed and serves as the offset in the message.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // An empty or blank text is reported as ended early, whatever error the parser gave for it.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return base::Err::New("unexpected end of JSON input");
    if (ec == bj::error::too_deep) return base::Err::New("JSON nested too deeply (more than 512 levels)");
    if (ec == bj::error::incomplete) return base::Err::New("unexpected end of JSON input");
    return base::Err::New(ec.message() + " at offset " + std::to_string(n));
  }
  // release needs exactly one finished value on the stack, which is what a completed parse leaves.
  out = p.handler().st.release();
  return {};
}

// Called from the innermost level outward. On the path "[3]", Within("b") gives "b[3]" and
// Within("a") then gives "a.b[3]": the dot is left out when the inner path starts with a bracket.
void DecodeError::Within(std::string_view step) {
  std::string s(step);
  if (!path_.empty() && path_[0] != '[') s += '.';
  path_.insert(0, s);
}

std::string DecodeError::Text() const {
  if (path_.empty()) return msg_;
  return msg_ + " (at " + path_ + ")";
}

namespace codec {

void failKind(const bj::value& v, std::string_view want) {
  throw DecodeError("cannot decode " + kindName(v) + " as " + std::string(want));
}

// v must be a number. The reasons go from the most specific to the least: 3.0 is whole but written
// with a fraction, 3.5 is not an integer, and what remains, such as 1e300 or an infinity, is
// reported as an overflow.
void failInteger(const bj::value& v, std::string_view type) {
  std::string t(type);
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.3e18)
      throw DecodeError("number " + numberText(v) + " written with a fraction or exponent; " + t +
                        " wants plain digits");
    if (std::isfinite(d) && d != std::trunc(d)) throw DecodeError("number " + numberText(v) + " is not an integer");
  }
  throw DecodeError("number " + numberText(v) + " overflows " + t);
}

void failUnknownKey(std::string_view key) { throw DecodeError("unknown field " + base::Quote(key)); }

void failEnumerator(const bj::value& v) {
  throw DecodeError("number " + numberText(v) + " is not a value of the enumeration");
}

void decodeInt64s(const bj::value& v, Int64s& out) {
  if (v.is_int64()) {
    out.v = v.get_int64();
    return;
  }
  // The parser yields a uint64 only above the largest int64, so such a number cannot fit.
  if (v.is_uint64() || v.is_double()) failInteger(v, "int64s");
  if (!v.is_string()) failKind(v, "int64s (a decimal string or integer)");
  std::string_view s = v.get_string();
  // A base-10 integer with an optional sign; no spaces, fraction, exponent or separators.
  std::string_view digits = s;
  bool plus = !digits.empty() && digits[0] == '+';
  // from_chars accepts a minus but no plus, so the plus is taken off here. The test of digits[0]
  // below then refuses "+-5", which would otherwise read as -5.
  if (plus) digits.remove_prefix(1);
  int64_t x = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  // Syntax is judged before range. For a number that is too large from_chars still moves ptr past
  // all digits, so "99999999999999999999" gets through to the range error below, while "12x" stops
  // at the x and fails here.
  if (digits.empty() || (plus && digits[0] == '-') || r.ptr != digits.data() + digits.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    throw DecodeError("cannot parse " + base::Quote(s) + " as int64s: not a decimal integer");
  }
  if (r.ec == std::errc::result_out_of_range) throw DecodeError("int64s " + base::Quote(s) + " out of range");
  out.v = x;
}

void decodeTime(const bj::value& v, base::Time& out) {
  // A null leaves out as the caller set it.
  if (v.is_null()) return;
  if (!v.is_string()) failKind(v, "timestamp (an RFC 3339 string)");
  std::string_view s = v.get_string();
  auto t = base::ParseRFC3339(s);
  if (!t) throw DecodeError("cannot parse " + base::Quote(s) + " as an RFC 3339 timestamp");
  out = *t;
}

namespace {

// Numbers of an "any" value become doubles, as a double-only client would see them.
void toDoubles(bj::value& v) {
  switch (v.kind()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case bj::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case bj::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case bj::kind::double_:
      if (!std::isfinite(v.get_double())) throw DecodeError("number " + numberText(v) + " out of range");
      break;
    case bj::kind::array: {
      auto& a = v.get_array();
      for (size_t i = 0; i < a.size(); i++) {
        try {
          toDoubles(a[i]);
        } catch (DecodeError& e) {
          // For {"a":[1,1e999]} the inner level adds index 1 and the outer one then key a, so the
          // path reads from the outside in.
          e.Within(indexStep(i));
          throw;
        }
      }
      break;
    }
    case bj::kind::object:
      for (auto& kv : v.get_object()) {
        try {
          toDoubles(kv.value());
        } catch (DecodeError& e) {
          e.Within(keyStep(kv.key()));
          throw;
        }
      }
      break;
    default: break;
  }
}

}  // namespace

void decodeAny(const bj::value& v, bj::value& out) {
  out = bj::value(v, out.storage());
  toDoubles(out);
}

double decodeNumber(const bj::value& v, bool single) {
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    d = v.get_double();
  } else {
    // failKind throws, so the initial zero of d is never returned for a value that is not a
    // number.
    failKind(v, single ? "float32" : "float64");
  }
  // For float32, what rounds to the largest finite float still fits; from the midpoint between it
  // and 2^128 on, the value rounds to an infinity.
  if (!std::isfinite(d) || (single && std::fabs(d) >= 0x1.ffffffp+127)) {
    throw DecodeError("number " + numberText(v) + " out of range of " + (single ? "float32" : "float64"));
  }
  // For single this is still the unrounded double. The check above only ensures that rounding it
  // to a float gives a finite result: 3.4028235e38 passes, 3.5e38 does not.
  return d;
}

namespace {

// Built by appending: g++ 12 at -O3 misreads "[" + temporary (an insert at the front) as a copy
// beyond the largest object size (-Wstringop-overflow).
std::string bracketed(std::string_view inner) {
  std::string s;
  s.reserve(inner.size() + 2);
  s += '[';
  s += inner;
  s += ']';
  return s;
}

}  // namespace

std::string indexStep(size_t i) { return bracketed(std::to_string(i)); }

std::string keyStep(std::string_view k) { return bracketed(base::Quote(k)); }

void encodeTime(json::Writer& w, const base::Time& t) {
  auto s = base::FormatRFC3339Nano(t);
  if (!s) throw EncodeError("json: timestamp year outside of range [0,9999]");
  w.String(*s);
}

void encodeInt64s(json::Writer& w, const Int64s& v) {
  // The longest text, "-9223372036854775808", has 20 characters, so to_chars cannot run out of
  // room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v.v);
  w.String(std::string_view(buf, r.ptr - buf));
}

void encodeAny(json::Writer& w, const bj::value& v) {
  if (!w.Value(v)) throw EncodeError("json: unsupported value: a NaN or an infinity");
}

void encodeDouble(json::Writer& w, double v, bool single) {
  bool ok = single ? w.Float(static_cast<float>(v)) : w.Double(v);
  // NaN is tested first because v > 0 is false for it, which would otherwise name it "-Inf".
  if (!ok)
    throw EncodeError("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
}

}  // namespace codec
}  // namespace dazevo
