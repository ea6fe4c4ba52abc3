// Shell folders map to XDG and machine-wide folders through one table; file
// versions come from an ELF note that our build stamps into its binaries.
#include "framework/rtl/SystemUtils.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/UserEnvironment.h"
#include "platform/rtl/Format.h"

namespace framework {

namespace {

namespace os = platform::os;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// What backs a placeholder. fsNone marks one that is recognised but has no folder here, so it
// expands to nothing instead of staying in the text.
enum class TFolderSource {
  fsNone,
  fsUserDesktop,
  fsUserDocuments,
  fsUserTemplates,
  fsUserPictures,
  fsConfigHome,
  fsDataHome,
  fsCacheHome,
  fsHome,
  fsMachine,
};

// One row serves two lookups: by Placeholder when a path is expanded, and by Csidl when
// GetSpecialFolderPath is asked for a folder directly.
struct TShellFolder {
  StringView Placeholder;
  int32_t Csidl;
  TFolderSource Source;
};

// In the order of expansion.
constexpr TShellFolder kShellFolders[] = {
    {u"%DESKTOP%", 0x0000, TFolderSource::fsUserDesktop},
    {u"%INTERNET%", 0x0001, TFolderSource::fsNone},
    {u"%PROGRAMS%", 0x0002, TFolderSource::fsNone},
    {u"%PERSONAL%", 0x0005, TFolderSource::fsUserDocuments},
    {u"%FAVORITES%", 0x0006, TFolderSource::fsNone},
    {u"%STARTUP%", 0x0007, TFolderSource::fsNone},
    {u"%RECENT%", 0x0008, TFolderSource::fsNone},
    {u"%SENDTO%", 0x0009, TFolderSource::fsNone},
    {u"%STARTMENU%", 0x000B, TFolderSource::fsNone},
    {u"%DESKTOPDIRECTORY%", 0x0010, TFolderSource::fsNone},
    {u"%FONTS%", 0x0014, TFolderSource::fsNone},
    {u"%TEMPLATES%", 0x0015, TFolderSource::fsUserTemplates},
    {u"%COMMON_STARTMENU%", 0x0016, TFolderSource::fsNone},
    {u"%COMMON_PROGRAMS%", 0x0017, TFolderSource::fsNone},
    {u"%COMMON_STARTUP%", 0x0018, TFolderSource::fsNone},
    {u"%COMMON_DESKTOPDIRECTORY%", 0x0019, TFolderSource::fsNone},
    {u"%COMMON_DOCUMENTS%", 0x002E, TFolderSource::fsMachine},
    {u"%APPDATA%", 0x001A, TFolderSource::fsConfigHome},
    {u"%PRINTHOOD%", 0x001B, TFolderSource::fsNone},
    {u"%LOCAL_APPDATA%", 0x001C, TFolderSource::fsDataHome},
    {u"%COMMON_FAVORITES%", 0x001F, TFolderSource::fsNone},
    {u"%INTERNET_CACHE%", 0x0020, TFolderSource::fsCacheHome},
    {u"%COOKIES%", 0x0021, TFolderSource::fsNone},
    {u"%HISTORY%", 0x0022, TFolderSource::fsNone},
    {u"%COMMON_APPDATA%", 0x0023, TFolderSource::fsMachine},
    {u"%WINDOWS%", 0x0024, TFolderSource::fsNone},
    {u"%SYSTEM%", 0x0025, TFolderSource::fsNone},
    {u"%PROGRAM_FILES%", 0x0026, TFolderSource::fsNone},
    {u"%MYPICTURES%", 0x0027, TFolderSource::fsUserPictures},
    {u"%PROFILE%", 0x0028, TFolderSource::fsHome},
    {u"%SYSTEMX86%", 0x0029, TFolderSource::fsNone},
    {u"%PROGRAM_FILES_COMMON%", 0x002B, TFolderSource::fsNone},
    {u"%COMMON_TEMPLATES%", 0x002D, TFolderSource::fsNone},
    {u"%COMMON_ADMINTOOLS%", 0x002F, TFolderSource::fsNone},
    {u"%ADMINTOOLS%", 0x0030, TFolderSource::fsNone},
};
// Adding or dropping a row fails the build until this count is changed too.
static_assert(std::size(kShellFolders) == 35);

// The folder is asked for on each call, not cached. Both rows marked fsMachine, 0x002E and 0x0023,
// give the same folder.
String FolderOf(TFolderSource source) {
  switch (source) {
    case TFolderSource::fsUserDesktop: return os::XdgUserDir(u"DESKTOP");
    case TFolderSource::fsUserDocuments: return os::XdgUserDir(u"DOCUMENTS");
    case TFolderSource::fsUserTemplates: return os::XdgUserDir(u"TEMPLATES");
    case TFolderSource::fsUserPictures: return os::XdgUserDir(u"PICTURES");
    case TFolderSource::fsConfigHome: return os::XdgConfigHome();
    case TFolderSource::fsDataHome: return os::XdgDataHome();
    case TFolderSource::fsCacheHome: return os::XdgCacheHome();
    case TFolderSource::fsHome: return os::HomeDir();
    case TFolderSource::fsMachine: return os::MachineFolder();
    case TFolderSource::fsNone: break;
  }
  // Reached for fsNone; the empty string is also what an unknown id gives in GetSpecialFolderPath,
  // so callers can't tell the two apart.
  return {};
}

// Changes only a to z, so any other letter has to match exactly in FindIgnoreCase.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Position of needle in text from pos, ASCII letters compared in any case.
size_t FindIgnoreCase(StringView text, StringView needle, size_t pos) {
  // An empty needle must count as not found: it would match at every position, and the replacing
  // loop in ExpandShellFolderPlaceholder would never move on.
  if (needle.empty() || text.size() < needle.size()) return StringView::npos;
  for (size_t i = pos; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && AsciiUpper(text[i + k]) == AsciiUpper(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return StringView::npos;
}

// --- ELF version note --------------------------------------------------------

constexpr char kNoteOwner[] = "Quorvel";  // with its NUL: 8 bytes
constexpr uint32_t kNoteType = 1;
// The ELF section type SHT_NOTE.
constexpr uint32_t kShtNote = 7;
// Bounds the buffer that a section size read from the file can make us allocate; a larger note
// section is skipped.
constexpr size_t kMaxNoteSection = 1 << 20;

// Builds the value byte by byte, lowest first, so neither alignment nor the host's byte order
// matters: bytes 34 12 (hex) give 0x1234. The caller must have checked that offset + size lies
// inside b, and size may be at most 8.
uint64_t ReadLE(const std::vector<uint8_t>& b, size_t offset, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
  return v;
}

bool ReadAt(std::ifstream& file, uint64_t offset, size_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  // An earlier short read leaves the stream in a failed state, in which seeking and reading would
  // do nothing.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  // A short read is a failure, even though out already has its full size with zeros in the unread
  // part.
  return file.good() || static_cast<size_t>(file.gcount()) == size;
}

// The descriptor of our version note in one note section's bytes.
bool FindNote(const std::vector<uint8_t>& notes, std::vector<uint8_t>& desc) {
  size_t pos = 0;
  // pos never passes the end, because a note whose padded end lies beyond it stops the walk below;
  // the unsigned subtraction therefore can't wrap. Twelve bytes are the three header words.
  while (notes.size() - pos >= 12) {
    const uint64_t nameSize = ReadLE(notes, pos, 4);
    const uint64_t descSize = ReadLE(notes, pos + 4, 4);
    const uint64_t type = ReadLE(notes, pos + 8, 4);
    const uint64_t nameStart = pos + 12;
    // Name and descriptor are each padded to 4 bytes. With a name of 8 and a descriptor of 18, the
    // descriptor starts at pos + 20 and the next note at pos + 40. The sizes are 32-bit values
    // held in 64 bits, so these sums can't overflow.
    const uint64_t descStart = nameStart + ((nameSize + 3) & ~uint64_t{3});
    const uint64_t end = descStart + ((descSize + 3) & ~uint64_t{3});
    // Must come before the name comparison and the copy, which rely on both ranges lying within
    // the buffer.
    if (descStart > notes.size() || descStart + descSize > notes.size()) return false;
    // A note type has meaning only together with its owner, so both are compared; the size
    // includes the terminating NUL.
    if (type == kNoteType && nameSize == sizeof kNoteOwner &&
        std::memcmp(notes.data() + nameStart, kNoteOwner, sizeof kNoteOwner) == 0) {
      desc.assign(notes.begin() + static_cast<std::ptrdiff_t>(descStart),
                  notes.begin() + static_cast<std::ptrdiff_t>(descStart + descSize));
      return true;
    }
    // Checked only after the match, so our note is accepted as the last one even when its trailing
    // padding is absent.
    if (end > notes.size()) return false;
    pos = static_cast<size_t>(end);
  }
  return false;
}

// Walks the section headers and returns the descriptor of the first matching note. Damage in the
// ELF header or section table fails the whole file, while an unusable note section is only passed
// over.
bool ReadVersionNote(const std::string& path, std::vector<uint8_t>& desc) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  // A failed tellg gives -1, which becomes size 0 and is rejected by the length check below.
  const auto fileSize = static_cast<uint64_t>(std::max<std::streamoff>(0, file.tellg()));
  std::vector<uint8_t> header;
  // 52 bytes is the whole 32-bit ELF header and enough to see the class; a 64-bit file is read
  // again below for its 64 bytes.
  if (fileSize < 52 || !ReadAt(file, 0, 52, header)) return false;
  if (std::memcmp(header.data(), "\x7f" "ELF", 4) != 0 || header[5] != 1) return false;  // little-endian only
  const bool is64 = header[4] == 2;
  if (!is64 && header[4] != 1) return false;
  if (is64 && (fileSize < 64 || !ReadAt(file, 0, 64, header))) return false;
  const uint64_t shOff = is64 ? ReadLE(header, 0x28, 8) : ReadLE(header, 0x20, 4);
  const uint64_t shEntSize = ReadLE(header, is64 ? 0x3A : 0x2E, 2);
  const uint64_t shNum = ReadLE(header, is64 ? 0x3C : 0x30, 2);
  const uint64_t minEntSize = is64 ? 64 : 40;
  // The order matters: shOff is compared with the file size before it is subtracted from it. The
  // product of two 16-bit values can't overflow.
  if (shOff == 0 || shNum == 0 || shEntSize < minEntSize || shOff > fileSize ||
      shNum * shEntSize > fileSize - shOff)
    return false;
  std::vector<uint8_t> sections;
  if (!ReadAt(file, shOff, static_cast<size_t>(shNum * shEntSize), sections)) return false;
  for (uint64_t i = 0; i < shNum; ++i) {
    const size_t at = static_cast<size_t>(i * shEntSize);
    if (ReadLE(sections, at + 4, 4) != kShtNote) continue;
    const uint64_t offset = is64 ? ReadLE(sections, at + 0x18, 8) : ReadLE(sections, at + 0x10, 4);
    const uint64_t size = is64 ? ReadLE(sections, at + 0x20, 8) : ReadLE(sections, at + 0x14, 4);
    // Compares size with what remains after offset, since offset + size could wrap for 64-bit
    // values from the file.
    if (size > kMaxNoteSection || offset > fileSize || size > fileSize - offset) continue;
    std::vector<uint8_t> notes;
    if (ReadAt(file, offset, static_cast<size_t>(size), notes) && FindNote(notes, desc)) return true;
  }
  return false;
}

// A library as the loader would take it: a name with a folder is that
// file; a bare name is the loaded object of that file name (the loader's
// own search is not repeated), else the file in the working folder.
String LoadedLibraryPath(StringView libraryName) {
  // Gives GetDllVersion an empty path, which it reports as failure.
  if (libraryName.empty()) return {};
  const String resolved = os::ResolvePath(libraryName);
  // Only a bare name equals its own file name part; anything with a folder skips the search of
  // loaded objects.
  if (os::ExtractFileName(os::NormalizePath(libraryName)) != String(libraryName)) return resolved;
  struct TSearch {
    std::string Name;
    std::string Found;
  } search{StringToUtf8(libraryName), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* module, size_t, void* data) {
        auto* s = static_cast<TSearch*>(data);
        // The main program is listed without a name and can't be matched; returning 0 goes on to
        // the next object.
        if (module->dlpi_name == nullptr || module->dlpi_name[0] == '\0') return 0;
        const std::string_view path(module->dlpi_name);
        const size_t slash = path.rfind('/');
        if (path.substr(slash == std::string_view::npos ? 0 : slash + 1) != s->Name) return 0;
        s->Found.assign(path);
        // A nonzero result ends the iteration, so the first loaded object with this file name
        // wins.
        return 1;
      },
      &search);
  return search.Found.empty() ? resolved : Utf8ToString(search.Found);
}

}  // namespace

// The first test is case-sensitive, the replacement is not: text holding only "%desktop%" comes
// back unchanged, but once "%DESKTOP%" occurs, both spellings are replaced. The folder is looked
// up only after that test. Inserted folder text is not searched again in this call.
String ExpandShellFolderPlaceholder(StringView text, StringView placeholder, int32_t csidl) {
  if (text.find(placeholder) == StringView::npos) return String(text);
  const String folder = GetSpecialFolderPath(csidl);
  String result;
  size_t from = 0;
  for (size_t at; (at = FindIgnoreCase(text, placeholder, from)) != StringView::npos;
       from = at + placeholder.size()) {
    result.append(text.substr(from, at - from));
    result += folder;
  }
  result.append(text.substr(from));
  return result;
}

// Each row works on the result of the rows before it, so a placeholder inside an inserted folder
// is still expanded if its row comes later in the table.
String ExpandShellFolderPlaceholders(StringView path) {
  String result(path);
  for (const TShellFolder& folder : kShellFolders)
    result = ExpandShellFolderPlaceholder(result, folder.Placeholder, folder.Csidl);
  return result;
}

String GetSpecialFolderPath(int32_t csidl) {
  for (const TShellFolder& folder : kShellFolders)
    if (folder.Csidl == csidl) return FolderOf(folder.Source);
  return {};
}

// Needs both login and host, whichever format is asked for. Login "ann" on host "box" gives
// "ann@box" or "BOX\ann"; other formats give an empty string.
String GetWindowsUserName(int32_t format) {
  const String login = os::LoginName();
  const String host = os::HostName();
  if (login.empty() || host.empty()) return {};
  if (format == NameUserPrincipal) return login + u"@" + host;
  if (format == NameSamCompatible) return platform::rtl::UpperCase(host) + u"\\" + login;
  return {};
}

// Looks up the address of this very function, so the result is the module this code is linked
// into: a shared library if it was built into one, otherwise the program.
String GetModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&GetModulePath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0)
    return {};
  std::string path;
  if (map && map->l_name && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program: its link map has no name.
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink neither terminates the text nor reports truncation; a completely filled buffer may
    // be a cut path and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    path.assign(buffer, static_cast<size_t>(n));
  }
  char resolved[PATH_MAX];
  // Makes the path absolute and free of symbolic links; if that fails, the path found above is
  // kept.
  if (realpath(path.c_str(), resolved)) path = resolved;
  return Utf8ToString(path);
}

