#include "vyo_explorer/widgets/fitted.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>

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

std::string elide_between_words(std::string_view text, float width) {
  const std::string middle = elide_to_fit(text, width);
  const std::size_t cut = middle.find("\u2026");
  if (middle == text || cut == std::string::npos) return middle;
  // A byte of a multi-byte character counts as a letter, so no boundary falls inside one; a dot, dash or
  // underscore between two letters joins them, so that a file name, an identifier or a decimal is one word.
  const auto alnum = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    return c >= 0x80 || std::isalnum(c) != 0;
  };
  const auto letter = [&](std::size_t at) {
    if (alnum(at)) return true;
    const char c = text[at];
    return (c == '.' || c == '-' || c == '_') && at > 0 && at + 1 < text.size() && alnum(at - 1) && alnum(at + 1);
  };
  const auto boundary = [&](std::size_t at) { return at == 0 || at >= text.size() || !letter(at - 1) || !letter(at); };
  const auto shown = [&](std::size_t head, std::size_t tail) {
    return std::string(text.substr(0, head)) + "\u2026" + std::string(text.substr(tail));
  };
  const auto fits = [&](std::size_t head, std::size_t tail) { return text_size(shown(head, tail)).x <= width; };
  std::size_t head = cut, tail = text.size() - (middle.size() - cut - std::string_view("\u2026").size());
  while (!boundary(head)) --head;
  while (!boundary(tail)) ++tail;
  // The room the cut gave up goes back a word at a time, to the end first.
  for (bool grew = true; grew;) {
    grew = false;
    std::size_t t = tail - 1;
    while (t > head && !boundary(t)) --t;
    if (t > head && t < tail && fits(head, t)) {
      tail = t;
      grew = true;
    }
    std::size_t h = head + 1;
    while (h < tail && !boundary(h)) ++h;
    if (h < tail && h > head && fits(h, tail)) {
      head = h;
      grew = true;
    }
  }
  if (head == 0 && tail >= text.size()) return middle;
  return shown(head, tail);
}

std::string fit_words(std::string_view text, float width) {
  return elide::words(text, [](std::string_view t) { return text_size(t).x; }, width);
}

std::string fit_name(std::string_view text, float width) {
  const std::string words = fit_words(text, width);
  if (!words.empty() && !only_ellipsis(words)) return words;
  // The first word whole with the ellipsis against it, a blank narrower: "Camera…" tells more than a
  // word cut in its middle.
  const std::size_t start = std::min(text.find_first_not_of(" \t"), text.size());
  const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
  if (end < text.size()) {
    const std::string first = std::string(text.substr(0, end)) + "\u2026";
    if (text_size(first).x <= width) return first;
  }
  // Only a name too long for the line is shortened in its middle, with enough of both ends to tell it by.
  return elide_to_fit(text, width);
}

std::string fit_words_keeping(std::string_view text, std::string_view kept, float width) {
  std::string whole(text);
  whole += ' ';
  whole += kept;
  if (text_size(whole).x <= width) return whole;
  const std::string tail = " " + std::string(kept);
  const float room = width - text_size(tail).x;
  const std::string head = fit_words(text, room);
  if (!head.empty() && !only_ellipsis(head)) return head + tail;
  // One name too long for the room (an identifier): shortened in its middle beside the count while enough
  // of both its ends is left to tell it by.
  constexpr std::size_t kTellable = 8;
  if (text.find_first_of(" \t") == std::string_view::npos && room > 0.0f) {
    const std::string middle = elide_to_fit(text, room);
    std::size_t chars = 0;
    for (const char c : middle) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    if (chars > kTellable) return middle + tail;
  }
  // The row keeps what it names before its count: the count gives way, and the whole is on hover.
  return fit_name(text, width);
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

bool same_line_if_fits(float width) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width > right) return false;
  ImGui::SameLine();
  return true;
}

float widest_word(std::string_view text) {
  float widest = 0.0f;
  for (std::size_t b = 0; b < text.size();) {
    const std::size_t e = std::min(text.find(' ', b), text.size());
    widest = std::max(widest, text_size(text.substr(b, e - b)).x);
    b = e + 1;
  }
  return widest;
}

void wrapped_label(std::string_view text, const LabelStyle& style, const Options& options) {
  ImGui::PushTextWrapPos(0.0f);
  label(text, style, options);
  ImGui::PopTextWrapPos();
}

void labelled_numbers(std::string_view text, std::string_view row, std::span<const std::string> numbers) {
  const auto mono = [](std::string_view t) {
    ImGui::PushFont(monospace_font());
    const float w = text_size(t).x;
    ImGui::PopFont();
    return w;
  };
  const auto mono_label = [](std::string_view t) {
    ImGui::PushFont(monospace_font());
    label(t);
    ImGui::PopFont();
  };
  ImGui::BeginGroup();
  const float room = ImGui::GetContentRegionAvail().x;
  label(text);
  if (text_size(text).x + ImGui::GetStyle().ItemSpacing.x + mono(row) <= room) {
    ImGui::SameLine();
    mono_label(row);
  } else {
    const float indent = ImGui::GetFontSize();
    ImGui::Indent(indent);
    const float inner = ImGui::GetContentRegionAvail().x;
    std::string line;
    for (const std::string& n : numbers) {
      if (line.empty()) {
        line = n;
      } else if (mono(line + "  " + n) <= inner) {
        line += "  " + n;
      } else {
        mono_label(line);
        line = n;
      }
    }
    if (!line.empty()) mono_label(line);
    ImGui::Unindent(indent);
  }
  ImGui::EndGroup();
}

}  // namespace vyo_explorer::widgets
