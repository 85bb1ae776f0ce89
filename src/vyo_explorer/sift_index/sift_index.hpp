#pragma once

// The SIFT index kept beside a saved reconstruction: its file name, which images feed it, the image-name
// fingerprint that notices a changed image table, the hash rule of its sources, and whether an open index
// still matches its reconstruction. Nothing here touches the model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::sift_index {

using orvane_archive_io::DigestBytes;

// dir/<stem>-sift-index.kdf beside the node's source file; none without a source path or a stem.
std::optional<std::filesystem::path> index_path(const scene::SceneNode& node);
// dir/<stem><suffix> beside the node's source file, rebuilt from its components.
std::optional<std::filesystem::path> beside_source(const scene::SceneNode& node, std::string_view suffix);

// The text in double quotes, with quote, backslash and control characters escaped.
std::string quoted_literal(std::string_view text);

// (image index, .sift path) of every image, in order, whose .sift file is a regular file now.
std::vector<std::pair<std::uint32_t, std::filesystem::path>> readable_sift_files(
    const scene::ZuvoReconstruction& reconstruction);

// SipHash-1-3 with a zero key over the image count (8 bytes little-endian), then each name and 0xFF.
std::uint64_t image_fingerprint(const scene::ZuvoReconstruction& reconstruction);

// The 16 bytes a 32-digit hexadecimal text spells, most significant first; none for anything else.
std::optional<DigestBytes> parse_hash(std::string_view text);

// The number of names in the file's image table; 0 without one or when it cannot be read.
std::size_t corpus_images(const orvane_kdf_format::KdfFile& file);

// Why the open index no longer matches the reconstruction, or none when it does.
std::optional<std::string> staleness(const orvane_kdf_format::KdfFile& file,
                                     const scene::ZuvoReconstruction& reconstruction,
                                     const std::filesystem::path& index_path);
// The same over an image table already read (or its read error).
std::optional<std::string> staleness_of(
    const orvane_kdf_format::KdfResult<std::shared_ptr<const orvane_kdf_format::KdfImageTable>>& table,
    const scene::ZuvoReconstruction& reconstruction, const std::filesystem::path& index_path);

// "No .sift file of <label> could be found, so there are no descriptors to index." when none is there.
std::optional<std::string> sift_sources_refusal(const scene::SceneNode& node);

}  // namespace vyo_explorer::sift_index
