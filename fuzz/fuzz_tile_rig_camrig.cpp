// The spherical-tiles conversion of `.camrig` files: a file read as a tile rig, and that rig written back
// to a record and converted again.

#include <cstddef>
#include <cstdint>

#include "fuzz_input_file.hpp"
#include "orvane_core/spherical/tile_rig_camrig.hpp"

namespace tr = orvane_core::spherical::tile_rig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".camrig", data, size);
  auto rig = tr::camrig::read_camrig(path);
  if (!rig) {
    (void)rig.error().message();
    return 0;
  }
  (void)rig->try_atlas_size();
  (void)rig->atlas_value_count(3);
  const auto record = tr::camrig::to_camrig(*rig, "fuzz");
  auto again = tr::camrig::from_camrig(record);
  if (!again) (void)again.error().message();
  return 0;
}
