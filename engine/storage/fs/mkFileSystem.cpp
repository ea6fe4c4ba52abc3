// The file system interface's shared operations (existence tests, copying,
// error texts), the OS file system on the platform's file layer and the
// stream adapter over any file system.
#include "engine/storage/fs/mkFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "platform/os/FileStream.h"
#include "platform/rtl/DateTime.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
namespace rtl = platform::rtl;
using rtl::Format;

// A search of the OS file system: the matching entries, read at once.
struct TmkOSFindState {
  // Filled once by FindFirstFile, so later changes in the folder do not show up in a running
  // search. Next is the index of the first entry not yet looked at.
  std::vector<os::TDirEntry> Entries;
  size_t Next = 0;
};

namespace {

constexpr int32_t kCopyFileChunk = 4096;
constexpr int32_t kCopyFromChunk = 32768;
// Entries whose attribute bits are not asked for are skipped (faSpecial).
constexpr int32_t kSpecialAttrs = faHidden | faSysFile | faDirectory;
constexpr uint32_t kErrorNegativeSeek = 131;

bool IsDelimiter(char16_t c) { return c == u'\\' || c == u'/'; }

// The name after the last "\" or "/".
String LastComponent(const String& path) {
  // A path without a delimiter is returned whole; one that ends in a delimiter gives an empty
  // name.
  const size_t pos = path.find_last_of(u"\\/");
  return pos == String::npos ? path : path.substr(pos + 1);
}

String JoinPath(const String& dir, const String& name) {
  // Either delimiter at the end of dir is kept, so "a/" and "b" give "a/b", while "a" and "b" give
  // "a\b". An empty dir still gets a delimiter: "\b".
  if (!dir.empty() && IsDelimiter(dir.back())) return dir + name;
  return dir + u'\\' + name;
}

// At least one character is kept, so the root "\" stays "\" and does not become an empty path.
String WithoutTrailingDelimiters(String path) {
  while (path.size() > 1 && IsDelimiter(path.back())) path.pop_back();
  return path;
}

// Closes a handle of a file system when it goes out of scope and keeps the
// last error that was set before the close.
class TmkHandleGuard {
 public:
  // Takes over the handle but only refers to the file system, which must outlive the guard. An
  // invalid handle is accepted and never closed, so the result of an open can be passed in before
  // it is tested.
  TmkHandleGuard(TmkFileSystem& fileSystem, int32_t handle) : FFileSystem(fileSystem), FHandle(handle) {}
  TmkHandleGuard(const TmkHandleGuard&) = delete;
  TmkHandleGuard& operator=(const TmkHandleGuard&) = delete;
  ~TmkHandleGuard() {
    try {
      Close();
    } catch (...) {  // destructors never throw
    }
  }
  int32_t Get() const { return FHandle; }
  void Close() {
    if (!TmkFileSystem::IsValidHandle(FHandle)) return;
    const int32_t code = FFileSystem.GetLastError();
    // The member is invalidated before the close, so if CloseFile throws, the destructor does not
    // try the same handle again.
    const int32_t handle = std::exchange(FHandle, -1);
    FFileSystem.CloseFile(handle);
    FFileSystem.SetLastError(code);
  }

 private:
  TmkFileSystem& FFileSystem;
  int32_t FHandle;
};

// Ends a search when it goes out of scope.
class TmkFindGuard {
 public:
  TmkFindGuard(TmkFileSystem& fileSystem, TmkFindFileRec& rec) : FFileSystem(fileSystem), FRec(rec) {}
  TmkFindGuard(const TmkFindGuard&) = delete;
  TmkFindGuard& operator=(const TmkFindGuard&) = delete;
  ~TmkFindGuard() {
    try {
      // Runs whether or not the search found anything, so the guard can be set up before
      // FindFirstFile is called.
      FFileSystem.FindFileClose(FRec);
    } catch (...) {  // destructors never throw
    }
  }

 private:
  TmkFileSystem& FFileSystem;
  TmkFindFileRec& FRec;
};

}  // namespace

// ---------------------------------------------------------------------------
// TmkFileSystem

String TmkFileSystem::GetBaseDirectory() { return u"\\"; }

void TmkFileSystem::Open() {}

void TmkFileSystem::Close() {}

// Like the flush and folder operations below, the base version reports success for a file system
// that has nothing to do here; one that does must override it.
bool TmkFileSystem::ForcePath(const String&) { return true; }

bool TmkFileSystem::FlushFile(int32_t) { return true; }

