#pragma once

#include <string>
#include <variant>

// The track body's evaluation status, as the toolbar shows it (`status_of` in body.hpp makes it from the
// bench's live evaluation).
namespace vyo_explorer::track_view::body {

namespace evaluation {
struct Current {};
struct Evaluating {};  // the readings shown are the previous evaluation's
struct Refused {
  std::string reason;
};
struct Failed {
  std::string reason;
};
}  // namespace evaluation

using EvaluationStatus = std::variant<evaluation::Current, evaluation::Evaluating, evaluation::Refused, evaluation::Failed>;

}  // namespace vyo_explorer::track_view::body
