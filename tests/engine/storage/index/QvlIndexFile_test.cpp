// The index file: page 0 of each layout against hand-made images, the tree
// chosen per version, the definition read back, open errors, the stored
// entry count, level limits, free pages, bulk inserts and error reporting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TreeTestSupport.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlBTree.h"
#include "engine/storage/index/QvlIndexFile.h"

namespace engine::tree_test {
namespace {
namespace index_file {

using platform::rtl::FormatArgs;

// Entries: Int32 record number, then the key. Fixed-size keys order
// bytewise; variable-size ones (a length byte and the characters, as a
// String level) by their characters; equal keys by record number.
bool EntryLess(const void* X, const void* Y, void*, TVglOptions, void* Param) {
  // The definition tells the two layouts apart at run time, so one function serves both trees.
  // With no definition it answers false for every pair, which makes all entries look equal.
  const TQvlSortDef* def = TQvlIndexFile::DefinitionOf(Param);
  if (!def) return false;
  const auto* x = static_cast<const uint8_t*>(X);
  const auto* y = static_cast<const uint8_t*>(Y);
  int c = 0;
  if (def->IsVarSize) {
    // A String level of Size 21 holds a length byte and up to 20 characters, so the limit is 20.
    // Cutting the stored length to it keeps memcmp inside the level even when the length byte
    // holds a larger value.
    const int limit = std::clamp<int>(def->Items[0].Size - 1, 0, 255);
    const int nx = std::min<int>(x[4], limit);
    const int ny = std::min<int>(y[4], limit);
    c = std::memcmp(x + 5, y + 5, static_cast<size_t>(std::min(nx, ny)));
    // When the common part is equal the shorter text comes first: "ab" against "abc" gives 2 - 3 =
    // -1, so "ab" is less.
    if (c == 0) c = nx - ny;
  } else {
    // Compares the whole padded key, 8 bytes for an entry of 12. The max keeps a size below 4 from
    // turning into a huge unsigned length.
    c = std::memcmp(x + 4, y + 4, static_cast<size_t>(std::max(def->Size() - 4, 0)));
  }
  if (c != 0) return c < 0;
  // The record number breaks ties, so two entries are equal only if both key and record number
  // agree. The duplicate and count tests depend on this.
  return TmkMemory::ReadInt32(x, 0) < TmkMemory::ReadInt32(y, 0);
}

// A fixed entry of Size bytes: the record number, then Text zero-padded.
std::vector<uint8_t> FixedEntry(int32_t recNo, const std::string& text, int32_t size) {
  // The vector starts zeroed, which gives the padding after a short text. Size must be at least 4,
  // or the subtraction in the copy below wraps around.
  std::vector<uint8_t> e(static_cast<size_t>(size));
  TmkMemory::WriteInt32(e.data(), 0, recNo);
  std::memcpy(e.data() + 4, text.data(), std::min<size_t>(text.size(), e.size() - 4));
  return e;
}

// A variable entry: the record number, a length byte and the characters.
std::vector<uint8_t> VarEntry(int32_t recNo, const std::string& text) {
  // The result is only as long as its text: "alpha" gives 5 + 5 = 10 bytes. Tests that use it as a
  // search buffer first resize it to the full entry size, because a found entry is written back
  // into it.
  std::vector<uint8_t> e(5 + text.size());
  TmkMemory::WriteInt32(e.data(), 0, recNo);
  // The length has one byte, so texts must stay within 255 characters.
  e[4] = static_cast<uint8_t>(text.size());
  std::memcpy(e.data() + 5, text.data(), text.size());
  return e;
}

TQvlSortDefItem Level(int16_t fieldNo, bool descending, int16_t size, uint8_t type = 1) {
  return TQvlSortDefItem{type, fieldNo, size, descending};
}

// Builds a definition whose entry size is the record number plus the sum of the level sizes. For
// sizes 21 and 31 that is 4 + 21 + 31 = 56. The level sizes already include the length byte of a
// String.
std::unique_ptr<TQvlSortDef> Plain(const std::vector<TQvlSortDefItem>& levels, bool unique,
                                   bool varSize = false) {
  auto def = std::make_unique<TQvlSortDef>(u"Customer");
  int32_t size = 4;
  for (size_t i = 0; i < levels.size(); ++i) {
    def->Items[i] = levels[i];
    size += levels[i].Size;
  }
  def->LevelCount = static_cast<int16_t>(levels.size());
  def->IsUnique = unique;
  def->IsVarSize = varSize;
  def->SetSize(size);
  return def;
}

// The definition of the fixtures: unique, column 3 (21 bytes) ascending,
// column 5 (31 bytes) descending.
std::unique_ptr<TQvlSortDef> TwoLevels() { return Plain({Level(3, false, 21), Level(5, true, 31)}, true); }

// A calculation that only carries its language and source text, enough to check how an index file
// stores and restores them. It computes nothing: both Calculate methods leave the value as it was.
// IsSame compares the source and ignores the language, so tests that care about the language check
// Kind separately.
class TestCalculation : public TQvlCalculation {
 public:
  TestCalculation(TQvlExpressionSyntax kind, String source) : TQvlCalculation(std::move(source)), FKind(kind) {}
  TQvlExpressionSyntax GetKind() const override { return FKind; }
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TestCalculation>(FKind, FSource);
  }
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TQvlCalculation& other) const override { return other.Source() == FSource; }
  void Calculate(TQvlDataValue&) override {}
  void Calculate(TQvlRltnIdx, const uint8_t*, TQvlDataValue&) override {}

