/*
 * Relays HTTP requests to a real log and alters chosen answers, according to one Misbehaviour
 * fixed at construction. onPost forwards a submission and sets posted once the upstream answers
 * 200; most faults in onGet wait for that flag, while the stalled and dripped answers do not.
 * Handlers run on the server's threads, so the saved checkpoint, the request count and releasing
 * are guarded by mu. Destruction must set releasing and wake held handlers before it stops the
 * server, or joining the thread would wait for them.
 */
#include "fake_log.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "crypto/sha256.h"
#include "base/encoding.h"
#include "json/json.h"
#include "keys/keys.h"

namespace e2e {
namespace {

// Replaces the value of a member that is already there; an absent name leaves obj as it was.
void setMember(velmo::json::Value& obj, const std::string& name, velmo::json::Value v) {
  for (auto& [k, m] : obj.members)
    if (k == name) m = v;
}

// Points into obj, so the result lasts as long as obj and its member list stay unchanged. Null
// when the name is absent.
const velmo::json::Value* member(const velmo::json::Value& obj, const std::string& name) {
  for (const auto& [k, m] : obj.members)
    if (k == name) return &m;
  return nullptr;
}

}  // namespace

struct FakeLog::Impl {
  Misbehaviour mode;
  httplib::Client up;
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::atomic<bool> posted{false};
  std::mutex mu;
  std::string staleCheckpoint;
  // Set under OtherLogKey alone; otherLogKey and resigned dereference it, so they may be reached
  // in that mode only.
  std::optional<velmo::keys::Key> otherKey;
  int entryRequests = 0;     // under mu
  bool releasing = false;    // under mu: the fake is going away, held requests end
  std::atomic<bool> holding{false};
  std::condition_variable released;

  Impl(const std::string& upstream, Misbehaviour m) : mode(m), up(upstream) {
    if (m == Misbehaviour::OtherLogKey) otherKey = *velmo::keys::Generate("signing", "other log");
  }

  // The other key as the log-key answer gives it.
  std::string otherLogKey() const {
    const velmo::keys::PublicKey pub = otherKey->Public();
    velmo::json::Value v = velmo::json::Value::Object();
    v.add("origin", velmo::json::Value::String("velmo.log/v1"))
        .add("key_id", velmo::json::Value::String(pub.id))
        .add("note_name", velmo::json::Value::String("velmo.log"))
        .add("ed25519", velmo::json::Value::String(velmo::keys::B64(pub.ed)))
        .add("mldsa65", velmo::json::Value::String(velmo::keys::B64(pub.mlEncoding)));
    return velmo::json::Write(v);
  }

  // The upstream checkpoint with its note signed again by the other key.
  std::string resigned(const std::string& answer) const {
    auto v = velmo::json::Parse(answer);
    if (!v) throw std::runtime_error("checkpoint answer");
    const std::string note = member(*v, "note")->text;
    // Signature lines begin with an em dash (E2 80 94 in UTF-8) and a space. The + 1 keeps the
    // newline before the first of them, so the signed text ends in a newline and new signature
    // lines can follow directly.
    const std::string text = note.substr(0, note.find("\n\xE2\x80\x94 ") + 1);
    const velmo::keys::Signatures sigs = *otherKey->Sign(text);
    const std::string signedNote = text + "\xE2\x80\x94 velmo.log " + velmo::keys::B64(sigs.ed) +
                                   "\n\xE2\x80\x94 velmo.log " + velmo::keys::B64(sigs.ml) + "\n";
    setMember(*v, "note", velmo::json::Value::String(signedNote));
    // The hash covers the note with its new signatures, so the altered answer stays consistent in
    // itself.
    setMember(*v, "note_hash", velmo::json::Value::String(velmo::HexEncode(velmo::crypto::Sha256(signedNote))));
    return velmo::json::Write(*v);
  }

  // An upstream that cannot be reached becomes a 502 with no body.
  void pass(const httplib::Result& r, httplib::Response& res) {
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, "application/json");
  }

