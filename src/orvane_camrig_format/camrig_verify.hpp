#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_camrig_format/camrig_error.hpp"

namespace orvane_camrig_format {

// The verdict on a file: valid exactly when no problem was found; problems in the order found.
struct CamRigVerdict {
  bool is_valid = true;
  std::vector<std::string> problems;
};

// Checks a file without trusting it: recomputes both digests from the entries' stored bytes and
// compares them (exact text) with the recorded ones, then parses those same bytes into a rig and
// applies the structural rules. Mismatches, parse failures and broken rules are listed; an error is
// returned only when the file cannot be opened, or the content hash, the metadata or one of the six
// digested entries is missing or unreadable.
std::expected<CamRigVerdict, CamRigError> verify_camrig(const std::filesystem::path& path);

}  // namespace orvane_camrig_format
