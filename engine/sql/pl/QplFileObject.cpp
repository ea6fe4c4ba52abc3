// File objects of the language, the library's memory files and the
// file-system helpers behind the IO procedures.

#include "engine/sql/pl/QplFileObject.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/base/mkUtils.h"
#include "platform/os/File.h"
#include "platform/os/FileStream.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

using platform::rtl::TSeekOrigin;
using platform::rtl::TStream;

// The path as the file system sees it: "\" as "/", and each component found
// case-insensitively when the exact name does not exist.
String Resolved(StringView Path) { return platform::os::ResolvePath(platform::os::NormalizePath(Path)); }

// A path that names the root (or nothing), which is never erased.
bool NamesRoot(StringView Path) {
  const String normal = platform::os::NormalizePath(Path);
  // An empty path or one of blanks alone counts as the root here, because expanding it would not
  // give a name that may be erased.
  if (normal.find_first_not_of(u" ") == String::npos) return true;
  const String expanded = platform::os::ExcludeTrailingPathDelimiter(platform::os::ExpandFileName(normal));
  return expanded.empty() || expanded == u"/";
}

}  // namespace

// ---------------------------------------------------------------------------
// TQplMemoryFiles

TQplMemoryFiles::TQplMemoryFiles() {
  FEntries.push_back({u"RamText", std::make_unique<TmkMemoryStream>()});
}

TQplMemoryFiles::~TQplMemoryFiles() = default;

// The returned stream still belongs to its list entry, so callers must not free it. The first
// entry whose name matches wins.
TmkMemoryStream* TQplMemoryFiles::Find(StringView FileName) const {
  std::lock_guard guard(FLock);
  for (const TEntry& entry : FEntries)
    if (platform::rtl::SameText(entry.Name, FileName)) return entry.Stream.get();
  return nullptr;
}

void TQplMemoryFiles::EraseAll() {
  std::lock_guard guard(FLock);
  FEntries.clear();
}

int32_t TQplMemoryFiles::Count() const {
  std::lock_guard guard(FLock);
  return static_cast<int32_t>(FEntries.size());
}

// ---------------------------------------------------------------------------
// TQplFileClass

TQplFileClass::TQplFileClass(String EnglishName, String GermanName)
    : TQplClass(std::move(EnglishName), false, nullptr, std::move(GermanName)),
      FMemoryFiles(std::make_unique<TQplMemoryFiles>()) {}

TQplFileClass::~TQplFileClass() = default;

// ---------------------------------------------------------------------------
// TQplFileObject: class operations

TQplFileObject::TQplFileObject(const TQplClass* MyClass, std::unique_ptr<TStream> Stream,
                               TQplFileKind Kind, String Name)
    : TQplObject(MyClass),
      FKind(Kind),
      FName(std::move(Name)),
      FOwnStream(std::move(Stream)),
      FStream(FOwnStream.get()) {
  // The two-byte kinds build their characters straight from the bytes in NextChar and do not use
  // the table, so it stays zero for them.
  if (FKind != tfkOem && FKind != tfkAnsi) return;
  // Oem bytes are first mapped onto their Windows-1252 byte by the engine's
  // table; then both kinds are Windows-1252 text.
  std::string bytes(256, '\0');
  for (int b = 0; b < 256; ++b)
    bytes[static_cast<size_t>(b)] = FKind == tfkOem ? OemToAnsiChar(static_cast<char>(b)) : static_cast<char>(b);
  const String all = platform::rtl::AnsiToString(bytes, platform::rtl::kCodePage1252);
  for (size_t b = 0; b < 256; ++b) {
    // The whole-table conversion can be used only if each byte gave exactly one character;
    // otherwise the indexes would shift. In that case the bytes are converted singly, and one that
    // does not give exactly one character becomes "?".
    if (all.size() == 256) {
      FDecode[b] = all[b];
    } else {
      const String one = platform::rtl::AnsiToString(std::string_view(&bytes[b], 1), platform::rtl::kCodePage1252);
      FDecode[b] = one.size() == 1 ? one[0] : u'?';
    }
  }
}

TQplFileObject::~TQplFileObject() = default;

std::unique_ptr<TQplFileObject> TQplFileObject::CreateFile(const TQplClass* QplClass,
                                                           StringView FilePath, TQplFileKind Kind) {
  auto stream = std::make_unique<platform::os::TFileStream>(Resolved(FilePath), platform::os::fmCreate);
  // The stream works on the resolved path, while the object keeps the path as the caller wrote it,
  // which is the one the error messages show.
  return std::make_unique<TQplFileObject>(QplClass, std::move(stream), Kind, String(FilePath));
}

