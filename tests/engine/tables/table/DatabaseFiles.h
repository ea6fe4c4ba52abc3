// The files of a database as bytes, by name: in a folder through the
// operating system, in a single-file database through its container (opened
// alone, while no session has it open): listing, reading, writing, renaming
// and deleting, for tests that move, copy or damage an undo log.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine::table_test {

using Bytes = std::vector<uint8_t>;

class TDatabaseFiles {
 public:
  // Dir: the folder (with a trailing delimiter); Container: the container's
  // file name in it, or empty for a folder database.
  TDatabaseFiles(const String& Dir, const String& Container) : FDir(Dir) {
    if (Container.empty()) return;
    FContainer = std::make_unique<TmkCompoundFileIntf>();
    FContainer->SetFileName(Dir + Container);
    FContainer->SetSharedAccess(false);
    FContainer->Open();
  }
  ~TDatabaseFiles() {
    if (FContainer) FContainer->Close();
  }
  TDatabaseFiles(const TDatabaseFiles&) = delete;
  TDatabaseFiles& operator=(const TDatabaseFiles&) = delete;

  std::vector<String> Names() {
    std::vector<String> names;
    if (!FContainer) {
      for (const auto& entry : std::filesystem::directory_iterator(Path(String())))
        if (entry.is_regular_file()) names.push_back(platform::rtl::Utf8ToString(entry.path().filename().string()));
      return names;
    }
    TmkFindFileRec found;
    for (bool more = FContainer->FindFirstFile(u"*", 0, found); more; more = FContainer->FindNextFile(found))
      names.push_back(found.Name);
    FContainer->FindFileClose(found);
    return names;
  }
  bool Exists(const String& Name) {
    return FContainer ? FContainer->FileExists(Name) : std::filesystem::exists(Path(Name));
  }
  Bytes Read(const String& Name) {
    if (!FContainer) {
      std::ifstream in(Path(Name), std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    const int32_t handle = FContainer->OpenFile(Name, fmOpenRead);
    if (handle < 0) return {};
    Bytes bytes(static_cast<size_t>(FContainer->GetFileSize(handle)));
    if (!bytes.empty()) FContainer->FileRead(handle, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    FContainer->CloseFile(handle);
    return bytes;
  }
  void Write(const String& Name, const Bytes& Data) {
    if (!FContainer) {
      std::ofstream(Path(Name), std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
      return;
    }
    const int32_t handle = FContainer->CreateFile(Name);
    if (handle < 0) return;
    if (!Data.empty()) FContainer->FileWrite(handle, 0, Data.data(), static_cast<int32_t>(Data.size()));
    FContainer->CloseFile(handle);
  }
  bool Rename(const String& From, const String& To) {
    if (FContainer) return FContainer->RenameFile(From, To);
    std::error_code error;
    std::filesystem::rename(Path(From), Path(To), error);
    return !error;
  }
  bool Delete(const String& Name) {
    return FContainer ? FContainer->DeleteFile(Name) : std::filesystem::remove(Path(Name));
  }

 private:
  std::filesystem::path Path(const String& Name) const { return platform::rtl::StringToUtf8(FDir + Name); }

  String FDir;
  std::unique_ptr<TmkCompoundFileIntf> FContainer;
};

}  // namespace engine::table_test
