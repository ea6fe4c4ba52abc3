// dBase tables: hand-built files of the three memo layouts read back, a
// written table checked byte by byte, the refusals of values and structures
// that do not fit, and a seeded damage sweep over the hand-built files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/client/external/DBaseTable.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/types/QvlData.h"
#include "tests/engine/client/external/DbfFixtures.h"
#include "tests/engine/client/external/ExternalTestFiles.h"
#include "tests/support/DamageSweep.h"

using namespace engine;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using qvl_test::BuildDbf;
using qvl_test::BuildMemo;
using qvl_test::MemoRef;
using qvl_test::ReadBytes;
using qvl_test::TDbfField;
using qvl_test::TTempFolder;
using qvl_test::WriteBytes;

namespace {

using qvl_test::TRows;

TRows ReadTable(TmkFileSystem& fs, const String& file, TQvlCharSet charSet,
                std::vector<String>* names = nullptr) {
  TDBaseTable t(fs);
  t.SetTableName(file);
  t.SetCharSet(charSet);
  t.Open();
  return qvl_test::ReadOpenedTable(t, names);
}

const std::vector<TDbfField> kFields{{"NAME", 'C', 12, 0}, {"QTY", 'N', 5, 0},
                                     {"PRICE", 'N', 8, 2}, {"DAY", 'D', 8, 0},
                                     {"OK", 'L', 1, 0},    {"NOTE", 'M', 10, 0}};

// One table with a memo file of each layout: version, memo kind and the
// memo file's extension.
struct TMemoLayout {
  const char* Label;
  uint8_t Version;
  int Kind;
  const char* MemoExt;
};

const TMemoLayout kLayouts[] = {
    {"dBaseIII", 131, 3, "DBT"},
    {"dBaseIV", 139, 4, "DBT"},
    {"FoxPro", 245, 'F', "FPT"},
};

// The table and memo files of a layout; the second memo is longer than 16
// bits can count.
void BuildLayout(const TMemoLayout& layout, const String& dbf, std::string* dbfBytes = nullptr,
                 std::string* memoBytes = nullptr) {
  std::vector<int> starts;
  const std::string longMemo = std::string(70000, 'L') + "!";
  const std::string memo = BuildMemo(layout.Kind, {"Erste Zeile\r\nzweite", longMemo}, starts);
  const std::string table = BuildDbf(
      layout.Version, kFields,
      {{"M\xFCller", "   12", "   3.50", "20231224", "J", MemoRef(starts[0])},
       {"  Leer  ", "", "", "        ", "F", MemoRef(0)},
       {"Lang", "-7", "  -0.25", "19991231", "t", MemoRef(starts[1])}});
  WriteBytes(dbf, table);
  WriteBytes(dbf.substr(0, dbf.size() - 3) + platform::rtl::Utf8ToString(layout.MemoExt), memo);
  if (dbfBytes) *dbfBytes = table;
  if (memoBytes) *memoBytes = memo;
}

class DBaseLayouts : public ::testing::TestWithParam<TMemoLayout> {
 protected:
  TTempFolder FDir;
  TmkOSFileSystem FFs;
};

TEST_P(DBaseLayouts, HandBuiltFileReadsBack) {
  const String dbf = FDir.Path("t.dbf");
  BuildLayout(GetParam(), dbf);
  std::vector<String> names;
  const TRows rows = ReadTable(FFs, dbf, tcsAnsi, &names);
  EXPECT_EQ(names, (std::vector<String>{u"NAME", u"QTY", u"PRICE", u"DAY", u"OK", u"NOTE"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<String>{u"Müller", u"12", u"3.50", u"24.12.2023", u"True",
                                          u"Erste Zeile\r\nzweite"}));
  EXPECT_EQ(rows[1], (std::vector<String>{u"Leer", u"", u"", u"", u"False", u""}));
  EXPECT_EQ(rows[2][3], u"31.12.1999");
  EXPECT_EQ(rows[2][4], u"True");
  EXPECT_EQ(rows[2][5], String(70000, u'L') + u"!");
}

INSTANTIATE_TEST_SUITE_P(All, DBaseLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.Label); });

