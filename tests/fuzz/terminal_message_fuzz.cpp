// A text frame of the terminal WebSocket, as the connection handles it: the JSON text is parsed
// (malformed or too deep: the "Invalid JSON format" answer), then validated into a TerminalMessage
// (MessageFormatError: the "Invalid message format: ..." answer). A message has a known type and
// fields of the documented types; an integer field holds exactly the number that was sent.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/terminal/terminal_message.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;
using core::Json;

const std::set<std::string, std::less<>> kTypes = {"input",   "output",    "resize", "create", "created",
                                                   "destroy", "destroyed", "attach", "detach", "error"};

// The integer a JSON value stands for, when it is one exactly (strings are checked by their text).
std::optional<long double> exact_number(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<unsigned long long>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<long long>());
  if (value.is_number_float()) return static_cast<long double>(value.get<double>());
  return std::nullopt;
}

void check_int_field(const Json& frame, const char* key, const std::optional<int>& parsed) {
  auto it = frame.find(key);
  if (it == frame.end() || it->is_null()) {
    fuzz::require(!parsed, "an absent or null integer stays absent");
    return;
  }
  fuzz::require(parsed.has_value(), "a present integer is parsed or refused");
  if (auto number = exact_number(*it))
    fuzz::require(*number == static_cast<long double>(*parsed), "an integer field holds the number sent");
  else
    fuzz::require(it->is_string(), "only numbers and strings become integers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  Json frame = core::parse_json_or_discarded(text);
  if (frame.is_discarded()) {
    core::dump_json(terminal::server_message("", "error", "Invalid JSON format"));
    return 0;
  }
  try {
    terminal::TerminalMessage message = terminal::parse_terminal_message(frame);
    fuzz::require(frame.is_object(), "only an object is a message");
    fuzz::require(kTypes.contains(message.type), "the type is a known one");
    fuzz::require(frame["type"] == message.type && frame["session_id"] == message.session_id,
                  "type and session_id are the strings sent");
    fuzz::require(core::is_valid_utf8(message.session_id), "the session id is UTF-8");
    auto data_field = frame.find("data");
    if (data_field == frame.end() || data_field->is_null())
      fuzz::require(!message.data, "absent data stays absent");
    else
      fuzz::require(message.data && *data_field == *message.data && core::is_valid_utf8(*message.data),
                    "data is the UTF-8 string sent");
    check_int_field(frame, "cols", message.cols);
    check_int_field(frame, "rows", message.rows);
    // What the handlers answer with carries the session id back.
    core::dump_json(terminal::server_message(message.session_id, "detached", "Detached from session " + message.session_id));
  } catch (const terminal::MessageFormatError& error) {
    const std::string reply = core::dump_json(
        terminal::server_message("", "error", std::string("Invalid message format: ") + error.what()));
    fuzz::require(!core::parse_json_or_discarded(reply).is_discarded(), "the error answer is JSON");
  }
  return 0;
}
