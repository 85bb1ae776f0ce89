#include "vyo_explorer/mcp/server/peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyo_explorer::mcp::server {
namespace {

// Ports: the server listens on 8787 (0x2253), clients come from 40000 (0x9C40) and 40001 (0x9C41).
constexpr std::string_view TCP4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
    "   1: 0100007F:2253 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:2253 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10 -1\n"
    "   3: 0A00000A:9C41 0100007F:2253 01 00000000:00000000 00:00000000 00000000     0        0 14 1 0 20 4 30 10 -1\n"
    "   4: 0100007F:9C42 0100007F:2254 01 00000000:00000000 00:00000000 00000000     7        0 15 1 0 20 4 30 10 -1\n";

constexpr std::string_view TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:2253 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 21 1 0 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:2253 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 22 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, FindsTheClientsEndOfTheConnection) {
  struct Case {
    std::string_view table;
    std::uint16_t peer;
    std::uint16_t server;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {TCP4, 40000, 8787, 1001},          // the client's row, not the server's accepted one (1000)
      {TCP4, 40001, 8787, std::nullopt},  // local end not on loopback
      {TCP4, 40002, 8787, std::nullopt},  // connected to another port
      {TCP4, 40002, 8788, 7},
      {TCP4, 8787, 40000, 1000},          // read the other way round it is the server's socket
      {TCP6, 40001, 8787, 1002},          // IPv4-mapped
      {TCP6, 40003, 8787, std::nullopt},  // ::1 is never what a client of 127.0.0.1 has
      {"", 40000, 8787, std::nullopt},
      {TCP4.substr(0, TCP4.find('\n') + 1), 40000, 8787, std::nullopt},
      {"header\n   0: 0100007F:9C40 0100007F:2253 01 x\n", 40000, 8787, std::nullopt},  // short row
      {"header\n   0: 0100007F:9C40 0100007F:2253 01 0:0 0:0 0 -5 0 1\n", 40000, 8787, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socket_owner(c.table, c.peer, c.server), c.uid) << c.peer << " -> " << c.server;
  }
}

TEST(SocketOwner, HexDigitsInEitherCase) {
  const std::string lower = "h\n 0: 0100007f:9c40 0100007f:2253 01 0:0 0:0 0 42 0 1\n";
  EXPECT_EQ(socket_owner(lower, 40000, 8787), 42u);
}

}  // namespace
}  // namespace vyo_explorer::mcp::server
