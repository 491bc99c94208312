/*
 * Turns loosely typed JSON into checked C++ values. The typed readers fetch a value through
 * required() or find(), test its JSON type and only then convert it, so nlohmann's own type errors
 * do not reach the caller. Failures go through invalid(), which throws a CommandError and never
 * returns; this is why the code after a failed test needs no else branch. The object is held by
 * reference and must outlive the Args.
 */
#include "core/Args.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/CommandError.h"

namespace kvdesk {

void Args::invalid(const char* key, const std::string& why) const {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why);
}

const nlohmann::json* Args::find(const char* key) const {
  // A command called with null or an array has no keys, so required readers report them missing
  // and optional ones answer nullopt.
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  return &*it;
}

bool Args::has(const char* key) const {
  const auto* v = find(key);
  return v && !v->is_null();
}

const nlohmann::json& Args::required(const char* key) const {
  const auto* v = find(key);
  // Only absence fails here. A key holding null passes, and the reader's type test then rejects
  // it.
  if (!v) invalid(key, "command " + command_ + " missing required key " + key);
  return *v;
}

std::string Args::string(const char* key) const {
  const auto& v = required(key);
  if (!v.is_string()) invalid(key, "invalid type: expected a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(const char* key) const {
  const auto* v = find(key);
  // Null counts as absent, but a wrong type is still an error and is not silently dropped.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid(key, "invalid type: expected a string");
  return v->get<std::string>();
}

bool Args::boolean(const char* key) const {
  const auto& v = required(key);
  if (!v.is_boolean()) invalid(key, "invalid type: expected a boolean");
  return v.get<bool>();
}

double Args::number(const char* key) const {
  const auto& v = required(key);
  if (!v.is_number()) invalid(key, "invalid type: expected a number");
  return v.get<double>();
}

std::optional<double> Args::optional_number(const char* key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) invalid(key, "invalid type: expected a number");
  return v->get<double>();
}

std::int64_t Args::i64(const char* key) const {
  const auto& v = required(key);
  // An unsigned number above the signed range would otherwise wrap round to a negative one.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    invalid(key, "invalid value: integer out of range for i64");
  // True for signed and unsigned JSON integers alike, which is why the unsigned range test has to
  // come first.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts whole numbers written as floats: 3.0 gives 3, while 2.5 fails. The bound lies just
    // under 2^53 (about 9.007e15), beyond which a double cannot hold every integer and may already
    // be rounded.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  invalid(key, "invalid type: expected an integer");
}

std::int32_t Args::i32(const char* key) const {
  // Goes through i64 so that the range is tested on the wide value; 2147483648 is refused here,
  // where a direct cast would change it.
  std::int64_t v = i64(key);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    invalid(key, "invalid value: integer out of range for i32");
  return static_cast<std::int32_t>(v);
}

const nlohmann::json& Args::object(const char* key) const {
  const auto& v = required(key);
  if (!v.is_object()) invalid(key, "invalid type: expected an object");
  return v;
}

}  // namespace kvdesk
