/*
 * Computes dense optical flow for Python from two 8-bit grey images, with optional timings or a
 * starting flow, on the GPU or the CPU. A call checks its arguments, picks preset and device,
 * takes views of the images and allocates the output arrays, all with the GIL held. It then
 * releases the GIL, converts the images to grey and lets the core write straight into the memory
 * of the arrays that are returned. The GPU context is shared by the whole process and made when
 * first needed.
 */
#include "orvane_py/flow/optical.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"
#include "orvane_core/features/optical_flow/optical_flow.hpp"
#include "orvane_core/features/optical_flow/result_storage.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/array_borrow.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::flow::optical {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace of = orvane_core::features::optical_flow;

namespace {

// The process's GPU slot: filled once, its outcome (a context or none) kept for the life of the
// process and never retried.
const std::optional<of::GpuFlowContext>& gpu_slot() {
  static std::once_flag once;
  static std::optional<of::GpuFlowContext>* slot = nullptr;  // never destroyed: outlives every call
  // Threads that arrive while the context is being made wait here, so the dereference below sees a
  // filled slot. An empty optional is a stored outcome too, which is why the pointer and the
  // optional are separate.
  std::call_once(once, [] { slot = new std::optional<of::GpuFlowContext>(of::GpuFlowContext::create()); });
  return *slot;
}

std::optional<std::string> preset_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, h::to_str);
}

// Three states come out of this: true demands a GPU, false forbids it, and no value means use one
// if present. resolve_gpu() relies on the difference between false and no value.
std::optional<bool> use_gpu_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, h::to_bool);
}

// The order is height, then width, as in a NumPy shape, while the image and field constructors
// take width first. Keep the names in that order when unpacking.
std::pair<std::uint32_t, std::uint32_t> height_width(const py::array& img) {
  return {static_cast<std::uint32_t>(img.shape(0)), static_cast<std::uint32_t>(img.shape(1))};
}

bool same_image_shape(const py::array& x, const py::array& y) {
  return x.shape(0) == y.shape(0) && x.shape(1) == y.shape(1);
}

// Both images' bytes, viewed in place whatever their layout (with read borrows) with the GIL held;
// with_images() needs no GIL, turns them into grey images (each in bands of rows on the pool) and hands
// their lists back to this thread's flow scratch once `f` is done with them, so that the next call on
// this thread converts into the same storage.
class GrayPair {
 public:
  // The size is taken from the first image and used for both, so the caller must have checked that
  // the shapes match; a smaller second image would be read past its end.
  GrayPair(const py::array& a, const py::array& b) : a_(a), b_(b), hw_(height_width(a)) {}
  template <class F>
  auto with_images(F&& f) const {
    const auto [height, width] = hw_;
    std::pair<of::GrayImage, of::GrayImage> images{a_.grey(width, height), b_.grey(width, height)};
    // The result is stored so that the scratch can be returned after it, so f must return a value;
    // callers with nothing to report return true. The result must not refer to the images, whose
    // storage is given away next.
    auto result = f(std::as_const(images.first), std::as_const(images.second));
    of::give_scratch(std::move(images.first.data));
    of::give_scratch(std::move(images.second.data));
    return result;
  }

 private:
  // A 2-D uint8 array's first byte and steps, read with the GIL held.
  struct View {
    // The pointer is that of element (0, 0) and the steps are in bytes and may be negative. For a
    // contiguous image 640 wide, img[::-1] gives a row step of -640 with the pointer at the last
    // row in memory, and img[:, ::2] gives a column step of 2.
    explicit View(const py::array& a)
        : array(a), borrow(a), first(static_cast<const std::uint8_t*>(a.data())), row_step(a.strides(0)),
          col_step(a.strides(1)) {}
    of::GrayImage grey(std::uint32_t width, std::uint32_t height) const {
      return of::GrayImage::from_u8_view(width, height, first, row_step, col_step);
    }
    py::array array;  // keeps the memory alive while it is read
    // Declared after the array, so it is destroyed first and the borrow ends while the array is
    // still held.
    h::ArrayReadBorrow borrow;
    const std::uint8_t* first;
    std::ptrdiff_t row_step, col_step;
  };
  View a_, b_;
  std::pair<std::uint32_t, std::uint32_t> hw_;
};

