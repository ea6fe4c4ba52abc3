// The file stream: Delphi modes, round trips and the exact error messages.
#include "platform/os/FileStream.h"

#include <gtest/gtest.h>

#include "platform/os/TempDir.h"
#include "platform/rtl/Exception.h"

namespace platform::os {
namespace {

using platform::rtl::TSeekOrigin;

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { FDir = CreateUniqueTempDir(u"stream-test-"); }
  void TearDown() override { DeleteTree(FDir); }
  String FDir;
};

TEST_F(FileStreamTest, CreateWriteReadBack) {
  const String path = FDir + u"data.bin";
  {
    TFileStream s(path, fmCreate);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.GetSize(), 11);
    s.SetSize(5);
    EXPECT_EQ(s.GetPosition(), 5);
  }
  TFileStream s(u"" + FDir + u"DATA.BIN", fmOpenRead | fmShareDenyWrite);
  char buf[8] = {};
  s.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_THROW(s.ReadBuffer(buf, 1), platform::rtl::EReadError);
  EXPECT_EQ(s.Seek(1, TSeekOrigin::soBeginning), 1);
  EXPECT_EQ(s.Write("x", 1), 0);  // opened for reading only
  EXPECT_THROW(s.WriteBuffer("x", 1), platform::rtl::EWriteError);
}

TEST_F(FileStreamTest, ShareBits) {
  EXPECT_EQ(ShareModeOf(fmOpenRead | fmShareExclusive), TShareMode::smExclusive);
  EXPECT_EQ(ShareModeOf(fmOpenRead | fmShareDenyRead), TShareMode::smExclusive);
  EXPECT_EQ(ShareModeOf(fmOpenRead | fmShareDenyWrite), TShareMode::smShared);
  EXPECT_EQ(ShareModeOf(fmOpenReadWrite | fmShareDenyNone), TShareMode::smShared);
  EXPECT_EQ(ShareModeOf(fmOpenReadWrite), TShareMode::smExclusive);  // compatibility mode
  const String path = FDir + u"shared.bin";
  TFileStream first(path, fmCreate | fmShareDenyNone);
  TFileStream second(path, fmOpenRead | fmShareDenyNone);
  try {
    TFileStream third(path, fmOpenReadWrite | fmShareExclusive);
    ADD_FAILURE();
  } catch (const platform::rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + path +
                               u"\". The process cannot access the file because it is being used by "
                               u"another process.");
  }
}

TEST_F(FileStreamTest, ErrorMessages) {
  try {
    TFileStream s(FDir + u"missing.bin", fmOpenRead);
    ADD_FAILURE();
  } catch (const platform::rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(),
              u"Cannot open file \"" + FDir + u"missing.bin\". The system cannot find the file specified.");
  }
  try {
    TFileStream s(FDir + u"no/dir.bin", fmCreate);
    ADD_FAILURE();
  } catch (const platform::rtl::EFCreateError& e) {
    EXPECT_EQ(e.Message(),
              u"Cannot create file \"" + FDir + u"no/dir.bin\". The system cannot find the path specified.");
  }
}

}  // namespace
}  // namespace platform::os
