#pragma once

// Opening reconstructions: the path checks, the job that reads the files on the background worker, and
// the sentence the landing writes for the nodes it appended.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/background/slot.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::state::open {

// Nothing for a regular file (links followed), else why it cannot be opened.
std::optional<std::string> not_a_file(const std::filesystem::path& path);

// Reads every file in order on its own share of the progress range.
background::Job open_job(std::vector<std::filesystem::path> paths);

// "Opened " + label + " from " + path for each node still loaded, joined by "; ".
std::string opened_sentence(const AppState& app, const std::vector<scene::ReconId>& ids);

}  // namespace vyo_explorer::state::open