// A float32 (H, W) array over storage left for the flow to fill: nothing clears it first; it is the
// storage of a result freed before, or fresh pages that the flow's own tasks map in as they write them.
py::array_t<float> result_array(std::uint32_t height, std::uint32_t width) {
  // Widening before the multiplication keeps the count right for large images: 70000 by 70000 is
  // 4900000000 elements, more than 32 bits hold. The contents are unspecified until the flow has
  // written them, so an array with elements must not reach Python unfilled.
  auto* owned = new of::ResultStorage(of::ResultStorage::for_overwrite(static_cast<std::size_t>(width) * height));
  py::capsule base(owned, [](void* p) { delete static_cast<of::ResultStorage*>(p); });
  // With the capsule as base, the array uses this storage without a copy and keeps it alive; the
  // capsule deletes it after the last reference is dropped.
  return py::array_t<float>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)}, owned->data(), base);
}

// The two arrays of a call's result.
struct FlowArrays {
  py::array_t<float> u, v;
  FlowArrays(std::uint32_t height, std::uint32_t width)
      : u(result_array(height, width)), v(result_array(height, width)) {}
  // Taken with the GIL held; written without it.
  of::FlowOutput output() {
    // mutable_data() checks the array's writeable flag, which is a reason to take the spans before
    // the GIL is released. They own nothing, so this object must outlive the computation that
    // writes through them.
    return {std::span<float>(u.mutable_data(), static_cast<std::size_t>(u.size())),
            std::span<float>(v.mutable_data(), static_cast<std::size_t>(v.size()))};
  }
  py::tuple tuple() const { return py::make_tuple(u, v); }
};

// The result of an image with no pixels.
py::tuple flow_tuple(of::FlowField&& flow) {
  // The empty shape is kept: height 0 and width 640 give two arrays of shape (0, 640).
  const std::uint32_t w = flow.width, hh = flow.height;
  py::array u = h::adopt_vector(std::move(flow.u), {hh, w});
  py::array v = h::adopt_vector(std::move(flow.v), {hh, w});
  return py::make_tuple(std::move(u), std::move(v));
}

// The checked arguments of one call. The arrays hold references that keep the pixels alive during
// the computation, while gpu points into the process-wide slot without owning it; null selects the
// CPU.
struct FlowCall {
  py::array img_a, img_b;
  of::OpticalFlowParams params;
  const of::GpuFlowContext* gpu = nullptr;
};

// Arguments img_a, img_b, preset, use_gpu: types, the shape check, the preset, then the GPU.
FlowCall flow_call(const char* display, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(display, {h::req("img_a"), h::req("img_b"), h::opt("preset"), h::opt("use_gpu")}, args,
                        kwargs);
  FlowCall call;
  call.img_a = h::array_arg<std::uint8_t>(a, 0, 2);
  call.img_b = h::array_arg<std::uint8_t>(a, 1, 2);
  const auto preset = preset_arg(a, 2);
  const auto use_gpu = use_gpu_arg(a, 3);
  if (!same_image_shape(call.img_a, call.img_b))
    h::raise_value_error("img_a and img_b must have the same shape");
  // The device comes last because resolving it may create the GPU context. A wrong shape or an
  // unknown preset is thus reported without that cost.
  call.params = parse_flow_preset(preset);
  call.gpu = resolve_gpu(use_gpu);
  return call;
}

py::object gpu_available(py::args args, py::kwargs kwargs) {
  h::bind_args("gpu_available()", {}, args, kwargs);
  return py::bool_(gpu_slot().has_value());
}

py::object compute_optical_flow(py::args args, py::kwargs kwargs) {
  FlowCall call = flow_call("compute_optical_flow()", std::move(args), std::move(kwargs));
  const auto [height, width] = height_width(call.img_a);
  // An image without pixels returns here, before views or output storage are made, but after the
  // arguments were checked, so a bad preset still raises.
  if (width == 0 || height == 0) return flow_tuple(of::FlowField::zeros(width, height));
  // Declared outside the lambda on purpose: it holds Python references, which may be taken and
  // dropped only with the GIL held. The same goes for the output arrays below.
  const GrayPair bytes(call.img_a, call.img_b);
  FlowArrays result(height, width);
  const of::FlowOutput out = result.output();
  // Everything captured here is plain memory or core data: the grey conversion and the flow both
  // run without the GIL, so other Python threads can go on. The spans in out already point at the
  // final arrays, so no copy follows.
  h::without_gil([&] {
    return bytes.with_images([&](const of::GrayImage& a, const of::GrayImage& b) {
      of::compute_optical_flow_into(a, b, call.params, call.gpu, out);
      return true;
    });
  });
  return result.tuple();
}

