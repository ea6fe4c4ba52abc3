// Writers that die in the middle of writing: the write mark in the header,
// the repair the next writer makes, and a sweep that kills a writer at each
// of its writes in turn while other processes write the same container.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/storage/fs/mkCompoundFileTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace compound_test;

// Content of a test file: a pattern of its own for each name.
std::vector<uint8_t> ContentOf(const std::string& name, size_t size) {
  std::vector<uint8_t> v(size);
  const auto seed = static_cast<uint8_t>(std::hash<std::string>{}(name));
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 8192);
  return v;
}

class CompoundKillTest : public TCompoundFixture {
 protected:
  std::vector<uint8_t> Image() const {
    std::ifstream in(FPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void SetImage(const std::vector<uint8_t>& image) const {
    std::ofstream(FPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  static void Put(TmkCompoundFileIntf& fs, const std::string& name, size_t size) {
    fs.CloseFile(WriteFile(fs, Utf8ToString(name), ContentOf(name, size)));
  }
  // Every defect PerformCheck reports, one per line.
  std::string Check() const {
    TmkCompoundFileIntf fs;
    fs.SetFileName(Path());
    std::string defects;
    const int32_t count = fs.PerformCheck([&](const String& path, const String& msg) {
      defects += Utf8(path) + ": " + Utf8(msg) + "\n";
    });
    if (count != 0 && defects.empty()) defects = std::to_string(count) + " defects without text";
    return defects;
  }
  // The content of a file, read through a new container object; empty when missing.
  std::vector<uint8_t> ContentNow(const std::string& name) const {
    auto fs = Make(false, true);
    fs->Open();
    const int32_t h = fs->OpenFile(Utf8ToString(name), fmOpenRead);
    return h < 0 ? std::vector<uint8_t>() : ReadAll(*fs, h);
  }
};

// While a write session has anything on disk the mark is set; once its last
// change is written the mark is cleared, and the file is as it always was.
TEST_F(CompoundKillTest, TheWriteMarkIsSetOnlyWhileASessionWrites) {
  auto fs = CreateAndOpen(false);
  ASSERT_TRUE(fs->BeginWrite());
  const int32_t h = WriteFile(*fs, u"\\f", Bytes(2 * 8192, 'f'));  // the first tile is written
  EXPECT_EQ(GetLE32(RawAt(kmkOfsWriteMark, 4).data(), 0), kmkWriteMarkSet);
  EXPECT_EQ(GetLE32(RawAt(kmkOfsChangeCounter, 4).data(), 0), 1);  // the counter went with it
  fs->EndWrite();
  fs->CloseFile(h);  // the last handle: flush and give back
  EXPECT_EQ(GetLE32(RawAt(kmkOfsWriteMark, 4).data(), 0), 0);
  fs->Close();
  const std::vector<uint8_t> image = RawFile();
  EXPECT_TRUE(std::all_of(image.begin() + kmkHeaderSize, image.begin() + kmkLockBytesStart,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Check(), "");
}

// A tile on the free list and in a file's chain at once, as a writer killed
// between the directory's tile and the table's leaves it (a grew into the
// free tile, the table does not know): the next writer would hand the tile
// out again. With the mark it ends a's chain where the table is certain; a
// reader leaves the file as it is.
TEST_F(CompoundKillTest, TheNextWriterRepairsAMarkedContainer) {
  {
    auto fs = CreateAndOpen(false);
    Put(*fs, "\\a", 3 * 8192);
    Put(*fs, "\\gone", 8192);
    Put(*fs, "\\b", 100);
    ASSERT_TRUE(fs->DeleteFile(u"\\gone"));
    ASSERT_EQ(fs->FreePagesCount(), 1);
  }
  const int32_t freeTile = GetLE32(RawAt(kmkOfsFreeListHead, 4).data(), 0);
  const int32_t aLast = [&] {
    auto fs = Make(false, true);
    fs->Open();
    int32_t t = fs->GetFirstPageNo(u"\\a");
    while (fs->GetSuccessorPage(t) >= 0) t = fs->GetSuccessorPage(t);
    return t;
  }();
  PokeRaw32(AllocEntryOffset(aLast), freeTile);  // a's chain runs on into the free tile
  std::vector<uint8_t> size(8);
  PutLE64(size.data(), 0, 4 * 8192);
  PokeRaw(kmkTileSize + kmkOfsEntrySize, size);  // and its entry says so
  EXPECT_NE(Check(), "");
  PokeRaw32(kmkOfsWriteMark, kmkWriteMarkSet);
  const std::vector<uint8_t> marked = RawFile();

  {  // a reader cannot repair and changes nothing
    auto reader = Make(false, true);
    reader->Open();
    const int32_t h = reader->OpenFile(u"\\b", fmOpenRead);
    EXPECT_EQ(ReadAll(*reader, h), ContentOf("\\b", 100));
  }
  EXPECT_EQ(RawFile(), marked);

  std::vector<std::string> reports;
  auto fs = Make(false);
  fs->SetOnRepair([&](const String& path, const String& msg) { reports.push_back(Utf8(path) + ": " + Utf8(msg)); });
  fs->Open();  // the opening writer repairs
  EXPECT_EQ(reports, (std::vector<std::string>{
                         ": Compound file " + FPath + " was left by an interrupted writer; its allocation was rebuilt.",
                         "\\a: Entry cut to 24576 bytes from tile 2 (it recorded 32768 bytes from tile 2).",
                         "<Free list>: Free list rebuilt with 1 tiles; 0 tiles that no entry holds were freed."}));
  EXPECT_EQ(fs->FreePagesCount(), 1);
  EXPECT_EQ(GetLE32(RawAt(kmkOfsWriteMark, 4).data(), 0), 0);
  // The free tile goes to a new file; a keeps its own.
  Put(*fs, "\\c", 4 * 8192);
  fs->Close();
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(ContentNow("\\a"), ContentOf("\\a", 3 * 8192));
  EXPECT_EQ(ContentNow("\\b"), ContentOf("\\b", 100));
  EXPECT_EQ(ContentNow("\\c"), ContentOf("\\c", 4 * 8192));
}

// A process whose readers keep the container while its write lock goes
// back holds no lock for a moment: a writer of another process that dies
// there leaves the mark (here: a grew into the free tile, the table does not
// know). The read lock taken back repairs first, so the readers never read
// what the dead writer left half done.
TEST_F(CompoundKillTest, AReadLockTakenBackRepairsWhatAWriterLeftMeanwhile) {
  {
    auto fs = CreateAndOpen(false);
    Put(*fs, "\\a", 3 * 8192);
    Put(*fs, "\\gone", 8192);
    Put(*fs, "\\b", 100);
    Put(*fs, "\\x", 100);
    ASSERT_TRUE(fs->DeleteFile(u"\\gone"));
  }
  int32_t aLast = 0;
  auto fs = Make(false);
  fs->Open();
  ASSERT_TRUE(fs->BeginRead());
  for (int32_t t = fs->GetFirstPageNo(u"\\a"); t >= 0; t = fs->GetSuccessorPage(t)) aLast = t;
  ASSERT_TRUE(fs->BeginWrite());  // the read lock is traded for the write lock
  ASSERT_TRUE(fs->DeleteFile(u"\\x"));
  fs->EndWrite();
  int gaps = 0;
  fs->Impl()->SetLockGapHook([&] {
    if (++gaps > 1) return;
    PokeRaw32(AllocEntryOffset(aLast), GetLE32(RawAt(kmkOfsFreeListHead, 4).data(), 0));
    std::vector<uint8_t> size(8);
    PutLE64(size.data(), 0, 4 * 8192);
    PokeRaw(kmkTileSize + kmkOfsEntrySize, size);
    PokeRaw32(kmkOfsChangeCounter, GetLE32(RawAt(kmkOfsChangeCounter, 4).data(), 0) + 1);
    PokeRaw32(kmkOfsWriteMark, kmkWriteMarkSet);
  });
  fs->Impl()->ReleaseStep();  // the write lock goes, the read lock comes back
  EXPECT_GE(gaps, 1);
  EXPECT_EQ(fs->Impl()->PhysicalLockType(), TmkPhysicalLockType::pltRead);
  EXPECT_EQ(GetLE32(RawAt(kmkOfsWriteMark, 4).data(), 0), 0) << "repaired before anything was read";
  const int32_t h = fs->OpenFile(u"\\a", fmOpenRead);
  EXPECT_EQ(ReadAll(*fs, h), ContentOf("\\a", 3 * 8192));
  fs->CloseFile(h);
  fs->EndRead();
  fs->Close();
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(ContentNow("\\b"), ContentOf("\\b", 100));
  EXPECT_EQ(ContentNow("\\x"), std::vector<uint8_t>());
}

// Entries that name more than their chains hold, chains that run past their
// entries and chains no entry names: the repair cuts and frees until the
// container checks clean, keeping every whole file.
TEST_F(CompoundKillTest, TheRepairCutsEntriesToTheirChainsAndFreesTheRest) {
  int32_t bFirst = 0;
  {
    auto fs = CreateAndOpen(false);
    Put(*fs, "\\a", 2 * 8192);
    Put(*fs, "\\b", 3 * 8192);
    Put(*fs, "\\orphan", 2 * 8192);
    Put(*fs, "\\z", 10);
    bFirst = fs->GetFirstPageNo(u"\\b");
  }
  const int64_t root = kmkTileSize;
  std::vector<uint8_t> size(8);
  PutLE64(size.data(), 0, 5 * 8192);
  PokeRaw(root + 0 * kmkDirEntrySize + kmkOfsEntrySize, size);  // a claims five tiles, has two
  PutLE64(size.data(), 0, 8192);
  PokeRaw(root + 1 * kmkDirEntrySize + kmkOfsEntrySize, size);  // b claims one tile, has three
  PokeRaw(root + 2 * kmkDirEntrySize, Bytes(1, 0));             // no entry names the orphan chain
  PokeRaw32(kmkOfsWriteMark, kmkWriteMarkSet);
  std::vector<std::string> reports;
  auto fs = Make(false);
  fs->SetOnRepair([&](const String& path, const String& msg) { reports.push_back(Utf8(path) + ": " + Utf8(msg)); });
  fs->Open();
  EXPECT_NE(std::find(reports.begin(), reports.end(),
                      "\\a: Entry cut to 16384 bytes from tile 2 (it recorded 40960 bytes from tile 2)."),
            reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(),
                      "<Free list>: Free list rebuilt with 4 tiles; 4 tiles that no entry holds were freed."),
            reports.end());
  fs->Close();
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(ContentNow("\\a"), ContentOf("\\a", 2 * 8192));
  EXPECT_EQ(ContentNow("\\b"), ContentOf("\\b", 8192));
  EXPECT_EQ(ContentNow("\\z"), ContentOf("\\z", 10));
  EXPECT_EQ(bFirst, 4);
}

// The sweep: a victim process makes one write session (deletes, cuts, new
// files, a new folder, a file that grows) and is killed (SIGKILL) before its
// n-th write, for every n. Another process wrote before it; the next one
// writes after it. Then the container checks clean and every file the
// victim did not touch reads as it was.
TEST_F(CompoundKillTest, AWriterKilledAtAnyWriteLeavesAContainerTheNextWriterRepairs) {
  const std::map<std::string, size_t> survivors = {
      {"\\s1", 3 * 8192}, {"\\sdir\\s2", 2 * 8192 + 77}, {"\\s3", 100}};
  {
    auto fs = CreateAndOpen(false);
    ASSERT_TRUE(fs->CreateDir(u"\\sdir"));
    ASSERT_TRUE(fs->CreateDir(u"\\vdir"));
    Put(*fs, "\\v1", 4 * 8192);
    Put(*fs, "\\s1", survivors.at("\\s1"));
    Put(*fs, "\\v2", 2 * 8192 + 1);
    Put(*fs, "\\sdir\\s2", survivors.at("\\sdir\\s2"));
    Put(*fs, "\\vdir\\v3", 3 * 8192);
    Put(*fs, "\\gone", 2 * 8192);
    Put(*fs, "\\s3", survivors.at("\\s3"));
    ASSERT_TRUE(fs->DeleteFile(u"\\gone"));
  }
  const std::vector<uint8_t> base = RawFile();

  // The victim's session; with killAt 0 it runs through and returns its writes.
  auto victim = [this](int killAt) {
    return RunInChild([&] {
      auto fs = Make(false);
      fs->Open();
      int writes = 0;
      fs->Impl()->SetWriteHook([&] {
        if (++writes == killAt) kill(getpid(), SIGKILL);
      });
      if (!fs->BeginWrite()) return 201;
      if (!fs->DeleteFile(u"\\v2")) return 202;
      const int32_t v1 = fs->OpenFile(u"\\v1", fmOpenReadWrite);
      fs->SetFileSize(v1, 8192 + 10);
      const std::vector<uint8_t> v4 = ContentOf("\\vdir\\v4", 5 * 8192);
      const int32_t h4 = fs->CreateFile(u"\\vdir\\v4");
      if (fs->FileWrite(h4, 0, v4.data(), static_cast<int32_t>(v4.size())) != static_cast<int32_t>(v4.size()))
        return 203;
      const int32_t v3 = fs->OpenFile(u"\\vdir\\v3", fmOpenReadWrite);
      const std::vector<uint8_t> more = ContentOf("more", 2 * 8192);
      if (fs->FileWrite(v3, 3 * 8192, more.data(), static_cast<int32_t>(more.size())) != 2 * 8192) return 204;
      if (!fs->CreateDir(u"\\vdir\\sub")) return 205;
      const int32_t h5 = fs->CreateFile(u"\\vdir\\sub\\v5");
      const std::vector<uint8_t> v5 = ContentOf("\\vdir\\sub\\v5", 9000);
      if (fs->FileWrite(h5, 0, v5.data(), 9000) != 9000) return 206;
      for (int32_t h : {v1, h4, v3, h5}) fs->CloseFile(h);
      fs->EndWrite();
      fs->Close();
      return std::min(writes, 199);
    });
  };
  // Another process writes a file of its own; 1 when it found a repair to make.
  auto other = [this](const std::string& name) {
    return RunInChild([&] {
      auto fs = Make(false);
      bool repaired = false;
      fs->SetOnRepair([&](const String&, const String&) { repaired = true; });
      fs->Open();
      const std::vector<uint8_t> data = ContentOf(name, 3 * 8192 + 5);
      const int32_t h = fs->CreateFile(Utf8ToString(name));
      if (fs->FileWrite(h, 0, data.data(), static_cast<int32_t>(data.size())) != static_cast<int32_t>(data.size()))
        return 10;
      fs->CloseFile(h);
      fs->Close();
      return repaired ? 1 : 0;
    });
  };

  SetImage(base);
  ASSERT_EQ(other("\\before"), 0);
  const int writes = victim(0);
  ASSERT_GT(writes, 10);
  ASSERT_LT(writes, 199);
  EXPECT_EQ(Check(), "");

  for (int n = 1; n <= writes; ++n) {
    SetImage(base);
    ASSERT_EQ(other("\\before"), 0) << "kill at write " << n;
    ASSERT_EQ(victim(n), -1) << "kill at write " << n;
    // Nothing reached the file before the first write, so there is nothing to repair.
    EXPECT_EQ(other("\\after"), n == 1 ? 0 : 1) << "kill at write " << n;
    EXPECT_EQ(Check(), "") << "kill at write " << n;
    for (const auto& [name, size] : survivors)
      EXPECT_EQ(ContentNow(name), ContentOf(name, size)) << name << ", kill at write " << n;
    EXPECT_EQ(ContentNow("\\before"), ContentOf("\\before", 3 * 8192 + 5)) << "kill at write " << n;
    EXPECT_EQ(ContentNow("\\after"), ContentOf("\\after", 3 * 8192 + 5)) << "kill at write " << n;
    // The victim's files hold their own bytes only: a file it cut holds at
    // least what it kept (the entry may end with its chain, between the
    // old and the new size); one it grew is its old or its new self; a new
    // one is missing or a part of what was written.
    const std::vector<uint8_t> v1 = ContentNow("\\v1");
    EXPECT_TRUE(v1.size() >= 8192 + 10 && v1 == ContentOf("\\v1", v1.size())) << "kill at write " << n;
    std::vector<uint8_t> v3Grown = ContentOf("\\vdir\\v3", 3 * 8192);
    const std::vector<uint8_t> v3Old = v3Grown;
    const std::vector<uint8_t> more = ContentOf("more", 2 * 8192);
    v3Grown.insert(v3Grown.end(), more.begin(), more.end());
    const std::vector<uint8_t> v3 = ContentNow("\\vdir\\v3");
    EXPECT_TRUE(v3 == v3Old || v3 == v3Grown) << "kill at write " << n;
    const std::vector<uint8_t> v4 = ContentNow("\\vdir\\v4");
    EXPECT_TRUE(v4 == ContentOf("\\vdir\\v4", v4.size())) << "kill at write " << n;
    if (HasFailure()) break;
  }
}

}  // namespace
