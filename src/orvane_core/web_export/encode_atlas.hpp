#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/web_export/atlas.hpp"
#include "orvane_core/web_export/export_types.hpp"

namespace orvane_core::web_export {

// Encodes the pages in parallel as "<prefix>-<k>.jpg", appends them to `files` and the report (in page
// order), and returns the atlas description {"border", "cols", "pages", "per_page", "size", "tile"};
// or the encoder's message of the first page that failed.
std::expected<orvane_archive_io::JsonValue, std::string> encode_atlas(std::string_view prefix, const AtlasLayout& layout,
                                                                      const std::vector<RgbPage>& pages,
                                                                      const WebExportOptions& options,
                                                                      std::vector<WebExportFile>& files,
                                                                      WebExportReport& report);

}  // namespace orvane_core::web_export