py::object compute_optical_flow_timed(py::args args, py::kwargs kwargs) {
  FlowCall call = flow_call("compute_optical_flow_timed()", std::move(args), std::move(kwargs));
  const auto [height, width] = height_width(call.img_a);
  FlowArrays arrays(height, width);
  of::OpticalFlowTimings t;
  // Without pixels the computation is skipped, yet the dict below is still built with the same
  // keys, from default timings and two empty arrays.
  if (width != 0 && height != 0) {
    const GrayPair bytes(call.img_a, call.img_b);
    const of::FlowOutput out = arrays.output();
    // The timings pass out through with_images() and without_gil() as their return value; the flow
    // itself goes through out.
    t = h::without_gil([&] {
      return bytes.with_images([&](const of::GrayImage& a, const of::GrayImage& b) {
        return of::compute_optical_flow_timed_into(a, b, call.params, call.gpu, out);
      });
    });
  }
  py::list per_level;
  for (const of::LevelTiming& l : t.per_level)
    per_level.append(py::make_tuple(l.level, l.width, l.height, l.dis_seconds, l.variational_seconds));
  py::dict out;
  out["pyramid_build"] = t.pyramid_build;
  out["dis_total"] = t.dis_total;
  out["variational_total"] = t.variational_total;
  out["upsample_total"] = t.upsample_total;
  out["total"] = t.total;
  out["levels_processed"] = t.levels_processed;
  out["per_level"] = per_level;
  // These are the arrays the flow was written into, added by reference.
  out["flow_u"] = arrays.u;
  out["flow_v"] = arrays.v;
  return out;
}

py::object compute_optical_flow_with_init(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("compute_optical_flow_with_init()",
                        {h::req("img_a"), h::req("img_b"), h::req("initial_flow_u"), h::req("initial_flow_v"),
                         h::opt("preset"), h::opt("use_gpu")},
                        args, kwargs);
  const py::array img_a = h::array_arg<std::uint8_t>(a, 0, 2);
  const py::array img_b = h::array_arg<std::uint8_t>(a, 1, 2);
  const py::array init_u = h::array_arg<float>(a, 2, 2);
  const py::array init_v = h::array_arg<float>(a, 3, 2);
  // The two flow arrays come before the options, so preset and use_gpu sit at positions 4 and 5
  // here rather than 2 and 3 as in flow_call().
  const auto preset = preset_arg(a, 4);
  const auto use_gpu = use_gpu_arg(a, 5);
  if (!same_image_shape(img_a, img_b)) h::raise_value_error("img_a and img_b must have the same shape");
  // Comparing both with img_a is enough, since img_b was found equal to it above. The starting
  // flow is therefore given at full resolution.
  if (!same_image_shape(init_u, img_a) || !same_image_shape(init_v, img_a))
    h::raise_value_error("Initial flow arrays must have the same shape as images");
  const of::OpticalFlowParams params = parse_flow_preset(preset);
  const of::GpuFlowContext* gpu = resolve_gpu(use_gpu);
  const auto [height, width] = height_width(img_a);
  if (width == 0 || height == 0) return flow_tuple(of::FlowField::zeros(width, height));
  const GrayPair bytes(img_a, img_b);
  // The initial flow is read in place when its arrays are C-contiguous.
  const h::ArrayElements<float> iu(init_u), iv(init_v);
  // This reference views the elements held by iu and iv, so both must stay in scope until the flow
  // is done.
  const of::FlowFieldRef initial = of::FlowFieldRef::from_slices(width, height, iu.span(), iv.span());
  FlowArrays result(height, width);
  const of::FlowOutput out = result.output();
  h::without_gil([&] {
    return bytes.with_images([&](const of::GrayImage& ga, const of::GrayImage& gb) {
      of::compute_optical_flow_with_init_into(ga, gb, params, initial, gpu, out);
      return true;
    });
  });
  return result.tuple();
}

}  // namespace

// No name means "default". Names are matched exactly, so "Fast" is refused with a message that
// lists the accepted ones.
of::OpticalFlowParams parse_flow_preset(const std::optional<std::string>& name) {
  const std::string n = name.value_or("default");
  if (n == "fast") return of::OpticalFlowParams::fast();
  if (n == "default") return of::OpticalFlowParams::default_preset();
  if (n == "high_quality") return of::OpticalFlowParams::high_quality();
  // The function has no return after this line, so raise_value_error() must not return.
  h::raise_value_error("Unknown preset '" + n + "'. Use 'fast', 'default', or 'high_quality'.");
}

