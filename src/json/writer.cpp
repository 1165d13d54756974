#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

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
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    uint32_t r = 0;
    bool ok = len != 0 && c <= 0xF4 && i + len <= n;
    if (ok) {
      r = c & (0x7F >> len);
      for (size_t k = 1; k < len; k++) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (cc & 0x3F);
      }
      if (ok &&
          ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)))
        ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      i++;
      continue;
    }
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

std::string FormatDouble(double v, bool single) {
  if (!std::isfinite(v)) return {};
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (single ? (a < 1e-6f || a >= 1e21f) : (a < 1e-6 || a >= 1e21));
  const auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                    : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7", as JSON writers commonly print it.
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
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
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  separate();
  appendEscaped(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::EndObject() {
  first_.pop_back();
  out_ += '}';
}

void Writer::BeginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  first_.pop_back();
  out_ += ']';
}

void Writer::Raw(std::string_view json) {
  separate();
  out_ += json;
}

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
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (auto* kv : items) {
        Key(kv->key());
        if (!Value(kv->value())) return false;
      }
      EndObject();
      return true;
    }
  }
  return false;
}

}  // namespace json
