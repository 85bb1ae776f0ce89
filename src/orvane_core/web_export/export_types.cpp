/*
 * Turns the kind and text of a failed export into one sentence, adding a quoted name or a prefix
 * where the kind calls for it.
 */
#include "orvane_core/web_export/export_types.hpp"

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"

namespace orvane_core::web_export {

std::string WebExportError::message() const {
  switch (kind) {
    case Kind::StartImageNotFound:
      return fmt::format("--start-image {} names no image of the reconstruction", orvane_archive_io::debug_quoted(text));
    case Kind::InvalidOption:
      return text;
    case Kind::Encode:
      return fmt::format("could not encode an atlas page: {}", text);
    case Kind::Io:
      return fmt::format("could not write the export: {}", text);
    // The cancelled() factory leaves text empty, so the wording comes from here.
    case Kind::Cancelled:
      return "cancelled";
  }
  return text;
}

}  // namespace orvane_core::web_export
