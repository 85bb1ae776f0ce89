#pragma once

// Checks a `.zuvo` file on disk section by section without building a reconstruction from it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane_zuvo_format/zuvo_camera.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_zuvo_format {

// The verdict on a file: one sentence per problem, in the order the checks ran; valid exactly when
// there is none.
struct ZuvoVerification {
  bool is_valid = false;
  std::vector<std::string> messages;
  bool operator==(const ZuvoVerification&) const = default;
};

// Recomputes every section digest and the overall digest and compares them with content_hash.json,
// and checks what a damaged or hand-made file can break: version, feature source, positions and the
// count of points at infinity, track order and counts, track flags, keypoints, point constraints,
// array lengths against their names, and everything else that makes `read_zuvo` refuse the file, so
// a file the reader refuses is never reported valid. A version above 11 gives an invalid verdict at
// once. Ends with a ZuvoError instead when the file cannot be opened, an entry it needs is missing or
// does not decompress, or a required record does not parse.
std::expected<ZuvoVerification, ZuvoError> verify_zuvo(const std::filesystem::path& path);

// Builds the camera of one record as the reader's caller does; the refusal sentence when it cannot.
using CameraCheck = std::function<std::optional<std::string>(const ZuvoCamera&)>;
// As verify_zuvo, and reports every camera `check_camera` refuses as "cameras/metadata.json.zst
// camera <i>: <sentence>", since a file whose cameras cannot be built cannot be read.
std::expected<ZuvoVerification, ZuvoError> verify_zuvo(const std::filesystem::path& path,
                                                       const CameraCheck& check_camera);

}  // namespace orvane_zuvo_format
