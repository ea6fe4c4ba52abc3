// The registry store on INI files. File layout (UTF-8, a BOM tolerated):
//   [Software\Firma\App]
//   "Name"="text with \"escapes\" \\ \r \n \xHH"
//   "Count"=dword:0000000a
// Lines the store does not understand are kept as they are, so a write never
// loses what another program put into the file.
#include "platform/os/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/FileReplace.h"
#include "platform/os/OsError.h"
#include "platform/os/UserEnvironment.h"
#include "platform/rtl/Format.h"

namespace platform::os {

namespace {

using platform::rtl::Format;
using platform::rtl::SameText;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// A registry file larger than this is refused rather than read whole.
constexpr off_t kMaxRegistryFileSize = 16 * 1024 * 1024;

// Type tells which payload counts: Int for rdInteger, Text for rdString; the other one keeps its
// default and is not written to the file.
struct TRegValue {
  String Name;
  TRegDataType Type = TRegDataType::rdString;
  String Text;
  int32_t Int = 0;
};

// One line of a section: a value, or a line kept as read.
struct TRegLine {
  // When set, only RawText counts and Value may be half filled by a failed parse, so each search
  // or listing of values has to test Raw first.
  bool Raw = false;
  std::string RawText;
  TRegValue Value;
};

// Path is held without brackets and in normalised form. Lines keeps the file's order, raw lines
// among the values, so that a rewrite puts each back where it stood.
struct TRegSection {
  String Path;
  std::vector<TRegLine> Lines;

  // The first match wins when a file holds a name twice. The pointer leads into Lines and dies
  // with the next insertion or removal there.
  TRegValue* Find(StringView name) {
    for (TRegLine& line : Lines)
      if (!line.Raw && SameText(line.Value.Name, name)) return &line.Value;
    return nullptr;
  }
};

struct TRegDocument {
  std::vector<std::string> Prologue;  // lines before the first section
  std::vector<TRegSection> Sections;