String GetComputerNameStr() { return os::HostName(); }

// The descriptor holds four 32-bit numbers, 16 bytes in all, followed by NUL-terminated UTF-8
// texts. info is left untouched when the note is absent or shorter than that.
bool GetFileVersionInfo(StringView fileName, TFileVersionInfo& info) {
  std::vector<uint8_t> desc;
  if (!ReadVersionNote(os::ToSysPath(os::ResolvePath(fileName)), desc) || desc.size() < 16)
    return false;
  // The order is the order of the texts in the note, so it must match what the build writes.
  String* const texts[] = {&info.CompanyName,    &info.FileDescription, &info.InternalName,
                           &info.LegalCopyright, &info.OriginalFilename, &info.ProductName,
                           &info.ProductVersion, &info.Comments,        &info.LegalTrademarks};
  info.FileVersion = platform::rtl::Format(
      u"%d.%d.%d.%d", {static_cast<int64_t>(ReadLE(desc, 0, 4)), static_cast<int64_t>(ReadLE(desc, 4, 4)),
                       static_cast<int64_t>(ReadLE(desc, 8, 4)), static_cast<int64_t>(ReadLE(desc, 12, 4))});
  size_t pos = 16;
  for (String* text : texts) {
    const auto start = desc.begin() + static_cast<std::ptrdiff_t>(pos);
    const auto nul = std::find(start, desc.end(), uint8_t{0});
    *text = Utf8ToString(std::string(start, nul));
    // Steps past the NUL: "Ab" at 16 ends at 18 and the next text starts at 19. Without a NUL, pos
    // stays at the end and the remaining fields become empty.
    pos = nul == desc.end() ? desc.size() : static_cast<size_t>(nul - desc.begin()) + 1;
  }
  return true;
}

