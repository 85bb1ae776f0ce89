/*
 * Turns a value into debug text by choosing, at compile time, how its type prints. render starts
 * an empty string and passes it to write, which appends and calls itself for whatever the value
 * contains; records go through write_fields, which calls write again for their fields. A type
 * joins in by offering a debug_write, a NAME with fields(), or a debug_name.
 */
#pragma once

// Debug renderings of the plain data that crosses from the MCP thread to the window thread: a
// record prints as `Name { field: value, ... }`, a positional one as `Name(value, ...)`, a bare tag
// as `Name`; optionals print `Some(..)` or `None`, texts are quoted and escaped.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane_archive_io/json_value.hpp"

namespace vyo_explorer::mcp::debug {

template <class T>
struct Field {
  std::string_view name;  // empty for a positional field
  // A reference, so building a field copies nothing. The value has to outlive the Field: members
  // of the record being printed do, a temporary computed inside fields() does not.
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}
template <class T>
Field<T> pos(const T& value) {
  return Field<T>{{}, value};
}

void write_text(std::string& out, std::string_view text);
void write_json(std::string& out, const orvane_archive_io::JsonValue& value);

template <class T>
void write(std::string& out, const T& value);

template <class T>
concept Record = requires(const T& t) {
  { T::NAME } -> std::convertible_to<std::string_view>;
  t.fields();
};

template <class T>
concept Custom = requires(const T& t, std::string& out) {
  t.debug_write(out);
};

// The unqualified call lets a type's own namespace supply the function, found through the
// argument; debug_name below works the same way.
template <class T>
concept FreeCustom = requires(const T& t, std::string& out) {
  debug_write(out, t);
};

template <class T>
concept Tag = requires(const T& t) {
  { debug_name(t) } -> std::convertible_to<std::string_view>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class Tuple>
void write_fields(std::string& out, std::string_view name, const Tuple& fields) {
  out += name;
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  if constexpr (n > 0) {
    // The first field decides for the whole tuple, so named and positional fields must not be
    // mixed. For a record named Size, fields w = 1 and h = 2 give Size { w: 1, h: 2 }, unnamed
    // ones Size(1, 2), and an empty tuple just Size.
    const bool positional = std::get<0>(fields).name.empty();
    out += positional ? "(" : " { ";
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (i++ > 0) out += ", ";
             if (!positional) {
               out += f.name;
               out += ": ";
             }
             write(out, f.value);
           }()),
           ...);
        },
        fields);
    out += positional ? ")" : " }";
  }
}

template <class T>
void write(std::string& out, const T& value) {
  // Order matters where several branches fit: a debug_write beats every built-in form, and bool
  // and uint8_t must come before the general integral branch, which would otherwise take them.
  if constexpr (Custom<T>) {
    value.debug_write(out);
  } else if constexpr (FreeCustom<T>) {
    debug_write(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out += fmt::format("{}", static_cast<unsigned>(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, value);
  } else if constexpr (std::is_same_v<T, orvane_archive_io::JsonValue>) {
    write_json(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      out += "Some(";
      write(out, *value);
      out += ")";
    } else {
      out += "None";
    }
  } else if constexpr (is_vector<T>::value || is_array<T>::value) {
    out += "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write(out, item);
    }
    out += "]";
  } else if constexpr (is_variant<T>::value) {
    // Prints the held alternative alone, with nothing to show that it came from a variant.
    std::visit([&](const auto& alt) { write(out, alt); }, value);
  } else if constexpr (Record<T>) {
    write_fields(out, T::NAME, value.fields());
  } else {
    // Reached by types no branch above took; one without a debug_name stops the build here.
    static_assert(Tag<T>, "no debug rendering for this type");
    out += debug_name(value);
  }
}

template <class T>
std::string render(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace vyo_explorer::mcp::debug
