// Reading a command's JSON arguments (keys in lower camel case). A missing key
// or a value of the wrong type fails the call with a text that names the
// command and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kvdesk {

class Args {
 public:
  Args(std::string command, const nlohmann::json& value) : command_(std::move(command)), value_(value) {}

  const std::string& command() const { return command_; }
  const nlohmann::json& json() const { return value_; }
  bool has(const char* key) const;  // present and not null

  std::string string(const char* key) const;
  std::optional<std::string> optional_string(const char* key) const;  // absent or null: nullopt
  bool boolean(const char* key) const;
  double number(const char* key) const;
  std::optional<double> optional_number(const char* key) const;
  std::int32_t i32(const char* key) const;
  std::int64_t i64(const char* key) const;
  const nlohmann::json& object(const char* key) const;

  [[noreturn]] void invalid(const char* key, const std::string& why) const;

 private:
  const nlohmann::json* find(const char* key) const;
  const nlohmann::json& required(const char* key) const;

  std::string command_;
  const nlohmann::json& value_;
};

}  // namespace kvdesk
