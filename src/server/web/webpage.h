// The log's read-only web page: an HTML page, its script and its style sheet, built into the
// program and served at /, /app.js and /style.css. The script reads everything it shows from the
// JSON interface under /api/v1/ and puts it on the page as text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmo::server {

// One embedded file: the path it is served at, its media type, its bytes.
struct WebFile {
  const char* path;
  const char* type;
  std::string_view body;
};
extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

// Headers sent with every file of the page: scripts, styles and requests only from this server,
// no inline script or style, no framing, no referrer.
inline constexpr const char* kWebHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n";

// The file served at a decoded path ("/" is the page itself); nullptr for any other path.
const WebFile* FindWebFile(std::string_view path);

// A file's bytes as a shared string, made once per file.
std::shared_ptr<const std::string> WebBody(const WebFile& file);

}  // namespace velmo::server
