// One frame of the Scene tree over 3 reconstructions of 10,000 images each, every Camera Images list
// open, beside a bare Dear ImGui frame of the same rows: per node its header and group rows as stock
// widgets and a 220-point child window whose 10,000 selectable names go through ImGuiListClipper. Both run on a headless Dear ImGui context,
// so the figure is the panels' own CPU cost without a GPU behind it.
//
//   panels_bench [--frames N]

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/scene_graph/panel.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace {

using Steady = std::chrono::steady_clock;
namespace sg = vyo_explorer::scene_graph;

constexpr std::size_t IMAGES = 10'000;
constexpr std::size_t NODES = 3;

vyo_explorer::scene::SceneNode large_node(std::size_t n) {
  auto recon = orvane_core::reconstruction::demo(2000);
  auto& images = recon.image_table.images;
  const auto model = images.front();
  images.resize(n, model);
  for (std::size_t i = 0; i < n; ++i) images[i].name = fmt::format("images/IMG_{:05d}.JPG", i);
  recon.image_table.observed_depth_histogram_counts.clear();
  return vyo_explorer::scene::SceneNode::create("site", std::nullopt, std::move(recon));
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same visible rows as stock Dear ImGui widgets: per node its header with label and counts, the
// group headers and the one camera row, and the image names through ImGuiListClipper.
void bare_frame(const std::vector<std::vector<std::string>>& names) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1.0f));
  for (std::size_t node = 0; node < names.size(); ++node) {
    ImGui::PushID(int(node));
    if (ImGui::TreeNodeEx("node", ImGuiTreeNodeFlags_DefaultOpen, "site (%zu)", node)) {
      ImGui::SameLine();
      ImGui::TextDisabled("2.0K pts \u00b7 10.0K imgs \u00b7 1 cams");
      ImGui::Text("Camera Intrinsics (1)");
      ImGui::Selectable("#0  PINHOLE  1600\u00d71200  f 1200.0  10000 images", false, 0, ImVec2(0.0f, 18.0f));
      ImGui::Text("Camera Images (%zu)", names[node].size());
      if (ImGui::BeginChild("images", ImVec2(0.0f, 220.0f))) {
        ImGuiListClipper clipper;
        clipper.Begin(int(names[node].size()), 19.0f);
        while (clipper.Step()) {
          for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            ImGui::PushID(i);
            ImGui::Selectable(names[node][std::size_t(i)].c_str(), i == 200, 0, ImVec2(0.0f, 18.0f));
            ImGui::PopID();
          }
        }
      }
      ImGui::EndChild();
      ImGui::Text("Points (2,000)");
      ImGui::Text("Index Files");
      ImGui::SameLine();
      ImGui::TextDisabled("0 of 2 current");
      ImGui::TreePop();
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 400;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::warn);
  vyo_explorer::state::AppState app;
  app.action_log.quiet = 1;
  std::vector<std::vector<std::string>> names;
  for (std::size_t n = 0; n < NODES; ++n) {
    app.append_node(large_node(IMAGES));
    names.emplace_back();
    for (const auto& image : app.nodes.back().recon().image_table.images) names.back().push_back(image.name);
  }
  app.selected_image = vyo_explorer::scene::ImageRef{app.nodes[1].id, 200};

  vyo_explorer::widgets::HeadlessGui gui(ImVec2(900, 2400));
  sg::SceneGraphPanel panel;
  vyo_explorer::widgets::Registry registry;
  const auto tree = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    (void)panel.show(app);
  };
  gui.frame(tree);
  gui.frame(tree);
  // Open every node's Camera Images list through its arrow.
  for (const auto& node : app.nodes) {
    const auto id = ImGuiID(sg::row_id(node.id, "camera_images"));
    for (const auto& r : registry.records()) {
      if (r.id != id) continue;
      gui.click(ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2), tree);
      break;
    }
  }
  gui.move_pointer(ImVec2(-1, -1));
  gui.frame(tree);
  std::size_t image_rows = 0;
  for (const auto& [id, rect] : panel.rects) image_rows += rect.height == 18.0f;
  const auto bare = [&] { bare_frame(names); };

  // Timed without the widget listing, which the bare frame has no share in.
  const auto tree_alone = [&] { (void)panel.show(app); };
  std::vector<double> ours, theirs;
  for (int f = 0; f < frames; ++f) {
    auto t0 = Steady::now();
    gui.frame(tree_alone);
    auto t1 = Steady::now();
    gui.frame(bare);
    auto t2 = Steady::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = median_ms(ours), b = median_ms(theirs);
  fmt::print("scene tree: {} nodes x {} images, {} rows of 18 pt drawn\n", NODES, IMAGES, image_rows);
  fmt::print("scene tree frame   {:.3f} ms (median of {})\n", a, frames);
  fmt::print("bare clipped frame {:.3f} ms\n", b);
  fmt::print("ratio              {:.2f} (goal <= 1.5)\n", a / b);
  return 0;
}
