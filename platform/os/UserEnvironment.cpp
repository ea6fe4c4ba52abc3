// The user's environment on Linux, read from the environment, the password
// database and the XDG user-dirs file.
#include "platform/os/UserEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform::os {

namespace {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// An unset variable and one set to "" both come back as an empty string, so callers test only for
// empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string PasswdField(bool home) {
  // sysconf gives -1 when it knows no limit; a fixed buffer size is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. The entry's strings point into buffer and must be copied before it goes out of scope.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  const char* field = home ? found->pw_dir : found->pw_name;
  return field ? std::string(field) : std::string();
}

std::string Home() {
  std::string home = Env("HOME");
  if (home.empty()) home = PasswdField(true);
  return home;
}

// An absolute folder from the environment variable, else home + fallback.
String BaseDir(const char* variable, const char* fallback) {
  const std::string value = Env(variable);
  // A relative value is ignored as if the variable were unset.
  if (!value.empty() && value.front() == '/') return Utf8ToString(value);
  const std::string home = Home();
  // Without a home the result stays empty; joining anyway would give a folder at the root, such as
  // "/.config".
  return home.empty() ? String() : Utf8ToString(home + fallback);
}

// The value of XDG_<name>_DIR in user-dirs.dirs: "$HOME/..." or an absolute
// path in double quotes, with backslash escapes.
std::string UserDirsValue(const std::string& key) {
  const String config = XdgConfigHome();
  if (config.empty()) return {};
  std::ifstream file(StringToUtf8(config) + "/user-dirs.dirs");
  std::string line;
  // For the key DESKTOP a line has to start with XDG_DESKTOP_DIR=" exactly, so indented lines and
  // "#" comments do not match.
  const std::string prefix = "XDG_" + key + "_DIR=\"";
  while (std::getline(file, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value;
    for (size_t i = prefix.size(); i < line.size() && line[i] != '"'; ++i) {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // value.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (value.compare(0, 5, "$HOME") == 0) return Home() + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
    // The first matching line decides; a relative path there ends the search with an empty result.
    return {};
  }
  return {};
}

}  // namespace

String HomeDir() { return Utf8ToString(Home()); }
String XdgConfigHome() { return BaseDir("XDG_CONFIG_HOME", "/.config"); }
String XdgDataHome() { return BaseDir("XDG_DATA_HOME", "/.local/share"); }
String XdgCacheHome() { return BaseDir("XDG_CACHE_HOME", "/.cache"); }

String XdgUserDir(StringView name) {
  const std::string key = StringToUtf8(name);
  std::string value = UserDirsValue(key);
  if (value.empty() && key == "DESKTOP") {
    const std::string home = Home();
    if (!home.empty()) value = home + "/Desktop";
  }
  return Utf8ToString(value);
}

String MachineFolder() {
  const std::string value = Env("QVL_MACHINE_FOLDER");
  return Utf8ToString(!value.empty() && value.front() == '/' ? value : "/var/lib/quorvel");
}

String LoginName() { return Utf8ToString(PasswdField(false)); }

String HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed array keeps a terminator even when the name is cut off.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return Utf8ToString(name);
}

}  // namespace platform::os
