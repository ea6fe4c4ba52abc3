// The memory file system's skeleton: the case-insensitive owning directory
// and the process-wide store, made on first use and freed at unload. The
// file system of files in memory.
#include "engine/storage/fs/mkMemoryFileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/os/File.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace os = platform::os;

int32_t TmkMemoryDirectory::AddObject(const String& name, std::unique_ptr<TmkMemoryObject> object) {
  FEntries.emplace_back(name, std::move(object));
  return Count() - 1;
}

int32_t TmkMemoryDirectory::IndexOf(const String& name) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (platform::rtl::SameText(FEntries[i].first, name)) return static_cast<int32_t>(i);
  return -1;
}

// The store holds no resource beyond memory, so nothing depends on the order
// in which it is freed at unload.
TmkMemoryFileImpl& MemoryFileImpl() {
  static TmkMemoryFileImpl store;
  return store;
}

// ---------------------------------------------------------------------------
// TmkMemoryFileSystem

namespace {

// The last error of the calling thread, as the OS file system keeps it.
thread_local int32_t tMemoryLastError = 0;

void Fail(uint32_t code) { tMemoryLastError = static_cast<int32_t>(code); }

// The folder part of an expanded path, with its trailing slash.
// Names are found in any case, as on the OS file system: files are kept
// under their expanded path in upper case.
String KeyOf(const String& expanded) { return platform::rtl::UpperCase(expanded); }

String FolderOf(const String& path) {
  const size_t pos = path.find_last_of(u'/');
  return pos == String::npos ? String() : path.substr(0, pos + 1);
}

}  // namespace

// A file's bytes stay in memory up to kSpillSize; a file that grows beyond
// moves to an unnamed file on disk, so that a large temporary table costs no
// more memory than it would as a file (its pages are cached once).
struct TmkMemoryFileSystem::TFile {
  static constexpr size_t kSpillSize = size_t{4} << 20;

  struct TCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  // The expanded path as created (searches give its name).
  String Path;
  std::vector<uint8_t> Data;
  std::unique_ptr<std::FILE, TCloser> Spill;
  int64_t SpillSize = 0;
  int32_t Opens = 0;
  bool Exclusive = false;
  // Held byte ranges [Start, End) by handle.
  struct TRange {
    int32_t Handle;
    int64_t Start;
    int64_t End;
  };
  std::vector<TRange> Locks;

  int64_t Size() const { return Spill ? SpillSize : static_cast<int64_t>(Data.size()); }

  void Empty() {
    Data.clear();
    Spill.reset();
    SpillSize = 0;
  }

