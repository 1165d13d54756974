/*
 * Turns JSON text into a Section tree and writes such a tree back out as JSON. Reading goes
 * through the codec's generic decoder, while writing is spelled out by hand, member by member.
 * Encode and section call each other for nested sections, so the output follows the tree depth
 * first. The helpers keep no state and append to the one writer, so the order of calls is the
 * order of the output.
 */
#include "vovovovar/vovovovar.h"

#include "codec/codec.h"

namespace vovovovar {
namespace {

// Keeps an absent list apart from an empty one: nullopt gives "Fields": null, an empty vector
// gives "Fields": []. The callback must write exactly one value per element.
template <class T, class F>
void list(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& l, F each) {
  w.Key(key);
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *l) each(e);
  w.EndArray();
}

void typewords(json::Writer& w, const std::optional<std::vector<std::string>>& t) {
  list(w, "Typewords", t, [&](const std::string& s) { w.String(s); });
}

void arg(json::Writer& w, const Arg& a) {
  w.BeginObject();
  w.Member("Name", a.Name);
  typewords(w, a.Typewords);
  w.EndObject();
}

// A null pointer still writes a null, so the array keeps its length and positions.
void function(json::Writer& w, const std::shared_ptr<Function>& f) {
  if (!f) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Member("Name", f->Name);
  w.Member("Docs", f->Docs);
  list(w, "Params", f->Params, [&](const Arg& a) { arg(w, a); });
  list(w, "Returns", f->Returns, [&](const Arg& a) { arg(w, a); });
  w.EndObject();
}

void structType(json::Writer& w, const Struct& s) {
  w.BeginObject();
  w.Member("Name", s.Name);
  w.Member("Docs", s.Docs);
  list(w, "Fields", s.Fields, [&](const Field& f) {
    w.BeginObject();
    w.Member("Name", f.Name);
    w.Member("Docs", f.Docs);
    typewords(w, f.Typewords);
    w.EndObject();
  });
  w.EndObject();
}

// The caller supplies the writer for the value, since Ints holds integers and Strings holds text.
template <class Enum, class Write>
void enumType(json::Writer& w, const Enum& e, Write value) {
  w.BeginObject();
  w.Member("Name", e.Name);
  w.Member("Docs", e.Docs);
  list(w, "Values", e.Values, [&](const auto& v) {
    w.BeginObject();
    w.Member("Name", v.Name);
    w.Key("Value");
    value(v.Value);
    w.Member("Docs", v.Docs);
    w.EndObject();
  });
  w.EndObject();
}

void section(json::Writer& w, const std::shared_ptr<Section>& s) {
  if (!s) {
    w.Null();
    return;
  }
  // Recursion ends only at sections without children, so the tree must not contain a cycle.
  Encode(w, *s);
}

}  // namespace

base::Err Decode(std::string_view json, Section& out) {
  boost::json::value v;
  // A syntax error returns here, before out is touched.
  if (auto err = dazevo::ParseJSON(json, v)) return err;
  return dazevo::Decode(v, out, dazevo::DecodeOpts{.lax = true});
}

void Encode(json::Writer& w, const Section& s) {
  w.BeginObject();
  w.Member("Name", s.Name);
  w.Member("Docs", s.Docs);
  list(w, "Functions", s.Functions, [&](const std::shared_ptr<Function>& f) { function(w, f); });
  list(w, "Sections", s.Sections, [&](const std::shared_ptr<Section>& c) { section(w, c); });
  list(w, "Structs", s.Structs, [&](const Struct& t) { structType(w, t); });
  list(w, "Ints", s.Ints, [&](const Ints& e) { enumType(w, e, [&](int64_t v) { w.Int(v); }); });
  list(w, "Strings", s.Strings, [&](const Strings& e) { enumType(w, e, [&](const std::string& v) { w.String(v); }); });
  // Left out when empty, unlike Name and Docs, which are written even then; VovovovarVersion is
  // likewise dropped at 0.
  if (!s.Version.empty()) {
    w.Member("Version", s.Version);
  }
  w.Member("DazevoVersion", s.DazevoVersion);
  if (s.VovovovarVersion != 0) {
    w.Member("VovovovarVersion", s.VovovovarVersion);
  }
  w.EndObject();
}

}  // namespace vovovovar
