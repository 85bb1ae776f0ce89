#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_error.hpp"

namespace orvane_sift_format {

// The verdict on a readable file: valid exactly when no problem was found.
struct SiftVerification {
  bool valid = false;
  std::vector<std::string> problems;  // sentences, in the order the checks ran
};

// Checks a `.sift` file against its stored digests: the version, the metadata and feature-tool
// digests, the content digest recomputed from the stored texts and payloads, and what keeps the
// readers from accepting the file (a feature-tool record that does not parse, payload lengths that
// disagree with feature_count), each as a problem sentence. A file that cannot be read that far (not
// openable, not a zip archive, a missing or corrupt entry, a metadata or content-hash record that does
// not parse) gives the error instead.
std::expected<SiftVerification, SiftError> verify_sift(const std::filesystem::path& path);

}  // namespace orvane_sift_format
