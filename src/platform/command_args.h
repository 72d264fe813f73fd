#pragma once
// Reading a command's arguments from the page's JSON payload, with the
// bridge's own error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace glimwade {

using Json = nlohmann::json;

class CommandArgs {
 public:
  CommandArgs(std::string command, const Json& payload) : command_(std::move(command)), payload_(payload) {}

  Result<std::string> required_text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<uint64_t> u64(const std::string& key) const;
  Result<std::optional<bool>> optional_bool(const std::string& key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(const std::string& key) const;

 private:
  const Json* find(const std::string& key) const;
  Err missing(const std::string& key) const;
  Err invalid(const std::string& key, const std::string& why) const;
  std::string command_;
  const Json& payload_;
};

// How a JSON value is named in a type mismatch: "integer `5`", "string \"x\"".
std::string describe_json_value(const Json& v);

}  // namespace glimwade
