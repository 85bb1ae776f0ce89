#include "vyo_explorer/mcp/server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "vyo_explorer/mcp/server/handling.hpp"
#include "vyo_explorer/mcp/server/http.hpp"
#include "vyo_explorer/mcp/server/peer.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::server {

bool ProxyHolder::set(std::function<bool()> post) {
  bool stored = false;
  std::call_once(once_, [&] {
    post_ = std::move(post);
    ready_.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

bool ProxyHolder::post() const {
  if (!ready_.load(std::memory_order_acquire)) return false;
  return post_();
}

Wake wake_function(std::shared_ptr<ProxyHolder> holder) {
  // A failed post means the loop has ended; there is no one left to wake.
  return std::make_shared<const std::function<void()>>([holder = std::move(holder)] { (void)holder->post(); });
}

RunError ServeError::run_error() const {
  if (kind == Kind::Bind) {
    return RunError{fmt::format("could not bind the MCP endpoint on 127.0.0.1:{}: {}\nAnother viewer may already have "
                                "that port. Use --mcp <other port>, or --mcp 0 for an ephemeral one.",
                                port, error),
                    1};
  }
  return RunError{fmt::format("could not start the MCP server: {}", error), 1};
}

namespace {

using Clock = std::chrono::steady_clock;

void name_this_thread() { pthread_setname_np(pthread_self(), THREAD_NAME); }

// The host part of a Host header: "[::1]" keeps its brackets.
std::string_view host_part(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool host_allowed(std::string_view host) {
  const std::string_view part = host_part(host);
  return part == "localhost" || part == "127.0.0.1" || part == "[::1]";
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  for (const char* base : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (origin == fmt::format("{}{}", base, port)) return true;
  }
  return false;
}

// How long a refused connection is read past (and what it sends thrown away) before it is closed, so
// that the client reads the refusal instead of a reset.
constexpr auto LINGER = std::chrono::seconds(1);
// Deadlines are looked at this often.
constexpr auto SWEEP = std::chrono::milliseconds(50);
constexpr std::size_t READ_CHUNK = 64 * 1024;
// A head is read in small pieces, so that a connection waiting for room for its body holds little of it.
constexpr std::size_t HEAD_CHUNK = 4096;
// A request this small may use the last of the memory; larger bodies leave RESERVE of it for them.
constexpr std::size_t SMALL_REQUEST = 64 * 1024;
constexpr std::size_t RESERVE = 4 * 1024 * 1024;
// Freed request memory is given back to the system once this much has gone, or a second after the last
// of less went, at most once a second; and once more a little later, for what the other threads let go of
// the calls' commands and answers after them.
constexpr std::size_t TRIM_AFTER = 4 * 1024 * 1024;
constexpr auto TRIM_AGAIN = std::chrono::seconds(2);
// Reads of one connection before the others get their turn.
constexpr int READS_PER_TURN = 4;
constexpr int ACCEPTS_PER_TURN = 128;
constexpr std::uint64_t LISTENER = 0;
constexpr std::uint64_t INBOX = 1;
constexpr auto PACE_GRACE = std::chrono::seconds(PACE_GRACE_SECONDS);
constexpr auto IDLE_HOLD = std::chrono::seconds(IDLE_HOLD_SECONDS);
// The kinds of place a connection holds. Those answered and closing go first; then a request that fell
// behind the pace floor; then one idle between requests past the hold, longest idle first; then one
// waiting for room; then a request that keeps up, the one nearest to falling behind first; and last one
// idle within the hold (see place_to_free). Arriving requests are
// filed by when they fall behind, so the first of them tells whether any has.
enum : int { ANSWERED, ARRIVING, IDLE, PAUSED };

// Calls the window has settled, by connection, the request memory their commands held, and the event
// that tells the server thread.
struct Inbox {
  std::mutex mutex;
  std::vector<std::uint64_t> ready;
  std::size_t freed = 0;
  int event_fd = -1;

  void post(std::uint64_t serial, std::size_t room) {
    {
      std::lock_guard lock(mutex);
      ready.push_back(serial);
      freed += room;
    }
    const std::uint64_t one = 1;
    (void)!::write(event_fd, &one, sizeof one);
  }
  bool pending() {
    std::lock_guard lock(mutex);
    return !ready.empty();
  }
  std::pair<std::vector<std::uint64_t>, std::size_t> take() {
    std::uint64_t count = 0;
    (void)!::read(event_fd, &count, sizeof count);
    std::lock_guard lock(mutex);
    return {std::exchange(ready, {}), std::exchange(freed, 0)};
  }
};

struct Connection {
  enum class Phase : std::uint8_t { Reading, Waiting, Writing, Lingering, Closed };
  int fd = -1;
  std::uint64_t serial = 0;
  RequestReader reader{BODY_LIMIT};
  Phase phase = Phase::Reading;
  Clock::time_point deadline;  // of the phase: head or body read, write, linger
  bool head_read = false;
  bool close_after = false;
  PagedString out;
  std::size_t sent = 0;
  std::uint32_t events = 0;
  std::optional<ReplyReceiver> call;
  Json call_id;
  Clock::time_point call_deadline;
  Clock::time_point ready_since;  // opened, or its last answer written
  Clock::time_point head_began;   // the first byte of the request being read
  bool paused = false;            // waiting for room in the request memory
  bool answered = false;          // has had an answer written
  bool probed = false;            // read once more before being let go for a new connection
  // When the request being read falls behind the pace floor, unless more of it arrives first.
  Clock::time_point due;
  std::size_t held = 0;           // its share of the request memory
  // Its entries in the orders in which connections are let go: for a new connection at the cap, and
  // for room in the request memory.
  std::optional<std::tuple<int, Clock::time_point, std::uint64_t>> place;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> head;
};

// A request the head refuses: status, sentence, extra header lines.
struct HeadRefusal {
  int status;
  std::string text;
  std::string_view extra;
};

class Loop {
 public:
  Loop(int listen_fd, int epoll_fd, std::shared_ptr<Inbox> inbox, Viewer prototype, Mount mount, std::uint16_t port)
      : listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        inbox_(std::move(inbox)),
        viewer_(std::move(prototype)),
        mount_(std::move(mount)),
        port_(port),
        own_uid_(::getuid()),
        reserve_fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

  // Serves until the system fails the wait; false then.
  bool run() {
    std::array<epoll_event, 256> events;
    Clock::time_point last_sweep = Clock::now();
    for (;;) {
      // With no connection left, the loop still wakes to give back what the last ones freed.
      const bool rest = conns_.empty() && released_ == 0 && !trim_again_;
      const int timeout = !runnable_.empty() ? 0 : rest ? -1 : static_cast<int>(SWEEP.count());
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) return false;
      // Answers from the window first: their callers have waited longest.
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<std::size_t>(i)].data.u64 == INBOX) take_settled();
      }
      for (int i = 0; i < n; ++i) {
        // And again every few connections, so that a reply never waits for a whole turn of them.
        if (i % 16 == 15 && inbox_->pending()) take_settled();
        const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
        if (key == LISTENER) {
          accept_some();
        } else if (Connection* c = find(key)) {
          on_event(*c, events[static_cast<std::size_t>(i)].events);
        }
      }
      if (room_freed_) resume_paused();
      // One request each for connections with pipelined requests waiting, then the others again.
      for (std::uint64_t serial : std::exchange(runnable_, {}))
        if (Connection* c = find(serial)) process(*c);
      const Clock::time_point now = Clock::now();
      if (now - last_sweep >= SWEEP) {
        last_sweep = now;
        sweep(now);
      }
      for (std::uint64_t serial : std::exchange(closed_, {})) conns_.erase(serial);
    }
  }

 private:
  Connection* find(std::uint64_t serial) {
    auto it = conns_.find(serial);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  void watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.serial;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &e);
    c.events = events;
  }

  // The socket goes at once; the record at the end of the turn, since callers up the stack still hold it.
  void close(Connection& c) {
    if (c.phase == Connection::Phase::Closed) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.phase = Connection::Phase::Closed;
    c.paused = false;
    c.call.reset();
    --open_;
    recount(c);
    closed_.push_back(c.serial);
  }

  // Brings the request memory up to date with what `c` holds now.
  void recount(Connection& c) {
    const std::size_t now = c.phase == Connection::Phase::Closed ? 0 : c.reader.held() + c.out.capacity();
    if (now < c.held) {
      released_ += c.held - now;
      last_release_ = Clock::now();
      room_freed_ = true;
    }
    held_ = held_ - c.held + now;
    c.held = now;
    reindex(c);
  }

  // Files `c` under the orders of letting go (see place_to_free). Room in the request memory is made
  // from heads still arriving, the one begun longest ago first.
  void reindex(Connection& c) {
    std::optional<std::tuple<int, Clock::time_point, std::uint64_t>> place;
    std::optional<std::pair<Clock::time_point, std::uint64_t>> head;
    if (c.phase == Connection::Phase::Lingering) {
      place.emplace(ANSWERED, c.ready_since, c.serial);
    } else if (c.phase == Connection::Phase::Reading) {
      // A connection opened is reading its first request, however little of it has come.
      const bool idle = c.answered && !c.reader.started();
      if (idle) place.emplace(IDLE, c.ready_since, c.serial);
      else place.emplace(c.paused ? PAUSED : ARRIVING, c.due, c.serial);
      if (c.reader.reading_head() && c.reader.started()) head.emplace(c.head_began, c.serial);
    }
    if (place != c.place) {
      if (c.place) places_.erase(*c.place);
      if (place) places_.insert(*place);
      c.place = place;
    }
    if (head != c.head) {
      if (c.head) heads_.erase(*c.head);
      if (head) heads_.insert(*head);
      c.head = head;
    }
  }

  // Lets go the head still arriving that began longest ago, when it began before `c`'s request did, and
  // so makes room; false when there is none.
  bool let_go_older_head(const Connection& c) {
    if (heads_.empty()) return false;
    const auto [began, serial] = *heads_.begin();
    if (serial == c.serial || began >= c.head_began) return false;
    Connection* oldest = find(serial);
    if (!oldest) return false;
    let_go(*oldest);
    return true;
  }

  // Room for `need` bytes for `c`, made by letting older heads go if need be.
  bool make_room(const Connection& c, std::size_t need) {
    while (!room_for(need)) {
      if (!let_go_older_head(c)) return false;
    }
    return true;
  }

  bool room_for(std::size_t need) const {
    const std::size_t keep = need > SMALL_REQUEST ? RESERVE : 0;
    return held_ + need + keep <= REQUEST_MEMORY;
  }

  void pause(Connection& c) {
    c.paused = true;
    watch(c, 0);
    reindex(c);
    paused_.push_back(c.serial);
    // Past the head, a body waits for room only so long.
    if (!c.reader.reading_head()) c.deadline = std::min(c.deadline, Clock::now() + std::chrono::seconds(ROOM_SECONDS));
  }

  // Takes room for the body and lets the client send it; false when there is none yet.
  bool begin_body(Connection& c) {
    // A length past the limit is refused by the reader at once, whatever room there is.
    if (c.reader.declared_too_large()) return true;
    const std::size_t need = c.reader.body_room();
    if (need > 0) {
      if (!make_room(c, need)) return false;
      c.reader.reserve_body();
      recount(c);
    }
    if (c.reader.request().expects_continue()) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // The client waited for this before it sends the body.
      c.due = std::max(c.due, Clock::now() + PACE_GRACE);
      reindex(c);
    }
    return true;
  }

  // Paused connections that now fit go on, in the order they paused.
  void resume_paused() {
    room_freed_ = false;
    std::deque<std::uint64_t> still;
    for (std::uint64_t serial : paused_) {
      Connection* c = find(serial);
      if (!c || !c->paused || c->phase != Connection::Phase::Reading) continue;
      if (c->reader.reading_head() ? !room_for(HEAD_CHUNK) : !begin_body(*c)) {
        still.push_back(serial);
        continue;
      }
      // A body's time runs from when it may be sent.
      if (!c->reader.reading_head()) c->deadline = Clock::now() + std::chrono::seconds(BODY_SECONDS);
      c->paused = false;
      // Nor is the wait for room held against its pace.
      c->due = Clock::now() + PACE_GRACE;
      reindex(*c);
      watch(*c, EPOLLIN);
      runnable_.push_back(serial);
    }
    paused_ = std::move(still);
  }

  // The connection whose place a new one takes (see the kinds of place); places_ is not empty.
  std::uint64_t place_to_free(Clock::time_point now) const {
    const auto first_of = [&](int kind) {
      auto it = places_.lower_bound({kind, Clock::time_point::min(), 0});
      return it != places_.end() && std::get<0>(*it) == kind ? std::optional(*it) : std::nullopt;
    };
    const auto& first = *places_.begin();
    if (std::get<0>(first) == ANSWERED) return std::get<2>(first);
    const auto arriving = first_of(ARRIVING);
    if (arriving && std::get<1>(*arriving) <= now) return std::get<2>(*arriving);
    // A client idle between calls for less than the hold is in the middle of its work: requests still
    // in their grace go before it, or a churn of new connections that each stall within their grace
    // would let it go again and again, and a client held up for a moment would send its next call into
    // the answer that let it go.
    const auto idle = first_of(IDLE);
    if (idle && std::get<1>(*idle) + IDLE_HOLD <= now) return std::get<2>(*idle);
    if (const auto paused = first_of(PAUSED)) return std::get<2>(*paused);
    if (arriving) return std::get<2>(*arriving);
    return idle ? std::get<2>(*idle) : std::get<2>(first);
  }

  // Credits `c` with `bytes` of its request just read: each buys 1/PACE_FLOOR s, up to the grace ahead.
  static void credit(Connection& c, std::size_t bytes, Clock::time_point now) {
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000ull / PACE_FLOOR)));
    c.due = std::min(c.due + bought, now + PACE_GRACE);
  }

  // Makes a place for a new connection by letting one go (see place_to_free); false when every connection
  // waits on the window or is being answered. What a connection has sent is read before it is judged:
  // a request that it completes is served, and it keeps its place.
  bool make_place() {
    constexpr int PROBES = 64;
    for (int probes = 0; probes < PROBES && !places_.empty(); ++probes) {
      Connection* c = find(place_to_free(Clock::now()));
      if (!c) return false;
      // Each byte read moves a request's place, so the last probe judges without reading: among many new
      // connections sending their first bytes the new one would otherwise be refused.
      if (c->phase == Connection::Phase::Reading && !c->paused && !c->probed && probes + 1 < PROBES) {
        c->probed = true;
        const auto before = c->place;
        read_some(*c);
        if (c->phase == Connection::Phase::Closed) return true;
        if (c->place != before) continue;
      }
      let_go(*c);
      return true;
    }
    return false;
  }

  // Closes `c` to make room. One still reading is told why, if the socket takes it at once; what it has
  // sent is read past first, so that the client reads the answer rather than a reset.
  void let_go(Connection& c) {
    if (c.phase == Connection::Phase::Reading) {
      static const PagedString answer = http_response(
          503, "text/plain", "Service Unavailable: the endpoint let this connection go to make room for a newer one.",
          true);
      drain(c.fd);
      (void)!::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(c.fd, SHUT_WR);
      drain(c.fd);
    }
    close(c);
  }

  // Reads past what the socket holds now, a few chunks at most.
  static void drain(int fd) {
    char sink[READ_CHUNK];
    for (int k = 0; k < READS_PER_TURN; ++k) {
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
    }
  }

  // For a connection that cannot be held: the answer if it fits the socket at once, what the client
  // already sent read past, and closed.
  static void refuse_at_once(int fd, int status, std::string_view text) {
    const PagedString answer = http_response(status, "text/plain", text, true);
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
  }

  void accept_some() {
    for (int k = 0; k < ACCEPTS_PER_TURN; ++k) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: a connection that can go makes room.
        if ((errno == EMFILE || errno == ENFILE) && make_place()) continue;
        if ((errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
          // Out of descriptors: the spare one makes room to tell the client, so the backlog drains.
          ::close(reserve_fd_);
          fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd >= 0) refuse_at_once(fd, 503, busy_sentence());
          reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          continue;
        }
        return;  // EAGAIN, or a connection that went away before it was taken
      }
      if (open_ >= MAX_CONNECTIONS && !make_place()) {
        refuse_at_once(fd, 503, busy_sentence());
        continue;
      }
      const int on = 1;
      // Head and body go out in one write, but a delayed ACK would still hold small answers back.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto owned = std::make_unique<Connection>();
      Connection& c = *owned;
      c.fd = fd;
      c.serial = next_serial_++;
      c.ready_since = Clock::now();
      conns_.emplace(c.serial, std::move(owned));
      ++open_;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = c.serial;
      c.events = EPOLLIN;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        conns_.erase(c.serial);
        --open_;
        continue;
      }
      c.deadline = Clock::now() + std::chrono::seconds(HEADER_SECONDS);
      c.due = Clock::now() + PACE_GRACE;
      reindex(c);
      // Another user's client is refused from the socket's owner, before anything it sent is read.
      if (peer_uid(ntohs(peer.sin_port), port_) != own_uid_) {
        respond(c, 403, "text/plain", "Forbidden: the client runs as another user", true);
        continue;
      }
      // What it sent with its opening is read now, before any later connection can take its place.
      read_some(c);
    }
  }

  static std::string busy_sentence() {
    return fmt::format("Service Unavailable: all {} connections the endpoint holds are busy with requests.",
                       MAX_CONNECTIONS);
  }

  static std::string no_room_sentence() {
    return fmt::format("Service Unavailable: the requests in flight already hold the endpoint's {} MiB; send it again "
                       "shortly.",
                       REQUEST_MEMORY / (1024 * 1024));
  }

  void on_event(Connection& c, std::uint32_t events) {
    switch (c.phase) {
      case Connection::Phase::Reading:
        if (c.paused) {
          if (events & (EPOLLERR | EPOLLHUP)) close(c);
          return;
        }
        read_some(c);
        return;
      case Connection::Phase::Writing:
        if (events & (EPOLLERR | EPOLLHUP)) return close(c);
        write_some(c);
        return;
      case Connection::Phase::Lingering: {
        char sink[READ_CHUNK];
        for (int k = 0; k < READS_PER_TURN; ++k) {
          const ssize_t got = ::recv(c.fd, sink, sizeof sink, 0);
          if (got > 0) continue;
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
          return close(c);
        }
        return;
      }
      case Connection::Phase::Closed:
        return;
      case Connection::Phase::Waiting:
        // A reset client is reported however little is watched: let it go, or the report repeats until
        // the window answers. The call still runs; its answer has no one to go to.
        if (events & (EPOLLERR | EPOLLHUP)) close(c);
        return;
    }
  }

  void read_some(Connection& c) {
    char chunk[READ_CHUNK];
    for (int k = 0; k < READS_PER_TURN && c.phase == Connection::Phase::Reading && !c.paused; ++k) {
      const bool head = c.reader.reading_head();
      // A head's first bytes are always read: a small request is served however many heads hold the
      // memory, and it takes the room it needs from heads begun before it.
      const bool first = !c.reader.started();
      if (head && !first && !make_room(c, HEAD_CHUNK)) return pause(c);
      const ssize_t got = ::recv(c.fd, chunk, head ? HEAD_CHUNK : sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (got <= 0) return close(c);  // the client went away, or the socket failed
      const Clock::time_point now = Clock::now();
      if (first) {
        c.head_began = now;
        // A kept-alive connection begins its next request now; a new one began at its opening.
        if (c.answered) c.due = now + PACE_GRACE;
      }
      credit(c, static_cast<std::size_t>(got), now);
      c.reader.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
      recount(c);
      if (first) make_room(c, 0);
      if (!process(c)) return;
    }
  }

  // Reads what the connection has buffered as far as it goes; false when the connection was closed.
  bool process(Connection& c) {
    while (c.phase == Connection::Phase::Reading && !c.paused) {
      const RequestReader::State state = c.reader.advance();
      recount(c);
      switch (state) {
        case RequestReader::State::NeedMore:
          return true;
        case RequestReader::State::Refused:
          respond(c, c.reader.refusal().status, "text/plain", c.reader.refusal().text, true);
          return true;
        case RequestReader::State::Head: {
          c.head_read = true;
          c.deadline = Clock::now() + std::chrono::seconds(BODY_SECONDS);
          if (std::optional<HeadRefusal> refusal = check_head(c.reader.request())) {
            respond(c, refusal->status, "text/plain", refusal->text, true, refusal->extra);
            return true;
          }
          if (!begin_body(c)) {
            pause(c);
            return true;
          }
          break;
        }
        case RequestReader::State::Complete:
          answer(c);
          // The call carries what it needs (and holds its share); the body's buffer goes back at once.
          c.reader.drop_body();
          recount(c);
          return true;
      }
    }
    return true;
  }

  std::optional<HeadRefusal> check_head(const HttpRequest& request) const {
    const std::string* host = request.header("Host");
    // Two Host headers could be read as either; one that is not ours is a page's request rebound to us.
    if (request.count("Host") != 1 || !host_allowed(*host)) return HeadRefusal{403, "Forbidden: Host not allowed", {}};
    const std::size_t origins = request.count("Origin");
    if (origins > 1 || (origins == 1 && !origin_allowed(*request.header("Origin"), port_)))
      return HeadRefusal{403, "Forbidden: Origin not allowed", {}};
    const std::string_view path = request.path();
    const bool known = path == "/mcp" || std::any_of(mount_.begin(), mount_.end(),
                                                     [&](const Route& r) { return r.path == path; });
    if (!known) return HeadRefusal{404, "Not Found", {}};
    if (request.method != "POST") return HeadRefusal{405, "Method Not Allowed", "Allow: POST\r\n"};
    return std::nullopt;
  }

  void answer(Connection& c) {
    const HttpRequest& request = c.reader.request();
    const bool close_after = !request.keep_alive();
    if (request.path() != "/mcp") {
      for (const Route& route : mount_) {
        if (route.path == request.path())
          return respond(c, 200, "application/json", route.answer(request.body), close_after);
      }
    }
    auto begun = begin_rpc(request.body);
    if (auto* done = std::get_if<RpcAnswer>(&begun)) return respond_rpc(c, *done, close_after);
    auto& call = std::get<PendingCall>(begun);
    auto receiver = send_call(viewer_, std::move(call.command));
    if (!receiver) return respond_rpc(c, finish_call(call.id, std::unexpected(std::move(receiver.error()))), close_after);
    c.phase = Connection::Phase::Waiting;
    c.close_after = close_after;
    c.call_id = std::move(call.id);
    c.call_deadline = Clock::now() + viewer_.wait_limit;
    watch(c, 0);
    c.call.emplace(std::move(*receiver));
    // The command lives in the window's queue until the window answers or drops it, also when the client
    // goes or the wait runs out: its body's share of the request memory stays taken until then.
    const std::size_t room = request.body.size();
    held_ += room;
    c.call->on_settled([inbox = inbox_, serial = c.serial, room] { inbox->post(serial, room); });
  }

  void respond_rpc(Connection& c, const RpcAnswer& answer, bool close_after) {
    if (answer.status == 202) return respond(c, 202, {}, {}, close_after);
    respond(c, answer.status, "application/json", answer.body, close_after);
  }

  // A call the window answered or dropped, or (`timed_out`) one whose wait ran out.
  void end_call(Connection& c, bool timed_out) {
    ReplyWait waited = c.call->wait_for(Clock::duration::zero());
    if (waited == ReplyWait::TimedOut && !timed_out) return;
    const Dispatched outcome = settle(viewer_, *c.call, waited);
    c.call.reset();
    respond_rpc(c, finish_call(c.call_id, outcome), c.close_after);
  }

  void take_settled() {
    auto [serials, freed] = inbox_->take();
    if (freed > 0) {
      held_ -= freed;
      released_ += freed;
      last_release_ = Clock::now();
      room_freed_ = true;
    }
    for (std::uint64_t serial : serials) settled(serial);
  }

  void settled(std::uint64_t serial) {
    Connection* c = find(serial);
    if (c && c->phase == Connection::Phase::Waiting && c->call) end_call(*c, false);
  }

  void respond(Connection& c, int status, std::string_view type, std::string_view body, bool close_after,
               std::string_view extra = {}) {
    c.out = http_response(status, type, body, close_after, extra);
    c.sent = 0;
    c.close_after = close_after;
    c.phase = Connection::Phase::Writing;
    c.paused = false;
    c.deadline = Clock::now() + std::chrono::seconds(WRITE_SECONDS);
    recount(c);
    write_some(c);
  }

  void write_some(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t put = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) return watch(c, EPOLLOUT);
      if (put <= 0) return close(c);
      c.sent += static_cast<std::size_t>(put);
    }
    PagedString().swap(c.out);  // a screenshot's answer is not kept for the next request
    recount(c);
    if (c.close_after) {
      // Read past whatever the client still sends, so that it reads the answer rather than a reset.
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Connection::Phase::Lingering;
      c.deadline = Clock::now() + LINGER;
      c.reader = RequestReader(BODY_LIMIT);  // nothing more is read from it
      recount(c);
      return watch(c, EPOLLIN);
    }
    c.reader.next();
    c.answered = true;
    c.probed = false;
    c.phase = Connection::Phase::Reading;
    c.head_read = false;
    c.ready_since = c.head_began = Clock::now();
    c.deadline = c.ready_since + std::chrono::seconds(HEADER_SECONDS);
    c.due = c.ready_since + PACE_GRACE;  // for a pipelined request already begun
    recount(c);
    watch(c, EPOLLIN);
    // A pipelined request already read is answered on the next turn, after the other connections'.
    if (c.reader.started()) runnable_.push_back(c.serial);
  }

  void sweep(Clock::time_point now) {
    std::vector<std::uint64_t> due;
    for (const auto& [serial, c] : conns_) {
      if (c->phase == Connection::Phase::Closed) continue;
      const bool waiting = c->phase == Connection::Phase::Waiting;
      if ((waiting && now >= c->call_deadline) || (!waiting && now >= c->deadline)) due.push_back(serial);
    }
    // Freed request memory goes back to the system rather than staying with the process.
    const bool trim = released_ >= TRIM_AFTER || (released_ > 0 && now - last_release_ >= std::chrono::seconds(1)) ||
                      (trim_again_ && now >= trim_again_at_);
    if (trim && now - last_trim_ >= std::chrono::seconds(1)) {
      const bool kept = release_paged_memory() > 0;
      ::malloc_trim(0);
      trim_again_ = released_ > 0 || kept;
      trim_again_at_ = now + TRIM_AGAIN;
      released_ = 0;
      last_trim_ = now;
    }
    for (std::uint64_t serial : due) {
      Connection* c = find(serial);
      if (!c) continue;
      switch (c->phase) {
        case Connection::Phase::Waiting:
          end_call(*c, true);
          break;
        case Connection::Phase::Reading:
          // An idle connection between requests just goes; one that began a request is told why.
          if (!c->reader.started()) {
            close(*c);
          } else if (c->paused && !c->reader.reading_head()) {
            respond(*c, 503, "text/plain", no_room_sentence(), true);
          } else if (!c->head_read) {
            respond(*c, 408, "text/plain",
                    fmt::format("Request Timeout: a request's head must arrive within {} seconds.", HEADER_SECONDS),
                    true);
          } else {
            respond(*c, 408, "text/plain",
                    fmt::format("Request Timeout: a request's body must arrive within {} seconds of its head.",
                                BODY_SECONDS),
                    true);
          }
          break;
        case Connection::Phase::Writing:
        case Connection::Phase::Lingering:
          close(*c);
          break;
        case Connection::Phase::Closed:
          break;
      }
    }
  }

  int listen_fd_;
  int epoll_fd_;
  std::shared_ptr<Inbox> inbox_;
  Viewer viewer_;
  Mount mount_;
  std::uint16_t port_;
  std::uint32_t own_uid_;
  int reserve_fd_;
  std::uint64_t next_serial_ = 2;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::size_t open_ = 0;  // connections not yet closed
  std::size_t held_ = 0;  // the request memory: every connection's and every unsettled call's
  std::size_t released_ = 0;
  bool room_freed_ = false;
  Clock::time_point last_trim_;
  Clock::time_point last_release_;
  bool trim_again_ = false;
  Clock::time_point trim_again_at_;
  std::deque<std::uint64_t> paused_;
  std::set<std::tuple<int, Clock::time_point, std::uint64_t>> places_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> heads_;
  std::vector<std::uint64_t> runnable_;
  std::vector<std::uint64_t> closed_;
};