// By default a sync is only as strong as FlushFile; TmkOSFileSystem replaces it with a real data
// sync.
bool TmkFileSystem::SyncFile(int32_t handle) { return FlushFile(handle); }

bool TmkFileSystem::SyncFolder(const String&) { return true; }

bool TmkFileSystem::FlushFolder(const String&) { return true; }

bool TmkFileSystem::SyncFileNamed(const String& fileName) {
  // Opened without denying others anything, since the file may still be in use elsewhere while it
  // is synced.
  const int32_t handle = OpenFile(fileName, fmOpenRead | fmShareDenyNone);
  if (!IsValidHandle(handle)) return false;
  const bool synced = SyncFile(handle);
  // The close keeps the reason of a failed sync.
  const int32_t code = GetLastError();
  CloseFile(handle);
  if (!synced) SetLastError(code);
  return synced;
}

bool TmkFileSystem::FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) {
  // Buffers are written back to back, each starting where the one before it ended. The first short
  // write ends the call with False, and what was written before it stays in the file.
  for (const TmkWriteBuffer& buffer : buffers) {
    if (buffer.Count < 0) return false;
    if (FileWrite(handle, pos, buffer.Data, buffer.Count) != buffer.Count) return false;
    pos += buffer.Count;
  }
  return true;
}

int32_t TmkFileSystem::FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) {
  int32_t done = 0;
  for (const TmkReadBuffer& buffer : buffers) {
    // The total has to fit the int32_t result. The limit is tested by subtracting from INT32_MAX,
    // because adding first could overflow.
    if (buffer.Count < 0 || buffer.Count > INT32_MAX - done) return -1;
    const int32_t read = FileRead(handle, pos + done, buffer.Data, buffer.Count);
    // A failed read replaces the whole result, even if earlier buffers were already filled.
    if (read < 0) return read;
    done += read;
    // A short read ends the call, so the bytes counted are always one unbroken run. With two
    // buffers of 4096 and 5000 bytes left in the file, the reads give 4096 and 904, and the result
    // is 5000.
    if (read < buffer.Count) break;
  }
  return done;
}

// Test and creation are two calls in this base version; TmkOSFileSystem overrides it with a single
// create-new open. The error is set by hand because a successful existence test leaves none that
// fits.
int32_t TmkFileSystem::CreateNewFile(const String& filePath) {
  if (FileExists(filePath)) {
    SetLastError(static_cast<int32_t>(os::kErrorFileExists));
    return -1;
  }
  return CreateFile(filePath);
}

// An unanswered lookup counts as False here; callers that must tell "missing" from "could not
// look" need LookUpFile.
bool TmkFileSystem::FileExists(const String& fileName) { return LookUpFile(fileName) == TmkFileLookup::flFile; }

TmkFileSystem::TmkFileLookup TmkFileSystem::LookUpFile(const String& fileName) {
  // Shortcut that spares the search when the file system can name the entry directly. Every other
  // answer, ekDirectory included, goes on to the search.
  if (ExactEntryKind(fileName) == TmkEntryKind::ekFile) return TmkFileLookup::flFile;
  TmkFindFileRec rec;
  TmkFindGuard guard(*this, rec);
  // Asked before the guard closes the search, which clears the error.
  if (!FindFirstFile(fileName, 0, rec)) {
    return GetLastError() == static_cast<int32_t>(os::kErrorSharingViolation) ? TmkFileLookup::flUnanswered
                                                                               : TmkFileLookup::flMissing;
  }
  return (rec.Attr & faDirectory) == 0 ? TmkFileLookup::flFile : TmkFileLookup::flMissing;
}

bool TmkFileSystem::DirectoryExists(const String& dirName) {
  // Trailing delimiters are removed first, since the search takes what follows the last delimiter
  // as the name and would find nothing after it.
  if (ExactEntryKind(WithoutTrailingDelimiters(dirName)) == TmkEntryKind::ekDirectory) return true;
  TmkFindFileRec rec;
  TmkFindGuard guard(*this, rec);
  // Asking for faDirectory only admits folders, it does not leave out plain files, so the found
  // entry's attribute still has to be tested.
  return FindFirstFile(WithoutTrailingDelimiters(dirName), faDirectory, rec) &&
         (rec.Attr & faDirectory) != 0;
}

TmkFileSystem::TmkEntryKind TmkFileSystem::ExactEntryKind(const String&) { return TmkEntryKind::ekUnknown; }

