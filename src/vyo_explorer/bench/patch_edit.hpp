#pragma once

// The one value every patch gesture and patch tool ends in, what running it did, and what the viewer
// hands back after recording it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvane_core/bench/placement.hpp"

namespace vyo_explorer::bench {

using Pixel = std::array<double, 2>;
using orvane_core::bench::Edge;
using orvane_core::bench::Shape2;
using orvane_core::bench::Viewpoint;

namespace patch_edit {
struct TranslateToPixel {
  Pixel pixel{};
  Viewpoint viewpoint;
};
struct Translate {
  orvane_core_base::geometry::Vec3 by{};  // along u, along v, along the outward normal
};
struct Resize {
  double half_length = 0.0;
  std::optional<Edge> moved_edge;
};
struct ResizeToPixel {
  Edge edge;
  Pixel pixel{};
  Viewpoint viewpoint;
};
struct Spin {
  double radians = 0.0;  // positive about the outward normal
};
struct SpinShape {
  std::size_t observation = 0;
  double radians = 0.0;  // positive from +x toward +y of the raster
};
struct Tilt {
  orvane_core_base::geometry::Vec3 normal{};
};
struct Sight {
  std::size_t observation = 0;
  Pixel pixel{};
};
struct Shape {
  std::size_t observation = 0;
  Shape2 shape{};
};
}  // namespace patch_edit

// One patch gesture or patch tool call; the Image Detail drags and the 3-D handles produce the same value.
using PatchEdit = std::variant<patch_edit::TranslateToPixel, patch_edit::Translate, patch_edit::Resize,
                               patch_edit::ResizeToPixel, patch_edit::Spin, patch_edit::SpinShape, patch_edit::Tilt,
                               patch_edit::Sight, patch_edit::Shape>;

namespace edit_report {
struct TranslateToPixel {
  orvane_core::bench::TranslateToPixelReport step;
};
struct Translate {
  orvane_core::bench::TranslateReport step;
};
struct Resize {
  orvane_core::bench::ResizeReport step;
  std::optional<Pixel> pixel;  // the pixel a pixel resize used
};
struct Spin {
  orvane_core::bench::SpinReport step;
};
struct SpinShape {
  double degrees = 0.0;
  orvane_core::bench::ShapeReport shape;
};
struct Tilt {
  orvane_core::bench::TiltReport step;
};
struct Sight {
  orvane_core::bench::SightReport step;
};
struct Shape {
  orvane_core::bench::ShapeReport step;
};
}  // namespace edit_report

// What `apply` did, one kind per step; both resizes report as Resize.
struct EditReport {
  std::variant<edit_report::TranslateToPixel, edit_report::Translate, edit_report::Resize, edit_report::Spin,
               edit_report::SpinShape, edit_report::Tilt, edit_report::Sight, edit_report::Shape>
      kind;

  // Whether the step changed anything; a spin of a shape by 1e-9 rad or less never does.
  bool changed() const;
  // The pixel the step used and the asked one when it was clamped (translate to pixel, resize, sight).
  std::optional<Pixel> pixel() const;
  std::optional<Pixel> clamped_from() const;
  // The sentence of a step that changed nothing.
  static std::string no_effect_sentence(const EditReport& report, std::string_view label);
};

// What recording a patch edit gave back.
struct PatchEditOutcome {
  std::optional<Pixel> pixel;
  std::optional<Pixel> clamped_from;
  bool changed = false;
};

}  // namespace vyo_explorer::bench