// Lets the process hold every connection the endpoint allows beside its own files.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = MAX_CONNECTIONS + 512;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

std::expected<std::uint16_t, ServeError> serve(std::uint16_t port, RequestSender requests,
                                               std::shared_ptr<background::BusyRecord> busy, Wake wake,
                                               std::chrono::steady_clock::duration wait_limit,
                                               const Mount& mount) {
  raise_descriptor_limit();
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return std::unexpected(ServeError{ServeError::Kind::Bind, port, system_text(errno)});
  // No SO_REUSEPORT: a second viewer must fail to bind rather than share the port and take half of the
  // first one's connections.
  const int on = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, LISTEN_BACKLOG) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(listen_fd);
    return std::unexpected(ServeError{ServeError::Kind::Bind, port, system_text(error)});
  }
  const std::uint16_t bound_port = ntohs(address.sin_port);

  auto inbox = std::make_shared<Inbox>();
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  inbox->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto fail_start = [&](int error) {
    for (int fd : {listen_fd, epoll_fd, inbox->event_fd})
      if (fd >= 0) ::close(fd);
    return std::unexpected(ServeError{ServeError::Kind::Start, port, system_text(error)});
  };
  if (epoll_fd < 0 || inbox->event_fd < 0) return fail_start(errno);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = LISTENER;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &e) != 0) return fail_start(errno);
  e.data.u64 = INBOX;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, inbox->event_fd, &e) != 0) return fail_start(errno);

  Viewer prototype{requests, std::move(wake), std::move(busy), wait_limit};
  auto serving = std::make_shared<std::promise<void>>();
  std::future<void> started = serving->get_future();
  try {
    std::thread([listen_fd, epoll_fd, inbox, prototype, mount, bound_port, serving] {
      name_this_thread();
      Loop loop(listen_fd, epoll_fd, inbox, prototype, mount, bound_port);
      serving->set_value();
      const bool ok = loop.run();
      const std::string reason = ok ? std::string("the server ended") : std::string("the listener failed");
      spdlog::error("MCP server stopped: {}", reason);
      ::close(listen_fd);  // the port is given back; later connections are refused
      prototype.requests.notify_stopped(reason);
      if (prototype.wake) (*prototype.wake)();
    }).detach();
  } catch (const std::system_error& error) {
    return fail_start(error.code().value());
  }
  started.wait();
  return bound_port;
}

