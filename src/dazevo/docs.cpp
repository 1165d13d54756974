// The documentation document against the function table: the check at start-up and the skeleton.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "dazevo/dazevo.h"

namespace dazevo::detail {
namespace {

using Kind = TypeDesc::Kind;

// The typewords that describe t as the skeleton writes them. A list or map that may be null is
// written without "nullable", as documents usually write them.
void typewords(const TypeDesc& t, std::vector<std::string>& out) {
  // Words are appended from the outside in: a list of nullable strings gives "[] nullable string".
  // Records and enumerations add only their name and are not entered, so a record that contains
  // itself still ends here.
  switch (t.kind) {
    case Kind::boolean: out.push_back("bool"); return;
    case Kind::integer: out.push_back((t.isSigned ? "int" : "uint") + std::to_string(t.bits)); return;
    case Kind::floating: out.push_back("float" + std::to_string(t.bits)); return;
    case Kind::string: out.push_back("string"); return;
    case Kind::timestamp: out.push_back("timestamp"); return;
    case Kind::int64s: out.push_back("int64s"); return;
    case Kind::any: out.push_back("any"); return;
    case Kind::nullable: {
      const TypeDesc& e = t.elem();
      // agrees accepts a list or map without this word, so a skeleton written this way agrees with
      // the type it came from.
      if (e.kind != Kind::list && e.kind != Kind::map) out.push_back("nullable");
      typewords(e, out);
      return;
    }
    case Kind::list: out.push_back("[]"); return typewords(t.elem(), out);
    case Kind::map: out.push_back("{}"); return typewords(t.elem(), out);
    case Kind::record:
    case Kind::enumeration: out.push_back(t.name); return;
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::string wordsOf(const TypeDesc& t) {
  std::vector<std::string> w;
  typewords(t, w);
  return joined(w);
}

// The range of an integer typeword ("int32", "uint8"): bits and signedness.
std::optional<std::pair<int, bool>> integerWord(std::string_view w) {
  // Only these four widths are known. A word such as "int24" gives nothing, and agrees goes on to
  // look it up as a named type.
  for (int bits : {8, 16, 32, 64}) {
    if (w == "int" + std::to_string(bits)) return std::pair{bits, true};
    if (w == "uint" + std::to_string(bits)) return std::pair{bits, false};
  }
  return std::nullopt;
}

// Whether every value of the documented integer range fits the code's.
bool fits(std::pair<int, bool> doc, const TypeDesc& code) {
  // A documented uint8 fits an int16 but not an int8, which ends at 127, so unsigned into signed
  // needs strictly more bits. A signed range never fits an unsigned type because of its negative
  // values. With equal signedness the same width is enough.
  auto [bits, isSigned] = doc;
  if (isSigned && !code.isSigned) return false;
  if (!isSigned && code.isSigned) return bits < code.bits;
  return bits <= code.bits;
}

// Compares a documentation tree with the function table. The constructor flattens nested sections
// into lookups by name, and run then goes through both sides and stops at the first disagreement.
// The lookups point into the Section, which must outlive the checker and stay unchanged. Use one
// object per run, since checked is not cleared.
class checker {
 public:
  explicit checker(const vovovovar::Section& doc) { index(doc); }

  // Fills err with the first disagreement.
  base::Err run(const FunctionTable& table) {
    // Reported before anything else, because the index kept only the first of the two entries and
    // the comparison below would pass over the second.
    if (!duplicate.empty()) return base::Err::New("function " + base::Quote(duplicate) + " is documented twice");
    // The code's functions come first and the leftover documented ones after. A function renamed
    // only in the code is therefore reported as "not documented" under its new name.
    for (const auto& [name, fn] : table) {
      auto it = functions.find(name);
      if (it == functions.end()) return base::Err::New("function " + base::Quote(name) + " is not documented");
      if (auto e = function(*it->second, fn)) return fail(name, *e);
    }
    // Holds views of the table's own names, so the table must not change while the set is in use.
    std::set<std::string_view> inCode;
    for (const auto& [name, fn] : table) inCode.insert(name);
    for (const auto& [name, f] : functions) {
      if (!inCode.count(name)) {
        return base::Err::New("function " + base::Quote(name) + " is documented, but the API has no such function");
      }
    }
    return {};
  }

 private:
  // Recurses through the subsections, so names are shared by the whole tree: the same function
  // name in two sections is a duplicate. Missing lists and null entries are skipped. For a
  // repeated struct or integer type the first entry stays and the later one is ignored without an
  // error.
  void index(const vovovovar::Section& s) {
    if (s.Functions) {
      for (const auto& f : *s.Functions) {
        if (!f) continue;
        // emplace does not replace an existing entry, and its second value is false on a repeat.
        // Only the first repeated name is kept for the message.
        if (!functions.emplace(f->Name, f.get()).second && duplicate.empty()) duplicate = f->Name;
      }
    }
    if (s.Structs) {
      for (const auto& st : *s.Structs) structs.emplace(st.Name, &st);
    }
    if (s.Ints) {
      for (const auto& e : *s.Ints) ints.emplace(e.Name, &e);
    }
    if (s.Strings) {
      for (const auto& e : *s.Strings) strings.insert(e.Name);
    }
    if (s.Sections) {
      for (const auto& sub : *s.Sections) {
        if (sub) index(*sub);
      }
    }
  }

  static base::Err fail(std::string_view name, const std::string& what) {
    return base::Err::New("function " + base::Quote(name) + ": " + what);
  }

  std::optional<std::string> function(const vovovovar::Function& doc, const Function& fn) {
    static const std::vector<vovovovar::Arg> none;
    const auto& params = doc.Params ? *doc.Params : none;
    const auto& returns = doc.Returns ? *doc.Returns : none;
    // The counts must be compared before the types, because the loops below use positions in the
    // documentation's lists as indexes into the code's. A list that is absent from the document
    // counts as empty.
    if (params.size() != fn.params.size()) {
      return "the documentation has " + count(params.size(), "parameter") + ", the code " +
             std::to_string(fn.params.size());
    }
    if (returns.size() != fn.results.size()) {
      return "the documentation has " + count(returns.size(), "result") + ", the code " +
             std::to_string(fn.results.size());
    }
    for (size_t i = 0; i < params.size(); i++) {
      if (auto e = arg(params[i], fn.params[i](), "parameter", i)) return e;
    }
    for (size_t i = 0; i < returns.size(); i++) {
      if (auto e = arg(returns[i], fn.results[i](), "result", i)) return e;
    }
    return std::nullopt;
  }

  // Adds the plural s for every number but one: "0 parameters", "1 parameter", "2 parameters".
  static std::string count(size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
  }

  std::optional<std::string> arg(const vovovovar::Arg& a, const TypeDesc& t, std::string_view what, size_t i) {
    // Positions are counted from 1 in messages, so index 0 with the name "id" reads "parameter 1
    // (id)".
    std::string where = std::string(what) + " " + std::to_string(i + 1) + (a.Name.empty() ? "" : " (" + a.Name + ")");
    static const std::vector<std::string> empty;
    return typed(where, a.Typewords ? *a.Typewords : empty, t);
  }

  // The disagreement of words with t at where, or none; the struct types that words name are
  // checked as well.
  std::optional<std::string> typed(const std::string& where, const std::vector<std::string>& words, const TypeDesc& t) {
    std::optional<std::string> inner;
    if (agrees(words, 0, t, inner)) return std::nullopt;
    // When inner is set, the words matched down to a named type whose contents differ, and that
    // message is the more exact one. Otherwise the words themselves do not describe t, and both
    // sides are shown.
    if (inner) return where + ", " + *inner;
    return where + ": documented as " + (words.empty() ? std::string("nothing") : joined(words)) +
           ", the code's type is " + wordsOf(t);
  }

  // Whether words from i on describe t; a disagreement inside a struct type named on the way goes
  // to inner.
  bool agrees(const std::vector<std::string>& words, size_t i, const TypeDesc& t, std::optional<std::string>& inner) {
    // Running out of words is a mismatch. This refuses an empty list of words as well as "[]" with
    // no element type after it.
    if (i >= words.size()) return false;
    const std::string& w = words[i];
    bool last = i + 1 == words.size();
    // Has to come before the next test, which takes the nullable layer off t without using up a
    // word; "nullable" would then find no layer left to match.
    if (w == "nullable") return t.kind == Kind::nullable && agrees(words, i + 1, t.elem(), inner);
    if (t.kind == Kind::nullable) {
      // A list or a map may be null without saying so.
      const TypeDesc& e = t.elem();
      // i stays the same, because only the type goes one layer down. A nullable string documented
      // as plain "string" is refused here.
      return (e.kind == Kind::list || e.kind == Kind::map) && agrees(words, i, e, inner);
    }
    if (w == "[]") return t.kind == Kind::list && agrees(words, i + 1, t.elem(), inner);
    if (w == "{}") return t.kind == Kind::map && agrees(words, i + 1, t.elem(), inner);
    // From here on a word names a complete type, so anything after it, as in "string int32", is a
    // mismatch.
    if (!last) return false;
    if (w == "any") return t.kind == Kind::any;
    if (w == "bool") return t.kind == Kind::boolean;
    if (w == "string") return t.kind == Kind::string;
    if (w == "timestamp") return t.kind == Kind::timestamp;
    if (w == "int64s") return t.kind == Kind::int64s;
    // "float32" is accepted for either width, since a double holds every float; "float64" needs 64
    // bits in the code.
    if (w == "float32" || w == "float64") return t.kind == Kind::floating && (w == "float32" || t.bits == 64);
    if (auto r = integerWord(w)) return t.kind == Kind::integer && fits(*r, t);
    // Built-in words were tested above, so a documented type with such a name is never looked up.
    // A named integer type may describe a plain integer in the code, and then its values are not
    // compared. For an enumeration the name and the values must both agree.
    if (auto e = ints.find(w); e != ints.end()) {
      if (t.kind == Kind::integer) return true;
      if (t.kind != Kind::enumeration || t.name != w) return false;
      inner = enumeration(*e->second, t);
      return !inner;
    }
    if (strings.count(w)) return t.kind == Kind::string;
    auto st = structs.find(w);
    if (st == structs.end() || t.kind != Kind::record || t.name != w) return false;
    // The name is marked before the descent. A record Node with a nullable Node field comes back
    // here while the first visit is still running, and without the mark would recurse without end.
    // Taking it as agreeing loses nothing, because the first visit reports any mismatch and that
    // ends the run.
    if (!checked.insert(w).second) return true;  // checked, or being checked further up
    inner = record(*st->second, t);
    return !inner;
  }

  // The disagreement of a documented integer enumeration with the C++ enumeration, or none: the
  // same names with the same values.
  static std::optional<std::string> enumeration(const vovovovar::Ints& doc, const TypeDesc& t) {
    // Names and values are compared as pairs, so a right name with a wrong value counts as
    // missing. With B = 2 in the code and B = 3 in the document, the first loop reports that B = 2
    // is not documented.
    std::set<std::pair<std::string, int64_t>> documented, code(t.values.begin(), t.values.end());
    if (doc.Values) {
      for (const auto& v : *doc.Values) documented.emplace(v.Name, v.Value);
    }
    for (const auto& v : code) {
      if (!documented.count(v)) {
        return "enumeration " + doc.Name + ": value " + v.first + " = " + std::to_string(v.second) +
               " is not documented";
      }
    }
    for (const auto& v : documented) {
      if (!code.count(v)) {
        return "enumeration " + doc.Name + ": value " + v.first + " = " + std::to_string(v.second) +
               " is documented, but the code has no such value";
      }
    }
    return std::nullopt;
  }

  // The disagreement of a documented struct type with its record, or none.
  std::optional<std::string> record(const vovovovar::Struct& doc, const TypeDesc& t) {
    // Fields are matched by name, so their order does not matter. typed may lead back here for a
    // nested struct, and each level puts its place in front: "parameter 1, struct A, field b:
    // documented as int32, the code's type is string".
    std::string where = "struct " + doc.Name;
    auto fields = t.fields();
    static const std::vector<vovovovar::Field> none;
    const auto& documented = doc.Fields ? *doc.Fields : none;
    for (const auto& f : fields) {
      auto it = std::find_if(documented.begin(), documented.end(), [&](const auto& d) { return d.Name == f.name; });
      if (it == documented.end()) return where + ": field " + std::string(f.name) + " is not documented";
      static const std::vector<std::string> empty;
      if (auto e = typed(where + ", field " + it->Name, it->Typewords ? *it->Typewords : empty, f.type())) return e;
    }
    // The loop above finds only fields that the document lacks; this one finds those that only the
    // document has.
    for (const auto& d : documented) {
      bool found = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == d.Name; });
      if (!found) return where + ": field " + d.Name + " is documented, but the record has no such field";
    }
    return std::nullopt;
  }

  // The pointers in these maps belong to the Section given to the constructor; nothing is owned
  // here.
  std::map<std::string, const vovovovar::Function*, std::less<>> functions;
  std::string duplicate;
  std::map<std::string, const vovovovar::Struct*, std::less<>> structs;
  std::map<std::string, const vovovovar::Ints*, std::less<>> ints;
  std::set<std::string, std::less<>> strings;
  // Struct types whose comparison has begun, whether or not it has ended.
  std::set<std::string, std::less<>> checked;
};

// The records and enumerations that t reaches, each once, in the order they are met.
void collectRecords(const TypeDesc& t, std::vector<const TypeDesc*>& out) {
  // Lists, maps and nullables get no entry of their own; the search goes on with the type they
  // hold.
  if (t.elem) return collectRecords(t.elem(), out);
  if (t.kind != Kind::record && t.kind != Kind::enumeration) return;
  for (const auto* r : out) {
    if (r->name == t.name && r->kind == t.kind) return;
  }
  // Added before its fields are visited, so a record that reaches itself is found by the loop
  // above and the recursion ends. Only the address is kept, so the descriptors must outlive out.
  out.push_back(&t);
  if (t.kind == Kind::record) {
    for (const auto& f : t.fields()) collectRecords(f.type(), out);
  }
}

// The function table is read for types only, so names are made from the position: prefix "p" gives
// p0, p1 and so on.
std::vector<vovovovar::Arg> args(const std::vector<TypeRef>& types, std::string_view prefix) {
  std::vector<vovovovar::Arg> out;
  for (size_t i = 0; i < types.size(); i++) {
    vovovovar::Arg a;
    a.Name = std::string(prefix) + std::to_string(i);
    a.Typewords.emplace();
    typewords(types[i](), *a.Typewords);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

base::Err checkDocs(const vovovovar::Section& doc, const FunctionTable& table) { return checker(doc).run(table); }

// Builds a document from the code's types alone: one entry per function, then the named types they
// reach. The lists are created even when nothing goes into them, so they are present and empty
// rather than absent.
vovovovar::Section docSkeleton(const FunctionTable& table, std::string name) {
  vovovovar::Section s;
  s.Name = std::move(name);
  s.Functions.emplace();
  std::vector<const TypeDesc*> records;
  for (const auto& [fname, fn] : table) {
    auto f = std::make_shared<vovovovar::Function>();
    f->Name = fname;
    f->Params = args(fn.params, "p");
    f->Returns = args(fn.results, "r");
    // All functions share one list, so a type used by several of them is written once, at the
    // place of its first use.
    for (auto t : fn.params) collectRecords(t(), records);
    for (auto t : fn.results) collectRecords(t(), records);
    s.Functions->push_back(std::move(f));
  }
  s.Sections.emplace();
  s.Structs.emplace();
  s.Ints.emplace();
  for (const auto* r : records) {
    // Both kinds were gathered in one list and are separated here: enumerations go to Ints,
    // records to Structs.
    if (r->kind == Kind::enumeration) {
      vovovovar::Ints e;
      e.Name = r->name;
      e.Values.emplace();
      for (const auto& [name, value] : r->values) e.Values->push_back(vovovovar::IntValue{name, value, ""});
      s.Ints->push_back(std::move(e));
      continue;
    }
    vovovovar::Struct st;
    st.Name = r->name;
    st.Fields.emplace();
    for (const auto& f : r->fields()) {
      vovovovar::Field field;
      field.Name = std::string(f.name);
      field.Typewords.emplace();
      typewords(f.type(), *field.Typewords);
      st.Fields->push_back(std::move(field));
    }
    s.Structs->push_back(std::move(st));
  }
  // Stays empty, because a string type in the code is written as the plain word "string" and
  // brings no name to list.
  s.Strings.emplace();
  s.VovovovarVersion = 1;
  return s;
}

}  // namespace dazevo::detail