String TmkFileSystem::GetErrorMessage(int32_t errorCode) {
  // Codes below kmkErrorNoLockingSupport are taken as system errors and get the system's text.
  if (errorCode < kmkErrorNoLockingSupport) return os::SysErrorMessage(static_cast<uint32_t>(errorCode));
  if (errorCode == kmkErrorNoLockingSupport) return u"No locking support";
  return u"Unknown reason";
}

// The source is opened before the target is created, so that a missing
// source never empties an existing target; a failed read ends with False.
bool TmkFileSystem::CopyFile(const String& source, const String& target) {
  // When the target is an existing folder, the copy goes into it under the source's own name:
  // "d\a.txt" copied to "e" becomes "e\a.txt".
  const String targetName = DirectoryExists(target) ? JoinPath(target, LastComponent(source)) : target;
  TmkHandleGuard src(*this, OpenFile(source, fmOpenRead));
  if (!IsValidHandle(src.Get())) return false;
  // Declared after src, so it is closed first. Both guards preserve the last error, which lets the
  // caller still read the cause after a False result.
  TmkHandleGuard dst(*this, CreateFile(targetName));
  if (!IsValidHandle(dst.Get())) return false;
  std::vector<char> buffer(kCopyFileChunk);
  for (int64_t pos = 0;;) {
    const int32_t got = FileRead(src.Get(), pos, buffer.data(), kCopyFileChunk);
    if (got < 0) return false;
    if (got > 0 && FileWrite(dst.Get(), pos, buffer.data(), got) != got) return false;
    // Only a read shorter than the chunk ends the copy. A file of 8192 bytes therefore takes three
    // reads, 4096, 4096 and 0, and the last one writes nothing.
    if (got < kCopyFileChunk) return true;
    pos += got;
  }
}

// Copies the contents of a folder, not the folder itself, and calls itself for each subfolder. The
// first failure throws and ends the whole copy, leaving in place what was already copied. Each
// error code is taken from the file system whose call failed, as source and target may keep
// separate ones.
void TmkFileSystem::CopyFrom(TmkFileSystem& fileSystem, const String& srcDirName,
                             const String& dstDirName) {
  TmkFindFileRec rec;
  TmkFindGuard findGuard(fileSystem, rec);
  std::vector<char> buffer;
  for (bool found = fileSystem.FindFirstFile(JoinPath(srcDirName, u"*.*"), faAnyFile, rec); found;
       found = fileSystem.FindNextFile(rec)) {
    // These two name the folder itself and its parent; following them would make the recursion
    // endless.
    if (rec.Name == u"." || rec.Name == u"..") continue;
    const String srcPath = JoinPath(srcDirName, rec.Name);
    const String dstPath = JoinPath(dstDirName, rec.Name);
    if ((rec.Attr & faDirectory) != 0) {
      if (!CreateDir(dstPath))
        throw rtl::EInOutError(Format(u"Cannot create directory \"%s\".", {dstPath}), GetLastError());
      // The search of this level stays open meanwhile; each level has its own search record and
      // buffer.
      CopyFrom(fileSystem, srcPath, dstPath);
      continue;
    }
    TmkHandleGuard src(fileSystem, fileSystem.OpenFile(srcPath, fmOpenRead));
    if (!IsValidHandle(src.Get()))
      throw rtl::EInOutError(Format(u"Cannot open source file \"%s\".", {srcPath}), fileSystem.GetLastError());
    TmkHandleGuard dst(*this, CreateFile(dstPath));
    if (!IsValidHandle(dst.Get()))
      throw rtl::EInOutError(Format(u"Cannot create file \"%s\".", {dstPath}), GetLastError());
    // Allocated at the first file and reused for the rest, so a level that holds only folders
    // needs no buffer.
    if (buffer.empty()) buffer.resize(kCopyFromChunk);
    // The size is read once and fixes how much is copied. A file of 70000 bytes goes in chunks of
    // 32768, 32768 and 4464; as the expected length is known, a short read is an error here and
    // not the end of the file.
    const int64_t size = fileSystem.GetFileSize(src.Get());
    for (int64_t pos = 0; pos < size;) {
      const auto chunk = static_cast<int32_t>(std::min<int64_t>(kCopyFromChunk, size - pos));
      if (fileSystem.FileRead(src.Get(), pos, buffer.data(), chunk) != chunk)
        throw rtl::EInOutError(Format(u"Cannot read file \"%s\".", {srcPath}), fileSystem.GetLastError());
      if (FileWrite(dst.Get(), pos, buffer.data(), chunk) != chunk)
        throw rtl::EInOutError(Format(u"Cannot write file \"%s\".", {dstPath}), GetLastError());
      pos += chunk;
    }
    // Closed by hand so that an exception from closing reaches the caller; the guards' destructors
    // would swallow it. Afterwards the guards hold no handle and do nothing.
    dst.Close();
    src.Close();
  }
}

