#include "vyo_explorer/widgets/elide.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyo_explorer::elide {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// The length of the UTF-8 sequence starting at `at`, or 1 for a byte that does not start a valid one.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto b = static_cast<std::uint8_t>(s[at]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || at + n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<std::uint8_t>(s[at + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A word of punctuation alone, such as the "·", "|" or "—" set between the items of a row.
bool separator_word(std::string_view word) {
  static constexpr std::string_view marks[] = {"\u00b7", "\u2013", "\u2014", "\u2022", "\u2192", "\u25b6"};
  for (std::size_t at = 0; at < word.size();) {
    const std::size_t n = sequence_length(word, at);
    const std::string_view c = word.substr(at, n);
    const bool ascii_mark = n == 1 && static_cast<std::uint8_t>(c[0]) < 0x80 && std::ispunct(static_cast<unsigned char>(c[0]));
    if (!ascii_mark && std::find(std::begin(marks), std::end(marks), c) == std::end(marks)) return false;
    at += n;
  }
  return true;
}

// The largest k in [0, n - 1] that `fits`, by bisection: k = 0 when none does (or n is 0).
template <class Fits>
std::size_t largest_fitting(std::size_t n, const Fits& fits) {
  std::size_t lo = 0, hi = n == 0 ? 0 : n - 1;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

std::string middle(std::string_view text, const Measure& measure, float max_width) {
  if (measure(text) <= max_width) return std::string(text);
  // Byte offsets of each character's start, and the end.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += sequence_length(text, at)) starts.push_back(at);
  const std::size_t n = starts.size();
  starts.push_back(text.size());
  if (measure(ellipsis) > max_width) return {};

  const auto candidate = [&](std::size_t k) {
    const std::size_t tail = k / 2, head = k - tail;
    std::string out(text.substr(0, starts[head]));
    out += ellipsis;
    out += text.substr(starts[n - tail]);
    return out;
  };
  const auto fits = [&](std::size_t k) { return measure(candidate(k)) <= max_width; };

  const std::size_t lo = largest_fitting(n, fits);
  // A measure that is not monotone in k may reject lo; the first shorter candidate that fits wins.
  for (std::size_t k = lo; k > 0; --k) {
    if (fits(k)) return candidate(k);
  }
  return std::string(ellipsis);
}

std::string words(std::string_view text, const Measure& measure, float max_width) {
  if (measure(text) <= max_width) return std::string(text);
  std::size_t indent = 0;
  while (indent < text.size() && blank(text[indent])) ++indent;
  // Where each word ends.
  std::vector<std::size_t> ends;
  for (std::size_t at = indent; at < text.size();) {
    while (at < text.size() && !blank(text[at])) ++at;
    ends.push_back(at);
    while (at < text.size() && blank(text[at])) ++at;
  }
  const std::size_t n = ends.size();
  const auto candidate = [&](std::size_t k) {
    return k == 0 ? std::string(text.substr(0, indent)) + std::string(ellipsis)
                  : std::string(text.substr(0, ends[k - 1])) + " " + std::string(ellipsis);
  };
  const auto fits = [&](std::size_t k) { return measure(candidate(k)) <= max_width; };
  const auto word = [&](std::size_t k) {
    std::size_t begin = ends[k - 1];
    while (begin > indent && !blank(text[begin - 1])) --begin;
    return text.substr(begin, ends[k - 1] - begin);
  };

  // Every word but the last may be kept.
  const std::size_t lo = largest_fitting(n, fits);
  // From there down, the first that does not end on a separator and fits (the measure need not be monotone).
  for (std::size_t k = lo; k > 0; --k) {
    // A k the bisection moved to has been seen to fit already.
    if (!separator_word(word(k)) && (k == lo || fits(k))) return candidate(k);
  }
  if (fits(0)) return candidate(0);
  return measure(ellipsis) <= max_width ? std::string(ellipsis) : std::string();
}

std::string wrap_words(std::string_view text, const Measure& measure, float max_width) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t line_start = 0; line_start <= text.size();) {
    const std::size_t newline = std::min(text.find('\n', line_start), text.size());
    const std::string_view paragraph = text.substr(line_start, newline - line_start);
    // Greedily the longest run of words that fits, then a break at the blank after it.
    std::size_t begin = 0;
    while (begin < paragraph.size()) {
      std::size_t end = begin, fits_to = std::string_view::npos;
      while (end < paragraph.size()) {
        std::size_t next = end;
        while (next < paragraph.size() && blank(paragraph[next])) ++next;
        while (next < paragraph.size() && !blank(paragraph[next])) ++next;
        if (fits_to != std::string_view::npos && measure(paragraph.substr(begin, next - begin)) > max_width) break;
        fits_to = end = next;
      }
      const std::string_view run = paragraph.substr(begin, end - begin);
      // One word wider than a line (an identifier, or a word in a column too narrow for it): broken
      // between two of its characters, after a "_", "-", "/" or "." where one lies in the line's second
      // half, so that it rejoins by reading on, rather than cut at the edge.
      if (run.find_first_of(" \t") == std::string_view::npos && measure(run) > max_width) {
        std::size_t cut = 0, mark = 0;
        for (std::size_t at = 0; at < run.size();) {
          const std::size_t next = at + sequence_length(run, at);
          if (cut > 0 && measure(run.substr(0, next)) > max_width) break;
          cut = next;
          if (std::string_view("_-/.").find(run[at]) != std::string_view::npos) mark = next;
          at = next;
        }
        if (mark * 2 >= cut && mark < cut) cut = mark;
        if (cut < run.size()) {
          out += run.substr(0, cut);
          out += '\n';
          begin += cut;
          continue;
        }
      }
      out += run;
      begin = end;
      while (begin < paragraph.size() && blank(paragraph[begin])) ++begin;
      if (begin < paragraph.size()) out += '\n';
    }
    if (newline >= text.size()) break;
    out += '\n';
    line_start = newline + 1;
  }
  return out;
}

}  // namespace vyo_explorer::elide
