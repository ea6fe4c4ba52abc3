// A power loss beneath the engine. TPowerCutRecorder is an OS file system
// that records every change a process makes to the files below a root
// folder: each write (a gathered one as the one system call it is), size
// change, sync of a file or of a folder, creation, deletion and rename. A
// record starts with a copy of the files as they are then (taken while no
// write can pass). TPowerCutState builds from a record the files a power
// loss at a chosen point of it would leave on the disk: every change a
// sync made durable before that point, and of the others the ones a choice
// keeps, each whole or torn at a sector boundary.
//
// The model: a file's writes and size changes are durable once the file
// is synced after them; a creation, deletion or rename once its folder is.
// A file created and synced whose folder never was is gone. Changes that
// are not durable may each have reached the disk or not, in any mix.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/os/Path.h"

namespace test_support {

// The size of a sector: a write torn by a power loss keeps whole sectors.
inline constexpr int64_t kPowerCutSector = 512;

enum class TPowerCutOpKind : uint8_t { pcCreate, pcWrite, pcSize, pcSyncFile, pcSyncFolder, pcDelete, pcRename };

// One recorded change. Paths are relative to the record's root, with "/".
struct TPowerCutOp {
  TPowerCutOpKind Kind = TPowerCutOpKind::pcWrite;
  std::string Path;
  std::string Target;  // a rename's new path
  int64_t Pos = 0;     // a write's position, a size change's size
  std::vector<uint8_t> Bytes;
  bool IsSync() const { return Kind == TPowerCutOpKind::pcSyncFile || Kind == TPowerCutOpKind::pcSyncFolder; }
};

inline void SavePowerCutOps(const std::vector<TPowerCutOp>& Ops, const std::string& File) {
  std::ofstream out(File, std::ios::binary);
  const auto put = [&out](const void* Data, size_t Size) {
    out.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  };
  const auto putText = [&](const std::string& Text) {
    const uint64_t size = Text.size();
    put(&size, sizeof size);
    put(Text.data(), Text.size());
  };
  for (const TPowerCutOp& op : Ops) {
    put(&op.Kind, sizeof op.Kind);
    putText(op.Path);
    putText(op.Target);
    put(&op.Pos, sizeof op.Pos);
    const uint64_t size = op.Bytes.size();
    put(&size, sizeof size);
    put(op.Bytes.data(), op.Bytes.size());
  }
}

inline std::vector<TPowerCutOp> LoadPowerCutOps(const std::string& File) {
  std::vector<TPowerCutOp> ops;
  std::ifstream in(File, std::ios::binary);
  const auto get = [&in](void* Data, size_t Size) {
    return static_cast<bool>(in.read(static_cast<char*>(Data), static_cast<std::streamsize>(Size)));
  };
  const auto getText = [&](std::string& Text) {
    uint64_t size = 0;
    if (!get(&size, sizeof size) || size > (uint64_t{1} << 30)) return false;
    Text.resize(size);
    return get(Text.data(), size);
  };
  for (;;) {
    TPowerCutOp op;
    uint64_t size = 0;
    if (!get(&op.Kind, sizeof op.Kind) || !getText(op.Path) || !getText(op.Target) || !get(&op.Pos, sizeof op.Pos) ||
        !get(&size, sizeof size) || size > (uint64_t{1} << 30))
      break;
    op.Bytes.resize(size);
    if (!get(op.Bytes.data(), size)) break;
    ops.push_back(std::move(op));
  }
  return ops;
}

// The OS file system below Root that records what changes there while a
// record runs. Thread-safe: a container's lock thread writes too.
class TPowerCutRecorder : public engine::TmkOSFileSystem {
 public:
  using String = engine::String;

  explicit TPowerCutRecorder(const std::filesystem::path& Root) : FRoot(std::filesystem::weakly_canonical(Root)) {}

  // Copies the files below the root to Snapshot and records from now on.
  void Start(const std::filesystem::path& Snapshot) {
    std::lock_guard guard(FLock);
    std::filesystem::remove_all(Snapshot);
    std::filesystem::copy(FRoot, Snapshot, std::filesystem::copy_options::recursive);
    FOps.clear();
    FRecording = true;
  }
  // Ends the record and writes it to File.
  void Stop(const std::string& File) {
    std::lock_guard guard(FLock);
    FRecording = false;
    SavePowerCutOps(FOps, File);
  }