class DBase : public ::testing::Test {
 protected:
  TTempFolder FDir;
  TmkOSFileSystem FFs;
};

TEST_F(DBase, BlockHeaderLengthEndsTheMemo) {
  // Block padding that is no end mark: only the header's length stops the text.
  for (const int kind : {4, int{'F'}}) {
    std::vector<int> starts;
    const std::string memo = BuildMemo(kind, {"Hello"}, starts, 'Z');
    const String dbf = FDir.Path("h.dbf");
    WriteBytes(dbf, BuildDbf(kind == 4 ? 139 : 245, {{"NOTE", 'M', 10, 0}}, {{MemoRef(starts[0])}}));
    WriteBytes(FDir.Path(kind == 4 ? "h.DBT" : "h.FPT"), memo);
    EXPECT_EQ(ReadTable(FFs, dbf, tcsAnsi), (TRows{{u"Hello"}}));
    platform::os::DeleteFile(FDir.Path(kind == 4 ? "h.DBT" : "h.FPT"));
  }
}

TEST_F(DBase, FoxProBlockSizeComesFromItsHeader) {
  // A 64-byte block size: the memo at block 9 starts at byte 576.
  std::string memo(576, '\0');
  qvl_test::PutBE(memo, 0, 10, 4);
  qvl_test::PutBE(memo, 6, 64, 2);
  std::string block(8, '\0');
  qvl_test::PutBE(block, 0, 1, 4);
  qvl_test::PutBE(block, 4, 3, 4);
  memo += block + "abc";
  const String dbf = FDir.Path("f.dbf");
  WriteBytes(dbf, BuildDbf(245, {{"NOTE", 'M', 10, 0}}, {{MemoRef(9)}}));
  WriteBytes(FDir.Path("f.FPT"), memo);
  EXPECT_EQ(ReadTable(FFs, dbf, tcsAnsi), (TRows{{u"abc"}}));
}

TEST_F(DBase, MemoReferencePastTheMemoFileReadsEmpty) {
  std::vector<int> starts;
  const String dbf = FDir.Path("r.dbf");
  WriteBytes(dbf, BuildDbf(131, {{"NOTE", 'M', 20, 0}, {"NEXT", 'M', 10, 0}},
                           {{"99999999999999999999", MemoRef(999999999)}}));
  WriteBytes(FDir.Path("r.DBT"), BuildMemo(3, {"x"}, starts));
  EXPECT_EQ(ReadTable(FFs, dbf, tcsAnsi), (TRows{{u"", u""}}));
}

TEST_F(DBase, MissingMemoFileReadsEmptyMemos) {
  const String dbf = FDir.Path("m.dbf");
  WriteBytes(dbf, BuildDbf(131, {{"NOTE", 'M', 10, 0}}, {{MemoRef(1)}}));
  EXPECT_EQ(ReadTable(FFs, dbf, tcsAnsi), (TRows{{u""}}));
}

TEST_F(DBase, OemReadsUmlautsThroughTheTable) {
  const String dbf = FDir.Path("o.dbf");
  WriteBytes(dbf, BuildDbf(3, {{"NAME", 'C', 20, 0}},
                           {{"Gr\x81\xE1" "e \x8E\x99\x9A\x84\x94\x81\xE1"}}));
  EXPECT_EQ(ReadTable(FFs, dbf, tcsOem), (TRows{{u"Grüße ÄÖÜäöüß"}}));
}

TEST_F(DBase, UnknownVersionIsRefusedWith200) {
  const String dbf = FDir.Path("v.dbf");
  WriteBytes(dbf, BuildDbf(48, {{"NAME", 'C', 5, 0}}, {{"x"}}));
  TDBaseTable t(FFs);
  t.SetTableName(dbf);
  try {
    t.Open();
    FAIL() << "opened";
  } catch (const ETable& e) {
    EXPECT_EQ(e.ErrorCode(), 200);
    EXPECT_EQ(e.Message(), u"Cannot open dBase file \"" + dbf + u"\".");
  }
}