  // Bytes read at pos (0 beyond the end), -1 on a failed read.
  int32_t Read(int64_t pos, void* data, int32_t count) const {
    if (pos >= Size()) return 0;
    const auto done = static_cast<size_t>(std::min<int64_t>(count, Size() - pos));
    if (!Spill) {
      if (done > 0) std::memcpy(data, Data.data() + pos, done);
      return static_cast<int32_t>(done);
    }
    size_t got = 0;
    while (got < done) {
      const ssize_t n = ::pread(fileno(Spill.get()), static_cast<uint8_t*>(data) + got, done - got,
                                static_cast<off_t>(pos + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? -1 : static_cast<int32_t>(got);
      got += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(got);
  }

  // False (with the OS error code) when the bytes could not be stored.
  bool Write(int64_t pos, const void* data, int32_t count, uint32_t& error) {
    const auto end = static_cast<size_t>(pos) + static_cast<size_t>(count);
    if (!Spill && end > kSpillSize && !MoveToDisk(error)) return false;
    if (Spill) return WriteOnDisk(pos, data, static_cast<size_t>(count), error);
    try {
      if (Data.size() < end) Data.resize(end);
    } catch (const std::bad_alloc&) {
      error = os::kErrorNotEnoughMemory;
      return false;
    }
    if (count > 0) std::memcpy(Data.data() + pos, data, static_cast<size_t>(count));
    return true;
  }

  bool Truncate(int64_t size) {
    if (size >= Size()) return true;
    if (!Spill) {
      Data.resize(static_cast<size_t>(size));
      return true;
    }
    if (::ftruncate(fileno(Spill.get()), static_cast<off_t>(size)) != 0) return false;
    SpillSize = size;
    return true;
  }

 private:
  bool MoveToDisk(uint32_t& error) {
    Spill.reset(std::tmpfile());
    if (!Spill) {
      error = os::kErrorDiskFull;
      return false;
    }
    SpillSize = 0;
    if (!Data.empty() && !WriteOnDisk(0, Data.data(), Data.size(), error)) {
      Spill.reset();
      return false;
    }
    std::vector<uint8_t>().swap(Data);
    return true;
  }

  bool WriteOnDisk(int64_t pos, const void* data, size_t count, uint32_t& error) {
    size_t put = 0;
    while (put < count) {
      const ssize_t n = ::pwrite(fileno(Spill.get()), static_cast<const uint8_t*>(data) + put, count - put,
                                 static_cast<off_t>(pos + static_cast<int64_t>(put)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = os::kErrorDiskFull;
        return false;
      }
      put += static_cast<size_t>(n);
    }
    SpillSize = std::max(SpillSize, pos + static_cast<int64_t>(count));
    return true;
  }
};

struct TmkMemoryFileSystem::TOpen {
  std::shared_ptr<TFile> File;
  bool Exclusive = false;
};

TmkMemoryFileSystem::TmkMemoryFileSystem() = default;

TmkMemoryFileSystem::~TmkMemoryFileSystem() = default;

void TmkMemoryFileSystem::SetLastError(int32_t code) { tMemoryLastError = code; }

int32_t TmkMemoryFileSystem::GetLastError() { return tMemoryLastError; }

String TmkMemoryFileSystem::ExpandFileName(const String& fileName) { return os::NormalizePath(fileName); }

int32_t TmkMemoryFileSystem::AddOpen(const std::shared_ptr<TFile>& file, bool exclusive) {
  if (file->Exclusive || (exclusive && file->Opens > 0)) {
    Fail(os::kErrorSharingViolation);
    return -1;
  }
  ++file->Opens;
  file->Exclusive = exclusive;
  auto open = std::make_unique<TOpen>();
  open->File = file;
  open->Exclusive = exclusive;
  const int32_t handle = FNextHandle;
  FNextHandle = FNextHandle == std::numeric_limits<int32_t>::max() ? 1 : FNextHandle + 1;
  FOpen[handle] = std::move(open);
  return handle;
}

int32_t TmkMemoryFileSystem::CreateFile(const String& filePath) {
  const String path = ExpandFileName(filePath);
  std::lock_guard lock(FLock);
  std::shared_ptr<TFile>& file = FFiles[KeyOf(path)];
  if (!file) {
    file = std::make_shared<TFile>();
    file->Path = path;
  } else if (file->Opens > 0) {
    Fail(os::kErrorSharingViolation);
    return -1;
  }
  file->Empty();
  return AddOpen(file, true);
}

int32_t TmkMemoryFileSystem::CreateNewFile(const String& filePath) {
  const String path = ExpandFileName(filePath);
  const String key = KeyOf(path);
  std::lock_guard lock(FLock);
  if (FFiles.contains(key)) {
    Fail(os::kErrorFileExists);
    return -1;
  }
  auto file = std::make_shared<TFile>();
  file->Path = path;
  FFiles[key] = file;
  return AddOpen(file, true);
}

int32_t TmkMemoryFileSystem::OpenFile(const String& filePath, int32_t mode) {
  if (FPhysicallyExclusive) mode = (mode & 0xAF) | fmShareExclusive;
  const int32_t access = mode & 0x03;
  const int32_t share = mode & 0xF0;
  if (access == 0x03 || share > fmShareDenyNone) {
    Fail(os::kErrorInvalidParameter);
    return -1;
  }
  const String key = KeyOf(ExpandFileName(filePath));
  std::lock_guard lock(FLock);
  const auto it = FFiles.find(key);
  if (it == FFiles.end()) {
    Fail(os::kErrorFileNotFound);
    return -1;
  }
  // Compatibility and exclusive sharing keep the file to this handle alone.
  return AddOpen(it->second, share == fmShareExclusive || share == fmShareCompat);
}

TmkMemoryFileSystem::TOpen* TmkMemoryFileSystem::OpenOf(int32_t handle) {
  const auto it = FOpen.find(handle);
  if (it != FOpen.end()) return it->second.get();
  Fail(os::kErrorInvalidHandle);
  return nullptr;
}

// An unknown handle or a negative position fails like a failed seek (0); a
// negative count like a failed transfer (-1). Otherwise io runs on the file
// under the lock.
template <class TIo>
int32_t TmkMemoryFileSystem::Transfer(int32_t handle, int64_t pos, int32_t count, TIo&& io) {
  std::lock_guard lock(FLock);
  TOpen* open = OpenOf(handle);
  if (open == nullptr || pos < 0) {
    if (open != nullptr) Fail(os::kErrorInvalidParameter);
    return 0;
  }
  if (count < 0) {
    Fail(os::kErrorInvalidParameter);
    return -1;
  }
  return io(*open->File);
}

int32_t TmkMemoryFileSystem::FileRead(int32_t handle, int64_t pos, void* data, int32_t count) {
  return Transfer(handle, pos, count, [&](TFile& file) {
    const int32_t done = file.Read(pos, data, count);
    if (done < 0) Fail(os::kErrorReadFault);
    return done;
  });
}

int32_t TmkMemoryFileSystem::FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) {
  return Transfer(handle, pos, count, [&](TFile& file) {
    uint32_t error = 0;
    if (file.Write(pos, data, count, error)) return count;
    Fail(error);
    return -1;
  });
}

int64_t TmkMemoryFileSystem::GetFileSize(int32_t handle) {
  std::lock_guard lock(FLock);
  TOpen* open = OpenOf(handle);
  if (open == nullptr) throw platform::rtl::Exception(u"Cannot determine the size of a file that is not open.");
  return open->File->Size();
}

void TmkMemoryFileSystem::SetFileSize(int32_t handle, int64_t size) {
  std::lock_guard lock(FLock);
  TOpen* open = OpenOf(handle);
  if (open == nullptr || size < 0) throw platform::rtl::EInOutError(u"Cannot set end of of file", 6);
  // Files grow by writing only.
  if (!open->File->Truncate(size)) throw platform::rtl::EInOutError(u"Cannot set end of of file", errno);
}

bool TmkMemoryFileSystem::EndOfFile(int32_t handle, int64_t pos) { return pos >= GetFileSize(handle); }

void TmkMemoryFileSystem::CloseFile(int32_t handle) {
  std::lock_guard lock(FLock);
  const auto it = FOpen.find(handle);
  if (it == FOpen.end()) return;
  TFile& file = *it->second->File;
  std::erase_if(file.Locks, [&](const TFile::TRange& range) { return range.Handle == handle; });
  --file.Opens;
  if (it->second->Exclusive) file.Exclusive = false;
  FOpen.erase(it);
}

// A range overlapping one that another handle holds is not granted; the
// lock is exclusive whatever writeLock says, as on the OS file system.
int32_t TmkMemoryFileSystem::LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool) {
  std::lock_guard lock(FLock);
  TOpen* open = OpenOf(handle);
  if (open == nullptr || endPos <= startPos) return 0;
  std::vector<TFile::TRange>& locks = open->File->Locks;
  const bool taken = std::any_of(locks.begin(), locks.end(), [&](const TFile::TRange& range) {
    return range.Start < endPos && startPos < range.End && range.Handle != handle;
  });
  if (taken) {
    Fail(os::kErrorLockViolation);
    return 0;
  }
  locks.push_back({handle, startPos, endPos});
  return 1;
}

void TmkMemoryFileSystem::UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool) {
  std::lock_guard lock(FLock);
  TOpen* open = OpenOf(handle);
  if (open == nullptr) return;
  std::vector<TFile::TRange>& locks = open->File->Locks;
  const auto it = std::find_if(locks.begin(), locks.end(), [&](const TFile::TRange& range) {
    return range.Handle == handle && range.Start == startPos && range.End == endPos;
  });
  if (it != locks.end()) locks.erase(it);
}

bool TmkMemoryFileSystem::DeleteFile(const String& fileName) {
  const String key = KeyOf(ExpandFileName(fileName));
  std::lock_guard lock(FLock);
  const auto it = FFiles.find(key);
  if (it == FFiles.end()) {
    Fail(os::kErrorFileNotFound);
    return false;
  }
  if (it->second->Opens > 0) {
    Fail(os::kErrorSharingViolation);
    return false;
  }
  FFiles.erase(it);
  return true;
}

int32_t TmkMemoryFileSystem::Clear() {
  std::lock_guard lock(FLock);
  std::erase_if(FFiles, [](const auto& entry) { return entry.second->Opens == 0; });
  return 0;
}

bool TmkMemoryFileSystem::RenameFile(const String& oldName, const String& newName) {
  const String from = KeyOf(ExpandFileName(oldName));
  const String target = ExpandFileName(newName);
  const String to = KeyOf(target);
  std::lock_guard lock(FLock);
  const auto it = FFiles.find(from);
  if (it == FFiles.end()) {
    Fail(os::kErrorFileNotFound);
    return false;
  }
  if (from == to) {
    it->second->Path = target;
    return true;
  }
  if (FFiles.contains(to)) {
    Fail(os::kErrorAlreadyExists);
    return false;
  }
  if (it->second->Opens > 0) {
    Fail(os::kErrorSharingViolation);
    return false;
  }
  std::shared_ptr<TFile> file = std::move(it->second);
  FFiles.erase(it);
  file->Path = target;
  FFiles[to] = std::move(file);
  return true;
}

int32_t TmkMemoryFileSystem::FileCount() {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FFiles.size());
}

