// Writes a small deterministic `.sift` file through the library's writer: write_sample_sift <output>.

#include <cstdint>
#include <cstdio>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace sift = orvane_sift_format;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_sample_sift <output.sift>\n");
    return 2;
  }
  // Leading dimension of the per-feature arrays below; the loop must append exactly 2, 4 and
  // DESCRIPTOR_LENGTH values per feature to fill their shapes.
  constexpr std::uint32_t n = 5;
  sift::SiftData d;
  d.feature_tool_metadata.feature_tool = "write_sample_sift";
  d.feature_tool_metadata.feature_type = "sift";
  orvane_archive_io::JsonValue options = orvane_archive_io::JsonValue::object();
  options["zeta"] = 0.1;
  options["alpha"] = 3;
  // Holds a tab and quotes, which JSON text must escape, and a two-byte UTF-8 character.
  options["name"] = "tab\there \"quoted\" caf\xc3\xa9";
  options["list"] = orvane_archive_io::JsonValue::Array{1e16, -0.0, nullptr, true};
  d.feature_tool_metadata.feature_options = options;
  // No image is opened: the name, hash, size and dimensions are literals, so the output depends on
  // no photo on disk.
  d.metadata.image_name = "photos/IMG_0001.JPG";
  d.metadata.image_file_xxh128 = "00112233445566778899aabbccddeeff";
  // Above 4294967295, so the value needs more than 32 bits.
  d.metadata.image_file_size = 5000000000ULL;
  d.metadata.image_width = 6000;
  d.metadata.image_height = 4000;
  d.metadata.feature_count = n;
  d.positions_xy.shape = {n, 2};
  d.affine_shapes.shape = {n, 2, 2};
  d.descriptors.shape = {n, sift::DESCRIPTOR_LENGTH};
  d.thumbnail_y_x_rgb.shape = {sift::THUMBNAIL_SIZE, sift::THUMBNAIL_SIZE, 3};
  for (std::uint32_t i = 0; i < n; ++i) {
    d.positions_xy.values.insert(d.positions_xy.values.end(),
                                 {10.5f * static_cast<float>(i), 20.25f + static_cast<float>(i)});
    d.affine_shapes.values.insert(d.affine_shapes.values.end(),
                                  {1.0f + static_cast<float>(i), 0.5f, -0.5f, 2.0f * static_cast<float>(i)});
    for (std::size_t j = 0; j < sift::DESCRIPTOR_LENGTH; ++j) {
      // Each row starts 64 higher than the last and wraps at 256: feature 3 starts at 192, while
      // feature 4 starts at 256, which becomes 0, so its row equals feature 0's.
      d.descriptors.values.push_back(static_cast<std::uint8_t>((i * 64 + j) & 0xFF));
    }
  }
  // Rows outermost, then columns, then channels, to match the shape; the pixel at y 1, x 2 gets
  // (4, 2, 3).
  for (std::size_t y = 0; y < sift::THUMBNAIL_SIZE; ++y) {
    for (std::size_t x = 0; x < sift::THUMBNAIL_SIZE; ++x) {
      d.thumbnail_y_x_rgb.values.insert(d.thumbnail_y_x_rgb.values.end(),
                                        {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2),
                                         static_cast<std::uint8_t>((x + y) & 0xFF)});
    }
  }
  auto written = sift::write_sift(argv[1], d, 3);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
