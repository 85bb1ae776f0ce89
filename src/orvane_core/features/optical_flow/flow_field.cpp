/*
 * Creates, resamples, resizes, copies and chains dense flow fields stored as two row-major lists.
 * Owned fields hand their work to borrowed views, and both halving and doubling go through one
 * resampling routine that differs only in its position and value scales. Pixel centres lie at
 * +0.5, and positions outside a field read its nearest edge. Large jobs are split by rows or
 * points, and each task writes only its own part of the output, so no locking is needed.
 */
#include "orvane_core/features/optical_flow/flow_field.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "orvane_core/features/optical_flow/bilinear_rows.hpp"
#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

FlowField FlowField::zeros(std::uint32_t width, std::uint32_t height) {
  FlowField f;
  // The size is set before the lambda below, which captures pixel_count() at the moment it is
  // created; in the other order n would be 0 and the lists would stay empty.
  f.width = width;
  f.height = height;
  // A large field's two fresh lists are faulted in and cleared on two threads.
  const auto clear = [n = f.pixel_count()](std::vector<float>& values) { values.assign(n, 0.0f); };
  if (f.pixel_count() >= kMinPixelsPerTask)
    tbb::parallel_invoke([&] { clear(f.u); }, [&] { clear(f.v); });
  else {
    clear(f.u);
    clear(f.v);
  }
  return f;
}

FlowField FlowField::from_split(std::uint32_t width, std::uint32_t height, std::vector<float> u,
                                std::vector<float> v) {
  // Widening before the multiplication keeps the product out of 32 bits: 70000 × 70000 is 4.9
  // billion, above the 32-bit limit of about 4.29 billion.
  const std::size_t n = static_cast<std::size_t>(width) * height;
  ORVANE_CHECK(u.size() == n, "flow u length differs from width * height");
  ORVANE_CHECK(v.size() == n, "flow v length differs from width * height");
  FlowField f;
  // The lists are moved, not copied, and only after both checks have passed. A caller that moves
  // its lists in pays for no copy of the values.
  f.u = std::move(u);
  f.v = std::move(v);
  f.width = width;
  f.height = height;
  return f;
}

// The view borrows u and v, so it is valid only while this field lives and its lists are not
// reallocated.
FlowFieldRef FlowField::as_ref() const { return FlowFieldRef{u, v, width, height}; }

namespace {

// Each output pixel (c, r) samples `src` at ((c + 0.5)·position_scale, (r + 0.5)·position_scale) and
// multiplies the sample by value_scale.
FlowField resample(const FlowFieldRef& src, std::uint32_t width, std::uint32_t height, float position_scale,
                   float value_scale) {
  if (src.width == 0 || src.height == 0) return FlowField::zeros(width, height);  // nothing to sample: zeros, as sample gives
  // Every value is written below, so pooled lists serve as they are; fresh ones only when none is pooled.
  const std::size_t n = static_cast<std::size_t>(width) * height;
  FlowField out;
  out.width = width;
  out.height = height;
  if (n > 0) {
    out.u = take_pooled_scratch(n);
    out.v = take_pooled_scratch(n);
  }
  // If just one list came from the pool it is handed back, and zeros() supplies a fresh pair. An
  // output with no pixels also comes through here, since nothing was taken for it, and ends with
  // two empty lists and its size kept.
  if (out.u.capacity() == 0 || out.v.capacity() == 0) {
    give_scratch(std::move(out.u));
    give_scratch(std::move(out.v));
    out = FlowField::zeros(width, height);
  }
  for_row_bands(height, width, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t r = lo; r < hi; ++r) {
      // Output rows start at multiples of the output width, whatever the source width is, so bands
      // never overlap in the output.
      const std::size_t row = static_cast<std::size_t>(r) * width;
      resample_flow_row(src.u.data(), src.v.data(), src.width, src.height, r, width, position_scale, value_scale,
                        out.u.data() + row, out.v.data() + row);
    }
  });
  return out;
}

}  // namespace

// Values double because flow is measured in pixels of its own grid, and the new pixels are half as
// wide. Output column 1 samples at 1.5 · 0.5 = 0.75, which blends 0.75 of source column 0 with
// 0.25 of column 1; column 0 samples at 0.25 and is clamped to source column 0.
FlowField FlowField::upsample_2x() const { return resample(as_ref(), width * 2, height * 2, 0.5f, 2.0f); }

FlowField FlowField::downsample_2x() const { return downsample_flow_2x(as_ref()); }

FlowField downsample_flow_2x(const FlowFieldRef& src) {
  // Subtracting the rounded-down half rounds up: width 5 gives 5 − 2 = 3. Column 0 samples at x =
  // 1, midway between source columns 0 and 1, while column 2 samples at x = 5, past the last
  // centre, and reads column 4 alone.
  return resample(src, src.width - src.width / 2, src.height - src.height / 2, 2.0f, 0.5f);
}

FlowFieldRef FlowFieldRef::from_slices(std::uint32_t width, std::uint32_t height, std::span<const float> u,
                                       std::span<const float> v) {
  // These checks belong to this factory only: building the view with braces, as as_ref() does,
  // skips them and relies on the lists already having the right length.
  const std::size_t n = static_cast<std::size_t>(width) * height;
  ORVANE_CHECK(u.size() == n, "flow u slice length differs from width * height");
  ORVANE_CHECK(v.size() == n, "flow v slice length differs from width * height");
  return FlowFieldRef{u, v, width, height};
}