// Reads the same note as GetFileVersionInfo but finds the file through the loaded objects first.
// The fourth version number is not passed on, and the platform is a constant, not read from the
// file.
bool GetDllVersion(StringView libraryName, TDllVersionInfo& info) {
  std::vector<uint8_t> desc;
  const String path = LoadedLibraryPath(libraryName);
  if (path.empty() || !ReadVersionNote(os::ToSysPath(path), desc) || desc.size() < 16) return false;
  info.dwMajorVersion = static_cast<uint32_t>(ReadLE(desc, 0, 4));
  info.dwMinorVersion = static_cast<uint32_t>(ReadLE(desc, 4, 4));
  info.dwBuildNumber = static_cast<uint32_t>(ReadLE(desc, 8, 4));
  info.dwPlatformID = DLLVER_PLATFORM_NT;
  return true;
}

String CombinePath(StringView folder, StringView name) {
  return os::IncludeTrailingPathDelimiter(folder) + String(name);
}

// True only if the file exists and has all the requested attributes; with attributes 0 it is a
// plain existence test. A writable folder ".cache" matches faDirectory with faHidden, but not once
// faReadOnly is added.
bool HasFileAttributes(StringView fileName, uint32_t attributes) {
  // A trailing delimiter has to go: it would make lstat follow a link to a folder, and leave no
  // file name for the hidden test.
  const String path = os::ExcludeTrailingPathDelimiter(os::ResolvePath(os::NormalizePath(fileName)));
  const std::string sysPath = os::ToSysPath(path);
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a folder counts as faArchive, not
  // faDirectory.
  if (lstat(sysPath.c_str(), &st) != 0) return false;
  uint32_t have = 0;
  if (S_ISDIR(st.st_mode)) have |= faDirectory;
  else have |= faArchive;
  if (access(sysPath.c_str(), W_OK) != 0) have |= faReadOnly;
  const String name = os::ExtractFileName(path);
  if (!name.empty() && name.front() == u'.') have |= faHidden;
  return (have & attributes) == attributes;
}

