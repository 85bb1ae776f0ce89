// image_dimensions and write_web_export: an image's size from its header, and the data files of the
// web viewer written from a reconstruction.

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/web_export/export.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace we = orvane_core::web_export;

namespace {

// Keeps the interpreter lock during the read, unlike write_web_export. The error is already a
// sentence and is raised unchanged as an OSError.
py::object image_dimensions(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("image_dimensions()", {h::req("path")}, args, kwargs);
  const std::filesystem::path path = path_arg(a, 0);
  const auto size = orvane_core::camera::codecs::image_dimensions(path);
  if (!size) h::raise(PyExc_OSError, size.error());
  return py::make_tuple(size->width, size->height);
}

// Positions in the argument list that write_web_export binds, from kRecon = 0 and kOutDir = 1 to
// kGenerator = 9. The order must match that list exactly: inserting an argument in only one of the
// two would make every later index read its neighbour.
enum WebArg { kRecon, kOutDir, kPatches, kThumbnails, kPatchSize, kQuality, kMaxPoints, kStart, kSource, kGenerator };

// Builds Python objects and so needs the interpreter lock. Dictionaries keep insertion order and
// the docstring promises the keys in order, so moving a line here changes what callers see.
py::dict report_to_py(const we::WebExportReport& r) {
  py::dict d;
  py::list files;
  // A list of pairs instead of a dictionary keeps the report's own file order and would keep a
  // repeated name as well.
  for (const auto& [name, size] : r.files) files.append(py::make_tuple(name, size));
  d["files"] = files;
  d["points"] = r.points;
  d["points_at_infinity"] = r.points_at_infinity;
  d["points_left_out"] = r.points_left_out;
  d["patches"] = r.patches;
  d["patch_size"] = r.patch_size;
  d["patch_bitmaps_rendered"] = r.patch_bitmaps_rendered;
  d["cameras"] = r.cameras;
  py::dict thumbs;
  thumbs["file"] = r.thumbnails.file;
  thumbs["sift"] = r.thumbnails.sift;
  thumbs["photographs"] = r.thumbnails.photographs;
  thumbs["placeholders"] = r.thumbnails.placeholders;
  d["thumbnails"] = thumbs;
  d["decoded_atlas_bytes"] = r.decoded_atlas_bytes;
  py::list warnings;
  for (const auto& w : r.warnings) warnings.append(w);
  d["warnings"] = warnings;
  return d;
}

// Converts every argument to a native value, runs the export with the interpreter lock released,
// then turns its error into the matching Python exception or its report into a dictionary. All
// conversions come before the export, so a bad argument leaves the output folder untouched.
py::object write_web_export(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_web_export()",
                        {h::req("recon"), h::req("out_dir"), h::kw_opt("patches"), h::kw_opt("thumbnails"),
                         h::kw_opt("patch_size"), h::kw_opt("jpeg_quality"), h::kw_opt("max_points"),
                         h::kw_opt("start_image"), h::kw_opt("source_name"), h::kw_opt("generator")},
                        args, kwargs);
  // The return type is spelled out because a lambda without it would return the reconstruction by
  // value; the borrow taken further down must be on the caller's own object, not on a copy.
  const auto& recon = argument("recon", [&]() -> const reconstruction::PyZuvoReconstruction& {
    return h::instance<reconstruction::PyZuvoReconstruction>(a[kRecon], "ZuvoReconstruction");
  });
  const std::filesystem::path out_dir = path_arg(a, kOutDir);
  // Starts from the option defaults, and each field is overwritten only if its argument was given.
  // The defaults shown in the docstring are therefore those of WebExportOptions and have to be
  // kept in step by hand.
  we::WebExportOptions o;
  if (a.given(kPatches)) o.patches = bool_arg(a, kPatches);
  if (a.given(kThumbnails)) o.thumbnails = bool_arg(a, kThumbnails);
  if (a.given(kPatchSize)) o.patch_size = io_arg(a, kPatchSize, [](py::handle v) { return h::to_u64(v); });
  if (a.given(kQuality)) {
    // Within a byte the export gives its own sentence for 0 and 101 to 255; past it the conversion does.
    o.jpeg_quality = io_arg(a, kQuality, [](py::handle v) {
      // Accepts anything with `__index__`, such as a numpy integer, and refuses a float with
      // TypeError. The call returns a new reference, which reinterpret_steal takes over without
      // counting it again.
      const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
      // A null result means that Python has an error pending; error_already_set picks it up and
      // carries it through the C++ frames.
      if (!index) throw py::error_already_set();
      int overflow = 0;
      // A value too large for long long gives -1 and sets `overflow` without raising. So -1 alone
      // is ambiguous: the input -1 gives q = -1 with overflow 0 and no pending error, while 2**70
      // gives q = -1 with overflow 1.
      const long long q = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      if (q == -1 && PyErr_Occurred()) throw py::error_already_set();
      // Keeps the cast below exact: without this test 256 would wrap to 0 and 300 to 44, a valid
      // quality nobody asked for. The number is printed from the Python object because q does not
      // hold it after an overflow.
      if (overflow != 0 || q < 0 || q > 255)
        h::raise(PyExc_OverflowError, fmt::format("argument 'jpeg_quality': JPEG quality must be 1 to 100, got {}",
                                                  py::str(index).cast<std::string>()));
      return static_cast<std::uint8_t>(q);
    });
  }
  if (a.given(kMaxPoints)) o.max_points = io_arg(a, kMaxPoints, [](py::handle v) { return h::to_u64(v); });
  if (a.given(kStart)) o.start_image = str_arg(a, kStart);
  if (a.given(kSource)) o.source_name = str_arg(a, kSource);
  if (a.given(kGenerator)) o.generator = str_arg(a, kGenerator);
  // Held until the function returns. While the interpreter lock is released other Python threads
  // can run, and this borrow marks the reconstruction as being read for that whole time.
  h::BorrowFlag::Shared read(recon.borrow);
  // Uses only native values and references to them. `recon` is a reference into the Python object,
  // which the bound arguments refer to for the length of the call.
  const auto report = h::without_gil(
      [&] { return we::write_web_export(recon.value, out_dir, o, orvane_progress::Progress::none()); });
  if (!report) {
    const we::WebExportError& e = report.error();
    // The system error code chooses the exception type, so callers can catch a specific kind such
    // as FileNotFoundError instead of a plain OSError.
    if (e.kind == we::WebExportError::Kind::Io) h::raise(h::os_error_type(e.os_code), e.message());
    // The core's sentence names the command-line flag; from Python the argument is start_image.
    if (e.kind == we::WebExportError::Kind::StartImageNotFound)
      h::raise_value_error(
          fmt::format("start_image {} names no image of the reconstruction", orvane_archive_io::debug_quoted(e.text)));
    // Every kind not handled above ends as a ValueError with the export's own sentence. None of
    // the raises in this block may return, since the report is dereferenced right after it.
    h::raise_value_error(e.message());
  }
  return report_to_py(*report);
}

}  // namespace

