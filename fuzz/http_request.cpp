// Fuzzes the log server's request reader with what a client may send: one or more pipelined
// requests, cut into pieces at places the input chooses. The reader must reach the same verdicts
// whether the bytes come whole or piece by piece, never keep more than its limits allow, and
// leave the bytes after a request untouched. An absolute-form target must come out as a path. The query and media type helpers get the targets and
// fields it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/parser.h"

namespace {

using velmo::server::http::Limits;
using velmo::server::http::Parser;

struct Verdict {
  int status = -1;  // -1: waiting, 0: complete
  std::string method, target, authority, body;
  bool keepAlive = false;
  bool operator==(const Verdict&) const = default;
};

// Reads every request of the input; step is the size of each piece (0: all at once).
std::vector<Verdict> ReadAll(std::string_view input, size_t step, const Limits& limits, bool discard) {
  std::vector<Verdict> out;
  Parser p(limits);
  std::string_view in = input;
  Verdict v;
  while (true) {
    std::string_view piece = step ? in.substr(0, step) : in;
    const size_t before = piece.size();
    Parser::Step s = p.Feed(piece);
    in.remove_prefix(before - piece.size());
    if (s == Parser::Step::kHead) {
      if (discard) p.DiscardBody();
      const auto& r = p.request();
      if (r.method.empty() || r.target.empty() || r.target[0] != '/') std::abort();
      if (r.chunked && r.contentLength != 0) std::abort();
      if (!r.chunked && r.contentLength > limits.bodyBytes) std::abort();
      (void)velmo::server::http::ParseQuery(r.target);
      if (const std::string* t = r.Field("content-type")) (void)velmo::server::http::MediaType(*t);
      continue;
    }
    if (s == Parser::Step::kFail) {
      v.status = p.status();
      if (v.status < 400 || v.status > 505) std::abort();
      out.push_back(v);
      return out;
    }
    if (s == Parser::Step::kDone) {
      const auto& r = p.request();
      if (r.body.size() > limits.bodyBytes) std::abort();
      if (discard && !r.body.empty()) std::abort();
      // Host rules: an HTTP/1.1 request has exactly one, no request has two.
      size_t hosts = 0;
      for (const auto& field : r.fields) hosts += field.first == "host" ? 1 : 0;
      if (hosts > 1 || (hosts == 0 && r.minor == 1)) std::abort();
      out.push_back(Verdict{0, r.method, r.target, r.authority, r.body, r.keepAlive});
      p.Reset();
      if (in.empty()) return out;
      continue;
    }
    if (in.empty()) {
      out.push_back(Verdict{});
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limits (small ones reach the refusals quickly) and the piece size.
  Limits limits;
  if (data[0] & 1) {
    limits.headBytes = 64 + (data[0] >> 1);
    limits.bodyBytes = 16 + data[1];
    limits.fields = 4;
    limits.targetBytes = 32;
  }
  const bool discard = data[0] & 2;
  const size_t step = 1 + data[1] % 7;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<Verdict> whole = ReadAll(input, 0, limits, discard);
  std::vector<Verdict> pieces = ReadAll(input, step, limits, discard);
  if (whole != pieces) std::abort();
  return 0;
}
