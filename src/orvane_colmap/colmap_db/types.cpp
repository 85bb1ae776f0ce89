/*
 * Turns a database error into one line of text by putting a prefix chosen by its kind before the
 * stored detail, which is left unchanged.
 */
#include "orvane_colmap/colmap_db/types.hpp"

namespace orvane_colmap::colmap_db {

std::string ColmapDbError::message() const {
  switch (kind) {
    case Kind::Sqlite:
      return "SQLite error: " + text;
    case Kind::Io:
      return "I/O error: " + text;
    case Kind::UnknownModelName:
      return "Unknown camera model name: " + text;
    case Kind::InvalidData:
      return "Invalid data: " + text;
    case Kind::InvalidPairIds:
      return "Invalid image IDs for pair encoding: " + text;
  }
  return {};
}

}  // namespace orvane_colmap::colmap_db
