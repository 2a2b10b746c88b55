// The key commands: key init, key register, key list and key revoke.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/cli.h"
#include "cli/keyinfo.h"
#include "docs/docs.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/home.h"
#include "logclient/pin.h"

namespace velmo::cli {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The names in dir that end in ".json", in ascending byte order.
Result<std::vector<std::string>> jsonFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Err("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.ends_with(".json")) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The text padded on the right with blanks to width characters (code points), never cut.
std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (unsigned char b : s)
    if ((b & 0xC0) != 0x80) chars++;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

const Error* apiWithCode(const Error& e, std::string_view code) {
  const Error* a = FindApi(e);
  return a && a->apiCode == code ? a : nullptr;
}

}  // namespace

// --- key init --------------------------------------------------------------------------------

Status keyInit(Cli& c, const Args& args) {
  std::string name, rootFrom;
  FlagSet fs("key init");
  fs.String("name", &name, "", "key name");
  fs.String("root", &rootFrom, "", "delegate from the root key of this existing key name");
  VTRY(parse(fs, args));
  if (!validKeyName(name)) return fail("--name is lowercase letters, digits and dashes, like acme-release");
  VASSIGN(std::string dir, logclient::keyDir());
  if (exists(joinPath(dir, infoFile(name))))
    return fail("a key named " + Quote(name) + " already exists in " + dir);

  // With --root, the existing root key of that name vouches for the new signing key; it is
  // opened first so that a wrong passphrase stops the command before anything is made.
  std::optional<keys::Key> root;
  std::string rootName, rootPath;
  if (!rootFrom.empty()) {
    VASSIGN(InfoAt from, readInfo(rootFrom));
    VASSIGN(Secret pass, passphrase("Passphrase for the root key of " + rootFrom, false));
    if (!validKeyName(from.info.RootName))
      return fail("the key record of " + Quote(rootFrom) + " names no root key file (root_name " +
                  Quote(from.info.RootName) + ")");
    rootName = from.info.RootName;
    rootPath = joinPath(dir, rootKeyFile(rootName));
    auto k = keys::ReadEncrypted(rootPath, pass.view());
    if (!k) return fail(k.error().msg);
    root.emplace(std::move(*k));
  }

  VASSIGN(Secret pass, passphrase("New passphrase for " + name, true));
  if (!root) {
    VASSIGN(keys::Key k, keys::Generate("root", name));
    rootName = name;
    rootPath = joinPath(dir, rootKeyFile(name));
    VTRY(keys::WriteEncrypted(rootPath, k, pass.view()));
    root.emplace(std::move(k));
  }
  VASSIGN(keys::Key signing, keys::Generate("signing", name));
  const std::string signingPath = joinPath(dir, signingKeyFile(name));
  VTRY(keys::WriteEncrypted(signingPath, signing, pass.view()));

  VASSIGN(std::string revocation, docs::Revoke(signing, signing.ID(), "key-compromise"));
  const std::string revokePath = joinPath(dir, revokeFile(name));
  VTRY(logclient::writeFile0600(revokePath, revocation + "\n"));

  // The record goes last: the name exists only once every other file is in place.
  const keyInfo info{name, signing.ID(), root->ID(), rootName};
  VTRY(logclient::writeFile0600(joinPath(dir, infoFile(name)), infoJson(info)));

  c.line("ok  root key     " + root->ID() + "   " + rootPath + " (encrypted)");
  c.line("ok  signing key  " + signing.ID() + "   " + signingPath + " (encrypted)");
  c.line("ok  revocation   " + revokePath + " (pre-signed; keep a copy away from the keys)");
  c.line("..  next         velmo key register --name " + name);
  return {};
}

// --- key register ----------------------------------------------------------------------------

Status keyRegister(Cli& c, const Args& args) {
  std::string name;
  FlagSet fs("key register");
  fs.String("name", &name, "", "key name");
  VTRY(parse(fs, args));
  VASSIGN(Pair pair, loadPair(name));
  if (!pair.root)
    return fail("the root key " + pair.info.RootName +
                ".root.key is not readable with this passphrase; registering needs the root key");
  VASSIGN(logclient::ApiClient * api, c.client());
  VASSIGN(logclient::State st, logclient::loadState());
  VASSIGN(logd::LogKey lk, api->logKey());
  // Nothing is sent to a log whose key does not match the pin.
  VTRY(logclient::pinned(st, api->base(), lk, c.out));
  VASSIGN(std::string envelope, docs::Register(*pair.root, pair.signing));
  auto accepted = api->submit(envelope, false);
  if (!accepted) {
    if (apiWithCode(accepted.error(), "registered")) {
      c.line("ok  registered " + pair.signing.ID() + " was already in the log");
      return {};
    }
    return Fail(accepted.error());
  }
  c.line("ok  registered " + pair.signing.ID() + ", delegated by " + pair.root->ID());
  c.line("ok  logged     entry " + comma(accepted->Index) + ", checkpoint " + comma(accepted->Checkpoint.TreeSize));
  return {};
}

// --- key list --------------------------------------------------------------------------------

Status keyList(Cli& c, const Args&) {
  VASSIGN(std::string dir, logclient::keyDir());
  VASSIGN(std::vector<std::string> files, jsonFiles(dir));
  if (files.empty()) {
    c.field("keys", json::Value::Array());
    c.line("No keys on this computer. velmo key init --name <name> makes one.");
    return {};
  }
  // Without a usable log address the keys are still listed, marked as not checked.
  auto client = c.client();
  logclient::ApiClient* api = client ? *client : nullptr;
  json::Value listed = json::Value::Array();
  for (const std::string& f : files) {
    auto text = logclient::readFile(joinPath(dir, f));
    if (!text) continue;
    auto info = decodeInfo(*text);
    if (!info || info->KeyID.empty()) continue;  // revocation files and damaged records
    std::string state;
    if (!api) {
      state = "not checked (no VELMO_SERVER)";
    } else if (auto ks = api->keyStatus(info->KeyID)) {
      state = ks->State;
      if (ks->State == "revoked" && ks->RevokedIndex) state = "revoked at entry " + comma(*ks->RevokedIndex);
    } else if (const Error* a = FindApi(ks.error()); a && a->httpStatus == 404) {
      state = "not registered";
    } else {
      state = "log did not answer";
    }
    c.line(padRight(info->Name, 20) + " " + info->KeyID + "  root " + info->RootID + "  " + state);
    listed.push(json::Value::Object()
                    .add("name", json::Value::String(info->Name))
                    .add("key_id", json::Value::String(info->KeyID))
                    .add("root_id", json::Value::String(info->RootID))
                    .add("state", json::Value::String(state)));
  }
  c.field("keys", std::move(listed));
  return {};
}

// --- key revoke ------------------------------------------------------------------------------

Status keyRevoke(Cli& c, const Args& args) {
  std::string name, file, reason;
  bool withRoot = false, yes = false;
  FlagSet fs("key revoke");
  fs.String("name", &name, "", "name of the key on this computer that signs the revocation");
  fs.Bool("root", &withRoot, false, "sign with the root key instead of the signing key");
  fs.String("file", &file, "", "submit a pre-signed revocation file");
  fs.String("reason", &reason, "key-compromise", "reason");
  fs.Bool("yes", &yes, false, "do not ask");
  VASSIGN(Args positional, parse(fs, args));

  std::string keyID, envelope;
  if (!file.empty()) {
    // A pre-signed file is submitted as it is: no passphrase, no signature check here.
    VASSIGN(envelope, logclient::readFile(file));
    auto id = revokedKeyID(envelope);
    if (!id) return fail("this file is not a VELMO revocation document");
    keyID = *id;
  } else {
    if (positional.size() != 1) return fail("velmo key revoke <key id> --name <key name>, or --file <revoke.json>");
    keyID = positional[0];
    VASSIGN(Pair pair, loadPair(name));
    const keys::Key* signer = &pair.signing;
    if (!withRoot) {
      if (keyID != pair.info.KeyID)
        return fail("a signing key can only revoke itself; use --root to revoke " + keyID + " with its root");
    } else {
      if (!pair.root) return fail("the root key of " + name + " is not readable with this passphrase");
      signer = &*pair.root;
    }
    VASSIGN(envelope, docs::Revoke(*signer, keyID, reason));
  }

  VASSIGN(logclient::ApiClient * api, c.client());
  auto trial = api->submit(envelope, true);
  if (!trial) {
    if (const Error* a = apiWithCode(trial.error(), "already_revoked")) {
      c.line("ok  revoked    " + keyID + " (" + a->msg + ")");
      return {};
    }
    return Fail(trial.error());
  }
  if (!yes && !confirmYes("Revoking " + keyID + " is final. Statements logged after it fail."))
    return fail("not revoked");
  VASSIGN(logd::Accepted accepted, api->submit(envelope, false));
  c.line("ok  revoked    " + keyID + " at entry " + comma(accepted.Index) +
         ". Statements logged after this entry fail.");
  return {};
}

}  // namespace velmo::cli
