/*
 * Fills one existing Python module with the bench bindings by passing it to each group's add
 * function in turn, the two class registrations ahead of the functions.
 */
#include "orvane_py/bench/register.hpp"

#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/far_field.hpp"
#include "orvane_py/bench/layers.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/bench/nearby_tracks.hpp"
#include "orvane_py/bench/track_at_pixel.hpp"

namespace orvane_py::bench {

// Creates no module of its own, so a new group of bindings needs just its header and one more call
// here.
void register_submodule(pybind11::module_& m) {
  add_bench_class(m);
  add_track_class(m);
  add_create_steps(m);
  add_verdict_steps(m);
  add_geometry_steps(m);
  add_threshold_step(m);
  add_stage_steps(m);
  add_bench_steps(m);
  add_search_steps(m);
  add_commit_step(m);
  far_field::add_far_field_sweep(m);
  layers::add_depth_layers(m);
  nearby::add_nearby_sources(m);
  nearby::add_constellation_seeds(m);
  nearby_tracks::add_find_nearby_tracks(m);
  nearby::add_patch_read(m);
  nearby::add_range_functions(m);
  track_at_pixel::add_track_at_pixel(m);
}

}  // namespace orvane_py::bench