std::unique_ptr<TQplFileObject> TQplFileObject::OpenFile(const TQplClass* QplClass,
                                                         StringView FilePath, TQplFileKind Kind,
                                                         uint16_t Mode) {
  auto stream = std::make_unique<platform::os::TFileStream>(Resolved(FilePath), Mode);
  return std::make_unique<TQplFileObject>(QplClass, std::move(stream), Kind, String(FilePath));
}

std::unique_ptr<TQplFileObject> TQplFileObject::OpenMemoryFile(const TQplFileClass* QplClass,
                                                               StringView FileName,
                                                               TQplFileKind Kind, uint16_t) {
  auto object = std::make_unique<TQplFileObject>(QplClass, nullptr, Kind, String(FileName));
  // The object gets no owned stream, only a borrowed pointer into the list. Close therefore just
  // forgets the pointer, and the content stays for the next opening.
  TmkMemoryStream* stream = QplClass->MemoryFiles().Find(FileName);
  object->FStream = stream;
  if (stream != nullptr) stream->SetPosition(0);
  return object;
}

bool TQplFileObject::CreateDirectory(StringView DirPath) {
  const String path = Resolved(DirPath);
  return !path.empty() && platform::os::ForceDirectories(path);
}

bool TQplFileObject::DirectoryExists(StringView DirPath) {
  return !DirPath.empty() && platform::os::DirectoryExists(platform::os::NormalizePath(DirPath));
}

bool TQplFileObject::FileExists(StringView FilePath) {
  return !FilePath.empty() && platform::os::FileExists(platform::os::NormalizePath(FilePath));
}

bool TQplFileObject::EraseFile(StringView FilePath) {
  return !FilePath.empty() && platform::os::DeleteFile(Resolved(FilePath));
}

bool TQplFileObject::EraseDirectory(StringView DirectoryPath, bool Recursively) {
  if (NamesRoot(DirectoryPath)) return false;
  // The trailing delimiter has to go before the link test: with "dir/link/" lstat would look at
  // the target of the link instead of at the link.
  const String path = platform::os::ExcludeTrailingPathDelimiter(
      platform::os::ExpandFileName(Resolved(DirectoryPath)));
  // Tested again because resolving can change the path that NamesRoot looked at.
  if (path.empty() || path == u"/") return false;
  struct stat st {};
  if (::lstat(platform::os::ToSysPath(path).c_str(), &st) != 0) return false;
  // A link is removed as a link; what it points at stays.
  if (S_ISLNK(st.st_mode)) return platform::os::DeleteFile(path);
  if (!S_ISDIR(st.st_mode)) return false;
  if (Recursively) {
    platform::os::TDeleteContentsOptions options;
    options.Recursive = true;
    platform::os::TDeleteFailure failure;
    // If any content could not be deleted, the directory itself is not touched and the result is
    // false.
    if (!platform::os::DeleteFolderContents(path, options, failure)) return false;
  }
  return platform::os::RemoveDir(path);
}

// ---------------------------------------------------------------------------
// TQplFileObject: object operations

TStream& TQplFileObject::Stream() {
  if (FStream == nullptr) throw EQvlEngine(kMsgInvalidObject, platform::rtl::FormatArgs{});
  return *FStream;
}

void TQplFileObject::RaiseReadError() const { throw EQvlEngine(kMsgFileReadError, StringView(FName)); }

void TQplFileObject::Close() {
  // Buffered bytes are simply forgotten. Calling DropReadBuffer here would go through Stream(),
  // which raises on a closed object, whereas a second Close changes nothing.
  FBufferPos = FBufferLen = 0;
  FStream = nullptr;
  FOwnStream.reset();
}

void TQplFileObject::DropReadBuffer() {
  // The stream stands behind the whole buffered block, not behind the last byte handed out. With
  // 100 bytes buffered and 10 consumed, unread is 90 and the seek by -90 puts the stream at byte
  // 10, where a write or a position test expects it.
  const int32_t unread = FBufferLen - FBufferPos;
  FBufferPos = FBufferLen = 0;
  if (unread > 0) Stream().Seek(-unread, TSeekOrigin::soCurrent);
}