// Kept apart from register_web_export, so the two functions are added to the module at different
// points of the registration sequence.
void register_image_dimensions(py::module_& m) {
  h::def_function(m, "image_dimensions", &image_dimensions, h::doc({R"doc(image_dimensions(path)
--

Reads the width and height of an image file from its header alone, decoding no pixels.

Parameters: path: the image file, a str or path-like; its extension (any case) picks the format: JPEG, PNG,
TIFF, WebP, OpenEXR, GIF, BMP, ICO, TGA, PNM (PBM, PGM, PPM, PAM), DDS, HDR, Farbfeld or QOI.
Returns: tuple (width, height) of int, as stored: EXIF orientation is not applied.
Raises: OSError with the reader's text for a missing file, an extension that names no supported format or a
header that does not read.)doc"}));
}

void register_web_export(py::module_& m) {
  // The signature line is written by hand: names, order and the `*` must follow the bound argument
  // list, where the first two are required and the others are keyword-only options.
  h::def_function(m, "write_web_export", &write_web_export, h::doc({R"doc(write_web_export(recon, out_dir, *, patches=True, thumbnails=True, patch_size=None, jpeg_quality=85, max_points=None, start_image=None, source_name=None, generator=None)
--

Writes the data files of the web viewer for a reconstruction: scene.json and the JPEG atlas pages.

Parameters: recon: a ZuvoReconstruction, read only; out_dir: the directory, a str or path-like, made with its
parents when missing; patches (default True): write the patch atlas, else every point is a splat;
thumbnails (default True): write the thumbnail atlas, else frusta are wireframes; patch_size (default None):
the edge of a patch tile in texels, None the edge of the point bitmaps; jpeg_quality (default 85): 1 to 100;
max_points (default None): keep only this many points, those with the most observations; start_image
(default None): the image whose camera the page opens through; source_name (default None): the file name
scene.json records as its source; generator (default None): what scene.json records as its writer, None
"orvane-core 0.3.0".
Returns: dict with keys, in order:
  "files": list of tuple — (name, byte count) of every file written, scene.json first
  "points": int — points written
  "points_at_infinity": int — written points at infinity
  "points_left_out": int — points cut by max_points
  "patches": int — written points with a tile in the patch atlas
  "patch_size": int — the edge of a patch tile, 0 without a patch atlas
  "patch_bitmaps_rendered": bool — whether the point bitmaps were rendered from the photographs
  "cameras": int — camera entries, one per image
  "thumbnails": dict — thumbnail rows by origin:
    "file": int — stored in the reconstruction
    "sift": int — from .sift files
    "photographs": int — shrunk from the photographs
    "placeholders": int — grey squares
  "decoded_atlas_bytes": int — width × height × 4 summed over the atlas pages
  "warnings": list of str — sentences for the user: "no patch atlas was written: <why>" when patches was
    asked for and none could be made (no point patches, no bitmaps and nothing to render them from, no point
    that qualifies); "no thumbnail atlas was written: ..." when thumbnails was asked for and every image
    would be a grey square; "skipped a photograph: <the decoder's sentence, naming the file>" for each
    photograph that could not be decoded (damaged, or a header declaring more than 268435456 pixels or more
    than its data can hold); and the GPU memory warning for atlases over 256 MB
The files are written into a new folder beside out_dir, which then trades places with it in one atomic
rename; the other files of out_dir come along as hard links, so a kill at any moment leaves the old export
or the new one whole; when out_dir is the working directory (or holds it), the process is moved into the
new folder by the same path. Atlas pages of an earlier, larger export are not carried over. Exactly these
folders cannot trade places and get their files renamed in one by one, scene.json last, so that a kill may
leave some new pages beside the old scene.json: a mount point or a folder holding one; a folder holding a
fifo, socket or device file; a folder with extended attributes (ACLs, security labels); a folder or parent
the process cannot write; a folder owned by another user or holding files the process may not hard-link;
and a folder on a file system without renameat2's exchange. The interpreter lock is released meanwhile.
Raises: ValueError with the export's sentence for a quality outside 1 to 100, a patch size of 0, a
start_image that names no image ("start_image \"name\" names no image of the reconstruction"), a camera
an image is taken through with a parameter that is not finite or a focal length not above 0 ("camera <i>
(<model>) has <parameter> = <value>; a focal length must be a finite number greater than 0", or "...; a
camera parameter must be a finite number", or for one whose pixels overflow "...; with it the camera's pixels do not map to finite rays and back"),
before anything is written, a patch tile
too big for a page or an atlas of more than 256 patch pages, and a page that could not be encoded; OSError
"could not write the export: <path>: <reason>" naming the file or folder for a failed write, which leaves
the directory as it was; TypeError naming recon for an object that is not a ZuvoReconstruction; OverflowError for a
jpeg_quality below 0 or above 255 ("argument 'jpeg_quality': JPEG quality must be 1 to 100, got -1") or a
negative patch_size or max_points; FileNotFoundError "could not write the export: the output folder path is
empty" for an out_dir of "".)doc"}));
}

}  // namespace orvane_py::io
