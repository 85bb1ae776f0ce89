#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

namespace orvane_core_base::readable {

// A double shown to people: the shortest round-trip digits in plain decimal ("1", "0.1", "-0"), in
// exponent form at or above 1e15 and below 1e-5 in magnitude ("1e15", "9.9e-6"), "NaN", "inf", "-inf".
// A precision p gives p decimals: of the mantissa in exponent form (at or above 1e15), otherwise fixed
// notation ("0.000" for 1e-7 with p = 3).
struct Readable {
  double value = 0.0;

  std::string to_string(std::optional<int> precision = std::nullopt) const;
};

}  // namespace orvane_core_base::readable

// Only the precision in the replacement field is honoured ("{:.3}", "{:.{}}"); width, fill, alignment,
// sign, alternate form and presentation type are accepted and ignored.
template <>
struct fmt::formatter<orvane_core_base::readable::Readable> {
  int precision = -1;
  int precision_arg = -1;  // index of a dynamic precision argument, or -1

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    while (it != end && *it != '}' && *it != '.') {
      // A dynamic width "{}" or "{n}" must still consume its argument index.
      if (*it == '{') {
        ++it;
        if (it != end && *it == '}') {
          (void)ctx.next_arg_id();
        } else {
          int id = 0;
          while (it != end && *it >= '0' && *it <= '9') id = id * 10 + (*it++ - '0');
          ctx.check_arg_id(id);
        }
        while (it != end && *it != '}') ++it;
        if (it != end) ++it;
        continue;
      }
      ++it;
    }
    if (it != end && *it == '.') {
      ++it;
      if (it != end && *it == '{') {
        ++it;
        if (it != end && *it == '}') {
          precision_arg = ctx.next_arg_id();
        } else {
          int id = 0;
          while (it != end && *it >= '0' && *it <= '9') id = id * 10 + (*it++ - '0');
          ctx.check_arg_id(id);
          precision_arg = id;
        }
        if (it != end && *it == '}') ++it;
      } else {
        int p = 0;
        while (it != end && *it >= '0' && *it <= '9') p = p * 10 + (*it++ - '0');
        precision = p;
      }
    }
    while (it != end && *it != '}') ++it;
    return it;
  }

  auto format(const orvane_core_base::readable::Readable& r, fmt::format_context& ctx) const {
    int p = precision;
    if (precision_arg >= 0) {
      p = fmt::visit_format_arg(
          [](auto v) -> int {
            using T = decltype(v);
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
              if constexpr (std::is_signed_v<T>) {
                if (v < 0) throw fmt::format_error("negative precision");
              }
              if (v > 1000000) throw fmt::format_error("precision is too large");
              return static_cast<int>(v);
            } else {
              throw fmt::format_error("precision is not an integer");
            }
          },
          ctx.arg(precision_arg));
    }
    const std::string s = p >= 0 ? r.to_string(p) : r.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
