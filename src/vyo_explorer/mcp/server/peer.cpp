/*
 * Finds which user owns the client's end of a loopback TCP connection. peer_uid first asks the
 * kernel for that one socket over netlink, as IPv4 and then as IPv6, and only if neither answers
 * reads the text tables under /proc and hands them to socket_owner. Both ways look from the
 * client's side, with the client's port as the local one, because the server's own socket has the
 * same two ports the other way round. Nothing is kept between calls, and an empty result means no
 * matching socket was found.
 */
#include "vyo_explorer/mcp/server/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyo_explorer::mcp::server {

namespace {

// The kernel writes addresses as 32-bit words in host order: 127.0.0.1 is "0100007F" here.
constexpr std::string_view LOOPBACK_V4 = "0100007F";
constexpr std::string_view LOOPBACK_MAPPED = "0000000000000000FFFF00000100007F";

// Splits at runs of blanks and tabs, so padding makes no empty fields. The views point into the
// line and live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Compares hex digits without regard to case.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'f') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// "ADDRESS:PORT" at loopback with the given port.
bool loopback_at(std::string_view endpoint, std::uint16_t port) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = endpoint.substr(0, colon);
  const std::string_view port_hex = endpoint.substr(colon + 1);
  if (!same_hex(address, LOOPBACK_V4) && !same_hex(address, LOOPBACK_MAPPED)) return false;
  unsigned value = 0;
  // The port must be exactly four hex digits, all of them read: "2253" is 8787, while "22zz" stops
  // early and is refused.
  auto [end, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), value, 16);
  return ec == std::errc() && end == port_hex.data() + port_hex.size() && port_hex.size() == 4 && value == port;
}

// A file that cannot be opened gives an empty text, in which socket_owner finds no row.
std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel's own lookup of one TCP socket by its four-tuple (sock_diag), without walking the
// whole table; none when the kernel does not answer.
std::optional<std::uint32_t> diag_owner(int family, std::uint16_t peer_port, std::uint16_t server_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one socket, not a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The source is the client's end. Swapping the ports would find the server's socket and return
  // its owner instead.
  message.request.id.idiag_sport = htons(peer_port);
  message.request.id.idiag_dport = htons(server_port);
  // No cookie is known for the socket, so the kernel is told not to compare one.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) {
    message.request.id.idiag_src[0] = loopback;
    message.request.id.idiag_dst[0] = loopback;
  } else {
    // The IPv4-mapped form; the first two words stay zero from the initialisation.
    message.request.id.idiag_src[2] = message.request.id.idiag_dst[2] = htonl(0xffff);
    message.request.id.idiag_src[3] = message.request.id.idiag_dst[3] = loopback;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> uid;
  // A reply that never comes holds the caller for one second at most.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    // The buffer is read in place as message headers, so it needs their alignment.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
      int left = static_cast<int>(got);
      for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
        // An error reply, such as for a socket that does not exist, has another type and leaves
        // the result empty.
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        // The length is checked before the copy below, which reads a whole inet_diag_msg.
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        inet_diag_msg found;
        std::memcpy(&found, NLMSG_DATA(reply), sizeof found);
        if (ntohs(found.id.idiag_sport) == peer_port && ntohs(found.id.idiag_dport) == server_port) {
          uid = found.idiag_uid;
          break;
        }
      }
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace

std::optional<std::uint32_t> socket_owner(std::string_view table, std::uint16_t peer_port,
                                          std::uint16_t server_port) {
  // start rests on the line break before the row to read. In "h\nrow\n" it is 1, the next break is
  // 5, and the row is the 3 bytes from 2. A table without a line break has no rows.
  std::size_t start = table.find('\n');  // the header line
  while (start != std::string_view::npos && start < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line =
        table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    // Moved on before the checks, so that a skipped row cannot be read again.
    start = end;
    const std::vector<std::string_view> f = fields(line);
    // sl, local, remote, state, queues, timer, retransmits, uid, ...
    if (f.size() < 8) continue;
    if (!loopback_at(f[1], peer_port) || !loopback_at(f[2], server_port)) continue;
    std::uint32_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // A uid such as "-5" or "12x" skips this row only; the search goes on.
    if (ec != std::errc() || p != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> peer_uid(std::uint16_t peer_port, std::uint16_t server_port) {
  for (int family : {AF_INET, AF_INET6}) {
    // This tests that there is an answer, not its value: uid 0 is a valid owner.
    if (auto uid = diag_owner(family, peer_port, server_port)) return uid;
  }
  // Walking the tables costs milliseconds on a busy machine; it serves where the kernel lookup is
  // not available.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = socket_owner(read_all(path), peer_port, server_port)) return uid;
  }
  return std::nullopt;
}

}  // namespace vyo_explorer::mcp::server