// ---------------------------------------------------------------------------
// TmkOSFileSystem

TmkOSFileSystem::TmkOSFileSystem() = default;

TmkOSFileSystem::~TmkOSFileSystem() = default;

// The class keeps no error of its own: the code lives in the OS layer, where further OS calls can
// replace it. Read it right after the failure.
void TmkOSFileSystem::SetLastError(int32_t code) { os::SetLastOSError(static_cast<uint32_t>(code)); }

int32_t TmkOSFileSystem::GetLastError() { return static_cast<int32_t>(os::GetLastOSError()); }

// Relative paths are appended to the base directory ("./" dropped, each
// "../" climbing one directory); without a base directory paths stay as given.
String TmkOSFileSystem::ExpandFileName(const String& fileName) {
  if (FBaseDirectory.empty()) return os::NormalizePath(fileName);
  // Every path-taking method of this class expands its name before use, so they all agree on which
  // file a relative name means.
  return ExpandRelativeFileName(FBaseDirectory, fileName);
}

int32_t TmkOSFileSystem::AddHandle(os::TFileHandle file) {
  // Read before the move below, after which file no longer owns the descriptor. The descriptor
  // number itself is the handle: it is unique while the file is open, and the system may hand it
  // out again once it is closed.
  const int32_t handle = file.Fd();
  auto owned = std::make_unique<os::TFileHandle>(std::move(file));
  std::unique_lock lock(FHandlesLock);
  FHandles[handle] = std::move(owned);
  return handle;
}

int32_t TmkOSFileSystem::CreateFile(const String& filePath) {
  // An existing file is emptied by this open; CreateNewFile is the variant that refuses instead.
  os::TFileHandle file = os::TFileHandle::Open(ExpandFileName(filePath), os::TFileAccess::faReadWrite,
                                               os::TShareMode::smExclusive,
                                               os::TCreateDisposition::cdCreateAlways);
  if (!file.Valid()) return -1;
  return AddHandle(std::move(file));
}

// O_CREAT | O_EXCL: a racing creator gets 80 and never empties the file.
int32_t TmkOSFileSystem::CreateNewFile(const String& filePath) {
  os::TFileHandle file = os::TFileHandle::Open(ExpandFileName(filePath), os::TFileAccess::faReadWrite,
                                               os::TShareMode::smExclusive,
                                               os::TCreateDisposition::cdCreateNew);
  if (!file.Valid()) return -1;
  return AddHandle(std::move(file));
}

int32_t TmkOSFileSystem::OpenFile(const String& filePath, int32_t mode) {
  if (FPhysicallyExclusive) mode = (mode & 0xAF) | fmShareExclusive;
  const int32_t access = mode & 0x03;
  const int32_t share = mode & 0xF0;
  // The low two bits hold the access and the next four the sharing. Access 3 names no mode, and
  // sharing values above fmShareDenyNone are unknown, so both are refused before the file is
  // touched.
  if (access == 0x03 || share > fmShareDenyNone) {
    os::SetLastOSError(os::kErrorInvalidParameter);
    return -1;
  }
  const os::TFileAccess fileAccess = access == fmOpenRead    ? os::TFileAccess::faRead
                                     : access == fmOpenWrite ? os::TFileAccess::faWrite
                                                             : os::TFileAccess::faReadWrite;
  const os::TShareMode shareMode = os::ShareModeOf(static_cast<uint16_t>(mode));
  os::TFileHandle file = os::TFileHandle::Open(ExpandFileName(filePath), fileAccess, shareMode,
                                               os::TCreateDisposition::cdOpenExisting);
  if (!file.Valid()) return -1;
  struct stat st {};
  // POSIX allows a directory to be opened for reading, so the kind has to be checked on the open
  // descriptor. The close comes before the error is set, so that it cannot replace the code.
  if (::fstat(file.Fd(), &st) == 0 && S_ISDIR(st.st_mode)) {
    file.Close();  // a directory is no file to read or write
    os::SetLastOSError(os::kErrorAccessDenied);
    return -1;
  }
  return AddHandle(std::move(file));
}

