#pragma once

// Cameras of all fifteen models with moderate distortion on an 800 × 600 image, for tests.

#include <array>
#include <bit>
#include <cstdint>
#include <numbers>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::testing {

using intrinsics::CameraIntrinsics;
using intrinsics::CameraModel;

// A fixed xorshift sequence of doubles in [0, 1), so that every run sees the same input.
class UnitSequence {
public:
  explicit UnitSequence(std::uint64_t seed) : state_(seed) {}
  double operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

private:
  std::uint64_t state_;
};

// How many doubles apart a and b lie, for values of one sign.
inline std::int64_t ulps_apart(double a, double b) {
  const auto x = std::bit_cast<std::int64_t>(a), y = std::bit_cast<std::int64_t>(b);
  return x > y ? x - y : y - x;
}

inline std::array<CameraIntrinsics, 15> moderate_cameras() {
  using M = CameraModel;
  const double pi = std::numbers::pi;
  auto cam = [](CameraModel m) { return CameraIntrinsics{std::move(m), 800, 600}; };
  return {
      cam(M::Pinhole{500, 480, 400, 300}),
      cam(M::SimplePinhole{500, 410, 290}),
      cam(M::SimpleRadial{500, 400, 300, -0.1}),
      cam(M::Radial{500, 400, 300, -0.1, 0.02}),
      cam(M::OpenCv{500, 480, 400, 300, -0.1, 0.02, 0.001, -0.0005}),
      cam(M::OpenCvFisheye{400, 410, 400, 300, 0.05, -0.01, 0.002, -0.0005}),
      cam(M::SimpleRadialFisheye{400, 400, 300, -0.05}),
      cam(M::RadialFisheye{400, 400, 300, -0.05, 0.005}),
      cam(M::ThinPrismFisheye{400, 410, 400, 300, 0.05, -0.01, 0.001, -0.0005, 0.002, -0.0003, 0.0005,
                              -0.0004}),
      cam(M::RadTanThinPrismFisheye{400, 410, 400, 300, 0.02, -0.01, 0.002, -0.0005, 0.0001, -0.00002, 0.001,
                                    -0.0005, 0.0005, -0.0001, 0.0003, -0.0001}),
      cam(M::FullOpenCv{500, 480, 400, 300, -0.1, 0.02, 0.001, -0.0005, 0.003, 0.01, -0.002, 0.001}),
      cam(M::Equirectangular{800 / (2 * pi), 600 / pi, 400, 300}),
      cam(M::EquidistantFisheye{400, 400, 300}),
      cam(M::OrvaneFisheye{400, 400, 300, 1.6, {0.01, -0.02, 0.03, -0.01, 0.02}}),
      cam(M::OrvanePinhole{500, 400, 300, 1.2, {0.005, -0.01, 0.01, -0.02}}),
  };
}

}  // namespace orvane_core::camera::testing
