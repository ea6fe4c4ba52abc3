// Path texts: separators, the Extract/Change helpers, folding to an absolute
// path, and resolving names case-insensitively against the file system.
#include "platform/os/Path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::os {

using platform::rtl::SameText;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {

// Works on path texts and finds the real spelling of names on a case-sensitive file system. The
// Extract, Change and Include/Exclude helpers and ExpandFileName's folding are pure text work,
// while ResolvePath looks each misspelt component up in its folder, and FileExists and
// DirectoryExists ask about the resolved name. Folders marked through AddExactNameFolder are
// shared by all threads under a lock, and ResolvePath takes names in them only as spelt.
bool IsDelim(char16_t c) { return c == u'/' || c == u'\\'; }

size_t LastDelim(StringView path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsDelim(path[i - 1])) return i - 1;
  }
  return StringView::npos;
}

// Splits at "/" only, so callers normalise first. Empty parts are dropped: "/a//b/" gives "a" and
// "b", and whether the path was absolute is lost.
std::vector<String> SplitComponents(StringView path) {
  std::vector<String> parts;
  String part;
  for (const char16_t c : path) {
    if (c == u'/') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// lstat does not follow a link at the end of the path, so a dangling link counts as existing.
bool Exists(const String& path) {
  struct stat st {};
  return ::lstat(ToSysPath(path).c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry of dir whose name equals name case-insensitively; the smallest
// such name when there are several, so the answer does not depend on the
// order of the folder. Empty when there is none.
String FindCaseInsensitive(const String& dir, const String& name) {
  // An empty folder text stands for the current folder, as relative paths start from it.
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : ToSysPath(dir).c_str()));
  if (!d) return {};
  String found;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string raw = e->d_name;
    const String entry = Utf8ToString(raw);
    // A name whose bytes do not survive the conversion to String and back is passed over, since
    // the returned text could not name that file again.
    if (!SameText(entry, name) || StringToUtf8(entry) != raw) continue;
    if (found.empty() || entry < found) found = entry;
  }
  return found;
}

String Join(const String& dir, const String& name) {
  if (dir.empty()) return name;
  return dir.back() == u'/' ? dir + name : dir + u'/' + name;
}

// The folders marked by AddExactNameFolder, normalised without a trailing
// "/"; the flag spares the lock while none is marked.
struct TExactNameFolders {
  std::mutex Lock;
  std::vector<String> Folders;
  std::atomic<bool> Any{false};
};

TExactNameFolders& ExactNameFolders() {
  static TExactNameFolders folders;
  return folders;
}

// Changes only separators and trailing slashes, so "/a/b/" and "\a\b" share a key, but a different
// case or a ".." makes another one.
String FolderKey(StringView dir) {
  String key = NormalizePath(dir);
  while (key.size() > 1 && key.back() == u'/') key.pop_back();
  return key;
}

}  // namespace

void AddExactNameFolder(StringView dir) {
  const String key = FolderKey(dir);
  if (key.empty()) return;
  TExactNameFolders& folders = ExactNameFolders();
  const std::lock_guard guard(folders.Lock);
  if (std::find(folders.Folders.begin(), folders.Folders.end(), key) == folders.Folders.end())
    folders.Folders.push_back(key);
  // Set after the folder is in the list; a reader that sees the flag then takes the lock and finds
  // the entry.
  folders.Any = true;
}

bool IsExactNameFolder(StringView dir) {
  TExactNameFolders& folders = ExactNameFolders();
  if (!folders.Any) return false;
  const String key = FolderKey(dir);
  const std::lock_guard guard(folders.Lock);
  return std::find(folders.Folders.begin(), folders.Folders.end(), key) != folders.Folders.end();
}

String NormalizePath(StringView path) {
  String out(path);
  for (char16_t& c : out) {
    if (c == u'\\') c = u'/';
  }
  return out;
}

std::string ToSysPath(StringView path) { return StringToUtf8(NormalizePath(path)); }

