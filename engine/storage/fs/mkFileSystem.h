// The file system interface through which the engine reaches every file, so
// that a database lives in a directory of OS files or inside one compound
// container; the OS implementation and a stream over any file system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>

#include "platform/os/File.h"
#include "platform/os/FileStream.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// Open modes of the run-time library: access in the low two bits, sharing
// in bits 4 to 6; fmCreate makes TmkFileSystemStream create the file.
inline constexpr int32_t fmOpenRead = platform::os::fmOpenRead;
inline constexpr int32_t fmOpenWrite = platform::os::fmOpenWrite;
inline constexpr int32_t fmOpenReadWrite = platform::os::fmOpenReadWrite;
inline constexpr int32_t fmShareCompat = platform::os::fmShareCompat;
inline constexpr int32_t fmShareExclusive = platform::os::fmShareExclusive;
inline constexpr int32_t fmShareDenyWrite = platform::os::fmShareDenyWrite;
inline constexpr int32_t fmShareDenyRead = platform::os::fmShareDenyRead;
inline constexpr int32_t fmShareDenyNone = platform::os::fmShareDenyNone;
inline constexpr int32_t fmCreate = platform::os::fmCreate;

// Attribute bits of a search record.
inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faAnyFile = 0x1FF;  // 511

// Last-error code of a file system that cannot lock.
inline constexpr int32_t kmkErrorNoLockingSupport = 1000;
// Tile size of the OS file system.
inline constexpr int32_t kmkOSPageSize = 8192;

class TmkVirtualDirectory;  // a directory of a compound container
struct TmkOSFindState;      // the OS file system's search state

// Search record of FindFirstFile / FindNextFile / FindFileClose.
struct TmkFindFileRec {
  int32_t Time = 0;         // packed date (high word) and time (low word)
  int64_t Size = 0;
  int32_t Attr = 0;         // faDirectory marks a directory
  String Name;              // entry name without path
  int32_t ExcludeAttr = 0;  // entries with any of these bits are skipped
  uintptr_t FindHandle = 0;
  std::shared_ptr<TmkOSFindState> FindData;  // OS search in progress
  int32_t DirIndex = -1;                     // compound container: entry index
  TmkVirtualDirectory* VirtDir = nullptr;    // compound container: directory searched
  String PathPattern;                        // compound container: mask, <= 255 chars
};

using platform::rtl::EFCreateError;
using platform::rtl::EFOpenError;
// Raised by TmkFileSystemStream when the file is missing / already exists.
QVL_DECLARE_EXCEPTION(EmkFileNotFoundError, EFOpenError);
QVL_DECLARE_EXCEPTION(EmkFileAlreadyExistsError, EFCreateError);

// One buffer of a gathered write.
struct TmkWriteBuffer {
  const void* Data = nullptr;
  int32_t Count = 0;
};

// One buffer of a scattered read.
struct TmkReadBuffer {
  void* Data = nullptr;
  int32_t Count = 0;
};

// The abstract file system. Handles are Integers, valid when >= 0; failures
// are reported by result with the reason in GetLastError (Windows numbering:
// 2 not found, 3 path not found, 6 invalid handle, 32 sharing violation,
// 183 already exists; 1000 no locking support).
class TmkFileSystem {
 public:
  TmkFileSystem() = default;
  TmkFileSystem(const TmkFileSystem&) = delete;
  TmkFileSystem& operator=(const TmkFileSystem&) = delete;
  virtual ~TmkFileSystem() = default;