  void onGet(const httplib::Request& req, httplib::Response& res) {
    if (posted && mode == Misbehaviour::OtherLogKey) {
      if (req.path == "/api/v1/log-key") return res.set_content(otherLogKey(), "application/json");
      if (req.path == "/api/v1/checkpoint") {
        auto r = up.Get(req.target);
        return res.set_content(resigned(r ? r->body : ""), "application/json");
      }
    }
    if (posted && req.path == "/api/v1/checkpoint") {
      if (mode == Misbehaviour::StaleCheckpoint) {
        std::lock_guard<std::mutex> l(mu);
        res.set_content(staleCheckpoint, "application/json");
        return;
      }
      if (mode == Misbehaviour::TamperedNote) {
        auto r = up.Get(req.target);
        auto v = velmo::json::Parse(r ? r->body : "");
        if (!v) throw std::runtime_error("checkpoint answer");
        std::string note = member(*v, "note")->text;
        // "\ntime " is six characters, so at is the first digit of the time. A value starting with
        // 1 then starts with 2, and 9 turns to 8, so it stays a number while the old signatures no
        // longer fit the text.
        const size_t at = note.find("\ntime ") + 6;
        note[at] = note[at] == '9' ? '8' : static_cast<char>(note[at] + 1);
        setMember(*v, "note", velmo::json::Value::String(note));
        res.set_content(velmo::json::Write(*v), "application/json");
        return;
      }
    }
    if (mode == Misbehaviour::DripsCheckpoint && req.path == "/api/v1/checkpoint") {
      auto r = up.Get(req.target);
      const std::string record = r ? r->body : "";
      // The provider runs after onGet has returned, so it holds its own copy of the record.
      res.set_chunked_content_provider("application/json", [this, record](size_t, httplib::DataSink& sink) {
        holding = true;
        if (!sink.write(record.data(), record.size())) return false;
        // Blanks after a JSON value are still valid JSON, so the body stays well formed but does
        // not end: 400 bytes per 200 ms is 2000 bytes a second.
        const std::string blanks(400, ' ');
        for (;;) {
          {
            std::unique_lock<std::mutex> l(mu);
            if (released.wait_for(l, std::chrono::milliseconds(200), [this] { return releasing; })) break;
          }
          // mu is free again here, so a slow reader cannot keep the destructor from setting
          // releasing. A failed write means the client has gone.
          if (!sink.write(blanks.data(), blanks.size())) return false;
        }
        sink.done();
        return true;
      });
      return;
    }
    if (mode == Misbehaviour::StallsEntries && req.path == "/api/v1/entries") {
      std::unique_lock<std::mutex> l(mu);
      if (++entryRequests >= 3) {
        holding = true;
        released.wait(l, [this] { return releasing; });
        res.status = 503;
        return;
      }
      // Unlocked before the upstream call, so other handlers need not wait for it.
      l.unlock();
      return pass(up.Get("/api/v1/entries?start=" + req.get_param_value("start") + "&limit=1"), res);
    }
    if (posted && mode == Misbehaviour::EntriesFail && req.path == "/api/v1/entries") {
      res.status = 500;
      res.set_content(R"({"code":"internal","error":"disk on fire"})", "application/json");
      return;
    }
    pass(up.Get(req.target), res);
  }

  void onPost(const httplib::Request& req, httplib::Response& res) {
    if (mode == Misbehaviour::StaleCheckpoint) {
      // Fetched before the submission is forwarded, since afterwards the upstream checkpoint may
      // already include it.
      auto r = up.Get("/api/v1/checkpoint");
      std::lock_guard<std::mutex> l(mu);
      staleCheckpoint = r ? r->body : "";
    }
    auto r = up.Post(req.target, req.body, "application/json");
    // A rejected submission passes through unchanged and leaves posted unset, so the faults that
    // wait for it stay off.
    if (!r || r->status != 200) return pass(r, res);
    posted = true;
    auto v = velmo::json::Parse(r->body);
    if (!v) throw std::runtime_error("acceptance answer");
    if (mode == Misbehaviour::OtherBody) setMember(*v, "body", velmo::json::Value::String("e30="));  // "{}"
    if (mode == Misbehaviour::IndexBeyond) {
      // An accepted index of 7 is reported as 12.
      auto index = velmo::json::AsUint(*member(*v, "index"), "index");
      setMember(*v, "index", velmo::json::Value::Uint(*index + 5));
    }
    res.set_content(velmo::json::Write(*v), "application/json");
  }
};

FakeLog::FakeLog(const std::string& upstream, Misbehaviour m) : impl_(std::make_unique<Impl>(upstream, m)) {
  Impl* p = impl_.get();
  p->srv.Get(".*", [p](const httplib::Request& q, httplib::Response& s) { p->onGet(q, s); });
  p->srv.Post(".*", [p](const httplib::Request& q, httplib::Response& s) { p->onPost(q, s); });
  // Binding before the thread starts means the port is known when the constructor returns, so
  // url() works at once.
  p->port = p->srv.bind_to_any_port("127.0.0.1");
  if (p->port <= 0) throw std::runtime_error("fake log: bind");
  p->th = std::thread([p] { p->srv.listen_after_bind(); });
}

FakeLog::~FakeLog() {
  {
    // Changed under mu so that a handler between its check and its sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->releasing = true;
  }
  impl_->released.notify_all();
  impl_->srv.stop();
  impl_->th.join();
}

std::string FakeLog::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

bool FakeLog::stalled() const { return impl_->holding; }

}  // namespace e2e
