/*
 * Feeds literal bytes to RequestReader and compares what it reports with the expected text, then
 * does the same for the bytes http_response builds. The table test goes through read_all, which
 * turns each finished request or refusal into one string, so a case is just input and a list. The
 * other reader tests call feed, advance and next by hand to look at the states in between: Head
 * before Complete, then next before the following request. The memory test watches held() while
 * bytes pile up and after a large body is dropped.
 */
#include "vyo_explorer/mcp/server/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyo_explorer::mcp::server {
namespace {

// Every request and the refusal the bytes make, fed whole and then one byte at a time: both must agree.
std::vector<std::string> read_all(const std::string& bytes, std::size_t limit, std::size_t piece) {
  RequestReader reader(limit);
  std::vector<std::string> seen;
  std::size_t at = 0;
  // Bytes are fed only when the reader asks for more, so requests already buffered are all read
  // out first.
  for (;;) {
    switch (reader.advance()) {
      case RequestReader::State::NeedMore:
        // Input that ends inside a request adds no entry; what was seen before it still counts.
        if (at == bytes.size()) return seen;
        reader.feed(std::string_view(bytes).substr(at, piece));
        // substr cuts the last piece short by itself, but the position must be held at the size,
        // or the equality test above would never be met.
        at = std::min(bytes.size(), at + piece);
        break;
      // Nothing is recorded at the head; the next advance goes on to the body.
      case RequestReader::State::Head:
        break;
      case RequestReader::State::Refused:
        // A refusal ends the run, so it can only be the last entry of a list.
        seen.push_back(std::to_string(reader.refusal().status) + " " + reader.refusal().text);
        return seen;
      case RequestReader::State::Complete:
        seen.push_back(reader.request().method + " " + reader.request().target + " [" + std::string(reader.request().body) + "]");
        // The request has been copied into text by now, so the reader may move on to the one
        // behind it.
        reader.next();
        break;
    }
  }
}

// Each case names its input, the bytes, and the entries read_all must return in order. Cases that
// expect a refusal compare the whole sentence, so a change to the reader's wording has to be made
// here too.
TEST(HttpReader, FramingsLimitsAndPipelining) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n";
  // 99 lines, not 100: the Host line in head is the hundredth. The case for 101 adds one more.
  const std::string lines100 = [] {
    std::string s;
    for (int i = 0; i < 99; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
  }();
  const std::string too_large_head =
      "431 Request Header Fields Too Large: a request head may hold at most 100 header lines in 65536 bytes.";
  // The 16 in this text is the limit handed to read_all in the loop below; the two must change
  // together.
  const std::string too_large_body = "413 Payload Too Large: a request body may hold at most 16 bytes.";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"by length", head + "Content-Length: 3\r\n\r\nabc", {"POST /mcp [abc]"}},
      {"no body", "GET /mcp?x=1 HTTP/1.0\r\n\r\n", {"GET /mcp?x=1 []"}},
      {"bare line feeds", "POST /mcp HTTP/1.1\nContent-Length: 2\n\nab", {"POST /mcp [ab]"}},
      {"chunked with an extension and a trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       {"POST /mcp [abcde]"}},
      {"pipelined, with blank lines between",
       head + "Content-Length: 1\r\n\r\na\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n" + head +
           "\r\n",
       {"POST /mcp [a]", "POST /mcp [b]", "POST /mcp []"}},
      {"a body at the limit", head + "Content-Length: 16\r\n\r\n0123456789abcdef", {"POST /mcp [0123456789abcdef]"}},
      {"one past it by length", head + "Content-Length: 17\r\n\r\n", {too_large_body}},
      {"2^40 by length", head + "Content-Length: 1099511627776\r\n\r\n", {too_large_body}},
      {"past 64 bits by length", head + "Content-Length: 123456789012345678901234567890\r\n\r\n", {too_large_body}},
      {"one past it chunked", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\n", {too_large_body}},
      {"past it in many chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + [] {
         // Twenty chunks of one byte make 20 bytes against a limit of 16. No chunk is too large
         // alone, so only a running total can refuse them.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "1\r\nx\r\n";
         return s;
       }(),
       {too_large_body}},
      {"a chunk size past 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", {too_large_body}},
      {"100 header lines", head.substr(0, head.size() - 0) + lines100 + "\r\n", {"POST /mcp []"}},
      {"101 header lines", head + lines100 + "X-last: v\r\n\r\n", {too_large_head}},
      {"a head past its bytes", head + "X: " + std::string(70000, 'v') + "\r\n\r\n", {too_large_head}},
      {"a head that never ends", head + std::string(70000, 'v'), {too_large_head}},
      {"blank lines before a request", "\r\n\n\r\n" + head + "Content-Length: 1\r\n\r\na", {"POST /mcp [a]"}},
      // They count against the head's bytes, so that they cannot be buffered without end.
      {"blank lines past the head's bytes", [] {
         // 32768 line breaks of two bytes are 65536 bytes, the whole allowance of a head, so the
         // ordinary request behind them no longer fits.
         std::string s;
         for (int i = 0; i < 32768; ++i) s += "\r\n";
         return s;
       }() + head + "\r\n",
       {too_large_head}},
      {"a request after blank lines that never end", head + "\r\n" + std::string(70000, '\n'),
       {"POST /mcp []", too_large_head}},
      {"both framings", head + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"400 Bad Request: a request may carry Content-Length or Transfer-Encoding, not both."}},
      {"another coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       {"501 Not Implemented: the only transfer coding served is chunked."}},
      {"two lengths", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       {"400 Bad Request: Content-Length is not one whole number."}},
      {"a signed length", head + "Content-Length: +1\r\n\r\n", {"400 Bad Request: Content-Length is not one whole number."}},
      {"a blank before the colon", head + "Content-Length : 1\r\n\r\n",
       {"400 Bad Request: a header line is not a name, a colon and a value."}},
      {"a folded line", head + "X: a\r\n b\r\n\r\n", {"400 Bad Request: a header line is not a name, a colon and a value."}},
      {"a control byte", head + "X: a\x01" "b\r\n\r\n", {"400 Bad Request: a header value holds a control character."}},
      {"HTTP/2", "PRI * HTTP/2.0\r\n\r\n", {"505 HTTP Version Not Supported: the endpoint serves HTTP/1.0 and HTTP/1.1."}},
      {"no version", "POST /mcp\r\n\r\n",
       {"400 Bad Request: the request line is not a method, a target and an HTTP version."}},
      {"a bad chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {"400 Bad Request: the chunked body is malformed."}},
      {"no line break after a chunk", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nab", {"400 Bad Request: the chunked body is malformed."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_all(c.bytes, 16, c.bytes.size()), c.seen) << c.what;
    EXPECT_EQ(read_all(c.bytes, 16, 1), c.seen) << c.what << ", a byte at a time";
  }
}

// Header names match in any case, so "host" and "HOST" are two Host lines, and header() gives the
// first with its surrounding blanks removed. HTTP/1.0 closes by default, so the connection is kept
// only because the Connection header asks for it.
TEST(HttpReader, HeadersAndKeepAlive) {
  RequestReader reader(64);
  reader.feed("POST /mcp?q HTTP/1.0\r\nhost:  a  \r\nHOST: b\r\nConnection: Keep-Alive\r\nExpect: 100-Continue\r\n\r\n");
  ASSERT_EQ(reader.advance(), RequestReader::State::Head);
  const HttpRequest& r = reader.request();
  EXPECT_EQ(r.count("Host"), 2u);
  EXPECT_EQ(*r.header("Host"), "a");
  EXPECT_EQ(r.path(), "/mcp");
  EXPECT_TRUE(r.keep_alive());
  EXPECT_TRUE(r.expects_continue());
  // With neither a length nor chunks the body is empty, so the request completes without another
  // feed.
  EXPECT_EQ(reader.advance(), RequestReader::State::Complete);
  reader.next();
  // Nothing was fed beyond the first request. Below, started() turns true on the feed alone,
  // before advance has looked at the bytes.
  EXPECT_FALSE(reader.started());
  // HTTP/1.1 keeps the connection by default; "close" must be found even as the second item of a
  // list.
  reader.feed("POST / HTTP/1.1\r\nConnection: foo, close\r\n\r\n");
  EXPECT_TRUE(reader.started());
  ASSERT_EQ(reader.advance(), RequestReader::State::Head);
  EXPECT_FALSE(reader.request().keep_alive());
}

// What a connection holds stays within the head's limit however long the blank lines before a request
// go on, and goes back once a large request has been read.
TEST(HttpReader, HeldBytesStayBounded) {
  RequestReader reader(1 << 20);
  RequestReader::State state = RequestReader::State::NeedMore;
  std::size_t fed = 0;
  // The stop at 8 MiB makes a reader that never refuses fail the checks below instead of looping
  // forever.
  while (state == RequestReader::State::NeedMore && fed < (std::size_t{8} << 20)) {
    reader.feed(std::string(4096, '\n'));
    fed += 4096;
    state = reader.advance();
    EXPECT_LE(reader.held(), 2 * HEADER_BYTES_LIMIT + 64);
  }
  EXPECT_EQ(state, RequestReader::State::Refused);
  EXPECT_EQ(reader.refusal().status, 431);
  // The refusal may come at most one feed of 4096 bytes after the limit is reached.
  EXPECT_LE(fed, HEADER_BYTES_LIMIT + 4096);

  // The limit is 1048576 bytes, so a body of 1000000 is accepted.
  RequestReader big(1 << 20);
  big.feed("POST /mcp HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  ASSERT_EQ(big.advance(), RequestReader::State::Head);
  // No body byte has arrived yet, so the room equals the declared length.
  EXPECT_EQ(big.body_room(), 1000000u);
  // The 20 bytes after the body begin a second request and must outlive the dropping of the first.
  big.feed(std::string(1000000, 'x') + "POST /mcp HTTP/1.1\r\n");
  ASSERT_EQ(big.advance(), RequestReader::State::Complete);
  EXPECT_GE(big.held(), 1000000u);
  // The body is dropped while its request is still current, then next moves on. The second
  // request's line is still there, so started() holds, while the large buffer is gone.
  big.drop_body();
  big.next();
  EXPECT_TRUE(big.started());
  EXPECT_LT(big.held(), 8192u);
}

// The extra header text brings its own line break and lands between Content-Length and Connection.
// The length is counted from the body: "Method Not Allowed" is 18 bytes.
TEST(HttpReader, TheAnswer) {
  EXPECT_EQ(http_response(405, "text/plain", "Method Not Allowed", true, "Allow: POST\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nAllow: POST\r\n"
            "Connection: close\r\n\r\nMethod Not Allowed");
  // An empty type leaves out the Content-Type line, but the zero length is still written. Without
  // the close flag there is no Connection line.
  EXPECT_EQ(http_response(202, {}, {}, false), "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace vyo_explorer::mcp::server
