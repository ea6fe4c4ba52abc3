// Record streams: auxiliary files read and written at explicit positions
// (the record-move file, the undo log) on any file system. They report
// failures as small negative codes, reopen themselves after a failure and
// offer a whole-file lock and byte-range locks between processes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine {

class TQvlEncryption;

// Error codes of a record stream (kept in Error, returned negated).
inline constexpr int16_t kQvlStreamOpenFailed = 1;
inline constexpr int16_t kQvlStreamShortRead = 2;
inline constexpr int16_t kQvlStreamWriteFailed = 3;
inline constexpr int16_t kQvlStreamLockError = 6;
inline constexpr int16_t kQvlStreamLocked = 9;

// Whole-file lock: attempts and the random back-off between them.
inline constexpr int kQvlStreamLockAttempts = 1000;
inline constexpr uint32_t kQvlStreamLockWaitMinMs = 100;
inline constexpr uint32_t kQvlStreamLockWaitRangeMs = 100;

// The abstract record stream. Results are 0 on success or -Error.
class TQvlStream {
 public:
  TQvlStream() = default;
  TQvlStream(const TQvlStream&) = delete;
  TQvlStream& operator=(const TQvlStream&) = delete;
  virtual ~TQvlStream() = default;

  // Remembers name and open mode and opens the existing file; 0 or -1.
  virtual int16_t Reset(const String& name, int32_t access) = 0;
  // Creates (empties) the file and opens it with access; -3 or -1 on failure.
  virtual int16_t Rewrite(const String& name, int32_t access, int32_t rights) = 0;
  // Closes the file; always 0.
  virtual int16_t Close() = 0;
  // Reads n bytes at pos into v, decrypting them when encrypted is set. A
  // negative n is refused with -2 (the file stays open).
  virtual int16_t ReadNBytes(int32_t n, void* v, bool encrypted, int64_t pos) = 0;
  // Writes n bytes of v at pos, encrypting a copy when encrypted is set. A
  // negative n is refused with -3 (the file stays open).
  virtual int16_t WriteNBytes(int32_t n, const void* v, bool encrypted, int64_t pos) = 0;
  // WriteNBytes without encryption.
  virtual int16_t TestNBytes(int32_t n, const void* v, int64_t pos) = 0;
  // The file's size in bytes, or -Error when it cannot be opened.
  virtual int64_t Size() = 0;
  // Sets the file's size to pos.
  virtual int16_t Cut(int64_t pos) = 0;
  // Deletes the file by its name.
  virtual int16_t Erase() = 0;
  // Takes the whole-file lock (nested); positive when held, -6 or -9.
  virtual int16_t Lock() = 0;
  // Gives back one level of the whole-file lock.
  virtual int16_t Unlock() = 0;
  // Locks length bytes from startPos without waiting; True when granted.
  virtual bool LockRange(int64_t startPos, int64_t length, bool forWrite) = 0;
  virtual void UnlockRange(int64_t startPos, int64_t length, bool forWrite) = 0;
  // True when the range cannot be locked now; leaves no lock behind.
  virtual bool IsRangeLocked(int64_t startPos, int64_t length) = 0;

  int16_t Error() const { return FError; }
  // The encryption used for encrypted transfers; not owned, may be null.
  TQvlEncryption* Encryption() const { return FEncryption; }
  void SetEncryption(TQvlEncryption* encryption) { FEncryption = encryption; }

 protected:
  int16_t FError = 0;
  TQvlEncryption* FEncryption = nullptr;
  std::vector<uint8_t> FEncryptBuffer;  // grows to the largest encrypted write
};

// The record stream on a file of a TmkFileSystem. One thread per object.
class TmkFileSystemQvlStream : public TQvlStream {
 public:
  // fileSystem is not owned and must outlive the stream.
  explicit TmkFileSystemQvlStream(TmkFileSystem& fileSystem);
  ~TmkFileSystemQvlStream() override;

  int16_t Reset(const String& name, int32_t access) override;
  int16_t Rewrite(const String& name, int32_t access, int32_t rights) override;
  int16_t Close() override;
  int16_t ReadNBytes(int32_t n, void* v, bool encrypted, int64_t pos) override;
  int16_t WriteNBytes(int32_t n, const void* v, bool encrypted, int64_t pos) override;
  int16_t TestNBytes(int32_t n, const void* v, int64_t pos) override;
  int64_t Size() override;
  int16_t Cut(int64_t pos) override;
  int16_t Erase() override;
  int16_t Lock() override;
  int16_t Unlock() override;
  bool LockRange(int64_t startPos, int64_t length, bool forWrite) override;
  void UnlockRange(int64_t startPos, int64_t length, bool forWrite) override;
  bool IsRangeLocked(int64_t startPos, int64_t length) override;
  // Has the file system put what it still holds of the file into it (see
  // TmkFileSystem::FlushFile); 0 or -3, and the handle is dropped then.
  int16_t Flush();
  // Has the file system force the file onto the disk (see
  // TmkFileSystem::SyncFile); with Folder its folder's entries too. 0 or
  // -3, and the handle is dropped then.
  int16_t Sync(bool Folder);

  bool IsOpen() const { return TmkFileSystem::IsValidHandle(FHandle); }
  const String& FileName() const { return FFileName; }
  int32_t FileMode() const { return FFileMode; }
  int32_t LockCount() const { return FLockCount; }

 private:
  // Opens the remembered file when the handle is not valid; 0 or -1.
  int16_t EnsureOpen();
  // Flush and Sync: Step on the open file; 0, or -3 with the handle dropped.
  int16_t PutThrough(const std::function<bool()>& Step);
  int16_t Fail(int16_t code);
  void CloseHandle();
  bool WritesAllowed() const { return (FFileMode & 0x03) != fmOpenRead; }

  TmkFileSystem* FFileSystem;
  int32_t FHandle = -1;
  String FFileName;
  int32_t FFileMode = 0;
  int32_t FLockCount = 0;
};

}  // namespace engine
