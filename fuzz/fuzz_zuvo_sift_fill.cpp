// The `.sift` fill-in of a loaded reconstruction: a small reconstruction whose images' `.sift` files are
// the input. Each file is recorded with the content hash it declares, so the fill goes past the hash
// check into the position reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>


#include "fuzz_input_file.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;

namespace {

std::optional<orvane_zuvo_format::DigestBytes> declared_hash(const fs::path& sift) {
  auto records = orvane_sift_format::read_sift_metadata(sift);
  if (!records) return std::nullopt;
  const std::string& hex = records->content_hash.content_xxh128;
  if (hex.size() != 32) return std::nullopt;
  orvane_zuvo_format::DigestBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path workspace = [] {
    const fs::path dir = orvane_fuzz::scratch_path("_workspace");
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
  }();
  auto record = orvane_zuvo_format::testing::small_sift_data();
  // Every image reads the same input, so a file that passes for one passes for all.
  const auto input = orvane_fuzz::input_file(".sift", data, size);
  const auto hash = declared_hash(input);
  for (std::size_t i = 0; i < record.image_names.size(); ++i) {
    std::error_code ec;
    fs::copy_file(input, workspace / (record.image_names[i] + ".sift"), fs::copy_options::overwrite_existing, ec);
    if (hash) (*record.sift_content_hashes)[i] = *hash;
  }
  record.workspace_dir = workspace;
  auto built = rc::from_zuvo_data(std::move(record));
  if (!built) __builtin_trap();  // the fixed record is valid
  const auto fill = rc::fill_keypoints_from_sift(*built, orvane_progress::Progress::none());
  if (fill.kind == rc::KeypointFill::Kind::Filled) {
    // The filled keypoints are the file's positions at the observations' feature indexes.
    const auto positions = orvane_sift_format::read_sift_positions(input, 7);
    if (!positions || positions->size() < 7) __builtin_trap();
  }
  return 0;
}
