#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/mcp/dispatch.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/mcp/server/server.hpp"
#include "vyo_explorer/window/glfw_window_host.hpp"

namespace vyo_explorer {

namespace {

// The GUI pass phase: the toolkit's name and " pass".
inline constexpr const char* GUI_PASS_PHASE = "Dear ImGui pass";
// Points between docked panels, where the window's clear colour shows.
inline constexpr float PANEL_GAP = 2.0f;

}  // namespace

void App::handle_requests() {
  // Answers that wait for later frames, and the model's record of the window, until the shell keeps them.
  struct Waiting {
    mcp::Deferred deferred;
    mcp::ReplySender reply;
  };
  static std::vector<Waiting> waiting;
  static dock::WindowRecord window_record;
  for (auto it = waiting.begin(); it != waiting.end();) {
    auto& late = std::get<mcp::deferred::Background>(it->deferred);
    if (late.frames_left > 0 && --late.frames_left > 0) {
      ++it;
      continue;
    }
    it->reply.send(std::move(late.landed));
    it = waiting.erase(it);
  }
  if (!waiting.empty()) request_redraw();
  if (!mcp_requests_) return;
  if (mcp::server::note_server_stopped(state, *mcp_requests_)) return;
  std::vector<mcp::Command> commands;
  std::vector<mcp::ReplySender> replies;
  for (mcp::Request& request : mcp_requests_->drain()) {
    // A call the MCP thread already gave up on is not applied.
    if (!request.reply.take()) continue;
    commands.push_back(std::move(request.command));
    replies.push_back(std::move(request.reply));
  }
  if (commands.empty()) return;
  window::GlfwWindowHost host(window_);
  dock::observe_window(window_record, host);
  mcp::ViewportView view;
  view.render_size = viewport.size_px;
  if (viewport.camera_view) view.looking_through = std::array{viewport.camera_view->recon, viewport.camera_view->image};
  // Edits and views end a camera lock first; history moves put a look-through view back on its image.
  view.exit_camera_lock = [this](std::optional<std::uint32_t> node) -> std::optional<std::uint32_t> {
    if (!state.camera_lock) return std::nullopt;
    camera_lock::LockViewport v{state.camera_lock, viewport.motion()};
    const camera_lock::LockHost lock_host = state::lock_host(state);
    return node ? camera_lock::exit_implicitly_for(v, lock_host, *node) : camera_lock::exit_implicitly(v, lock_host);
  };
  view.resnap_camera_view = [this] {
    camera_lock::LockViewport v{state.camera_lock, viewport.motion()};
    camera_lock::resnap_camera_view(v, state::lock_host(state));
  };
  mcp::Agent agent{state, view, host, window_record};
  mcp::Applied applied = mcp::apply_as_agent(agent, commands);
  for (const std::uint32_t id : applied.touched) state.forget_images_of(scene::ReconId{id});
  for (std::size_t i = 0; i < commands.size(); ++i) {
    mcp::Outcome& outcome = applied.outcomes[i];
    if (auto* now = std::get_if<mcp::ToolResult>(&outcome)) {
      replies[i].send(std::move(*now));
    } else if (std::holds_alternative<mcp::deferred::Background>(std::get<mcp::Deferred>(outcome))) {
      waiting.push_back(Waiting{std::move(std::get<mcp::Deferred>(outcome)), std::move(replies[i])});
      request_redraw();
    } else if (const auto* shot = std::get_if<mcp::deferred::Screenshot>(&std::get<mcp::Deferred>(outcome))) {
      replies[i].send(std::unexpected(mcp::ToolError::make(
          "The tool screenshot is not built into this viewer yet. The picture would be: " + shot->caption)));
    } else {
      replies[i].send(std::unexpected(mcp::ToolError::make(
          fmt::format("The tool {} is not built into this viewer yet.", mcp::tool_name(commands[i])))));
    }
  }
}

app::FrameInput App::frame_input() {
  const ImGuiIO& io = ImGui::GetIO();
  app::FrameInput in;
  in.pointer = io.MousePos;
  in.pointer_valid = ImGui::IsMousePosValid(&io.MousePos);
  in.clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  in.double_clicked = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  in.alt = io.KeyAlt;
  if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) in.drag = io.MouseDelta;
  in.wheel = io.MouseWheel;
  in.pixels_per_point = io.DisplayFramebufferScale.x > 0.0f ? io.DisplayFramebufferScale.x : 1.0f;
  in.time = ImGui::GetTime();
  return in;
}