std::pair<float, float> FlowFieldRef::sample(float x, float y) const {
  // Clamping needs at least one pixel to clamp to, so an empty field is answered before the tap is
  // built.
  if (width == 0 || height == 0) return {0.0f, 0.0f};
  // One tap serves both components, so u and v are read with the same pixels and weights.
  const BilinearTap tap = bilinear_tap(width, height, x, y);
  return {tap.apply(u.data()), tap.apply(v.data())};
}

std::vector<std::array<float, 2>> FlowFieldRef::advect_points(std::span<const std::array<float, 2>> points) const {
  // The output is sized up front and each point writes to its own index, which keeps the input
  // order however the tasks are scheduled. In a field with no pixels the sampled flow is zero and
  // the points stay where they are.
  std::vector<std::array<float, 2>> out(points.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 256),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const auto [su, sv] = sample(points[i][0], points[i][1]);
                        out[i] = {points[i][0] + su, points[i][1] + sv};
                      }
                    });
  return out;
}

FlowField resize_flow_to(FlowField field, std::uint32_t width, std::uint32_t height) {
  if (field.width == width && field.height == height) return field;
  // Starting from zeros means only the overlap has to be copied. A 4 × 3 field resized to 2 × 4
  // copies 3 rows of 2 values and leaves the fourth row at zero.
  FlowField out = FlowField::zeros(width, height);
  const std::uint32_t rows = std::min(field.height, height);
  const std::uint32_t cols = std::min(field.width, width);
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Source and destination need separate offsets because their rows differ in length when the
    // widths do.
    const std::size_t src = static_cast<std::size_t>(r) * field.width;
    const std::size_t dst = static_cast<std::size_t>(r) * width;
    std::copy_n(field.u.begin() + static_cast<std::ptrdiff_t>(src), cols,
                out.u.begin() + static_cast<std::ptrdiff_t>(dst));
    std::copy_n(field.v.begin() + static_cast<std::ptrdiff_t>(src), cols,
                out.v.begin() + static_cast<std::ptrdiff_t>(dst));
  }
  return out;
}

void upsample_2x_into(const FlowFieldRef& src, std::uint32_t width, std::uint32_t height, std::span<float> u,
                      std::span<float> v) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  ORVANE_CHECK(u.size() == n, "flow u length differs from width * height");
  ORVANE_CHECK(v.size() == n, "flow v length differs from width * height");
  // The upsampled field's size; beyond it the field is extended with zero flow.
  const bool any = src.width != 0 && src.height != 0;
  // A 4 × 3 source written to 9 × 8 gives rows = 6 and cols = 8, so column 8 and rows 6 and 7
  // become zero. An empty source gives 0 for both, so the row sampler is never called and
  // everything is filled with zeros.
  const std::uint32_t rows = any ? std::min(height, src.height * 2) : 0;
  const std::uint32_t cols = any ? std::min(width, src.width * 2) : 0;
  for_row_bands(height, width, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t r = lo; r < hi; ++r) {
      float* ou = u.data() + static_cast<std::size_t>(r) * width;
      float* ov = v.data() + static_cast<std::size_t>(r) * width;
      // Rows below the upsampled field are cleared from column 0, the others only from cols
      // onward. Together with the sampled part this writes each output value, so the old contents
      // of u and v don't matter.
      std::uint32_t from = 0;
      if (r < rows) {
        // The scales must match those of upsample_2x(), or the two ways to the same result would
        // drift apart.
        resample_flow_row(src.u.data(), src.v.data(), src.width, src.height, r, cols, 0.5f, 2.0f, ou, ov);
        from = cols;
      }
      std::fill(ou + from, ou + width, 0.0f);
      std::fill(ov + from, ov + width, 0.0f);
    }
  });
}

void copy_flow_into(const FlowFieldRef& field, std::span<float> u, std::span<float> v) {
  ORVANE_CHECK(u.size() == field.u.size(), "flow u length differs from width * height");
  ORVANE_CHECK(v.size() == field.v.size(), "flow v length differs from width * height");
  // Held as size_t so that the offsets lo * w and hi * w below are not computed in 32 bits.
  const std::size_t w = field.width;
  for_row_bands(field.height, w, [&](std::uint32_t lo, std::uint32_t hi) {
    std::copy(field.u.begin() + lo * w, field.u.begin() + hi * w, u.begin() + lo * w);
    std::copy(field.v.begin() + lo * w, field.v.begin() + hi * w, v.begin() + lo * w);
  });
}

FlowField compose_flow_ref(const FlowFieldRef& ab, const FlowFieldRef& bc) {
  ORVANE_CHECK(ab.width == bc.width, "composed flows differ in width");
  ORVANE_CHECK(ab.height == bc.height, "composed flows differ in height");
  FlowField out = FlowField::zeros(ab.width, ab.height);
  const std::uint32_t w = ab.width;
  // The returned field keeps its size even without pixels: 0 × 5 flows give a 0 × 5 result.
  if (w == 0 || ab.height == 0) return out;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, ab.height),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      for (std::uint32_t r = rows.begin(); r != rows.end(); ++r) {
                        const float y = static_cast<float>(r) + 0.5f;
                        for (std::uint32_t c = 0; c < w; ++c) {
                          const std::size_t i = static_cast<std::size_t>(r) * w + c;
                          const float e = ab.u[i];
                          const float f = ab.v[i];
                          // The second flow is read where the first one lands, not at the starting
                          // pixel. With ab = (1, 0), pixel 0 of a row samples bc at x = 0.5 + 1 =
                          // 1.5, the centre of column 1, and the result is 1 plus that column's u.
                          const auto [s, t] = bc.sample((static_cast<float>(c) + 0.5f) + e, y + f);
                          out.u[i] = e + s;
                          out.v[i] = f + t;
                        }
                      }
                    });
  return out;
}

}  // namespace orvane_core::features::optical_flow
