// The memory file system's skeleton: a process-wide root directory of named
// entries held in memory. No file system class is built on it yet and no
// engine operation reads or writes it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// An entry of a memory directory.
class TmkMemoryObject {
 public:
  TmkMemoryObject() = default;
  TmkMemoryObject(const TmkMemoryObject&) = delete;
  TmkMemoryObject& operator=(const TmkMemoryObject&) = delete;
  virtual ~TmkMemoryObject() = default;
};

// Named entries with case-insensitive names; the directory owns them.
class TmkMemoryDirectory : public TmkMemoryObject {
 public:
  // Appends an entry and returns its index.
  int32_t AddObject(const String& name, std::unique_ptr<TmkMemoryObject> object);
  // Index of the entry with that name (any case), -1 when none.
  int32_t IndexOf(const String& name) const;
  int32_t Count() const { return static_cast<int32_t>(FEntries.size()); }
  const String& Name(int32_t index) const { return FEntries.at(static_cast<size_t>(index)).first; }
  TmkMemoryObject* Object(int32_t index) const { return FEntries.at(static_cast<size_t>(index)).second.get(); }

 private:
  std::vector<std::pair<String, std::unique_ptr<TmkMemoryObject>>> FEntries;
};

class TmkMemoryFileImpl {
 public:
  TmkMemoryFileImpl() = default;
  TmkMemoryFileImpl(const TmkMemoryFileImpl&) = delete;
  TmkMemoryFileImpl& operator=(const TmkMemoryFileImpl&) = delete;

  char16_t Slash() const { return FSlash; }
  TmkCriticalSection& CriticalSection() { return FCriticalSection; }
  TmkMemoryDirectory& RootDirectory() { return FRootDirectory; }

 private:
  char16_t FSlash = u'\\';
  TmkCriticalSection FCriticalSection;
  TmkMemoryDirectory FRootDirectory;
};

// The one process-wide memory file store, made on first use (thread-safe)
// and freed when the library is unloaded.
TmkMemoryFileImpl& MemoryFileImpl();

}  // namespace engine