const of::GpuFlowContext* resolve_gpu(std::optional<bool> use_gpu) {
  // An empty optional does not equal false, so this branch is for an explicit False; testing
  // !use_gpu would also send the unset case to the CPU. Returning before gpu_slot() means that
  // such a call creates no context.
  if (use_gpu == false) return nullptr;
  const std::optional<of::GpuFlowContext>& slot = gpu_slot();
  // The slot is not destroyed or refilled, so the pointer stays valid for as long as a caller may
  // keep it.
  if (slot) return &*slot;
  // Without a device, an explicit True is an error, while an unset value falls through to null and
  // runs on the CPU.
  if (use_gpu == true) h::raise(PyExc_RuntimeError, "use_gpu=True but no GPU is available");
  return nullptr;
}

void register_optical(py::module_& m) {
  h::def_function(m, "gpu_available", &gpu_available,
                  "gpu_available()\n--\n\n"
                  "Returns True if a GPU is available for optical flow computation.\n\n"
                  "Returns: bool, True when the process's compute device exists: an OpenGL 4.5 core context "
                  "through headless EGL, made on the first call of this or of a flow function whose use_gpu is "
                  "not False, and kept (or its absence) for the life of the process.\n"
                  "Conventions: the environment variable ORVANE_GPU_OFF hides every device; a software renderer "
                  "such as llvmpipe counts only when ORVANE_GPU_SOFTWARE is set; both are read once. A device "
                  "failure during a flow call reruns that call on the CPU (the result of use_gpu=False) and is "
                  "reported once on stderr.");
  // The docstrings of the three flow functions share their text on images, options, conventions
  // and errors through common pieces, so an edit to one piece changes all three.
  h::def_function(m, "compute_optical_flow", &compute_optical_flow,
                  h::doc({R"doc(compute_optical_flow(img_a, img_b, preset=None, use_gpu=None)
--

Compute dense optical flow between two grayscale images.

Parameters: )doc", h::docs::kFlowImages, "; ", h::docs::kFlowOptions, R"doc(.
Returns: tuple (flow_u, flow_v), float32 arrays (H, W): the horizontal and vertical displacement of each pixel
of img_a towards img_b.
Conventions: )doc", h::docs::kFlowConvention, ".\nRaises: ", h::docs::kFlowRaises, "."}));
  h::def_function(m, "compute_optical_flow_timed", &compute_optical_flow_timed,
                  h::doc({R"doc(compute_optical_flow_timed(img_a, img_b, preset=None, use_gpu=None)
--

Compute dense optical flow with per-stage timing breakdown.

Parameters: )doc", h::docs::kFlowImages, "; ", h::docs::kFlowOptions, R"doc(.
Returns: dict with keys, in order:
  "pyramid_build": float — seconds building the image pyramids
  "dis_total": float — seconds of the DIS search, all levels
  "variational_total": float — seconds of variational refinement, all levels
  "upsample_total": float — seconds upsampling between levels
  "total": float — seconds of the whole computation
  "levels_processed": int — pyramid levels refined, coarsest down to finest
  "per_level": list of tuple — (level, width, height, dis_seconds, variational_seconds) per processed
      level, coarsest first, level 0 being full resolution
  "flow_u": float32, (H, W) — horizontal displacement, as compute_optical_flow gives it
  "flow_v": float32, (H, W) — vertical displacement
Conventions: )doc", h::docs::kFlowConvention, ".\nRaises: ", h::docs::kFlowRaises, "."}));
  h::def_function(m, "compute_optical_flow_with_init", &compute_optical_flow_with_init,
                  h::doc({"compute_optical_flow_with_init(img_a, img_b, initial_flow_u, initial_flow_v, preset=None, "
                  "use_gpu=None)\n--\n\n",
                  R"doc(Compute dense optical flow with an initial flow estimate.

Parameters: )doc", h::docs::kFlowImages, R"doc(; initial_flow_u: float32 (H, W), the starting horizontal
flow; initial_flow_v: float32 (H, W), the starting vertical flow (the search starts from them, halved down
to the coarsest level, instead of from zero flow); )doc", h::docs::kFlowOptions, R"doc(.
Returns: tuple (flow_u, flow_v), float32 arrays (H, W), as compute_optical_flow gives them.
Conventions: )doc", h::docs::kFlowConvention, R"doc(.
Raises: ValueError "Initial flow arrays must have the same shape as images"; )doc", h::docs::kFlowRaises,
                  "; TypeError for an initial flow that is not a 2-D float32 array."}));
}

}  // namespace orvane_py::flow::optical
