#pragma once

// The tracks Track View builds for selected points that are not on the bench: a small cache, newest
// first, that the live evaluation reads like bench items. Window thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::bench::live {

// How far one subject's reading has got; the sentence goes with Unevaluable and Failed.
struct Evaluation {
  enum class State { Settled, Pending, Unevaluable, Failed };
  State state = State::Pending;
  std::string sentence;

  static Evaluation settled() { return {State::Settled, {}}; }
  static Evaluation pending() { return {State::Pending, {}}; }
  static Evaluation unevaluable(std::string s) { return {State::Unevaluable, std::move(s)}; }
  static Evaluation failed(std::string s) { return {State::Failed, std::move(s)}; }
  bool operator==(const Evaluation&) const = default;
};

}  // namespace vyo_explorer::bench::live

namespace vyo_explorer::bench::viewed {

// Which reconstruction content a viewed track was built from: a bench step keeps the serial, any edit
// of the reconstruction makes a new one.
struct ViewedKey {
  document::VersionSerial recon_serial;
  scene::ReconId recon;
  std::uint32_t point = 0;
  bool operator==(const ViewedKey&) const = default;
};

struct ViewedTrack {
  live::Evaluation status;
  std::string label;
  orvane_core::bench::SharedTrack track;
  ViewedKey key;
};

struct ViewedTracks {
  static constexpr std::size_t CAPACITY = 8;

  // The key of the viewed point whose entry this UI pass refreshed.
  std::optional<ViewedKey> current;
  // Most recently shown first.
  std::vector<ViewedTrack> entries;
  // Whether the Track View tab was drawn in this UI pass.
  bool shown = false;

  // Before the docked panels draw: only drawing Track View says again what is viewed.
  void begin_pass() {
    current.reset();
    shown = false;
  }
  void forget_node(scene::ReconId recon);
  ViewedTrack* find(const ViewedKey& key);
  const ViewedTrack* find(const ViewedKey& key) const;
  // The entry holding exactly this shared track.
  ViewedTrack* holding(const orvane_core::bench::SharedTrack& track);
  const ViewedTrack* holding(const orvane_core::bench::SharedTrack& track) const;
  // Moves the entry with `key` to the front; false when there is none.
  bool bring_forward(const ViewedKey& key);
  // Puts a new entry in front, dropping the oldest beyond the capacity.
  void insert(ViewedTrack entry);
};

// Every bar that differs from its default, e.g. "min ZNCC 80%, max shift 4.0 px"; empty at the defaults.
std::string bars_phrase(const orvane_core::bench::Thresholds& bars);

}  // namespace vyo_explorer::bench::viewed