// The caller must hold FHandlesLock, shared or exclusive, for as long as it uses the result:
// CloseFile removes the entry under the exclusive lock and then destroys the object. For an
// unknown handle the error is already set.
os::TFileHandle* TmkOSFileSystem::FileOf(int32_t handle) {
  const auto it = FHandles.find(handle);
  if (it != FHandles.end()) return it->second.get();
  os::SetLastOSError(os::kErrorInvalidHandle);
  return nullptr;
}

// An unknown handle or a negative position fails like a failed seek (0);
// a negative count like a failed transfer (-1).
template <class TIo>
int32_t TmkOSFileSystem::Transfer(int32_t handle, int64_t pos, int32_t count, TIo&& io) {
  // Shared and held until the transfer is done: transfers run side by side, while CloseFile waits
  // for them and cannot take the file away in the middle. The handle is checked first, then the
  // position, then the count, so a bad handle gives 0 even with a negative count.
  std::shared_lock lock(FHandlesLock);
  os::TFileHandle* const file = FileOf(handle);
  if (file == nullptr) return 0;
  if (pos < 0) {
    os::SetLastOSError(kErrorNegativeSeek);
    return 0;
  }
  if (count < 0) {
    os::SetLastOSError(os::kErrorInvalidParameter);
    return -1;
  }
  return static_cast<int32_t>(io(*file));
}

int32_t TmkOSFileSystem::FileRead(int32_t handle, int64_t pos, void* data, int32_t count) {
  // The position travels with the call, so threads reading through the same handle do not disturb
  // each other by seeking.
  return Transfer(handle, pos, count, [&](os::TFileHandle& file) { return file.ReadAt(data, count, pos); });
}

int32_t TmkOSFileSystem::FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) {
  return Transfer(handle, pos, count, [&](os::TFileHandle& file) { return file.WriteAt(data, count, pos); });
}

bool TmkOSFileSystem::FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) {
  std::shared_lock lock(FHandlesLock);
  os::TFileHandle* const file = FileOf(handle);
  if (file == nullptr) return false;
  if (pos < 0) {
    os::SetLastOSError(kErrorNegativeSeek);
    return false;
  }
  // The list is completed before anything is written, so a negative count anywhere fails with the
  // file untouched; the base version would already have written the buffers before it.
  std::vector<os::TWritePiece> pieces;
  pieces.reserve(buffers.size());
  for (const TmkWriteBuffer& buffer : buffers) {
    if (buffer.Count < 0) {
      os::SetLastOSError(os::kErrorInvalidParameter);
      return false;
    }
    pieces.push_back({buffer.Data, static_cast<size_t>(buffer.Count)});
  }
  return file->WriteAtGathered(pieces, pos);
}

int32_t TmkOSFileSystem::FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) {
  std::vector<os::TReadPiece> pieces;
  pieces.reserve(buffers.size());
  int32_t count = 0;
  for (const TmkReadBuffer& buffer : buffers) {
    // A negative count, or a total past what the result can tell, fails.
    count = buffer.Count < 0 || buffer.Count > INT32_MAX - count ? -1 : count + buffer.Count;
    if (count < 0) break;
    pieces.push_back({buffer.Data, static_cast<size_t>(buffer.Count)});
  }
  // After a bad count the loop leaves count at -1, and Transfer then sets the error and returns -1
  // without running the read. The incomplete piece list is never used.
  return Transfer(handle, pos, count, [&](os::TFileHandle& file) { return file.ReadAtScattered(pieces, pos); });
}

int64_t TmkOSFileSystem::GetFileSize(int32_t handle) {
  int64_t size = -1;
  {
    std::shared_lock lock(FHandlesLock);
    // For an unknown handle size stays -1 and the error is set, so the exception below reports
    // that code.
    if (os::TFileHandle* const file = FileOf(handle)) size = file->Size();
  }
  if (size < 0)
    throw rtl::Exception(
        Format(u"Windows cannot determine file size (%d).", {static_cast<int64_t>(os::GetLastOSError())}));
  return size;
}

void TmkOSFileSystem::SetFileSize(int32_t handle, int64_t size) {
  // Also makes a request for the present size or a larger one a silent no-op. GetFileSize takes
  // the handle lock itself, so it has to be called before the lock below is taken.
  if (GetFileSize(handle) <= size) return;  // files grow by writing only
  bool done = false;
  {
    std::shared_lock lock(FHandlesLock);
    os::TFileHandle* const file = FileOf(handle);
    // A negative size passes the test above, as no file is that small, and is refused here without
    // calling SetSize.
    done = file != nullptr && size >= 0 && file->SetSize(size);
  }
  if (!done)
    throw rtl::EInOutError(u"Cannot set end of of file", static_cast<int>(os::GetLastOSError()));
}

