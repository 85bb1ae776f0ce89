/*
 * Compresses atlas pages to JPEG and describes the atlas as JSON. The pages are encoded in
 * parallel, then the results are scanned for an error, and then a serial loop adds them to the
 * file list, the report and the page entries. As nothing is appended before the scan has passed, a
 * failed page leaves `files` and `report` as they were.
 */
#include "orvane_core/web_export/encode_atlas.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

namespace orvane_core::web_export {

using orvane_archive_io::JsonValue;

std::expected<JsonValue, std::string> encode_atlas(std::string_view prefix, const AtlasLayout& layout,
                                                   const std::vector<RgbPage>& pages, const WebExportOptions& options,
                                                   std::vector<WebExportFile>& files, WebExportReport& report) {
  // One slot per page lets the tasks write without a lock; the empty error is a placeholder until
  // the page's task assigns its result.
  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> encoded(pages.size(),
                                                                             std::unexpected(std::string()));
  tbb::parallel_for(std::size_t{0}, pages.size(),
                    [&](std::size_t k) { encoded[k] = pages[k].to_jpeg(options.jpeg_quality); },
                    tbb::simple_partitioner());
  for (const auto& e : encoded)
    if (!e) return std::unexpected(e.error());
  JsonValue::Array page_entries;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    std::string name = fmt::format("{}-{}.jpg", prefix, k);
    report.files.emplace_back(name, encoded[k]->size());
    // Counts 4 bytes per decoded pixel, widened to 64 bits before multiplying: a 2048 by 2048 page
    // adds 16777216.
    report.decoded_atlas_bytes += std::uint64_t{pages[k].width} * pages[k].height * 4;
    JsonValue entry = JsonValue::object();
    entry["file"] = name;
    entry["height"] = static_cast<std::uint64_t>(pages[k].height);
    entry["width"] = static_cast<std::uint64_t>(pages[k].width);
    page_entries.push_back(std::move(entry));
    // The name and bytes are moved out last, after the report and the entry have used them.
    files.push_back({std::move(name), std::move(*encoded[k])});
  }
  JsonValue d = JsonValue::object();
  d["border"] = std::uint64_t{1};
  d["cols"] = static_cast<std::uint64_t>(layout.cols);
  d["pages"] = JsonValue(std::move(page_entries));
  d["per_page"] = static_cast<std::uint64_t>(layout.per_page());
  d["size"] = static_cast<std::uint64_t>(layout.size);
  d["tile"] = static_cast<std::uint64_t>(layout.tile);
  return d;
}

}  // namespace orvane_core::web_export
