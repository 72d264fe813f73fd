// The window host's app-page scheme: the embedded assets served as
// glimwade-app://localhost/<path> with their content type, HTML with the
// content security policy and its script hashes.
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {

void GtkHost::serve(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto key = app_asset_key(uri);
  std::optional<std::string> body;
  if (key) body = cfg_.context->assets->get(*key);
  int status = 200;
  std::string type;
  if (!body) {
    status = 404;
    body = "not found";
    type = "text/plain; charset=utf-8";
  } else {
    type = content_type_for(*key);
  }
  platform::GBytesPtr bytes(g_bytes_new(body->data(), body->size()));
  platform::GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  platform::GObjectRef<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(resp.get(), status, status == 200 ? "OK" : "Not Found");
  std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
  // The header set replaces every header, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (status == 200 && mime == "text/html") {
    std::string policy = policy_with_hashes(cfg_.context->config.content_security_policy,
                                            cfg_.context->assets->policy_hashes(*key));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

}  // namespace glimwade::gtk