// Throws like GetFileSize when the handle is unknown; it does not answer True or False then.
bool TmkOSFileSystem::EndOfFile(int32_t handle, int64_t pos) { return pos >= GetFileSize(handle); }

bool TmkOSFileSystem::SyncFile(int32_t handle) {
  std::shared_lock lock(FHandlesLock);
  os::TFileHandle* const file = FileOf(handle);
  return file != nullptr && file->SyncData();
}

// Takes the path of an entry and syncs the folder that holds it. Syncing a file's data does not by
// itself secure its directory entry, so a creation or rename needs this as well.
bool TmkOSFileSystem::SyncFolder(const String& fileName) {
  const String dir = os::ExtractFileDir(ExpandFileName(fileName));
  // A bare name has no folder part and means the current directory.
  const std::string path = os::ToSysPath(os::ResolvePath(dir.empty() ? String(u".") : dir));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    os::SetLastOSErrorFromErrno(errno);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  // errno is stored before the close below, which could overwrite it.
  if (!synced) os::SetLastOSErrorFromErrno(errno);
  ::close(fd);
  return synced;
}

void TmkOSFileSystem::CloseFile(int32_t handle) {
  std::unique_ptr<os::TFileHandle> file;
  {
    std::unique_lock lock(FHandlesLock);
    const auto it = FHandles.find(handle);
    if (it == FHandles.end()) return;
    // The entry leaves the map under the exclusive lock, but the file is closed after the lock is
    // released, so a slow close does not hold up other handles. The order matters: once closed,
    // the descriptor number can go to a new file, and erasing afterwards could remove that file's
    // entry. An unknown handle is ignored.
    file = std::move(it->second);
    FHandles.erase(it);
  }
  file->Close();
}

// Windows byte-range locks take 32-bit offsets here; the lock is exclusive
// whatever writeLock says.
int32_t TmkOSFileSystem::LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool) {
  // endPos is exclusive: the range 768 to 778 gives offset 768 and length 10. Both casts keep the
  // low 32 bits only.
  const auto offset = static_cast<uint32_t>(startPos);
  const auto length = static_cast<uint32_t>(endPos - startPos);
  std::unique_lock lock(FHandlesLock);  // the handle's record of held ranges changes
  os::TFileHandle* const file = FileOf(handle);
  // Gives 1 for a lock taken and 0 for a refusal or an unknown handle. It never returns the other
  // values that TmkFileSystemStream::LockRange turns into an exception.
  return file != nullptr && file->LockRange(offset, length) ? 1 : 0;
}

void TmkOSFileSystem::UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool) {
  // Converted exactly as in LockFile, so that the same arguments name the same range.
  const auto offset = static_cast<uint32_t>(startPos);
  const auto length = static_cast<uint32_t>(endPos - startPos);
  std::unique_lock lock(FHandlesLock);
  if (os::TFileHandle* const file = FileOf(handle)) file->UnlockRange(offset, length);
}

bool TmkOSFileSystem::CreateDir(const String& dirPath) { return os::CreateDir(ExpandFileName(dirPath)); }

bool TmkOSFileSystem::RemoveDir(const String& dirPath) { return os::RemoveDir(ExpandFileName(dirPath)); }

bool TmkOSFileSystem::DeleteFile(const String& fileName) { return os::DeleteFile(ExpandFileName(fileName)); }

bool TmkOSFileSystem::RenameFile(const String& oldName, const String& newName) {
  return os::RenameFile(ExpandFileName(oldName), ExpandFileName(newName));
}

namespace {

// Fills the search record from the next entry of the search that is not
// excluded by its attributes; False when none is left.
bool NextMatch(TmkFindFileRec& rec) {
  // FindData must be set; FindFirstFile and FindNextFile see to that before they call.
  TmkOSFindState& state = *rec.FindData;
  while (state.Next < state.Entries.size()) {
    const os::TDirEntry& entry = state.Entries[state.Next++];
    const int32_t attr = entry.IsDirectory ? faDirectory : 0;
    // attr is either faDirectory or 0, so folders are the only entries this can skip; hidden and
    // system files are returned whether asked for or not.
    if ((attr & rec.ExcludeAttr) != 0) continue;
    rec.Attr = attr;
    rec.Name = entry.Name;
    rec.Size = entry.IsDirectory ? 0 : entry.Size;
    rec.Time = platform::rtl::DateTimeToFileDate(entry.ModifiedTime);
    return true;
  }
  return false;
}

}  // namespace

