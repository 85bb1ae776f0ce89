/*
 * Turns the reason a query failed into a sentence for people and a short stage key for programs.
 * Both are derived from the alternative held in `kind`, so there is no separate text or code to
 * keep in step.
 */
#include "orvane_core/bench/track_at_pixel/error.hpp"

#include <fmt/format.h>

#include "orvane_core/bench/overloaded.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench::track_at_pixel {

namespace {

using orvane_core_base::readable::Readable;

}  // namespace

std::string TrackAtPixelError::message() const {
  return std::visit(
      Overloaded{
          [](const ImageOutOfRange& e) {
            return fmt::format("image {} is not one of the reconstruction's {} images", e.image, e.count);
          },
          [](const PixelOffPhotograph& e) {
            return fmt::format("the pixel ({:.1}, {:.1}) is not on the {}x{} photograph", Readable{e.x},
                               Readable{e.y}, e.width, e.height);
          },
          [](const CountMismatch& e) {
            return fmt::format("{} has {} entries, but the reconstruction has {} images", e.what, e.entries,
                               e.images);
          },
          [](const Refused& e) {
            // An empty list must leave here, since calling back() on an empty vector is undefined.
            if (e.refusals.empty()) return std::string("no member was asked");
            const MemberRefusal& last = e.refusals.back();
            return fmt::format("every member refused; the last, {}, at {}: {}", name_of(last.member),
                               name_of(last.stage), last.reason);
          },
          [](const Cancelled&) { return std::string("the track-at-pixel query was cancelled"); },
      },
      kind);
}

std::string_view TrackAtPixelError::stage() const {
  // The three input checks share the final return. An alternative added to the variant would also
  // land there unnoticed, whereas message() would stop compiling until it had a matching lambda.
  if (std::holds_alternative<Refused>(kind)) return "cascade";
  if (std::holds_alternative<Cancelled>(kind)) return "cancelled";
  return "query";
}

}  // namespace orvane_core::bench::track_at_pixel
