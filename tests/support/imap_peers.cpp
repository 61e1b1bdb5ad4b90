/*
 * Sets up a private Dovecot for tests by writing its users, certificate and configuration into the
 * peer's temporary folder, then edits its Maildir on disk while the server runs. Start must come
 * first: it fixes the owner (uid_, gid_) given to every later file, and until then uid_ stays -1
 * and the message methods refuse. AddMessage and ImportMaildir both advance messages_ to name new
 * files. FolderPath and FindMessage turn a folder and an id into the path that MoveMessage and
 * RemoveMessage act on. The scripted peers only read and write files in their folders.
 */
#include "support/imap_peers.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pvtest {

namespace {

// Standard base64 with '=' padding: each full group of three bytes gives four digits, and a tail
// of one or two bytes gives two or three digits padded to four. Example: 4 bytes give one group (4
// digits), then i=3 < 4 adds 2 digits and "==", 8 characters in all.
std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
  }
  if (i < in.size()) {
    // A missing second byte counts as zero bits, so only the digits it touches are written.
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// An existing folder is accepted and only handed over again, so calling this twice on one mailbox
// succeeds.
bool DovecotPeer::MakeMailbox(const std::string& path) {
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    std::string dir = path + sub;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (chown(dir.c_str(), uid_, gid_) != 0) return false;
  }
  return true;
}

