#include "vyo_explorer/mcp/server/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "vyo_explorer/mcp/server/handling.hpp"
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

void name_this_thread() { pthread_setname_np(pthread_self(), THREAD_NAME); }

// The pool of exchange threads, each named before it serves.
class NamedPool final : public httplib::TaskQueue {
 public:
  explicit NamedPool(std::size_t n) : pool_(n) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      name_this_thread();
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

// Why binding 127.0.0.1:port failed, asked of the system once more on a plain socket.
std::string bind_error_text(std::uint16_t port, int first_errno) {
  int error = first_errno;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
    ::close(fd);
  }
  if (error == 0) error = EADDRINUSE;
  return std::system_category().message(error);
}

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

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain");
}

}  // namespace

std::expected<std::uint16_t, ServeError> serve(std::uint16_t port, RequestSender requests,
                                               std::shared_ptr<background::BusyRecord> busy, Wake wake,
                                               std::chrono::steady_clock::duration wait_limit,
                                               const Mount& mount) {
  auto server = std::make_shared<httplib::Server>();
  server->new_task_queue = [] { return new NamedPool(POOL_THREADS); };
  server->set_payload_max_length(BODY_LIMIT);
  // Headers and body go out in separate writes; without this each answer waits on a delayed ACK.
  server->set_tcp_nodelay(true);
  // The library's default also shares the port (SO_REUSEPORT): a second viewer would bind beside the
  // first and take half of its connections.
  server->set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });

  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else if (server->bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int first = errno;
    return std::unexpected(ServeError{ServeError::Kind::Bind, port, bind_error_text(port, first)});
  }
  const auto bound_port = static_cast<std::uint16_t>(bound);

  const Viewer prototype{requests, std::move(wake), std::move(busy), wait_limit};
  const std::uint32_t own_uid = ::getuid();

  // Every request, whatever its path or method: first the owner of the peer's socket, then the
  // headers that guard against pages in a browser reaching the endpoint.
  server->set_pre_routing_handler([bound_port, own_uid](const httplib::Request& req, httplib::Response& res) {
    const bool peer_ok = req.remote_port > 0 && req.remote_port < 65536 &&
                         peer_uid(static_cast<std::uint16_t>(req.remote_port), bound_port) == own_uid;
    if (!peer_ok) {
      refuse(res, 403, "Forbidden: the client runs as another user");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!host_allowed(req.get_header_value("Host"))) {
      refuse(res, 403, "Forbidden: Host not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"), bound_port)) {
      refuse(res, 403, "Forbidden: Origin not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->Post("/mcp", [prototype](const httplib::Request& req, httplib::Response& res) {
    const Viewer viewer = prototype;  // a fresh handler per exchange
    RpcAnswer answer = answer_rpc(viewer, req.body);
    res.status = answer.status;
    if (answer.status != 202) res.set_content(std::move(answer.body), "application/json");
  });
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    refuse(res, 405, "Method Not Allowed");
  };
  server->Get("/mcp", not_allowed);
  server->Delete("/mcp", not_allowed);
  server->Put("/mcp", not_allowed);
  server->Patch("/mcp", not_allowed);
  server->Options("/mcp", not_allowed);
  if (mount) mount(*server);

  try {
    std::thread([server, requests, wake = prototype.wake] {
      name_this_thread();
      const bool ok = server->listen_after_bind();
      const std::string reason = ok ? std::string("the server ended") : std::string("the listener failed");
      spdlog::error("MCP server stopped: {}", reason);
      requests.notify_stopped(reason);
      if (wake) (*wake)();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ServeError{ServeError::Kind::Start, port, e.code().message()});
  }
  return bound_port;
}

std::expected<std::optional<RequestReceiver>, RunError> start_mcp(state::AppState& state,
                                                                   std::optional<std::uint16_t> port,
                                                                   std::shared_ptr<ProxyHolder> holder,
                                                                   std::FILE* out,
                                                                   std::chrono::steady_clock::duration wait_limit,
                                               const Mount& mount) {
  if (!port) return std::optional<RequestReceiver>();
  auto [sender, receiver] = RequestQueue::make();
  auto bound = serve(*port, sender, state.busy, wake_function(std::move(holder)), wait_limit, mount);
  if (!bound) return std::unexpected(bound.error().run_error());
  fmt::print(out, "VyO Explorer MCP endpoint: http://127.0.0.1:{}/mcp\n", *bound);
  std::fflush(out);
  state.mcp_port = *bound;
  state.action_log.record_as(action_log::Actor::Viewer, action_log::Kind::Session,
                             fmt::format("MCP endpoint listening on http://127.0.0.1:{}/mcp", *bound));
  return std::optional<RequestReceiver>(std::move(receiver));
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
