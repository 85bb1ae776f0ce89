#pragma once

// Declarative JSON records: a format declares a record's keys once, and the same declaration drives
// the compact writer, the strict reader and the pre-write check.
//
//   struct Foo { std::uint32_t version = 0; std::string name; std::optional<double> scale; };
//   template <> struct orvane_archive_io::JsonRecord<Foo> {
//     static constexpr std::string_view name = "Foo";   // "invalid type: ..., expected struct Foo"
//     static constexpr auto fields = std::tuple{
//         json_field("version", &Foo::version),
//         json_field("name", &Foo::name).or_default().omit_when(json_omit_empty<std::string>),
//         json_field("scale", &Foo::scale)};
//   };
//
// Writing: keys in declaration order; a field with omit_when is left out when its predicate holds;
// an absent optional otherwise writes null. Reading: keys in any order; a declared key (or its alias)
// seen twice is "duplicate field `key`"; undeclared keys are checked and skipped; a missing key is
// "missing field `key`" (the first missing one in declaration order) unless the field is optional
// (absent) or declared or_default() (keeps the default-constructed record's value). A null in an
// optional field reads as absent. Reading starts from a value-initialised record, so defaults are the
// record's member initialisers.
//
// Field types with built-in codecs: bool, the unsigned and signed integers, float, double,
// std::string, std::optional<T>, std::vector<T>, std::array<T, N>, std::map<std::string, T> (written in
// key order), JsonValue, and any type with a JsonRecord. Other types specialise JsonCodec<T> with
//   static void write(JsonWriter&, const T&);
//   static JsonStatus read(JsonReader&, T&);
//   static std::optional<std::string> check(const T&);   // why the reader would refuse the text
//   static std::string expecting();                      // e.g. "struct Foo", for error texts

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/json_writer.hpp"

namespace orvane_archive_io {

template <class T>
struct JsonCodec;

// Specialise with `name` and `fields` (a std::tuple of json_field(...)) to make T a JSON record.
template <class T>
struct JsonRecord;

template <class T>
concept json_record_type = requires {
  { JsonRecord<T>::name } -> std::convertible_to<std::string_view>;
  JsonRecord<T>::fields;
};

// One declared key of a record.
template <class Owner, class T>
struct JsonField {
  using value_type = T;
  std::string_view key;
  T Owner::*member;
  std::string_view alias{};               // a second key read as this field (never written)
  bool defaulted = false;                 // a missing key keeps the default value
  bool (*omit)(const T&) = nullptr;       // writing leaves the key out when this returns true

  constexpr JsonField or_default() const {
    JsonField f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr JsonField also_reads(std::string_view other_key) const {
    JsonField f = *this;
    f.alias = other_key;
    return f;
  }
  constexpr JsonField omit_when(bool (*predicate)(const T&)) const {
    JsonField f = *this;
    f.omit = predicate;
    return f;
  }
};

template <class Owner, class T>
constexpr JsonField<Owner, T> json_field(std::string_view key, T Owner::*member) {
  return JsonField<Owner, T>{key, member};
}

// Ready-made omit_when predicates.
template <class T>
bool json_omit_empty(const T& v) { return v.empty(); }
template <class T>
bool json_omit_absent(const std::optional<T>& v) { return !v.has_value(); }

// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names);
// Reads a string that must be one of `names` and gives its index.
JsonStatus read_string_variant(JsonReader& reader, std::span<const std::string_view> names, std::size_t& index);

// Reads an object whose string member `tag` names its variant (an internally tagged record): gives the
// index of the tag's value in `names` and the whole object, buffered. Texts: "invalid type: <found>,
// expected <expecting>" for a non-object; "missing field `<tag>`"; "unknown variant `x`, expected ...";
// the last two at the position after the object. Decode the variant with decode_buffered.
JsonStatus read_tagged_object(JsonReader& reader, std::string_view tag, std::span<const std::string_view> names,
                              std::string_view expecting, std::size_t& index, JsonValue& object);

// ---- whole texts ----

// Why T's reader would refuse the text the writer makes of `value` (a non-finite number where a
// number is required, a string that is not UTF-8), as "field `a`: field `b`: non-finite number has no JSON form"; nothing when fine.
template <class T>
JsonStatus check_json(const T& value);

// The compact text of `value` (no check).
template <class T>
std::string to_json_text(const T& value);

// check_json, then the compact text. Writers use this so a file never holds what its reader refuses.
template <class T>
std::expected<std::string, JsonError> to_json_text_checked(const T& value);

// Exactly one JSON value of type T, whitespace around it allowed.
template <class T>
std::expected<T, JsonError> from_json_text(std::string_view text);

// ---- built-in codecs ----

namespace json_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline std::string field_prefix(std::string_view key) {
  std::string s = "field `";
  s += key;
  s += "`: ";
  return s;
}
}  // namespace json_detail

template <>
struct JsonCodec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static JsonStatus read(JsonReader& r, bool& v) { return r.read_bool(v); }
  static std::optional<std::string> check(bool) { return std::nullopt; }
  static std::string expecting() { return "a boolean"; }
};

