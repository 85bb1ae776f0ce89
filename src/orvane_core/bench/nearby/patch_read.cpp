#include "orvane_core/bench/nearby/patch_read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::bench::nearby {

namespace g = orvane_core_base::geometry;

namespace {

using orvane_core_base::numeric::kNaN;
// A template flatter than this reads nothing.
constexpr double kFlatStd = 0.001;
// Every sample must lie this far in front of a read camera (camera z below −1e-9).
constexpr double kReadFrontMargin = 1e-9;
constexpr double kZnccFloor = 1e-6;

// The deviations of a sample set from its mean, with their sum of squares, in double precision.
template <std::size_t N>
struct Centred {
  std::array<double, N> dev{};
  double sum_sq = 0.0;

  explicit Centred(const float* v) {
    double mean = 0.0;
    for (std::size_t i = 0; i < N; ++i) mean += v[i];
    mean /= static_cast<double>(N);
    for (std::size_t i = 0; i < N; ++i) {
      dev[i] = v[i] - mean;
      sum_sq += dev[i] * dev[i];
    }
  }
};

template <std::size_t N>
double zncc_against(const Centred<N>& t, const float* s) {
  const Centred<N> c(s);
  double cross = 0.0;
  for (std::size_t i = 0; i < N; ++i) cross += t.dev[i] * c.dev[i];
  const double den = std::sqrt(t.sum_sq) * std::sqrt(c.sum_sq);
  return den > kZnccFloor ? cross / den : -1.0;
}

std::array<std::size_t, kMiddleSamples> middle_indexes() {
  std::array<std::size_t, kMiddleSamples> out{};
  std::size_t k = 0;
  for (std::size_t r = 3; r <= 7; ++r)
    for (std::size_t c = 3; c <= 7; ++c) out[k++] = r * kPatchSide + c;
  return out;
}

const std::array<std::size_t, kMiddleSamples>& middle() {
  static const auto m = middle_indexes();
  return m;
}

}  // namespace

std::array<double, kPatchSide> patch_offsets(double r) {
  std::array<double, kPatchSide> out{};
  const double step = 2.0 * r / 10.0;
  for (std::size_t k = 0; k + 1 < kPatchSide; ++k) out[k] = -r + static_cast<double>(k) * step;
  out[kPatchSide - 1] = r;
  return out;
}

const std::array<bool, kPatchSamples>& patch_middle_mask() {
  static const std::array<bool, kPatchSamples> mask = [] {
    std::array<bool, kPatchSamples> m{};
    for (const std::size_t i : middle()) m[i] = true;
    return m;
  }();
  return mask;
}

double zncc(std::span<const float> a, std::span<const float> b) {
  ORVANE_CHECK(a.size() == b.size(), "ZNCC compares equally many samples");
  const std::size_t n = a.size();
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double cross = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    cross += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const double den = std::sqrt(saa) * std::sqrt(sbb);
  return den > kZnccFloor ? cross / den : -1.0;
}

