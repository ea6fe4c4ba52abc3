// Maintenance of a container: the consistency check and each defect it
// reports, compaction (also when a rename fails at any step) and export of
// files into a folder of the OS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/fs/mkCompoundFile.h"
#include "tests/engine/storage/fs/mkCompoundFileTestSupport.h"

namespace {

using namespace compound_test;

// Builds containers with known contents, then damages, compacts or exports them and compares the
// outcome with the same contents computed afresh. BuildWithHoles makes the fragmented container
// that the compaction and export tests start from. Contents, Check and the raw image look at the
// result through objects of their own, so the tests take them before opening their container or
// after closing it. A file's bytes depend on its full path, so content that ends up under another
// file's name shows as a difference.
std::vector<uint8_t> PatternOf(const std::string& name, size_t size) {
  std::vector<uint8_t> v(size);
  const auto seed = static_cast<uint8_t>(std::hash<std::string>{}(name));
  // The term i / 8192 sets tiles apart: 8192 * 7 is a multiple of 256, so without it each tile of
  // a file would hold the same bytes and a swapped tile would go unseen.
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 8192);
  return v;
}

// A file that cannot be opened gives an empty vector, so a comparison with a container image also
// fails when the file is missing.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class CompoundMaintenanceTest : public TCompoundFixture {
 protected:
  // The handle is closed at once, since Compress refuses to run while a file is open.
  static void Put(TmkCompoundFileIntf& fs, const std::string& name, size_t size) {
    fs.CloseFile(WriteFile(fs, Utf8ToString(name), PatternOf(name, size)));
  }
  // Defects as "path: message" lines, and their count as returned.
  std::vector<std::string> Check(int32_t* count = nullptr) const {
    // This object is given a file name but is not opened, because PerformCheck raises on an open
    // container.
    TmkCompoundFileIntf fs;
    fs.SetFileName(Path());
    std::vector<std::string> defects;
    const int32_t n = fs.PerformCheck(
        [&](const String& path, const String& msg) { defects.push_back(Utf8(path) + ": " + Utf8(msg)); });
    if (count) *count = n;
    EXPECT_EQ(n, static_cast<int32_t>(defects.size()));
    return defects;
  }
  // Every file below dir with its content, read through fs.
  static void Collect(TmkCompoundFileIntf& fs, const String& dir, std::map<std::string, std::vector<uint8_t>>& out) {
    // The entries are gathered first and the search is closed before files are opened or
    // subfolders entered, so no two searches of this walk overlap.
    std::vector<std::pair<String, bool>> entries;
    TmkFindFileRec rec;
    for (bool found = fs.FindFirstFile(dir + u"\\*", faAnyFile, rec); found; found = fs.FindNextFile(rec))
      entries.emplace_back(rec.Name, (rec.Attr & faDirectory) != 0);
    fs.FindFileClose(rec);
    for (const auto& [name, isDir] : entries) {
      const String path = dir + u"\\" + name;
      if (isDir) {
        // Indexing creates an empty entry whose key ends in a backslash. An empty folder thus
        // takes part in the comparison, and losing it makes the maps differ.
        out[Utf8(path) + "\\"];
        Collect(fs, path, out);
        continue;
      }
      const int32_t h = fs.OpenFile(path, fmOpenRead);
      out[Utf8(path)] = ReadAll(fs, h);
      fs.CloseFile(h);
    }
  }
  std::map<std::string, std::vector<uint8_t>> Contents() const {
    auto fs = Make(false, true);
    fs->Open();
    std::map<std::string, std::vector<uint8_t>> all;
    Collect(*fs, u"", all);
    return all;
  }
  // Files in several folders; every second file deleted, so that many freed
  // tiles lie between the others.
  void BuildWithHoles() const {
    auto fs = CreateAndOpen(false);
    ASSERT_TRUE(fs->CreateDir(u"\\d"));
    ASSERT_TRUE(fs->CreateDir(u"\\d\\e"));
    for (int i = 0; i < 20; ++i) {
      // The remainder of i by 3 picks the folder: 3 gives \d\f3, 1 gives \d\e\f1 and 5 gives \f5.
      // Tests that name a file rely on this rule.
      const std::string name = (i % 3 == 0 ? "\\d\\f" : i % 3 == 1 ? "\\d\\e\\f" : "\\f") + std::to_string(i);
      // Sizes run from 24476 to 24495 bytes, just under three tiles (24576), so each file takes
      // three tiles and ends inside the last one.
      Put(*fs, name, static_cast<size_t>(3 * 8192 - 100 + i));
    }
    // Deletes 0, 2, ... 18, ten files of three tiles each, which frees 30 tiles. The odd numbers 1
    // to 19 remain.
    for (int i = 0; i < 19; i += 2) {
      const std::string name = (i % 3 == 0 ? "\\d\\f" : i % 3 == 1 ? "\\d\\e\\f" : "\\f") + std::to_string(i);
      ASSERT_TRUE(fs->DeleteFile(Utf8ToString(name)));
    }
    // The bound lies a little below the 30 tiles freed; it proves that the container really has
    // holes before a test depends on them.
    ASSERT_GE(fs->FreePagesCount(), 25);
  }
  std::string Sibling(const std::string& name) const { return FDir + "/" + name; }
};

