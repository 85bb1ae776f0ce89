// Image-path patterns: validation, tokens, the loose glob and matching against a path, on arbitrary
// strings (the pattern, then the path after the first NUL byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvane_camrig_format/pattern.hpp"

namespace cf = orvane_camrig_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = text.find('\0');
  const std::string_view pattern = text.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? pattern : text.substr(nul + 1);
  const auto valid = cf::validate_pattern(pattern);
  if (!valid && valid.error().empty()) std::abort();
  const auto tokens = cf::tokenize(pattern);
  (void)cf::count_frame_fields(pattern);
  (void)cf::pattern_to_glob(pattern);
  for (const bool fold : {false, true}) {
    const bool matched = cf::matches_tokens(tokens, path, fold);
    const auto capture = cf::capture_tokens(tokens, path, fold);
    if (capture.matched() != matched) std::abort();
    if (capture.outcome == cf::PatternCapture::Outcome::MatchedWithFrame) {
      // The digits are a run of the path itself.
      if (capture.digits.empty() || capture.digits.data() < path.data() ||
          capture.digits.data() + capture.digits.size() > path.data() + path.size())
        std::abort();
      for (const char c : capture.digits)
        if (c < '0' || c > '9') std::abort();
    }
    (void)cf::pattern_matches(pattern, path, fold);
    (void)cf::pattern_frame_index(pattern, path, fold);
  }
  return 0;
}
