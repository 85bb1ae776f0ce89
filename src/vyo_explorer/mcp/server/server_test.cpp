#include "vyo_explorer/mcp/server/server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "vyo_explorer/mcp/server/test_window.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::server {
namespace {

using namespace std::chrono_literals;

std::string read_stream(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
  return text;
}

// One viewer state with the endpoint started on an ephemeral port, and a test window answering.
struct Live {
  state::AppState state;
  std::shared_ptr<ProxyHolder> holder = std::make_shared<ProxyHolder>();
  std::FILE* out = std::tmpfile();
  std::uint16_t port = 0;
  std::unique_ptr<TestWindow> window;

  Live() {
    auto started = start_mcp(state, 0, holder, 2s);
    EXPECT_TRUE(started.has_value());
    if (!started || !*started) return;
    port = state.mcp_port.value_or(0);
    print_endpoint_line(out, port);
    window = std::make_unique<TestWindow>(std::move(**started), holder, [](Request& r) {
      r.reply.send(ToolOutput::json_output(Json("done")));
    });
  }
  ~Live() { std::fclose(out); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
};

constexpr const char* PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Both ends of 1,024 connections live in this one process.
void raise_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int open_raw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

std::string post_bytes(std::uint16_t port, std::string_view body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port, body.size(),
                     body);
}

// What the server sends until it closes, `ms` pass, or a whole head arrived.
std::string read_head(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// `n` clients that each send `ask` at once on a raw connection of their own, on threads, and wait up to
// `ms` for the answer; `ok` counts the 200s once every one has finished.
class Clients {
 public:
  Clients(std::uint16_t port, std::string ask, int n, int ms) : ask_(std::move(ask)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port, ms] {
        const int fd = open_raw(port);
        std::size_t sent = 0;
        while (sent < ask_.size()) {
          const ssize_t got = ::send(fd, ask_.data() + sent, ask_.size() - sent, MSG_NOSIGNAL);
          if (got <= 0) break;
          sent += static_cast<std::size_t>(got);
        }
        if (read_head(fd, ms).starts_with("HTTP/1.1 200 OK\r\n")) ++answered_;
        ::close(fd);
      });
    }
  }
  ~Clients() { (void)ok(); }
  int ok() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return answered_.load();
  }

 private:
  const std::string ask_;
  std::vector<std::thread> threads_;
  std::atomic<int> answered_{0};
};

// The endpoint with a test window that keeps every call unanswered until `answer_all`, and answers the
// later ones at once.
struct Holding {
  state::AppState state;
  std::shared_ptr<ProxyHolder> holder = std::make_shared<ProxyHolder>();
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<Request> held;
  bool answering = false;
  std::unique_ptr<TestWindow> window;

  explicit Holding(std::chrono::seconds wait_limit) {
    auto started = start_mcp(state, 0, holder, wait_limit);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) return;
    port = state.mcp_port.value_or(0);
    window = std::make_unique<TestWindow>(std::move(**started), holder, [this](Request& r) {
      std::lock_guard lock(mutex);
      if (answering) return r.reply.send(ToolOutput::json_output(Json("done")));
      held.push_back(std::move(r));
    });
  }
  void answer_all() {
    std::lock_guard lock(mutex);
    answering = true;
    for (Request& r : held) r.reply.send(ToolOutput::json_output(Json("done")));
    held.clear();
  }
};

bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Everything the server sends on `fd` until it closes it, or what came within `ms`.
std::string read_to_close(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got + "<closed>";
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoul(line.substr(std::string_view(key).size()));
  return 0;
}

// At the cap, a new client takes the place of the connection idle longest; the idle ones are let go,
// oldest first, each told why, and every new client is answered.
TEST(Endpoint, AtTheCapTheConnectionIdleLongestMakesRoom) {
  raise_descriptors();
  Live live;
  std::vector<int> idle;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) idle.push_back(open_raw(live.port));
  for (int k = 0; k < 20; ++k) {
    const int fd = open_raw(live.port);
    const std::string ask = post_bytes(live.port, PING);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = read_head(fd, 5000);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << k << ": " << reply;
    // Answered, and well before the head deadline that would otherwise end its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(HEADER_SECONDS) / 2) << k;
    ::close(fd);
  }
  // The one let go is told why before it is closed.
  const std::string told = read_to_close(idle.front(), 5000);
  EXPECT_TRUE(told.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << told;
  EXPECT_TRUE(told.ends_with("Service Unavailable: the endpoint let this connection go to make room for a newer one.<closed>"))
      << told;
  EXPECT_FALSE(closed_by_server(idle.back()));
  for (int fd : idle) ::close(fd);
}

