// A private temporary folder, removed with all it holds when the object
// goes. Fixtures declare it before the members that write into it, so that
// those are freed (and write their last bytes) before the folder goes.
#pragma once

#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace test_support {

struct TTempFolder {
  explicit TTempFolder(const platform::rtl::String& Prefix) : Dir(platform::os::CreateUniqueTempDir(Prefix)) {}
  ~TTempFolder() { platform::os::DeleteTree(Dir); }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  platform::rtl::String Dir;
};

}  // namespace test_support
