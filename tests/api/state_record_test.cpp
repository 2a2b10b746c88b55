// The state file's record of what this computer checked, and the temporary files of saves that
// never finished.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cli/cli.h"
#include "copy_sync.h"
#include "logclient/home.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using cli::Cli;

using testing::readAll;
using testing::TempHome;
using testing::writeAll;

// The record is a member beside "logs" that other readers skip; the larger checkpoint stands
// whatever order runs save in, and at one size the first one recorded stays.
TEST(StateRecord, CheckedCheckpointsMergeUpward) {
  TempHome home;
  const std::string root7(64, '7'), root9(64, '9'), other7(64, 'e');
  ASSERT_TRUE(recordChecked("k_log", CheckedTip{7, root7, std::string(64, 'a')}));
  ASSERT_TRUE(recordChecked("k_log", CheckedTip{9, root9, std::string(64, 'b')}));
  ASSERT_TRUE(recordChecked("k_log", CheckedTip{7, other7, std::string(64, 'c')}));  // older: ignored
  ASSERT_TRUE(recordChecked("k_second", CheckedTip{7, other7, std::string(64, 'c')}));
  ASSERT_TRUE(recordChecked("k_second", CheckedTip{7, root7, std::string(64, 'd')}));  // same size: first stays
  auto tip = checkedTip("k_log");
  ASSERT_TRUE(tip && tip->has_value());
  EXPECT_EQ((*tip)->TreeSize, 9u);
  EXPECT_EQ((*tip)->Root, root9);
  auto second = checkedTip("k_second");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->Root, other7);
  auto none = checkedTip("k_never");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A save for another reason keeps the record; the file still reads as a plain state.
  State st = loadState().value();
  st.Logs["https://log.example"].hasSeen = true;
  ASSERT_TRUE(st.save());
  const std::string text = readAll(home.state());
  EXPECT_NE(text.find("\"checked\": {\n    \"k_log\": {\n      \"tree_size\": 9,\n      \"root\": \"" + root9 +
                      "\",\n      \"note_hash\": \"" + std::string(64, 'b') + "\"\n    },"),
            std::string::npos)
      << text;
  EXPECT_EQ(checkedTip("k_log").value()->TreeSize, 9u);
}

// A record that does not read is damage of the state file, not a record to forget.
TEST(StateRecord, AnUnreadableRecordIsDamage) {
  TempHome home;
  for (const char* text : {R"({"logs":{},"checked":[1]})", R"({"checked":{"k":{"root":"ab"}}})",
                           R"({"checked":{"k":{"tree_size":-1,"root":"","note_hash":""}}})"}) {
    SCOPED_TRACE(text);
    writeAll(home.state(), text);
    auto st = loadState();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with(home.state() + " is damaged: ")) << st.error().msg;
  }
}

// Saves killed between writing their temporary file and renaming it leave the file behind; the
// next save removes those of runs that are gone and keeps those of a run that still lives.
TEST(StateRecord, LeftoversOfDeadSavesAreRemoved) {
  TempHome home;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string deadFile = home.state() + ".tmp." + std::to_string(dead) + ".Ab12Cd";
  const std::string oldStyle = home.state() + ".tmp.Zx9Yw8";
  const std::string living = home.state() + ".tmp." + std::to_string(::getpid()) + ".Qr5St6";
  const std::string unrelated = home.path("state.tmpfile");
  for (const std::string& f : {deadFile, oldStyle, living, unrelated}) writeAll(f, "{}");
  State st;
  st.Logs["https://log.example"].hasSeen = true;
  ASSERT_TRUE(st.save());
  EXPECT_FALSE(std::filesystem::exists(deadFile));
  EXPECT_FALSE(std::filesystem::exists(oldStyle));
  EXPECT_TRUE(std::filesystem::exists(living));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  size_t temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.dir()))
    temps += e.path().filename().string().starts_with("state.tmp.");
  EXPECT_EQ(temps, 1u);  // the living run's, and none of this save's own
}

// A save that waits more than a second for another run's lock on the state file says so on
// standard error with that run's pid, as a wait for the copy's lock does, and then goes on.
TEST(StateRecord, AWaitForTheStateLockIsSaid) {
  TempHome home;
  ASSERT_TRUE(State{}.save());
  // This process holds the lock, its pid in the file, as a running velmo would.
  const int lock = ::open((home.state() + ".lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::pwrite(lock, (pid + "\n").data(), pid.size() + 1, 0), static_cast<ssize_t>(pid.size() + 1));
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another run on the same home, its standard error the pipe. The lock is this process's,
    // not the child's: its copy of the descriptor would keep the lock held.
    ::close(lock);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    Cli c(std::cout, std::cerr);
    State st;
    st.Checked["k_log"] = CheckedTip{3, std::string(64, '3'), std::string(64, 'a')};
    ::_exit(st.save() ? 0 : 1);
  }
  ::close(err[1]);
  const std::string said = copytest::firstLine(err[0]);
  EXPECT_EQ(said, "waiting for another velmo run on this computer (pid " + pid + ")\n");
  ::close(lock);  // the other run goes on
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(err[0]);
  auto tip = checkedTip("k_log");
  ASSERT_TRUE(tip && tip->has_value());
  EXPECT_EQ((*tip)->TreeSize, 3u);
}

}  // namespace
}  // namespace velmo::logclient
