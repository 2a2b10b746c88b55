// Fuzzes the cosigner's readers of a log's answers when it pulls: the first byte picks the
// answer (log key, checkpoint, cosigned checkpoint, consistency proof), the rest is the JSON text. What a reader
// accepts must hold to its limits: a key of exactly the id asked for, a note within its size, a
// proof of the sizes asked for and of at most the longest length.
#include <cstdlib>
#include <string_view>

#include "cosign/request.h"
#include "cosigner/answers.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0], from = data[1], to = data[2];
  auto v = velmo::json::Parse(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));
  if (!v) return 0;
  switch (pick % 4) {
    case 0: {
      const std::string id = "k_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
      auto k = velmo::cosigner::ReadLogKey(*v, "http://127.0.0.1:1", id);
      if (k && k->id != id) std::abort();
      break;
    }
    case 1: {
      auto c = velmo::cosigner::ReadCheckpoint(*v);
      if (c && (c->note.empty() || c->note.size() > velmo::cosign::kMaxNoteSize)) std::abort();
      break;
    }
    case 2: {
      auto c = velmo::cosigner::ReadCosigned(*v);
      if (c && (c->checkpoint.note.empty() || c->sigs.size() > 256)) std::abort();
      break;
    }
    default: {
      auto p = velmo::cosigner::ReadConsistency(*v, from, to);
      if (p && p->size() > velmo::cosign::kMaxProofHashes) std::abort();
      break;
    }
  }
  return 0;
}
