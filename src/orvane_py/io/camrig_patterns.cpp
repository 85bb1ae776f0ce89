// The image-path pattern helpers of camera rigs, handing the format library's answers through.

#include "orvane_camrig_format/pattern.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace cf = orvane_camrig_format;

namespace {

py::object validate_camrig_pattern(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("validate_camrig_pattern()", {h::req("pattern")}, args, kwargs);
  const std::string pattern = str_arg(a, 0);
  if (auto ok = cf::validate_pattern(pattern); !ok) h::raise_value_error(ok.error());
  return py::none();
}

py::object camrig_pattern_to_glob(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("camrig_pattern_to_glob()", {h::req("pattern")}, args, kwargs);
  return py::str(cf::pattern_to_glob(str_arg(a, 0)));
}

struct MatchArgs {
  std::string pattern;
  std::string path;
  bool fold_case = false;
};

MatchArgs match_args(const char* display, const py::args& args, const py::kwargs& kwargs) {
  auto a = h::bind_args(display, {h::req("pattern"), h::req("relative_path"), h::req("case_insensitive")}, args,
                        kwargs);
  MatchArgs out;
  out.pattern = str_arg(a, 0);
  out.path = str_arg(a, 1);
  out.fold_case = bool_arg(a, 2);
  return out;
}

py::object camrig_pattern_matches(py::args args, py::kwargs kwargs) {
  const MatchArgs m = match_args("camrig_pattern_matches()", args, kwargs);
  return py::bool_(cf::pattern_matches(m.pattern, m.path, m.fold_case));
}

py::object camrig_pattern_frame_index(py::args args, py::kwargs kwargs) {
  const MatchArgs m = match_args("camrig_pattern_frame_index()", args, kwargs);
  const auto index = cf::pattern_frame_index(m.pattern, m.path, m.fold_case);
  if (!index) return py::none();
  return py::int_(*index);
}

}  // namespace

void register_camrig_patterns(py::module_& m) {
  h::def_function(m, "validate_camrig_pattern", &validate_camrig_pattern,
                  h::doc({R"doc(validate_camrig_pattern(pattern)
--

None for a valid image-path pattern; ValueError with the reason otherwise.

)doc", h::docs::kCamrigPatternGrammar, R"doc(

Parameters: pattern: the pattern, a str.
Returns: None when the pattern is valid.
Raises: ValueError with the first reason that applies: "image pattern is empty", "image pattern '<p>' must
be relative, not absolute", "image pattern '<p>' must not contain a '..' component", "image pattern '<p>' has a '**' that is not a whole
path segment; ...", or "image pattern '<p>' has <n> frame fields (%d / %0Nd); a pattern may contain at most one";
TypeError for a pattern that is not a str.)doc"}));
  h::def_function(m, "camrig_pattern_to_glob", &camrig_pattern_to_glob, h::doc({R"doc(camrig_pattern_to_glob(pattern)
--

A glob that lists at least every path the pattern matches.

Parameters: pattern: the pattern, a str, not validated.
Returns: str, the glob: "%%" becomes "%", the frame field "*", and a byte a glob reads as syntax but the
pattern means literally a one-byte class such as "[?]"; filter its hits with camrig_pattern_matches.
Raises: TypeError for a pattern that is not a str.)doc"}));
  h::def_function(m, "camrig_pattern_matches", &camrig_pattern_matches,
                  h::doc({R"doc(camrig_pattern_matches(pattern, relative_path, case_insensitive)
--

Whether a forward-slash relative path matches the pattern.

Parameters: pattern: the pattern, a str, not validated; relative_path: a relative path with "/" separators,
a str; case_insensitive: a bool, True letting ASCII letters match either case.
Returns: bool, True when the whole path matches.
Raises: TypeError naming the argument for a value of the wrong type.)doc"}));
  h::def_function(m, "camrig_pattern_frame_index", &camrig_pattern_frame_index,
                  h::doc({R"doc(camrig_pattern_frame_index(pattern, relative_path, case_insensitive)
--

The frame number the path carries, or None.

Parameters: pattern: the pattern, a str, not validated; relative_path: a relative path with "/" separators,
a str; case_insensitive: a bool, True letting ASCII letters match either case.
Returns: int, the digits the frame field takes (leading zeros allowed); None when the pattern has no frame
field, the path does not match, or the number exceeds 2^64 - 1.
Raises: TypeError naming the argument for a value of the wrong type.)doc"}));
}

}  // namespace orvane_py::io