TEST_F(DBase, HeaderThatDisagreesWithTheFileIsRefusedWith200) {
  const std::string good = BuildDbf(3, {{"NAME", 'C', 5, 0}, {"N", 'N', 4, 0}}, {{"x", "1"}});
  struct TCase {
    const char* What;
    size_t At;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"header past the end", 8, std::string("\xF0\x00", 2)},
      {"header without descriptors", 8, std::string("\x10\x00", 2)},
      {"record of no bytes", 10, std::string("\x00\x00", 2)},
      {"fields longer than the record", 10, std::string("\x05\x00", 2)},
      {"field longer than the record", 48, std::string("\xFF", 1)},
  };
  for (const TCase& c : cases) {
    std::string bytes = good;
    bytes.replace(c.At, c.Bytes.size(), c.Bytes);
    const String dbf = FDir.Path("d.dbf");
    WriteBytes(dbf, bytes);
    TDBaseTable t(FFs);
    t.SetTableName(dbf);
    try {
      t.Open();
      ADD_FAILURE() << c.What << ": opened";
    } catch (const ETable& e) {
      EXPECT_EQ(e.ErrorCode(), 200) << c.What;
    }
  }
  WriteBytes(FDir.Path("short.dbf"), good.substr(0, 10));
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("short.dbf"));
  EXPECT_THROW(t.Open(), ETable);
}

// ---------------------------------------------------------------------------
// Writing

constexpr int16_t kLevel = 6;

void AddColumns(TQvlColumnDefs& defs) {
  defs.Add(std::unique_ptr<TQvlColumnDef>(TQvlColumnDef::CreateStringColumnDef(
      u"Größe", TQvlDataType::GetStringType(kQvlTypeString, true, 300, u"", kLevel),
      kQvlColNullable, u"")));
  defs.Add(u"Anzahl", TQvlDataType::GetDataType(kQvlTypeLongInt, true, kLevel), kQvlColNullable);
  defs.Add(u"Preis", TQvlDataType::GetFloatType(kQvlTypeFloat, true, 2, kLevel), kQvlColNullable);
  defs.Add(u"Aktiv", TQvlDataType::GetDataType(kQvlTypeBoolean, true, kLevel), kQvlColNullable);
  defs.Add(u"Datum", TQvlDataType::GetDataType(kQvlTypeDate, true, kLevel), kQvlColNullable);
  defs.Add(std::unique_ptr<TQvlColumnDef>(TQvlColumnDef::CreateStringColumnDef(
      u"Bemerkung", TQvlDataType::GetStringType(kQvlTypeMemo, true, 0, u"", kLevel), 0, u"")));
}

void WriteRows(TDBaseTable& t, const TRows& rows) {
  t.Open();
  for (const auto& row : rows) {
    t.Append();
    for (size_t i = 0; i < row.size(); ++i) t.SetFieldString(static_cast<int32_t>(i), row[i]);
    t.Post();
  }
  t.Close();
}