// Adds folder and name joined, leaving out links and names starting with a dot. If the folder
// can't be listed nothing is added, though clearFirst has already emptied the list.
void ListSubFolders(StringView folder, std::vector<String>& list, bool clearFirst) {
  if (clearFirst) list.clear();
  std::vector<os::TDirEntry> entries;
  if (!os::ListDirectory(folder, u"*", entries)) return;
  std::vector<String> names;
  for (const os::TDirEntry& entry : entries)
    if (entry.IsDirectory && !entry.IsSymlink && !entry.Name.empty() && entry.Name.front() != u'.')
      names.push_back(entry.Name);
  // Sorted apart from list, so entries kept from earlier calls stay in front in their old order.
  std::sort(names.begin(), names.end());
  for (const String& name : names) list.push_back(CombinePath(folder, name));
}

// The last part of pattern is the mask, the rest the folder. Unlike ListSubFolders, it adds bare
// names, so the caller has to put the folder back in front.
void ListFiles(StringView pattern, std::vector<String>& list, bool clearFirst) {
  if (clearFirst) list.clear();
  const String normal = os::NormalizePath(pattern);
  String folder = os::ExtractFileDir(normal);
  // A pattern without a folder searches the working folder.
  if (folder.empty()) folder = u".";
  std::vector<os::TDirEntry> entries;
  if (!os::ListDirectory(folder, os::ExtractFileName(normal), entries)) return;
  std::vector<String> names;
  for (const os::TDirEntry& entry : entries)
    if (!entry.IsDirectory) names.push_back(entry.Name);
  std::sort(names.begin(), names.end());
  list.insert(list.end(), names.begin(), names.end());
}

}  // namespace framework
