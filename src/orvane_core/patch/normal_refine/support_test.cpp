/*
 * Tests the support helpers on small grids whose counts and scores can be worked out by hand. The
 * window and split tests run mainly at resolution 24, with a 2 × 2 grid for the case of empty
 * bands. The score test builds a candidate that is a linear function of the reference, so an
 * undisturbed score is 1, then flattens or spoils chosen samples and checks which scores react.
 * The last test places a patch in front of a simple pinhole camera and follows the keypoint's ray
 * to the patch plane.
 */
#include "orvane_core/patch/normal_refine/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {
namespace support_test {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::dot;

TEST(Support, WindowsAtResolution24) {
  const Support uniform = build_support(WindowKind::Uniform, 24, 0.6);
  EXPECT_EQ(uniform.cells.size(), 576u);
  EXPECT_EQ(uniform.total, 576.0);
  EXPECT_EQ(uniform.cells.front(), 0u);
  EXPECT_EQ(uniform.cells.back(), 575u);

  const Support disk = build_support(WindowKind::GaussianDisk, 24, 0.6);
  std::size_t inside = 0;
  for (int row = 0; row < 24; ++row)
    for (int col = 0; col < 24; ++col) {
      // Dividing by 12 is the same as multiplying by 2/24, so these are the cell centres
      // window_weights uses.
      const double x = (col + 0.5) / 12.0 - 1.0, y = (row + 0.5) / 12.0 - 1.0;
      inside += x * x + y * y <= 1.0;
    }
  EXPECT_EQ(disk.cells.size(), inside);
  EXPECT_LT(disk.cells.size(), 576u);
  // With an even resolution no cell sits on the centre. The four nearest are 1/24 away on both
  // axes, so ρ² = 2/576, and 0.72 is 2 · 0.6².
  const double peak = std::exp(-(2.0 * (1.0 / 24) * (1.0 / 24)) / 0.72);
  const std::vector<double> w = window_weights(WindowKind::GaussianDisk, 24, 0.6);
  for (std::size_t centre : {11u * 24 + 11, 11u * 24 + 12, 12u * 24 + 11, 12u * 24 + 12})
    EXPECT_DOUBLE_EQ(w[centre], peak);
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), w[11 * 24 + 11]);
  EXPECT_EQ(w[0], 0.0);  // a corner lies outside the disk
  double total = 0.0;
  for (std::size_t i = 0; i < disk.cells.size(); ++i) {
    // Compared exactly: the support must carry the window's own weights, and its total must be
    // their sum in the same order.
    EXPECT_EQ(disk.weights[i], w[disk.cells[i]]);
    EXPECT_EQ(disk.sqrt_weights[i], static_cast<float>(std::sqrt(disk.weights[i])));
    total += disk.weights[i];
  }
  EXPECT_EQ(disk.total, total);
  // Without the disk every cell keeps a positive weight.
  EXPECT_EQ(build_support(WindowKind::Gaussian, 24, 0.6).cells.size(), 576u);
}

TEST(Support, PartsSplitTheGrid) {
  const Support uniform = build_support(WindowKind::Uniform, 24, 0.6);
  const Parts parts(uniform, 24);
  EXPECT_EQ(parts.cell_count, 576u);
  // Rows and columns 6 to 17 make 12 × 12 = 144 cells.
  ASSERT_EQ(parts.core.size(), 144u);
  for (std::size_t p : parts.core) {
    const std::size_t cell = uniform.cells[p];
    EXPECT_TRUE(cell / 24 >= 6 && cell / 24 < 18 && cell % 24 >= 6 && cell % 24 < 18) << cell;
  }
  // A third of 24 is 8, so each part is 8 × 8 = 64 cells and the nine together cover all 576.
  auto band = [](std::size_t k) { return k < 8 ? 0u : k < 16 ? 1u : 2u; };
  std::size_t total = 0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(parts.parts[i][j].size(), 64u);
      for (std::size_t cell : parts.parts[i][j]) {
        EXPECT_EQ(band(cell / 24), i);
        EXPECT_EQ(band(cell % 24), j);
      }
      total += parts.parts[i][j].size();
    }
  EXPECT_EQ(total, 576u);
  // The core of a disk support indexes its own lists: positions, not cells.
  const Support disk = build_support(WindowKind::GaussianDisk, 24, 0.6);
  const Parts disk_parts(disk, 24);
  for (std::size_t p : disk_parts.core) ASSERT_LT(p, disk.cells.size());
  EXPECT_EQ(disk_parts.parts[0][0].size(), 64u);  // the parts ignore the window

  // A third of 2 rounds down to 0, which leaves the outer bands empty; all four cells fall into
  // the middle part and the other eight have nothing to score.
  const Parts tiny(build_support(WindowKind::Uniform, 2, 0.6), 2);
  EXPECT_EQ(tiny.parts[1][1].size(), 4u);
  // b is twice a, so the correlation is 1. A uniform support keeps all four cells, which is why
  // the same arrays serve as compacted and as full stacks.
  const std::vector<float> a{1, 2, 3, 9}, b{2, 4, 6, 18};
  const PartScores s = tiny.read(a, b, a, b, 1, std::vector<double>(4, 1.0));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      if (i == 1 && j == 1)
        EXPECT_NEAR(s.parts[i][j], 1.0, 1e-12);
      else
        EXPECT_TRUE(std::isnan(s.parts[i][j])) << i << j;
    }
}