TEST_F(DBase, WrittenTableWithMemoIsLaidOutAsDBaseIII) {
  TQvlColumnDefs defs;
  AddColumns(defs);
  const String memo700 = String(699, u'm') + u"ü";
  const String longName(300, u'n');
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("out"));
  t.SetWriting(true);
  t.CopyQvlStructure(defs, 0);
  WriteRows(t, {{longName, u"12", u"3.5", u"Ja", u"24.12.2023", memo700},
                {u"x", u"", u"", u"nein", u"", u""}});

  const std::string dbf = ReadBytes(FDir.Path("out.dbf"));
  const size_t offset = 32 * 7 + 1;
  const size_t recSize = 1 + 255 + 11 + 15 + 1 + 8 + 10;
  ASSERT_EQ(dbf.size(), offset + 2 * recSize + 1);
  EXPECT_EQ(static_cast<uint8_t>(dbf[0]), 131);
  EXPECT_EQ(dbf.substr(1, 3), "\x5A\x06\x1A");
  EXPECT_EQ(dbf.substr(4, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8, offset);
  EXPECT_EQ(static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8, recSize);
  EXPECT_EQ(dbf.substr(12, 20), std::string(20, '\0'));
  EXPECT_EQ(dbf.substr(32, 12), std::string("GROESSE\0\0\0\0C", 12));
  EXPECT_EQ(static_cast<uint8_t>(dbf[32 + 16]), 255);
  EXPECT_EQ(dbf.substr(32 * 6, 12), std::string("BEMERKUNG\0\0M", 12));
  EXPECT_EQ(dbf[offset - 1], '\x0D');
  EXPECT_EQ(dbf.back(), '\x1A');
  // The first record: deletion byte, the name cut to 255, the right-aligned
  // numbers, the Boolean, the date and the memo's first block.
  const std::string rec = dbf.substr(offset, recSize);
  EXPECT_EQ(rec.substr(0, 256), " " + std::string(255, 'n'));
  EXPECT_EQ(rec.substr(256, 11), "         12");
  EXPECT_EQ(rec.substr(267, 15), "           3.50");
  EXPECT_EQ(rec.substr(282, 9), "T20231224");
  EXPECT_EQ(rec.substr(291, 10), "         1");
  const std::string rec2 = dbf.substr(offset + recSize, recSize);
  EXPECT_EQ(rec2.substr(256, 26), std::string(26, ' '));
  EXPECT_EQ(rec2.substr(282, 19), "F" + std::string(18, ' '));

  const std::string dbt = ReadBytes(FDir.Path("out.dbt"));
  ASSERT_EQ(dbt.size(), 3u * 512);
  EXPECT_EQ(dbt.substr(0, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(dbt.substr(4, 508), std::string(508, '\0'));
  EXPECT_EQ(dbt.substr(1024, 188), std::string(187, 'm') + "\xFC");
  EXPECT_EQ(dbt.substr(1024 + 188), std::string(324, '\x1A'));

  std::vector<String> names;
  const TRows rows = ReadTable(FFs, FDir.Path("out.dbf"), tcsAnsi, &names);
  EXPECT_EQ(names[0], u"GROESSE");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<String>{String(255, u'n'), u"12", u"3.50", u"True",
                                          u"24.12.2023", memo700}));
  EXPECT_EQ(rows[1], (std::vector<String>{u"x", u"", u"", u"False", u"", u""}));
}

TEST_F(DBase, MemoThatFillsItsBlocksGetsAnEndMarkBlock) {
  TQvlColumnDefs defs;
  AddColumns(defs);
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("full.dbf"));
  t.SetWriting(true);
  t.CopyQvlStructure(defs, 0);
  const String memo(512, u'a');
  WriteRows(t, {{u"", u"", u"", u"", u"", memo}, {u"", u"", u"", u"", u"", u"b"}});
  const std::string dbt = ReadBytes(FDir.Path("full.dbt"));
  ASSERT_EQ(dbt.size(), 4u * 512);
  EXPECT_EQ(dbt.substr(1024, 512), std::string(512, '\x1A'));
  EXPECT_EQ(dbt.substr(1536, 2), "b\x1A");
  const TRows rows = ReadTable(FFs, FDir.Path("full.dbf"), tcsAnsi);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][5], memo);
  EXPECT_EQ(rows[1][5], u"b");
}

TEST_F(DBase, OemTableRoundTrips) {
  TQvlColumnDefs defs;
  AddColumns(defs);
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("oem.dbf"));
  t.SetWriting(true);
  t.SetCharSet(tcsOem);
  t.CopyQvlStructure(defs, 1);
  WriteRows(t, {{u"Grüße ÄÖÜäöüß"}});
  const std::string dbf = ReadBytes(FDir.Path("oem.dbf"));
  EXPECT_EQ(dbf.substr(65, 14), "\x20Gr\x81\xE1" "e \x8E\x99\x9A\x84\x94\x81\xE1");
  EXPECT_EQ(static_cast<uint8_t>(dbf[0]), 3);
  EXPECT_EQ(ReadTable(FFs, FDir.Path("oem.dbf"), tcsOem), (TRows{{u"Grüße ÄÖÜäöüß"}}));
}

