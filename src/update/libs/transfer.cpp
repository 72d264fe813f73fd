// HTTPS transfers of the updater with libcurl (in the updater's module).
//
// The feed request is limited as a whole (20 s for a check, 600 s for an
// install). The package is not: a large download on a slow but moving line
// may take longer than any fixed limit, so it is bounded by a connect limit
// and a low-speed limit (aborted only when it stalls) instead.
#include "update/libs/libs.h"

#include <curl/curl.h>

#include <mutex>

#include "util/files.h"

namespace glimwade::update::libs {
namespace {

// `curl_global_init` must run before any easy handle and is not safe to race; `call_once` makes
// concurrent first requests wait for the single call. Its result is not checked here.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle; `h` stays null when `curl_easy_init` fails, which both transfers check
// before use. The error buffer lives beside the handle because curl writes into it during the
// transfer.
struct Easy {
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Easy() {
    init_curl();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// Only https is allowed, for the first request and for every redirect (at most 10). `NOSIGNAL`
// keeps curl from using signals for its timeouts, and host checking at 2 requires the certificate
// name to match.
void common_options(Easy& e, const std::string& url, const TransferOptions& o) {
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.errbuf);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "GlimWade-updater");
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An extra authority replaces the bundle file; the system's folder of
  // certificates stays in use.
  if (!o.ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, o.ca_file.c_str());
}

// `connect` marks failures to resolve or reach the host; `timeout` marks
// `CURLE_OPERATION_TIMEDOUT`, which libcurl also returns when the low-speed limit aborts a
// download. The error buffer's text is preferred when set, since it is more specific than the
// code's generic text.
UpdateError transport_error(const Easy& e, CURLcode code, const std::string& url) {
  UpdateError err;
  err.kind = ErrorKind::Transport;
  err.connect = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                code == CURLE_COULDNT_CONNECT;
  err.timeout = code == CURLE_OPERATION_TIMEDOUT;
  std::string detail = e.errbuf[0] ? std::string(e.errbuf) : std::string(curl_easy_strerror(code));
  err.text = "update request to " + url + " failed: " + detail;
  return err;
}

struct TextSink {
  std::string* body;
  size_t max;
  bool too_long = false;
};

// Returning 0 makes curl abort the transfer with a write error; `too_long` lets `fetch_text` tell
// that from a network failure. Example: max 1000, body 900, chunk 200: 1100 > 1000, so nothing of
// the chunk is kept.
size_t write_text(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->max) {
    sink->too_long = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

struct FileSink {
  CURL* h;
  int fd;
  const ChunkFn* on_chunk;
  bool write_failed = false;
  std::string write_error;
  bool refused_status = false;
};

// The status is read at every chunk, so no byte of a non-2xx reply reaches the file. `on_chunk`
// gets the chunk's length and the Content-Length total, or none when curl reports it unknown (-1);
// an empty callback is skipped.
size_t write_file(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // An error page is not the package: nothing is written or counted.
    sink->refused_status = true;
    return 0;
  }
  if (auto s = write_all(sink->fd, std::string_view(data, len)); !s) {
    sink->write_failed = true;
    sink->write_error = s.error();
    return 0;
  }
  curl_off_t total = -1;
  curl_easy_getinfo(sink->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  if (*sink->on_chunk)
    (*sink->on_chunk)(len, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
  return len;
}

}  // namespace

// The whole request is bounded by `options.timeout`. The body is appended to `reply.body`, so
// existing content counts toward `max_bytes`. `too_long` is checked before the curl code because
// that abort shows as a write error. The HTTP status is stored but not judged here.
std::optional<UpdateError> fetch_text(const std::string& url, const TransferOptions& options, FeedReply& reply,
                                      size_t max_bytes) {
  Easy e;
  if (!e.h) return UpdateError{ErrorKind::Other, false, false, "cannot start an HTTPS request"};
  common_options(e, url, options);
  TextSink sink{&reply.body, max_bytes, false};
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write_text);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(e.h);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (sink.too_long) return UpdateError{ErrorKind::Other, false, false, "the update feed is too large"};
  if (code != CURLE_OK) return transport_error(e, code, url);
  return std::nullopt;
}

// Here `options.timeout` bounds only the connect phase; the transfer itself is bounded by the
// low-speed limit alone.
std::optional<UpdateError> download_to_fd(const std::string& url, const TransferOptions& options, int fd,
                                          const ChunkFn& on_chunk) {
  Easy e;
  if (!e.h) return UpdateError{ErrorKind::Other, false, false, "cannot start an HTTPS request"};
  common_options(e, url, options);
  FileSink sink{e.h, fd, &on_chunk, false, {}, false};
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  // Curl takes whole seconds: the window is rounded up, with a minimum of 1. Examples: 1500 ms
  // gives (1500+999)/1000 = 2 s, and 0 ms gives 0, raised to 1 s.
  long window_s = static_cast<long>((options.low_speed_window.count() + 999) / 1000);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, window_s < 1 ? 1L : window_s);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(e.h);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  // The order matters: a failed disk write or a refused status would otherwise surface as curl's
  // generic write error.
  if (sink.write_failed) return UpdateError{ErrorKind::Other, false, false, "cannot save the update: " + sink.write_error};
  // A finished transfer with a non-2xx status happens when the reply had no body, so `write_file`
  // never ran to refuse it.
  if (sink.refused_status || (code == CURLE_OK && (status < 200 || status > 299)))
    return UpdateError{ErrorKind::Other, false, false, "Download request failed with status: " + std::to_string(status)};
  if (code != CURLE_OK) return transport_error(e, code, url);
  return std::nullopt;
}

}  // namespace glimwade::update::libs