 private:
  TQvlExpressionSyntax FKind;
};

// A calculated definition on a String key of 21 bytes.
std::unique_ptr<TQvlSortDef> CalculatedDef(TQvlExpressionSyntax kind, const String& text, bool varSize) {
  auto def = std::make_unique<TQvlSortDef>(u"Customer", std::make_unique<TestCalculation>(kind, text), false);
  def->LevelCount = 1;
  def->Items[0] = Level(0, false, 21);
  def->IsVarSize = varSize;
  // The record number and the one key level: 4 + 21 = 25.
  def->SetSize(25);
  return def;
}

// Reads a page image from a text file. A "# size N" line allocates N zero bytes, other lines
// starting with # are skipped, and each remaining line is a hex offset, one closing character, and
// hex bytes to store from there on. Bytes not listed stay zero. The size line has to come before
// the first data row, since bytes.at throws when a position lies outside the buffer.
std::vector<uint8_t> LoadPageFixture(const std::string& name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/index/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    // Also starts with #, so the next test skips the rest of the loop for it. The 7 is the length
    // of "# size ".
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    // Drops the last character of the offset and reads the rest as hex, so "001e:" gives position
    // 30.
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1), nullptr, 16);
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

// One call of the error handler. The defaulted comparison lets a test compare the complete list of
// reported errors, which also shows that nothing extra was reported.
struct TError {
  int16_t Code;
  String Arg;
  bool operator==(const TError&) const = default;
};

class IndexFileTest : public TreeStorageTest {
 protected:
  void SetUp() override {
    TreeStorageTest::SetUp();
    // Called with a language and a source text to supply a calculation object. The read-back tests
    // look at the language and text that arrive here.
    FServices.OnCreateCalculation = [](TQvlExpressionSyntax kind, const String& source) {
      return std::make_unique<TestCalculation>(kind, source);
    };
  }

  // Gives an index with a name, file name, comparison and error handler, but neither opened nor
  // given a definition. Every index gets its own client storage over the fixture's page manager
  // and file system, so a second one can open what the first wrote.
  std::unique_ptr<TQvlIndexFile> MakeIndex(uint16_t version, const String& fileName = u"customer.qvli") {
    auto index = std::make_unique<TQvlIndexFile>(FServices, version,
                                                 std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr));
    index->SetName(u"Customer");
    index->SetFileName(fileName);
    index->SetCompareFunction(EntryLess);
    // The handler keeps a pointer to the fixture, so an index must not outlive its test.
    index->SetOnError([this](int16_t code, FormatArgs args) {
      String arg;
      if (args.size() > 0) {
        // Only the first argument is kept, and only if it is a String; otherwise Arg stays empty.
        if (const auto* s = std::get_if<String>(&args.begin()->Get())) arg = *s;
      }
      FErrors.push_back({code, arg});
      // The negated code is what the tests then expect as the method's result: error 37 becomes
      // -37.
      return static_cast<int16_t>(-code);
    });
    return index;
  }

  // A new file with Def at Version, flushed.
  std::unique_ptr<TQvlIndexFile> NewIndex(uint16_t version, std::unique_ptr<TQvlSortDef> def,
                                          const String& fileName = u"customer.qvli", int32_t pageSize = 4096) {
    auto index = MakeIndex(version, fileName);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The index is
    // therefore returned even when a step failed, and the test goes on with it.
    EXPECT_EQ(index->SetIndexDefinition(std::move(def)), 0);
    EXPECT_EQ(index->NewStorage(version, pageSize), 0);
    return index;
  }

  std::vector<uint8_t> Page0(const String& name) {
    // Cutting or zero-filling to 4096 matches the default page size of NewIndex, so the result can
    // be compared with a whole page image.
    auto bytes = ReadFile(name);
    bytes.resize(4096);
    return bytes;
  }

  TQvlServices FServices{1};
  std::vector<TError> FErrors;
};

// ---------------------------------------------------------------------------
// Page 0

TEST_F(IndexFileTest, PageZeroOfEachLayoutMatchesItsImage) {
  struct TCase {
    const char* Fixture;
    uint16_t Version;
    bool Calculated;
  };
  for (const TCase& c : {TCase{"v3_btree_page0.hex", 3, false}, TCase{"v6_btree_page0.hex", 6, false},
                         TCase{"v6_bplus_calculated_page0.hex", 6, true}}) {
    SCOPED_TRACE(c.Fixture);
    auto def = c.Calculated ? CalculatedDef(TQvlExpressionSyntax::tesQuorvelPL, u"Upper(Name)", true) : TwoLevels();
    auto index = NewIndex(c.Version, std::move(def));
    const int32_t size = index->IndSize();
    // Both entries have the same text, so the record number alone keeps them apart, and 7 goes in
    // before 3 so that they arrive out of order.
    for (int32_t recNo : {7, 3}) {
      const auto e = c.Calculated ? VarEntry(recNo, "ab") : FixedEntry(recNo, "ab", size);
      ASSERT_EQ(index->Add_Index(e.data(), static_cast<int32_t>(e.size())), 0);
    }
    // Pages are read from the file below, so the changes have to be written and the file closed
    // first.
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    EXPECT_EQ(Page0(u"customer.qvli"), LoadPageFixture(c.Fixture));
  }
}