// ---------------------------------------------------------------------------
// PerformCheck

TEST_F(CompoundMaintenanceTest, AFreshContainerChecksClean) {
  Make()->NewFile();
  // Starts at -1 so that the 0 expected below can only come from the check.
  int32_t count = -1;
  EXPECT_EQ(Check(&count), std::vector<std::string>{});
  EXPECT_EQ(count, 0);
  // Creates the container anew under the same path; tiles freed by deleting files must not count
  // as defects.
  BuildWithHoles();
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(CompoundMaintenanceTest, EachDefectIsReportedWithItsText) {
  int32_t a = 0, b = 0, c = 0;
  {
    auto fs = CreateAndOpen(false);
    Put(*fs, "\\a", 2 * 8192);
    Put(*fs, "\\b", 8192);
    Put(*fs, "\\c", 100);
    a = fs->GetFirstPageNo(u"\\a");
    b = fs->GetFirstPageNo(u"\\b");
    c = fs->GetFirstPageNo(u"\\c");
  }
  const int32_t aSecond = a + 1;
  // Several cases use the second tile of \a, so this makes sure that the allocation entry of its
  // first tile really points to the tile right after it.
  ASSERT_EQ(GetLE32(RawAt(AllocEntryOffset(a), 4).data(), 0), aSecond);
  const std::vector<uint8_t> good = RawFile();
  const int64_t entry = kmkTileSize;  // \a, \b, \c are entries 0, 1, 2 of the root
  // Changes only the size in the directory entry; the tile chain stays as it was, which is what
  // makes the two disagree.
  auto pokeSize = [&](int index, int64_t size) {
    std::vector<uint8_t> raw(8);
    PutLE64(raw.data(), 0, size);
    PokeRaw(entry + index * kmkDirEntrySize + kmkOfsEntrySize, raw);
  };
  // Points an entry at another start tile. The chain it named before stays allocated but loses its
  // owner, so a single change can give several defects.
  auto pokeFirst = [&](int index, int32_t tile) {
    PokeRaw32(entry + index * kmkDirEntrySize + kmkOfsEntryFirstTile, tile);
  };
  auto t = [](int32_t n) { return std::to_string(n); };
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<std::string> defects;
  };
  // Each case lists all messages in the order they are reported. Sizes are compared by whole
  // tiles: \c with 100 bytes fits its one tile and draws no message, while 20000 bytes would need
  // three tiles and do. Moving the start of \c also leaves its old chain without an entry, hence
  // the extra <UnassignedFile1> lines.
  const Case cases[] = {
      {"a chain no entry names",
       [&] { PokeRaw(entry + 1 * kmkDirEntrySize, Bytes(1, 0)); },
       {"<UnassignedFile1>: Tile chain starting at tile no " + t(b) + " has no corresponding directory entry.",
        "<UnassignedFile1>: File size is different for directory (-1) and FAT (8192)."}},
      {"a chain that runs into another file's tile",
       [&] { PokeRaw32(AllocEntryOffset(b), aSecond); },
       {"\\b: File shares tile " + t(aSecond) + " with file \\a."}},
      {"a size the chain does not match", [&] { pokeSize(2, 20000); },
       {"\\c: File size is different for directory (20000) and FAT (8192)."}},
      {"an entry that starts inside another file",
       [&] { pokeFirst(2, aSecond); },
       {"<UnassignedFile1>: Tile chain starting at tile no " + t(c) + " has no corresponding directory entry.",
        "<UnassignedFile1>: File size is different for directory (-1) and FAT (8192).",
        "\\c: File starts within file \\a."}},
      {"two entries on one start tile",
       [&] { pokeFirst(2, b); },
       {": Two directory entries use the same start page.",
        "<UnassignedFile1>: Tile chain starting at tile no " + t(c) + " has no corresponding directory entry.",
        "<UnassignedFile1>: File size is different for directory (-1) and FAT (8192)."}},
  };
  for (const Case& k : cases) {
    // Undoes the damage of the case before. Writing over the file from offset 0 is enough, since
    // the damage changes bytes in place and not the length.
    PokeRaw(0, good);
    k.damage();
    int32_t count = 0;
    EXPECT_EQ(Check(&count), k.defects) << k.what;
    EXPECT_EQ(count, static_cast<int32_t>(k.defects.size())) << k.what;
  }
}

