// Pieces of the holder-rule tests: canonical statement bytes, and a log made of entries in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "statement/statement.h"
#include "tlog/tlog.h"

namespace velmo::cli::records {

template <class Record>
std::string canonical(const Record& r) {
  auto enc = statement::Encode(r);
  EXPECT_TRUE(enc.has_value());
  return enc->bytes;
}

// The entries numbered from 0, as a log restored from them.
inline tlog::Log logOf(std::vector<tlog::Entry> entries) {
  for (size_t i = 0; i < entries.size(); i++) {
    entries[i].Index = i;
    entries[i].Slot = i + 1;
  }
  auto log = tlog::Restore(std::move(entries), {});
  EXPECT_TRUE(log.has_value());
  return *log;
}

}  // namespace velmo::cli::records