TEST(Support, PartScoresReferenceAgainstCandidate) {
  // A 6 × 6 grid has 36 cells: four blocks of eight and a tail of four, so both loops of the
  // vector path are used. The parts are 2 × 2 cells each.
  constexpr std::uint32_t r = 6;
  const Support sup = build_support(WindowKind::Gaussian, r, 0.6);
  const Parts parts(sup, r);
  const std::size_t n = sup.cells.size(), cells = 36;
  std::vector<float> ref(2 * cells), cand(2 * cells);
  for (std::size_t i = 0; i < 2 * cells; ++i) {
    ref[i] = static_cast<float>(std::sin(0.7 * i) * 50 + 100);
    // ZNCC ignores gain and offset, so 3 · ref − 20 correlates perfectly with ref.
    cand[i] = 3.0f * ref[i] - 20.0f;
  }
  // Picks the support's cells row by row and in support order, the layout read() expects of its
  // compacted stacks.
  auto compact = [&](const std::vector<float>& full) {
    std::vector<float> out;
    for (std::size_t row = 0; row < 2; ++row)
      for (std::size_t c : sup.cells) out.push_back(full[row * cells + c]);
    return out;
  };
  auto read = [&](const std::vector<float>& first, const std::vector<float>& second) {
    return parts.read(compact(first), compact(second), first, second, 2, sup.weights);
  };
  const PartScores same = read(cand, ref);
  EXPECT_NEAR(same.core, 1.0, 1e-9);
  for (const auto& row : same.parts)
    for (double v : row) EXPECT_NEAR(v, 1.0, 1e-9);

  // The two flat cases are not symmetric. A flat reference leaves no row to average, which gives
  // NaN; a flat candidate still counts its rows and gives exactly 0.
  const std::vector<float> flat(2 * cells, 7.0f);
  const PartScores flat_ref = read(cand, flat);
  EXPECT_TRUE(std::isnan(flat_ref.core));
  EXPECT_TRUE(std::isnan(flat_ref.parts[1][1]));
  const PartScores flat_cand = read(flat, ref);
  EXPECT_EQ(flat_cand.core, 0.0);
  EXPECT_EQ(flat_cand.parts[2][0], 0.0);

  // A NaN in one row of one part spoils that part alone.
  std::vector<float> spoiled = cand;
  spoiled[cells + 0] = std::numeric_limits<float>::quiet_NaN();  // row 1, cell (0, 0): part [0][0]
  // Just the full-grid candidate is spoiled; the compacted stacks stay intact.
  const PartScores nan_part = parts.read(compact(cand), compact(ref), spoiled, ref, 2, sup.weights);
  EXPECT_TRUE(std::isnan(nan_part.parts[0][0]));
  EXPECT_NEAR(nan_part.parts[0][1], 1.0, 1e-9);

  // Either stack, either row, a cell of an eight-cell block or of the tail, NaN or infinite: the part of
  // that cell turns NaN on both the vector and the scalar path, and no other part does.
  struct Spoil {
    bool second;
    std::size_t row, cell, part_row, part_col;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity(), qnan = std::numeric_limits<float>::quiet_NaN();
  // With bands of two, cell 9 is row 1, column 3 and so part [0][1]; cell 34 is row 5, column 4
  // and so part [2][2]. Cell 9 lies in the second block of eight, cell 34 in the tail.
  const std::vector<Spoil> spoils{
      {false, 0, 9, 0, 1, qnan}, {true, 1, 9, 0, 1, -inf}, {true, 0, 34, 2, 2, inf}, {false, 1, 34, 2, 2, qnan}};
  for (const bool scalar : {false, true}) {
    // Held in an optional so that the scalar path is forced in the second pass alone and released
    // when that pass ends. The first pass takes whichever path the machine supports.
    std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
    if (scalar) force.emplace();
    for (const Spoil& sp : spoils) {
      std::vector<float> first = cand, second = ref;
      (sp.second ? second : first)[sp.row * cells + sp.cell] = sp.value;
      const PartScores s = parts.read(compact(cand), compact(ref), first, second, 2, sup.weights);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          if (i == sp.part_row && j == sp.part_col)
            EXPECT_TRUE(std::isnan(s.parts[i][j])) << scalar << " " << sp.cell;
          else
            EXPECT_NEAR(s.parts[i][j], 1.0, 1e-9) << scalar << " " << sp.cell << " " << i << j;
        }
    }
  }

  try {
    // The last stack holds one row of 36 values where two rows need 72. The exact message is
    // compared so that a different check failing first would not pass for this one.
    parts.read(compact(cand), compact(ref), cand, std::vector<float>(cells), 2, sup.weights);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "Parts::read: a full-grid stack is shorter than rows × grid cells");
  }
  EXPECT_EQ(n, sup.weights.size());
}

