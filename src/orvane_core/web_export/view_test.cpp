/*
 * Builds tiny scenes with known geometry and compares the eye, target, field of view and start
 * image in the returned JSON with numbers worked out by hand. The helpers make unrotated cameras
 * and centred pinhole intrinsics, and unpack three-number JSON arrays.
 */
#include "orvane_core/web_export/view.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane_core::web_export {
namespace view_test {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using reconstruction::ZuvoImage;

std::array<double, 3> vec(const orvane_archive_io::JsonValue& v) {
  const auto& a = v.as_array();
  return {a[0].number_as_double(), a[1].number_as_double(), a[2].number_as_double()};
}

ZuvoImage camera_at(double x, double y, double z) {
  ZuvoImage im;
  im.name = "cam";
  // A world-to-camera translation is −R·C, so without rotation it is just the negated camera
  // position.
  im.translation_xyz = {-x, -y, -z};  // identity rotation
  return im;
}

CameraIntrinsics pinhole(double f, std::uint32_t w, std::uint32_t h) {
  // With the principal point in the middle, the vertical field of view is 2·atan(h / 2f).
  return {CameraModel(CameraModel::Pinhole{f, f, w / 2.0, h / 2.0}), w, h};
}

TEST(FramingView, EvenlySpreadCamerasLookFromMinusY) {
  const double r = 2.0;
  std::vector<ZuvoImage> ring;
  for (int k = 0; k < 4; ++k) {
    const double a = k * M_PI / 2;
    // The ring is centred on (1, 2, 3), the scene centre passed below, so the four horizontal
    // offsets cancel and favour no side.
    ring.push_back(camera_at(1 + 3 * std::cos(a), 2 + 3 * std::sin(a), 3));
  }
  for (const auto& images : {std::vector<ZuvoImage>{}, ring}) {
    const auto v = framing_view(images, {1, 2, 3}, r);
    // Without cameras the scene radius 2 sets the distance; the ring's cameras lie 3 away, which
    // is larger and wins.
    const double big = images.empty() ? r : 3.0;
    // The divisor is sin 25°, half of the 50° field of view: a sphere of radius 3 just fits the
    // view from 3 / 0.4226 ≈ 7.10.
    const double d = big / 0.42261826174069944;
    const auto eye = vec(*v.find("eye"));
    EXPECT_NEAR(eye[0], 0.0, 1e-12);
    EXPECT_NEAR(eye[1], -0.8660254037844387 * d, 1e-12);
    EXPECT_NEAR(eye[2], 0.49999999999999994 * d, 1e-12);
    EXPECT_EQ(v.find("fov")->as_double(), 50.0);
    EXPECT_TRUE(v.find("start_image")->is_null());
    EXPECT_EQ(vec(*v.find("target")), (std::array<double, 3>{0, 0, 0}));
  }
  // A single camera on +x: the eye is on its side, its own distance sets R.
  const auto one = framing_view(std::vector<ZuvoImage>{camera_at(10, 0, 0)}, {0, 0, 0}, 1.0);
  const auto eye = vec(*one.find("eye"));
  EXPECT_NEAR(eye[0], 0.8660254037844387 * 10 / 0.42261826174069944, 1e-9);
  EXPECT_NEAR(eye[1], 0.0, 1e-12);
}

TEST(StartView, LooksThroughTheCamera) {
  reconstruction::ZuvoReconstruction r;
  r.image_table.cameras = {pinhole(2400, 4000, 3000), pinhole(1e6, 4000, 3000)};
  r.image_table.images = {camera_at(0, 0, 10), camera_at(0, 0, -10)};
  r.image_table.images[1].camera_index = 1;
  r.image_table.images[1].name = "away";
  // Camera 0 at z = 10 looks down −z at the centre: target is the centre.
  const auto v = start_view(r, 0, {0, 0, 0}, 1.0);
  EXPECT_EQ(vec(*v.find("eye")), (std::array<double, 3>{0, 0, 10}));
  const auto t = vec(*v.find("target"));
  EXPECT_NEAR(t[2], 0.0, 1e-12);
  // Half the height over the focal length gives 2·atan(1500 / 2400) ≈ 64.01°.
  EXPECT_NEAR(v.find("fov")->as_double(), 64.01076641616699, 1e-9);
  EXPECT_EQ(v.find("start_image")->as_string(), "cam");
  // Camera 1 at z = −10 faces away: the target is r ahead along its axis; a long lens gives 20.
  const auto away = start_view(r, 1, {0, 0, 0}, 1.5);
  const auto ta = vec(*away.find("target"));
  EXPECT_NEAR(ta[2], -11.5, 1e-12);
  // 2·atan(1500 / 1e6) is about 0.17°, so the lower clamp bound comes back exactly.
  EXPECT_EQ(away.find("fov")->as_double(), 20.0);
  EXPECT_EQ(away.find("start_image")->as_string(), "away");
}

}  // namespace view_test
}  // namespace orvane_core::web_export
