#pragma once
// A WHATWG URL parser: as much of the standard as the shell uses. Parsing
// fails (none) exactly where the standard's basic URL parser fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimwade::platform {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialized
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;      // serialized host: "example.com", "127.0.0.1", "[::1]"
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  // The serialized path: "/a/b" for hierarchical URLs, the opaque path text
  // otherwise (e.g. "x@y.z" for "mailto:x@y.z").
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The host without brackets for IPv6 ("::1").
  std::string host_name() const;
  // The port, or the scheme's default port when none is given.
  std::optional<uint16_t> port_or_default() const;
  // The full serialization (href).
  std::string href() const;
  // scheme://host[:port] for http(s) and the like, "null" for opaque origins.
  std::string origin() const;
  // Query pairs decoded as application/x-www-form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The local path of a file URL: percent-decoded path; none for other schemes,
// a non-local host, or a path that decodes to a NUL byte.
std::optional<std::string> file_url_to_path(const Url& url);
// A file URL for an absolute local path (percent-encoded as the standard's
// path encode set asks).
std::string path_to_file_url(std::string_view absolute_path);

// A page of the application's own (the embedded pages): the app-page scheme,
// or http(s) on the app-page host.
bool is_app_page(const Url& url);

// Percent-decoding of a text (no "+" handling).
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text);

}  // namespace glimwade::platform
