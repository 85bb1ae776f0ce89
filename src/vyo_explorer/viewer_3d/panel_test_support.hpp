#pragma once

// A 3-D viewport panel on a small scene, driven frame by frame through Dear ImGui's input state.

#include <fmt/format.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::viewer_3d::test_support {

// The panel in a host window filling the display; each frame runs show and then show_hud. Frames
// run through `run_frame`, which the GUI's owner gives (a headless context, or a window's backend).
struct Panel {
  std::shared_ptr<action_log::WallTime> wall = std::make_shared<action_log::WallTime>();
  state::AppState app;
  Viewer3D viewer;
  scene::ReconId node;
  ScreenRect body{{0.0f, 0.0f}, {800.0f, 600.0f}};
  ShowInputs inputs;
  bool hud = true;
  vyo_explorer::widgets::Registry registry;
  ImVec2 pointer{400.0f, 300.0f};
  std::size_t seen = 0;

  explicit Panel(std::string label = "four") {
    action_log::Clock clock;
    // Rows two seconds apart never fold, unless a test holds the clock still.
    clock.wall = [w = wall, this] {
      if (!hold_clock) *w += std::chrono::seconds(2);
      return *w;
    };
    clock.now = [] { return std::chrono::steady_clock::now(); };
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
    node = app.append_node(scene::SceneNode::create(std::move(label), std::nullopt, testing::four_cameras()));
    inputs.node = node;
  }

  bool hold_clock = false;
  // A window's backends: run before NewFrame and after Render (none for a headless context).
  std::function<void()> before_frame;
  std::function<void()> after_frame;

  // The body drawn inside the host window.
  void draw() {
    vyo_explorer::widgets::RecordingScope recording(registry);
    inputs.body = body;
    viewer.show(app, inputs);
    if (hud) viewer.show_hud(app, body, std::nullopt, true);
  }

  // One frame of the host: the pointer, buttons and keys as set in io, then NewFrame ... Render.
  void frame(const std::function<void(ImGuiIO&)>& set = {}) {
    if (before_frame) before_frame();
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = pointer;
    if (set) set(io);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(2);
    draw();
    ImGui::End();
    ImGui::Render();
    if (after_frame) after_frame();
  }

  // A drag with button `button` from the pointer by `by`, one movement frame; `held` sets modifiers.
  void drag(ImVec2 by, const std::function<void(ImGuiIO&)>& held = {}, int button = 0) {
    auto with = [&](bool down) {
      return [&, down](ImGuiIO& io) {
        if (held) held(io);
        io.MouseDown[button] = down;
      };
    };
    frame(with(false));
    frame(with(true));
    pointer = ImVec2(pointer.x + by.x, pointer.y + by.y);
    frame(with(true));
    frame(with(false));
    frame([](ImGuiIO& io) { io.KeyAlt = io.KeyCtrl = io.KeyShift = false; });
  }

  // A key pressed for one frame (with `held` modifiers) and released the next.
  void press(int key, const std::function<void(ImGuiIO&)>& held = {}) {
    frame([&](ImGuiIO& io) {
      if (held) held(io);
      io.KeysDown[key] = true;
    });
    frame([&](ImGuiIO& io) {
      io.KeysDown[key] = false;
      io.KeyAlt = io.KeyCtrl = io.KeyShift = false;
    });
  }

  // A primary click at `at`.
  void click(ImVec2 at) {
    pointer = at;
    frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
    frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
    frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  }

  // The rows written since the last call, as "[failed ]kind: text".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto& e = app.action_log.entries();
    for (std::size_t i = seen; i < e.size(); ++i)
      out.push_back(fmt::format("{}{}: {}", e[i].failed ? "failed " : "", e[i].kind.wire_name(), e[i].text));
    seen = e.size();
    return out;
  }

  const vyo_explorer::widgets::Record* find(std::string_view label) const { return registry.find(label); }
  ImVec2 centre_of(const vyo_explorer::widgets::Record& r) const {
    return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2);
  }
};

}  // namespace vyo_explorer::viewer_3d::test_support