#define ORVANE_JSON_INT_CODEC(T, WIDE, READ, NAME)                                   \
  template <>                                                                        \
  struct JsonCodec<T> {                                                              \
    static void write(JsonWriter& w, T v) { w.integer(static_cast<WIDE>(v)); }       \
    static JsonStatus read(JsonReader& r, T& v) { return r.READ(v); }                \
    static std::optional<std::string> check(T) { return std::nullopt; }             \
    static std::string expecting() { return NAME; }                                  \
  };
ORVANE_JSON_INT_CODEC(std::uint8_t, std::uint64_t, read_u8, "u8")
ORVANE_JSON_INT_CODEC(std::uint16_t, std::uint64_t, read_u16, "u16")
ORVANE_JSON_INT_CODEC(std::uint32_t, std::uint64_t, read_u32, "u32")
ORVANE_JSON_INT_CODEC(std::uint64_t, std::uint64_t, read_u64, "u64")
ORVANE_JSON_INT_CODEC(std::int32_t, std::int64_t, read_i32, "i32")
ORVANE_JSON_INT_CODEC(std::int64_t, std::int64_t, read_i64, "i64")
#undef ORVANE_JSON_INT_CODEC

template <>
struct JsonCodec<double> {
  static void write(JsonWriter& w, double v) { w.number(v); }
  static JsonStatus read(JsonReader& r, double& v) { return r.read_f64(v); }
  static std::optional<std::string> check(double v) {
    if (std::isfinite(v)) return std::nullopt;
    return std::string("non-finite number has no JSON form");
  }
  static std::string expecting() { return "f64"; }
};

// Written through its exact double value, which reads back as the same float.
template <>
struct JsonCodec<float> {
  static void write(JsonWriter& w, float v) { w.number(static_cast<double>(v)); }
  static JsonStatus read(JsonReader& r, float& v) { return r.read_f32(v); }
  static std::optional<std::string> check(float v) { return JsonCodec<double>::check(v); }
  static std::string expecting() { return "f32"; }
};

template <>
struct JsonCodec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static JsonStatus read(JsonReader& r, std::string& v) { return r.read_string(v); }
  static std::optional<std::string> check(const std::string& v) {
    if (is_valid_utf8(v)) return std::nullopt;
    return std::string("string is not valid UTF-8");
  }
  static std::string expecting() { return "a string"; }
};

template <>
struct JsonCodec<JsonValue> {
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
  static JsonStatus read(JsonReader& r, JsonValue& v) { return r.read_value(v); }
  static std::optional<std::string> check(const JsonValue& v) { return json_value_problem(v); }
  static std::string expecting() { return "any valid JSON value"; }
};

