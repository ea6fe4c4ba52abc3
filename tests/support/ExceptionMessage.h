// The message of the engine or platform exception an action raises, for
// tests that check exact texts.
#pragma once

#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"

namespace test_support {

template <class F>
platform::rtl::String MessageOf(F&& action) {
  try {
    action();
  } catch (const platform::rtl::Exception& e) {
    return e.Message();
  }
  return u"<no exception>";
}

}  // namespace test_support
