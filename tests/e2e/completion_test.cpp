// velmo completion bash, loaded by a real bash and asked for completions.
#include <gtest/gtest.h>

#include "harness.h"
#include "world.h"

namespace e2e {
namespace {

TEST(Completion, BashCompletesCommandsFlagsAndKeyNames) {
  // No log server is started here; the address just fills the VELMO_SERVER setting that User puts
  // in env.
  User me("http://127.0.0.1:1");
  ok(me, {"key", "init", "--name", "acme-release"});
  const Outcome script = ok(me, {"completion", "bash"});
  writeFile(me.dir() + "/velmo.bash", script.out);
  struct Case {
    std::string words;  // the command line so far; the last word is completed
    std::string want;
  };
  const std::vector<Case> cases = {
      {"velmo veri", "verify"},
      {"velmo ver", "verify version"},
      {"velmo key re", "register revoke"},
      {"velmo sign x --na", "--name"},
      {"velmo sign x --name ac", "acme-release"},
      {"velmo verify x --output ", "json"},
      {"velmo monitor --fo", "--follow"},
      {"velmo claim r.example/app --n", "--name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // "velmo key re" becomes three words and COMP_CWORD 2, so "re" is completed. A trailing space
    // would vanish inside the array, so '' stands in as the empty word being completed.
    const std::string probe = "source velmo.bash; COMP_WORDS=(" + c.words + (c.words.ends_with(" ") ? "''" : "") +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _velmo; echo \"${COMPREPLY[*]}\"";
    Env env = me.env;
    // The probe names velmo.bash without a directory, so it has to run in me.dir().
    const Outcome r = runProgram({"/bin/bash", "--norc", "-c", probe}, env, me.dir());
    EXPECT_EQ(r.status, 0) << r.err;
    // The replies are joined by spaces, so their order is checked too.
    EXPECT_EQ(r.out, c.want + "\n") << r.err;
  }
  EXPECT_EQ(me.velmo({"completion", "zsh"}).status, 2);
}

}  // namespace
}  // namespace e2e
