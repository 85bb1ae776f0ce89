#pragma once

// A headless model for the slot's and the edits' tests: two demo nodes, a log whose rows never fold, and
// a frame loop that polls the slot until its task has landed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::testing {

struct Viewer {
  std::shared_ptr<action_log::WallTime> wall = std::make_shared<action_log::WallTime>();
  state::AppState app;
  state::ReconId a, b;

  Viewer() {
    action_log::Clock clock;
    clock.wall = [w = wall] { return *w += std::chrono::seconds(5); };
    clock.now = [] { return std::chrono::steady_clock::now(); };
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
    a = app.append_node(state::SceneNode::from_path("/data/a.zuvo", orvane_core::reconstruction::demo(24)));
    b = app.append_node(state::SceneNode::from_path("/data/b.zuvo", orvane_core::reconstruction::demo(24)));
    rows();
  }

  // The rows written since the last call: "[failed ]kind: text".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto& e = app.action_log.entries();
    for (std::size_t i = seen_; i < e.size(); ++i)
      out.push_back(fmt::format("{}{}: {}", e[i].failed ? "failed " : "", e[i].kind.wire_name(), e[i].text));
    seen_ = e.size();
    return out;
  }
  const action_log::Entry& last_row() const { return app.action_log.entries()[app.action_log.entries().size() - 1]; }

  // Frames until the running task has landed; what the landing frame's poll gave.
  background::Polled land() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto polled = app.poll_background_task();
      if (!app.background_task) return polled;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the task never landed";
    return {};
  }

  state::SceneNode& node(state::ReconId id) { return *app.node(id); }

 private:
  std::size_t seen_ = 0;
};

using Rows = std::vector<std::string>;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / fmt::format("landing-{}", std::random_device{}());
    std::filesystem::create_directories(path);
    std::ofstream(path / orvane_archive_io::kWorkspaceMarker) << "";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A demo reconstruction written with its workspace beside the file, so that it opens again.
inline bool write_demo(const std::filesystem::path& path, std::size_t points) {
  auto r = orvane_core::reconstruction::demo(points);
  r.workspace_dir = path.parent_path();
  orvane_core::reconstruction::stamp_save(r, path, orvane_core::reconstruction::SaveStamp{"demo", "test", "1", std::nullopt});
  return orvane_core::reconstruction::save(r, path).has_value();
}



// A job that hands back a fixed result.
inline background::Job returning(background::Finished result) {
  return [r = std::make_shared<background::Finished>(std::move(result))](const orvane_progress::Progress&) mutable {
    return std::move(*r);
  };
}

}  // namespace vyo_explorer::testing
