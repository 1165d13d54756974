/*
 * Turns values into compact JSON text appended to a string. In Writer, a value or key passes
 * through separate(), which puts a comma before all but the first element of the innermost
 * container and none between a key and its value; open() and close() keep that container's state.
 * Strings, keys and the quoting helpers share one escaping routine, and doubles and floats share
 * FormatDouble. Value() walks a parsed tree through these same methods. Nesting is not checked, so
 * the caller pairs each Begin with its End and follows each Key with one value.
 */
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "json/json.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy a run of plain ASCII at once.
      size_t j = i;
      while (j < n) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        j++;
      }
      out.append(s.data() + i, j - i);
      if (j > i) {
        i = j;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      i++;
      continue;
    }
    // Multi-byte sequence: validate, then copy or replace.
    auto [r, len] = base::DecodeRune(s, i);
    // One byte is skipped, whatever length was decoded, so a valid sequence starting at the next
    // byte is still found.
    if (r == base::kInvalidRune) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // JSON allows both raw, but older JavaScript takes them as line ends inside a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

}  // namespace

// The shortest digits that read back to v, laid out as JavaScript writes numbers: plain notation,
// padded with zeros where the digits end before the decimal point, from 1e-6 up to 1e21; exponent
// form outside it ("1e+21", "1.5e-7").
std::string FormatDouble(double v, bool single) {
  if (!std::isfinite(v)) return {};
  // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
  // characters, so the conversion cannot run out of space.
  char buf[64];
  // Scientific form gives the shortest digits and the decimal exponent: "-1.2345e+20".
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a "+" is stepped over: "e+20" is read from the
  // "2", "e-07" from the "-".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Zero has no significant digit to place, so it is handled apart; negative zero keeps its sign
  // and becomes "-0".
  const bool zero = digits == "0";
  if (!zero && (exp < -6 || exp >= 21)) {
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (zero) {
    out += '0';
  } else if (exp < 0) {
    out += "0.";
    // 1.5e-3 has digits "15" and exp -3: two zeros follow the point, giving 0.0015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    // 1.2e+3 has digits "12" and needs exp + 1 = 4 places, so two zeros are added: 1200.
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    // 1.2345e+2 has three digits before the point: 123.45.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto [r, len] = base::DecodeRune(s, i);
  if (r == base::kInvalidRune) return {0xFFFD, 1};
  return {static_cast<char32_t>(r), len};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::DecodeRune(s, i);
    if (r == base::kInvalidRune) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::DecodeRune(s, i);
    if (r == base::kInvalidRune) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { appendEscaped(out, s); }

void Writer::separate() {
  // The comma was settled when Key() called this, so the value just clears the flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 64) {
    if (!deeper_.back()) out_ += ',';
    deeper_.back() = false;
  } else if (depth_ > 0) {
    // Level 1 uses bit 0 and level 64 bit 63. At depth 0 no comma is written.
    uint64_t bit = uint64_t{1} << (depth_ - 1);
    if (!(first_ & bit)) out_ += ',';
    first_ &= ~bit;
  }
}

void Writer::open() {
  if (depth_++ >= 64) {
    deeper_.push_back(true);
  } else {
    first_ |= uint64_t{1} << (depth_ - 1);
  }
}

void Writer::close() {
  // The bit of a level up to 64 can stay as it is, because open() sets it again before the next
  // use.
  if (depth_-- > 64) deeper_.pop_back();
}

void Writer::Null() {
  separate();
  out_ += "null";
}

void Writer::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

bool Writer::Double(double v) {
  // Formatted before separate(), so a refused number leaves no stray comma and the container's
  // state unchanged. A key already written stays in the output.
  auto s = FormatDouble(v);
  if (s.empty()) return false;
  separate();
  out_ += s;
  return true;
}

bool Writer::Float(float v) {
  auto s = FormatDouble(v, true);
  if (s.empty()) return false;
  separate();
  out_ += s;
  return true;
}

void Writer::String(std::string_view s) {
  separate();
  appendEscaped(out_, s);
}

void Writer::BeginObject() {
  separate();
  out_ += '{';
  open();
}

void Writer::Key(std::string_view k) {
  separate();
  appendEscaped(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::Member(std::string_view key, std::string_view value) {
  Key(key);
  String(value);
}

void Writer::Member(std::string_view key, int64_t value) {
  Key(key);
  Int(value);
}

void Writer::EndObject() {
  close();
  out_ += '}';
}

void Writer::BeginArray() {
  separate();
  out_ += '[';
  open();
}

void Writer::EndArray() {
  close();
  out_ += ']';
}

void Writer::Raw(std::string_view json) {
  separate();
  out_ += json;
}

// On false the text so far stays in the output with its containers unclosed, so the caller has to
// discard it. Recursion goes as deep as the value is nested.
bool Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); return true;
    case boost::json::kind::bool_: Bool(v.get_bool()); return true;
    case boost::json::kind::int64: Int(v.get_int64()); return true;
    case boost::json::kind::uint64: Uint(v.get_uint64()); return true;
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: String(v.get_string()); return true;
    case boost::json::kind::array: {
      BeginArray();
      for (const auto& e : v.get_array())
        if (!Value(e)) return false;
      EndArray();
      return true;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Keys as the client receives them: invalid UTF-8 replaced first, so that the order is that
      // of the written bytes and keys that become equal are written once (the last one wins).
      std::vector<std::string> replaced;
      std::vector<std::pair<std::string_view, const boost::json::value*>> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) {
        std::string_view key = kv.key();
        if (!ValidUTF8(key)) {
          if (replaced.empty()) replaced.reserve(obj.size());  // no reallocation: views stay valid
          key = replaced.emplace_back(ToValidUTF8(key));
        }
        items.emplace_back(key, &kv.value());
      }
      // Stability keeps equal keys in their original order, which is what lets the loop below pick
      // the last one by skipping each item whose successor has the same key.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      BeginObject();
      for (size_t i = 0; i < items.size(); i++) {
        if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
        Key(items[i].first);
        if (!Value(*items[i].second)) return false;
      }
      EndObject();
      return true;
    }
  }
  return false;
}

}  // namespace json
