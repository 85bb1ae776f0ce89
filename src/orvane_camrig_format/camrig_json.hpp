/*
 * Ties the rig's three JSON records to their structs: each JsonRecord specialisation lists its
 * keys with the members they fill, and the shared JSON code works from that list.
 */
#pragma once

// The JSON forms of the rig's records: keys in declaration order, every key required.

#include <tuple>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

template <>
struct orvane_archive_io::JsonRecord<orvane_camrig_format::CamRigMetadata> {
  using T = orvane_camrig_format::CamRigMetadata;
  // This name shows up in error sentences, as in "expected struct CamRigMetadata".
  static constexpr std::string_view name = "CamRigMetadata";
  // The order here is the order in the written text, so moving a field changes the stored bytes
  // and with them the metadata digest.
  static constexpr auto fields = std::tuple{
      json_field("version", &T::version),           json_field("name", &T::name),
      json_field("sensor_count", &T::sensor_count), json_field("camera_count", &T::camera_count),
      json_field("rig_type", &T::rig_type),         json_field("rig_attributes", &T::rig_attributes)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_camrig_format::CamRigCamera> {
  using T = orvane_camrig_format::CamRigCamera;
  static constexpr std::string_view name = "CamRigCamera";
  static constexpr auto fields =
      std::tuple{json_field("model", &T::model), json_field("width", &T::width),
                 json_field("height", &T::height), json_field("parameters", &T::parameters)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_camrig_format::CamRigContentHash> {
  using T = orvane_camrig_format::CamRigContentHash;
  static constexpr std::string_view name = "CamRigContentHash";
  // Both digests are kept as hexadecimal text. The first covers the metadata entry, the second the
  // stored payloads of the entries before the hash entry.
  static constexpr auto fields = std::tuple{json_field("metadata_xxh128", &T::metadata_xxh128),
                                            json_field("content_xxh128", &T::content_xxh128)};
};
