// The per-run command context, exit errors, the flag parser and the output helpers.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "json/json.h"

namespace velmo::logclient {
class ApiClient;
}  // namespace velmo::logclient

namespace velmo::cli {

using Args = std::vector<std::string>;

// The command context: one per run.
class Cli {
 public:
  Cli(std::ostream& out, std::ostream& err);
  ~Cli();
  std::ostream& out;
  std::ostream& err;

  // The log client, built on first use from VELMO_SERVER (or the default address).
  Result<logclient::ApiClient*> client();
  // Says on the error stream that this run waits for another run's lock on the same home, with
  // that run's pid when known: for the copy's lock where no log client is at hand.
  std::function<void(long pid)> waiting();
  // Writes text and one "\n" to the output stream.
  void line(std::string_view text);

  // With --output json the command's lines are gathered instead of printed, and one JSON object
  // is printed at the end: the lines, what they say, and the fields the command records here.
  bool jsonOutput = false;
  void field(const std::string& name, json::Value v);
  void field(const std::string& name, std::string v);
  void field(const std::string& name, uint64_t v);
  json::Value fields = json::Value::Object();
  // Warnings that are not lines of the output stream: "WARN " and the text on the error stream,
  // or, with --output json, among the report's "warnings".
  void warn(const std::string& text);
  std::vector<std::string> warnings;

 private:
  std::unique_ptr<logclient::ApiClient> api_;
};

// An exit error with status 2 and the text.
Unexpected fail(std::string msg);

std::string comma(uint64_t n);
std::string comma(int64_t n);
// "sha256:abcd...wxyz" for a 71-character text; anything else unchanged.
std::string shortDigest(std::string_view s);
// "k_root_abcd..." or "k_abcd..." for key ids; texts of at most 6 characters unchanged.
std::string shortID(std::string_view s);

// A set of flags in the style of the usual command-line flag packages: one or two dashes,
// values after "=" or in the next argument, boolean flags without a value.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  // Parses flags up to the first positional argument or a lone "--"; gives what remains
  // (after a lone "--", the arguments after it).
  Result<Args> parseFlags(const Args& args);

 private:
  struct Flag {
    bool isBool = false;
    std::string* s = nullptr;
    bool* b = nullptr;
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

// Flags before, between and after positional arguments; gives the positional arguments in order.
Result<Args> parse(FlagSet& fs, const Args& args);

// Commands. Each takes the arguments after its command word(s).
Status keyInit(Cli& c, const Args& args);
Status keyRegister(Cli& c, const Args& args);
Status keyList(Cli& c, const Args& args);
Status keyRevoke(Cli& c, const Args& args);
Status sign(Cli& c, const Args& args);
Status verify(Cli& c, const Args& args);
Status bundle(Cli& c, const Args& args);
Status logInfo(Cli& c, const Args& args);
Status monitor(Cli& c, const Args& args);
Status claim(Cli& c, const Args& args);
Status completion(Cli& c, const Args& args);

// Picks and runs a command; gives its error value.
Status run(const Args& args, std::ostream& out, std::ostream& err);
// Runs and turns the result into the process exit status, printing failures on err.
int mainStatus(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace velmo::cli
