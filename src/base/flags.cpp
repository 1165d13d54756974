/*
 * Parses text options into strings that the caller owns. String registers a target under a name
 * and fills in its default; Parse then overwrites the targets of the options it meets and keeps
 * the remaining words. Errors and help print the usage text through the same path.
 */
#include "base/flags.h"

#include <unistd.h>

#include "base/log.h"

namespace base {
namespace {

// Repeats after a partial write; gives up silently when standard error fails.
void writeErr(const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string& usage) {
  *target = def;
  // Only the pointer is kept, so the target must outlive Parse.
  flags_[name] = Flag{target, def, usage};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + " string\n    \t";
    // Indents continuation lines of a usage text like its first line.
    for (char c : f.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.def.empty()) out += " (default " + Quote(f.def) + ")";
    out += "\n";
  }
  return out;
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    writeErr("Usage of " + name_ + ":\n" + Defaults());
  }
}

FlagSet::Result FlagSet::fail(const std::string& message) {
  writeErr(message + "\n");
  Usage();
  return Result::error;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // An empty word or a lone "-" is not an option and stays in the remaining words.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Splits at the first "=": "-name=a=b" gives "a=b", and "-name=" sets an empty value.
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undeclared names, so a program can declare its own "help" or "h".
      if (name == "help" || name == "h") {
        Usage();
        return Result::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    *it->second.target = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::ok;
}

}  // namespace base