TEST_F(DBase, ManyRowsPassTheWriteBufferIntact) {
  TQvlColumnDefs defs;
  AddColumns(defs);
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("many.dbf"));
  t.SetWriting(true);
  t.CopyQvlStructure(defs, 0);
  TRows rows;
  for (int i = 0; i < 1000; ++i) {
    const String n = platform::rtl::IntToStr(i);
    rows.push_back({u"Name " + n, n, u"", i % 2 ? u"True" : u"False", u"", i % 100 ? u"" : u"Memo " + n});
  }
  WriteRows(t, rows);
  const std::string dbf = ReadBytes(FDir.Path("many.dbf"));
  const size_t recSize = 301;
  ASSERT_EQ(dbf.size(), 225 + 1000 * recSize + 1);
  EXPECT_EQ(dbf.substr(4, 4), std::string("\xE8\x03\0\0", 4));
  EXPECT_EQ(dbf.back(), '');
  const TRows back = ReadTable(FFs, FDir.Path("many.dbf"), tcsAnsi);
  ASSERT_EQ(back.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i += 97) {
    EXPECT_EQ(back[i][0], rows[i][0]);
    EXPECT_EQ(back[i][1], rows[i][1]);
    EXPECT_EQ(back[i][3], rows[i][3]);
    EXPECT_EQ(back[i][5], rows[i][5]);
  }
  EXPECT_EQ(ReadBytes(FDir.Path("many.dbt")).substr(0, 4), std::string("\x0B\0\0\0", 4));
}

TEST_F(DBase, NumberWiderThanItsFieldIsRefused) {
  TQvlColumnDefs defs;
  AddColumns(defs);
  TDBaseTable t(FFs);
  t.SetTableName(FDir.Path("n.dbf"));
  t.SetWriting(true);
  t.CopyQvlStructure(defs, 0);
  t.Open();
  t.Append();
  for (const auto& [column, value] : std::vector<std::pair<int, String>>{
           {1, u"123456789012"}, {2, u"1e20"}, {1, u"twelve"}}) {
    try {
      t.SetFieldString(column, value);
      ADD_FAILURE() << StringToUtf8(value) << " accepted";
    } catch (const ETable& e) {
      EXPECT_EQ(e.Message(), u"Error while setting dBase field value.");
    }
  }
  t.SetFieldString(1, u"-1234567890");
  t.Post();
  t.Close();
  EXPECT_EQ(ReadTable(FFs, FDir.Path("n.dbf"), tcsAnsi)[0][1], u"-1234567890");
}

TEST_F(DBase, StructureBeyond16BitsIsRefused) {
  const auto refused = [&](const TQvlColumnDefs& defs) {
    TDBaseTable t(FFs);
    t.SetTableName(FDir.Path("big"));
    try {
      t.CopyQvlStructure(defs, 0);
      return false;
    } catch (const ETable& e) {
      EXPECT_EQ(e.Message(), u"Cannot copy structure to dBase table " + FDir.Path("big.dbf") + u".");
      return true;
    }
  };
  TQvlColumnDefs wide;
  for (int i = 0; i < 258; ++i)
    wide.Add(std::unique_ptr<TQvlColumnDef>(TQvlColumnDef::CreateStringColumnDef(
        u"C" + platform::rtl::IntToStr(i),
        TQvlDataType::GetStringType(kQvlTypeString, true, 255, u"", kLevel), kQvlColNullable, u"")));
  EXPECT_TRUE(refused(wide));  // 1 + 258 * 255 bytes per record
  TQvlColumnDefs many;
  for (int i = 0; i < 2047; ++i)
    many.Add(u"B" + platform::rtl::IntToStr(i), TQvlDataType::GetDataType(kQvlTypeBoolean, true, kLevel),
             kQvlColNullable);
  EXPECT_TRUE(refused(many));  // 32 * 2048 + 1 header bytes
  TQvlColumnDefs fits;
  for (int i = 0; i < 2046; ++i)
    fits.Add(u"B" + platform::rtl::IntToStr(i), TQvlDataType::GetDataType(kQvlTypeBoolean, true, kLevel),
             kQvlColNullable);
  EXPECT_FALSE(refused(fits));
}

