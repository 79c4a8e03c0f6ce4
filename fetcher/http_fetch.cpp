/*
 * Runs one HTTPS GET through libcurl and returns the body with the validators that can make the
 * next request conditional. fetch sets up the handle and blocks in curl_easy_perform, while curl
 * calls on_header and on_body to fill the one Transfer on fetch's stack. Headers come before the
 * body, so on_body can already ask for the status. header_value filters the validators both ways,
 * as received and before they are sent.
 */
#include "http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "text.hpp"

namespace ramparo::remote {

namespace {

constexpr size_t kMaxHeaderValue = 1024;
// Bounds of one fetch: connecting, a stalled transfer (below 1 KiB/s for a
// minute), the whole.
constexpr long kConnectSeconds = 30;
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;
constexpr long kTotalSeconds = 300;

struct Transfer {
  CURL* curl = nullptr;
  Answer answer;
  uint64_t max_bytes = 0;
  bool too_large = false;
};

// Curl may call this many times for one body. Taking fewer bytes than were given makes it stop
// with CURLE_WRITE_ERROR; too_large tells fetch that the bound was the cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return bytes;  // an error page: not kept
  // The kept body never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 100 and
  // 90 bytes kept, 10 more pass and 11 end the transfer.
  if (bytes > transfer->max_bytes - transfer->answer.body.size()) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->answer.body.append(data, bytes);
  return bytes;
}

// Runs for each header line of each response in a redirect chain. It reports the full size even
// for lines it ignores, since anything less would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new response (after a redirect) says anew what its body is.
  if (line.starts_with("HTTP/")) {
    transfer->answer.etag.clear();
    transfer->answer.last_modified.clear();
  } else if (auto etag = header_of_line(line, "etag"); !etag.empty()) {
    transfer->answer.etag = etag;
  } else if (auto modified = header_of_line(line, "last-modified"); !modified.empty()) {
    transfer->answer.last_modified = modified;
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string header_value(std::string_view raw) {
  std::string_view value = trim_white_space(raw);
  // An overlong value is dropped whole, not cut: a shortened validator would no longer match the
  // server's.
  if (value.empty() || value.size() > kMaxHeaderValue) return {};
  bool printable =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return printable ? std::string(value) : std::string();
}

// Only the line is lowered, so `name` must be given in lower case. The colon's position is
// compared first, which also keeps line[i] in range: in "ETag: x" it is 4, the length of "etag".
std::string header_of_line(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon != name.size()) return {};
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return {};
  }
  return header_value(line.substr(colon + 1));
}

Result<Answer> fetch(const Request& request) {
  // Curl's global setup runs once, on the first call, and its result holds for later calls.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail("cannot start libcurl");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start libcurl");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.max_bytes = request.max_bytes;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    // Append returns the list's head, the same one once the list has an entry, so it is released
    // before the reset, which would otherwise free the list in use. On null the list stays as it
    // was.
    if (more) {
      (void)headers.release();
      headers.reset(more);
    }
  };
  // Only values that header_value passed: no line break can end up in one.
  if (!header_value(request.etag).empty()) add_header("If-None-Match: " + request.etag);
  if (!header_value(request.last_modified).empty()) {
    add_header("If-Modified-Since: " + request.last_modified);
  }

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, redirects too; TLS 1.2 at least, the peer and its name
  // checked against the system's certificate store (libcurl's default).
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Compressed on the way when the server can; the bound is on what it
  // decodes to.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Stops early when the announced size is too large; on_body bounds what arrives without one or
  // grows in decoding.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ramparo-fetch-list/" RAMPARO_VERSION);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

  const std::string too_large =
      "the answer is larger than " + std::to_string(request.max_bytes >> 20) + " MiB";
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && transfer.too_large)) {
    return fail(too_large);
  }
  // Curl may leave the buffer empty; the code's general text then serves.
  if (rc != CURLE_OK) return fail(error[0] ? error : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  if (transfer.answer.status != 200 && transfer.answer.status != 304) {
    return fail("the server answered " + std::to_string(transfer.answer.status));
  }
  return std::move(transfer.answer);
}

}  // namespace ramparo::remote