TEST_F(IndexFileTest, VersionAndKeyKindChooseTheTree) {
  struct TCase {
    uint16_t Version;
    bool VarSize;
    // Wider than the 32-bit magic, so that -1 cannot coincide with a real one.
    int64_t Magic;  // -1: none
    bool BPlus;
  };
  // A B+ tree needs both version 6 and variable-size keys. Version 5 with variable-size keys still
  // gets a B-tree.
  const TCase cases[] = {{6, true, kQvlBPlusTreeIndexMagic, true}, {6, false, kQvlBTreeIndexMagic, false},
                         {5, true, kQvlBTreeIndexMagic, false},    {4, false, kQvlBTreeIndexMagic, false},
                         {3, false, -1, false},                     {1, false, -1, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.Version << " var " << c.VarSize);
    const auto def = Plain({Level(2, false, 11)}, false, c.VarSize);
    auto index = NewIndex(c.Version, std::make_unique<TQvlSortDef>(*def));
    EXPECT_EQ(dynamic_cast<TQvlBPlusTree*>(index->Tree()) != nullptr, c.BPlus);
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    const auto page = Page0(u"customer.qvli");
    // Read as a signed number and cast, because a magic with its top bit set would otherwise
    // compare as negative.
    const auto magic = static_cast<uint32_t>(TmkMemory::ReadInt32(page.data(), 0));
    if (c.Magic < 0) {
      EXPECT_NE(magic, kQvlBTreeIndexMagic);
      EXPECT_NE(magic, kQvlBPlusTreeIndexMagic);
      EXPECT_EQ(TmkMemory::ReadInt16(page.data(), 0), 4096);  // the tree header's page size
    } else {
      EXPECT_EQ(magic, static_cast<uint32_t>(c.Magic));
      // Where there is a magic it takes bytes 0 to 3 and the version follows at byte 4. Without
      // one, the tree header starts at byte 0.
      EXPECT_EQ(TmkMemory::ReadInt16(page.data(), 4), c.Version);
    }
    auto reopened = MakeIndex(c.Version);
    ASSERT_EQ(reopened->Open(), 0);
    EXPECT_EQ(dynamic_cast<TQvlBPlusTree*>(reopened->Tree()) != nullptr, c.BPlus);
    EXPECT_EQ(reopened->Version(), c.Version);
    // The version 5 case was created with IsVarSize set but reads back as fixed-size, so the flag
    // matches the tree kind and not the definition that was passed in.
    EXPECT_EQ(reopened->IndexDef()->IsVarSize, c.BPlus);
    // Record number and one level of 11 bytes: 4 + 11 = 15.
    EXPECT_EQ(reopened->IndSize(), 15);
  }
}

TEST_F(IndexFileTest, DefinitionsReadBackAsWritten) {
  struct TCase {
    uint16_t Version;
    bool Calculated;
    TQvlExpressionSyntax Kind;
  };
  // For the plain cases Kind is a placeholder that no check looks at. SQL appears only with
  // version 6, since the language is stored from version 5 on.
  const TCase cases[] = {{3, false, {}},
                         {4, false, {}},
                         {6, false, {}},
                         {3, true, TQvlExpressionSyntax::tesQuorvelPL},
                         {4, true, TQvlExpressionSyntax::tesQuorvelPL},
                         {5, true, TQvlExpressionSyntax::tesQuorvelPL},
                         {6, true, TQvlExpressionSyntax::tesQuorvelSQL}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.Version << " calculated " << c.Calculated);
    auto def = c.Calculated ? CalculatedDef(c.Kind, u"Upper(Name)", false)
                            : Plain({Level(3, false, 21), Level(5, true, 31, 16), Level(7, false, 8, 17)}, true);
    // Copied before NewIndex takes the definition over; the index then owns the original and frees
    // it on closing.
    const TQvlSortDef written(*def);
    auto index = NewIndex(c.Version, std::move(def));
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    EXPECT_EQ(index->IndexDef(), nullptr);  // closing frees the definition
    // The definition is gone at this point, so everything compared below must have come from the
    // file.
    ASSERT_EQ(index->Open(), 0);
    const TQvlSortDef& read = *index->IndexDef();
    EXPECT_EQ(read.Name(), u"Customer");
    EXPECT_EQ(read.Size(), written.Size());
    EXPECT_TRUE(SameSortDefLayout(read, written));
    if (c.Calculated) {
      ASSERT_NE(read.Calculation(), nullptr);
      EXPECT_EQ(read.Calculation()->Kind(), c.Kind);
      EXPECT_EQ(read.Source(), u"Upper(Name)");
      EXPECT_TRUE(index->Calculated());
    }
  }
}

TEST_F(IndexFileTest, StoredExpressionCarriesTheLanguageFromVersionFive) {
  for (const uint16_t version : {4, 5}) {
    auto index = NewIndex(version, CalculatedDef(TQvlExpressionSyntax::tesQuorvelPL, u"Upper(Name)", false));
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    const auto page = Page0(u"customer.qvli");
    // D = 6 + 24; the text length at D + 12, the text at D + 14.
    const int32_t n = TmkMemory::ReadInt16(page.data(), 42);
    // "Upper(Name)" has 11 characters. Version 5 puts an '@' in front of it, which makes 12 and
    // moves the 'U' one byte on.
    EXPECT_EQ(n, version == 4 ? 11 : 12);
    EXPECT_EQ(page[44], version == 4 ? 'U' : '@');
  }
}

