// The commit record: list files beside the undo logs and one mark that
// decides the commit of all of them. A list is UTF-8 text, one log name a
// line, then its check line; the mark decides by its existence, and its
// text says that the lists have their check lines.
#include "engine/storage/files/QvlCommitRecord.h"

#include <zlib.h>

#include <algorithm>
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
// A transaction has at most one log per relation of its catalog.
constexpr size_t kMostLogs = 254;

// The check line of a list's text: "#" and the CRC-32 of the text.
std::string CheckLine(const std::string& Text) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(Text.data()),
                                               static_cast<uInt>(Text.size())));
  std::string line = "#";
  for (int shift = 28; shift >= 0; shift -= 4) line += kDigits[(crc >> shift) & 0xF];
  return line + "\n";
}

// The mark's text. Earlier versions left the mark empty and wrote lists
// without a check line.
constexpr std::string_view kMarkText = "2\n";

// Whether Name is an undo log of the database beside the log LogFileName:
// in its folder, with an undo log's extension, nothing unprintable.
bool IsLogBeside(const String& Name, const String& LogFileName) {
  namespace os = platform::os;
  const String file = os::ExtractFileName(Name);
  const String ext = os::ExtractFileExt(file);
  if (file.size() <= ext.size() ||
      !platform::rtl::SameText(os::ExtractFilePath(Name), os::ExtractFilePath(LogFileName))) {
    return false;
  }
  if (!platform::rtl::SameText(ext, u".qvlr") && !platform::rtl::SameText(ext, u".tra") &&
      !platform::rtl::SameText(ext, u".rtr")) {
    return false;
  }
  return std::none_of(Name.begin(), Name.end(), [](char16_t c) { return c < u' ' || c == 0x7F; });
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
    return platform::os::IsMissingFileError(FileSystem.GetLastError());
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
    return !platform::os::IsMissingFileError(FileSystem.GetLastError());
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
  text += CheckLine(text);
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
  if (written && WriteFile(FileSystem, mark, std::string(kMarkText)) >= 0 && SyncFolderToDisk(FileSystem, mark))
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

TQvlCommitRecord::TList TQvlCommitRecord::ReadList(TmkFileSystem& FileSystem, const String& LogFileName) {
  TList list;
  std::string text;
  if (!ReadFile(FileSystem, ListFileName(LogFileName), text)) return list;
  if (text.empty()) {
    list.State = TListState::lsEmpty;
    return list;
  }
  // A list cut short ends without its line break: its first lines may still
  // name the mark that says whether it was ever whole.
  const bool cut = text.back() != '\n';
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.empty() && line.front() == '#') {
      // The check line ends the list.
      const bool sound = end + 1 == text.size() && CheckLine(text.substr(0, start)) == text.substr(start);
      list.State = sound ? TListState::lsSound : TListState::lsDamaged;
      break;
    }
    list.Names.push_back(rtl::Utf8ToString(line));
    if (end + 1 == text.size()) list.State = TListState::lsUnchecked;
  }
  if (cut) list.State = TListState::lsCut;
  const bool named = std::any_of(list.Names.begin(), list.Names.end(), [&LogFileName](const String& Name) {
    return platform::rtl::SameText(Name, LogFileName);
  });
  const bool beside = std::all_of(list.Names.begin(), list.Names.end(),
                                  [&LogFileName](const String& Name) { return IsLogBeside(Name, LogFileName); });
  const bool whole = list.State == TListState::lsSound || list.State == TListState::lsUnchecked;
  if (whole && (!named || !beside || list.Names.size() > kMostLogs)) list.State = TListState::lsDamaged;
  // A list without a check line is an earlier version's, whose mark is
  // empty; beside a mark of this version it was cut at a line's end.
  if (list.State == TListState::lsUnchecked) {
    const String mark = MarkFileName(list.Names.front());
    std::string markText;
    if (ReadFile(FileSystem, mark, markText)) {
      list.State = markText.empty() ? TListState::lsSound : TListState::lsDamaged;
    } else {
      // No mark: nothing is decided, whatever the list holds.
      list.State = FileMayExist(FileSystem, mark) ? TListState::lsMarkUnread : TListState::lsSound;
    }
  }
  // Of a list cut short only the names that are whole and sound count.
  if (list.State == TListState::lsCut && (!beside || list.Names.empty())) list.Names.clear();
  return list;
}

TQvlCommitState TQvlCommitRecord::StateOf(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!FileMayExist(FileSystem, ListFileName(LogFileName))) return TQvlCommitState::csUndecided;
  const TList list = ReadList(FileSystem, LogFileName);
  switch (list.State) {
    case TListState::lsUnread:
      return Exists(FileSystem, ListFileName(LogFileName)) ? TQvlCommitState::csDamaged : TQvlCommitState::csUnknown;
    case TListState::lsEmpty:
      // Made, never written: the mark was never written after it.
      return TQvlCommitState::csUndecided;
    case TListState::lsDamaged:
      return TQvlCommitState::csDamaged;
    case TListState::lsCut:
      // Its writer died before the mark, unless the mark says it was whole.
      if (list.Names.empty()) return TQvlCommitState::csDamaged;
      return FileMayExist(FileSystem, MarkFileName(list.Names.front())) ? TQvlCommitState::csDamaged
                                                                         : TQvlCommitState::csUndecided;
    case TListState::lsMarkUnread:
      return TQvlCommitState::csUnknown;
    case TListState::lsUnchecked:
    case TListState::lsSound:
      break;
  }
  if (Exists(FileSystem, MarkFileName(list.Names.front()))) return TQvlCommitState::csDecided;
  return FileMayExist(FileSystem, MarkFileName(list.Names.front())) ? TQvlCommitState::csUnknown
                                                                     : TQvlCommitState::csUndecided;
}

void TQvlCommitRecord::RemoveWhenDone(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!Exists(FileSystem, ListFileName(LogFileName))) return;
  const TList list = ReadList(FileSystem, LogFileName);
  if (list.State != TListState::lsSound) return;
  for (const String& name : list.Names) {
    if (Exists(FileSystem, name)) return;
  }
  Remove(FileSystem, list.Names);
}

bool TQvlCommitRecord::Settle(TmkFileSystem& FileSystem, const String& LogFileName) {
  if (!FileMayExist(FileSystem, ListFileName(LogFileName))) return true;
  const TList list = ReadList(FileSystem, LogFileName);
  if (list.State == TListState::lsMarkUnread) return false;
  // A list that cannot be read or is not sound is settled only by its
  // deletion; a sound one by what its mark says, once that is known.
  if (list.State != TListState::lsSound) return Delete(FileSystem, ListFileName(LogFileName));
  const String mark = MarkFileName(list.Names.front());
  if (!FileMayExist(FileSystem, mark)) {
    // Undecided: the logs roll back as they are; only this list goes.
    return Delete(FileSystem, ListFileName(LogFileName));
  }
  if (!Exists(FileSystem, mark)) return false;
  // Decided: the caller holds this table's write lock, so the committing
  // session is gone and its other logs are committed ones.
  for (const String& name : list.Names) Delete(FileSystem, name);
  return Remove(FileSystem, list.Names);
}

}  // namespace engine
