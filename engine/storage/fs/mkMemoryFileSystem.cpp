// The memory file system's skeleton: the case-insensitive owning directory
// and the process-wide store, made at unit start-up and freed at shut-down.
#include "engine/storage/fs/mkMemoryFileSystem.h"

namespace engine {

namespace {

std::unique_ptr<TmkMemoryFileImpl>& Store() {
  static std::unique_ptr<TmkMemoryFileImpl> store;
  return store;
}

}  // namespace

int32_t TmkMemoryDirectory::AddObject(const String& name, std::unique_ptr<TmkMemoryObject> object) {
  FEntries.emplace_back(name, std::move(object));
  return Count() - 1;
}

int32_t TmkMemoryDirectory::IndexOf(const String& name) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (platform::rtl::SameText(FEntries[i].first, name)) return static_cast<int32_t>(i);
  return -1;
}

void StartMemoryFileSystemUnit() {
  if (!Store()) Store() = std::make_unique<TmkMemoryFileImpl>();
}

void StopMemoryFileSystemUnit() { Store().reset(); }

TmkMemoryFileImpl* MemoryFileImpl() { return Store().get(); }

}  // namespace engine
