/*
 * Turns the words after a command into required positionals, an optional extra positional, option
 * values and flags, checked against a CommandSpec. The constructor parses in one left-to-right
 * pass and throws UsageError at the first problem, and the accessors then only read the stored
 * maps.
 */
#include "args.h"

namespace bmad {

Arguments::Arguments(const std::vector<std::string>& args, const CommandSpec& spec) {
  std::size_t i = 0;
  for (const auto& name : spec.positionals) {
    // Required positionals are taken strictly by position, so an option written before them is
    // consumed as a positional value.
    if (i >= args.size()) throw UsageError("missing argument " + name);
    positionals_[name] = args[i++];
  }
  // The optional positional is present unless its slot holds one of this command's own options.
  if (spec.optional_positional && i < args.size() && !spec.value_options.count(args[i]) && !spec.flags.count(args[i]) &&
      args[i] != "--")
    optional_positional_ = args[i++];

  bool options_ended = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" switches modes; after it every remaining argument, a later "--"
    // included, falls through to the unexpected-argument error.
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && spec.flags.count(arg)) {
      flags_.insert(arg);
      continue;
    }
    if (!options_ended && spec.value_options.count(arg)) {
      if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
      if (values_.count(arg)) throw UsageError("option " + arg + " given twice");
      values_[arg] = args[++i];
      continue;
    }
    throw UsageError("unexpected argument '" + arg + "'");
  }
}

const std::string& Arguments::positional(const std::string& name) const { return positionals_.at(name); }

std::optional<std::string> Arguments::value(const std::string& option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace bmad
