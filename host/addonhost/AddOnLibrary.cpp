// Loading add-ons and calling their exports. The parameter record comes from
// the add-on's own header, so host and add-on agree on its layout.
#include "host/addonhost/AddOnLibrary.h"

#include <dlfcn.h>

#include "addons/accident_report/brenvard.h"

namespace addonhost {

namespace {

using TShowExport = void (*)(const brenvard::THostRecord*);
using TMaintenanceExport = void (*)(uintptr_t, const char16_t*, uint8_t*);

}  // namespace

std::unique_ptr<TAddOnLibrary> TAddOnLibrary::Load(const std::string& path, std::string& error) {
  // A bare name would be searched on the library path: always load the file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    error = message != nullptr ? message : "cannot load " + path;
    return nullptr;
  }
  return std::unique_ptr<TAddOnLibrary>(new TAddOnLibrary(handle));
}

TAddOnLibrary::~TAddOnLibrary() { dlclose(FHandle); }

void* TAddOnLibrary::Export(const std::string& name) const {
  dlerror();
  return dlsym(FHandle, name.c_str());
}

uint8_t CallExport(void* address, const std::string& name, uint32_t window, const std::u16string& text) {
  if (name == "Show") {
    brenvard::THostRecord record{};
    record.WindowId = window;
    record.ParamText = reinterpret_cast<uintptr_t>(text.c_str());
    reinterpret_cast<TShowExport>(address)(&record);
    return 0;
  }
  uint8_t result = 0xFF;  // the export must set it
  reinterpret_cast<TMaintenanceExport>(address)(window, text.c_str(), &result);
  return result;
}

}  // namespace addonhost