// At the cap, requests that fell behind the pace floor make room before a kept-alive connection idle
// between its calls, and a request that keeps up with the floor stays while any of them remains.
TEST(Endpoint, AtTheCapRequestsBehindThePaceGoBeforeAnIdleOne) {
  raise_descriptors();
  Live live;
  const std::string ping = post_bytes(live.port, PING);
  const auto send_all = [](int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  // The owner's session: answered once, then idle between its calls.
  const int owner = open_raw(live.port);
  send_all(owner, ping);
  ASSERT_TRUE(read_head(owner, 5000).starts_with("HTTP/1.1 200 OK\r\n"));
  // A body that arrives at twice the floor.
  std::string body = PING;
  body.resize(16384, ' ');
  const std::string keeping_request = post_bytes(live.port, body);
  const std::size_t head_size = keeping_request.size() - body.size();
  const int keeping = open_raw(live.port);
  std::size_t sent = head_size;
  send_all(keeping, std::string_view(keeping_request).substr(0, sent));
  const auto keep_up = [&] {
    const std::size_t step = 2 * PACE_FLOOR / 10;
    send_all(keeping, std::string_view(keeping_request).substr(sent, step));
    sent += step;
  };
  // Every other place: a head begun and never carried on.
  std::vector<int> behind;
  for (std::size_t i = 0; i + 2 < MAX_CONNECTIONS; ++i) {
    behind.push_back(open_raw(live.port));
    send_all(behind.back(), "POST /mcp HTTP/1.1\r\n");
  }
  for (int k = 0; k < (PACE_GRACE_SECONDS + 1) * 10; ++k) {
    std::this_thread::sleep_for(100ms);
    keep_up();
  }
  for (int k = 0; k < 20; ++k) {
    const int fd = open_raw(live.port);
    send_all(fd, ping);
    EXPECT_TRUE(read_head(fd, 5000).starts_with("HTTP/1.1 200 OK\r\n")) << k;
    ::close(fd);
    keep_up();
  }
  // The first behind went first, told why.
  const std::string told = read_to_close(behind.front(), 5000);
  EXPECT_TRUE(told.ends_with("Service Unavailable: the endpoint let this connection go to make room for a newer one.<closed>"))
      << told;
  // The owner's session and the request that kept up are still served where they were.
  send_all(owner, ping);
  EXPECT_TRUE(read_head(owner, 5000).starts_with("HTTP/1.1 200 OK\r\n"));
  send_all(keeping, std::string_view(keeping_request).substr(sent));
  EXPECT_TRUE(read_head(keeping, 5000).starts_with("HTTP/1.1 200 OK\r\n"));
  for (int fd : behind) ::close(fd);
  ::close(owner);
  ::close(keeping);
}

// Only when every connection waits on the window is a new one refused, with a sentence.
TEST(Endpoint, WhenEveryConnectionIsBusyANewOneIsRefused) {
  raise_descriptors();
  Holding h(20s);
  ASSERT_NE(h.port, 0);
  const std::string call =
      post_bytes(h.port, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_scene"}})");
  std::vector<int> busy;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    busy.push_back(open_raw(h.port));
    ASSERT_EQ(::send(busy.back(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));
  }
  for (int wait = 0; h.window->applied() < static_cast<int>(MAX_CONNECTIONS) && wait < 1000; ++wait)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.window->applied(), static_cast<int>(MAX_CONNECTIONS));
  const int late = open_raw(h.port);
  const std::string reply = read_head(late, 5000) + read_head(late, 1000);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("Service Unavailable: all 1024 connections the endpoint holds are busy with requests."))
      << reply;
  ::close(late);
  h.answer_all();
  for (int fd : busy) {
    EXPECT_TRUE(read_head(fd, 10000).starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(fd);
  }
  h.window->stop();
}

// Many 4 MiB bodies at once are all answered while the request memory stays within its budget, and
// what they took is given back.
TEST(Endpoint, BodiesAtOnceStayWithinTheRequestMemory) {
  raise_descriptors();
  Live live;
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  body += std::string(BODY_LIMIT - body.size() - 3, 'x');
  body += R"("}})";
  const std::string ask = post_bytes(live.port, body);
  const std::size_t before = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak from here on
  constexpr int CLIENTS = 48;
  EXPECT_EQ(Clients(live.port, ask, CLIENTS, 60000).ok(), CLIENTS);
  const std::size_t peak = status_kib("VmHWM:");
  // 48 bodies held at once would be 192 MiB.
  EXPECT_LT(peak, before + 64 * 1024) << "peak " << peak << " kB, before " << before << " kB";
  // Given back within about a second; 30 s is a bound that load does not reach, not a wait.
  for (int wait = 0; wait < 300 && status_kib("VmRSS:") >= before + 64 * 1024; ++wait) std::this_thread::sleep_for(100ms);
  EXPECT_LT(status_kib("VmRSS:"), before + 64 * 1024);
}

