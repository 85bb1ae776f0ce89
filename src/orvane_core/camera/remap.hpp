#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/warp_map.hpp"

namespace orvane_core::camera::remap {

using image::ImageF32WithGrad;
using image::ImageU8;
using image::ImageU8View;
using image::ImageU8Pyramid;
using warp_map::WarpMap;

// Process-wide sampler counters, advanced only while profiling is on; the profiled patch stages clear
// them at their start.
namespace prof {
inline std::atomic<std::uint64_t> CALLS{0};
inline std::atomic<std::uint64_t> PX_TOTAL{0};
inline std::atomic<std::uint64_t> PX_SAMPLED{0};
inline std::atomic<std::uint64_t> TAPS{0};
inline std::atomic<std::uint64_t> ANISO_FAST{0};
inline std::atomic<std::uint64_t> ANISO_MULTI{0};
inline std::atomic<std::uint64_t> ANISO_SUM_N{0};

// Stores 0 into all seven counters.
void reset();
// The report lines for the current counters, whatever the profiling switch says: the sampler line and,
// when the anisotropic filter ran, its line. Empty when no call was counted.
std::string format_report();
// Writes format_report() to standard error when profiling is on.
void report();
}  // namespace prof

// Corner byte offsets (channel 0) and fractions of one bilinear sample: source pixel i has its centre
// at i + 0.5, points outside read the edge pixels.
struct BilinearGeometry {
  std::size_t top_left, top_right, bottom_left, bottom_right;
  float tx, ty;
};

// A source without rows or columns has no pixel to read: a contract break here; the remappers treat
// such a source as giving no sample.
BilinearGeometry bilinear_geometry(const ImageU8& image, float x, float y);
BilinearGeometry bilinear_geometry(const ImageU8View& image, float x, float y);
// Every channel at (x, y), rounded half up to bytes, into out (at least one entry per channel).
void sample_bilinear_u8_all(const ImageU8& image, std::span<std::uint8_t> out, float x, float y);
void sample_bilinear_u8_all(const ImageU8View& image, std::span<std::uint8_t> out, float x, float y);

// Height rows of width·channels bytes, zero-filled, each filled by row_kernel(row, bytes); serial at
// or below 2048 pixels or inside a pool task, else rows in parallel joined in order.
std::vector<std::uint8_t> remap_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                     const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& row_kernel);

ImageU8 remap_bilinear(const ImageU8& image, const WarpMap& warp);
// The same bytes, written into the storage of `reuse` (any size, any content): a caller remapping many
// images through one map passes the previous result back and saves the allocation and its page faults.
ImageU8 remap_bilinear(const ImageU8& image, const WarpMap& warp, ImageU8&& reuse);
// The same bytes, written into `out` (the map's width × height × the source's channels bytes, any
// content: every byte is written) from pixels the caller holds, which are read and never copied.
void remap_bilinear_into(const ImageU8View& image, const WarpMap& warp, std::span<std::uint8_t> out);
// Needs the map's SVD; one bilinear tap in the level its major singular value selects.
ImageU8 remap_bilinear_mip(const ImageU8Pyramid& pyramid, const WarpMap& warp);
// Needs the map's SVD; taps along the major axis at levels chosen from the minor one. A maximum
// anisotropy of 0 is taken as 1.
ImageU8 remap_aniso_with_pyramid(const ImageU8Pyramid& pyramid, const WarpMap& warp, std::uint32_t max_anisotropy);
// remap_aniso_with_pyramid on a pyramid built for this call.
ImageU8 remap_aniso(const ImageU8& image, const WarpMap& warp, std::uint32_t max_anisotropy);

// One channel's value and its derivatives along the source axes.
struct GradSample {
  float value;
  float dx;
  float dy;
};

GradSample sample_bilinear_with_grad_u8(const ImageU8& image, std::uint32_t channel, float x, float y);
// All channels at once into the first channels() entries of each slice.
void sample_bilinear_with_grad_u8_all(const ImageU8& image, std::span<float> values, std::span<float> grad_x,
                                      std::span<float> grad_y, float x, float y);

// Unrounded values and their derivatives per full-resolution source pixel, into the caller's buffer
// (resized and zeroed first).
void remap_bilinear_with_grad_into(const ImageU8& image, const WarpMap& warp, ImageF32WithGrad& out);
void remap_bilinear_mip_with_grad_into(const ImageU8Pyramid& pyramid, const WarpMap& warp, ImageF32WithGrad& out);
void remap_aniso_with_grad_into(const ImageU8Pyramid& pyramid, const WarpMap& warp, std::uint32_t max_anisotropy,
                                ImageF32WithGrad& out);

}  // namespace orvane_core::camera::remap
