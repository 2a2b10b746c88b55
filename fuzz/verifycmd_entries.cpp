// Fuzzes the verify command's own readers of logged entries (the holder of a repository, the
// revocation search and the envelope reader) on logs made of arbitrary entries.
//
// Input: entries separated by 0x00 bytes; the first byte of each picks its kind, the rest is its
// body. A holder needs a register entry; a revocation index must name a revoke entry.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/verifycmd.h"
#include "tlog/tlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kinds[] = {"register", "tag", "digest", "revoke", "witness", "Tag", "claim"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<velmo::tlog::Entry> entries;
  while (!in.empty() && entries.size() < 64) {
    const size_t end = in.find('\0');
    std::string_view piece = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (piece.empty()) continue;
    velmo::tlog::Entry e;
    e.Index = entries.size();
    e.Slot = entries.size() + 1;
    e.Kind = kinds[static_cast<unsigned char>(piece[0]) % 7];
    e.Body = std::string(piece.substr(1));
    entries.push_back(std::move(e));
  }
  auto log = velmo::tlog::Restore(std::move(entries), {});
  if (!log) return 0;

  const std::string repo = "localhost:5000/acme/app";
  const std::string holder = velmo::cli::holderOf(velmo::verify::LogSource(*log), repo);
  if (!holder.empty()) {
    // A holder comes from a register entry that precedes a statement for the repository, or
    // from a claim.
    bool registers = false;
    for (const auto& e : log->Entries) registers = registers || e.Kind == "register" || e.Kind == "claim";
    if (!registers) std::abort();
  }
  for (const auto& e : log->Entries) {
    auto opened = velmo::cli::openBody(e.Body);
    (void)opened;
  }
  const int64_t at = velmo::cli::revokedAt(velmo::verify::LogSource(*log), "k_a");
  if (at >= static_cast<int64_t>(log->Entries.size())) std::abort();
  if (at >= 0 && log->Entries[static_cast<size_t>(at)].Kind != "revoke") std::abort();
  return 0;
}
