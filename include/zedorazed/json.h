// JSON text written by the server: compact, with "<", ">", "&", U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD, shortest round-trip numbers and sorted keys for free-form objects.
// Parsing uses Boost.JSON (compiled once, in boost_json.cpp).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same value; exponent form below 1e-6 and from 1e21 on.
  // NaN and the infinities cannot be written: returns false and writes nothing.
  bool Double(double v);
  bool Float(float v);
  void String(std::string_view s);

  void BeginObject();
  void Key(std::string_view k);
  // A key with its value, as in Member("Name", s.Name).
  void Member(std::string_view key, std::string_view value);
  void Member(std::string_view key, int64_t value);
  void EndObject();
  void BeginArray();
  void EndArray();

  // A parsed value; object keys in sorted byte order. False when a number cannot be written.
  bool Value(const boost::json::value& v);

  // Appends already encoded JSON text as one value.
  void Raw(std::string_view json);

 private:
  void separate();

  void open();
  void close();

  std::string& out_;
  // Per open container, whether no element is written yet: a bit each for the first 64 levels,
  // the rest in deeper_.
  uint64_t first_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool afterKey_ = false;
};

// The code point of the UTF-8 sequence at s[i] and its length in bytes; U+FFFD and 1 where no
// valid sequence begins.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Whether s is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);
// s with each byte that begins no valid UTF-8 sequence replaced by U+FFFD, as the writer shows it.
std::string ToValidUTF8(std::string_view s);

// The quoted and escaped form of a text.
std::string Quote(std::string_view s);
// Appends it to out.
void AppendQuoted(std::string& out, std::string_view s);

// The JSON text of a double as the writer writes it, or empty for NaN and the infinities.
std::string FormatDouble(double v, bool single = false);

}  // namespace json
