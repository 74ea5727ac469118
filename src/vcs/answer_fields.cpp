/*
 * Reads JSON answers and configuration maps tolerantly: a missing field, or one of the wrong type,
 * reads as empty or nullopt instead of failing the lookup.
 */
#include "answer_fields.h"

#include "corvantis/core/text.h"
#include "corvantis/trackers/records.h"

namespace corvantis::vcs::answer {

using core::Json;

std::string text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  std::string value = text(object, key);
  return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
}

std::string id_text(const Json& value) {
  // An integer such as 17 becomes "17". Floats, booleans and null give an empty string.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_string()) return value.get<std::string>();
  return {};
}

std::optional<core::SystemTime> time(const Json& object, const char* key) {
  std::string value = text(object, key);
  // An empty or absent string is nullopt without being parsed.
  return value.empty() ? std::nullopt : trackers::parse_datetime(value);
}

std::string config_text(const std::optional<Json>& config, const char* key) {
  if (!config || !config->is_object()) return {};
  auto it = config->find(key);
  if (it == config->end() || !it->is_string()) return {};
  // Only configuration values are trimmed; text() returns answer strings as they are.
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

}  // namespace corvantis::vcs::answer