// Absent writes null (or is left out by omit_when); null reads as absent.
template <class T>
struct JsonCodec<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) JsonCodec<T>::write(w, *v); else w.null();
  }
  static JsonStatus read(JsonReader& r, std::optional<T>& v) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      v.reset();
      return {};
    }
    T inner{};
    if (auto s = JsonCodec<T>::read(r, inner); !s) return s;
    v = std::move(inner);
    return {};
  }
  // A non-finite double inside an optional writes null, which reads back as absent: accepted.
  static std::optional<std::string> check(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) return std::nullopt;
    else return JsonCodec<T>::check(*v);
  }
  static std::string expecting() { return "option"; }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) JsonCodec<T>::write(w, e);
    w.end_array();
  }
  static JsonStatus read(JsonReader& r, std::vector<T>& v) {
    v.clear();
    if (auto s = r.begin_array("a sequence"); !s) return s;
    for (;;) {
      auto more = r.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      T e{};
      if (auto s = JsonCodec<T>::read(r, e); !s) return s;
      v.push_back(std::move(e));
    }
    return r.end_array();
  }
  static std::optional<std::string> check(const std::vector<T>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto e = JsonCodec<T>::check(v[i])) return "element " + std::to_string(i) + ": " + *e;
    }
    return std::nullopt;
  }
  static std::string expecting() { return "a sequence"; }
};

template <class T, std::size_t N>
struct JsonCodec<std::array<T, N>> {
  static void write(JsonWriter& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& e : v) JsonCodec<T>::write(w, e);
    w.end_array();
  }
  static JsonStatus read(JsonReader& r, std::array<T, N>& v) {
    const std::string what = expecting();
    if (auto s = r.begin_array(what); !s) return s;
    std::size_t n = 0;
    for (;;) {
      auto more = r.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (n == N) {
        // Count the rest so the text gives the real length.
        std::size_t total = n;
        for (;;) {
          if (auto s = r.skip_value(); !s) return s;
          ++total;
          auto again = r.has_next_element();
          if (!again) return std::unexpected(again.error());
          if (!*again) break;
        }
        if (auto s = r.end_array(); !s) return s;
        return std::unexpected(r.error_here("invalid length " + std::to_string(total) + ", expected " + what));
      }
      if (auto s = JsonCodec<T>::read(r, v[n]); !s) return s;
      ++n;
    }
    if (auto s = r.end_array(); !s) return s;
    if (n != N) return std::unexpected(r.error_here("invalid length " + std::to_string(n) + ", expected " + what));
    return {};
  }
  static std::optional<std::string> check(const std::array<T, N>& v) {
    for (std::size_t i = 0; i < N; ++i) {
      if (auto e = JsonCodec<T>::check(v[i])) return "element " + std::to_string(i) + ": " + *e;
    }
    return std::nullopt;
  }
  static std::string expecting() { return "an array of length " + std::to_string(N); }
};

// String-keyed maps, with the default or the transparent (std::less<>) comparator: keys written in byte
// order; a repeated key on reading replaces the earlier value.
template <class T, class Compare>
struct JsonCodec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;

  static void write(JsonWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      JsonCodec<T>::write(w, e);
    }
    w.end_object();
  }
  static JsonStatus read(JsonReader& r, Map& v) {
    v.clear();
    if (auto s = r.begin_object("a map"); !s) return s;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      T e{};
      if (auto s = JsonCodec<T>::read(r, e); !s) return s;
      v.insert_or_assign(key, std::move(e));
    }
    return r.end_object();
  }
  static std::optional<std::string> check(const Map& v) {
    for (const auto& [k, e] : v) {
      if (!is_valid_utf8(k)) return std::string("key is not valid UTF-8");
      if (auto err = JsonCodec<T>::check(e)) return json_detail::field_prefix(k) + *err;
    }
    return std::nullopt;
  }
  static std::string expecting() { return "a map"; }
};

