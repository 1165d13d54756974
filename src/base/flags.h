// A command-line option parser for text options: "-name value", "-name=value", two dashes like one,
// parsing stops at the first word that is not an option or after "--".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  enum class Result { ok, help, error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  // Declares a text option; the value is written to *target (which starts as the default).
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  // The function that prints the usage text; by default "Usage of NAME:" and the defaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Parses the words after the invocation name. Errors and the usage text go to standard error.
  Result Parse(const std::vector<std::string>& args);
  // The words left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // The option listing: two lines per option, alphabetical.
  std::string Defaults() const;
  void Usage() const;

 private:
  struct Flag {
    std::string* target;
    std::string def, usage;
  };
  Result fail(const std::string& message);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::function<void()> usage_;
  std::vector<std::string> rest_;
};

}  // namespace base
