// A small log for the cosigner's tests: a log key, leaf hashes, and checkpoint notes signed
// with that key for any size of the tree (or for any root, to make a fork).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/encoding.h"
#include "keys/keys.h"
#include "tlog/tlog.h"

namespace velmo::cosign::testing {

inline keys::Key FixedKey(uint8_t seed, const char* name) {
  uint8_t ed[32] = {seed}, ml[32] = {static_cast<uint8_t>(seed + 100)};
  return keys::FromSeeds("signing", name, ed, ml).value();
}

// A checkpoint note as the log server writes it: the signed text and two signature lines.
inline std::string SignNote(const keys::Key& key, uint64_t size, const tlog::Hash& root, int64_t time = 1700000000) {
  std::string text = std::string(config::kOrigin) + "\nsize " + std::to_string(size) + "\nroot " + HexEncode(root) +
                     "\ntime " + std::to_string(time) + "\n\n";
  const keys::Signatures s = key.Sign(text).value();
  const std::string dash = "\xE2\x80\x94 velmo-log ";
  return text + dash + Base64Encode(s.ed) + "\n" + dash + Base64Encode(s.ml) + "\n";
}

struct TestLog {
  keys::Key key = FixedKey(1, "velmo-log");
  std::vector<tlog::Hash> leaves;
  mutable std::map<uint64_t, std::string> notes;
  mutable std::map<std::pair<uint64_t, uint8_t>, std::string> forks;
  explicit TestLog(uint64_t n = 64) {
    for (uint64_t i = 0; i < n; ++i) leaves.push_back(tlog::leafHash(i, "tag", "entry " + std::to_string(i)));
  }
  tlog::Hash Root(uint64_t size) const { return tlog::tree(std::span<const tlog::Hash>(leaves).first(size)); }
  // The note of each size, signed once (signing is randomised) so that tests can compare notes.
  const std::string& Note(uint64_t size) const {
    auto it = notes.find(size);
    if (it == notes.end()) it = notes.emplace(size, SignNote(key, size, Root(size))).first;
    return it->second;
  }
  // A note of this log's key over another root for size (a fork), signed once per (size, salt).
  const std::string& ForkNote(uint64_t size, uint8_t salt) const {
    auto it = forks.find({size, salt});
    if (it == forks.end()) {
      tlog::Hash root = Root(size);
      root[0] ^= salt;
      it = forks.emplace(std::pair{size, salt}, SignNote(key, size, root)).first;
    }
    return it->second;
  }
  tlog::ConsistencyProof Proof(uint64_t from, uint64_t to) const {
    return tlog::proveConsistency(std::span<const tlog::Hash>(leaves).first(to), from).value();
  }
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-cosign-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmo::cosign::testing