  // Directory relative paths are expanded against; base: "\" (virtual root).
  virtual String GetBaseDirectory();
  // Tile size in bytes.
  virtual int32_t GetPageSize() = 0;
  virtual void SetPageSize(int32_t value) = 0;
  // Sets the code that GetLastError gives next.
  virtual void SetLastError(int32_t code) = 0;
  // Opens / closes the file system as a whole; base: does nothing.
  virtual void Open();
  virtual void Close();
  // True when files can be opened exclusively.
  virtual bool SupportsExclusiveFiles() = 0;
  // Code of the last failure (see the class comment).
  virtual int32_t GetLastError() = 0;
  // Creates the file (empties an existing one); returns its handle or < 0.
  virtual int32_t CreateFile(const String& filePath) = 0;
  // Creates the file only when it does not exist yet, never emptying one
  // that does; handle or < 0 (80 when the file exists). Base: a test for the
  // file, then CreateFile (not atomic); the OS file system creates atomically.
  virtual int32_t CreateNewFile(const String& filePath);
  // Opens an existing file with an open mode (fmOpen... | fmShare...); handle or < 0.
  virtual int32_t OpenFile(const String& filePath, int32_t mode) = 0;
  // Reads up to count bytes at pos; bytes read, 0 when pos cannot be reached, < 0 on error.
  virtual int32_t FileRead(int32_t handle, int64_t pos, void* data, int32_t count) = 0;
  // Writes count bytes at pos; bytes written, 0 when pos cannot be reached, < 0 on error.
  virtual int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) = 0;
  // Writes the buffers one after the other from pos; false (the reason in
  // GetLastError) when not every byte went. Base: one FileWrite per buffer.
  virtual bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers);
  // Reads into the buffers one after the other from pos; bytes read (fewer
  // only at the end of the file), < 0 on error. Base: one FileRead per buffer.
  virtual int32_t FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers);
  // Size of the open file in bytes.
  virtual int64_t GetFileSize(int32_t handle) = 0;
  // Shortens the file to size (never lengthens it).
  virtual void SetFileSize(int32_t handle, int64_t size) = 0;
  // pos >= GetFileSize(handle).
  virtual bool EndOfFile(int32_t handle, int64_t pos) = 0;
  // Closes a valid handle.
  virtual void CloseFile(int32_t handle) = 0;
  // Byte-range lock of [startPos, endPos); 1 granted, 0 not granted.
  virtual int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) = 0;
  // Releases a range taken with LockFile.
  virtual void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) = 0;
  virtual bool CreateDir(const String& dirPath) = 0;
  virtual bool RemoveDir(const String& dirPath) = 0;
  // Starts a search for path (a file mask); attr adds faDirectory etc. True when found.
  virtual bool FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) = 0;
  // True when a further entry was found.
  virtual bool FindNextFile(TmkFindFileRec& findFileRec) = 0;
  // Ends a search; safe on a record whose search found nothing.
  virtual void FindFileClose(TmkFindFileRec& findFileRec) = 0;
  virtual bool DeleteFile(const String& fileName) = 0;
  // Empties the file system where that means something; 0 on success.
  virtual int32_t Clear() = 0;
  virtual bool RenameFile(const String& oldName, const String& newName) = 0;
  // The path that the operations use for fileName.
  virtual String ExpandFileName(const String& fileName) = 0;
  // Creates the directory with its parents; base: True, creates nothing.
  virtual bool ForcePath(const String& dirPath);
  // Puts every change of the open file that the file system still holds
  // back into the underlying file now, so that it is there before any later
  // write of another file (an undo log ahead of the pages it restores).
  // False with the reason in GetLastError. Base: True, as every write of a
  // process reaches its files in the order it was made.
  virtual bool FlushFile(int32_t handle);
  // Forces what was written to the open file, its size included, onto the
  // disk, so that a power loss keeps it: what the file system still holds
  // goes into the file first. False with the reason in GetLastError. Base:
  // FlushFile (a file system of no disk of its own has nothing more to do).
  virtual bool SyncFile(int32_t handle);
  // Forces the entries of the folder that holds fileName (files made,
  // deleted or renamed there, fileName's own among them) onto the disk.
  // False with the reason in GetLastError. Base: True.
  virtual bool SyncFolder(const String& fileName);
  // Puts the entries of the folder that holds fileName, with what the file
  // system still holds of its files, through to the operating system now,
  // so that a process killed later keeps them (no sync to the disk). False
  // with the reason in GetLastError. Base: True, as every change of a
  // process reaches the operating system when it is made.
  virtual bool FlushFolder(const String& fileName);
  // SyncFile for the file fileName, opened for it and closed again.
  bool SyncFileNamed(const String& fileName);

  bool PhysicallyExclusive() const { return FPhysicallyExclusive; }
  void SetPhysicallyExclusive(bool value) { FPhysicallyExclusive = value; }

  static bool IsValidHandle(int32_t handle) { return handle >= 0; }
  // True when fileName names a file (not a directory).
  bool FileExists(const String& fileName);
  // What a look-up of fileName finds. A look-up the file system refused (a
  // busy container's lock) is no answer: FileExists reads it as "no",
  // which must not let a caller create or drop anything over the file.
  enum class TmkFileLookup { flMissing, flFile, flUnanswered };
  TmkFileLookup LookUpFile(const String& fileName);
  // True when dirName names a directory.
  bool DirectoryExists(const String& dirName);
  // Text of a last-error code.
  static String GetErrorMessage(int32_t errorCode);
  // Copies one file inside this file system; target may be a directory.
  // False when a file cannot be opened or created, or a read or write fails.
  bool CopyFile(const String& source, const String& target);
  // Copies the tree below srcDirName of fileSystem to dstDirName here;
  // raises EInOutError on failure.
  void CopyFrom(TmkFileSystem& fileSystem, const String& srcDirName, const String& dstDirName);

 protected:
  enum class TmkEntryKind { ekUnknown, ekFile, ekDirectory };
  // What fileName names when an entry of exactly that name exists, found
  // without a search of its folder; ekUnknown leaves it to the search.
  // Base: ekUnknown.
  virtual TmkEntryKind ExactEntryKind(const String& fileName);

  bool FPhysicallyExclusive = false;
};

