#include "vyo_explorer/widgets/fitted.hpp"

#include <imgui.h>

#include <algorithm>

#include "vyo_explorer/widgets/elide.hpp"

namespace vyo_explorer::widgets {

namespace {

ImVec2 text_size(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()); }

}  // namespace

bool only_ellipsis(std::string_view shown) {
  const std::size_t start = std::min(shown.find_first_not_of(" \t"), shown.size());
  return shown.substr(start) == "\u2026";
}

std::string elide_to_fit(std::string_view text, float width) {
  return elide::middle(text, [](std::string_view t) { return text_size(t).x; }, width);
}

std::string fit_words(std::string_view text, float width) {
  return elide::words(text, [](std::string_view t) { return text_size(t).x; }, width);
}

std::string fit_words_keeping(std::string_view text, std::string_view kept, float width) {
  std::string whole(text);
  whole += ' ';
  whole += kept;
  if (text_size(whole).x <= width) return whole;
  const std::string tail = " " + std::string(kept);
  const std::string head = fit_words(text, width - text_size(tail).x);
  // Where no word of the text fits beside it, the count comes first: alone, itself shortened by whole
  // words where even it is too wide.
  if (head.empty() || only_ellipsis(head)) {
    const std::string count = fit_words(kept, width);
    if (!only_ellipsis(count)) return count;
    std::string first(kept.substr(0, std::min(kept.find(' '), kept.size())));
    // A bracket opened and never closed reads as a cut text: closed where it fits, dropped where not.
    if (first.starts_with('(') && !first.contains(')')) {
      if (text_size(first + ")").x <= width) return first + ")";
      first.erase(0, 1);
    }
    return text_size(first).x <= width ? first : std::string();
  }
  return head + tail;
}

void fitted_label(std::string_view text, const LabelStyle& style, float width) {
  // A point short of the edge, which the last glyph would otherwise touch.
  std::string shown = fit_words(text, std::max(width - 1.0f, 0.0f));
  // Too narrow for a word: nothing is drawn but the text stays on hover.
  if (only_ellipsis(shown)) shown.clear();
  label(shown, style, {.hover = shown == text ? std::string_view() : text});
}

void fitted_label_keeping(std::string_view text, std::string_view kept, const LabelStyle& style, float width) {
  const std::string shown = fit_words_keeping(text, kept, std::max(width - 1.0f, 0.0f));
  const std::string whole = std::string(text) + " " + std::string(kept);
  label(shown, style, {.hover = shown == whole ? std::string_view() : std::string_view(whole)});
}

}  // namespace vyo_explorer::widgets