template <json_record_type T>
struct JsonCodec<T> {
  static constexpr auto& fields = JsonRecord<T>::fields;
  static constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::fields)>>;

  static std::string expecting() { return "struct " + std::string(JsonRecord<T>::name); }

  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, fields);
    w.end_object();
  }

  static JsonStatus read(JsonReader& r, T& v) {
    if (auto s = r.begin_object(expecting()); !s) return s;
    std::array<bool, field_count> seen{};
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      JsonStatus status{};
      bool matched = false;
      read_matching(r, v, key, seen, matched, status, std::make_index_sequence<field_count>{});
      if (!status) return status;
      if (!matched) {
        if (auto s = r.skip_value(); !s) return s;
      }
    }
    if (auto s = r.end_object(); !s) return s;
    std::optional<std::string_view> missing;
    check_missing(seen, missing, std::make_index_sequence<field_count>{});
    if (missing) return std::unexpected(r.error_here("missing field `" + std::string(*missing) + "`"));
    return {};
  }

  static std::optional<std::string> check(const T& v) {
    std::optional<std::string> err;
    std::apply([&](const auto&... f) { (check_field(v, f, err), ...); }, fields);
    return err;
  }

private:
  template <class F>
  static void write_field(JsonWriter& w, const T& v, const F& f) {
    using V = typename F::value_type;
    const V& member = v.*(f.member);
    if (f.omit && f.omit(member)) return;
    w.key(f.key);
    JsonCodec<V>::write(w, member);
  }

  template <std::size_t... I>
  static void read_matching(JsonReader& r, T& v, const std::string& key, std::array<bool, field_count>& seen,
                            bool& matched, JsonStatus& status, std::index_sequence<I...>) {
    (void)((try_field<I>(r, v, key, seen, matched, status)) || ...);
  }

  template <std::size_t I>
  static bool try_field(JsonReader& r, T& v, const std::string& key, std::array<bool, field_count>& seen,
                        bool& matched, JsonStatus& status) {
    const auto& f = std::get<I>(fields);
    if (key != f.key && (f.alias.empty() || key != f.alias)) return false;
    matched = true;
    if (seen[I]) {
      status = std::unexpected(r.error_after_whitespace("duplicate field `" + std::string(f.key) + "`"));
      return true;
    }
    seen[I] = true;
    using V = typename std::remove_cvref_t<decltype(f)>::value_type;
    status = JsonCodec<V>::read(r, v.*(f.member));
    return true;
  }

  template <std::size_t... I>
  static void check_missing(const std::array<bool, field_count>& seen, std::optional<std::string_view>& missing,
                            std::index_sequence<I...>) {
    (void)((missing_at<I>(seen, missing)) || ...);
  }

  template <std::size_t I>
  static bool missing_at(const std::array<bool, field_count>& seen, std::optional<std::string_view>& missing) {
    const auto& f = std::get<I>(fields);
    using V = typename std::remove_cvref_t<decltype(f)>::value_type;
    if (seen[I] || f.defaulted || json_detail::is_optional<V>::value) return false;
    missing = f.key;
    return true;
  }

  template <class F>
  static void check_field(const T& v, const F& f, std::optional<std::string>& err) {
    if (err) return;
    using V = typename F::value_type;
    const V& member = v.*(f.member);
    if (f.omit && f.omit(member)) return;
    if (auto e = JsonCodec<V>::check(member)) err = json_detail::field_prefix(f.key) + *e;
  }
};

// ---- whole texts ----

template <class T>
JsonStatus check_json(const T& value) {
  if (auto e = JsonCodec<T>::check(value)) return std::unexpected(JsonError{*e, 0, 0});
  return {};
}

template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  JsonCodec<T>::write(w, value);
  return out;
}

template <class T>
std::expected<std::string, JsonError> to_json_text_checked(const T& value) {
  if (auto s = check_json(value); !s) return std::unexpected(s.error());
  return to_json_text(value);
}

template <class T>
std::expected<T, JsonError> from_json_text(std::string_view text) {
  JsonReader r(text);
  T out{};
  if (auto s = JsonCodec<T>::read(r, out); !s) return std::unexpected(s.error());
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return out;
}

// Decodes T from a value the reader has already consumed (a buffered object); a refusal keeps its text
// and takes the reader's current position, the end of that value.
template <class T>
std::expected<T, JsonError> decode_buffered(const JsonReader& reader, const JsonValue& value) {
  auto decoded = from_json_text<T>(json_value_text(value));
  if (!decoded) return std::unexpected(reader.error_here(decoded.error().text));
  return std::move(*decoded);
}

}  // namespace orvane_archive_io
