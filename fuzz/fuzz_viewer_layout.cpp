// Window-layout documents, as the saved default layout and set_window_layout read them: any text
// either reads or is refused with a sentence, and what reads writes back to a document that reads
// back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyo_explorer/layout/layout.hpp"

namespace layout = vyo_explorer::layout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = layout::WindowLayout::from_json(text);
  if (!doc) {
    if (doc.error().message().empty()) std::abort();
    return 0;
  }
  const auto back = layout::WindowLayout::from_json(doc->to_json());
  if (!back || !(*back == *doc)) std::abort();
  if (const auto* arrangement = std::get_if<layout::Layout>(&doc->layout)) {
    if (!arrangement->validate("layout")) std::abort();
  }
  return 0;
}