TEST_F(CompoundMaintenanceTest, CheckingAnOpenContainerRaises) {
  auto fs = CreateAndOpen();
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->PerformCheck(nullptr); }),
            "Compound file " + FPath + " must not be open in order to perform check.");
  fs->Close();
  EXPECT_EQ(fs->PerformCheck(nullptr), 0);  // no receiver needed
}

// ---------------------------------------------------------------------------
// Compress

TEST_F(CompoundMaintenanceTest, CompressDropsFreedTilesAndKeepsEveryFile) {
  BuildWithHoles();
  const auto before = Contents();
  // Taken before Compress, to be compared with the backup byte for byte.
  const std::vector<uint8_t> oldImage = RawFile();
  auto fs = Make(false);
  fs->Open();
  FindAll(*fs, u"\\d\\e\\*");  // folders looked up are no open files
  fs->Compress();
  EXPECT_TRUE(fs->IsOpen());
  EXPECT_EQ(fs->FreePagesCount(), 0);
  fs->Close();
  // Half of the twenty files are gone, 30 of 60 data tiles, so the file should shrink to about
  // half; two thirds leaves room for folders and tables.
  EXPECT_LT(RawSize(), static_cast<int64_t>(oldImage.size()) * 2 / 3);
  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(Check(), std::vector<std::string>{});
  EXPECT_EQ(FileBytes(Sibling("db.bak.qvld")), oldImage);  // the previous file stays as the backup
  EXPECT_FALSE(std::filesystem::exists(Sibling("db.tmp.qvld")));
}

TEST_F(CompoundMaintenanceTest, CompressWithAnOpenFileRaisesAndChangesNothing) {
  BuildWithHoles();
  const std::vector<uint8_t> oldImage = RawFile();
  auto fs = Make(false);
  fs->Open();
  const int32_t h = fs->OpenFile(u"\\f5", fmOpenRead);
  ASSERT_GE(h, 0);
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->Compress(); }), "Cannot compress with open files.");
  // The refusal must leave the open handle usable. \f5 has 3 * 8192 - 100 + 5 bytes, hence the 95.
  EXPECT_EQ(ReadAll(*fs, h), PatternOf("\\f5", 3 * 8192 - 95));
  fs->Close();
  EXPECT_EQ(RawFile(), oldImage);
  EXPECT_FALSE(std::filesystem::exists(Sibling("db.tmp.qvld")));
  EXPECT_FALSE(std::filesystem::exists(Sibling("db.bak.qvld")));
}

// A rename refused at each step: the error names the file that could not
// take its name, the container is open again with every file as it was,
// and no temporary file is left.
TEST_F(CompoundMaintenanceTest, AFailedRenameAtAnyStepLosesNothing) {
  struct Case {
    const char* what;
    // The order is container to backup name, copy to container name, and, if that fails, backup
    // back to container name. Calls beyond the list succeed.
    std::vector<bool> renames;  // outcome of the 1st, 2nd, 3rd rename
    std::string error;
    bool reopened;
  };
  const Case cases[] = {
      {"the container cannot take the backup name", {false}, "db.bak.qvld", true},
      {"the copy cannot take the container's name", {true, false, true}, "db.qvld", true},
      {"neither the copy nor the previous file can take the name", {true, false, false}, "db.qvld", false},
  };
  for (const Case& c : cases) {
    // A backup left by an earlier case could otherwise be taken for the result of this one.
    std::filesystem::remove(Sibling("db.bak.qvld"));
    BuildWithHoles();
    const auto before = Contents();
    const std::vector<uint8_t> oldImage = RawFile();
    auto fs = Make(false);
    size_t call = 0;
    fs->SetRenameFunction([&](const String& from, const String& to) {
      const bool ok = call < c.renames.size() ? c.renames[call] : true;
      ++call;
      // A refused step returns false without touching the disk; an allowed one does the real
      // rename, so the files checked below are where Compress left them.
      return ok && platform::os::RenameFile(from, to);
    });
    fs->Open();
    EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->Compress(); }),
              "Cannot rename compound file \"" + Sibling(c.error) + "\".")
        << c.what;
    EXPECT_EQ(fs->IsOpen(), c.reopened) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Sibling("db.tmp.qvld"))) << c.what;
    fs->Close();
    if (c.reopened) {
      EXPECT_EQ(RawFile(), oldImage) << c.what;
      EXPECT_EQ(Contents(), before) << c.what;
    } else {
      // With the way back refused too, nothing bears the container's name any more, and the backup
      // is where the old image must be found.
      EXPECT_EQ(FileBytes(Sibling("db.bak.qvld")), oldImage) << c.what;  // whole under the backup name
    }
  }
}

