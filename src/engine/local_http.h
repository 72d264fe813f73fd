#pragma once
// The shell's own HTTP/1.1 client for the engine on the loopback interface:
// one connection to 127.0.0.1 per request ("Connection: close"), fixed
// time-outs from timings(), no HTTP library. Every call blocks its thread
// (up to the connect, send and receive time-outs), so callers run it on the
// blocking pool or a thread of their own, never on the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "util/result.h"
#include "util/timings.h"

namespace glimwade {

// A parsed reply: the status code and the transfer-decoded body as text
// (invalid UTF-8 replaced by U+FFFD).
struct HttpReply {
  uint16_t status = 0;
  std::string body;
};

// A full GET reads at most this much of a reply; the rest is never read.
inline constexpr size_t kHttpReplyLimit = 4 * 1024 * 1024;
// The short exchanges (state probe, posts) read once, at most this much.
inline constexpr size_t kHttpShortReadLimit = 64;

// The text of every failure to parse a reply.
inline constexpr const char* kNotHttp = "not an HTTP response";

// A blocking TCP connection to 127.0.0.1:<port> (IPv4), made within the
// connect time-out ("connection timed out" when it passes).
Result<platform::Fd> connect_loopback_with_timeout(uint16_t port);

// Connects, sets the receive time-out and then the send time-out, and sends
// the whole request (without SIGPIPE). The start of every exchange.
Result<platform::Fd> open_loopback_exchange(uint16_t port, Ms receive_time_out, std::string_view request);

// The status code of a reply read loosely: the second white-space word of its
// text (invalid UTF-8 replaced), an optional "+" and decimal digits up to
// 65535; "not an HTTP response" otherwise.
Result<uint16_t> status_from_words(std::string_view bytes);

// A chunk size: an optional "+" and hexadecimal digits fitting 64 bits.
std::optional<uint64_t> parse_chunk_size(std::string_view text);

// The request texts, exactly as they go on the wire.
std::string http_get_request(uint16_t port, std::string_view path);
std::string http_post_request(uint16_t port, std::string_view path, std::string_view json_body);

// GET of `path` (sent unchanged), reading the whole reply up to 4 MiB.
Result<HttpReply> local_http_get(uint16_t port, std::string_view path);

// Parses the bytes of a reply; none when they are not a valid HTTP reply.
std::optional<HttpReply> parse_http_reply(std::string_view bytes);

// The status code of GET /api/state, from one read of at most 64 bytes.
Result<uint16_t> probe_engine_state(uint16_t port);

// POST of a JSON body; one read of at most 64 bytes, of which only the status
// code counts. Any status counts as delivered.
Result<uint16_t> local_http_post(uint16_t port, std::string_view path, std::string_view json_body);

// Invalid-data errors for readers of engine replies: a fixed text, and a
// JSON reader failure ("not JSON: {}").
Err invalid_data_error(std::string text);
Err json_error(const nlohmann::json::exception& e);

}  // namespace glimwade