// A flood of heads that never end fills the request memory; once its clients go, what the heads held
// is resident no more, even after a large answer was freed (which raises malloc's thresholds for giving
// a thread's memory back).
TEST(Endpoint, HeadsOfAFloodLeaveNothingResidentOnceTheyGo) {
  raise_descriptors();
  Live live;
  ASSERT_NE(live.port, 0);
  {
    constexpr std::size_t ANSWER = 30 * 1024 * 1024;
    std::vector<char> screenshot(ANSWER, 'x');
    ASSERT_EQ(screenshot[ANSWER - 1], 'x');
  }
  std::string head = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: ", live.port);
  head += std::string(60000, 'a');
  const std::size_t before = status_kib("VmRSS:");
  constexpr int FLOOD = 800;
  std::vector<int> fds;
  for (int i = 0; i < FLOOD; ++i) {
    const int fd = open_raw(live.port);
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  // The server reads what it has room for: past 32 MiB it lets the oldest heads go.
  std::size_t grown = 0;
  for (int wait = 0; wait < 100 && grown < 24 * 1024; ++wait) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = status_kib("VmRSS:");
    if (now > before) grown = std::max(grown, now - before);
  }
  EXPECT_GE(grown, 24u * 1024) << "the flood never filled the request memory";
  for (int fd : fds) ::close(fd);
  // Back within a few seconds; 30 s is a bound that load does not reach, not a wait.
  for (int wait = 0; wait < 300 && status_kib("VmRSS:") >= before + 4 * 1024; ++wait) std::this_thread::sleep_for(100ms);
  EXPECT_LT(status_kib("VmRSS:"), before + 4 * 1024) << "before the flood " << before << " kB";
}

// A call's command stays in the window's queue until the window answers it: while the window is slow,
// the calls waiting on it hold their bodies' share of the request memory, so that further large bodies
// wait for room instead of piling up in the queue. Once the window answers, every one goes through.
TEST(Endpoint, CallsWaitingOnTheWindowHoldTheirShareOfTheRequestMemory) {
  raise_descriptors();
  Holding h(30s);
  ASSERT_NE(h.port, 0);
  // A layout the reader refuses still travels to the window, which reports the refusal.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_window_layout",)"
                     R"("arguments":{"layout":{"pad":")";
  body += std::string(BODY_LIMIT - body.size() - 6, 'x');
  body += R"("}}}})";
  constexpr int CLIENTS = 24;
  Clients clients(h.port, post_bytes(h.port, body), CLIENTS, 30000);
  std::this_thread::sleep_for(2s);
  // A 4 MiB body keeps the last 4 MiB free for small calls: at most 7 of them fit in 32 MiB.
  EXPECT_GE(h.window->applied(), 1);
  EXPECT_LE(h.window->applied(), 7);
  h.answer_all();
  EXPECT_EQ(clients.ok(), CLIENTS);
  EXPECT_EQ(h.window->applied(), CLIENTS);
  h.window->stop();
}

