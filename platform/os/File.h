// Files with Windows semantics on POSIX: share modes through flock, byte-range
// locks through open-file-description locks (owned by the handle, like
// Windows locks), and refusal to delete or rename a file open elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TFileAccess { faRead, faWrite, faReadWrite };
// Exclusive: no other handle may have the file open. Shared: other shared
// handles may (Windows FILE_SHARE_READ | FILE_SHARE_WRITE).
enum class TShareMode { smExclusive, smShared };
enum class TCreateDisposition { cdOpenExisting, cdCreateAlways, cdCreateNew, cdOpenAlways };

// One piece of a gathered write.
struct TWritePiece {
  const void* Data;
  size_t Size;
};

// One piece of a scattered read.
struct TReadPiece {
  void* Data;
  size_t Size;
};

// An open file. Move-only; closing releases its share mode and its locks.
// Failures return false / -1 and set the thread's last OS error (OsError.h).
class TFileHandle {
 public:
  TFileHandle() = default;
  TFileHandle(TFileHandle&& other) noexcept;
  TFileHandle& operator=(TFileHandle&& other) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle();

  // Opens or creates path (resolved case-insensitively). A refused share
  // mode gives error 32. Returns an invalid handle on failure.
  // With noFollow a symbolic link at the path is refused (error 5) instead
  // of followed: for files in private folders, such as logs.
  static TFileHandle Open(StringView path, TFileAccess access, TShareMode share,
                          TCreateDisposition disposition, bool noFollow = false);

  bool Valid() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  const String& FileName() const { return FFileName; }
  void Close();

  // At the handle's own position (the Windows file pointer).
  int64_t Read(void* buffer, int64_t count);
  int64_t Write(const void* buffer, int64_t count);
  // whence: 0 begin, 1 current, 2 end; returns the new position or -1.
  int64_t Seek(int64_t offset, int whence);
  // At an absolute offset, not moving the position; full transfers unless
  // the end of the file or an error (then -1) stops them.
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset);
  int64_t WriteAt(const void* buffer, int64_t count, int64_t offset);
  // Writes the pieces one after the other from offset, as WriteAt of their
  // joined bytes would, in as few system calls as the system allows.
  bool WriteAtGathered(std::span<const TWritePiece> pieces, int64_t offset);
  // Reads into the pieces one after the other from offset, as ReadAt into
  // their joined bytes would (the end of the file stops it), in as few
  // system calls as the system allows; bytes read or -1.
  int64_t ReadAtScattered(std::span<const TReadPiece> pieces, int64_t offset);

  int64_t Size();               // -1 on error
  bool SetSize(int64_t size);   // truncate or extend
  bool Flush();                 // data to disk
  bool SyncData();              // data and size to disk, other metadata left
  // A second handle on the same open file description (its share mode and
  // locks stay the description's): for transfers beside this handle.
  // Closing it gives nothing back while this one stays open. Invalid on
  // failure.
  TFileHandle Duplicate() const;

  // Byte-range locks, non-blocking. A range that overlaps one this handle
  // already holds fails with 33 as on Windows; Unlock needs the exact range
  // (else 158). A zero-length range locks nothing and never conflicts.
  // LockRange is exclusive; on a file this process may not write it fails
  // with 5 rather than hold less than it reports.
  bool LockRange(uint64_t offset, uint64_t length);
  // A shared lock: other shared locks on the range are granted, exclusive
  // ones refused. Needs a handle that can read (else 5).
  bool LockRangeShared(uint64_t offset, uint64_t length);
  bool UnlockRange(uint64_t offset, uint64_t length);
  // True when another handle (of any process) holds a lock that overlaps
  // the range; places no lock.
  bool IsRangeLockedByOther(uint64_t offset, uint64_t length);

 private:
  struct TRange {
    uint64_t Offset;
    uint64_t Length;
    bool Shared;
  };
  // The descriptor that carries write locks: FFd, or for a handle opened
  // for reading only a second read-write description of the same file;
  // -1 when the file cannot be opened for writing.
  int LockFd();
  bool PlaceLock(uint64_t offset, uint64_t length, bool shared);

  int FFd = -1;
  int FLockFd = -1;  // own descriptor for locks, -1 when FFd serves
  // FFd's access mode (the O_ACCMODE bits it was opened with): it never
  // changes, so the lock calls need not ask the system for it.
  int FAccessMode = 0;
  String FFileName;
  std::vector<TRange> FLockedRanges;
};

// Deletion and renaming are refused with 32 while another handle holds the
// file open (probe with an exclusive flock on a fresh descriptor).
bool DeleteFile(StringView path);
bool RenameFile(StringView oldPath, StringView newPath);  // fails with 183 if newPath exists
bool CopyFileContents(StringView source, StringView dest, bool failIfExists);

// Directories.
bool CreateDir(StringView path);
bool RemoveDir(StringView path);
bool ForceDirectories(StringView path);

// How DeleteFolderContents treats what it meets. Symbolic links are always
// unlinked, never followed; a file another handle holds open is refused with
// 32, as DeleteFile refuses it.
struct TDeleteContentsOptions {
  bool Recursive = true;           // folders are emptied and removed; else they stay
  bool SkipDotFolders = false;     // folders whose names begin with "." stay, at every level
  bool StopAtFirstFailure = false; // else everything that can go goes
};
// The first entry that could not be deleted.
struct TDeleteFailure {
  String Path;               // full name
  bool IsDirectory = false;  // a folder that could not be removed (else a file)
  uint32_t Error = 0;        // Windows error number
};
// Deletes what is inside the folder dir; dir itself stays. Works through
// folder descriptors, so no link is ever followed, dir's own name included.
// Refuses "", "/" and relative paths (161). False with the last error set
// when dir cannot be read (failure empty) or when an entry could not be
// deleted (failure names the first).
bool DeleteFolderContents(StringView dir, const TDeleteContentsOptions& options,
                          TDeleteFailure& failure);

struct TDirEntry {
  String Name;
  bool IsDirectory = false;
  bool IsSymlink = false;
  int64_t Size = 0;
  double ModifiedTime = 0;  // TDateTime (days since 1899-12-30), local time
};
// Entries of a folder except "." and "..", whose names match a Windows
// wildcard pattern ("*", "?", "*.*" matches names without a dot too),
// case-insensitively. Symbolic links are reported, never followed.
// Returns false (last error set) when the folder cannot be read.
bool ListDirectory(StringView dir, StringView pattern, std::vector<TDirEntry>& entries);
bool MatchesMask(StringView name, StringView mask);

// Size and modification time of a file; false when it does not exist.
bool GetFileInfo(StringView path, TDirEntry& info);

}  // namespace platform::os