  int32_t CreateFile(const String& FilePath) override {
    return Changed(TPowerCutOpKind::pcCreate, Inside(ExpandFileName(FilePath)),
                   [&] { return engine::TmkOSFileSystem::CreateFile(FilePath); });
  }
  int32_t CreateNewFile(const String& FilePath) override {
    return Changed(TPowerCutOpKind::pcCreate, Inside(ExpandFileName(FilePath)),
                   [&] { return engine::TmkOSFileSystem::CreateNewFile(FilePath); });
  }
  int32_t FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) override {
    std::lock_guard guard(FLock);
    if (FRecording && Count > 0) {
      const auto* bytes = static_cast<const uint8_t*>(Data);
      Record(TPowerCutOpKind::pcWrite, PathOf(Handle), Pos, std::vector<uint8_t>(bytes, bytes + Count));
    }
    return engine::TmkOSFileSystem::FileWrite(Handle, Pos, Data, Count);
  }
  bool FileWriteGathered(int32_t Handle, int64_t Pos, std::span<const engine::TmkWriteBuffer> Buffers) override {
    std::lock_guard guard(FLock);
    if (FRecording) {
      std::vector<uint8_t> joined;
      for (const engine::TmkWriteBuffer& buffer : Buffers) {
        const auto* bytes = static_cast<const uint8_t*>(buffer.Data);
        if (buffer.Count > 0) joined.insert(joined.end(), bytes, bytes + buffer.Count);
      }
      if (!joined.empty()) Record(TPowerCutOpKind::pcWrite, PathOf(Handle), Pos, std::move(joined));
    }
    return engine::TmkOSFileSystem::FileWriteGathered(Handle, Pos, Buffers);
  }
  void SetFileSize(int32_t Handle, int64_t Size) override {
    std::lock_guard guard(FLock);
    if (FRecording && Size < engine::TmkOSFileSystem::GetFileSize(Handle))
      Record(TPowerCutOpKind::pcSize, PathOf(Handle), Size, {});
    engine::TmkOSFileSystem::SetFileSize(Handle, Size);
  }
  bool SyncFile(int32_t Handle) override {
    std::lock_guard guard(FLock);
    if (FRecording) Record(TPowerCutOpKind::pcSyncFile, PathOf(Handle), 0, {});
    return engine::TmkOSFileSystem::SyncFile(Handle);
  }
  bool SyncFolder(const String& FileName) override {
    std::lock_guard guard(FLock);
    if (FRecording) {
      const std::string file = Inside(ExpandFileName(FileName));
      const size_t slash = file.rfind('/');
      Record(TPowerCutOpKind::pcSyncFolder, slash == std::string::npos ? std::string() : file.substr(0, slash), 0, {});
    }
    return engine::TmkOSFileSystem::SyncFolder(FileName);
  }
  bool DeleteFile(const String& FileName) override {
    return Changed(TPowerCutOpKind::pcDelete, Inside(ExpandFileName(FileName)),
                   [&] { return engine::TmkOSFileSystem::DeleteFile(FileName); });
  }
  bool RenameFile(const String& OldName, const String& NewName) override {
    std::lock_guard guard(FLock);
    const bool renamed = engine::TmkOSFileSystem::RenameFile(OldName, NewName);
    if (FRecording && renamed) {
      FOps.push_back(
          {TPowerCutOpKind::pcRename, Inside(ExpandFileName(OldName)), Inside(ExpandFileName(NewName)), 0, {}});
    }
    return renamed;
  }