TEST(Endpoint, StartsOnTheBoundPortEverywhere) {
  Live live;
  ASSERT_NE(live.port, 0);
  EXPECT_EQ(read_stream(live.out), fmt::format("VyO Explorer MCP endpoint: http://127.0.0.1:{}/mcp\n", live.port));
  EXPECT_EQ(live.state.window_title().ends_with(fmt::format(" [MCP :{}]", live.port)), true);
  const auto& entry = live.state.action_log.entries().back();
  EXPECT_EQ(entry.text, fmt::format("MCP endpoint listening on http://127.0.0.1:{}/mcp", live.port));
  EXPECT_EQ(entry.actor, action_log::Actor::Viewer);
  EXPECT_EQ(live.state.action_log.actor, action_log::Actor::User);
  // The bound port is also the one origins are checked against.
  auto c = live.client();
  auto res = c.Post("/mcp", {{"Origin", fmt::format("http://localhost:{}", live.port)}}, PING, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(Endpoint, WithoutAPortNothingStarts) {
  state::AppState state;
  const std::size_t entries = state.action_log.entries().size();
  auto started = start_mcp(state, std::nullopt, std::make_shared<ProxyHolder>());
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->has_value());
  EXPECT_EQ(state.action_log.entries().size(), entries);
  EXPECT_FALSE(state.mcp_port);
}

TEST(Endpoint, ATakenPortIsATwoLineError) {
  Live first;
  state::AppState state;
  auto second = start_mcp(state, first.port, std::make_shared<ProxyHolder>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().status, 1);
  EXPECT_EQ(second.error().message(),
            fmt::format("could not bind the MCP endpoint on 127.0.0.1:{}: Address already in use\nAnother viewer may "
                        "already have that port. Use --mcp <other port>, or --mcp 0 for an ephemeral one.",
                        first.port));
  EXPECT_FALSE(state.mcp_port);
}

TEST(Endpoint, MethodsPathsHostsOriginsAndBodySize) {
  Live live;
  auto c = live.client();
  const std::string port = std::to_string(live.port);
  struct Case {
    const char* what;
    httplib::Result (*send)(httplib::Client&, const std::string& port);
    int status;
  };
  const Case cases[] = {
      {"GET", [](httplib::Client& c, const std::string&) { return c.Get("/mcp"); }, 405},
      {"DELETE", [](httplib::Client& c, const std::string&) { return c.Delete("/mcp"); }, 405},
      {"PUT", [](httplib::Client& c, const std::string&) { return c.Put("/mcp", PING, "application/json"); }, 405},
      {"other path", [](httplib::Client& c, const std::string&) { return c.Post("/mcp2", PING, "application/json"); },
       404},
      {"root", [](httplib::Client& c, const std::string&) { return c.Post("/", PING, "application/json"); }, 404},
      {"foreign Host",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Host", "evil.example:" + p}}, PING, "application/json");
       },
       403},
      {"Host localhost",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Host", "localhost:" + p}}, PING, "application/json");
       },
       200},
      {"Host [::1]",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Host", "[::1]:" + p}}, PING, "application/json");
       },
       200},
      {"Host localhost.evil",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Host", "localhost.evil:" + p}}, PING, "application/json");
       },
       403},
      {"Origin on another port",
       [](httplib::Client& c, const std::string&) {
         return c.Post("/mcp", {{"Origin", "http://127.0.0.1:1"}}, PING, "application/json");
       },
       403},
      {"Origin on another host",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Origin", "http://evil.example:" + p}}, PING, "application/json");
       },
       403},
      {"Origin [::1]",
       [](httplib::Client& c, const std::string& p) {
         return c.Post("/mcp", {{"Origin", "http://[::1]:" + p}}, PING, "application/json");
       },
       200},
      {"5 MiB body",
       [](httplib::Client& c, const std::string&) {
         return c.Post("/mcp", std::string(5 * 1024 * 1024, ' '), "application/json");
       },
       413},
      {"notification",
       [](httplib::Client& c, const std::string&) {
         return c.Post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
       },
       202},
  };
  for (const Case& k : cases) {
    auto res = k.send(c, port);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what;
  }
}

TEST(Endpoint, CallsGoThroughTheToolParser) {
  Live live;
  auto c = live.client();
  auto call = [&](std::string_view params) {
    auto res = c.Post("/mcp", fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}}})", params),
                      "application/json");
    return res ? res->body : std::string("no answer");
  };
  EXPECT_EQ(call(R"({"name":"get_scene"})"),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false,)"
            R"("structuredContent":"done"}})");
  const std::string zero = call(
      R"({"name":"move_camera_image","arguments":{"reconstruction_label":"r","camera_image":0,)"
      R"("world_from_camera":{"quaternion_wxyz":[0,0,0,0],"translation":[1,2,3]}}})");
  EXPECT_NE(zero.find(R"("code":-32602)"), std::string::npos) << zero;
  EXPECT_NE(call(R"({"name":"no_such_tool"})").find(R"("code":-32602)"), std::string::npos);
  live.window->stop();
  EXPECT_EQ(live.window->applied(), 1);
}

TEST(Endpoint, ExchangesRunOnTheNamedServerThread) {
  Live live;
  auto c = live.client();
  ASSERT_TRUE(c.Post("/mcp", PING, "application/json"));
  std::set<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
  }
  EXPECT_TRUE(names.contains("vyo-explorer-mc"));
}

TEST(Endpoint, AStoppedServerClearsTheRecordOnTheWindowThread) {
  state::AppState state;
  state.mcp_port = 8787;
  auto [sender, receiver] = RequestQueue::make();
  EXPECT_FALSE(note_server_stopped(state, receiver));
  EXPECT_TRUE(state.mcp_port);
  sender.notify_stopped("the listener failed");
  EXPECT_TRUE(note_server_stopped(state, receiver));
  EXPECT_FALSE(state.mcp_port);
  EXPECT_EQ(state.window_title().find("[MCP"), std::string::npos);
  const auto& entry = state.action_log.entries().back();
  EXPECT_EQ(entry.text, "MCP endpoint on port 8787 stopped: the listener failed");
  EXPECT_TRUE(entry.failed);
  EXPECT_EQ(entry.actor, action_log::Actor::Viewer);
  EXPECT_FALSE(note_server_stopped(state, receiver));
}

}  // namespace
}  // namespace vyo_explorer::mcp::server