std::optional<PatchRead> read_patch_along_ray(std::span<const ProjectedImage> images, const GreyImages& grey,
                                              std::uint32_t image, const Vec2& pixel, double radius_px,
                                              std::span<const double> distances,
                                              std::span<const std::uint32_t> read_images, bool want_samples) {
  ORVANE_CHECK(image < images.size() && image < grey.size(), "the queried image is one of the posed images");
  for (const std::uint32_t j : read_images)
    ORVANE_CHECK(j < images.size() && j < grey.size(), "every read image is one of the posed images");

  const ViewCamera queried(images[image]);
  const auto offsets = patch_offsets(radius_px);
  std::array<Vec2, kPatchSamples> grid{};
  for (std::size_t i = 0; i < kPatchSamples; ++i)
    grid[i] = {pixel[0] + offsets[i % kPatchSide], pixel[1] + offsets[i / kPatchSide]};

  const GreyImage& own = grey.get(images, image);
  std::array<float, kPatchSamples> templ{};
  for (std::size_t i = 0; i < kPatchSamples; ++i) {
    const auto s = own.sample(grid[i][0], grid[i][1]);
    if (!s) return std::nullopt;
    templ[i] = *s;
  }
  const Centred<kPatchSamples> whole_t(templ.data());
  if (std::sqrt(whole_t.sum_sq / static_cast<double>(kPatchSamples)) < kFlatStd) return std::nullopt;
  std::array<float, kMiddleSamples> templ_mid{};
  for (std::size_t k = 0; k < kMiddleSamples; ++k) templ_mid[k] = templ[middle()[k]];
  const Centred<kMiddleSamples> middle_t(templ_mid.data());

  PatchRead out;
  out.middle_std = std::sqrt(middle_t.sum_sq / static_cast<double>(kMiddleSamples));
  out.images.assign(read_images.begin(), read_images.end());
  out.distances.assign(distances.begin(), distances.end());
  const std::size_t cells = distances.size() * read_images.size();
  out.whole.assign(cells, -1.0);
  out.middle.assign(cells, -1.0);
  out.centres.assign(2 * cells, kNaN);
  if (want_samples) {
    out.samples.emplace();
    out.samples->template_values = templ;
    out.samples->middle_mask = patch_middle_mask();
    out.samples->values.assign(kPatchSamples * cells, std::numeric_limits<float>::quiet_NaN());
  }

  std::array<Vec3, kPatchSamples> rays{};
  for (std::size_t i = 0; i < kPatchSamples; ++i) {
    const Vec3 r = queried.ray(grid[i]);
    const double n = g::norm(r);
    rays[i] = {r[0] / n, r[1] / n, r[2] / n};
  }
  std::array<double, kPatchSamples> cosines{};
  for (std::size_t i = 0; i < kPatchSamples; ++i) cosines[i] = g::dot(rays[i], rays[kPatchCentre]);

  std::vector<ViewCamera> cameras;
  cameras.reserve(read_images.size());
  for (const std::uint32_t j : read_images) cameras.emplace_back(images[j]);
  std::vector<const GreyImage*> read_grey(read_images.size(), nullptr);

  // Scratch reused by every read.
  std::array<Vec3, kPatchSamples> world{}, local{};
  std::array<std::optional<Vec2>, kPatchSamples> projected{};
  std::array<float, kPatchSamples> values{};
  std::array<float, kMiddleSamples> values_mid{};
  const double half_r = 0.5 * radius_px;

  for (std::size_t di = 0; di < distances.size(); ++di) {
    const double d = distances[di];
    const bool finite = std::isfinite(d);
    if (finite)
      for (std::size_t i = 0; i < kPatchSamples; ++i)
        world[i] = g::vec_ops::operator+(queried.centre, g::vec_ops::operator*(d / cosines[i], rays[i]));
    for (std::size_t k = 0; k < read_images.size(); ++k) {
      const ViewCamera& cam = cameras[k];
      bool in_front = true;
      for (std::size_t i = 0; i < kPatchSamples && in_front; ++i) {
        const Vec3 m = g::mul(cam.rotation, finite ? world[i] : rays[i]);
        local[i] = finite
                       ? Vec3{m[0] + cam.translation[0], m[1] + cam.translation[1], m[2] + cam.translation[2]}
                       : m;
        in_front = local[i][2] < -kReadFrontMargin;
      }
      if (!in_front) continue;
      for (std::size_t i = 0; i < kPatchSamples; ++i) projected[i] = cam.image_point(local[i]);
      const auto& c = projected[kPatchCentre];
      if (!c || !(half_r <= (*c)[0] && (*c)[0] < cam.width - half_r && half_r <= (*c)[1] &&
                  (*c)[1] < cam.height - half_r))
        continue;
      if (read_grey[k] == nullptr) read_grey[k] = &grey.get(images, read_images[k]);
      bool complete = true;
      for (std::size_t i = 0; i < kPatchSamples && complete; ++i) {
        const auto s =
            projected[i] ? read_grey[k]->sample((*projected[i])[0], (*projected[i])[1]) : std::nullopt;
        complete = s.has_value();
        if (complete) values[i] = *s;
      }
      if (!complete) continue;
      for (std::size_t m = 0; m < kMiddleSamples; ++m) values_mid[m] = values[middle()[m]];
      const std::size_t cell = out.index(di, k);
      out.whole[cell] = zncc_against(whole_t, values.data());
      out.middle[cell] = zncc_against(middle_t, values_mid.data());
      out.centres[2 * cell] = (*c)[0];
      out.centres[2 * cell + 1] = (*c)[1];
      if (want_samples)
        std::copy(values.begin(), values.end(),
                  out.samples->values.begin() + static_cast<std::ptrdiff_t>(kPatchSamples * cell));
    }
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
