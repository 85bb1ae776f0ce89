/*
 * Converts numbers to double and looks up object members, where operator[] may insert but find
 * never changes the value.
 */
#include "orvane_archive_io/json_value.hpp"

namespace orvane_archive_io {

double JsonValue::number_as_double() const {
  if (is_u64()) return static_cast<double>(as_u64());
  if (is_i64()) return static_cast<double>(as_i64());
  return as_double();
}

JsonValue& JsonValue::operator[](const std::string& key) {
  if (is_null()) v_ = Object{};
  // Inserts a null for a missing key; a value neither null nor object throws
  // std::bad_variant_access.
  return std::get<Object>(v_)[key];
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace orvane_archive_io
