#include "vyo_explorer/mcp/server/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace vyo_explorer::mcp::server {

namespace {

// A chunk-size line longer than this is no chunk size; a trailer line longer than this is refused.
constexpr std::size_t CHUNK_LINE_LIMIT = 1024;
constexpr std::size_t TRAILER_LINE_LIMIT = 8192;

std::string head_too_large() {
  return fmt::format("Request Header Fields Too Large: a request head may hold at most {} header lines in {} bytes.",
                     HEADER_LINES_LIMIT, HEADER_BYTES_LIMIT);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field value holds visible characters, blanks and tabs, and no control bytes.
bool value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// One line ending at `end` (the '\n'), without its line break.
std::string_view line_at(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The comma-separated items of a header value, each trimmed.
template <class F>
void each_item(std::string_view value, F&& f) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    f(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool has_item(const HttpRequest& request, std::string_view name, std::string_view item) {
  bool found = false;
  for (const auto& [n, v] : request.headers) {
    if (!same_name(n, name)) continue;
    each_item(v, [&](std::string_view i) { found = found || same_name(i, item); });
  }
  return found;
}

}  // namespace

std::size_t HttpRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.first, name)) return &h.second;
  return nullptr;
}

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

bool HttpRequest::keep_alive() const {
  if (has_item(*this, "Connection", "close")) return false;
  return minor_version >= 1 || has_item(*this, "Connection", "keep-alive");
}

bool HttpRequest::expects_continue() const {
  const std::string* expect = header("Expect");
  return expect && same_name(trim(*expect), "100-continue");
}

RequestReader::State RequestReader::refuse(int status, std::string text) {
  stage_ = Stage::Failed;
  refusal_ = HttpRefusal{status, std::move(text)};
  return State::Refused;
}

void RequestReader::next() {
  buffer_.erase(0, std::min(pos_, buffer_.size()));
  // A buffer that held a large request is not kept for the small ones after it.
  if (buffer_.empty()) PagedString().swap(buffer_);
  else if (buffer_.capacity() > 2 * buffer_.size() + 4096) buffer_.shrink_to_fit();
  pos_ = scanned_ = chunk_left_ = trailer_lines_ = head_lines_ = 0;
  stage_ = Stage::Head;
  request_ = HttpRequest{};
}

bool RequestReader::append_body(std::string_view bytes) {
  PagedString& body = request_.body;
  if (bytes.size() > body_limit_ - body.size()) return false;
  // Room for the whole body at once (its length, or the limit when chunked): growing would copy it and
  // hold both copies, and pages never written stay out of resident memory.
  if (body.capacity() < body.size() + bytes.size()) body.reserve(body_room());
  body.append(bytes);
  return true;
}

RequestReader::State RequestReader::parse_head(std::size_t end) {
  const std::string_view text(buffer_);
  std::size_t start = pos_;
  std::size_t eol = text.find('\n', start);
  const std::string_view request_line = line_at(text, start, eol);
  // METHOD SP TARGET SP HTTP/1.x
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "Bad Request: the request line is not a method, a target and an HTTP version.");
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || !value_ok(target) || target.find(' ') != std::string_view::npos)
    return refuse(400, "Bad Request: the request line is not a method, a target and an HTTP version.");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version.starts_with("HTTP/"))
      return refuse(505, "HTTP Version Not Supported: the endpoint serves HTTP/1.0 and HTTP/1.1.");
    return refuse(400, "Bad Request: the request line is not a method, a target and an HTTP version.");
  }
  request_.method = method;
  request_.target = target;
  request_.minor_version = version.back() - '0';

  for (start = eol + 1; start < end; start = eol + 1) {
    eol = text.find('\n', start);
    const std::string_view line = line_at(text, start, eol);
    if (line.empty()) break;
    if (request_.headers.size() == HEADER_LINES_LIMIT) return refuse(431, head_too_large());
    const std::size_t colon = line.find(':');
    // A blank before the colon, or a continuation line, could be read two ways by two readers.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return refuse(400, "Bad Request: a header line is not a name, a colon and a value.");
    const std::string_view value = trim(line.substr(colon + 1));
    if (!value_ok(value)) return refuse(400, "Bad Request: a header value holds a control character.");
    request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  pos_ = end;

  const bool has_length = request_.count("Content-Length") > 0;
  const bool has_coding = request_.count("Transfer-Encoding") > 0;
  if (has_length && has_coding)
    return refuse(400, "Bad Request: a request may carry Content-Length or Transfer-Encoding, not both.");
  if (has_coding) {
    // Only "chunked", once: any other coding would have to be undone before the length is known.
    std::vector<std::string_view> codings;
    for (const auto& [n, v] : request_.headers)
      if (same_name(n, "Transfer-Encoding")) each_item(v, [&](std::string_view c) { codings.push_back(c); });
    if (codings.size() != 1 || !same_name(codings[0], "chunked"))
      return refuse(501, "Not Implemented: the only transfer coding served is chunked.");
    request_.chunked = true;
    stage_ = Stage::ChunkSize;
    return State::Head;
  }
  if (has_length) {
    std::optional<std::size_t> length;
    for (const auto& [n, v] : request_.headers) {
      if (!same_name(n, "Content-Length")) continue;
      std::size_t value = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // A length past what 64 bits hold is a length past the limit, refused as such.
      if (ec == std::errc::result_out_of_range && p == v.data() + v.size()) {
        value = std::numeric_limits<std::size_t>::max();
        ec = std::errc();
      }
      if (ec != std::errc() || p != v.data() + v.size() || v.empty() || (length && *length != value))
        return refuse(400, "Bad Request: Content-Length is not one whole number.");
      length = value;
    }
    request_.content_length = length;
  }
  stage_ = Stage::Body;
  return State::Head;
}