  TRegSection* Find(StringView path) {
    for (TRegSection& s : Sections)
      if (SameText(s.Path, path)) return &s;
    return nullptr;
  }
  // The reference leads into the Sections vector, so a later call that adds a section may move it.
  // Use it at once or fetch it again, as Parse does at each header.
  TRegSection& Ensure(StringView path) {
    if (TRegSection* s = Find(path)) return *s;
    return Sections.emplace_back(TRegSection{String(path), {}});
  }
};

// The text in what is a verb phrase that completes "Cannot ... registry file", such as "read" or
// "create the folder of". Callers pass errno as an argument, so it is read before the formatting
// here can change it.
[[noreturn]] void RaiseOs(const char16_t* what, StringView fileName, int err) {
  throw ERegistryException(
      Format(u"Cannot %s registry file \"%s\". %s", {String(what), String(fileName), SysErrorMessage(MapErrno(err))}));
}

// "\"-separated, without empty components. False for a path with control
// characters, which the file's one-line sections cannot hold.
bool NormalizeKeyPath(StringView key, String& path) {
  // Collects characters into part and joins the parts at each backslash: "\Software\\Firma\"
  // becomes "Software\Firma". An empty result means the root itself. After a false return path may
  // hold the components read so far.
  path.clear();
  String part;
  auto flush = [&] {
    if (part.empty()) return;
    if (!path.empty()) path += u'\\';
    path += part;
    part.clear();
  };
  for (const char16_t c : key) {
    if (c < 0x20) return false;
    if (c == u'\\') flush();
    else part += c;
  }
  // The last component has no backslash behind it to trigger the flush.
  flush();
  return true;
}

// ---------------------------------------------------------------- parsing

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at s[pos] ('"'); pos ends behind the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, String& out) {
  // The text is gathered as UTF-8 bytes and converted only at the closing quote, so a character
  // spelled as several \xHH escapes still decodes as one: \xc3\xa9 gives "é". On failure out is
  // untouched, but pos has moved.
  if (pos >= s.size() || s[pos] != '"') return false;
  std::string bytes;
  for (++pos; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c == '"') {
      ++pos;
      out = Utf8ToString(bytes);
      return true;
    }
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (++pos >= s.size()) return false;
    switch (s[pos]) {
      case '\\': bytes += '\\'; break;
      case '"': bytes += '"'; break;
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case 'x': {
        // pos stands on the "x" here, so both digits must lie inside s before they are read.
        if (pos + 2 >= s.size()) return false;
        const int hi = HexDigit(s[pos + 1]);
        const int lo = HexDigit(s[pos + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
        pos += 2;
        break;
      }
      // An unknown escape fails the whole text; the caller then keeps the line raw instead of
      // rewriting it without the escape.
      default: return false;
    }
  }
  return false;
}

// Accepts a quoted name, "=", and then either a quoted text or dword: with hex digits, with blanks
// allowed around the "=". On false, value may already hold the name, so the caller must not use
// it.
bool ParseValueLine(std::string_view line, TRegValue& value) {
  size_t pos = 0;
  if (!ParseQuoted(line, pos, value.Name)) return false;
  std::string_view rest = TrimBlanks(line.substr(pos));
  if (rest.empty() || rest.front() != '=') return false;
  rest = TrimBlanks(rest.substr(1));
  if (!rest.empty() && rest.front() == '"') {
    size_t p = 0;
    // Anything behind the closing quote makes the line foreign. Accepting it would drop that rest
    // at the next write.
    if (!ParseQuoted(rest, p, value.Text) || p != rest.size()) return false;
    value.Type = TRegDataType::rdString;
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (rest.substr(0, kDword.size()) != kDword) return false;
  const std::string_view digits = rest.substr(kDword.size());
  // At most eight hex digits fit the 32 bits of v, so the loop below cannot overflow.
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (const char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  value.Type = TRegDataType::rdInteger;
  // The bits are taken over as they are: dword:ffffffff reads as -1, and Serialize writes -1 back
  // as ffffffff.
  value.Int = static_cast<int32_t>(v);
  return true;
}

// Splits the text into lines and sorts each into the prologue or the current section. Blank lines
// and a BOM are dropped here, so they do not survive a rewrite; Serialize sets its own blank lines
// between sections.
TRegDocument Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TRegDocument doc;
  TRegSection* section = nullptr;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // raw loses only its line end and keeps its indentation for RawText; the trimmed copy serves
    // for recognition alone.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = TrimBlanks(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      String path;
      if (NormalizeKeyPath(Utf8ToString(line.substr(1, line.size() - 2)), path)) {
        // Ensure merges repeated headers: lines under a second [A] join those of the first, also
        // when the case differs. A header whose path is refused falls through and is kept as a raw
        // line.
        section = &doc.Ensure(path);
        continue;
      }
    }
    TRegLine entry;
    // Before the first header there is no key to own a value, so even a well-formed value line
    // goes to the prologue unparsed.
    if (section == nullptr || !ParseValueLine(line, entry.Value)) {
      entry.Raw = true;
      entry.RawText = std::string(raw);
    }
    if (section == nullptr) doc.Prologue.push_back(std::move(entry.RawText));
    else section->Lines.push_back(std::move(entry));
  }
  return doc;
}

// --------------------------------------------------------------- writing

void AppendQuoted(std::string& out, StringView text) {
  // Works on UTF-8 bytes, the inverse of ParseQuoted. Escaping CR and LF keeps each value on one
  // line, which Parse relies on.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The byte must be unsigned: as a signed char, the bytes of non-ASCII characters would be
  // negative, pass the test for c < 0x20 and be escaped.
  for (const unsigned char c : StringToUtf8(text)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          // High half first: byte 0x01 is written as \x01, and 0x7F as \x7f.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string Serialize(const TRegDocument& doc) {
  std::string out;
  for (const std::string& line : doc.Prologue) out += line + "\n";
  for (const TRegSection& section : doc.Sections) {
    // A blank line goes before each section, except at the very start of the file.
    if (!out.empty()) out += '\n';
    out += '[' + StringToUtf8(section.Path) + "]\n";
    for (const TRegLine& line : section.Lines) {
      if (line.Raw) {
        out += line.RawText;
      } else {
        AppendQuoted(out, line.Value.Name);
        out += '=';
        if (line.Value.Type == TRegDataType::rdInteger) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "dword:";
          const auto v = static_cast<uint32_t>(line.Value.Int);
          // Takes four bits at a time from the top, which gives eight digits with leading zeros:
          // 10 becomes 0000000a.
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
        } else {
          AppendQuoted(out, line.Value.Text);
        }
      }
      out += '\n';
    }
  }
  return out;
}

// ------------------------------------------------------------------ files

bool IsMachineRoot(HKEY root) { return root == HKEY_LOCAL_MACHINE; }

// The file of an unknown root is refused.
String CheckedFileName(HKEY root) {
  // The name is also empty for HKEY_CURRENT_USER when XdgConfigHome yields nothing, and that case
  // ends here too.
  String name = RegistryFileName(root);
  if (name.empty()) throw ERegistryException(Format(u"Unknown registry root %x", {static_cast<int64_t>(root)}));
  return name;
}

// Reads the root's document; a missing file (or folder) is an empty one.
TRegDocument LoadDocument(HKEY root) {
  const String fileName = CheckedFileName(root);
  const TFd fd(::open(StringToUtf8(fileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    // Reading creates nothing on disk: a store that was never written simply has no keys.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    RaiseOs(u"read", fileName, errno);
  }
  std::string bytes;
  if (!ReadWholeFile(fd.Get(), kMaxRegistryFileSize, bytes)) {
    // ReadWholeFile signals the size limit through errno as EFBIG, which gets a message of its
    // own.
    if (errno == EFBIG) throw ERegistryException(Format(u"Registry file \"%s\" is too large", {fileName}));
    RaiseOs(u"read", fileName, errno);
  }
  return Parse(bytes);
}

// Creates the folder and its missing parents.
void ForceFolder(const std::string& folder, mode_t mode, StringView fileName) {
  // Works from the top down by recursion: if only /etc exists, /etc/quorvel is made before
  // /etc/quorvel/registry. The test for slash > 0 ends the recursion below the root.
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ForceFolder(folder.substr(0, slash), mode, fileName);
  // Another process may create the folder between stat and mkdir, so EEXIST counts as success.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) RaiseOs(u"create the folder of", fileName, errno);
}

// Changes the root's document under its lock file and replaces the file by
// a complete new one (temporary file, then rename), so readers and a killed
// writer never leave half a file. change returns false when nothing changed.
void UpdateDocument(HKEY root, const std::function<bool(TRegDocument&)>& change) {
  // The single way to write the store. The steps must stay in this order: folder, lock, load,
  // change, replace. change is called at most once, and its exceptions leave the file as it was.
  const String fileName = CheckedFileName(root);
  const std::string sysName = StringToUtf8(fileName);
  // The machine-wide file is readable by everybody, the user's file and folder by the user alone.
  const mode_t fileMode = IsMachineRoot(root) ? 0644 : 0600;
  ForceFolder(sysName.substr(0, sysName.find_last_of('/')), IsMachineRoot(root) ? 0755 : 0700, fileName);

  // The lock sits on a separate file because the registry file itself is replaced by rename: a
  // lock on it would stay with the old file, and a writer opening the new one would not be held
  // out.
  const TFd lock(::open((sysName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode));
  if (lock.Get() < 0) RaiseOs(u"lock", fileName, errno);
  while (::flock(lock.Get(), LOCK_EX) != 0)
    if (errno != EINTR) RaiseOs(u"lock", fileName, errno);

  // Loading must follow the lock. A document read earlier could miss another writer's change and
  // then overwrite it.
  TRegDocument doc = LoadDocument(root);
  if (!change(doc)) return;
  const std::string bytes = Serialize(doc);
  // LoadDocument refuses files above the limit, so writing one would make the whole root
  // unreadable, for later updates as well.
  if (static_cast<off_t>(bytes.size()) > kMaxRegistryFileSize)
    throw ERegistryException(Format(u"Registry file \"%s\" would grow too large", {fileName}));

  if (!ReplaceFileContents(sysName, bytes, fileMode)) RaiseOs(u"write", fileName, errno);
}

}  // namespace

// The environment is consulted on every call, so a changed variable takes effect with the next
// access. An empty result means that the root has no store.
String RegistryFolder(HKEY root) {
  if (root == HKEY_CURRENT_USER) {
    const String config = XdgConfigHome();
    return config.empty() ? String() : config + u"/quorvel/registry";
  }
  if (root == HKEY_LOCAL_MACHINE) {
    const char* value = std::getenv("QVL_MACHINE_REGISTRY");
    // A relative value is ignored, as it would name a different folder in each working directory.
    if (value != nullptr && value[0] == '/') return Utf8ToString(value);
    return u"/etc/quorvel/registry";
  }
  return {};
}

String RegistryFileName(HKEY root) {
  const String folder = RegistryFolder(root);
  if (folder.empty()) return {};
  return folder + (root == HKEY_LOCAL_MACHINE ? u"/HKEY_LOCAL_MACHINE.ini" : u"/HKEY_CURRENT_USER.ini");
}

// ---------------------------------------------------------------- TRegistry

void TRegistry::SetRootKey(HKEY value) {
  // FCurrentPath belongs to the old root, so the key must not stay open across the change. Setting
  // the same root again closes it too.
  CloseKey();
  FRootKey = value;
}

// The key open before is closed even when this call fails. An empty path opens the root itself,
// for which no section is written until a value is stored. Errors of the store come back as false.
bool TRegistry::OpenKey(StringView key, bool canCreate) {
  CloseKey();
  String path;
  if (!NormalizeKeyPath(key, path) || RegistryFileName(FRootKey).empty()) return false;
  try {
    if (!KeyExists(path)) {
      if (!canCreate) return false;
      UpdateDocument(FRootKey, [&](TRegDocument& doc) {
        // KeyExists looked without the lock, so another process may have added the key since.
        // Returning false then skips a needless write.
        if (doc.Find(path) != nullptr) return false;
        doc.Ensure(path);
        return true;
      });
    }
  } catch (const ERegistryException&) {
    return false;
  }
  FCurrentPath = std::move(path);
  FOpen = true;
  FReadOnly = false;
  return true;
}

// Like OpenKey, but it creates nothing, and FReadOnly makes CheckWritable refuse later writes and
// deletions.
bool TRegistry::OpenKeyReadOnly(StringView key) {
  CloseKey();
  String path;
  if (!NormalizeKeyPath(key, path) || RegistryFileName(FRootKey).empty()) return false;
  try {
    if (!KeyExists(path)) return false;
  } catch (const ERegistryException&) {
    return false;
  }
  FCurrentPath = std::move(path);
  FOpen = true;
  FReadOnly = true;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FReadOnly = false;
  FCurrentPath.clear();
}

// A key exists only as a section of its own: after creating only "A\B", the key "A" is not found.
// A file that cannot be read raises here; OpenKey and OpenKeyReadOnly turn that into false.
bool TRegistry::KeyExists(StringView key) const {
  String path;
  if (!NormalizeKeyPath(key, path)) return false;
  if (path.empty()) return !RegistryFileName(FRootKey).empty();  // the root itself
  TRegDocument doc = LoadDocument(FRootKey);
  return doc.Find(path) != nullptr;
}

void TRegistry::CheckOpen() const {
  if (!FOpen) throw ERegistryException(u"No registry key is open");
}

void TRegistry::CheckWritable() const {
  // Comes first, so that a closed object reports the missing key and not a read-only one.
  CheckOpen();
  if (FReadOnly) throw ERegistryException(Format(u"Registry key \"%s\" is open for reading only", {FCurrentPath}));
}

// Raises when no key is open. A line kept raw does not count as a value.
bool TRegistry::ValueExists(StringView name) const { return GetDataType(name) != TRegDataType::rdUnknown; }

TRegDataType TRegistry::GetDataType(StringView name) const {
  CheckOpen();
  TRegDocument doc = LoadDocument(FRootKey);
  // The key may have vanished from the file since it was opened; its values then count as missing.
  TRegSection* section = doc.Find(FCurrentPath);
  const TRegValue* value = section ? section->Find(name) : nullptr;
  return value ? value->Type : TRegDataType::rdUnknown;
}

// An integer is not converted to text but raises. The result must be a copy, since doc ends with
// the call.
String TRegistry::ReadString(StringView name) const {
  CheckOpen();
  TRegDocument doc = LoadDocument(FRootKey);
  TRegSection* section = doc.Find(FCurrentPath);
  const TRegValue* value = section ? section->Find(name) : nullptr;
  if (value == nullptr) return {};
  if (value->Type != TRegDataType::rdString)
    throw ERegistryException(Format(u"Invalid data type for '%s'", {String(name)}));
  return value->Text;
}

int32_t TRegistry::ReadInteger(StringView name) const {
  CheckOpen();
  TRegDocument doc = LoadDocument(FRootKey);
  TRegSection* section = doc.Find(FCurrentPath);
  const TRegValue* value = section ? section->Find(name) : nullptr;
  // No number could stand for "missing", so absence raises as well; callers that expect it ask
  // ValueExists first.
  if (value == nullptr || value->Type != TRegDataType::rdInteger)
    throw ERegistryException(Format(u"Invalid data type for '%s'", {String(name)}));
  return value->Int;
}

namespace {

// Adds or replaces one value. Ensure brings the section back if it was removed after the key was
// opened. The lambda moves value away and so may run only once, which UpdateDocument guarantees.
void StoreValue(HKEY root, const String& path, TRegValue value) {
  UpdateDocument(root, [&](TRegDocument& doc) {
    TRegSection& section = doc.Ensure(path);
    if (TRegValue* old = section.Find(value.Name)) {
      value.Name = old->Name;  // the stored spelling stays
      *old = std::move(value);
    } else {
      TRegLine line;
      line.Value = std::move(value);
      section.Lines.push_back(std::move(line));
    }
    // Reports a change even when the new value equals the old one, so each call rewrites the file.
    return true;
  });
}

}  // namespace

void TRegistry::WriteString(StringView name, StringView value) {
  CheckWritable();
  StoreValue(FRootKey, FCurrentPath, TRegValue{String(name), TRegDataType::rdString, String(value), 0});
}

void TRegistry::WriteInteger(StringView name, int32_t value) {
  CheckWritable();
  StoreValue(FRootKey, FCurrentPath, TRegValue{String(name), TRegDataType::rdInteger, String(), value});
}

bool TRegistry::DeleteValue(StringView name) {
  CheckWritable();
  bool found = false;
  UpdateDocument(FRootKey, [&](TRegDocument& doc) {
    TRegSection* section = doc.Find(FCurrentPath);
    if (section == nullptr) return false;
    // Removes every line of that name; if only the first went, a duplicate further down would
    // become visible as the value.
    std::erase_if(section->Lines, [&](const TRegLine& line) {
      const bool match = !line.Raw && SameText(line.Value.Name, name);
      found = found || match;
      return match;
    });
    // When nothing matched, false keeps UpdateDocument from rewriting the file.
    return found;
  });
  return found;
}

// Raw lines are skipped, and a section that is gone gives an empty list. A name that stands twice
// in the file is listed twice.
std::vector<String> TRegistry::GetValueNames() const {
  CheckOpen();
  std::vector<String> names;
  TRegDocument doc = LoadDocument(FRootKey);
  if (TRegSection* section = doc.Find(FCurrentPath))
    for (const TRegLine& line : section->Lines)
      if (!line.Raw) names.push_back(line.Value.Name);
  return names;
}

}  // namespace platform::os
