#pragma once

// The options, files, report and errors of a web export.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane_core::web_export {

struct WebExportOptions {
  bool patches = true;     // write the patch atlas
  bool thumbnails = true;  // write the thumbnail atlas
  std::optional<std::size_t> patch_size;  // tile edge; none takes the bitmaps' edge; 0 is refused
  std::uint8_t jpeg_quality = 85;         // 1 to 100
  std::optional<std::size_t> max_points;  // keep the points with the most observations
  std::optional<std::string> start_image;
  std::optional<std::string> source_name;
  std::string generator = "orvane-core 0.3.0";
  std::size_t page_edge = 4096;
};

struct WebExportFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

struct ThumbnailCounts {
  std::size_t file = 0;
  std::size_t sift = 0;
  std::size_t photographs = 0;
  std::size_t placeholders = 0;
  bool operator==(const ThumbnailCounts&) const = default;
};

struct WebExportReport {
  std::vector<std::pair<std::string, std::uint64_t>> files;  // write order, scene.json first
  std::uint64_t points = 0;
  std::uint64_t points_at_infinity = 0;
  std::uint64_t points_left_out = 0;
  std::uint64_t patches = 0;
  std::uint64_t patch_size = 0;
  bool patch_bitmaps_rendered = false;
  std::uint64_t cameras = 0;
  ThumbnailCounts thumbnails;
  std::uint64_t decoded_atlas_bytes = 0;
  std::vector<std::string> warnings;
};

struct WebExport {
  std::vector<WebExportFile> files;  // scene.json first
  WebExportReport report;
};

struct WebExportError {
  enum class Kind { StartImageNotFound, InvalidOption, Encode, Io, Cancelled };
  Kind kind = Kind::InvalidOption;
  std::string text;  // the name, the sentence, or the library's or system's message
  int os_code = 0;   // Io: the errno, when there is one

  static WebExportError start_image_not_found(std::string name) { return {Kind::StartImageNotFound, std::move(name), 0}; }
  static WebExportError invalid_option(std::string sentence) { return {Kind::InvalidOption, std::move(sentence), 0}; }
  static WebExportError encode(std::string message) { return {Kind::Encode, std::move(message), 0}; }
  static WebExportError io(std::string message, int code = 0) { return {Kind::Io, std::move(message), code}; }
  static WebExportError cancelled() { return {Kind::Cancelled, {}, 0}; }
  std::string message() const;
};

}  // namespace orvane_core::web_export
