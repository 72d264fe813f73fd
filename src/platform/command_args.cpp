/*
 * Reads typed arguments by key from a command's JSON payload. Every getter looks the key up
 * through find, which gives none when the payload is not an object or the key is absent. A JSON
 * null counts as absent. Required getters then return the missing error, and optional getters
 * return an empty optional. Type mismatches go through invalid, which names the key and the
 * command and describes the offending value with describe_json_value.
 */
#include "platform/command_args.h"

namespace glimwade {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    // Example: true gives "boolean `true`", and 1.5 gives "floating point `1.5`" through dump().
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() puts the JSON quotes and escapes around the text.
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers the remaining nlohmann value types, such as binary and discarded.
    default: return "value";
  }
}

const Json* CommandArgs::find(const std::string& key) const {
  // A payload that is not an object (an array, a number or null) makes every key absent.
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  // The pointer points into payload_, which is held by reference, so the payload must outlive this
  // CommandArgs.
  return it == payload_.end() ? nullptr : &*it;
}

Err CommandArgs::missing(const std::string& key) const {
  return Err("command " + command_ + " missing required key " + key);
}

Err CommandArgs::invalid(const std::string& key, const std::string& why) const {
  return Err("invalid args `" + key + "` for command `" + command_ + "`: " + why);
}

Result<std::string> CommandArgs::required_text(const std::string& key) const {
  const Json* v = find(key);
  // A present null gets the same missing-key error as an absent key.
  if (!v || v->is_null()) return missing(key);
  if (!v->is_string()) return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(const std::string& key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<uint64_t> CommandArgs::u64(const std::string& key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return missing(key);
  // Example: 7 is returned as 7, and -3 gives "invalid value: integer `-3`, expected u64". Floats,
  // strings and other types get "invalid type".
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  if (v->is_number_integer()) return invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u64");
  return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected u64");
}

Result<std::optional<bool>> CommandArgs::optional_bool(const std::string& key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(const std::string& key) const {
  using Out = std::optional<std::vector<std::string>>;
  const Json* v = find(key);
  if (!v || v->is_null()) return Out();
  if (!v->is_array()) return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a sequence");
  std::vector<std::string> out;
  // The first non-string element fails the whole list; no partial list is returned.
  for (const auto& e : *v) {
    if (!e.is_string()) return invalid(key, "invalid type: " + describe_json_value(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return Out(std::move(out));
}

}  // namespace glimwade
