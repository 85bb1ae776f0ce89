#pragma once

// Keeping bench readings current without being asked: one evaluation at a time on a detached thread of
// its own, its answer travelling back over a channel the frame loop polls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_progress/progress.hpp"
#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/document/history.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/view_sources.hpp"
#include "vyo_explorer/bench/viewed.hpp"

namespace vyo_explorer::bench::live {

struct ItemSubject {
  scene::ReconId recon;
  orvane_core::bench::ItemId item = 0;
  bool operator==(const ItemSubject&) const = default;
};
struct PointSubject {
  scene::ReconId recon;
  std::uint32_t point = 0;
  bool operator==(const PointSubject&) const = default;
};
using Subject = std::variant<ItemSubject, PointSubject>;

// What one reading was computed from. Valid while the subject holds the very same shared track and the
// node's reconstruction content is the same: contents are never compared.
struct Inputs {
  Subject subject;
  orvane_core::bench::SharedTrack track;
  document::VersionSerial recon_serial;

  static bool same(const Inputs& a, const Inputs& b) {
    return a.subject == b.subject && a.track == b.track && a.recon_serial == b.recon_serial;
  }
};

struct Measured {
  struct Cancelled {};
  std::variant<std::unique_ptr<orvane_core::bench::EditableTrack>, Cancelled, std::string> value;
};

using Job = std::move_only_function<Measured(const orvane_progress::Progress&)>;

// The one-answer channel between an evaluation thread and the frame loop.
struct Channel {
  std::mutex mutex;
  std::optional<Measured> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};
class Receiver {
 public:
  enum class Polled { Got, Empty, Disconnected };
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();
  Polled try_receive(Measured& out);

 private:
  std::shared_ptr<Channel> channel_;
};
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender();
  // False when the receiver is gone; the answer is then dropped.
  bool send(Measured answer);

 private:
  std::shared_ptr<Channel> channel_;
};

inline constexpr std::string_view THREAD_NAME = "vyo-explorer bench evaluation";

// The thread's whole life: a progress handle over the run's flag, the job, the answer, the wake-up.
void evaluation_thread_body(Sender sender, std::shared_ptr<std::atomic<bool>> cancel, Job job,
                            background::RepaintRequest waker);

struct Running {
  Receiver receiver;
  Inputs inputs;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// A bench item's last finished reading: its inputs, and the failure sentence when it failed.
struct SettledEntry {
  Inputs inputs;
  std::optional<std::string> failure;
  std::uint64_t seen = 0;  // the forgetting pass that last found its item on a bench
};

}  // namespace vyo_explorer::bench::live

namespace vyo_explorer::bench {

// One reading of `track` over the photographs of `sources`, packaged for the evaluation thread; the
// failure sentences name the track by `label`.
live::Job evaluate_job(std::string label, orvane_core::reconstruction::EditedReconstruction edited,
                 orvane_core::bench::EditableTrack track, state::edits::ViewSources sources);

}  // namespace vyo_explorer::bench

namespace vyo_explorer::state {

// A reading's thread, and whether its body has returned.
struct EvaluationThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Evaluations {
  std::optional<bench::live::Running> running;
  std::map<std::pair<scene::ReconId, orvane_core::bench::ItemId>, bench::live::SettledEntry> settled;
  std::uint64_t forgetting_pass = 0;
  // Readings still to be joined, the one running and those told to stop: none outlives the state, since
  // one still running while the process exits reads what its exit has already torn down.
  std::vector<EvaluationThread> threads;

  Evaluations() = default;
  Evaluations(Evaluations&&) = default;
  Evaluations& operator=(Evaluations&&) = delete;
  ~Evaluations();
  // Joins the readings whose bodies have returned.
  void reap();
};

}  // namespace vyo_explorer::state
