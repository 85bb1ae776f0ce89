#pragma once

// The self-similarity surface as a small plot: the ZNCC of the patch against itself at every whole-pixel
// shift, upsampled, coloured about the "indistinguishable" bar, with its contour and shift marks.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::track_view::body::surface_plot {

inline constexpr std::uint32_t kUpsample = 16;

// n × n values become m × m, m = 16 (n − 1) + 1, through separable Catmull-Rom.
std::vector<double> upsample(std::span<const double> values, std::uint32_t n);

struct SurfacePlot {
  std::vector<double> values;  // m × m, row-major
  std::uint32_t side = 0;      // m
  double r = 0.0;
  double bar = 0.0;

  // Marching squares at the bar, in the unit square (x right, y down).
  std::vector<std::pair<ImVec2, ImVec2>> contour() const;
};

// The plot's colour of one upsampled value.
std::array<std::uint8_t, 4> colour(double value, double bar);

// None for a surface that is not an odd square of at least 3 × 3 finite values, or a tolerance that is
// not finite.
std::optional<SurfacePlot> build(std::span<const double> values, double tolerance);
// The contour's segments joined end to end into polylines; a closed one repeats its first point last.
std::vector<std::vector<ImVec2>> chains(const std::vector<std::pair<ImVec2, ImVec2>>& segments);

// The whole-pixel shifts other than zero at or above the bar, row-major.
std::vector<std::pair<std::int32_t, std::int32_t>> shift_marks(std::span<const double> values, std::uint32_t n, double bar);

}  // namespace vyo_explorer::track_view::body::surface_plot

namespace vyo_explorer::track_view::body {

struct DrawnPlot {
  TextureHandle texture;
  std::vector<std::pair<ImVec2, ImVec2>> contour;
  std::vector<std::vector<ImVec2>> contour_chains;  // the contour joined up, for painting
  std::vector<std::pair<std::int32_t, std::int32_t>> marks;
  double r = 0.0;

  // "bench_self_similarity_" and the observation index, linear filtering.
  static std::optional<DrawnPlot> make(TextureStore& textures, std::span<const double> values, double tolerance,
                                       std::size_t observation);
  void paint(ImDrawList* painter, ImVec2 min, ImVec2 max, float opacity) const;
  // The contour's stroke and the marks' radius in a plot `width` points wide.
  static float contour_width(float width) { return width / 40.0f < 1.0f ? 1.0f : (width / 40.0f > 2.0f ? 2.0f : width / 40.0f); }
  static float mark_radius(float width) { return width / 50.0f < 0.8f ? 0.8f : (width / 50.0f > 3.0f ? 3.0f : width / 50.0f); }
};

// The plots of a table, per observation index, with the surface and tolerance each was built from; a plot
// is rebuilt only when one of them differs, and an absent plot is remembered too.
class PlotCache {
 public:
  const DrawnPlot* get(TextureStore& textures, std::size_t observation, std::span<const double> values, double tolerance);
  void clear() { entries_.clear(); }
  std::size_t builds() const { return builds_; }

 private:
  struct Entry {
    std::vector<double> values;
    double tolerance = 0.0;
    std::optional<DrawnPlot> plot;
  };
  std::map<std::size_t, Entry> entries_;
  std::size_t builds_ = 0;
};

}  // namespace vyo_explorer::track_view::body