bool TmkOSFileSystem::FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) {
  // Ends a search still held by the record, so one record can serve several searches in turn.
  FindFileClose(findFileRec);
  const String expanded = ExpandFileName(path);
  const size_t pos = expanded.find_last_of(u'/');
  const String mask = pos == String::npos ? expanded : expanded.substr(pos + 1);
  String dir = pos == String::npos ? String(u".") : expanded.substr(0, pos + 1);
  if (mask.empty()) {
    os::SetLastOSError(os::kErrorFileNotFound);
    return false;
  }
  auto state = std::make_shared<TmkOSFindState>();
  if (!os::ListDirectory(os::ResolvePath(dir), mask, state->Entries)) {
    // A missing folder is reported as a missing path, which keeps "file not found" for a folder
    // that exists but holds no match.
    if (os::GetLastOSError() == os::kErrorFileNotFound) os::SetLastOSError(os::kErrorPathNotFound);
    return false;
  }
  // Keeps the special bits that were not asked for. With attr 0 folders are excluded; with
  // faDirectory they are let in beside the plain files.
  findFileRec.ExcludeAttr = ~attr & kSpecialAttrs;
  findFileRec.FindData = std::move(state);
  if (NextMatch(findFileRec)) return true;
  // Without a match no search stays open, so a following FindNextFile fails with an invalid
  // handle.
  findFileRec.FindData.reset();
  os::SetLastOSError(os::kErrorFileNotFound);
  return false;
}

// A search for a name without wildcards finds at least the entry of that
// very name, as an entry of the folder (a link is not followed); one lstat
// answers when it exists. Names the search treats apart (".", "..", a
// trailing "." for "no extension") and names that do not survive the trip to
// UTF-8 and back are left to the search.
TmkFileSystem::TmkEntryKind TmkOSFileSystem::ExactEntryKind(const String& fileName) {
  const String expanded = ExpandFileName(fileName);
  const size_t pos = expanded.find_last_of(u'/');
  const String name = pos == String::npos ? expanded : expanded.substr(pos + 1);
  if (name.empty() || name == u"." || name == u".." || name.back() == u'.' ||
      name.find_first_of(u"*?") != String::npos) {
    return TmkEntryKind::ekUnknown;
  }
  const std::string sys = os::ToSysPath(expanded);
  if (rtl::Utf8ToString(rtl::StringToUtf8(name)) != name) return TmkEntryKind::ekUnknown;
  struct stat st {};
  // A failed lstat is not reported as "missing": the caller then runs the full search, which
  // decides and sets the error codes.
  if (::lstat(sys.c_str(), &st) != 0) return TmkEntryKind::ekUnknown;
  // Everything that is not a directory counts as a file, a link to a directory included, because
  // lstat looks at the link itself.
  return S_ISDIR(st.st_mode) ? TmkEntryKind::ekDirectory : TmkEntryKind::ekFile;
}

bool TmkOSFileSystem::FindNextFile(TmkFindFileRec& findFileRec) {
  if (!findFileRec.FindData) {
    os::SetLastOSError(os::kErrorInvalidHandle);
    return false;
  }
  if (NextMatch(findFileRec)) return true;
  // Tells a search that ran out from one that was never started, which gives the invalid-handle
  // error above.
  os::SetLastOSError(os::kErrorNoMoreFiles);
  return false;
}

void TmkOSFileSystem::FindFileClose(TmkFindFileRec& findFileRec) {
  // Works on an unused or already closed record too, which the guards and FindFirstFile rely on.
  findFileRec.FindData.reset();
  findFileRec.FindHandle = 0;
}

// ---------------------------------------------------------------------------
// TmkFileSystemStream

