/*
 * Describes each background operation as a constant record and gathers pointers to the records in
 * one table for code that walks them all. The constants are inline, so each has one address across
 * the program, but `FinishedTask` holds an `Operation` by value, so a copy cannot be matched by
 * address.
 */
#pragma once

// The kinds of long operation the viewer runs on its single background slot.

#include <array>
#include <string_view>

#include "vyo_explorer/action_log/action_log.hpp"

namespace vyo_explorer::background {

struct Operation {
  action_log::Kind kind;
  // A view that owns nothing: the text must outlive each copy of the record, as the string
  // literals below do.
  std::string_view name;
  // When false, the panel hands the cancel button the text of `cancel_refusal` and never passes a
  // click on to the task.
  bool cancellable = true;
};

namespace operations {
inline constexpr Operation OPEN{action_log::Kind::File, "Open", true};
inline constexpr Operation BUNDLE_ADJUST{action_log::Kind::Edit, "Bundle adjust", true};
inline constexpr Operation RETRIANGULATE_ALL{action_log::Kind::Edit, "Retriangulate all points", true};
inline constexpr Operation PRUNE_COVERED{action_log::Kind::Edit, "Prune covered observations", true};
inline constexpr Operation CONVERT_EMBEDDED{action_log::Kind::Edit, "Convert to embedded patches", true};
inline constexpr Operation ADD_IMAGE_TO_TRACKS{action_log::Kind::Edit, "Add image to tracks", true};
inline constexpr Operation FIT_TRACK{action_log::Kind::Bench, "Fit track", true};
inline constexpr Operation FIT_NORMAL{action_log::Kind::Bench, "Fit normal", true};
inline constexpr Operation FINITE_DIFFERENCE_NORMAL{action_log::Kind::Bench, "Finite difference normal", true};
inline constexpr Operation GRID_PLANE_NORMAL{action_log::Kind::Bench, "Grid plane normal", true};
inline constexpr Operation SET_TRACK_STAGE{action_log::Kind::Bench, "Set track stage", true};
inline constexpr Operation SEARCH_DESCRIPTORS{action_log::Kind::Bench, "Search descriptors", true};
inline constexpr Operation GEOMETRY_SEARCH{action_log::Kind::Bench, "Geometry search", true};
inline constexpr Operation CREATE_TRACK_AT_PIXEL{action_log::Kind::Bench, "Create track at pixel", true};
inline constexpr Operation FIND_NEARBY_TRACKS{action_log::Kind::Bench, "Find nearby tracks", true};
// Same log kind as `attach_index_files` uses when a built patch file fails to load.
inline constexpr Operation BUILD_INDEX_FILES{action_log::Kind::Bench, "Build index files", true};

// Kept by hand, in declaration order. A new operation needs an entry and a larger size: one left
// out still compiles but is skipped by a walk, and a size above the number of entries leaves null
// pointers at the end.
inline constexpr std::array<const Operation*, 16> ALL{
    &OPEN,          &BUNDLE_ADJUST,  &RETRIANGULATE_ALL,        &PRUNE_COVERED,     &CONVERT_EMBEDDED,
    &ADD_IMAGE_TO_TRACKS, &FIT_TRACK, &FIT_NORMAL,              &FINITE_DIFFERENCE_NORMAL,
    &GRID_PLANE_NORMAL, &SET_TRACK_STAGE, &SEARCH_DESCRIPTORS,  &GEOMETRY_SEARCH,
    &CREATE_TRACK_AT_PIXEL, &FIND_NEARBY_TRACKS, &BUILD_INDEX_FILES};
}  // namespace operations

// name + " cannot be cancelled: it never asks whether it should stop."
std::string cancel_refusal(const Operation& operation);

}  // namespace vyo_explorer::background