bool DovecotPeer::Start(const std::string& user, const std::string& password,
                        const std::vector<std::string>& users) {
  // An empty Dir() means the temporary folder could not be made.
  if (Dir().empty()) return Fail("no temporary folder");
  user_ = user;
  // As root, the mail user is dovecot's own unprivileged user; otherwise
  // every process of the server runs as the caller.
  std::string internalUser;
  std::string loginUser;
  if (geteuid() == 0) {
    struct passwd* pw = getpwnam("dovecot");
    // Both users must exist because the configuration names them.
    if (pw == nullptr || getpwnam("dovenull") == nullptr) return Fail("the dovecot users are missing");
    uid_ = (int)pw->pw_uid;
    gid_ = (int)pw->pw_gid;
    internalUser = "dovecot";
    loginUser = "dovenull";
  } else {
    struct passwd* pw = getpwuid(geteuid());
    if (pw == nullptr) return Fail("the calling user has no name");
    uid_ = (int)geteuid();
    gid_ = (int)getegid();
    internalUser = loginUser = pw->pw_name;
  }
  // The server's unprivileged processes must reach into the folder.
  if (chmod(Dir().c_str(), 0755) != 0) return Fail("cannot open up the peer's folder");
  std::string mail = dir_.File("mail");
  if (mkdir(mail.c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot make the mail folder");
  if (chown(mail.c_str(), uid_, gid_) != 0) return Fail("cannot hand the mail folder over");
  // The first account comes first, followed by the extra names; each gets a mailbox and a passwd
  // line.
  std::vector<std::string> all = {user_};
  all.insert(all.end(), users.begin(), users.end());
  for (const std::string& name : all)
    if (!MakeMailbox(mail + "/" + name)) return Fail("cannot make the mailbox");

  std::string cert = dir_.File("cert.pem");
  std::string key = dir_.File("key.pem");
  std::string command = "openssl req -x509 -batch -nodes -days 2 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                        "-subj /CN=loopback-test -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                        key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return Fail("openssl could not make a certificate");
  // Base64 keeps any password (':' included) out of the file's syntax.
  std::string passwd;
  // Fields: name, password, uid, gid, an empty comment field and the home folder, which is the
  // user's mailbox, so "maildir:~" resolves into it.
  for (const std::string& name : all)
    passwd += name + ":{PLAIN.b64}" + Base64(password) + ":" + std::to_string(uid_) + ":" +
              std::to_string(gid_) + "::" + mail + "/" + name + "\n";
  if (!WriteFileAtomic(dir_.File("passwd"), passwd, 0644)) return Fail("cannot write the passwd file");

  // The configuration is rewritten for each port tried; the plain listener gets port 0, so only
  // the TLS listener on the picked port accepts.
  return LaunchOnFreePort([&](int port) {
    std::string config =
        "protocols = imap\n"
        "listen = 127.0.0.1\n"
        "base_dir = " + dir_.File("run") + "\n"
        "state_dir = " + dir_.File("state") + "\n"
        "log_path = " + dir_.File("dovecot.log") + "\n"
        "default_internal_user = " + internalUser + "\n"
        "default_login_user = " + loginUser + "\n"
        "first_valid_uid = 1\n"
        "ssl = required\n"
        "ssl_cert = <" + cert + "\n"
        "ssl_key = <" + key + "\n"
        "auth_mechanisms = plain login\n"
        "passdb {\n  driver = passwd-file\n  args = " + dir_.File("passwd") + "\n}\n"
        "userdb {\n  driver = passwd-file\n  args = " + dir_.File("passwd") + "\n}\n"
        "mail_location = maildir:~\n"
        "namespace inbox {\n  inbox = yes\n  separator = /\n"
        "  mailbox \"[Gmail]/All Mail\" {\n    special_use = \\All\n  }\n"
        "  mailbox \"[Gmail]/Spam\" {\n    special_use = \\Junk\n  }\n"
        "  mailbox \"[Gmail]/Trash\" {\n    special_use = \\Trash\n  }\n"
        "}\n"
        "service imap-login {\n"
        "  inet_listener imap {\n    port = 0\n  }\n"
        "  inet_listener imaps {\n    port = " + std::to_string(port) + "\n    ssl = yes\n  }\n"
        "}\n";
    // The write's result is not checked: a missing file only shows as a server that never listens.
    // -F keeps dovecot in the foreground, so the child's pid is the server's.
    WriteFileAtomic(dir_.File("dovecot.conf"), config, 0644);
    return std::vector<std::string>{"dovecot", "-F", "-c", dir_.File("dovecot.conf")};
  });
}

// An empty user means the first account. Example: user "a", folder "[Gmail]/All Mail" gives
// mail/a/.[Gmail].All Mail, while INBOX is mail/a itself.
std::string DovecotPeer::FolderPath(const std::string& user, const std::string& folder) const {
  std::string box = dir_.File("mail") + "/" + (user.empty() ? user_ : user);
  if (folder == "INBOX") return box;
  std::string name = folder;
  for (char& c : name)
    if (c == '/') c = '.';
  return box + "/." + name;
}

bool DovecotPeer::AddMessage(const std::string& folder, const std::string& text, bool seen, time_t date,
                             std::string* id, const std::string& user) {
  // Before Start uid_ is -1, and nothing is written.
  if (uid_ < 0) return false;
  std::string box = FolderPath(user, folder);
  if (!MakeMailbox(box)) return false;
  // Names of one width sort in the order added, and so do the UIDs given.
  char base[32];
  // The counter is zero-padded to nine digits: message 7 becomes "000000007.test", then ":2,S"
  // when seen or ":2," when not.
  snprintf(base, sizeof base, "%09d.test", ++messages_);
  std::string name = box + "/cur/" + base + (seen ? ":2,S" : ":2,");
  if (!WriteFileAtomic(name, text, 0600)) return false;
  if (date != 0) {
    // Access and modification times are both set to date.
    struct timeval times[2] = {{date, 0}, {date, 0}};
    if (utimes(name.c_str(), times) != 0) return false;
  }
  // The id is the name without its flag suffix, which is what FindMessage matches.
  if (id) *id = base;
  return chown(name.c_str(), uid_, gid_) == 0;
}

// Names starting with '.' are skipped. loaded turns -1 at the first failure and stays there, so
// the remaining files are skipped but each entry is still freed. A file without a ":2," suffix
// gets ":2,S" (seen).
int DovecotPeer::ImportMaildir(const std::string& folder, const std::string& source, const std::string& user) {
  std::string box = FolderPath(user, folder);
  if (uid_ < 0 || !MakeMailbox(box)) return -1;
  struct dirent** names = nullptr;
  int n = scandir((source + "/cur").c_str(), &names, nullptr, alphasort);
  if (n < 0) return -1;
  int loaded = 0;
  for (int i = 0; i < n; ++i) {
    const char* name = names[i]->d_name;
    const char* flags = strstr(name, ":2,");
    if (name[0] != '.' && loaded >= 0) {
      char base[32];
      snprintf(base, sizeof base, "%09d.test", ++messages_);
      std::string from = source + "/cur/" + name;
      std::string to = box + "/cur/" + base + (flags ? flags : ":2,S");
      struct stat st;
      // A hard link fails across file systems; the copy then takes the source's modification time.
      bool ok = link(from.c_str(), to.c_str()) == 0 ||
                (stat(from.c_str(), &st) == 0 && WriteFileAtomic(to, ReadFile(from), 0600) &&
                 utimes(to.c_str(), std::vector<struct timeval>{{st.st_mtime, 0}, {st.st_mtime, 0}}.data()) == 0);
      loaded = ok && chown(to.c_str(), uid_, gid_) == 0 ? loaded + 1 : -1;
    }
    free(names[i]);
  }
  free(names);
  return loaded;
}

std::string DovecotPeer::FindMessage(const std::string& box, const std::string& id) const {
  for (const char* sub : {"/cur", "/new"}) {
    DIR* dir = opendir((box + sub).c_str());
    if (dir == nullptr) continue;
    std::string found;
    // A name matches only when the id is followed by ':' or the end, so an id never matches a
    // longer name that merely starts with it.
    for (struct dirent* entry; found.empty() && (entry = readdir(dir)) != nullptr;)
      if (strncmp(entry->d_name, id.c_str(), id.size()) == 0 &&
          (entry->d_name[id.size()] == ':' || entry->d_name[id.size()] == '\0'))
        found = box + sub + "/" + entry->d_name;
    closedir(dir);
    // cur is searched before new, and the first match wins.
    if (!found.empty()) return found;
  }
  return "";
}

bool DovecotPeer::MoveMessage(const std::string& id, const std::string& from, const std::string& to,
                              const std::string& user) {
  std::string file = FindMessage(FolderPath(user, from), id);
  std::string box = FolderPath(user, to);
  if (file.empty() || !MakeMailbox(box)) return false;
  // The file keeps its name and flags and always lands in the target's cur.
  return rename(file.c_str(), (box + "/cur/" + file.substr(file.rfind('/') + 1)).c_str()) == 0;
}

bool DovecotPeer::RemoveMessage(const std::string& folder, const std::string& id, const std::string& user) {
  std::string file = FindMessage(FolderPath(user, folder), id);
  return !file.empty() && unlink(file.c_str()) == 0;
}

std::string DovecotPeer::Log() const { return ReadFile(dir_.File("dovecot.log")); }

bool ScriptedPeer::SetScript(const std::string& json) {
  // Written atomically, so a connection that reads the script meanwhile sees the old one or the
  // new one whole.
  return WriteFileAtomic(dir_.File("script.json"), json, 0600);
}

std::string ScriptedImapPeer::Commands() const { return ReadFile(dir_.File("commands.log")); }

std::string ScriptedImapPeer::Logins() const { return ReadFile(dir_.File("logins.jsonl")); }

std::string ScriptedImapPeer::Stalls() const { return ReadFile(dir_.File("stalls.log")); }

std::string ScriptedProxyPeer::Received(int n) const {
  // Connections count from 1; the file is read as it stands, "" while it is absent.
  return ReadFile(dir_.File("received/" + std::to_string(n) + ".bin"));
}

}  // namespace pvtest
