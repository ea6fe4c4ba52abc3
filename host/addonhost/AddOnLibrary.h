// One add-on library loaded the way the host loads it: dlopen, look up an
// export by name, call it with the host's arguments, dlclose at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace addonhost {

class TAddOnLibrary {
 public:
  // Null (with the loader's message in error) when the file cannot be loaded.
  static std::unique_ptr<TAddOnLibrary> Load(const std::string& path, std::string& error);
  ~TAddOnLibrary();
  TAddOnLibrary(const TAddOnLibrary&) = delete;
  TAddOnLibrary& operator=(const TAddOnLibrary&) = delete;

  // The export's address; null when the library has no such symbol.
  void* Export(const std::string& name) const;

 private:
  explicit TAddOnLibrary(void* handle) : FHandle(handle) {}
  void* FHandle;
};

// Calls an export: "Show" receives the 28-byte parameter record, every other
// export (window, parameter text, result byte). Returns the result byte
// (0 for Show, which has none). Runs in the calling (UI) thread.
uint8_t CallExport(void* address, const std::string& name, uint32_t window, const std::u16string& text);

}  // namespace addonhost
