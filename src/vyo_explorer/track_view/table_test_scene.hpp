#pragma once

// A demo reconstruction with a point on the bench, whose track the tests replace with rows of their own,
// and a headless frame that draws the observation table alone (test helper only).

#include <imgui.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"

namespace vyo_explorer::track_view::body::table_testing {

struct RowReading {
  std::uint32_t image = 0;
  std::optional<double> zncc;  // none: nothing has read the row
  std::optional<double> error;
};

struct TableScene {
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(1500, 600)};
  state::AppState app;
  scene::ReconId id;
  std::string label;
  orvane_core::bench::EditableTrack track;
  orvane_core::bench::SharedTrack shared;
  TrackBody body;
  MemoryTextures textures;
  vyo_explorer::widgets::Registry registry;
  TrackBodyResponse last;
  TableBoxes boxes;

  TableScene() {
    app.load_demo(80);
    id = app.nodes[0].id;
    label = *app.put_point_on_bench(id, 4);
    track = *app.bench_track(id, label);
  }

  // Rows read at the track stage: ZNCC whole and mid, a small shift and radius, the error given.
  void set_rows(const std::vector<RowReading>& rows) {
    track.observations.clear();
    for (const RowReading& reading : rows) {
      orvane_core::bench::Observation o;
      o.image = reading.image;
      o.verdict = orvane_core::bench::Verdict::In;
      o.track.emplace();
      o.track->keypoint = std::array<float, 2>{100.0f, 80.0f};
      if (reading.zncc) {
        o.track->zncc = *reading.zncc;
        o.track->zncc_middle = *reading.zncc;
        o.track->seed_shift_px = 0.5;
        o.track->reprojection_error = reading.error;
        o.track->self_similarity.radius = 0.5;
      }
      track.observations.push_back(o);
    }
  }

  void enter(EvaluationStatus status, bool editable = true) {
    shared = std::make_shared<const orvane_core::bench::EditableTrack>(track);
    body.enter({label, 4, id, editable}, shared, std::move(status));
  }

  TableHint edited_hint() const { return TableHint{std::nullopt, std::string(kEditedBoxHint)}; }

  std::function<void()> draw(const std::optional<TableHint>& hint = std::nullopt) {
    return [this, hint] {
      vyo_explorer::widgets::RecordingScope scope(registry);
      last = {};
      boxes = body.show_table(app, *app.node(id), *shared, hint ? *hint : edited_hint(), last, textures);
    };
  }
  TrackBodyResponse frame(const std::optional<TableHint>& hint = std::nullopt) {
    gui.frame(draw(hint));
    return last;
  }
  TableBoxes frame_boxes() {
    gui.frame(draw());
    return boxes;
  }
  // A primary click on the centre of the control of that name, as drawn last; the last frame's response.
  TrackBodyResponse click(std::string_view name) {
    const vyo_explorer::widgets::Record* r = registry.find(name);
    if (r == nullptr) return {};
    gui.click(ImVec2(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2), draw());
    return last;
  }
  // A secondary click at a point: pressed on one frame, released on the next.
  void secondary_click(ImVec2 at) {
    gui.move_pointer(at);
    gui.frame(draw());
    const auto body_with = [&](bool down) {
      return [this, down] {
        ImGui::GetIO().MouseDown[1] = down;
        draw()();
      };
    };
    gui.frame(body_with(true));
    gui.frame(body_with(false));
    gui.frame(draw());
  }

  std::vector<std::size_t> order() const {
    std::vector<std::size_t> rows;
    for (const RowSummary& s : body.row_summaries) rows.push_back(s.row);
    return rows;
  }
  const RowSummary* summary(std::size_t row) const {
    for (const RowSummary& s : body.row_summaries) {
      if (s.row == row) return &s;
    }
    return nullptr;
  }
};

}  // namespace vyo_explorer::track_view::body::table_testing
