#pragma once

#include <string>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/sift/params.hpp"

namespace orvane_py::sift::extract {

// The params argument (None or a dict, already checked) over the SIFT defaults: type faults in the
// dictionary's order, then range faults in a fixed order; ValueError with the field's sentence.
orvane_core::features::sift::SiftParams parse_sift_params(pybind11::handle params);

// An (H, W) uint8 image divided by 255, or an (H, W, 3) RGB image through the grey formula; ValueError
// for any other shape. A C-contiguous, aligned image is read in place.
orvane_core::features::sift::GrayImage image_to_gray(const pybind11::array& image,
                                                     const orvane_core::features::sift::SiftParams& params);

// An array's shape as a bracketed list: "[480, 640, 4]".
std::string shape_text(const pybind11::array& a);

// detect_sift_keypoints, extract_sift, describe_keypoints and affine_shapes_from_similarity, in that order.
void register_extract(pybind11::module_& m);

}  // namespace orvane_py::sift::extract
