// Helpers shared by the container tests: a fixture with a temporary folder
// and a container path, raw access to the container file, and small helpers
// to write, read and list files through a container.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"

namespace compound_test {

using namespace engine;
using platform::rtl::EInOutError;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Gives the container tests a fresh folder for each test, ways to reach the container both through
// its own interface and as raw bytes, and child processes that start together. A test usually gets
// an object from Make or CreateAndOpen, works on files through the static helpers, and uses the
// raw functions to see or change what is on disk. Failures inside the helpers are mostly recorded
// as test failures while the caller goes on, so returned handles may still be negative.
inline std::string Utf8(const String& s) { return StringToUtf8(s); }

inline std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// Adding i / 8192 makes equal offsets of neighbouring tiles differ, as 8192 * 7 is a multiple of
// 256: byte 3 is 21, byte 8195 is 22.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 8192) & 0xFF);
  return v;
}

// A temporary folder with one container path and helpers to open, poke and
// read it; test suites derive from it.
class TCompoundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvl-compound-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    FPath = FDir + "/db.qvld";
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  String Path() const { return Utf8ToString(FPath); }

  // Only sets the options; the container file is neither created nor opened, so a test can still
  // change settings before Open.
  std::unique_ptr<TmkCompoundFileIntf> Make(bool shared = true, bool readOnly = false, bool exclusive = false) const {
    auto fs = std::make_unique<TmkCompoundFileIntf>();
    fs->SetFileName(Path());
    fs->SetSharedAccess(shared);
    fs->SetReadOnly(readOnly);
    fs->SetExclusive(exclusive);
    return fs;
  }

  std::unique_ptr<TmkCompoundFileIntf> CreateAndOpen(bool shared = true) const {
    auto fs = Make(shared);
    fs->NewFile();
    fs->Open();
    return fs;
  }

  std::vector<uint8_t> RawFile() const {
    std::ifstream in(FPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  int64_t RawSize() const { return static_cast<int64_t>(std::filesystem::file_size(FPath)); }
  std::vector<uint8_t> RawAt(int64_t offset, size_t n) const {
    std::vector<uint8_t> v(n);
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = ::pread(fd, v.data(), n, offset);
    ::close(fd);
    // A read past the end gives a shorter vector and a failed one an empty vector, so callers that
    // need n bytes must check the size.
    v.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return v;
  }
  void PokeRaw(int64_t offset, const std::vector<uint8_t>& data) const {
    // Opened without O_TRUNC or O_CREAT: bytes outside the written range stay, and the container
    // must already exist.
    const int fd = ::open(FPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  void PokeRaw32(int64_t offset, int32_t value) const {
    std::vector<uint8_t> b(4);
    PutLE32(b.data(), 0, value);
    PokeRaw(offset, b);
  }

  // Returns the handle still open, and the caller has to close it; after a failed create it is
  // negative.
  static int32_t WriteFile(TmkCompoundFileIntf& fs, const String& name, const std::vector<uint8_t>& data) {
    const int32_t h = fs.CreateFile(name);
    EXPECT_GE(h, 0) << Utf8(name) << " error " << fs.GetLastError();
    if (h < 0) return h;
    EXPECT_EQ(fs.FileWrite(h, 0, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    return h;
  }
  static std::vector<uint8_t> ReadAll(TmkCompoundFileIntf& fs, int32_t h) {
    std::vector<uint8_t> v(static_cast<size_t>(fs.GetFileSize(h)));
    if (!v.empty()) {
      EXPECT_EQ(fs.FileRead(h, 0, v.data(), static_cast<int32_t>(v.size())), static_cast<int32_t>(v.size()));
    }
    return v;
  }
  static std::set<std::string> FindAll(TmkCompoundFileIntf& fs, const String& mask) {
    std::set<std::string> names;
    TmkFindFileRec rec;
    for (bool found = fs.FindFirstFile(mask, faAnyFile, rec); found; found = fs.FindNextFile(rec)) {
      const std::string name = Utf8(rec.Name) + ((rec.Attr & faDirectory) ? "/" : "");
      // A set would silently swallow a repeated name, so the result of insert is checked to catch
      // an entry listed twice.
      EXPECT_TRUE(names.insert(name).second) << "entry reported twice: " << name;
    }
    fs.FindFileClose(rec);
    return names;
  }
  static int64_t RootSize(TmkCompoundFileIntf& fs) {
    TmkFindFileRec rec;
    EXPECT_TRUE(fs.FindFirstFile(u"\\", faDirectory, rec));
    return rec.Size;
  }
  static TmkPhysicalLockType LockType(TmkCompoundFileIntf& fs) {
    // The lock thread changes the lock type too, so it is read inside the container's critical
    // section.
    std::lock_guard<TmkCriticalSection> guard(fs.Impl()->CriticalSection());
    return fs.Impl()->PhysicalLockType();
  }
  // Waits (bounded) until the lock thread has given the OS lock back.
  static bool WaitIdle(TmkCompoundFileIntf& fs) {
    // At most 500 waits of 10 ms, about five seconds. The critical section is free during each
    // sleep, so the lock thread can get in to release the lock.
    for (int i = 0; i < 500; ++i) {
      if (LockType(fs) == TmkPhysicalLockType::pltNone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string FDir;
  std::string FPath;
};

// Returns text in each case, so one EXPECT_EQ covers a wrong message, a wrong exception type and
// no exception at all.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return Utf8(e.Message());
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}


// Children that are forked at once (while the parent runs no other thread)
// and start their bodies together on Start(); each reports by its exit code.
class TChildGroup {
 public:
  TChildGroup() {
    if (pipe(FGo) != 0) FGo[0] = FGo[1] = -1;
  }
  TChildGroup(const TChildGroup&) = delete;
  TChildGroup& operator=(const TChildGroup&) = delete;
  ~TChildGroup() {
    // Children not yet started are blocked on the pipe; waiting for them without Start would never
    // end.
    Start();
    Wait();
  }

  void Add(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child inherits the write end as well. If it kept its copy open, its own read below
      // would never see the end of the pipe.
      close(FGo[1]);
      char byte;
      // Nothing is ever written; read returns 0 once the parent and the other children have closed
      // their write ends.
      while (read(FGo[0], &byte, 1) > 0) {
      }
      int code = 90;
      try {
        code = body();
      } catch (...) {
        code = 91;
      }
      // Leaves without running the destructors and exit handlers copied from the parent, such as
      // the fixture's removal of the folder.
      _exit(code);
    }
    FPids.push_back(pid);
  }
  // Lets every child run.
  void Start() {
    if (FGo[1] >= 0) close(FGo[1]);
    if (FGo[0] >= 0) close(FGo[0]);
    // Makes a second Start harmless, which the destructor relies on after a test has called it.
    FGo[0] = FGo[1] = -1;
  }
  // Exit codes in the order the children were added (92: it died).
  std::vector<int> Wait() {
    std::vector<int> codes;
    for (pid_t pid : FPids) {
      int status = 0;
      waitpid(pid, &status, 0);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
    }
    // A later Wait, as in the destructor, then has no child left to wait for twice.
    FPids.clear();
    return codes;
  }

 private:
  int FGo[2] = {-1, -1};
  std::vector<pid_t> FPids;
};

}  // namespace compound_test
