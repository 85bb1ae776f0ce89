#pragma once

#include <string>
#include <variant>

// Stand-in for the track body's evaluation status until the body lands; its owner replaces it.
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