RequestReader::State RequestReader::advance() {
  const auto too_large_body = [this] {
    return fmt::format("Payload Too Large: a request body may hold at most {} bytes.", body_limit_);
  };
  for (;;) {
    const std::string_view text(buffer_);
    switch (stage_) {
      case Stage::Failed:
        return State::Refused;
      case Stage::Done:
        return State::Complete;
      case Stage::Head: {
        // Blank lines before a request are skipped, but count against the head's bytes: the buffer
        // begins with the request, so every byte in it counts.
        if (head_lines_ == 0) {
          while (pos_ < text.size() && (text[pos_] == '\r' || text[pos_] == '\n')) ++pos_;
          scanned_ = std::max(scanned_, pos_);
        }
        for (;;) {
          const std::size_t eol = text.find('\n', scanned_);
          if (eol == std::string_view::npos) break;
          const bool empty = line_at(text, scanned_, eol).empty();
          ++head_lines_;
          scanned_ = eol + 1;
          if (empty && head_lines_ > 1) {
            if (scanned_ > HEADER_BYTES_LIMIT) return refuse(431, head_too_large());
            return parse_head(scanned_);
          }
          // The request line, the header lines and the blank line that ends them.
          if (head_lines_ > HEADER_LINES_LIMIT + 1) return refuse(431, head_too_large());
        }
        if (text.size() > HEADER_BYTES_LIMIT) return refuse(431, head_too_large());
        return State::NeedMore;
      }
      case Stage::Body: {
        // Refused before any of it is read; only after the head, so that the head's checks come first.
        if (request_.content_length.value_or(0) > body_limit_) return refuse(413, too_large_body());
        const std::size_t want = request_.content_length.value_or(0) - request_.body.size();
        const std::size_t have = std::min(want, text.size() - pos_);
        if (!append_body(text.substr(pos_, have))) return refuse(413, too_large_body());
        pos_ += have;
        buffer_.erase(0, pos_);
        pos_ = 0;
        if (request_.body.size() < request_.content_length.value_or(0)) return State::NeedMore;
        stage_ = Stage::Done;
        return State::Complete;
      }
      case Stage::ChunkSize: {
        const std::size_t eol = text.find('\n', pos_);
        if (eol == std::string_view::npos) {
          // One byte more for a carriage return that a line break may still follow.
          if (text.size() - pos_ > CHUNK_LINE_LIMIT + 1) return refuse(400, "Bad Request: the chunked body is malformed.");
          return State::NeedMore;
        }
        std::string_view line = line_at(text, pos_, eol);
        if (line.size() > CHUNK_LINE_LIMIT) return refuse(400, "Bad Request: the chunked body is malformed.");
        line = trim(line.substr(0, line.find(';')));
        std::size_t size = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || p != line.data() + line.size())
          return refuse(400, "Bad Request: the chunked body is malformed.");
        if (ec == std::errc::result_out_of_range) return refuse(413, too_large_body());
        if (size > body_limit_ - request_.body.size()) return refuse(413, too_large_body());
        pos_ = eol + 1;
        chunk_left_ = size;
        stage_ = size == 0 ? Stage::Trailers : Stage::ChunkData;
        break;
      }
      case Stage::ChunkData: {
        const std::size_t have = std::min(chunk_left_, text.size() - pos_);
        if (!append_body(text.substr(pos_, have))) return refuse(413, too_large_body());
        pos_ += have;
        chunk_left_ -= have;
        buffer_.erase(0, pos_);
        pos_ = 0;
        if (chunk_left_ > 0) return State::NeedMore;
        stage_ = Stage::ChunkEnd;
        break;
      }
      case Stage::ChunkEnd: {
        const std::string_view rest = text.substr(pos_);
        if (rest.starts_with("\r\n")) {
          pos_ += 2;
        } else if (rest.starts_with("\n")) {
          pos_ += 1;
        } else if (rest.empty() || rest == "\r") {
          return State::NeedMore;
        } else {
          return refuse(400, "Bad Request: the chunked body is malformed.");
        }
        stage_ = Stage::ChunkSize;
        break;
      }
      case Stage::Trailers: {
        const std::size_t eol = text.find('\n', pos_);
        if (eol == std::string_view::npos) {
            if (text.size() - pos_ > TRAILER_LINE_LIMIT + 1) return refuse(431, head_too_large());
          return State::NeedMore;
        }
        const std::string_view trailer = line_at(text, pos_, eol);
        if (trailer.size() > TRAILER_LINE_LIMIT) return refuse(431, head_too_large());
        const bool last = trailer.empty();
        pos_ = eol + 1;
        if (last) {
          stage_ = Stage::Done;
          return State::Complete;
        }
        // Trailer fields are read past and not kept; they count against the head's limit.
        if (++trailer_lines_ + request_.headers.size() > HEADER_LINES_LIMIT) return refuse(431, head_too_large());
        break;
      }
    }
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

PagedString http_response(int status, std::string_view content_type, std::string_view body, bool close,
                          std::string_view extra_headers) {
  // The status line, Content-Length and Connection lines and the blank line take under 128 bytes.
  PagedString out;
  out.reserve(128 + content_type.size() + extra_headers.size() + body.size());
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  if (!content_type.empty()) fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", content_type);
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += extra_headers;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vyo_explorer::mcp::server