TEST(Support, RenderPatchReanchorsAtTheKeypoint) {
  const CameraIntrinsics cam{CameraModel::Pinhole{100, 100, 50, 50}, 100, 100};
  const RigidTransform pose{};
  // A blank 4 × 4 image is enough for a 100 × 100 camera, since view_render_patch works from the
  // camera and the pose and reads no pixels.
  const ImageU8Pyramid pyramid =
      ImageU8Pyramid::from_image(ImageU8(4, 4, 1, std::vector<std::uint8_t>(16)), 1);
  const ProjectedImage view{cam, pose, pyramid};
  // A plane x = 1 facing the camera's centre; the ray of the principal column runs parallel to it.
  const OrientedPatch side = OrientedPatch::from_center_normal({1, 0, -3}, {-1, 0, 0}, {0, 1, 0}, {0.2, 0.2});
  // Column 50 is the principal column, so the ray has no x component and never reaches the plane x
  // = 1. The patch must come back unchanged, just as without a keypoint.
  EXPECT_EQ(view_render_patch(side, view, Keypoint{50.0, 30.0}), side);
  EXPECT_EQ(view_render_patch(side, view, std::nullopt), side);

  const OrientedPatch front = OrientedPatch::from_center_normal({0, 0, -2}, {0, 0, 1}, {0, 1, 0}, {0.2, 0.3});
  // With focal length 100 and depth 2, 20 pixels right of the principal point is 20/100 · 2 = 0.4,
  // and 10 pixels above it is 0.2; rows count downwards while y points up.
  const OrientedPatch moved = view_render_patch(front, view, Keypoint{70.0, 40.0});
  // The keypoint's ray meets z = −2 at (0.4, 0.2): the centre moves there, the frame stays.
  EXPECT_NEAR(moved.center[0], 0.4, 1e-12);
  EXPECT_NEAR(moved.center[1], 0.2, 1e-12);
  EXPECT_NEAR(moved.center[2], -2.0, 1e-12);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(moved.u_axis[k], front.u_axis[k], 1e-12);
    EXPECT_NEAR(moved.v_axis[k], front.v_axis[k], 1e-12);
  }
  EXPECT_EQ(moved.half_extent, front.half_extent);
  // The w of the input has to survive whichever patch is returned, so it is set to 0 here, a value
  // a freshly built patch should not be relied on to have.
  OrientedPatch far = front;
  far.w = 0.0;
  far.center = {0, 0, -1};
  EXPECT_EQ(view_render_patch(far, view, Keypoint{70.0, 40.0}).w, 0.0);
}

}  // namespace support_test
}  // namespace orvane_core::patch::normal_refine
