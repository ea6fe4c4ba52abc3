// The memory file system's skeleton: the case-insensitive owning directory
// and the process-wide store, made on first use and freed at unload.
#include "engine/storage/fs/mkMemoryFileSystem.h"

namespace engine {

int32_t TmkMemoryDirectory::AddObject(const String& name, std::unique_ptr<TmkMemoryObject> object) {
  FEntries.emplace_back(name, std::move(object));
  return Count() - 1;
}

int32_t TmkMemoryDirectory::IndexOf(const String& name) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (platform::rtl::SameText(FEntries[i].first, name)) return static_cast<int32_t>(i);
  return -1;
}

// The store holds no resource beyond memory, so nothing depends on the order
// in which it is freed at unload.
TmkMemoryFileImpl& MemoryFileImpl() {
  static TmkMemoryFileImpl store;
  return store;
}

}  // namespace engine
