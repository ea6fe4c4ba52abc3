// Exception messages are UTF-16; what() converts once, on demand.
#include "platform/rtl/Exception.h"

namespace platform::rtl {

const char* Exception::what() const noexcept {
  try {
    if (FWhat.empty() && !FMessage.empty()) FWhat = StringToUtf8(FMessage);
    return FWhat.c_str();
  } catch (...) {
    return "exception";
  }
}

}  // namespace platform::rtl
