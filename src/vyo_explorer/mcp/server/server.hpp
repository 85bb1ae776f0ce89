#pragma once

// The MCP endpoint: a local HTTP server on 127.0.0.1 whose every connection is served, without
// blocking, by one named thread, and the handler `Viewer` that carries each tool call to the window
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/mcp/server/queue.hpp"
#include "vyo_explorer/mcp/server/run_error.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::mcp::server {

// The longest a call waits for the window, and the number its timeout sentence names.
inline constexpr int WAIT_SECONDS = 10;
// The largest request body served.
inline constexpr std::size_t BODY_LIMIT = 4 * 1024 * 1024;
// Connections held open at once. At the cap a new one takes the place of one let go (see PACE_FLOOR);
// only when every one waits on the window or is being answered is it answered 503.
inline constexpr std::size_t MAX_CONNECTIONS = 1024;
// A request keeps up while it arrives at PACE_FLOOR bytes a second or faster, with at most
// PACE_GRACE_SECONDS of credit for bytes sent ahead; a connection opened, and a request begun, start with
// that credit. At the cap, one that falls behind goes before any connection idle between requests, and
// one that keeps up is never let go while one behind it, idle past IDLE_HOLD_SECONDS or waiting for room
// can be.
inline constexpr std::size_t PACE_FLOOR = 1024;
inline constexpr int PACE_GRACE_SECONDS = 2;
// A connection idle between requests goes before one that keeps up only once it has been idle this long:
// longer than common clients keep an idle connection of their own (Node's fetch 4 s, httpx 5 s), so
// that the one let go is not one its client is about to reuse, even when that client was held up.
inline constexpr int IDLE_HOLD_SECONDS = 6;
// The bytes that every connection's request buffer, body and unsent answer hold, together with the
// bodies of the calls the window has not yet answered or dropped. A request waits for room past it, at
// most ROOM_SECONDS, and is then answered 503.
inline constexpr std::size_t REQUEST_MEMORY = 32 * 1024 * 1024;
inline constexpr int ROOM_SECONDS = 10;
// Connections the kernel holds for the server thread to accept (the system may cap it lower).
inline constexpr int LISTEN_BACKLOG = 1024;
// A request's head must arrive within this many seconds of the connection being ready for it (opened,
// or its previous answer written); its body within BODY_SECONDS of its head; an answer must be taken
// by the client within WRITE_SECONDS.
inline constexpr int HEADER_SECONDS = 10;
inline constexpr int BODY_SECONDS = 30;
inline constexpr int WRITE_SECONDS = 30;
// Thread names are cut to 15 bytes by the kernel.
inline constexpr const char* THREAD_NAME = "vyo-explorer-mc";

// The set-once cell of the window event loop's proxy: a callable that posts one wake-up and says
// whether it could (false once the loop has ended).
class ProxyHolder {
 public:
  // Fills the cell; false when it was already filled.
  bool set(std::function<bool()> post);
  bool filled() const { return ready_.load(std::memory_order_acquire); }
  // Posts a wake-up; nothing while empty. False when empty or when the post failed.
  bool post() const;

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::function<bool()> post_;
};

// Rouses the window thread; safe from any thread.
using Wake = std::shared_ptr<const std::function<void()>>;
Wake wake_function(std::shared_ptr<ProxyHolder> holder);

// The handler: every copy feeds the same queue, wakes the same window, reads the same busy record.
struct Viewer {
  RequestSender requests;
  Wake wake;
  std::shared_ptr<background::BusyRecord> busy;
  // How long a call waits; shorter only in tests.
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(WAIT_SECONDS);
};

struct ServeError {
  enum class Kind : std::uint8_t { Bind, Start };
  Kind kind = Kind::Start;
  std::uint16_t port = 0;  // the port asked for (bind failures)
  std::string error;       // the system error's text

  RunError run_error() const;
};

// A POST route beside "/mcp" (benchmarks): it passes the same checks, and its answer is sent as JSON.
struct Route {
  std::string path;
  std::function<std::string(std::string_view body)> answer;
};
using Mount = std::vector<Route>;

// Binds 127.0.0.1:`port` (0: an ephemeral one), starts the server thread and returns the bound port
// once that thread serves.
std::expected<std::uint16_t, ServeError> serve(
    std::uint16_t port, RequestSender requests, std::shared_ptr<background::BusyRecord> busy, Wake wake,
    std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(WAIT_SECONDS), const Mount& mount = {});

// Brings the endpoint up when a port was asked for: sets the MCP record and logs the listening row as
// the viewer. Nothing (and no thread) without a port. The endpoint line waits for the window.
std::expected<std::optional<RequestReceiver>, RunError> start_mcp(
    state::AppState& state, std::optional<std::uint16_t> port, std::shared_ptr<ProxyHolder> holder,
    std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(WAIT_SECONDS), const Mount& mount = {});

// Prints the endpoint line on `out`: what a client waits for before it connects, so it is printed
// once the window exists and the endpoint serves.
void print_endpoint_line(std::FILE* out, std::uint16_t port);

// Window side, once per frame: when the server has stopped, clears the MCP record and logs the
// failure as the viewer. True when it did.
bool note_server_stopped(state::AppState& state, RequestReceiver& receiver);

}  // namespace vyo_explorer::mcp::server
