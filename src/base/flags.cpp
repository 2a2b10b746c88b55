#include "base/flags.h"

#include "base/text.h"

namespace velmo {

Result<bool> FlagReader::Next() {
  if (next_ >= args_.size()) return false;
  word_ = args_[next_++];
  if (word_.size() < 2 || word_[0] != '-') return Err("unexpected argument " + Quote(word_) + " (see --help)");
  name_ = word_.substr(word_[1] == '-' ? 2 : 1);
  value_.reset();
  if (size_t eq = name_.find('='); eq != std::string::npos) {
    value_ = name_.substr(eq + 1);
    name_ = name_.substr(0, eq);
  }
  return true;
}

Status FlagReader::Boolean(bool& flag) {
  if (value_ && *value_ != "true" && *value_ != "1") {
    if (*value_ == "false" || *value_ == "0") {
      flag = false;
      return {};
    }
    return Err("flag --" + name_ + " takes no value");
  }
  flag = true;
  return {};
}

Result<std::string> FlagReader::Text() {
  if (value_) return *value_;
  if (next_ >= args_.size()) return Err("flag --" + name_ + " needs a value");
  return args_[next_++];
}

Status FlagReader::Uint(uint64_t& out) {
  VASSIGN(std::string t, Text());
  if (!ParseUint64(t, out)) return Err("flag --" + name_ + " needs a whole number, not " + Quote(t));
  return {};
}

}  // namespace velmo
