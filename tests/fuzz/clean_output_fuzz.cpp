// The cleaner of terminal output the shell tools return: operating-system commands, control
// sequences, character-set selections, keypad modes, bells and carriage returns removed, then trailing
// white space. It only ever removes: the result is the input with bytes taken out, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/shell_text.h"
#include "corvantis/core/text.h"
#include "fuzz_support.h"

namespace {

bool is_subsequence(std::string_view part, std::string_view of) {
  std::size_t at = 0;
  for (char c : part) {
    at = of.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis;
  const std::string_view input = fuzz::as_text(data, size);
  const std::string out = agent::clean_terminal_output(input);
  fuzz::require(out.size() <= input.size(), "cleaning never lengthens");
  fuzz::require(is_subsequence(out, input), "cleaning only removes bytes");
  fuzz::require(out.find_first_of("\a\r") == std::string::npos, "no bell or carriage return is left");
  fuzz::require(out.empty() || std::string_view(" \t\n\v\f").find(out.back()) == std::string_view::npos,
                "trailing white space is removed");
  if (core::is_valid_utf8(input)) fuzz::require(core::is_valid_utf8(out), "UTF-8 text stays UTF-8");
  if (input.find_first_of("\x1b\a\r") == std::string_view::npos)
    fuzz::require(out == input.substr(0, input.find_last_not_of(" \t\n\v\f") + 1),
                  "text without control characters only loses its trailing white space");
  return 0;
}
