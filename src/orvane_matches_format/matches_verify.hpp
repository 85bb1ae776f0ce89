#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

// The verdict on a readable file: valid exactly when no problem was found.
struct MatchesVerification {
  bool is_valid = false;
  std::vector<std::string> error_messages;  // in the order found
};

// Checks a `.matches` file without building its record: the version, the entry set against the flags,
// every section digest recomputed from its decompressed entries, the structural rules of the arrays
// (everything the reader or the writer refuses included) and the overall content digest. A file that
// cannot be opened, or an entry that cannot be read or parsed (one that no section reads but that does
// not decode, as the reader finds it, too), gives the error instead.
std::expected<MatchesVerification, MatchesError> verify_matches(const std::filesystem::path& path);

// The layout gate: problems of the flags and version against the archive's entry names.
std::vector<std::string> structure_errors(const MatchesMetadata& metadata,
                                          const std::vector<std::string>& names);

// Appends at most one sentence: the stored digest missing, or differing from the computed one.
void check_section_hash(std::string_view label, std::string_view key, orvane_archive_io::Digest computed,
                        const std::optional<std::string>& stored, std::vector<std::string>& problems);

}  // namespace orvane_matches_format
