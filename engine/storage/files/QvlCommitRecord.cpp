// The commit record: list files beside the undo logs and one mark that
// decides the commit of all of them. A list is UTF-8 text, one log name a
// line; the mark is empty, only its existence counts.
#include "engine/storage/files/QvlCommitRecord.h"

#include <exception>
#include <string>

#include "engine/storage/fs/QvlStream.h"
#include "engine/storage/fs/mkCompoundFile.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"

namespace engine {

namespace {

namespace rtl = platform::rtl;

constexpr int32_t kListLimit = 1 << 20;  // a longer list is not one of ours

bool IsMissingFile(int32_t Code) {
  return Code == static_cast<int32_t>(platform::os::kErrorFileNotFound) ||
         Code == static_cast<int32_t>(platform::os::kErrorPathNotFound);
}

bool Exists(TmkFileSystem& FileSystem, const String& Name) {
  try {
    return FileSystem.FileExists(Name);
  } catch (const std::exception&) {
    return false;
  }
}

// True when the file is certainly gone: deleted, or reported missing. A
// busy container refuses the deletion (and answers a look-up with "no
// file"), so only the deletion's own result counts.
bool Delete(TmkFileSystem& FileSystem, const String& Name) {
  try {
    if (FileSystem.DeleteFile(Name)) return true;
    return IsMissingFile(FileSystem.GetLastError());
  } catch (const std::exception&) {
    // Left behind: the next log of that name settles it.
    return false;
  }
}

// Creates Name with Text and has the file system put it into its file
// before anything written later. 0 or a negative result.
int16_t WriteFile(TmkFileSystem& FileSystem, const String& Name, const std::string& Text) {
  try {
    TmkFileSystemQvlStream stream(FileSystem);
    if (const int16_t rc = stream.Rewrite(Name, fmOpenReadWrite | fmShareExclusive, 0); rc < 0) return rc;
    if (!Text.empty()) {
      if (const int16_t rc = stream.WriteNBytes(static_cast<int32_t>(Text.size()), Text.data(), false, 0); rc < 0)
        return rc;
    }
    return stream.Flush();
  } catch (const std::exception&) {
    return -static_cast<int16_t>(kQvlStreamWriteFailed);
  }
}

std::function<void(const std::string&)>& DiskSyncHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The path on the disk whose sync makes Name durable: the file itself (or
// its folder) in a file system of the operating system's files, the
// container's file for a file inside it; empty for anything else.
std::string DiskPath(TmkFileSystem& FileSystem, const String& Name, bool Folder) {
  if (auto* container = dynamic_cast<TmkCompoundFileIntf*>(&FileSystem))
    return platform::os::ToSysPath(platform::os::ResolvePath(container->FileName()));
  if (dynamic_cast<TmkOSFileSystem*>(&FileSystem) == nullptr) return std::string();
  const String path = platform::os::ResolvePath(FileSystem.ExpandFileName(Name));
  return platform::os::ToSysPath(Folder ? platform::os::ExtractFileDir(path) : path);
}

// Tells the hook which path on the disk a sync made durable.
bool NoteSync(bool Synced, const std::string& Path) {
  if (Synced && !Path.empty() && DiskSyncHook()) DiskSyncHook()(Path);
  return Synced;
}

bool ReadFile(TmkFileSystem& FileSystem, const String& Name, std::string& Text) {
  try {
    TmkFileSystemQvlStream stream(FileSystem);
    if (stream.Reset(Name, fmOpenRead | fmShareDenyNone) < 0) return false;
    const int64_t size = stream.Size();
    if (size < 0 || size > kListLimit) return false;
    Text.assign(static_cast<size_t>(size), '\0');
    return size == 0 || stream.ReadNBytes(static_cast<int32_t>(size), Text.data(), false, 0) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool SyncFileToDisk(TmkFileSystem& FileSystem, const String& FileName) {
  return NoteSync(FileSystem.SyncFileNamed(FileName), DiskPath(FileSystem, FileName, false));
}

bool SyncFolderToDisk(TmkFileSystem& FileSystem, const String& FileName) {
  return NoteSync(FileSystem.SyncFolder(FileName), DiskPath(FileSystem, FileName, true));
}

void SetDiskSyncHook(std::function<void(const std::string& Path)> Hook) { DiskSyncHook() = std::move(Hook); }

bool FileMayExist(TmkFileSystem& FileSystem, const String& Name) {
  try {
    if (FileSystem.FileExists(Name)) return true;
    if (FileSystem.SupportsExclusiveFiles()) return false;
    TmkFileSystemQvlStream probe(FileSystem);
    if (probe.Reset(Name, fmOpenRead | fmShareDenyNone) >= 0) return true;
    return !IsMissingFile(FileSystem.GetLastError());
  } catch (const std::exception&) {
    return true;
  }
}

String TQvlCommitRecord::ListFileName(const String& LogFileName) {
  return platform::os::ChangeFileExt(LogFileName, u".qvlc");
}

String TQvlCommitRecord::MarkFileName(const String& LogFileName) {
  return platform::os::ChangeFileExt(LogFileName, u".qvlk");
}

TQvlCommitState TQvlCommitRecord::Write(TmkFileSystem& FileSystem, const std::vector<String>& LogFileNames) {
  if (LogFileNames.empty()) return TQvlCommitState::csDecided;
  std::string text;
  for (const String& name : LogFileNames) text += rtl::StringToUtf8(name) + "\n";
  // A mark left by an earlier transaction must not complete these lists,
  // also after a power loss.
  const String mark = MarkFileName(LogFileNames.front());
  const bool stale = FileMayExist(FileSystem, mark);
  bool written = Delete(FileSystem, mark) && (!stale || SyncFolderToDisk(FileSystem, mark));
  for (size_t i = 0; written && i < LogFileNames.size(); ++i)
    written = WriteFile(FileSystem, ListFileName(LogFileNames[i]), text) >= 0;
  // Every list is on the disk, its text and the folder that names it, before
  // the mark is made: a power loss must not leave a mark whose lists are
  // cut short. Then the mark, with its folder, before the first log goes.
  for (size_t i = 0; written && i < LogFileNames.size(); ++i) {
    written = SyncFileToDisk(FileSystem, ListFileName(LogFileNames[i])) &&
              SyncFolderToDisk(FileSystem, ListFileName(LogFileNames[i]));
  }
  if (written && WriteFile(FileSystem, mark, std::string()) >= 0 && SyncFolderToDisk(FileSystem, mark))
    return TQvlCommitState::csDecided;
  // Whatever part of the record reached the file system must be known gone
  // before the caller may undo anything.
  return Remove(FileSystem, LogFileNames) ? TQvlCommitState::csUndecided : TQvlCommitState::csUnknown;
}

bool TQvlCommitRecord::Remove(TmkFileSystem& FileSystem, const std::vector<String>& LogFileNames) {
  if (LogFileNames.empty()) return true;
  // The logs' erasing reaches the disk before the mark goes: a power loss
  // must not bring back a log that the mark no longer decides.
  for (const String& name : LogFileNames) SyncFolderToDisk(FileSystem, name);
  // The mark first: lists without it decide nothing. While it stays, every
  // list stays too, so that each log still reads as the others do; its
  // going reaches the disk first, so that no mark outlives its lists there.
  const String mark = MarkFileName(LogFileNames.front());
  if (!Delete(FileSystem, mark)) return false;
  SyncFolderToDisk(FileSystem, mark);
  for (const String& name : LogFileNames) Delete(FileSystem, ListFileName(name));
  return true;
}

std::vector<String> TQvlCommitRecord::ReadList(TmkFileSystem& FileSystem, const String& LogFileName) {
  std::string text;
  if (!ReadFile(FileSystem, ListFileName(LogFileName), text)) return {};
  std::vector<String> names;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    names.push_back(rtl::Utf8ToString(std::string_view(text).substr(start, end - start)));
  }
  // A list cut short (its writer died) ends without its line break; the
  // mark was never written after it.
  if (start != text.size()) return {};
  return names;
}

TQvlCommitState TQvlCommitRecord::StateOf(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!FileMayExist(FileSystem, ListFileName(LogFileName))) return TQvlCommitState::csUndecided;
  const std::vector<String> names = ReadList(FileSystem, LogFileName);
  // A list cut short (its writer died before the mark) decides nothing.
  if (names.empty()) {
    return Exists(FileSystem, ListFileName(LogFileName)) ? TQvlCommitState::csUndecided : TQvlCommitState::csUnknown;
  }
  if (Exists(FileSystem, MarkFileName(names.front()))) return TQvlCommitState::csDecided;
  return FileMayExist(FileSystem, MarkFileName(names.front())) ? TQvlCommitState::csUnknown
                                                               : TQvlCommitState::csUndecided;
}

void TQvlCommitRecord::RemoveWhenDone(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!Exists(FileSystem, ListFileName(LogFileName))) return;
  const std::vector<String> names = ReadList(FileSystem, LogFileName);
  if (names.empty()) return;
  for (const String& name : names) {
    if (Exists(FileSystem, name)) return;
  }
  Remove(FileSystem, names);
}

bool TQvlCommitRecord::Settle(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!FileMayExist(FileSystem, ListFileName(LogFileName))) return true;
  const std::vector<String> names = ReadList(FileSystem, LogFileName);
  // A list that cannot be read is settled only by its deletion; a readable
  // one by what its mark says, once that is known.
  if (names.empty()) return Delete(FileSystem, ListFileName(LogFileName));
  if (!FileMayExist(FileSystem, MarkFileName(names.front()))) {
    // Undecided: the logs roll back as they are; only this list goes.
    return Delete(FileSystem, ListFileName(LogFileName));
  }
  if (!Exists(FileSystem, MarkFileName(names.front()))) return false;
  // Decided: the caller holds this table's write lock, so the committing
  // session is gone and its other logs are committed ones.
  for (const String& name : names) Delete(FileSystem, name);
  return Remove(FileSystem, names);
}

}  // namespace engine
