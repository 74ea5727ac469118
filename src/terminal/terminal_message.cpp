/*
 * Validates a client's JSON value into a TerminalMessage and throws MessageFormatError with a
 * "field: reason" text at the first problem. session_id and type are required strings, and type
 * must be one of the listed kinds. data is an optional string, and cols and rows are optional ints
 * that may also arrive as integral floats or numeric strings. server_message builds the
 * session_id/type/data object sent back to clients.
 */
#include "corvantis/terminal/terminal_message.h"

#include <charconv>
#include <cmath>
#include <climits>
#include <set>

#include "corvantis/core/text.h"

namespace corvantis::terminal {
namespace {

const std::set<std::string, std::less<>> kMessageTypes = {"input",   "output",    "resize", "create", "created",
                                                          "destroy", "destroyed", "attach", "detach", "error"};

// An empty string is accepted; only a missing or non-string value throws.
std::string required_string(const core::Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) throw MessageFormatError(std::string(key) + ": Field required");
  if (!it->is_string()) throw MessageFormatError(std::string(key) + ": Input should be a valid string");
  return it->get<std::string>();
}

// An absent key and an explicit null both give nullopt; any other non-string throws.
std::optional<std::string> optional_string(const core::Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw MessageFormatError(std::string(key) + ": Input should be a valid string");
  return it->get<std::string>();
}

// Gives nullopt unless the value is an exact integer that fits long long. For example, 80.0 gives
// 80, 80.5 gives nullopt, " +24 " gives 24, "24x" gives nullopt, and a boolean gives nullopt.
std::optional<long long> integer_of(const core::Json& value) {
  // Unsigned first: is_number_integer() holds for unsigned numbers too, which would wrap.
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    return v <= static_cast<unsigned long long>(LLONG_MAX) ? std::optional<long long>(static_cast<long long>(v)) : std::nullopt;
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double v = value.get<double>();
    // The 9e18 bound keeps the conversion below LLONG_MAX (about 9.22e18), where a cast from
    // double would be undefined.
    if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9e18) return static_cast<long long>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view text = core::trim(value.get_ref<const std::string&>());
    // std::from_chars does not accept a leading plus, so one is skipped first. "-5" still parses,
    // but "+-5" does not.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return v;
  }
  return std::nullopt;
}

std::optional<int> optional_int(const core::Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  std::optional<long long> v = integer_of(*it);
  if (!v) throw MessageFormatError(std::string(key) + ": Input should be a valid integer");
  // A value such as 3000000000 passes integer_of but is rejected here as out of range for int.
  if (*v < INT_MIN || *v > INT_MAX) throw MessageFormatError(std::string(key) + ": Input is out of range");
  return static_cast<int>(*v);
}

}  // namespace

TerminalMessage parse_terminal_message(const core::Json& value) {
  if (!value.is_object()) throw MessageFormatError("Input should be a JSON object");
  TerminalMessage message;
  // Fields are checked in this order, so a message missing both session_id and type reports
  // session_id.
  message.session_id = required_string(value, "session_id");
  message.type = required_string(value, "type");
  if (!kMessageTypes.contains(message.type))
    throw MessageFormatError("type: Input should be 'input', 'output', 'resize', 'create', 'created', 'destroy', "
                             "'destroyed', 'attach', 'detach' or 'error'");
  message.data = optional_string(value, "data");
  message.cols = optional_int(value, "cols");
  message.rows = optional_int(value, "rows");
  return message;
}

// data is always present in the reply, even when empty.
core::Json server_message(const std::string& session_id, const std::string& type, const std::string& data) {
  return core::Json{{"session_id", session_id}, {"type", type}, {"data", data}};
}

}  // namespace corvantis::terminal
