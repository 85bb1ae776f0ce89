#pragma once

// For the cluster refinement tests and bench: smooth textured images defined as continuous functions, so
// that an exactly warped copy can be rendered, and the SIFT-like keypoints of one surface spot in each.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::cluster_refine::test_support {

// A sum of Gaussian blobs over a plane, one intensity per channel.
struct BlobField {
  struct Blob {
    double x, y, sigma;
    std::array<double, 4> amp;
  };
  std::vector<Blob> blobs;

  static BlobField random(std::uint64_t seed, double extent, std::size_t count) {
    orvane_core_base::numeric::SplitMix64 rng(seed);
    auto uniform = [&] { return static_cast<double>(rng.next() >> 11) * 0x1p-53; };
    BlobField f;
    for (std::size_t i = 0; i < count; ++i) {
      Blob b{uniform() * extent, uniform() * extent, 2.0 + 3.0 * uniform(), {}};
      for (double& a : b.amp) a = (uniform() - 0.5) * 160.0;
      f.blobs.push_back(b);
    }
    return f;
  }

  double at(double x, double y, std::size_t c) const {
    double v = 128.0;
    for (const Blob& b : blobs) {
      const double dx = x - b.x, dy = y - b.y;
      const double r2 = dx * dx + dy * dy;
      if (r2 > 36.0 * b.sigma * b.sigma) continue;
      v += b.amp[c] * std::exp(-r2 / (2.0 * b.sigma * b.sigma));
    }
    return v;
  }
};

// The 2 × 2 affine map q = m·p + t of the plane.
struct Affine {
  std::array<double, 4> m{1, 0, 0, 1};
  std::array<double, 2> t{0, 0};

  std::array<double, 2> apply(double x, double y) const {
    return {m[0] * x + m[1] * y + t[0], m[2] * x + m[3] * y + t[1]};
  }
  Affine inverse() const {
    const double d = m[0] * m[3] - m[1] * m[2];
    Affine a;
    a.m = {m[3] / d, -m[1] / d, -m[2] / d, m[0] / d};
    a.t = {-(a.m[0] * t[0] + a.m[1] * t[1]), -(a.m[2] * t[0] + a.m[3] * t[1])};
    return a;
  }
  std::array<double, 4> times(const std::array<double, 4>& s) const {
    return {m[0] * s[0] + m[1] * s[2], m[0] * s[1] + m[1] * s[3], m[2] * s[0] + m[3] * s[2],
            m[2] * s[1] + m[3] * s[3]};
  }
};

// The field seen through `view` (field point p appears at view·p), w × h pixels, pixel (i, j) sampled at its
// centre (i + 0.5, j + 0.5).
inline camera::image::ImageU8 render(const BlobField& field, const Affine& view, std::uint32_t w,
                                     std::uint32_t h, std::uint32_t channels) {
  const Affine inv = view.inverse();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * channels);
  for (std::uint32_t j = 0; j < h; ++j)
    for (std::uint32_t i = 0; i < w; ++i) {
      const auto p = inv.apply(i + 0.5, j + 0.5);
      for (std::uint32_t c = 0; c < channels; ++c) {
        const double v = std::round(field.at(p[0], p[1], c));
        bytes[(static_cast<std::size_t>(j) * w + i) * channels + c] =
            static_cast<std::uint8_t>(v < 0     ? 0
                                      : v > 255 ? 255
                                                : v);
      }
    }
  return camera::image::ImageU8(w, h, channels, std::move(bytes));
}

}  // namespace orvane_core::patch::cluster_refine::test_support