// ---------------------------------------------------------------------------
// Open errors

TEST_F(IndexFileTest, MissingFileGives37AndMarksTheIndexLost) {
  auto index = MakeIndex(6, u"gone.qvli");
  // Errors on opening carry the file name as their argument, while the search, insert and
  // definition errors in later tests carry the index name.
  EXPECT_EQ(index->Open(), -37);
  EXPECT_TRUE(index->IsLost());
  EXPECT_FALSE(index->IsOpen());
  EXPECT_EQ(FErrors, (std::vector<TError>{{37, u"gone.qvli"}}));
  EXPECT_EQ(FormatEngineMessage(37, {u"gone.qvli"}), u"File not found or access denied: \"gone.qvli\"");
}

// Page-0 values out of their bounds, each alone on a good file.
TEST_F(IndexFileTest, DamagedDefinitionGives28) {
  // Each case overwrites Bytes at Offset, low byte first: 0x2c 0x01 is 300 and 0xe8 0x03 is 1000.
  // The undamaged entry size is 4 + 21 + 31 = 56, or 0x38, so 0x39 is just one too many, and 0x30
  // at version 3 makes the tree's key size 48 against an entry size of 56.
  struct TCase {
    const char* What;
    uint16_t Version;
    int32_t Offset;
    std::vector<uint8_t> Bytes;
  };
  // Version 6, B-tree: D = 30, levels at 39, entry size at 49.
  // Version 3: vector at 14, entry size at 69.
  const TCase cases[] = {
      {"level count 300", 6, 37, {0x2c, 0x01}},
      {"level count -1", 6, 37, {0xff, 0xff}},
      {"negative level size", 6, 41, {0x00, 0x80}},
      {"levels larger than the entry", 6, 41, {0x00, 0x10}},
      {"entry size 0", 6, 49, {0x00, 0x00}},
      {"entry size not the tree's key size", 6, 49, {0x39, 0x00}},
      {"entry size negative", 6, 49, {0xff, 0xff}},
      {"calculated flag on a plain definition", 6, 35, {0x01}},
      {"version 9 after the magic", 6, 4, {0x09, 0x00}},
      {"version 3 after the magic", 6, 4, {0x03, 0x00}},
      {"no magic at version 6", 6, 0, {0x00, 0x10, 0x00, 0x00}},
      {"B+ tree magic on a B-tree", 6, 0, {0xc9, 0x78, 0x66, 0xa6}},
      {"tree page size 1000", 6, 6, {0xe8, 0x03}},
      {"tree page count beyond the file", 6, 16, {0x00, 0x01}},
      {"magic at version 3", 3, 0, {0xaf, 0x37, 0xe5, 0x00}},
      {"version 3 entry size 0", 3, 69, {0x00, 0x00}},
      {"version 3 negative level size", 3, 16, {0xff, 0xff}},
      {"version 3 key size not the entry size", 3, 2, {0x30, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    {
      // The file is made anew for every case, so damage never adds up. The block ends the index's
      // life before the file is read and rewritten below.
      auto index = NewIndex(c.Version, TwoLevels());
      const auto e = FixedEntry(1, "x", index->IndSize());
      ASSERT_EQ(index->Add_Index(e.data(), index->IndSize()), 0);
      ASSERT_EQ(index->Flush(), 0);
    }
    auto bytes = ReadFile(u"customer.qvli");
    std::copy(c.Bytes.begin(), c.Bytes.end(), bytes.begin() + c.Offset);
    WriteFile(u"customer.qvli", bytes);
    // Leaves only what the following Open reports.
    FErrors.clear();
    auto index = MakeIndex(c.Version);
    EXPECT_EQ(index->Open(), -28);
    EXPECT_TRUE(index->IsLost());
    EXPECT_FALSE(index->IsOpen());
    EXPECT_EQ(FErrors, (std::vector<TError>{{28, u"customer.qvli"}}));
    std::vector<uint8_t> probe(64);
    // Comes after the comparison of FErrors because a search on a closed index reports an error of
    // its own. The 64 bytes have room for an entry of 56.
    EXPECT_EQ(index->Erster_Index(probe.data()), -91);
  }
}

TEST_F(IndexFileTest, AFailedOpenKeepsTheGivenDefinitionForARebuild) {
  // A file of 100 equal bytes is shorter than a page and has no valid start.
  WriteFile(u"customer.qvli", std::vector<uint8_t>(100, 0xEE));
  auto index = MakeIndex(6);
  ASSERT_EQ(index->SetIndexDefinition(TwoLevels()), 0);
  EXPECT_EQ(index->Open(), -28);
  // The definition set before Open survives the failure, so NewStorage can build a new file over
  // the bad one without being given it again, and that also clears the lost mark.
  ASSERT_NE(index->IndexDef(), nullptr);
  EXPECT_EQ(index->NewStorage(6, 4096), 0);
  EXPECT_FALSE(index->IsLost());
  EXPECT_EQ(index->ItemCount(), 0);
}

// ---------------------------------------------------------------------------
// The stored entry count

TEST_F(IndexFileTest, CountMovesOnlyWhenTheTreeChanged) {
  struct TCase {
    const char* Name;
    uint16_t Version;
    bool VarSize;
    int32_t AfterDuplicate;
  };
  // Both trees store an entry equal to a stored one once.
  for (const TCase& c : {TCase{"B-tree v6", 6, false, 1}, TCase{"B-tree v3", 3, false, 1},
                         TCase{"B+ tree", 6, true, 1}}) {
    SCOPED_TRACE(c.Name);
    FErrors.clear();
    auto index = NewIndex(c.Version, Plain({Level(2, false, 21)}, false, c.VarSize));
    const int32_t size = index->IndSize();
    auto entry = [&](int32_t recNo, const std::string& text) {
      auto e = c.VarSize ? VarEntry(recNo, text) : FixedEntry(recNo, text, size);
      // Deletes and searches take a buffer of the full entry size, here 4 + 21 = 25 bytes, even in
      // the B+ tree.
      e.resize(static_cast<size_t>(size));  // probes are whole buffers
      return e;
    };
    const auto a = entry(1, "alpha");
    const auto missing = entry(2, "beta");
    // The length really stored: 4 for the record number, 1 for the length byte and 5 for "alpha"
    // make 10.
    const auto len = static_cast<int32_t>(c.VarSize ? 10 : size);
    EXPECT_EQ(index->Add_Index(a.data(), len), 0);
    EXPECT_EQ(index->Add_Index(a.data(), len), 0);
    EXPECT_EQ(index->ItemCount(), c.AfterDuplicate);
    // Deleting an entry that is not there succeeds and leaves the count alone.
    EXPECT_EQ(index->Loesche_Index(missing.data()), 0);
    EXPECT_EQ(index->ItemCount(), c.AfterDuplicate);
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    ASSERT_EQ(index->Open(), 0);
    EXPECT_EQ(index->ItemCount(), c.AfterDuplicate);
    // Deletes as many copies as the count claims. With AfterDuplicate at 1 this is a single pass
    // that ends at 0.
    for (int32_t left = c.AfterDuplicate - 1; left >= 0; --left) {
      EXPECT_EQ(index->Loesche_Index(a.data()), 0);
      EXPECT_EQ(index->ItemCount(), left);
    }
    EXPECT_EQ(index->Loesche_Index(a.data()), 0);
    EXPECT_EQ(index->ItemCount(), 0);
    auto probe = entry(0, "");
    // 1 means that there is no entry to deliver. It is not an error, which is why FErrors is still
    // empty at the end.
    EXPECT_EQ(index->Erster_Index(probe.data()), 1);
    index->Clear_Index();
    EXPECT_EQ(index->ItemCount(), 0);
    EXPECT_TRUE(FErrors.empty());
  }
}

TEST_F(IndexFileTest, AnEntryLargerThanTheDefinitionIsRefused) {
  auto index = NewIndex(6, Plain({Level(2, false, 21)}, false, true));
  // One byte more than the 4 + 21 = 25 the definition allows.
  const std::vector<uint8_t> big(26, 1);
  EXPECT_EQ(index->Add_Index(big.data(), 26), -90);
  EXPECT_EQ(index->ItemCount(), 0);
  EXPECT_EQ(FErrors, (std::vector<TError>{{90, u"Customer"}}));
}

// ---------------------------------------------------------------------------
// Definition limits and names

TEST_F(IndexFileTest, LevelLimitsFollowTheVersion) {
  struct TCase {
    uint16_t Version;
    int16_t Levels;
    int16_t Result;
  };
  // Tests both sides of the limits: version 3 takes 10 levels but not 11, version 4 takes 11, and
  // version 6 takes 256 but not 257.
  for (const TCase& c : {TCase{3, 10, 0}, TCase{3, 11, -61}, TCase{4, 11, 0}, TCase{5, 11, 0},
                         TCase{6, 256, 0}, TCase{6, 257, -61}}) {
    SCOPED_TRACE(testing::Message() << "version " << c.Version << " levels " << c.Levels);
    FErrors.clear();
    auto index = MakeIndex(c.Version);
    auto def = Plain({Level(1, false, 2)}, false);
    // Only the first item is filled and the entry size stays 4 + 2 = 6. The count alone is raised
    // to reach the limit.
    def->LevelCount = c.Levels;
    // Kept so that ownership can be checked after the call: on success the index holds this object
    // and def is null, on refusal def still holds it.
    TQvlSortDef* raw = def.get();
    EXPECT_EQ(index->SetIndexDefinition(std::move(def)), c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(index->IndexDef(), raw);
      EXPECT_EQ(def, nullptr);
    } else {
      EXPECT_EQ(def.get(), raw);  // refused: still the caller's
      EXPECT_EQ(index->IndexDef(), nullptr);
      EXPECT_EQ(FErrors, (std::vector<TError>{{61, u"Customer"}}));
    }
  }
}

TEST_F(IndexFileTest, SameNameIgnoresTheIndexExtensions) {
  auto index = MakeIndex(6);
  index->SetName(u"customer");
  struct TCase {
    const char16_t* Name;
    bool Same;
  };
  // Case is ignored and a single .qvli or .ind is taken off. "Customer.qvli.ind" therefore still
  // ends in .qvli and differs, and .dat is not removed.
  for (const TCase& c : {TCase{u"Customer.QVLI", true}, TCase{u"CUSTOMER.ind", true}, TCase{u"customer", true},
                         TCase{u"Customer.dat", false}, TCase{u"Customer.qvli.ind", false},
                         TCase{u"Customers.qvli", false}}) {
    EXPECT_EQ(index->IsSameName(c.Name), c.Same) << platform::rtl::StringToUtf8(c.Name);
  }
}

TEST_F(IndexFileTest, PageSizeForCapacityIsTheBTreesAtTheIndexVersion) {
  auto index = MakeIndex(6);
  ASSERT_EQ(index->SetIndexDefinition(Plain({Level(1, false, 36)}, false)), 0);  // entries of 40 bytes
  EXPECT_EQ(index->CalcPageSizeForCapacity(1000), 4096);
  // Replaces the earlier definition. The larger entry, 4 + 196 = 200 bytes, moves the answer for
  // the same capacity from 4096 to 8192.
  ASSERT_EQ(index->SetIndexDefinition(Plain({Level(1, false, 196)}, false)), 0);  // 200 bytes
  EXPECT_EQ(index->CalcPageSizeForCapacity(1000), 8192);
}

TEST_F(IndexFileTest, WorkEntriesHoldAWholeEntry) {
  auto index = MakeIndex(6);
  ASSERT_EQ(index->SetIndexDefinition(Plain({Level(1, false, 36)}, false)), 0);
  EXPECT_EQ(index->CreateLongIndexInfo().size(), 40u);
  uint8_t* first = index->GetWorkInfo(0);
  std::memset(first, 0x5A, 40);
  // Work entries must be separate buffers, so that filling one does not change another, and asking
  // for the same number again must give the same buffer.
  for (int32_t i = 1; i < kQvlIndexWorkInfos; ++i) EXPECT_NE(index->GetWorkInfo(i), first);
  EXPECT_EQ(index->GetWorkInfo(0), first);
  EXPECT_THROW(index->GetWorkInfo(5), platform::rtl::Exception);
  EXPECT_THROW(index->GetWorkInfo(-1), platform::rtl::Exception);
  // A larger definition gets larger work entries.
  ASSERT_EQ(index->SetIndexDefinition(Plain({Level(1, false, 396)}, false)), 0);
  // Fetched again and not through the old pointer, because the new definition needs 4 + 396 = 400
  // bytes. No value is compared; a buffer that is too small would show up under a memory checker.
  std::memset(index->GetWorkInfo(0), 0x5A, 400);
}

// ---------------------------------------------------------------------------
// Free pages

// 3000 entries of 200 bytes fill many pages; deleting most of them frees
// pages, and refilling after a reopen either takes them back (a free list
// from version 3 on) or appends (versions 1 and 2).
TEST_F(IndexFileTest, FreedPagesAreReusedFromVersionThree) {
  for (const uint16_t version : {1, 2, 3, 6}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const String name = u"free" + platform::rtl::Utf8ToString(std::to_string(version)) + u".qvli";
    auto index = NewIndex(version, Plain({Level(1, false, 196)}, false), name);
    // Zero-padded numbers make the bytewise key order the same as the numeric order: 00000009
    // comes before 00000010.
    auto entry = [&](int32_t n) {
      char text[16];
      std::snprintf(text, sizeof text, "%08d", n);
      return FixedEntry(n, text, index->IndSize());
    };
    for (int32_t n = 0; n < 3000; ++n) ASSERT_EQ(index->Add_Index(entry(n).data(), index->IndSize()), 0);
    for (int32_t n = 0; n < 3000; ++n)
      if (n % 10 != 0) {
        ASSERT_EQ(index->Loesche_Index(entry(n).data()), 0);
      }
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    // Taken after closing, as the size that growth is measured against. The reopen that follows
    // means free pages can be reused only if the file itself records them.
    const size_t before = ReadFile(name).size();
    ASSERT_EQ(index->Open(), 0);
    for (int32_t n = 0; n < 3000; ++n)
      if (n % 10 != 0) {
        // Adding 10000 places the new keys after every key that was kept. The 300 kept entries and
        // 2700 new ones make 3000 again.
        ASSERT_EQ(index->Add_Index(entry(n + 10000).data(), index->IndSize()), 0);
      }
    EXPECT_EQ(index->ItemCount(), 3000);
    ASSERT_EQ(index->Flush(), 0);
    ASSERT_EQ(index->Close(false), 0);
    const size_t after = ReadFile(name).size();
    // The refill is as large as what was deleted, so with reuse the file grows by at most a
    // quarter, and without it by more than half.
    if (version >= 3)
      EXPECT_LE(after, before + before / 4);
    else
      EXPECT_GT(after, before + before / 2);
  }
}

// ---------------------------------------------------------------------------
// Bulk insert

TEST_F(IndexFileTest, BulkInsertReportsProgressAndCountsEntries) {
  auto index = NewIndex(6, Plain({Level(1, false, 8)}, false));
  std::vector<std::pair<int32_t, int32_t>> progress;
  int32_t next = 0;
  const int32_t total = 2500;
  const int16_t result = index->BulkInsert(
      &next, total,
      [&](void* param, uint8_t* item, int32_t& size, bool&) {
        int32_t& n = *static_cast<int32_t*>(param);
        // Returning false ends the supply; the counter is left at the total.
        if (n == total) return false;
        // Keys 0 to 499 occur three times and 500 to 999 twice, so many entries differ only in
        // their record number.
        const auto e = FixedEntry(n, std::to_string(n % 1000), 12);  // every key twice or thrice
        std::memcpy(item, e.data(), e.size());
        size = 12;
        ++n;
        return true;
      },
      [&](int32_t done, int32_t all) {
        progress.emplace_back(done, all);
        return int16_t{0};
      });
  EXPECT_EQ(result, 0);
  // Progress comes at the start, after every 1000 entries and once more at the end, so 2500
  // entries give four calls.
  EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
  EXPECT_EQ(index->ItemCount(), 2500);  // distinct record numbers make every entry distinct
}

TEST_F(IndexFileTest, BulkInsertRecordsItsErrorsInTheServices) {
  auto index = NewIndex(6, Plain({Level(1, false, 8)}, false));
  struct TCase {
    const char* What;
    std::function<void()> Raise;
    int16_t Code;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {"engine error", [] { throw EQvlEngine(95, u"customer.qvli"); }, 95,
       u"Index \"customer.qvli\" is corrupt and must be deleted"},
      {"other error", [] { throw platform::rtl::Exception(u"supplier broke"); }, 52, u"Unknown error: supplier broke"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    int calls = 0;
    const int16_t result = index->BulkInsert(
        nullptr, 10,
        [&](void*, uint8_t* item, int32_t& size, bool&) {
          // Throws on the third call, before anything is put into the item, so exactly two entries
          // have been supplied.
          if (++calls == 3) c.Raise();
          const auto e = FixedEntry(calls, "k", 12);
          std::memcpy(item, e.data(), e.size());
          size = 12;
          return true;
        },
        nullptr);
    // The exception does not leave BulkInsert. It becomes the negated code, with code and message
    // kept in the services; an exception that is not an engine error becomes 52 with its own text
    // appended.
    EXPECT_EQ(result, -c.Code);
    EXPECT_EQ(FServices.LastErrorCode(), c.Code);
    EXPECT_EQ(FServices.LastErrorMsg(), c.Message);
  }
  // Both runs supply the same two entries before failing; the second pair
  // is already stored and does not count again.
  EXPECT_EQ(index->ItemCount(), 2);
}

// ---------------------------------------------------------------------------
// Creating, copying, closing

TEST_F(IndexFileTest, NewStorageFailuresGive4) {
  struct TCase {
    const char* What;
    bool WithDefinition;
    int32_t PageSize;
  };
  // A page of 256 bytes is refused although one entry of 200 would fit in it. Each failure must
  // leave the index closed and report exactly one error.
  for (const TCase& c : {TCase{"no definition", false, 4096}, TCase{"page size 1000", true, 1000},
                         TCase{"page too small for an entry", true, 256}}) {
    SCOPED_TRACE(c.What);
    FErrors.clear();
    auto index = MakeIndex(6);
    if (c.WithDefinition) {
      ASSERT_EQ(index->SetIndexDefinition(Plain({Level(1, false, 196)}, false)), 0);
    }
    EXPECT_EQ(index->NewStorage(6, c.PageSize), -4);
    EXPECT_FALSE(index->IsOpen());
    EXPECT_EQ(FErrors, (std::vector<TError>{{4, u"Customer"}}));
  }
  EXPECT_EQ(FormatEngineMessage(4, {u"Customer"}), u"Cannot insert into index \"Customer\"");
}

TEST_F(IndexFileTest, ClosedAndReadOnlyIndexesHaveNothingToDo) {
  auto index = MakeIndex(6);
  // Closing, flushing and counting a closed index are harmless, whereas searching and adding
  // report errors.
  EXPECT_EQ(index->Close(false), 0);
  EXPECT_EQ(index->Flush(), 0);
  EXPECT_EQ(index->ItemCount(), 0);
  std::vector<uint8_t> probe(16);
  EXPECT_EQ(index->Suche_Index(probe.data()), -91);
  EXPECT_EQ(index->Add_Index(probe.data(), 4), -90);
  // Clear_Index has no result to return, so it throws. That is why it leaves no entry in FErrors.
  EXPECT_THROW(index->Clear_Index(), platform::rtl::Exception);
  EXPECT_EQ(FErrors, (std::vector<TError>{{91, u"Customer"}, {90, u"Customer"}}));
  {
    // A second index creates the file, since the first has no definition. It is flushed and
    // destroyed before the first one opens the same file.
    auto made = NewIndex(6, Plain({Level(1, false, 8)}, false));
    ASSERT_EQ(made->Flush(), 0);
  }
  index->SetReadOnly(true);
  ASSERT_EQ(index->Open(), 0);
  EXPECT_EQ(index->Flush(), 0);
}

TEST_F(IndexFileTest, CopyOpensTheSameFileThroughItsOwnStorage) {
  auto index = NewIndex(6, TwoLevels());
  const auto e = FixedEntry(9, "copy", index->IndSize());
  ASSERT_EQ(index->Add_Index(e.data(), index->IndSize()), 0);
  // The copy reads through its own storage, so the entry has to be in the file first. The original
  // stays open, which is why exclusive use is switched off before the copy opens.
  ASSERT_EQ(index->Flush(), 0);
  index->SetExclusive(false);
  auto copy = TQvlIndexFile::CreateCopy(*index, std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr));
  EXPECT_FALSE(copy->IsOpen());
  EXPECT_EQ(copy->Name(), u"Customer");
  EXPECT_EQ(copy->FileName(), u"customer.qvli");
  ASSERT_NE(copy->IndexDef(), nullptr);
  // The copy has its own definition object with the same layout, so neither index depends on the
  // other's lifetime.
  EXPECT_NE(copy->IndexDef(), index->IndexDef());
  EXPECT_TRUE(SameSortDefLayout(*copy->IndexDef(), *index->IndexDef()));
  ASSERT_EQ(copy->Open(), 0);
  std::vector<uint8_t> probe(static_cast<size_t>(copy->IndSize()));
  ASSERT_EQ(copy->Erster_Index(probe.data()), 0);
  EXPECT_EQ(probe, e);
}

TEST_F(IndexFileTest, SearchesWalkTheEntriesInOrder) {
  for (const bool varSize : {false, true}) {
    SCOPED_TRACE(varSize ? "B+ tree" : "B-tree");
    auto index = NewIndex(6, Plain({Level(2, false, 21)}, false, varSize));
    const int32_t size = index->IndSize();
    auto entry = [&](int32_t recNo, const std::string& text) {
      auto e = varSize ? VarEntry(recNo, text) : FixedEntry(recNo, text, size);
      e.resize(static_cast<size_t>(size));
      return e;
    };
    // Inserted out of order, so the walk below shows the tree's order and not that of insertion.
    // The variable entries are 5 + 1 = 6 bytes long.
    for (const auto& [recNo, text] : std::vector<std::pair<int32_t, std::string>>{{3, "c"}, {1, "a"}, {2, "b"}})
      ASSERT_EQ(index->Add_Index(entry(recNo, text).data(), varSize ? 6 : size), 0);
    auto key = entry(0, "");
    ASSERT_EQ(index->Erster_Index(key.data()), 0);
    EXPECT_EQ(key, entry(1, "a"));
    ASSERT_EQ(index->Naechster_Index(key.data()), 0);
    EXPECT_EQ(key, entry(2, "b"));
    ASSERT_EQ(index->Letzter_Index(key.data()), 0);
    EXPECT_EQ(key, entry(3, "c"));
    // Stepping past the last entry gives 1 and does not lose the place: the step back that follows
    // starts from "c" and delivers "b".
    EXPECT_EQ(index->Naechster_Index(key.data()), 1);
    ASSERT_EQ(index->Vorheriger_Index(key.data()), 0);
    EXPECT_EQ(key, entry(2, "b"));
    // Record number 0 sorts before the stored 2 with the same text, so the probe equals no entry.
    key = entry(0, "b");  // between a and b: the smallest greater entry
    ASSERT_EQ(index->Suche_Index(key.data()), 0);
    EXPECT_EQ(key, entry(2, "b"));
    key = entry(7, "zz");
    // Stepping on from an entry that is not stored gives -1 here, unlike the 1 at the end of the
    // index.
    EXPECT_EQ(index->Naechster_Index(key.data()), -1);
  }
}

TEST_F(IndexFileTest, ADamagedTreePageGivesReadAndWriteErrors) {
  {
    auto index = NewIndex(6, Plain({Level(1, false, 8)}, false));
    for (int32_t n = 0; n < 1000; ++n) {
      const auto e = FixedEntry(n, std::to_string(n), 12);
      ASSERT_EQ(index->Add_Index(e.data(), 12), 0);
    }
    // Written out before the index is destroyed, so the damage below is done to a complete file.
    ASSERT_EQ(index->Flush(), 0);
  }
  auto bytes = ReadFile(u"customer.qvli");
  // Page 1 is the root: its item count far beyond the page.
  TmkMemory::WriteInt16(bytes.data(), 4096 + 4, 30000);
  WriteFile(u"customer.qvli", bytes);
  auto index = MakeIndex(6);
  // Opening succeeds because page 0 is intact; the bad count is noticed only when a search or
  // change reads the root.
  ASSERT_EQ(index->Open(), 0);
  std::vector<uint8_t> key(12);
  EXPECT_EQ(index->Erster_Index(key.data()), -91);
  EXPECT_EQ(index->Suche_Index(key.data()), -91);
  const auto e = FixedEntry(5000, "new", 12);
  EXPECT_EQ(index->Add_Index(e.data(), 12), -90);
  EXPECT_EQ(index->Loesche_Index(e.data()), -90);
  // The count is kept apart from the tree pages, and the failed insert and delete leave it at
  // 1000.
  EXPECT_EQ(index->ItemCount(), 1000);
  EXPECT_EQ(FErrors,
            (std::vector<TError>{{91, u"Customer"}, {91, u"Customer"}, {90, u"Customer"}, {90, u"Customer"}}));
  // Closing still succeeds after the failed operations.
  EXPECT_EQ(index->Close(false), 0);
}

}  // namespace index_file
}  // namespace
}  // namespace engine::tree_test
