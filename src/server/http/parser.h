// An incremental HTTP/1.x request reader for the HTTP server, with hard limits on what one request
// may make it hold. Pure: bytes in, a request (or the status to refuse it with) out; no sockets.
//
// Every byte is counted as it arrives: the request line, header fields and chunked trailers
// together against Limits::headBytes (431 when over), the body, sent with Content-Length or
// chunked, against Limits::bodyBytes (413 when over; a declared Content-Length over the limit is
// refused as soon as the head is read). Framing that two readers could take differently is
// refused with 400: a bare CR or LF, obs-fold, Content-Length values that differ, both
// Content-Length and Transfer-Encoding, Transfer-Encoding in HTTP/1.0. Transfer codings other
// than chunked get 501, versions other than HTTP/1.0 and 1.1 get 505. An HTTP/1.1 request needs
// exactly one Host field (400 without one), and no request may have two. The target is a path
// (origin form) or an http(s) URI (absolute form), which is read as its path and query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::server::http {

struct Limits {
  size_t headBytes = 64u << 10;  // request line, header fields and trailers, line ends included
  size_t bodyBytes = 1u << 20;   // body after chunked decoding
  size_t fields = 100;           // header fields of one request
  size_t targetBytes = 8192;     // request target (414 when longer)
};

struct Request {
  std::string method;
  std::string target;  // path and query, still percent-encoded (of an absolute-form target too)
  std::string authority;  // the host of an absolute-form target; empty for the origin form
  int minor = 1;       // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case, values trimmed
  bool chunked = false;
  uint64_t contentLength = 0;  // declared length (0 when chunked)
  bool keepAlive = true;       // the client allows another request on the connection
  bool expectContinue = false; // "Expect: 100-continue"
  std::string body;            // empty when the body is discarded

  // The value of the first field of that name (lower case), if any.
  const std::string* Field(std::string_view lowerName) const;
  // A body follows the head (a non-zero length, or chunked).
  bool HasBody() const { return chunked || contentLength > 0; }
};

class Parser {
 public:
  enum class Step {
    kMore,  // every byte was taken; more are needed
    kHead,  // the head is complete and checked; request() has all but the body. Feed on for it.
    kDone,  // the request is complete; bytes after it are left in the input
    kFail,  // the request is refused: status() and message(); the connection must be closed
  };

  explicit Parser(Limits limits = {}) : limits_(limits) {}

  // Reads from the front of in and removes what it took. Returns kHead once per request, then
  // kDone once the body is complete (at once when there is none). After kDone and kFail it takes
  // nothing more until Reset.
  Step Feed(std::string_view& in);

  // After kHead: the body is read and counted against the limit but not kept.
  void DiscardBody() { discard_ = true; }
  // Ready for the next request on the connection; memory of a large request is given back.
  void Reset();

  // Memory the reader holds for the head and chunk lines of the current request (not the body).
  size_t HeadBytes() const { return head_.capacity() + line_.capacity(); }
  // Some byte of the current request has arrived.
  bool Started() const { return headCount_ > 0; }
  // The head has been read (kHead was returned) and the request is not yet complete.
  bool InBody() const;

  const Request& request() const { return req_; }
  Request& request() { return req_; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  const Limits& limits() const { return limits_; }

 private:
  enum class State { kStart, kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFail };

  Step Fail(int status, std::string message);
  Step ReadHead(std::string_view& in);
  Step ParseHead();
  Step ParseFraming();
  Step ReadLength(std::string_view& in);
  Step ReadLine(std::string_view& in, size_t limit, int overStatus);
  Step ReadChunked(std::string_view& in);
  void TakeBody(std::string_view& in, uint64_t n);

  Limits limits_;
  State state_ = State::kStart;
  Request req_;
  std::string head_;   // the head as it arrives
  std::string line_;   // a chunk size or trailer line as it arrives
  uint64_t remaining_ = 0;  // body bytes still to come (length or current chunk)
  uint64_t bodyRead_ = 0;   // body bytes after decoding, kept or not
  uint64_t wireBody_ = 0;   // body bytes as sent, chunked framing included
  size_t headCount_ = 0;    // head bytes as sent (blank lines before it and trailers included)
  size_t lineLen_ = 0;      // bytes of the head's current line
  size_t lineRoom_ = 0;     // bytes the current trailer line may have
  bool prevCR_ = false;     // the last byte was a CR
  bool sawLine_ = false;    // the request line has arrived
  bool discard_ = false;
  int status_ = 0;
  std::string message_;
};

// Decodes %XX escapes (invalid ones are kept as they are); plusAsSpace for query parts.
std::string PercentDecode(std::string_view s, bool plusAsSpace);

// The parameters of a query ("a=1&b=2"), decoded, in order; a part without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The media type of a Content-Type value in lower case, without parameters.
std::string MediaType(std::string_view contentType);

}  // namespace velmo::server::http
