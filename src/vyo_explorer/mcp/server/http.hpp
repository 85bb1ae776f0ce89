#pragma once

// The endpoint's own HTTP/1.1 request reader, fed the bytes of one connection as they come: the head
// with its limits, then the body framed by Content-Length or chunked, with one size limit for both.
// Bytes past a complete request stay for the next (pipelining). And the writer of one answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyo_explorer/mcp/server/paged.hpp"

namespace vyo_explorer::mcp::server {

// A request head may carry this many header lines, in this many bytes with its request line.
inline constexpr std::size_t HEADER_LINES_LIMIT = 100;
inline constexpr std::size_t HEADER_BYTES_LIMIT = 65536;

struct HttpRequest {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  PagedString body;
  bool chunked = false;
  std::optional<std::size_t> content_length;

  // How many headers carry `name` (case-insensitive), and the first one's value.
  std::size_t count(std::string_view name) const;
  const std::string* header(std::string_view name) const;
  // The path without its query.
  std::string_view path() const;
  bool keep_alive() const;
  bool expects_continue() const;
};

// A request refused by its framing: the status and the one sentence sent back.
struct HttpRefusal {
  int status = 400;
  std::string text;
};

class RequestReader {
 public:
  enum class State : unsigned char {
    NeedMore,  // the head or the body is not complete yet
    Head,      // the head was just read: the caller checks it before the body is read
    Complete,  // a whole request is read
    Refused,   // the bytes cannot be a request within the limits
  };

  explicit RequestReader(std::size_t body_limit) : body_limit_(body_limit) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // Reads as far as the bytes go. After Head, call again to read the body.
  State advance();
  const HttpRequest& request() const { return request_; }
  const HttpRefusal& refusal() const { return refusal_; }
  // Whether any byte of the current request has arrived.
  bool started() const { return !buffer_.empty() || stage_ != Stage::Head; }
  // Drops the complete request; the bytes after it begin the next. The memory of what was read goes
  // back, but for what the bytes after it need.
  void next();
  // Whether the head of the current request is still being read.
  bool reading_head() const { return stage_ == Stage::Head; }
  // The body's size to hold, once the head is read: its length, or the limit when chunked.
  std::size_t body_room() const { return request_.chunked ? body_limit_ : request_.content_length.value_or(0); }
  // Whether the head declared a Content-Length past the limit: refused on the next advance.
  bool declared_too_large() const { return request_.content_length.value_or(0) > body_limit_; }
  // Takes the room for the whole body at once, before any of it is read.
  void reserve_body() { request_.body.reserve(body_room()); }
  // Gives back the body once its request has been answered from it.
  void drop_body() { PagedString().swap(request_.body); }
  // The bytes the reader holds: its buffer and the body, allocated or not yet written.
  std::size_t held() const { return buffer_.capacity() + request_.body.capacity(); }

 private:
  enum class Stage : unsigned char { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed };
  State refuse(int status, std::string text);
  State parse_head(std::size_t end);
  bool append_body(std::string_view bytes);

  std::size_t body_limit_;
  PagedString buffer_;
  std::size_t pos_ = 0;       // bytes of buffer_ consumed by the current request
  std::size_t scanned_ = 0;   // the start of the head's first line not yet complete
  std::size_t chunk_left_ = 0;
  std::size_t trailer_lines_ = 0;
  std::size_t head_lines_ = 0;  // complete lines of the head seen so far
  Stage stage_ = Stage::Head;
  HttpRequest request_;
  HttpRefusal refusal_;
};

// The reason phrase of a status the endpoint sends.
std::string_view reason_phrase(int status);

// One whole answer: status line, Content-Type and Content-Length, the extra header lines (each ending
// in CRLF), Connection: close when `close`, and the body.
PagedString http_response(int status, std::string_view content_type, std::string_view body, bool close,
                          std::string_view extra_headers = {});

}  // namespace vyo_explorer::mcp::server