TmkFileSystem::TmkEntryKind TmkMemoryFileSystem::ExactEntryKind(const String& fileName) {
  const String path = KeyOf(ExpandFileName(fileName));
  std::lock_guard lock(FLock);
  if (FFiles.contains(path)) return TmkEntryKind::ekFile;
  // A folder exists while it holds a file.
  const String folder = path.empty() || path.back() == u'/' ? path : path + u'/';
  const auto it = FFiles.lower_bound(folder);
  if (!folder.empty() && it != FFiles.end() && it->first.compare(0, folder.size(), folder) == 0) {
    return TmkEntryKind::ekDirectory;
  }
  return TmkEntryKind::ekUnknown;
}

// The search keeps its expanded pattern and the count of entries it has
// given; each step walks the sorted names of the folder again.
bool TmkMemoryFileSystem::NextMatch(TmkFindFileRec& findFileRec) {
  const String folder = FolderOf(findFileRec.PathPattern);
  const String mask = findFileRec.PathPattern.substr(folder.size());
  const String folderKey = KeyOf(folder);
  std::lock_guard lock(FLock);
  int32_t seen = 0;
  for (auto it = FFiles.lower_bound(folderKey); it != FFiles.end(); ++it) {
    const String& key = it->first;
    if (key.compare(0, folderKey.size(), folderKey) != 0) break;
    if (key.find(u'/', folderKey.size()) != String::npos) continue;
    const String& path = it->second->Path;
    const String name = path.substr(FolderOf(path).size());
    if (!os::MatchesMask(name, mask)) continue;
    if (seen++ < findFileRec.DirIndex) continue;
    findFileRec.DirIndex = seen;
    findFileRec.Name = name;
    findFileRec.Size = it->second->Size();
    findFileRec.Attr = 0;
    findFileRec.Time = 0;
    return true;
  }
  return false;
}

bool TmkMemoryFileSystem::FindFirstFile(const String& path, int32_t, TmkFindFileRec& findFileRec) {
  FindFileClose(findFileRec);
  const String expanded = ExpandFileName(path);
  if (expanded.empty() || expanded.back() == u'/') {
    Fail(os::kErrorFileNotFound);
    return false;
  }
  findFileRec.PathPattern = expanded;
  findFileRec.DirIndex = 0;
  findFileRec.FindHandle = 1;
  if (NextMatch(findFileRec)) return true;
  FindFileClose(findFileRec);
  Fail(os::kErrorFileNotFound);
  return false;
}

bool TmkMemoryFileSystem::FindNextFile(TmkFindFileRec& findFileRec) {
  if (findFileRec.FindHandle == 0) {
    Fail(os::kErrorInvalidHandle);
    return false;
  }
  if (NextMatch(findFileRec)) return true;
  Fail(os::kErrorNoMoreFiles);
  return false;
}

void TmkMemoryFileSystem::FindFileClose(TmkFindFileRec& findFileRec) {
  findFileRec.FindHandle = 0;
  findFileRec.DirIndex = -1;
  findFileRec.PathPattern.clear();
}

}  // namespace engine
