#pragma once

// Who is on the other end of a loopback connection: the owner of the client's socket, found in the
// kernel's TCP tables by the client's port and the server's port.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyo_explorer::mcp::server {

// The uid of the socket in `table` (the text of /proc/net/tcp or /proc/net/tcp6) whose local end is
// 127.0.0.1:`peer_port` (or its IPv4-mapped IPv6 form) and whose remote end is 127.0.0.1:`server_port`.
std::optional<std::uint32_t> socket_owner(std::string_view table, std::uint16_t peer_port, std::uint16_t server_port);

// The owner of the live socket: asked of the kernel directly, else socket_owner over the live tables,
// IPv4 first.
std::optional<std::uint32_t> peer_uid(std::uint16_t peer_port, std::uint16_t server_port);

}  // namespace vyo_explorer::mcp::server
