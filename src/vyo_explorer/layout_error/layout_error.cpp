#include "vyo_explorer/layout_error/layout_error.hpp"

#include <algorithm>

namespace vyo_explorer::layout {

std::expected<void, LayoutError> known_keys(const orvane_archive_io::JsonValue& object, std::string_view path,
                                            std::initializer_list<std::string_view> allowed) {
  // The object's map is ordered by key bytes, so the first refused key is the sorted-order first.
  for (const auto& [key, value] : object.as_object()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected(LayoutError::at(path, "unknown key \"" + key + "\""));
    }
  }
  return {};
}

}  // namespace vyo_explorer::layout
