/*
 * Turns optional values into tool arguments and reads the tool's loosely typed JSON. optional_text
 * and text_list give nothing when the shape is wrong, and checked_result turns a present `error`
 * field into FrameworkError.
 */
#include "bmad_output.h"

#include "corvantis/framework/framework_error.h"

namespace corvantis::framework {

void add_option(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value) {
  if (!non_empty(value)) return;
  args.push_back(flag);
  args.push_back(*value);
}

std::string json_text(const core::Json& value) {
  // Example: the number 42 becomes the text 42, while the JSON string "abc" becomes abc, without
  // quotes.
  return value.is_string() ? value.get<std::string>() : core::dump_json(value);
}

std::optional<std::string> optional_text(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return json_text(*it);
}

std::vector<std::string> text_list(const core::Json& object, const char* key) {
  std::vector<std::string> list;
  if (!object.is_object()) return list;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return list;
  for (const auto& item : *it) list.push_back(json_text(item));
  return list;
}

core::Json checked_result(core::Json result, core::Json acknowledgement) {
  if (!result.is_object()) return acknowledgement;
  auto it = result.find("error");
  if (it == result.end() || it->is_null()) return result;
  // Any kind not tested below, such as a number, counts as present: {"error": 0} throws with "0",
  // while {"error": false}, {"error": ""} or {"error": []} return the result unchanged.
  bool present = true;
  if (it->is_string()) present = !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) present = !it->empty();
  if (it->is_boolean()) present = it->get<bool>();
  if (present) throw FrameworkError(json_text(*it));
  return result;
}

}  // namespace corvantis::framework