// Tries the path as spelt first, which spares the folder scans in the common case. Otherwise it
// replaces each component that does not exist by its case-insensitive match and keeps the given
// spelling where there is none, so a path for a new file still resolves its folders.
String ResolvePath(StringView path) {
  const String normal = NormalizePath(path);
  if (normal.empty() || Exists(normal)) return normal;
  const std::vector<String> parts = SplitComponents(normal);
  // The deepest folder that exists as spelt (mostly the parent): the folders
  // above it exist as spelt too, so only the components below it are looked
  // up.
  std::vector<String> prefixes{normal.front() == u'/' ? String(u"/") : String()};
  for (size_t i = 0; i + 1 < parts.size(); ++i) prefixes.push_back(Join(prefixes.back(), parts[i]));
  // prefixes[i] holds the first i parts, so the walk resumes at parts[start]. For
  // "/Data/logs/x.txt" with only "/Data" present as spelt, start falls from 2 to 1 and "logs" is
  // the first part looked up.
  size_t start = prefixes.size() - 1;
  while (start > 0 && !Exists(prefixes[start])) --start;
  String current = prefixes[start];
  bool missing = false;
  for (size_t i = start; i < parts.size(); ++i) {
    const String& part = parts[i];
    String next = Join(current, part);
    if (!missing && part != u"." && part != u".." && !Exists(next)) {
      const String match = IsExactNameFolder(current) ? String() : FindCaseInsensitive(current, part);
      if (match.empty()) {
        // Nothing can exist below a missing component, so the remaining parts are joined without
        // further lookups.
        missing = true;
      } else {
        next = Join(current, match);
      }
    }
    current = std::move(next);
  }
  // Splitting lost the trailing "/", which is put back here.
  if (normal.back() == u'/' && (current.empty() || current.back() != u'/')) current.push_back(u'/');
  return current;
}

bool FileExists(StringView path) {
  struct stat st {};
  return ::stat(ToSysPath(ResolvePath(path)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(StringView path) {
  struct stat st {};
  return ::stat(ToSysPath(ResolvePath(path)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

String ExtractFileName(StringView path) {
  const size_t at = LastDelim(path);
  return String(at == StringView::npos ? path : path.substr(at + 1));
}

String ExtractFilePath(StringView path) {
  const size_t at = LastDelim(path);
  return at == StringView::npos ? String() : String(path.substr(0, at + 1));
}

String ExtractFileDir(StringView path) {
  const size_t at = LastDelim(path);
  if (at == StringView::npos) return {};
  // "/file" gives "/", not an empty text that would mean the current folder.
  if (at == 0) return String(path.substr(0, 1));  // the root stays the root
  return String(path.substr(0, at));
}

String ExtractFileExt(StringView path) {
  const size_t dot = path.rfind(u'.');
  const size_t delim = LastDelim(path);
  // A dot before the last delimiter belongs to a folder: "v1.2/readme" has no extension. A name
  // such as ".profile" is all extension.
  if (dot == StringView::npos || (delim != StringView::npos && dot < delim)) return {};
  return String(path.substr(dot));
}

String ChangeFileExt(StringView path, StringView ext) {
  const size_t extLength = ExtractFileExt(path).size();
  return String(path.substr(0, path.size() - extLength)) + String(ext);
}

String IncludeTrailingPathDelimiter(StringView path) {
  String out(path);
  if (out.empty() || !IsDelim(out.back())) out.push_back(kPathDelim);
  return out;
}

String ExcludeTrailingPathDelimiter(StringView path) {
  String out(path);
  // Removes one delimiter at most, and leaves a lone "/" alone.
  if (out.size() > 1 && IsDelim(out.back())) out.pop_back();
  return out;
}

// Folds by text alone, without asking whether the parts exist: "/a/./b/../c/" gives "/a/c/". A
// relative path is first joined to the current folder.
String ExpandFileName(StringView path) {
  String normal = NormalizePath(path);
  if (normal.empty()) return {};
  if (normal.front() != u'/') {
    std::string cwd(4096, '\0');
    // ERANGE means the buffer is too small, so it doubles; on other errors the path comes back
    // relative and unfolded.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return normal;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    normal = Join(Utf8ToString(cwd), normal);
  }
  std::vector<String> folded;
  for (String& part : SplitComponents(normal)) {
    if (part == u".") continue;
    if (part == u"..") {
      if (!folded.empty()) folded.pop_back();  // ".." above the root stays at the root
      continue;
    }
    folded.push_back(std::move(part));
  }
  String out;
  for (const String& part : folded) out += u'/' + part;
  if (out.empty() || normal.back() == u'/') out.push_back(u'/');
  return out;
}

// The delimiter on the end of base keeps siblings out: for root "/a/b", "/a/b/c" is inside but
// "/a/bc" is not. The root itself is not inside either, with or without a trailing delimiter.
bool IsPathInside(StringView root, StringView path) {
  if (root.empty() || path.empty()) return false;
  const String base = IncludeTrailingPathDelimiter(ExpandFileName(root));
  const String full = ExcludeTrailingPathDelimiter(ExpandFileName(path));
  return full.size() > base.size() && full.starts_with(base);
}

}  // namespace platform::os
