// The strict JSON reader and every record the formats parse, on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_camrig_format/camrig_json.hpp"
#include "orvane_sift_format/sift_layout.hpp"
#include "orvane_zuvo_format/zuvo_read_common.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace aio = orvane_archive_io;

// Drops the parse result, so text that T refuses is an ordinary outcome here; a run fails only if
// parsing itself crashes or stops the process.
template <class T>
void parse_as(std::span<const std::uint8_t> payload) {
  (void)aio::parse_json_payload<T>(payload);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  // Text the reader refuses skips the round trip but still goes to the record parsers below.
  if (auto value = aio::parse_json_value(aio::as_text(payload))) {
    // What was read writes back as text that reads to the same value.
    auto again = aio::parse_json_value(aio::to_json_text(*value));
    // `!again` comes first because `*again` may be read only when the second parse succeeded; the
    // trap covers both written text that is refused and a value that changed.
    if (!again || !(*again == *value)) __builtin_trap();
  }
  (void)orvane_zuvo_format::read_common::parse_section_document(payload);
  // The typed parses take the raw payload whatever the reader above made of it, so they meet
  // malformed text too.
  parse_as<std::vector<std::string>>(payload);
  parse_as<orvane_zuvo_format::ZuvoMetadata>(payload);
  parse_as<orvane_zuvo_format::ContentHash>(payload);
  parse_as<std::vector<orvane_zuvo_format::ZuvoCamera>>(payload);
  parse_as<orvane_zuvo_format::DepthStatistics>(payload);
  parse_as<orvane_zuvo_format::RigsMetadata>(payload);
  parse_as<orvane_zuvo_format::FramesMetadata>(payload);
  parse_as<orvane_sift_format::SiftMetadata>(payload);
  parse_as<orvane_sift_format::FeatureToolMetadata>(payload);
  parse_as<orvane_sift_format::SiftContentHash>(payload);
  parse_as<orvane_camrig_format::CamRigMetadata>(payload);
  parse_as<std::vector<orvane_camrig_format::CamRigCamera>>(payload);
  return 0;
}