TEST_F(CompoundMaintenanceTest, AFolderInTheWayOfTheBackupStopsCompressSafely) {
  BuildWithHoles();
  const std::vector<uint8_t> oldImage = RawFile();
  // No rename function is set in this test: a real folder occupies the backup name, and a file
  // cannot be renamed onto a folder.
  ASSERT_TRUE(std::filesystem::create_directory(Sibling("db.bak.qvld")));
  auto fs = Make(false);
  fs->Open();
  EXPECT_EQ(MessageOf<EmkCompoundFileError>([&] { fs->Compress(); }),
            "Cannot rename compound file \"" + Sibling("db.bak.qvld") + "\".");
  EXPECT_TRUE(fs->IsOpen());
  fs->Close();
  EXPECT_EQ(RawFile(), oldImage);
  EXPECT_FALSE(std::filesystem::exists(Sibling("db.tmp.qvld")));
}

// ---------------------------------------------------------------------------
// Export

TEST_F(CompoundMaintenanceTest, ExportReproducesFilesByteForByte) {
  BuildWithHoles();
  auto fs = Make(false);
  fs->Open();
  const std::string out = Sibling("out");
  std::filesystem::create_directory(out);
  fs->ExportFiles(u"\\d\\*", Utf8ToString(out + "/"), false);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"e", "f3", "f9", "f15"}));  // folders come out as files too
  for (const char* name : {"f3", "f9", "f15"}) {
    // The pattern was made from the full path inside the container, so the bare name would give
    // other bytes. name + 1 skips the "f": "f15" gives 15 and a size of 24491.
    const std::string inner = std::string("\\d\\") + name;
    EXPECT_EQ(FileBytes(out + "/" + name), PatternOf(inner, static_cast<size_t>(3 * 8192 - 100 + std::stoi(name + 1))))
        << name;
  }
  fs->ExportFile(u"\\f5", Utf8ToString(out + "/single"));
  EXPECT_EQ(FileBytes(out + "/single"), PatternOf("\\f5", 3 * 8192 - 95));
  // An empty file has no bytes to copy, yet the export must still create it.
  fs->CloseFile(WriteFile(*fs, u"\\empty", {}));
  fs->ExportFile(u"\\empty", Utf8ToString(out + "/empty"));
  EXPECT_TRUE(std::filesystem::exists(out + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(out + "/empty"), 0u);

  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->ExportFile(u"\\nothing", Utf8ToString(out + "/x")); }),
            "File \\nothing not found.");
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->ExportFiles(u"\\nowhere\\*", Utf8ToString(out + "/"), false); }),
            "Directory \"\\nowhere\" not found.");
  // The parent folders of the target do not exist, so creating the file fails; the message carries
  // the target path and not the name inside the container.
  EXPECT_EQ(MessageOf<EInOutError>([&] { fs->ExportFile(u"\\f5", Utf8ToString(out + "/no/such/dir")); }),
            "Cannot create file " + out + "/no/such/dir.");
}

// Stored names are data: one that holds a delimiter or is "." or ".." would
// put a file outside the target folder. The export refuses it before it
// writes anything.
TEST_F(CompoundMaintenanceTest, ExportRefusesNamesThatLeaveTheFolder) {
  const std::string out = Sibling("out");
  for (const std::string crafted : {"..\\x", "a/b", "..", ".", "x\\..\\..\\y"}) {
    std::filesystem::remove_all(out);
    // A fresh folder for each name, so that the emptiness test below speaks for this name alone.
    std::filesystem::create_directory(out);
    {
      auto fs = CreateAndOpen(false);
      // A plain name that comes before the crafted one. If names were checked one by one while
      // exporting, this file would already be in the folder when the error is raised.
      Put(*fs, "\\first", 10);
      Put(*fs, "\\victim", 20);
    }
    // The zeros wipe what is left of "victim" behind a shorter name and end the crafted one: "a/b"
    // becomes those three bytes followed by zeros.
    std::vector<uint8_t> name(80, 0);
    std::copy(crafted.begin(), crafted.end(), name.begin());
    PokeRaw(kmkTileSize + kmkDirEntrySize, name);  // entry 1 of the root
    auto fs = Make(false);
    fs->Open();
    EXPECT_EQ(MessageOf<EInOutError>([&] { fs->ExportFiles(u"\\*", Utf8ToString(out + "/"), false); }),
              "Cannot export \"" + crafted + "\": the name is not a plain file name.")
        << crafted;
    EXPECT_TRUE(std::filesystem::is_empty(out)) << crafted;
    // Where "..\x" would land, one level above the target folder; "x\..\..\y" would likewise end
    // at y there.
    EXPECT_FALSE(std::filesystem::exists(FDir + "/x")) << crafted;
    EXPECT_FALSE(std::filesystem::exists(FDir + "/y")) << crafted;
    fs->Close();
  }
}

}  // namespace
