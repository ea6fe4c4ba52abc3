// The record stream on a file system: positioned reads and writes with
// negative result codes, self-reopen after failures, a nested whole-file
// lock with randomised back-off and byte-range locks.
#include "engine/storage/fs/QvlStream.h"

#include <cstring>

#include "engine/storage/crypto/mkCrypt.h"
#include "platform/os/OsError.h"
#include "platform/os/Thread.h"
#include "platform/rtl/Random.h"

namespace engine {

namespace {

// Milliseconds to wait before the next attempt at the whole-file lock.
uint32_t LockBackOffMs() {
  return kQvlStreamLockWaitMinMs +
         static_cast<uint32_t>(platform::rtl::Random(static_cast<int32_t>(kQvlStreamLockWaitRangeMs)));
}

}  // namespace

TmkFileSystemQvlStream::TmkFileSystemQvlStream(TmkFileSystem& fileSystem) : FFileSystem(&fileSystem) {}

TmkFileSystemQvlStream::~TmkFileSystemQvlStream() {
  try {
    CloseHandle();
  } catch (...) {  // destructors never throw
  }
}

void TmkFileSystemQvlStream::CloseHandle() {
  if (!IsOpen()) return;
  const int32_t handle = FHandle;
  FHandle = -1;
  FLockCount = 0;  // closing the handle gives back its locks
  FFileSystem->CloseFile(handle);
}

int16_t TmkFileSystemQvlStream::Fail(int16_t code) {
  FError = code;
  return static_cast<int16_t>(-code);
}

int16_t TmkFileSystemQvlStream::EnsureOpen() {
  if (IsOpen()) return 0;
  FHandle = FFileSystem->OpenFile(FFileName, FFileMode);
  if (!IsOpen()) {
    FHandle = -1;
    return Fail(kQvlStreamOpenFailed);
  }
  return 0;
}

int16_t TmkFileSystemQvlStream::Reset(const String& name, int32_t access) {
  CloseHandle();
  FFileName = name;
  FFileMode = access;
  FError = 0;
  return EnsureOpen();
}

// Rights (the new file's permissions) are the file system's business.
int16_t TmkFileSystemQvlStream::Rewrite(const String& name, int32_t access, int32_t) {
  CloseHandle();
  FFileName = name;
  FFileMode = access;
  FError = 0;
  const int32_t created = FFileSystem->CreateFile(name);
  if (!TmkFileSystem::IsValidHandle(created)) return Fail(kQvlStreamWriteFailed);
  FFileSystem->CloseFile(created);
  return EnsureOpen();
}

int16_t TmkFileSystemQvlStream::Close() {
  CloseHandle();
  FError = 0;
  return 0;
}

int16_t TmkFileSystemQvlStream::ReadNBytes(int32_t n, void* v, bool encrypted, int64_t pos) {
  // A negative count reads nothing; the file itself is fine and stays open.
  if (n < 0) return Fail(kQvlStreamShortRead);
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  FFileSystem->SetLastError(static_cast<int32_t>(platform::os::kErrorSuccess));  // a stale code must not pass for a lock violation
  if (FFileSystem->FileRead(FHandle, pos, v, n) != n) {
    if (FFileSystem->GetLastError() == static_cast<int32_t>(platform::os::kErrorLockViolation))
      return Fail(kQvlStreamLocked);
    CloseHandle();
    return Fail(kQvlStreamShortRead);
  }
  if (encrypted && FEncryption != nullptr && n > 0) FEncryption->DecryptBlock(v, n);
  FError = 0;
  return 0;
}

int16_t TmkFileSystemQvlStream::WriteNBytes(int32_t n, const void* v, bool encrypted, int64_t pos) {
  if (n < 0) return Fail(kQvlStreamWriteFailed);
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  const void* data = v;
  if (encrypted && FEncryption != nullptr && n > 0) {
    // The caller's buffer stays plain: a copy is encrypted and written.
    if (FEncryptBuffer.size() < static_cast<size_t>(n)) FEncryptBuffer.resize(static_cast<size_t>(n));
    std::memcpy(FEncryptBuffer.data(), v, static_cast<size_t>(n));
    FEncryption->EncryptBlock(FEncryptBuffer.data(), n);
    data = FEncryptBuffer.data();
  }
  FFileSystem->SetLastError(static_cast<int32_t>(platform::os::kErrorSuccess));
  if (FFileSystem->FileWrite(FHandle, pos, data, n) != n) {
    if (FFileSystem->GetLastError() == static_cast<int32_t>(platform::os::kErrorLockViolation))
      return Fail(kQvlStreamLocked);
    CloseHandle();
    return Fail(kQvlStreamWriteFailed);
  }
  FError = 0;
  return 0;
}

int16_t TmkFileSystemQvlStream::TestNBytes(int32_t n, const void* v, int64_t pos) {
  return WriteNBytes(n, v, false, pos);
}

int64_t TmkFileSystemQvlStream::Size() {
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  try {
    return FFileSystem->GetFileSize(FHandle);
  } catch (const std::exception&) {  // no operation of a record stream raises
    CloseHandle();
    return Fail(kQvlStreamOpenFailed);
  }
}

int16_t TmkFileSystemQvlStream::Flush() { return PutThrough([this] { return FFileSystem->FlushFile(FHandle); }); }

int16_t TmkFileSystemQvlStream::Sync(bool Folder) {
  return PutThrough(
      [this, Folder] { return FFileSystem->SyncFile(FHandle) && (!Folder || FFileSystem->SyncFolder(FFileName)); });
}

int16_t TmkFileSystemQvlStream::PutThrough(const std::function<bool()>& Step) {
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  bool done = false;
  try {
    done = Step();
  } catch (const std::exception&) {
    done = false;
  }
  if (!done) {
    CloseHandle();
    return Fail(kQvlStreamWriteFailed);
  }
  FError = 0;
  return 0;
}

int16_t TmkFileSystemQvlStream::Cut(int64_t pos) {
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  try {
    FFileSystem->SetFileSize(FHandle, pos);
  } catch (const std::exception&) {
    return Fail(kQvlStreamWriteFailed);
  }
  FError = 0;
  return 0;
}

int16_t TmkFileSystemQvlStream::Erase() {
  if (!FFileSystem->DeleteFile(FFileName)) return Fail(kQvlStreamWriteFailed);
  FError = 0;
  return 0;
}

// The whole-file lock is byte 0, exclusive when the stream may write.
int16_t TmkFileSystemQvlStream::Lock() {
  FError = 0;
  if (const int16_t result = EnsureOpen(); result < 0) return result;
  if (FLockCount > 0) {
    ++FLockCount;
    return 1;
  }
  for (int attempt = 0; attempt < kQvlStreamLockAttempts; ++attempt) {
    if (attempt > 0) platform::os::Sleep(LockBackOffMs());
    const int32_t result = FFileSystem->LockFile(FHandle, 0, 1, WritesAllowed());
    if (result > 0) {
      FLockCount = 1;
      return static_cast<int16_t>(result);
    }
    if (result < 0) return Fail(kQvlStreamLockError);
  }
  return Fail(kQvlStreamLocked);
}

int16_t TmkFileSystemQvlStream::Unlock() {
  if (FLockCount <= 0) return 0;
  if (--FLockCount == 0 && IsOpen()) FFileSystem->UnlockFile(FHandle, 0, 1, WritesAllowed());
  return 0;
}

bool TmkFileSystemQvlStream::LockRange(int64_t startPos, int64_t length, bool forWrite) {
  if (EnsureOpen() < 0) return false;
  return FFileSystem->LockFile(FHandle, startPos, startPos + length, forWrite) > 0;
}

void TmkFileSystemQvlStream::UnlockRange(int64_t startPos, int64_t length, bool forWrite) {
  if (IsOpen()) FFileSystem->UnlockFile(FHandle, startPos, startPos + length, forWrite);
}

// A file that cannot be opened cannot be locked either: its ranges count as
// locked, so that no caller takes a record for free on a failed open.
bool TmkFileSystemQvlStream::IsRangeLocked(int64_t startPos, int64_t length) {
  if (EnsureOpen() < 0) return true;
  if (FFileSystem->LockFile(FHandle, startPos, startPos + length, true) <= 0) return true;
  FFileSystem->UnlockFile(FHandle, startPos, startPos + length, true);
  return false;
}

}  // namespace engine
