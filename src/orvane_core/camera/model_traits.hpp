/*
 * Gives each fixed-arity camera model a compile-time table of pointers to its double members, so
 * generic code can read or write a model's parameters by index without naming them. A macro stamps
 * out one ModelTraits specialization per model, and the FixedArity concept tells the types that
 * have such a table from those that don't.
 */
#pragma once

// Static tables of the fixed-arity models: their names, parameter names and the fields that hold them,
// in parameter-list order. Internal to the camera folder.

#include <array>
#include <string_view>

#include "orvane_core/camera/camera_model.hpp"

namespace orvane_core::camera::intrinsics::traits {

// Left undefined on purpose of the concept below: for a type without a specialization the requires
// expression is simply false instead of a compile error.
template <class T>
struct ModelTraits;

// The alias T lets each use write &T::fx for its own model. The length of names comes from fields,
// and index i must mean the same parameter in both, so a change of order in one needs the same
// change in the other.
#define ORVANE_MODEL_TRAITS(Type, Name, ...)                                  \
  template <>                                                                 \
  struct ModelTraits<CameraModel::Type> {                                     \
    using T = CameraModel::Type;                                              \
    static constexpr std::string_view name = Name;                            \
    static constexpr auto fields = std::to_array<double T::*>({__VA_ARGS__}); \
    static const std::array<std::string_view, fields.size()> names;           \
  };

// Position decides meaning: for SIMPLE_RADIAL, fields[3] is &T::k1, so m.*fields[3] is k1.
ORVANE_MODEL_TRAITS(Pinhole, "PINHOLE", &T::fx, &T::fy, &T::cx, &T::cy)
ORVANE_MODEL_TRAITS(SimplePinhole, "SIMPLE_PINHOLE", &T::f, &T::cx, &T::cy)
ORVANE_MODEL_TRAITS(SimpleRadial, "SIMPLE_RADIAL", &T::f, &T::cx, &T::cy, &T::k1)
ORVANE_MODEL_TRAITS(Radial, "RADIAL", &T::f, &T::cx, &T::cy, &T::k1, &T::k2)
ORVANE_MODEL_TRAITS(OpenCv, "OPENCV", &T::fx, &T::fy, &T::cx, &T::cy, &T::k1, &T::k2, &T::p1, &T::p2)
ORVANE_MODEL_TRAITS(OpenCvFisheye, "OPENCV_FISHEYE", &T::fx, &T::fy, &T::cx, &T::cy, &T::k1, &T::k2, &T::k3,
                    &T::k4)
ORVANE_MODEL_TRAITS(SimpleRadialFisheye, "SIMPLE_RADIAL_FISHEYE", &T::f, &T::cx, &T::cy, &T::k1)
ORVANE_MODEL_TRAITS(RadialFisheye, "RADIAL_FISHEYE", &T::f, &T::cx, &T::cy, &T::k1, &T::k2)
ORVANE_MODEL_TRAITS(ThinPrismFisheye, "THIN_PRISM_FISHEYE", &T::fx, &T::fy, &T::cx, &T::cy, &T::k1, &T::k2,
                    &T::p1, &T::p2, &T::k3, &T::k4, &T::sx1, &T::sy1)
ORVANE_MODEL_TRAITS(RadTanThinPrismFisheye, "RAD_TAN_THIN_PRISM_FISHEYE", &T::fx, &T::fy, &T::cx, &T::cy,
                    &T::k0, &T::k1, &T::k2, &T::k3, &T::k4, &T::k5, &T::p0, &T::p1, &T::s0, &T::s1, &T::s2,
                    &T::s3)
ORVANE_MODEL_TRAITS(FullOpenCv, "FULL_OPENCV", &T::fx, &T::fy, &T::cx, &T::cy, &T::k1, &T::k2, &T::p1, &T::p2,
                    &T::k3, &T::k4, &T::k5, &T::k6)
ORVANE_MODEL_TRAITS(Equirectangular, "EQUIRECTANGULAR", &T::fx, &T::fy, &T::cx, &T::cy)
ORVANE_MODEL_TRAITS(EquidistantFisheye, "EQUIDISTANT_FISHEYE", &T::f, &T::cx, &T::cy)

#undef ORVANE_MODEL_TRAITS

template <class T>
concept FixedArity = requires {
  ModelTraits<T>::fields;
};

}  // namespace orvane_core::camera::intrinsics::traits