 private:
  // A change of the folder's entries, recorded when it happened.
  template <class TStep>
  std::invoke_result_t<TStep&> Changed(TPowerCutOpKind Kind, const std::string& Path, TStep&& Step) {
    std::lock_guard guard(FLock);
    const auto result = Step();
    const bool done = Kind == TPowerCutOpKind::pcCreate ? engine::TmkFileSystem::IsValidHandle(result) : result != 0;
    if (FRecording && done && !Path.empty()) Record(Kind, Path, 0, {});
    return result;
  }
  void Record(TPowerCutOpKind Kind, const std::string& Path, int64_t Pos, std::vector<uint8_t> Bytes) {
    if (Path.empty()) return;
    FOps.push_back({Kind, Path, std::string(), Pos, std::move(Bytes)});
  }
  // The open file of a handle (the OS file system's handles are its
  // descriptors), as a path below the root; empty outside it.
  std::string PathOf(int32_t Handle) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(Handle);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    return Relative(std::filesystem::path(std::string(target, static_cast<size_t>(n))));
  }
  std::string Inside(const String& Name) {
    return Relative(std::filesystem::path(platform::os::ToSysPath(platform::os::ResolvePath(Name))));
  }
  std::string Relative(const std::filesystem::path& Path) {
    const std::filesystem::path relative = std::filesystem::weakly_canonical(Path).lexically_relative(FRoot);
    const std::string text = relative.generic_string();
    return text.empty() || text.starts_with("..") ? std::string() : text;
  }

  const std::filesystem::path FRoot;
  std::mutex FLock;
  bool FRecording = false;
  std::vector<TPowerCutOp> FOps;
};

// What a power loss keeps of the changes no sync made durable.
enum class TPowerCutKeep {
  pkNone,  // only what was synced
  pkAll,   // every change made
  pkSome,  // each change or not, as the seed draws
  pkTorn,  // as pkSome, and a write kept may be torn at a sector boundary
};

struct TPowerCutChoice {
  TPowerCutKeep Keep = TPowerCutKeep::pkNone;
  uint32_t Seed = 0;
  std::string Name() const {
    static const char* const kNames[] = {"synced only", "all", "some", "some torn"};
    return std::string(kNames[static_cast<int>(Keep)]) +
           (Keep == TPowerCutKeep::pkSome || Keep == TPowerCutKeep::pkTorn ? " (seed " + std::to_string(Seed) + ")"
                                                                           : std::string());
  }
};

// The files a power loss leaves when it strikes just before op At of a
// record (At = the record's size: once it is done).
class TPowerCutState {
 public:
  // Writes that state over Target: first the snapshot the record started
  // from, then what the choice keeps of the changes before At.
  static void Build(const std::filesystem::path& Snapshot, const std::vector<TPowerCutOp>& Ops, size_t At,
                    const TPowerCutChoice& Choice, const std::filesystem::path& Target) {
    std::filesystem::remove_all(Target);
    std::filesystem::copy(Snapshot, Target, std::filesystem::copy_options::recursive);
    TPowerCutState state;
    state.Load(Snapshot);
    state.Replay(Ops, std::min(At, Ops.size()), Choice);
    state.Store(Snapshot, Target);
  }

 private:
  using TInode = size_t;
  static constexpr TInode kNoFile = static_cast<TInode>(-1);
  struct TChange {
    size_t Op;
    bool Folder;   // a change of the folder's entries, else of a file's bytes
    TInode Inode;  // the file whose bytes change
    std::string Dir;
    bool Durable = false;
  };

