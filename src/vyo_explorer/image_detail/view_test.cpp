#include "vyo_explorer/image_detail/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyo_explorer::image_detail {
namespace {

DetailView sample_view(float zoom = 1.0f, Vec2 offset = {0, 0}) {
  return DetailView{{scene::ReconId{1}, 0}, {4000.0f, 3000.0f}, {800.0f, 500.0f}, offset, zoom};
}

TEST(DetailMapping, PixelsAndScreenPointsRoundTrip) {
  const DetailView v = sample_view(3.0f, {40.0f, -25.0f});
  const Mapping m = Mapping::of(v, {10.0f, 20.0f});
  EXPECT_FLOAT_EQ(m.fit, 500.0f / 3000.0f);
  EXPECT_FLOAT_EQ(m.scale, m.fit * 3.0f);
  // The photograph's centre sits at the panel centre plus the offset.
  const Vec2 c = m.to_screen({2000.0f, 1500.0f});
  EXPECT_NEAR(c[0], 10.0f + 400.0f + 40.0f, 1e-3);
  EXPECT_NEAR(c[1], 20.0f + 250.0f - 25.0f, 1e-3);
  const Vec2 p = m.to_pixel(m.to_screen({123.5f, 2999.0f}));
  EXPECT_NEAR(p[0], 123.5f, 1e-2);
  EXPECT_NEAR(p[1], 2999.0f, 1e-2);
}

TEST(DetailMapping, OffsetKeepsFiftyPointsInside) {
  // display 666.67 × 500 in an 800 × 500 panel: b = (800 + 666.67) / 2 − 50.
  const Vec2 display{4000.0f / 6.0f, 500.0f};
  const Vec2 o = clamp_offset({1e6f, -1e6f}, {800.0f, 500.0f}, display);
  EXPECT_NEAR(o[0], (800.0f + display[0]) / 2 - 50.0f, 1e-3);
  EXPECT_NEAR(o[1], -450.0f, 1e-3);
  // A panel too small for the margin, and an offset that is not finite, keep the axis centred.
  const Vec2 tiny = clamp_offset({30.0f, 30.0f}, {20.0f, 400.0f}, {40.0f, 400.0f});
  EXPECT_EQ(tiny[0], 0.0f);
  EXPECT_EQ(tiny[1], 30.0f);
  const Vec2 nan = clamp_offset({std::nanf(""), std::numeric_limits<float>::infinity()}, {800, 500}, display);
  EXPECT_EQ(nan[0], 0.0f);
  EXPECT_EQ(nan[1], 0.0f);
}

TEST(DetailLookAt, CentreZoomsAreKeptInRange) {
  struct Case {
    std::optional<float> zoom;
    float expected;
  };
  const Case cases[] = {{std::nullopt, 2.0f}, {0.0f, 1.0f},  {-3.0f, 1.0f},  {std::nanf(""), 1.0f},
                        {100.0f, 32.0f},      {5.0f, 5.0f},  {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const Case& c : cases) {
    const DetailView out = view::look_at(sample_view(2.0f), look::Centre{{1000.0f, 800.0f}, c.zoom});
    EXPECT_EQ(out.zoom, c.expected) << (c.zoom ? *c.zoom : -99.0f);
  }
}

TEST(DetailLookAt, CentreAtZoom32PutsThePixelMidPanelClamped) {
  const Vec2 p{1000.0f, 800.0f};
  const DetailView out = view::look_at(sample_view(), look::Centre{p, 100.0f});
  const float fit = 500.0f / 3000.0f;
  const Vec2 display{4000.0f * fit * 32, 3000.0f * fit * 32};
  EXPECT_NEAR(out.offset[0], display[0] / 2 - p[0] * fit * 32, 1e-2);
  EXPECT_NEAR(out.offset[1], display[1] / 2 - p[1] * fit * 32, 1e-2);
  // Mid panel: the pixel maps onto the panel centre.
  const Vec2 s = Mapping::of(out).to_screen(p);
  EXPECT_NEAR(s[0], 400.0f, 0.05f);
  EXPECT_NEAR(s[1], 250.0f, 0.05f);
  // A place far past the corner cannot be centred: the clamp keeps 50 points of photograph inside.
  const DetailView corner = view::look_at(sample_view(), look::Centre{{-500.0f, -500.0f}, 32.0f});
  EXPECT_NEAR(corner.offset[0], (800.0f + display[0]) / 2 - 50.0f, 1e-2);
  EXPECT_NEAR(corner.offset[1], (500.0f + display[1]) / 2 - 50.0f, 1e-2);
}

TEST(DetailLookAt, FitRectFitsTheRectangle) {
  const float fit = 500.0f / 3000.0f;
  // Corners in either order; 800 × 500 points over 400 × 100 pixels: the width decides.
  DetailView out = view::look_at(sample_view(), look::FitRect{{600.0f, 300.0f}, {200.0f, 200.0f}});
  EXPECT_NEAR(out.zoom, (800.0f / 400.0f) / fit, 1e-3);
  EXPECT_NEAR(Mapping::of(out).to_screen({400.0f, 250.0f})[0], 400.0f, 0.05f);
  // No width: the height alone.
  out = view::look_at(sample_view(), look::FitRect{{100.0f, 100.0f}, {100.0f, 400.0f}});
  EXPECT_NEAR(out.zoom, (500.0f / 300.0f) / fit, 1e-3);
  // No area at all: an infinite zoom lands at 1.
  out = view::look_at(sample_view(3.0f), look::FitRect{{100.0f, 100.0f}, {100.0f, 100.0f}});
  EXPECT_EQ(out.zoom, 1.0f);
  // A large rectangle cannot zoom out past the fit.
  out = view::look_at(sample_view(3.0f), look::FitRect{{-1e5f, -1e5f}, {1e5f, 1e5f}});
  EXPECT_EQ(out.zoom, 1.0f);
}

TEST(DetailLookAt, RevealMovesOnlyWhenOutOfSight) {
  const Vec2 far{3900.0f, 2900.0f};
  EXPECT_EQ(view::look_at(sample_view(1.0f), look::Reveal{far}), sample_view(1.0f));
  // Zoomed in on the centre: a point near it stays, a far one is centred.
  const DetailView zoomed = sample_view(4.0f);
  EXPECT_EQ(view::look_at(zoomed, look::Reveal{{2050.0f, 1520.0f}}), zoomed);
  const DetailView moved = view::look_at(zoomed, look::Reveal{far});
  EXPECT_EQ(moved, view::centred_on(zoomed, far));
  EXPECT_NE(moved.offset, zoomed.offset);
  EXPECT_EQ(view::look_at(sample_view(7.0f, {30, 40}), look::Fit{}), sample_view(1.0f));
}

TEST(DetailZoom, AnchoredZoomKeepsThePixelUnderThePointer) {
  const DetailView before = sample_view(2.0f, {35.0f, -12.0f});
  const Vec2 pointer{180.0f, -90.0f};  // from the panel centre
  const Vec2 under = Mapping::of(before).to_pixel({400.0f + pointer[0], 250.0f + pointer[1]});
  DetailView after = before;
  after.zoom = 2.0f * 1.4142135f;
  after.offset = anchored_offset(before.offset, before.zoom, after.zoom, pointer);
  const Vec2 s = Mapping::of(after).to_screen(under);
  EXPECT_NEAR(s[0], 400.0f + pointer[0], 1e-2);
  EXPECT_NEAR(s[1], 250.0f + pointer[1], 1e-2);
}

TEST(DetailLook, StandingLookRoundTrips) {
  const scene::ImageRef img{scene::ReconId{3}, 7};
  const DetailLook looks[] = {look::Reveal{{1, 2}}, look::Centre{{3, 4}, 9.0f}, look::Centre{{3, 4}, std::nullopt},
                              look::FitRect{{1, 2}, {3, 4}}, look::Fit{}};
  for (const DetailLook& l : looks) {
    const DetailLook back = look_of(standing_look(img, l));
    ASSERT_EQ(back.index(), l.index());
    EXPECT_EQ(view::look_at(sample_view(2.0f), back), view::look_at(sample_view(2.0f), l));
  }
}

}  // namespace
}  // namespace vyo_explorer::image_detail