// Files of the operating system, below an optional base directory.
class TmkOSFileSystem : public TmkFileSystem {
 public:
  TmkOSFileSystem();
  ~TmkOSFileSystem() override;

  String GetBaseDirectory() override { return FBaseDirectory; }
  // Stored as given; relative paths are expanded against it.
  void SetBaseDirectory(const String& value) { FBaseDirectory = value; }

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
  // One vectored system write per run of up to IOV_MAX buffers.
  bool FileWriteGathered(int32_t handle, int64_t pos, std::span<const TmkWriteBuffer> buffers) override;
  int32_t FileReadScattered(int32_t handle, int64_t pos, std::span<const TmkReadBuffer> buffers) override;
  int64_t GetFileSize(int32_t handle) override;
  void SetFileSize(int32_t handle, int64_t size) override;
  bool EndOfFile(int32_t handle, int64_t pos) override;
  void CloseFile(int32_t handle) override;
  int32_t LockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  void UnlockFile(int32_t handle, int64_t startPos, int64_t endPos, bool writeLock) override;
  bool CreateDir(const String& dirPath) override;
  bool RemoveDir(const String& dirPath) override;
  bool FindFirstFile(const String& path, int32_t attr, TmkFindFileRec& findFileRec) override;
  bool FindNextFile(TmkFindFileRec& findFileRec) override;
  void FindFileClose(TmkFindFileRec& findFileRec) override;
  bool DeleteFile(const String& fileName) override;
  int32_t Clear() override { return 0; }
  bool RenameFile(const String& oldName, const String& newName) override;
  String ExpandFileName(const String& fileName) override;
  bool SyncFile(int32_t handle) override;
  bool SyncFolder(const String& fileName) override;
  // Takes over a file the caller opened; its handle here.
  int32_t AdoptFile(platform::os::TFileHandle file) { return AddHandle(std::move(file)); }

 protected:
  TmkEntryKind ExactEntryKind(const String& fileName) override;

 private:
  int32_t AddHandle(platform::os::TFileHandle file);
  // The open file of handle, or null with last error 6; FHandlesLock held.
  platform::os::TFileHandle* FileOf(int32_t handle);
  // FileRead / FileWrite: checks handle, position and count, then runs io on
  // the open file under the shared lock.
  template <class TIo>
  int32_t Transfer(int32_t handle, int64_t pos, int32_t count, TIo&& io);

  String FBaseDirectory;
  // Open files by handle number (the descriptor); shared for I/O, exclusive
  // to open, close and lock, so no handle is closed under a running
  // operation and a handle's record of held ranges changes under one lock.
  std::shared_mutex FHandlesLock;
  std::map<int32_t, std::unique_ptr<platform::os::TFileHandle>> FHandles;
};

// A run-time library stream over one file of any file system.
class TmkFileSystemStream : public platform::rtl::TStream {
 public:
  // Mode fmCreate creates the file, any other mode opens it; raises
  // EmkFileAlreadyExistsError / EFCreateError or EmkFileNotFoundError /
  // EFOpenError on failure. fileSystem is not owned.
  TmkFileSystemStream(const String& fileName, int32_t mode, TmkFileSystem& fileSystem);
  // Takes over an open handle of fileSystem.
  static std::unique_ptr<TmkFileSystemStream> CreateFromHandle(int32_t handle,
                                                               TmkFileSystem& fileSystem);
  ~TmkFileSystemStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Moves the position only; the file's size never changes.
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override;

  // Locks length bytes from startPos; False when another holder has them.
  bool LockRange(int64_t startPos, int64_t length, bool forWrite);
  void UnlockRange(int64_t startPos, int64_t length, bool forWrite);
  // True when the range cannot be locked now; leaves no lock behind.
  bool IsRangeLocked(int64_t startPos, int64_t length);

  const String& FileName() const { return FFileName; }
  int32_t Handle() const { return FHandle; }

 private:
  TmkFileSystemStream(int32_t handle, TmkFileSystem& fileSystem);

  String FFileName;
  int32_t FHandle = -1;
  int64_t FPosition = 0;
  TmkFileSystem* FFileSystem;
};

}  // namespace engine
