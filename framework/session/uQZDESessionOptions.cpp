// Installation-wide options in "options.ini" of the shared folder: an INI
// file (UTF-8, a BOM tolerated) whose values hold CR and LF as "#$D" and
// "#$A". A write locks the file, re-reads it and replaces it atomically, so
// two writers never lose each other's entries.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "framework/session/uQZDESession.h"
#include "platform/os/FileReplace.h"
#include "platform/os/Path.h"

namespace framework {

namespace {

using platform::os::TFd;
using platform::rtl::SameText;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// An options file larger than this is not read.
constexpr off_t kMaxOptionsFileSize = 16 * 1024 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

String Replace(StringView text, StringView from, StringView to) {
  String out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == StringView::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

String EncodeValue(StringView value) { return Replace(Replace(value, u"\r", u"#$D"), u"\n", u"#$A"); }
String DecodeValue(StringView value) { return Replace(Replace(value, u"#$D", u"\r"), u"#$A", u"\n"); }

String TrimBlanks(StringView s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return String(s.substr(b, e - b));
}

// The file's lines as read (BOM and line ends removed); how it ended them.
struct TIniText {
  bool Bom = false;
  bool CrLf = true;
  std::vector<String> Lines;
};

TIniText ParseIni(std::string_view bytes) {
  TIniText ini;
  if (bytes.substr(0, kBom.size()) == kBom) {
    ini.Bom = true;
    bytes.remove_prefix(kBom.size());
  }
  const size_t firstLf = bytes.find('\n');
  ini.CrLf = firstLf == std::string_view::npos || (firstLf > 0 && bytes[firstLf - 1] == '\r');
  while (!bytes.empty()) {
    const size_t eol = bytes.find('\n');
    std::string_view line = bytes.substr(0, eol);
    bytes = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ini.Lines.push_back(Utf8ToString(line));
  }
  return ini;
}

// The section's name when the line is a section header.
bool SectionOf(StringView line, String& name) {
  const String t = TrimBlanks(line);
  if (t.size() < 2 || t.front() != u'[' || t.back() != u']') return false;
  name = TrimBlanks(StringView(t).substr(1, t.size() - 2));
  return true;
}

// The entry's name and value when the line is "name=value".
bool EntryOf(StringView line, String& name, String& value) {
  const String t = TrimBlanks(line);
  if (t.empty() || t.front() == u';' || t.front() == u'[') return false;
  const size_t eq = t.find(u'=');
  if (eq == String::npos) return false;
  name = TrimBlanks(StringView(t).substr(0, eq));
  value = TrimBlanks(StringView(t).substr(eq + 1));
  return true;
}

// The stored value of the entry; false when the section or name is missing.
bool FindEntry(const TIniText& ini, StringView aSection, StringView aName, String& aValue) {
  bool inSection = false;
  for (const String& line : ini.Lines) {
    String section;
    String name;
    String value;
    if (SectionOf(line, section)) inSection = SameText(section, aSection);
    else if (inSection && EntryOf(line, name, value) && SameText(name, aName)) {
      aValue = value;
      return true;
    }
  }
  return false;
}

// Sets the entry: replaces its line, or adds it after the section's last
// entry, or adds the section at the end.
void SetEntry(TIniText& ini, StringView aSection, StringView aName, StringView aValue) {
  const String line = String(aName) + u"=" + String(aValue);
  bool inSection = false;
  size_t insertAt = String::npos;
  for (size_t i = 0; i < ini.Lines.size(); ++i) {
    String section;
    String name;
    String value;
    if (SectionOf(ini.Lines[i], section)) {
      if (inSection) break;
      inSection = SameText(section, aSection);
      if (inSection) insertAt = i + 1;
    } else if (inSection) {
      if (EntryOf(ini.Lines[i], name, value) && SameText(name, aName)) {
        ini.Lines[i] = line;
        return;
      }
      if (!TrimBlanks(ini.Lines[i]).empty()) insertAt = i + 1;
    }
  }
  if (insertAt != String::npos) {
    ini.Lines.insert(ini.Lines.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
    return;
  }
  if (!ini.Lines.empty() && !TrimBlanks(ini.Lines.back()).empty()) ini.Lines.emplace_back();
  ini.Lines.push_back(u"[" + String(aSection) + u"]");
  ini.Lines.push_back(line);
}

std::string SerializeIni(const TIniText& ini) {
  std::string out(ini.Bom ? kBom : std::string_view());
  for (const String& line : ini.Lines) out += StringToUtf8(line) + (ini.CrLf ? "\r\n" : "\n");
  return out;
}

// Opens and locks the file that is in place under its name: a writer that
// replaced it while this one waited leaves a lock on the old file.
bool LockCurrentFile(const std::string& name, TFd& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd.Reset(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664));
    if (fd.Get() < 0) return false;
    while (::flock(fd.Get(), LOCK_EX) != 0)
      if (errno != EINTR) return false;
    struct stat held {};
    struct stat current {};
    if (::fstat(fd.Get(), &held) != 0) return false;
    if (::stat(name.c_str(), &current) == 0 && held.st_dev == current.st_dev && held.st_ino == current.st_ino)
      return true;
  }
  return false;
}

// Sets the entry in the file; false on any failure (nothing is changed then).
bool WriteEntry(StringView fileName, StringView aSection, StringView aName, StringView aValue) {
  const std::string name = StringToUtf8(platform::os::ResolvePath(fileName));
  TFd fd(-1);
  if (!LockCurrentFile(name, fd)) return false;
  std::string bytes;
  if (!platform::os::ReadWholeFile(fd.Get(), kMaxOptionsFileSize, bytes)) return false;
  TIniText ini = ParseIni(bytes);
  SetEntry(ini, aSection, aName, aValue);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return false;
  return platform::os::ReplaceFileContents(name, SerializeIni(ini), st.st_mode & 07777);
}

// A name or section that would break the file's line structure.
bool BreaksLine(StringView text, bool isSection) {
  for (const char16_t c : text)
    if (c == u'\r' || c == u'\n' || c == u'\0' || (isSection ? c == u']' : c == u'=')) return true;
  return false;
}

}  // namespace

String TQZGDESession::OptionsFileName() const { return FFolders->GetLocation(u"shared", u"options.ini"); }

String TQZGDESession::GetGlobalOption(StringView aSection, StringView aName) {
  String result;
  try {
    const String fileName = OptionsFileName();
    if (fileName.empty()) return result;
    const TFd fd(::open(StringToUtf8(platform::os::ResolvePath(fileName)).c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (fd.Get() < 0 || !platform::os::ReadWholeFile(fd.Get(), kMaxOptionsFileSize, bytes)) return result;
    String stored;
    if (FindEntry(ParseIni(bytes), aSection, aName, stored)) result = DecodeValue(stored);
  } catch (const std::exception&) {
    // Errors read as a missing option.
  }
  return result;
}

String TQZGDESession::SetGlobalOption(StringView aSection, StringView aName, StringView aValue) {
  try {
    const String fileName = OptionsFileName();
    if (fileName.empty() || BreaksLine(aSection, true) || BreaksLine(aName, false)) return {};
    String encoded = EncodeValue(aValue);
    if (!WriteEntry(fileName, aSection, aName, encoded)) return {};
    return encoded;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace framework