std::expected<std::optional<RequestReceiver>, RunError> start_mcp(state::AppState& state,
                                                                   std::optional<std::uint16_t> port,
                                                                   std::shared_ptr<ProxyHolder> holder,
                                                                   std::chrono::steady_clock::duration wait_limit,
                                                                   const Mount& mount) {
  if (!port) return std::optional<RequestReceiver>();
  auto [sender, receiver] = RequestQueue::make();
  auto bound = serve(*port, sender, state.busy, wake_function(std::move(holder)), wait_limit, mount);
  if (!bound) return std::unexpected(bound.error().run_error());
  state.mcp_port = *bound;
  state.action_log.record_as(action_log::Actor::Viewer, action_log::Kind::Session,
                             fmt::format("MCP endpoint listening on http://127.0.0.1:{}/mcp", *bound));
  return std::optional<RequestReceiver>(std::move(receiver));
}

void print_endpoint_line(std::FILE* out, std::uint16_t port) {
  fmt::print(out, "VyO Explorer MCP endpoint: http://127.0.0.1:{}/mcp\n", port);
  std::fflush(out);
}

bool note_server_stopped(state::AppState& state, RequestReceiver& receiver) {
  std::optional<std::string> reason = receiver.take_stopped();
  if (!reason) return false;
  const std::optional<std::uint16_t> port = std::exchange(state.mcp_port, std::nullopt);
  action_log::ActingAs viewer(state.action_log, action_log::Actor::Viewer);
  state.action_log.fail(action_log::Kind::Session,
                        fmt::format("MCP endpoint on port {} stopped: {}", port.value_or(0), *reason));
  return true;
}

}  // namespace vyo_explorer::mcp::server