TEST_F(DBase, ColumnTypeAndWidthAreNotOffered) {
  TDBaseTable t(FFs);
  try {
    t.GetColumnType(0);
    FAIL();
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"TDBaseTable.GetColumnType is not implemented.");
  }
  try {
    t.GetColumnWidth(0);
    FAIL();
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"TDBaseTable.GetColumnWidth is not implemented.");
  }
}

// ---------------------------------------------------------------------------
// Damage sweep: random and extreme values poked into the table header, the
// descriptors, the records and the memo file, or either file cut short.
// Every outcome is a table that reads or ETable.

TEST(DBaseDamage, SweepOverHandBuiltFiles) {
  const auto settings = qvl_test::ReadDamageSweepSettings(20261213, 600);
  std::mt19937 rng = settings.Rng();
  qvl_test::TWatchdog watchdog;
  TTempFolder dir;
  TmkOSFileSystem fs;
  const String dbf = dir.Path("s.dbf");
  int refused = 0;
  int read = 0;
  for (int n = 0; n < settings.Cases; ++n) {
    watchdog.Step(static_cast<uint64_t>(n));
    const TMemoLayout& layout = kLayouts[static_cast<size_t>(n) % std::size(kLayouts)];
    std::string table;
    std::string memo;
    BuildLayout(layout, dbf, &table, &memo);
    const bool inMemo = rng() % 3 == 0;
    const std::string& good = inMemo ? memo : table;
    qvl_test::TDamage damage;
    const int pokes = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < pokes; ++p) {
      // Mostly the header and descriptors, where the lengths live.
      const size_t span = rng() % 2 == 0 ? std::min<size_t>(good.size(), 256) : good.size();
      const int64_t at = static_cast<int64_t>(rng() % span);
      if (rng() % 8 == 0) {
        damage.push_back({at, {}});
        continue;
      }
      static const int64_t kExtremes[] = {0, 1, -1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF,
                                          static_cast<int64_t>(0x80000000u)};
      const int64_t value = rng() % 2 ? kExtremes[rng() % std::size(kExtremes)]
                                      : static_cast<int64_t>(rng());
      damage.push_back({at, qvl_test::LE(value, 1 + static_cast<int>(rng() % 4))});
    }
    std::vector<uint8_t> image(good.begin(), good.end());
    image = qvl_test::ApplyDamage(image, damage);
    const String target = inMemo ? dbf.substr(0, dbf.size() - 3) +
                                       platform::rtl::Utf8ToString(layout.MemoExt)
                                 : dbf;
    WriteBytes(target, std::string(image.begin(), image.end()));
    if (settings.Verbose)
      std::fprintf(stderr, "case %d %s %s: %s\n", n, layout.Label, inMemo ? "memo" : "table",
                   qvl_test::Describe(damage).c_str());
    try {
      TDBaseTable t(fs);
      t.SetTableName(dbf);
      t.Open();
      int rows = 0;
      for (t.First(); !t.Eof() && rows < 100000; t.Next(), ++rows)
        for (int32_t i = 0; i < t.GetColumnCount(); ++i) {
          (void)t.GetColumnName(i);
          (void)t.GetFieldString(i);
        }
      t.Close();
      ++read;
    } catch (const ETable&) {
      ++refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "case " << n << " " << layout.Label << " " << qvl_test::Describe(damage)
                    << ": " << e.what();
    }
    platform::os::DeleteFile(dir.Path("s.DBT"));
    platform::os::DeleteFile(dir.Path("s.FPT"));
  }
  // The sweep reaches both the checks and the reading.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

}  // namespace