  static std::string DirOf(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash);
  }

  void Load(const std::filesystem::path& Snapshot) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Snapshot)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      FContents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      FDisk[entry.path().lexically_relative(Snapshot).generic_string()] = FContents.size() - 1;
    }
  }

  void Replay(const std::vector<TPowerCutOp>& Ops, size_t At, const TPowerCutChoice& Choice) {
    // What the process saw: names to files as they were at each change.
    std::map<std::string, TInode> seen = FDisk;
    std::vector<TChange> changes;
    const auto fileOf = [&](const std::string& Path) {
      const auto found = seen.find(Path);
      if (found != seen.end()) return found->second;
      FContents.emplace_back();
      return seen[Path] = FContents.size() - 1;
    };
    for (size_t i = 0; i < At; ++i) {
      const TPowerCutOp& op = Ops[i];
      switch (op.Kind) {
        case TPowerCutOpKind::pcCreate:
          if (seen.contains(op.Path)) {
            changes.push_back({i, false, seen[op.Path], DirOf(op.Path)});  // emptied
          } else {
            FContents.emplace_back();
            seen[op.Path] = FContents.size() - 1;
            changes.push_back({i, true, seen[op.Path], DirOf(op.Path)});
          }
          break;
        case TPowerCutOpKind::pcWrite:
        case TPowerCutOpKind::pcSize:
          changes.push_back({i, false, fileOf(op.Path), DirOf(op.Path)});
          break;
        case TPowerCutOpKind::pcDelete:
          changes.push_back({i, true, seen.contains(op.Path) ? seen[op.Path] : kNoFile, DirOf(op.Path)});
          seen.erase(op.Path);
          break;
        case TPowerCutOpKind::pcRename:
          changes.push_back({i, true, seen.contains(op.Path) ? seen[op.Path] : kNoFile, DirOf(op.Path)});
          if (seen.contains(op.Path)) {
            seen[op.Target] = seen[op.Path];
            seen.erase(op.Path);
          }
          break;
        case TPowerCutOpKind::pcSyncFile: {
          const TInode file = fileOf(op.Path);
          for (TChange& change : changes)
            if (!change.Folder && change.Inode == file) change.Durable = true;
          break;
        }
        case TPowerCutOpKind::pcSyncFolder:
          for (TChange& change : changes)
            if (change.Folder && change.Dir == op.Path) change.Durable = true;
          break;
      }
    }
    std::mt19937 draw(Choice.Seed);
    for (const TChange& change : changes) {
      const TPowerCutOp& op = Ops[change.Op];
      bool keep = change.Durable || Choice.Keep == TPowerCutKeep::pkAll;
      bool torn = false;
      if (!keep && (Choice.Keep == TPowerCutKeep::pkSome || Choice.Keep == TPowerCutKeep::pkTorn)) {
        keep = draw() % 2 == 0;
        torn = keep && Choice.Keep == TPowerCutKeep::pkTorn && op.Kind == TPowerCutOpKind::pcWrite && draw() % 2 == 0;
      }
      if (keep) Apply(op, change, torn ? &draw : nullptr);
    }
  }

  void Apply(const TPowerCutOp& Op, const TChange& Change, std::mt19937* Tear) {
    if (Change.Inode == kNoFile) return;
    std::vector<uint8_t>& bytes = FContents[Change.Inode];
    switch (Op.Kind) {
      case TPowerCutOpKind::pcCreate:
        if (Change.Folder)
          FDisk[Op.Path] = Change.Inode;
        else
          bytes.clear();
        break;
      case TPowerCutOpKind::pcWrite: {
        int64_t from = Op.Pos;
        int64_t to = Op.Pos + static_cast<int64_t>(Op.Bytes.size());
        if (Tear != nullptr) {
          // The sector boundaries inside the write; one of them cuts it,
          // and the part before or after it reached the disk.
          const int64_t first = (from / kPowerCutSector + 1) * kPowerCutSector;
          if (first < to) {
            const int64_t cuts = (to - 1 - first) / kPowerCutSector + 1;
            const int64_t cut = first + static_cast<int64_t>((*Tear)() % static_cast<uint64_t>(cuts)) * kPowerCutSector;
            if ((*Tear)() % 2 == 0)
              to = cut;
            else
              from = cut;
          }
        }
        if (static_cast<int64_t>(bytes.size()) < to) bytes.resize(static_cast<size_t>(to), 0);
        std::copy(Op.Bytes.begin() + (from - Op.Pos), Op.Bytes.begin() + (to - Op.Pos), bytes.begin() + from);
        break;
      }
      case TPowerCutOpKind::pcSize:
        bytes.resize(static_cast<size_t>(std::max<int64_t>(Op.Pos, 0)), 0);
        break;
      case TPowerCutOpKind::pcDelete:
        FDisk.erase(Op.Path);
        break;
      case TPowerCutOpKind::pcRename:
        if (FDisk.contains(Op.Path) && FDisk[Op.Path] == Change.Inode) {
          FDisk[Op.Target] = Change.Inode;
          FDisk.erase(Op.Path);
        }
        break;
      default:
        break;
    }
  }

  void Store(const std::filesystem::path& Snapshot, const std::filesystem::path& Target) {
    // Every file the snapshot or the record knew goes; those on the disk
    // come back with their bytes.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Snapshot)) {
      if (entry.is_regular_file()) std::filesystem::remove(Target / entry.path().lexically_relative(Snapshot));
    }
    for (const auto& [path, file] : FDisk) {
      const std::filesystem::path name = Target / path;
      std::filesystem::create_directories(name.parent_path());
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      const std::vector<uint8_t>& bytes = FContents[file];
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }

  // The files' bytes; a file on the disk under each name.
  std::vector<std::vector<uint8_t>> FContents;
  std::map<std::string, TInode> FDisk;
};

}  // namespace test_support
