// Small helpers of the data type tests: the exact text and code of what an
// operation raises, and values made in one line.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlData.h"
#include "platform/rtl/Exception.h"

namespace engine::test {

// What an operation raised: the engine code (0 for another exception), the
// exception's class in a few words, and its message in UTF-8.
struct Raised {
  int Code = -1;  // -1: nothing was raised
  std::string Kind;
  std::string Text;
};

inline Raised RaisedBy(const std::function<void()>& Operation) {
  try {
    Operation();
  } catch (const EQvlEngine& e) {
    return {e.Code(), "engine", e.what()};
  } catch (const platform::rtl::EConvertError& e) {
    return {0, "convert", e.what()};
  } catch (const platform::rtl::Exception& e) {
    return {0, "plain", e.what()};
  }
  return {};
}

#define EXPECT_RAISES(operation, kind, code, text)             \
  do {                                                         \
    const ::engine::test::Raised raised_ =                     \
        ::engine::test::RaisedBy([&] { operation; });          \
    EXPECT_EQ(raised_.Kind, kind);                             \
    EXPECT_EQ(raised_.Code, code);                             \
    EXPECT_EQ(raised_.Text, text);                             \
  } while (0)

// A value written by Type with SetInteger / SetDouble.
inline TQvlDataValue IntValue(const TQvlDataType* Type, int64_t Number) {
  TQvlDataValue v;
  Type->SetInteger(v, Number);
  return v;
}
inline TQvlDataValue DoubleValue(const TQvlDataType* Type, double Number) {
  TQvlDataValue v;
  Type->SetDouble(v, Number);
  return v;
}
inline TQvlDataValue NullValue(const TQvlDataType* Type) {
  TQvlDataValue v;
  Type->SetNull(v);
  return v;
}

}  // namespace engine::test
