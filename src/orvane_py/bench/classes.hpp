#pragma once

// The two value classes of orvane.bench and what every binding of the submodule shares: the wrappers
// over one immutable core value each, the refusal as a plain ValueError, and the track wrapper.

#include <memory>
#include <cstddef>
#include <string>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"

namespace orvane_py::reconstruction {
struct PyEditedReconstruction;
}
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::bench {

namespace py = pybind11;

struct PyBench {
  orvane_core::bench::Bench value;
  helpers::BorrowFlag borrow;
};

struct PyEditableTrack {
  orvane_core::bench::SharedTrack track;
  helpers::BorrowFlag borrow;
};

// Every refusal of the bench core: ValueError whose only argument is the sentence, nothing chained.
[[noreturn]] void refused(const std::string& message);
template <class E>
[[noreturn]] void refused_error(const E& error) {
  refused(error.message());
}

py::object wrap_bench(orvane_core::bench::Bench bench);
py::object wrap_track(orvane_core::bench::SharedTrack track);
py::object wrap_track(orvane_core::bench::EditableTrack track);

// The argument as a Bench or an EditableTrack, or TypeError naming `name`.
const PyBench& bench_arg(py::handle h, const char* name);
const PyEditableTrack& track_arg(py::handle h, const char* name);
// An EditedReconstruction, or TypeError naming `name`; the read borrow is the caller's to take.
const reconstruction::PyEditedReconstruction& edited_arg(py::handle h, const char* name);

// A pixel (x, y) and a 2x2 shape, row by row, from any sequences of numbers (the length sentence of
// to_f64_sequence otherwise), noted with the parameter's name.
orvane_core::bench::Vec2d pixel_from(py::handle h, const char* name);
orvane_core::bench::Shape2 shape_from(py::handle h, const char* name);

// The observations an observation target names: "all", one index or a sequence of indexes (ValueError
// with the target sentences otherwise); the indexes are not checked against `count`.
std::vector<std::size_t> verdict_targets(py::handle obj, std::size_t count);

// One image's keypoints from a float32 (N, 2) positions array and a float32 (N, 2, 2) shapes array, read
// through their strides; the shapes must agree (the refusal's sentence otherwise).
orvane_core::features::kdforest::ImageKeypoints read_keypoints(const py::array& positions,
                                                                const py::array& affine_shapes);

void add_bench_class(py::module_& m);
void add_track_class(py::module_& m);
void add_create_steps(py::module_& m);
void add_verdict_steps(py::module_& m);
void add_geometry_steps(py::module_& m);
void add_threshold_step(py::module_& m);
void add_stage_steps(py::module_& m);
void add_bench_steps(py::module_& m);
void add_search_steps(py::module_& m);
void add_commit_step(py::module_& m);

}  // namespace orvane_py::bench