void App::draw_dock(const app::FrameInput& input) {
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  const float top = screen->WorkPos.y;
  dock::DockTree& tree = state.dock.main_tree();
  if (tree.is_empty()) return;
  const float tab_bar = ImGui::GetFrameHeight();
  tree.lay_out(dock::Rect{{screen->WorkPos.x, top},
                          {screen->WorkPos.x + screen->WorkSize.x, top + screen->WorkSize.y}},
               tab_bar);
  bool viewport_drawn = false;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    dock::DockNode& node = tree.nodes[i];
    if (!node.is_leaf() || !node.area || node.tabs.empty()) continue;
    const dock::Rect& area = *node.area;
    const float w = area.max[0] - area.min[0] - PANEL_GAP, h = area.max[1] - area.min[1] - PANEL_GAP;
    if (w <= 0.0f || h <= 0.0f) continue;
    ImGui::SetNextWindowPos(ImVec2(area.min[0] + PANEL_GAP / 2, area.min[1] + PANEL_GAP / 2));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    char id[32];
    fmt::format_to_n(id, sizeof id - 1, "##dock leaf {}", i).out[0] = '\0';
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(3);
    if (node.active >= node.tabs.size()) node.active = 0;
    for (std::size_t t = 0; t < node.tabs.size(); ++t) {
      if (t > 0) ImGui::SameLine(0.0f, 1.0f);
      const std::string_view title = dock::title(node.tabs[t]);
      char label[64];
      fmt::format_to_n(label, sizeof label - 1, "{}##tab{}", title, t).out[0] = '\0';
      const bool active = t == node.active;
      if (active) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_TabActive));
      else ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
      if (ImGui::Button(label)) node.active = t;
      ImGui::PopStyleColor();
    }
    if (node.body && node.tabs[node.active] == dock::Tab::Viewer3D && !viewport_drawn) {
      viewport_drawn = true;
      app::FrameInput body_input = input;
      // Only a pointer over this window reaches the viewport.
      if (!ImGui::IsWindowHovered()) {
        body_input.pointer_valid = false;
        body_input.clicked = false;
      }
      dock::Rect body = *node.body;
      body.min[0] += PANEL_GAP / 2;
      body.max[0] -= PANEL_GAP / 2;
      body.max[1] -= PANEL_GAP / 2;
      if (app::show_viewport(viewport, state, *renderer_, body, body_input)) request_redraw();
    }
    // The other panels' bodies are drawn by their own layers.
    ImGui::End();
  }
  if (!viewport_drawn) {
    // A hidden viewport has no pointer, and a click it left can no longer be read back.
    viewport.hover_request.reset();
    viewport.click_request.reset();
  }
}

void App::gui_pass(const app::FrameInput& input) {
  if (ImGui::BeginMainMenuBar()) {
    ImGui::TextDisabled("VyO Explorer");
    ImGui::EndMainMenuBar();
  }
  draw_dock(input);
}

void App::run_ui_and_paint() {
  // 1. Nothing without the window and its GPU and GUI objects.
  if (window_ == nullptr || !gui_backends_ || !renderer_) return;
  ++frames_;
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(gui_ctx_);

  // 2. The frame's collector.
  frame_collector_ = progress::Collector(state.action_log.detailed_timing());
  const orvane_progress::Progress progress = frame_collector_.progress();

  // 4. The background job.
  const background::Polled polled = state.poll_background_task();
  if (polled.replaced) state.forget_images_of(*polled.replaced);
  if (polled.active) request_redraw();

  // 6. MCP requests, answered before anything else of the frame.
  handle_requests();

  // 7. The title, set only when its text changed.
  {
    std::string title = state.window_title();
    if (title != last_title_) {
      glfwSetWindowTitle(window_, title.c_str());
      last_title_ = std::move(title);
    }
  }

  // 8. A looked-through image of a node that went.
  if (viewport.camera_view && state.node(scene::ReconId{viewport.camera_view->recon}) == nullptr) {
    viewport.camera_view.reset();
  }

  // 9. The scene's targets follow the viewport body.
  if (viewport.size_px[0] > 0 && viewport.size_px[1] > 0) {
    renderer_->ensure_size(gui_textures_.get(), viewport.size_px[0], viewport.size_px[1]);
  }

  // 10-11.
  const progress::Instant frame_start = std::chrono::steady_clock::now();
  prepare_uploads(progress);

  // 12. The scene render and the pick copy.
  {
    auto phase = progress.phase("scene render");
    const bool patches = state.layer_patches && state.patch_opacity > 0.0f;
    renderer_->update_track_ray_uniforms(viewport.camera);
    renderer_->render(state.layer_points, state.layer_camera_images, patches, viewport.camera_view.has_value());
    // A pending click is read around its own pixel, so a pointer that moved since does not steal it.
    readback_pixel_ = viewport.click_request ? viewport.click_request : viewport.hover_request;
    if (readback_pixel_ && renderer_->width() > 0) {
      renderer_->copy_readback_region((*readback_pixel_)[0], (*readback_pixel_)[1]);
    }
  }

  // 13. The GUI pass.
  {
    auto phase = progress.phase(GUI_PASS_PHASE);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (!input_queue_.empty()) {
      const app::PointerInput next = input_queue_.front();
      input_queue_.pop_front();
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2(next.x, next.y);
      io.MouseDown[0] = next.primary_down;
      io.KeyAlt = next.alt;
    }
    ImGui::NewFrame();
    gui_pass(frame_input());
    ImGui::Render();
  }

  // 18. The window's framebuffer; a minimised window has none.
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  if (fb_w <= 0 || fb_h <= 0) return;

  // 19. The GUI over the window's clear colour.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, fb_w, fb_h);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

  // 21. Present.
  {
    auto phase = frame_collector_.phase("present");
    glfwSwapBuffers(window_);
  }

  // 22. Timing.
  state.action_log.settle(frame_start, frame_collector_.take());

  // 23. The pick readback.
  process_pick_readback();
}

}  // namespace vyo_explorer