TmkFileSystemStream::TmkFileSystemStream(const String& fileName, int32_t mode, TmkFileSystem& fileSystem)
    : FFileName(fileName), FFileSystem(&fileSystem) {
  if (mode == fmCreate) {
    FHandle = fileSystem.CreateFile(fileName);
    if (FHandle >= 0) return;
    // Fetched before the message is built, since expanding the name and looking up the text may
    // change the last error.
    const int32_t code = fileSystem.GetLastError();
    String message = Format(u"Cannot create file \"%s\". %s",
                            {os::ExpandFileName(fileName), os::SysErrorMessage(static_cast<uint32_t>(code))});
    if (code == os::kErrorAlreadyExists) throw EmkFileAlreadyExistsError(std::move(message));
    throw EFCreateError(std::move(message));
  }
  FHandle = fileSystem.OpenFile(fileName, mode);
  if (TmkFileSystem::IsValidHandle(FHandle)) return;
  const int32_t code = fileSystem.GetLastError();
  String message = Format(u"Cannot open file \"%s\". %s",
                          {os::ExpandFileName(fileName), os::SysErrorMessage(static_cast<uint32_t>(code))});
  // Only a missing file has its own exception type. Other causes, a missing folder among them, end
  // in EFOpenError.
  if (code == os::kErrorFileNotFound) throw EmkFileNotFoundError(std::move(message));
  throw EFOpenError(std::move(message));
}

// Adopts an open handle, which the destructor will close, so the caller must not close it as well.
// FFileName is not set and so is missing from the text of a lock error.
TmkFileSystemStream::TmkFileSystemStream(int32_t handle, TmkFileSystem& fileSystem)
    : FHandle(handle), FFileSystem(&fileSystem) {}

std::unique_ptr<TmkFileSystemStream> TmkFileSystemStream::CreateFromHandle(int32_t handle,
                                                                           TmkFileSystem& fileSystem) {
  return std::unique_ptr<TmkFileSystemStream>(new TmkFileSystemStream(handle, fileSystem));
}

TmkFileSystemStream::~TmkFileSystemStream() {
  if (!TmkFileSystem::IsValidHandle(FHandle)) return;
  try {
    // The stream owns its handle but not the file system, which must still exist at this point.
    FFileSystem->CloseFile(FHandle);
  } catch (...) {  // destructors never throw
  }
}

// A failed transfer (negative count) is returned as it is and leaves the
// position where it was.
int32_t TmkFileSystemStream::Read(void* buffer, int32_t count) {
  // The position belongs to the stream and is passed with each transfer; the file system does not
  // track it. A short transfer advances it only by the bytes that were moved.
  const int32_t done = FFileSystem->FileRead(FHandle, FPosition, buffer, count);
  if (done > 0) FPosition += done;
  return done;
}

int32_t TmkFileSystemStream::Write(const void* buffer, int32_t count) {
  const int32_t done = FFileSystem->FileWrite(FHandle, FPosition, buffer, count);
  if (done > 0) FPosition += done;
  return done;
}

// Only computes the new position, without checking it. A position past the end or below zero is
// accepted here, and the next transfer has to deal with it.
int64_t TmkFileSystemStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  switch (origin) {
    case rtl::TSeekOrigin::soBeginning:
      FPosition = offset;
      break;
    case rtl::TSeekOrigin::soCurrent:
      FPosition += offset;
      break;
    case rtl::TSeekOrigin::soEnd:
      // The offset is added, so positions inside the file need a negative one: size 100 and offset
      // -10 give 90. If the size cannot be read, the exception leaves the position as it was.
      FPosition = FFileSystem->GetFileSize(FHandle) + offset;
      break;
  }
  return FPosition;
}

bool TmkFileSystemStream::LockRange(int64_t startPos, int64_t length, bool forWrite) {
  // Callers give a length while the file system takes an exclusive end: start 768 and length 10
  // become 768 to 778.
  const int32_t result = FFileSystem->LockFile(FHandle, startPos, startPos + length, forWrite);
  if (result == 1) return true;
  if (result == 0) return false;
  // Any other result is an error code of the file system, kept apart from a plain "held by someone
  // else".
  throw rtl::EStreamError(Format(u"Cannot lock storage \"%s\"; error code = %d", {FFileName, result}));
}

void TmkFileSystemStream::UnlockRange(int64_t startPos, int64_t length, bool forWrite) {
  FFileSystem->UnlockFile(FHandle, startPos, startPos + length, forWrite);
}

bool TmkFileSystemStream::IsRangeLocked(int64_t startPos, int64_t length) {
  // Tests by trying to take the lock for writing. A refusal and an error both count as locked, so
  // no exception is thrown here.
  if (FFileSystem->LockFile(FHandle, startPos, startPos + length, true) <= 0) return true;
  // The trial lock has to be given back at once, or the question itself would leave the range
  // locked.
  FFileSystem->UnlockFile(FHandle, startPos, startPos + length, true);
  return false;
}

}  // namespace engine
