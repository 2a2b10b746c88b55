// A log server that misbehaves on purpose after a submission: it passes every request on to a
// real velmo-logd, and once a submission has been accepted it answers some later requests
// wrongly. A real log cannot be made to do this, so this is the one fake of the suite.
#pragma once

#include <memory>
#include <string>

namespace e2e {

enum class Misbehaviour {
  StaleCheckpoint,  // after the submission, the checkpoint from before it
  EntriesFail,      // after the submission, entry pages answer 500
  TamperedNote,     // after the submission, a checkpoint whose note was changed after signing
  OtherLogKey,      // after the submission, another log key and the checkpoint signed with it
  OtherBody,        // the acceptance answer names another body
  IndexBeyond,      // the acceptance answer names an index beyond the tree
  StallsEntries,    // entry pages of one entry each, and from the third on no answer at all
  DripsCheckpoint,  // the checkpoint record, then blanks at about 2 KB/s until the fake goes away
};

class FakeLog {
 public:
  FakeLog(const std::string& upstream, Misbehaviour m);
  ~FakeLog();
  std::string url() const;
  bool stalled() const;  // an entry request is being held (StallsEntries), or a checkpoint dripped

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
