// Small helpers for the tree tests: a page manager and client storages on the
// OS file system in a private temporary folder, compare callbacks for fixed
// and length-prefixed keys, and typed reads of stored files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/index/QvlTreeBase.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "tests/support/TempFolder.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace engine::tree_test {

using platform::rtl::String;

// Fixed-size keys ordered bytewise; the key size is the compare parameter
// (a pointer to an int32_t).
inline bool FixedLess(const void* X, const void* Y, void*, TVglOptions, void* Param) {
  const int32_t size = *static_cast<const int32_t*>(Param);
  return std::memcmp(X, Y, static_cast<size_t>(size)) < 0;
}

// Variable-size keys: a 16-bit length, that many bytes, then a 4-byte record
// number; ordered by the bytes (a prefix first), then by the record number.
// Like any callback it reads no more than the largest item (1008 bytes in a
// 4096-byte B+ tree page), whatever a damaged length says.
constexpr uint16_t kMaxVarText = 1008 - 6;
inline bool VarLess(const void* X, const void* Y, void*, TVglOptions, void*) {
  const auto* x = static_cast<const uint8_t*>(X);
  const auto* y = static_cast<const uint8_t*>(Y);
  const auto nx = std::min(static_cast<uint16_t>(TmkMemory::ReadInt16(x, 0)), kMaxVarText);
  const auto ny = std::min(static_cast<uint16_t>(TmkMemory::ReadInt16(y, 0)), kMaxVarText);
  const int c = std::memcmp(x + 2, y + 2, std::min(nx, ny));
  if (c != 0) return c < 0;
  if (nx != ny) return nx < ny;
  return TmkMemory::ReadInt32(x, 2u + nx) < TmkMemory::ReadInt32(y, 2u + ny);
}

// A variable-size key; padTo > 0 fills it with zeros to that size (a
// fixed-size slot of the B-tree).
inline std::vector<uint8_t> VarKey(const std::string& text, int32_t recNo, size_t padTo = 0) {
  std::vector<uint8_t> key(std::max(2 + text.size() + 4, padTo));
  TmkMemory::WriteInt16(key.data(), 0, static_cast<int16_t>(text.size()));
  std::memcpy(key.data() + 2, text.data(), text.size());
  TmkMemory::WriteInt32(key.data(), 2 + text.size(), recNo);
  return key;
}

// A folder with a page manager and the OS file system over it.
class TreeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFs.SetBaseDirectory(FDir);
    FPm.RegisterClient(1, 256 * 1024);
  }

  std::unique_ptr<TQvlClientStorage> NewStorage(const String& name, int32_t pageSize = 4096) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(name);
    storage->SetPageSize(pageSize);
    storage->NewStorage();
    return storage;
  }

  std::unique_ptr<TQvlClientStorage> OpenStorage(const String& name, int32_t pageSize = 4096) {
    auto storage = std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr);
    storage->SetName(name);
    storage->SetPageSize(pageSize);
    storage->Open(false, false);
    return storage;
  }

  std::string Path(const String& name) const { return platform::rtl::StringToUtf8(FDir + name); }

  std::vector<uint8_t> ReadFile(const String& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void WriteFile(const String& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Removed after every storage of the fixture (and of derived ones) is freed.
  test_support::TTempFolder FFolder{u"trees"};
  const String FDir = FFolder.Dir;
  TmkOSFileSystem FFs;
  TQvlPageManager FPm;
};

}  // namespace engine::tree_test
