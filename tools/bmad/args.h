// Command-line parsing for the tool. Every command declares its positional arguments, the options that
// take a value and the flags. Positional arguments are taken by position right after the command
// words, and an option's value is always the next argument, so a value that looks like an option
// ("-x", "--json") is never read as one. "--" ends the options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bmad {

// A malformed command line (exit code 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandSpec {
  std::vector<std::string> positionals;           // names of the required positional arguments
  std::optional<std::string> optional_positional;  // one more, optional, after the required ones
  std::set<std::string> value_options;            // e.g. "--client", "-n"
  std::set<std::string> flags;                    // e.g. "--json", "--yes"
};

class Arguments {
 public:
  // Parses `args` (the arguments after the command words) against `spec`. Throws UsageError.
  Arguments(const std::vector<std::string>& args, const CommandSpec& spec);

  const std::string& positional(const std::string& name) const;
  std::optional<std::string> optional_positional() const { return optional_positional_; }
  std::optional<std::string> value(const std::string& option) const;
  bool flag(const std::string& flag) const { return flags_.count(flag) > 0; }

 private:
  std::map<std::string, std::string> positionals_;
  std::optional<std::string> optional_positional_;
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

}  // namespace bmad
