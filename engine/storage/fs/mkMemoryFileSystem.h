// The memory file system's skeleton (a process-wide root directory of named
// entries held in memory), and a file system whose files live in memory: it
// holds the files of a session's private temporary tables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// An entry of a memory directory.
class TmkMemoryObject {
 public:
  TmkMemoryObject() = default;
  TmkMemoryObject(const TmkMemoryObject&) = delete;
  TmkMemoryObject& operator=(const TmkMemoryObject&) = delete;
  virtual ~TmkMemoryObject() = default;
};

// Named entries with case-insensitive names; the directory owns them.
class TmkMemoryDirectory : public TmkMemoryObject {
 public:
  // Appends an entry and returns its index.
  int32_t AddObject(const String& name, std::unique_ptr<TmkMemoryObject> object);
  // Index of the entry with that name (any case), -1 when none.
  int32_t IndexOf(const String& name) const;
  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }
  const String& Name(int32_t index) const { return FEntries.at(static_cast<size_t>(index)).first; }
  TmkMemoryObject* Object(int32_t index) const { return FEntries.at(static_cast<size_t>(index)).second.get(); }

 private:
  std::vector<std::pair<String, std::unique_ptr<TmkMemoryObject>>> FEntries;
};

class TmkMemoryFileImpl {
 public:
  TmkMemoryFileImpl() = default;
  TmkMemoryFileImpl(const TmkMemoryFileImpl&) = delete;
  TmkMemoryFileImpl& operator=(const TmkMemoryFileImpl&) = delete;

  char16_t Slash() const { return FSlash; }
  TmkCriticalSection& CriticalSection() { return FCriticalSection; }
  TmkMemoryDirectory& RootDirectory() { return FRootDirectory; }

 private:
  char16_t FSlash = u'\\';
  TmkCriticalSection FCriticalSection;
  TmkMemoryDirectory FRootDirectory;
};

// The one process-wide memory file store, made on first use (thread-safe)
// and freed when the library is unloaded.
TmkMemoryFileImpl& MemoryFileImpl();

// Files kept in memory, named by full paths (directories exist implicitly):
// no system call, no disk block and nothing left behind when the process
// ends. Opening follows the OS file system's sharing (an exclusive open
// excludes every other), byte-range locks exclude other handles, and a file
// open through a handle is not deleted or renamed (32). Thread-safe.
class TmkMemoryFileSystem : public TmkFileSystem {
 public:
  TmkMemoryFileSystem();
  ~TmkMemoryFileSystem() override;

  int32_t GetPageSize() override { return kmkOSPageSize; }
  void SetPageSize(int32_t) override {}
  void SetLastError(int32_t code) override;
  bool SupportsExclusiveFiles() override { return true; }
  int32_t GetLastError() override;
  int32_t CreateFile(const String& filePath) override;
  int32_t CreateNewFile(const String& filePath) override;
  int32_t OpenFile(const String& filePath, int32_t mode) override;
  int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) override;
  int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override;
  int64_t GetFileSize(int32_t handle) override;
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t pos) override;
  void CloseFile(int32_t handle) override;
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  bool CreateDir(const String&) override { return true; }
  bool RemoveDir(const String&) override { return true; }
  bool FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) override;
  bool FindNextFile(TmkFindFileRec& findFileRec) override;
  void FindFileClose(TmkFindFileRec& findFileRec) override;
  bool DeleteFile(const String& fileName) override;
  // Drops every file that no handle holds open; 0.
  int32_t Clear() override;
  bool RenameFile(const String& oldName, const String& newName) override;
  String ExpandFileName(const String& fileName) override;

  // Files held now (for tests and checks).
  int32_t FileCount();

 protected:
  TmkEntryKind ExactEntryKind(const String& fileName) override;

 private:
  struct TFile;
  struct TOpen;
  // The open file of handle or null (last error 6); FLock held.
  TOpen* OpenOf(int32_t handle);
  int32_t AddOpen(const std::shared_ptr<TFile>& file, bool exclusive);
  // FileRead / FileWrite: checks handle, position and count, then runs io.
  template <class TIo>
  int32_t Transfer(int32_t handle, int64_t pos, int32_t count, TIo&& io);
  // The next entry of the search in findFileRec after DirIndex entries.
  bool NextMatch(TmkFindFileRec& findFileRec);

  std::mutex FLock;
  std::map<String, std::shared_ptr<TFile>> FFiles;
  std::map<int32_t, std::unique_ptr<TOpen>> FOpen;
  int32_t FNextHandle = 1;
};

}  // namespace engine
