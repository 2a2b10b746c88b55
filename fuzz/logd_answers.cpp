// Fuzzes the readers of the log's JSON answers (log key, checkpoint, entry, acceptance, lookup,
// key state, consistency proof, cosignatures): none may crash, and a consistency proof that reads must write
// and read back to the same fields.
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "logd/logd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = velmo::json::Parse(text);
  if (!v) return 0;
  {
    velmo::logd::LogKey k;
    (void)velmo::logd::FromJson(*v, k);
    velmo::logd::CheckpointView c;
    (void)velmo::logd::FromJson(*v, c);
    velmo::logd::EntryView e;
    (void)velmo::logd::FromJson(*v, e);
    velmo::logd::Accepted a;
    (void)velmo::logd::FromJson(*v, a);
    velmo::logd::LookupView l;
    (void)velmo::logd::FromJson(*v, l);
    velmo::logd::KeyStatus s;
    (void)velmo::logd::FromJson(*v, s);
  }
  {
    // Cosignatures: what reads must write and read back to the same lines and key records.
    velmo::logd::CosignaturesView cs;
    if (velmo::logd::FromJson(*v, cs)) {
      velmo::logd::CosignaturesView back;
      if (!velmo::logd::FromJson(velmo::logd::ToJson(cs), back) || back.Cosignatures != cs.Cosignatures ||
          back.Cosigners.size() != cs.Cosigners.size())
        std::abort();
      for (size_t i = 0; i < cs.Cosigners.size(); ++i)
        if (back.Cosigners[i].KeyID != cs.Cosigners[i].KeyID || back.Cosigners[i].MLDSA65 != cs.Cosigners[i].MLDSA65)
          std::abort();
    }
  }
  velmo::logd::ConsistencyView c;
  if (!velmo::logd::FromJson(*v, c)) return 0;
  velmo::logd::ConsistencyView back;
  if (!velmo::logd::FromJson(velmo::logd::ToJson(c), back) || back.From != c.From || back.To != c.To ||
      back.Proof != c.Proof)
    std::abort();
  return 0;
}
