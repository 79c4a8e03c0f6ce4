// The page's own origin, ramparo://localhost: the panel's content served from
// memory, with headers that keep anything but the page away from the Command
// bridge.
#include <cstring>
#include <string>

#include "gtk_internal.hpp"

namespace ramparo::shell {
namespace {

// Served with the page: scripts and styles only from the page's own origin,
// no frames, no plug-ins, so that nothing but the panel's page can reach the
// Command bridge.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* content = static_cast<const Content*>(data);
  // Only the panel's own origin is served; the path decides the file.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ContentResponse response{404, "text/plain", "Not Found"};
  if (is_own_page(uri) && content->serve) {
    response = content->serve(webkit_uri_scheme_request_get_path(request));
  }
  gsize size = response.body.size();
  gpointer bytes = g_memdup2(response.body.data(), size);
  GObjectRef<GInputStream> stream(
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free));
  GObjectRef<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  std::string content_type(response.content_type);
  webkit_uri_scheme_response_set_content_type(reply.get(), content_type.c_str());
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  // fetch() sees the content type only through the headers. The response
  // takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace

bool is_own_page(const char* uri) {
  if (!uri) return false;
  size_t n = std::strlen(kOrigin);
  return std::strncmp(uri, kOrigin, n) == 0 && uri[n] == '/';
}

void register_content_scheme(WebKitWebContext* context, const Content* content) {
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request,
                                         const_cast<Content*>(content), nullptr);
}

}  // namespace ramparo::shell