int32_t TQplFileObject::ReadBytes(uint8_t* Buffer, int32_t Count) {
  TStream& stream = Stream();
  int32_t done = 0;
  while (done < Count) {
    // The buffer is refilled only once it is used up, so a character may have its two bytes in
    // different blocks. A short read from the stream does not end the loop; a result of zero or
    // less does, and the caller then gets fewer than Count bytes.
    if (FBufferPos == FBufferLen) {
      FBufferPos = 0;
      FBufferLen = stream.Read(FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
      if (FBufferLen <= 0) {
        FBufferLen = 0;
        break;
      }
    }
    const int32_t take = std::min(Count - done, FBufferLen - FBufferPos);
    std::memcpy(Buffer + done, FBuffer.data() + FBufferPos, static_cast<size_t>(take));
    FBufferPos += take;
    done += take;
  }
  return done;
}

bool TQplFileObject::IsEndOfFile() {
  TStream& stream = Stream();
  // Unread bytes in the buffer already prove that the end is not reached; the stream's own
  // position would say otherwise, since it runs ahead by the buffer.
  if (FBufferPos < FBufferLen) return false;
  DropReadBuffer();
  return stream.GetPosition() >= stream.GetSize();
}

bool TQplFileObject::NextChar(char16_t& C) {
  if (FKind == tfkAuto) RaiseReadError();
  uint8_t bytes[2] = {0, 0};
  const int32_t size = CharSize();
  const int32_t got = ReadBytes(bytes, size);
  if (got < size) {
    // A lone last byte of a two-byte kind is no character: it stays unread.
    if (got > 0) {
      DropReadBuffer();
      Stream().Seek(-got, TSeekOrigin::soCurrent);
    }
    return false;
  }
  // The low byte comes first: bytes AC 20 give the unit 20AC.
  C = size == 1 ? FDecode[bytes[0]] : static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

void TQplFileObject::UnreadChar() {
  const int32_t size = CharSize();
  // Stepping back inside the buffer is possible only if the whole character lies there. After a
  // refill in the middle of a two-byte character FBufferPos is 1, so the stream itself is moved
  // back instead.
  if (FBufferPos >= size) {
    FBufferPos -= size;
    return;
  }
  DropReadBuffer();
  Stream().Seek(-size, TSeekOrigin::soCurrent);
}

String TQplFileObject::ReadChar() {
  char16_t c = 0;
  if (!NextChar(c)) RaiseReadError();
  return String(1, c);
}

String TQplFileObject::ReadLine() {
  String line;
  char16_t c = 0;
  if (!NextChar(c)) RaiseReadError();
  for (;;) {
    if (c == u'\n') break;
    if (c == u'\r') {
      char16_t next = 0;
      // Only an LF directly behind the CR is swallowed. "ab", CR, LF, "cd" gives "ab" and leaves
      // "cd"; with CR, "cd" the "c" is read and put back for the next line.
      if (NextChar(next) && next != u'\n') UnreadChar();
      break;
    }
    line.push_back(c);
    // A last line without a line end is returned as it is; the error is kept for a call that
    // starts at the end.
    if (!NextChar(c)) break;
  }
  return line;
}

void TQplFileObject::WriteString(StringView Str) {
  if (Str.empty()) return;
  TStream& stream = Stream();
  // After reads the stream is ahead of the logical position, so without this the text would land
  // behind the buffered block.
  DropReadBuffer();
  std::string bytes;
  switch (FKind) {
    case tfkAnsi:
      bytes = platform::rtl::StringToAnsi(Str, platform::rtl::kCodePage1252);
      break;
    case tfkOem:
      bytes = platform::rtl::StringToAnsi(Str, platform::rtl::kCodePage1252);
      AnsiToOemStr(bytes);
      break;
    default:
      // Unicode, Binary and Auto all end here: two bytes per unit, low byte first.
      bytes.resize(Str.size() * 2);
      for (size_t i = 0; i < Str.size(); ++i) {
        bytes[2 * i] = static_cast<char>(Str[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(Str[i] >> 8);
      }
      break;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // Written in pieces of at most 1 MiB, which keeps the count within 32 bits. A partial write is
    // continued from where it stopped.
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const int32_t written = stream.Write(bytes.data() + done, chunk);
    if (written <= 0) throw EQvlEngine(kMsgFileWriteError, StringView(FName));
    done += static_cast<size_t>(written);
  }
}

void TQplFileObject::WriteLine(StringView Line) {
  WriteString(Line);
  WriteString(u"\r\n");
}

// ---------------------------------------------------------------------------
// TQplRunObjects

TQplRunObjects::TQplRunObjects() = default;

TQplRunObjects::~TQplRunObjects() = default;

TQplObject* TQplRunObjects::Adopt(std::unique_ptr<TQplObject> Object, int32_t Depth) {
  TQplObject* object = Object.get();
  FObjects.push_back(std::move(Object));
  // The raw pointer in FOpenFiles stays valid because the object itself is owned by FObjects, from
  // which CloseFrom removes nothing.
  if (auto* file = dynamic_cast<TQplFileObject*>(object)) FOpenFiles.push_back({file, Depth});
  return object;
}

void TQplRunObjects::CloseFrom(int32_t Depth) {
  std::erase_if(FOpenFiles, [Depth](const TOpenFile& Open) {
    // Closing from depth 2 leaves files of depth 1 open and closes those of depths 2 and 3. Closed
    // files leave this list, so later calls skip them.
    if (Open.Depth < Depth) return false;
    Open.File->Close();
    return true;
  });
}

}  // namespace engine
