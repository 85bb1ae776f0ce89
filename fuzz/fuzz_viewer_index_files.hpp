#pragma once

// What the viewer's readers of the index files beside a reconstruction compare a file against: a
// reconstruction whose images carry the names given, in a workspace without .sift files.

#include <cstddef>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_fuzz {

inline orvane_core::reconstruction::ZuvoReconstruction reconstruction_of(const std::vector<std::string>& names) {
  orvane_core::reconstruction::ZuvoReconstruction r;
  r.workspace_dir = "/nonexistent-fuzz-workspace";
  for (const std::string& name : names) {
    orvane_core::reconstruction::ZuvoImage image;
    image.name = name;
    r.image_table.images.push_back(std::move(image));
  }
  return r;
}

}  // namespace orvane_fuzz
