#pragma once

// The files of a binary model and the commit marker of a model published into a folder that holds
// other files too. There the writer first writes every file as a temporary beside its target, then the
// marker (atomically), naming each temporary with its size and digest, then renames the temporaries
// over their targets and removes the marker. A marker that is still there after a kill says which
// files of the folder make up the new model, so that the reader (and the next writer) take the model
// whole: each file from its target when that holds the named content, else from its temporary. A
// marker that matches neither is stale (the folder was written since) and is ignored. COLMAP itself
// never looks at the marker.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_colmap/colmap_io/binary_file.hpp"

namespace orvane_colmap::colmap_io {

// Written and read in this order; the first three are required.
inline constexpr std::array<std::string_view, 5> kModelFileNames{"cameras.bin", "images.bin", "points3D.bin",
                                                                 "rigs.bin", "frames.bin"};
inline constexpr std::size_t kRequiredModelFiles = 3;
inline constexpr std::string_view kCommitMarkerName = ".orvane-model-commit";

struct CommitEntry {
  std::string name;  // one of kModelFileNames
  std::string temp;  // a temporary of `name` in the same folder
  std::uint64_t size = 0;
  orvane_archive_io::Digest digest = 0;
  bool operator==(const CommitEntry&) const = default;
};

std::string format_commit_marker(std::span<const CommitEntry> entries);
// Nothing unless `text` is a marker as format_commit_marker writes it: each name once, each temporary a
// temporary name of its file.
std::optional<std::vector<CommitEntry>> parse_commit_marker(std::string_view text);
// The marker of `dir`, or nothing when there is none or it is not one.
std::optional<std::vector<CommitEntry>> read_commit_marker(const std::filesystem::path& dir);

// Per entry, whether the committed content is in its temporary (true) or already in its target
// (false); nothing when some entry's content is in neither, which makes the marker stale.
std::optional<std::vector<bool>> locate_committed(const std::filesystem::path& dir,
                                                  std::span<const CommitEntry> entries);

// The five files of the model in `dir`, opened together (under a shared lock of the parent folder)
// where a marker's publish says they are. A file's open failure is kept for when its turn to be read
// comes; an optional file that does not exist is absent.
struct ModelFiles {
  std::array<std::optional<std::expected<BinaryReader, ColmapIoError>>, kModelFileNames.size()> files;
};
ModelFiles open_model_files(const std::filesystem::path& dir);

}  // namespace orvane_colmap::colmap_io
