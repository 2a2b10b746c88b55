// The command line of the servers: "--name value", "--name=value" or "-name"; a boolean flag
// takes no value, or true/1/false/0 after "=".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmo {

class FlagReader {
 public:
  explicit FlagReader(const std::vector<std::string>& args) : args_(args) {}
  // Moves to the next flag; false after the last. A word that is not a flag fails with
  // "unexpected argument %q (see --help)".
  Result<bool> Next();
  // The flag's name without dashes or value, and the word as given (for "unknown flag %q").
  const std::string& Name() const { return name_; }
  const std::string& Word() const { return word_; }
  // "flag --%s takes no value"
  Status Boolean(bool& flag);
  // The value after "=" or the next word: "flag --%s needs a value".
  Result<std::string> Text();
  // A whole number: "flag --%s needs a whole number, not %q".
  Status Uint(uint64_t& out);

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  std::string word_, name_;
  std::optional<std::string> value_;
};

}  // namespace velmo
