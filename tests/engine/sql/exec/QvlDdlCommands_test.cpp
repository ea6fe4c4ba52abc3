// Data-definition statements end to end: CREATE TABLE with every kind of
// definition read back after reopening, ALTER TABLE keeping data and
// encryption, index statements, and table names that must stay inside the
// database folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sql/exec/QvlDdlCommands.h"
#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/base/QvlCommon.h"
#include "engine/storage/files/QvlBPlusDataFile.h"
#include "engine/storage/files/QvlHeapDataFile.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/sql/exec/StatementTestSupport.h"

namespace engine {
namespace {

using platform::rtl::StringToUtf8;

// The SQL texts in these tests spell the same password out as a literal, so a change here has to
// be made there too. The log test searches for its first six letters.
constexpr char16_t kPassword[] = u"Geheim-7x";

class SqlDdl : public stmt_test::SqlDatabaseTest {
 protected:
  // Gives nullptr both when the table can't be opened and when the relation found is no base
  // table. The catalog hands out the pointer and the tests never delete it; they look the table up
  // again after Reopen.
  TQvlBaseTable* Table(const String& Name, const String& Key = String()) {
    const int16_t idx = S.Catalog().TryOpenTable(Name, Key, kQvlRightsAccess, true, false);
    if (idx <= 0) return nullptr;
    return dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(idx));
  }

  // Every record of table Name as "v1|v2|...", in record order.
  std::vector<std::string> Rows(const String& Name, const String& Key = String()) {
    // A table that can't be opened comes back as one row holding the error text. A comparison then
    // shows the reason when it fails, and a check for an empty table fails as well instead of
    // passing by accident.
    TQvlBaseTable* table = Table(Name, Key);
    if (table == nullptr) return {"<not open: " + S.LastError() + ">"};
    return RowsOf(table);
  }

  // Field numbers start at 1 and run up to and including the column count, unlike the key,
  // constraint and rule numbers below, which start at 0.
  std::vector<std::string> ColumnNames(TQvlBaseTable& Table) {
    std::vector<std::string> names;
    for (int32_t f = 1; f <= Table.GetColumnCount(); ++f) names.push_back(StringToUtf8(Table.GetFieldName(f)));
    return names;
  }

  // Closes and opens the same database, so later checks read what was stored rather than what the
  // session still held. A failed ASSERT here leaves this helper but not the calling test, which is
  // why callers check the table pointer they fetch next.
  void Reopen() {
    ASSERT_EQ(S.Session->CloseDb(), 0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }

  // Tables of the record-id column "_XXX" with records around the largest
  // one a B+ tree data file holds: each is made, gets the tree file up to
  // that size and the heap file beyond it (up to the largest record a table
  // may have), and keeps, deletes and reads its full-length rows, also
  // after reopening.
  void RecordSizesAroundTheTreeFilesLimit() {
    // The probe measures what a record needs besides the text: its record size less the 1000
    // characters of column a. Every size below is then reached by declaring a as VARCHAR(size -
    // overhead).
    ASSERT_EQ(Run(u"CREATE TABLE probe ([_XXX] AUTOINC, a VARCHAR(1000))"), 0) << S.LastError();
    TQvlBaseTable* probe = Table(u"probe");
    ASSERT_NE(probe, nullptr);
    const int32_t overhead = probe->RecordSize() - 1000;
    // The first three sizes sit just below, at and just above the tree file's limit. 9000 +
    // overhead is the record of a VARCHAR(9000), 16384 and 16385 lie on either side of 2^14, and
    // 32767 is one byte below the size refused at the end.
    const int32_t sizes[] = {kQvlBPlusMaxRecordSize - 1, kQvlBPlusMaxRecordSize, kQvlBPlusMaxRecordSize + 1,
                             9000 + overhead, 16384, 16385, 20000, 32767};
    for (const int32_t size : sizes) {
      SCOPED_TRACE("records of " + std::to_string(size) + " bytes");
      const String name = u"bp" + platform::rtl::IntToStr(size);
      const String length = platform::rtl::IntToStr(size - overhead);
      ASSERT_EQ(Run(u"CREATE TABLE " + name + u" ([_XXX] AUTOINC, a VARCHAR(" + length + u"))"), 0) << S.LastError();
      // The limit itself still belongs to the tree file, so the comparison includes it.
      const bool tree = size <= kQvlBPlusMaxRecordSize;
      const String x(static_cast<size_t>(size - overhead), u'x');
      const String y(static_cast<size_t>(size - overhead), u'y');
      // The three rows get the record ids 1, 2 and 3. Neighbouring rows are filled with different
      // letters, so a row read from the wrong place or cut short would not match.
      for (const String& text : {x, y, x})
        ASSERT_EQ(Run(u"INSERT INTO " + name + u" (a) VALUES ('" + text + u"')"), 1) << S.LastError();
      ASSERT_EQ(Run(u"DELETE FROM " + name + u" WHERE [_XXX] = 1"), 1) << S.LastError();
      // With id 1 deleted, the y row keeps id 2 and the second x row keeps id 3; ids are not
      // closed up after a delete.
      const std::vector<std::string> rows = {"2|" + StringToUtf8(y), "3|" + StringToUtf8(x)};
      // The first pass checks the table as just written, the second after reopening. The table is
      // fetched inside the loop because Reopen at the end of the first pass closes the database
      // the earlier pointer came from.
      for (int pass = 0; pass < 2; ++pass) {
        TQvlBaseTable* table = Table(name);
        ASSERT_NE(table, nullptr) << S.LastError();
        // Confirms that the overhead measured with 1000 characters also holds at this length;
        // otherwise the sizes around the limit would not be the ones meant.
        EXPECT_EQ(table->RecordSize(), size);
        // The two casts are checked against opposite values, so a data file of some third kind
        // would fail as well.
        EXPECT_EQ(dynamic_cast<TQvlBPlusDataFile*>(table->DataFile()) != nullptr, tree);
        EXPECT_EQ(dynamic_cast<TQvlHeapDataFile*>(table->DataFile()) != nullptr, !tree);
        std::vector<std::string> kept = RowsOf(table);
        // Sorting keeps the check independent of the order in which the tree and the heap file
        // return their records.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, rows);
        if (pass == 0) Reopen();
      }
    }
    // A column that would make the record 32,768 bytes is refused.
    EXPECT_LT(Run(u"CREATE TABLE bpmax ([_XXX] AUTOINC, a VARCHAR(" + platform::rtl::IntToStr(32768 - overhead) + u"))"),
              0);
  }
};

// The same in a single-file database.
class SqlDdlSingleFile : public SqlDdl {
 protected:
  // Takes the place of the inherited SetUp without calling it, so the database is created here as
  // a single file. Db is set first because Reopen later opens whatever Db names.
  void SetUp() override {
    Db = Folder.Dir + u"single";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }
};

TEST_F(SqlDdl, RecordsTheTreeFileCannotHoldGetAHeapFile) { RecordSizesAroundTheTreeFilesLimit(); }

TEST_F(SqlDdlSingleFile, RecordsTheTreeFileCannotHoldGetAHeapFile) { RecordSizesAroundTheTreeFilesLimit(); }

TEST_F(SqlDdl, CreateTableKeepsEveryDefinitionAcrossReopening) {
  // P comes first because the foreign key of C refers to its primary key.
  ASSERT_EQ(Run(u"CREATE TABLE P (id INTEGER NOT NULL, PRIMARY KEY (id))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE C PASSWORD 'Geheim-7x' ENCRYPTION AES (a INTEGER NOT NULL, b VARCHAR(20), "
                u"n AUTOINC('[a]'), color ENUM(Red, Green), pid INTEGER, PRIMARY KEY (a), "
                u"CONSTRAINT ub UNIQUE (b), CONSTRAINT pos CHECK (a > 0), "
                u"CONSTRAINT fk FOREIGN KEY (pid) REFERENCES P (id) ON DELETE CASCADE)"),
            0)
      << S.LastError();
  Reopen();
  TQvlBaseTable* table = Table(u"C", kPassword);
  ASSERT_NE(table, nullptr) << S.LastError();
  EXPECT_EQ(ColumnNames(*table), (std::vector<std::string>{"a", "b", "n", "color", "pid"}));
  EXPECT_EQ(table->GetEncryptionMethod(), TQvlEncryptionMethod::temRijndael);
  EXPECT_EQ(table->GetKey(), kPassword);
  EXPECT_EQ(table->GetDataType(3), kQvlTypeRecordId);
  // The index text written as [a] in the statement reads back as {a}. The cast to a reference
  // throws if the column is of another kind, which fails the test.
  EXPECT_EQ(dynamic_cast<TQvlRecordIdColumnDef&>(table->GetColumnDef(3)).IndexSpec, u"{a}");
  EXPECT_EQ(dynamic_cast<TQvlEnumColumnDef&>(table->GetColumnDef(4)).CalcEnumValueList(u','), u"Red,Green");
  // Both the primary key and the UNIQUE constraint count as candidate keys: number 0 is the key on
  // a, number 1 is ub.
  ASSERT_EQ(table->GetCandidateKeyCount(), 2);
  EXPECT_TRUE(table->GetCandidateKeyDef(0)->IsPrimaryKey());
  EXPECT_EQ(table->GetCandidateKeyDef(1)->Name(), u"ub");
  ASSERT_EQ(table->GetConstraintCount(), 1);
  EXPECT_EQ(table->GetConstraint(0)->Name(), u"pos");
  ASSERT_EQ(table->GetIntegrityRuleCount(), 1);
  EXPECT_EQ(table->GetIntegrityRule(0)->Name(), u"fk");
  EXPECT_EQ(table->GetIntegrityRule(0)->DeleteAction(), TQvlReferentialAction::traCascade);

  // The definitions work: the check refuses, the cascade deletes.
  EXPECT_EQ(Run(u"INSERT INTO P VALUES (1)"), 1) << S.LastError();
  EXPECT_EQ(Run(u"INSERT INTO C (a, b, color, pid) VALUES (1, 'x', 'Green', 1)"), 1) << S.LastError();
  // The value -1 breaks the check a > 0. The row names no pid, so the foreign key has nothing to
  // look up and the refusal comes from the check.
  EXPECT_EQ(Run(u"INSERT INTO C (a, b) VALUES (-1, 'y')"), -60);
  // The result of 1 counts the row deleted from P and leaves out the row of C that goes with it.
  EXPECT_EQ(Run(u"DELETE FROM P"), 1) << S.LastError();
  // An empty table proves two things: the cascade removed the row with pid 1, and the refused row
  // was never stored. With its NULL pid, that row would have survived the cascade.
  EXPECT_TRUE(Rows(u"C", kPassword).empty());
}

TEST_F(SqlDdl, AlterTableKeepsDataAndEncryption) {
  ASSERT_EQ(Run(u"CREATE TABLE T PASSWORD 'Geheim-7x' ENCRYPTION AES "
                u"(w1 INTEGER, w2 VARCHAR(10), w3 INTEGER, w4 VARCHAR(20))"),
            0)
      << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (1, 'eins', 10, 'Klartextzeile')"), 1) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (2, 'zwei', 20, 'Klartextzeile')"), 1) << S.LastError();

  // Dropping column 2 of 4: old columns 1, 3, 4 become 1, 2, 3.
  ASSERT_EQ(Run(u"ALTER TABLE T DROP w2"), 0) << S.LastError();
  EXPECT_EQ(Rows(u"T", kPassword), (std::vector<std::string>{"1|10|Klartextzeile", "2|20|Klartextzeile"}));
  ASSERT_EQ(Run(u"ALTER TABLE T ADD w5 INTEGER, MODIFY COLUMN w3 BIGINT, RENAME w4 TO v4"), 0) << S.LastError();
  TQvlBaseTable* table = Table(u"T", kPassword);
  ASSERT_NE(table, nullptr);
  // The three actions of one statement take effect together: w3 keeps its place with a new type,
  // w4 keeps its place under a new name, and w5 goes to the end.
  EXPECT_EQ(ColumnNames(*table), (std::vector<std::string>{"w1", "w3", "v4", "w5"}));
  EXPECT_EQ(table->GetDataType(2), kQvlTypeInt64);
  // Rows that were there before w5 have NULL in it, which shows as nothing after the last bar.
  EXPECT_EQ(Rows(u"T", kPassword), (std::vector<std::string>{"1|10|Klartextzeile|", "2|20|Klartextzeile|"}));
  // Neither ALTER TABLE above mentions a password or an encryption, so the rebuilt table must have
  // taken both over from the old one.
  EXPECT_EQ(table->GetEncryptionMethod(), TQvlEncryptionMethod::temRijndael);
  EXPECT_EQ(table->GetKey(), kPassword);
  // The rebuilt file holds no plain text.
  const std::string bytes = Folder.Read(u"db/T.qvlt");
  // An empty text would pass the search below without proving anything, so the file must have
  // content first.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("Klartextzeile"), std::string::npos);

  // ENCRYPTION None written out decrypts.
  ASSERT_EQ(Run(u"ALTER TABLE T ENCRYPTION None"), 0) << S.LastError();
  // Opened without a key this time, which works once the table is decrypted.
  table = Table(u"T");
  ASSERT_NE(table, nullptr) << S.LastError();
  EXPECT_EQ(table->GetEncryptionMethod(), TQvlEncryptionMethod::temNone);
  EXPECT_EQ(Rows(u"T").size(), 2u);
}

// The rows are copied into the rebuilt table column by column; a NULL in a
// BIGINT column stays NULL.
TEST_F(SqlDdl, AlterTableKeepsNullsOfABigintColumn) {
  ASSERT_EQ(Run(u"CREATE TABLE big (k INTEGER NOT NULL, v BIGINT, PRIMARY KEY (k))"), 0) << S.LastError();
  // 9000000000 is beyond the 32-bit range, which ends at 2147483647, so a copy made through a
  // 32-bit value would change it.
  ASSERT_EQ(Run(u"INSERT INTO big (k, v) VALUES (2, 9000000000)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO big (k, v) VALUES (1, NULL)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"ALTER TABLE big ADD w INTEGER"), 0) << S.LastError();
  // The rows stay in the order of their insertion, 2 before 1, although k is the primary key. In
  // the second row both v and the new w are NULL, hence the two bars at the end.
  EXPECT_EQ(Rows(u"big"), (std::vector<std::string>{"2|9000000000|", "1||"}));
  // An empty text in the row list doesn't prove a NULL by itself; this condition has to find
  // exactly the one row.
  ASSERT_EQ(Run(u"UPDATE big SET w = 3 WHERE v IS NULL"), 1) << S.LastError();
  EXPECT_EQ(Rows(u"big"), (std::vector<std::string>{"2|9000000000|", "1||3"}));
}

TEST_F(SqlDdl, AlterTableKeepsLevelCapacityAndCollationLeftOut) {
  ASSERT_EQ(Run(u"CREATE TABLE T LEVEL 5 COLLATE German (a INTEGER, b VARCHAR(10))"), 0) << S.LastError();
  TQvlBaseTable* before = Table(u"T");
  ASSERT_NE(before, nullptr);
  // Capacity and collation are copied into variables before the ALTER, so the comparison doesn't
  // go through a pointer to the table that was rebuilt.
  const int32_t capacity = before->GetCapacity();
  const String collation = before->GetCollationName();
  ASSERT_EQ(Run(u"ALTER TABLE T ADD c INTEGER"), 0) << S.LastError();
  TQvlBaseTable* after = Table(u"T");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Level(), 5);
  EXPECT_EQ(after->GetCapacity(), capacity);
  EXPECT_EQ(after->GetCollationName(), collation);
}

TEST_F(SqlDdl, AlterTableRenameRewritesAutoIncIndexTexts) {
  ASSERT_EQ(Run(u"CREATE TABLE R (a INTEGER, n AUTOINC('[a]'))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO R (a) VALUES (5)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"ALTER TABLE R RENAME a TO z"), 0) << S.LastError();
  TQvlBaseTable* table = Table(u"R");
  ASSERT_NE(table, nullptr);
  const String spec = dynamic_cast<TQvlRecordIdColumnDef&>(table->GetColumnDef(2)).IndexSpec;
  // The text holds little more than the column name, so single letters are enough: z must have
  // come in and no a may be left.
  EXPECT_NE(spec.find(u"z"), String::npos) << StringToUtf8(spec);
  EXPECT_EQ(spec.find(u"a"), String::npos) << StringToUtf8(spec);
  // The table still takes rows under the new name.
  EXPECT_EQ(Run(u"INSERT INTO R (z) VALUES (6)"), 1) << S.LastError();
  EXPECT_EQ(Rows(u"R").size(), 2u);
}

TEST_F(SqlDdl, AlterTableOfAnUnknownColumnChangesNothing) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, b INTEGER)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (1, 2)"), 1);
  // The first action is valid and the second is not. The statement must fail as a whole, so column
  // c may not appear in the table either.
  EXPECT_EQ(RunCommand(u"ALTER TABLE T ADD c INTEGER, DROP nope"), -60);
  EXPECT_EQ(S.Services().LastErrorCode(), 14);
  EXPECT_EQ(S.LastError(), "\"nope\" is not a data field");
  TQvlBaseTable* table = Table(u"T");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(ColumnNames(*table), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|2"}));
}

TEST_F(SqlDdl, DefaultsOfNumericColumnsFillInsertsThatLeaveThemOut) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER DEFAULT '5', b VARCHAR(10), c INTEGER DEFAULT 7, "
                u"d FLOAT DEFAULT '2.5', e SMALLINT DEFAULT 3)"),
            0)
      << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (a, b, c, d, e) VALUES (1, 'x', 2, 1.5, 4)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (b) VALUES ('y')"), 1) << S.LastError();
  // The first row names every column, so no default applies. The second names b alone and gets 5,
  // 7, 2.5 and 3; the defaults written in quotes are converted to their column's type.
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|x|2|1.5|4", "5|y|7|2.5|3"}));
}

// A computed column and a default keep a sign before CASE in their stored
// text, so the rows get the negated value.
TEST_F(SqlDdl, ComputedAndDefaultColumnsKeepASignBeforeCase) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, c BIGINT SET -CASE WHEN 2 > 1 THEN 7 ELSE 0 END, "
                u"d INTEGER DEFAULT -CASE WHEN 1 = 1 THEN 4 END)"),
            0)
      << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (a) VALUES (1)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (a) VALUES (5)"), 1) << S.LastError();
  // Both conditions hold, so c is -(7) and d is -(4). Had the sign been lost, the rows would read
  // 7 and 4.
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"1|-7|-4", "5|-7|-4"}));
  TQvlBaseTable* table = Table(u"T");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetColumnDef(2).CalculationSource(), u"-CASE WHEN 2 > 1 THEN 7 ELSE 0 END");
}

// A computed column reads the other columns of its own row.
TEST_F(SqlDdl, ComputedColumnReadsItsRow) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, b INTEGER, c BIGINT SET -a, d BIGINT SET a * 10 + b)"), 0)
      << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (a, b) VALUES (3, 4)"), 1) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T (a) VALUES (5)"), 1) << S.LastError();
  // For a = 3 and b = 4, d is 3 * 10 + 4 = 34. In the second row b is NULL, which makes d NULL,
  // while c still needs a alone and gives -5.
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"3|4|-3|34", "5||-5|"}));
  // Changing a must compute both columns anew: c becomes -7 and d becomes 7 * 10 + 4 = 74. The row
  // whose b is NULL doesn't meet the condition and stays.
  ASSERT_EQ(Run(u"UPDATE T SET a = 7 WHERE b = 4"), 1) << S.LastError();
  EXPECT_EQ(Rows(u"T"), (std::vector<std::string>{"7|4|-7|74", "5||-5|"}));
}

// Works on the map alone, so it needs no database and no fixture.
TEST(SqlDdlColumnMap, DropRenumbersLaterColumns) {
  TQvlTransferVector map;
  TQvlAlterTableCommand::InitColumnMap(map, 4);
  TQvlAlterTableCommand::DropFromColumnMap(map, 2);
  ASSERT_EQ(map.Size, 3);
  // Each pair is the old column number and the new one. The map starts as 1-1, 2-2, 3-3, 4-4;
  // dropping 2 removes its pair and lowers the later new numbers by one. Old numbers start at slot
  // 0 of FieldNos, new ones at slot kPairs.
  const std::vector<std::pair<int, int>> want = {{1, 1}, {3, 2}, {4, 3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(map.FieldNos[static_cast<size_t>(i)], want[static_cast<size_t>(i)].first);
    EXPECT_EQ(map.FieldNos[static_cast<size_t>(TQvlTransferVector::kPairs + i)], want[static_cast<size_t>(i)].second);
  }
  TQvlTransferVector large;
  TQvlAlterTableCommand::InitColumnMap(large, 1500);
  // 1500 columns are more than the map has pairs for, so Size stops at kPairs and the new numbers
  // can't run past their half.
  EXPECT_EQ(large.Size, TQvlTransferVector::kPairs);
}

TEST_F(SqlDdl, IndexStatements) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, b VARCHAR(20))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (2, 'zwei')"), 1);
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (1, 'eins')"), 1);
  ASSERT_EQ(Run(u"CREATE INDEX ByB ON T (b DESC)"), 0) << S.LastError();
  TQvlBaseTable* table = Table(u"T");
  ASSERT_NE(table, nullptr);
  // Index numbers start at 0 and a negative number means not found, so the check must accept 0.
  // Full-text indexes differ: there 0 means not found.
  const int16_t indexNo = table->GetIndexNo(u"ByB");
  ASSERT_GE(indexNo, 0);
  EXPECT_EQ(Run(u"UPDATE INDEX T.ByB"), 0) << S.LastError();
  EXPECT_EQ(Run(u"UPDATE INDEX T.*"), 0) << S.LastError();
  // After being rebuilt by name and by the star form, the index must still open.
  EXPECT_TRUE(table->CheckIndexOpen(static_cast<TQvlIndexNo>(indexNo), false));

  // Unknown names: -16 with message 36.
  for (const String text : {u"DROP INDEX T.nope", u"UPDATE INDEX T.nope", u"UPDATE FULLTEXTINDEX T.nope"}) {
    EXPECT_EQ(RunCommand(text), -16) << StringToUtf8(text);
    EXPECT_EQ(S.LastError(), "Index \"nope\" was not found or is invalid");
  }
  EXPECT_EQ(Run(u"DROP INDEX T.ByB"), 0) << S.LastError();
  EXPECT_LT(table->GetIndexNo(u"ByB"), 0);

  // CREATE INDEX of a table that does not exist.
  EXPECT_LT(Run(u"CREATE INDEX i ON Missing (a)"), 0);
}

TEST_F(SqlDdl, FulltextIndexIsCreatedRefreshedAndDropped) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, b VARCHAR(40))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE D (word VARCHAR(40))"), 0) << S.LastError();
  // The dictionary table and the index on its word column are set up before the full-text index
  // that names D as its dictionary.
  ASSERT_EQ(Run(u"CREATE INDEX ByWord ON D (word)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (1, 'rote Rosen')"), 1);
  ASSERT_EQ(Run(u"CREATE FULLTEXTINDEX Words ON T (b) DICTIONARY D CREATE"), 0) << S.LastError();
  TQvlBaseTable* table = Table(u"T");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->GetFullTextIndexNo(u"Words"), 1);
  EXPECT_EQ(Run(u"UPDATE FULLTEXTINDEX T.Words"), 0) << S.LastError();
  EXPECT_EQ(Run(u"UPDATE FULLTEXTINDEX T.*"), 0) << S.LastError();
  EXPECT_EQ(Run(u"DROP FULLTEXTINDEX T.Words"), 0) << S.LastError();
  // 0 means that no such full-text index exists; the first one had number 1.
  EXPECT_EQ(table->GetFullTextIndexNo(u"Words"), 0);
}

// A full-text condition searches on every run of its query, also where it
// sits in a correlated sub-query that runs once per outer row, and again
// when the statement runs a second time.
TEST_F(SqlDdl, FulltextConditionSearchesOnEveryRun) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER, b VARCHAR(40))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE TABLE D (word VARCHAR(40))"), 0) << S.LastError();
  ASSERT_EQ(Run(u"CREATE INDEX ByWord ON D (word)"), 0) << S.LastError();
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (1, 'rote Rosen')"), 1);
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (2, 'gelbe Tulpen')"), 1);
  ASSERT_EQ(Run(u"INSERT INTO T VALUES (3, 'rote Tulpen')"), 1);
  ASSERT_EQ(Run(u"CREATE FULLTEXTINDEX Words ON T (b) DICTIONARY D CREATE"), 0) << S.LastError();
  struct Case {
    const char16_t* Sql;
    std::vector<std::string> Rows;
  };
  // The words are found whatever their case: 'tulpen' finds Tulpen in rows 2 and 3. The second
  // query searches again for each row of x, and 'rote' keeps rows 1 and 3.
  const Case cases[] = {
      {u"SELECT a FROM T WHERE CONTAINS('tulpen' IN T.b) ORDER BY a", {"2", "3"}},
      {u"SELECT x.a FROM T x WHERE EXISTS (SELECT y.a FROM T y WHERE y.a = x.a AND CONTAINS('rote' IN y.b)) "
       u"ORDER BY x.a",
       {"1", "3"}},
  };
  for (const Case& c : cases) {
    // Prepared once and executed twice, so the second run uses the same prepared plan. A search
    // done just once at preparation, or kept from the first run, would show as wrong rows here.
    TQvlStatement statement(&S.Catalog());
    ASSERT_GE(statement.SetText(c.Sql), 0) << S.LastError();
    ASSERT_GE(statement.Prepare(), 0) << S.LastError();
    for (int run = 1; run <= 2; ++run) {
      ASSERT_GE(statement.Execute(), 0) << S.LastError();
      TQvlRelation* result = S.Catalog().GetRelation(statement.ResultRltnIdx());
      ASSERT_NE(result, nullptr);
      TQvlAccessor accessor(result, u"Test");
      const uint8_t indexNo = statement.ResultIndexNo();
      // 255 stands for no result index, and the records are then read as they lie. Otherwise the
      // rows must be read through that index to come in the order ORDER BY asks for.
      if (indexNo != 255) accessor.SetAccess(TQvlAccessType::tatIndex, static_cast<TQvlIndexNo>(indexNo), false);
      std::vector<std::string> rows;
      // First and Next return 0 as long as they stand on a record; another value ends the loop.
      for (int16_t rc = accessor.First(); rc == 0; rc = accessor.Next()) {
        String value;
        accessor.GetAsString(1, value);
        rows.push_back(StringToUtf8(value));
      }
      EXPECT_EQ(rows, c.Rows) << StringToUtf8(c.Sql) << " run " << run;
    }
    statement.Unprepare();
  }
}

TEST_F(SqlDdl, DropTableDeletesItsFiles) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER)"), 0) << S.LastError();
  // The file must exist at this point, or finding it gone after the DROP would prove nothing.
  ASSERT_TRUE(Folder.Exists(u"db/T.qvlt"));
  EXPECT_EQ(Run(u"DROP TABLE T"), 0) << S.LastError();
  EXPECT_FALSE(Folder.Exists(u"db/T.qvlt"));
  // 0 means the catalog no longer knows the relation, so the table is gone from memory as well as
  // from disk.
  EXPECT_EQ(S.Catalog().FindRltnIdx(u"T"), 0);
  EXPECT_LT(Run(u"DROP TABLE T"), 0);
}

TEST_F(SqlDdl, TableNamesStayInsideTheDatabase) {
  // The database lies in the folder db, so the name ../x leads to x.qvlt beside it, and ../../x to
  // a file one level above the test folder.
  const std::filesystem::path outside = Folder.Path(u"x.qvlt");
  for (const String text : {u"CREATE TABLE [../x] (a INTEGER)", u"CREATE TABLE [../../x] (a INTEGER)"}) {
    EXPECT_EQ(RunCommand(text), -14) << StringToUtf8(text);
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(Folder.Path(u"../x.qvlt")));

  // A table file outside, made by hand, is neither dropped nor written.
  Folder.Write(u"x.qvlt", "not a table of this database");
  for (const String text : {u"DROP TABLE [../x]", u"INSERT INTO [../x] VALUES (1)", u"DELETE FROM [../x]",
                            u"ALTER TABLE [../x] ADD b INTEGER"}) {
    EXPECT_LT(Run(text), 0) << StringToUtf8(text);
  }
  // Besides refusing, the statements must have left the file's bytes as they were, including those
  // that would have added or removed rows.
  EXPECT_EQ(Folder.Read(u"x.qvlt"), "not a table of this database");
}

TEST_F(SqlDdl, PasswordsReachNoErrorTextAndNoLog) {
  ASSERT_EQ(S.Services().SetLogLevel(4), 0);
  ASSERT_EQ(Run(u"CREATE TABLE T PASSWORD 'Geheim-7x' ENCRYPTION AES (a INTEGER)"), 0) << S.LastError();
  // The statements fail at different stages: one while its text is parsed, the others over a table
  // that exists, a missing column and a missing table.
  const std::vector<String> failing = {
      // Exists already.
      u"CREATE TABLE T PASSWORD 'Geheim-7x' ENCRYPTION AES (a INTEGER)",
      // A parse error in a statement with a password.
      u"CREATE TABLE U PASSWORD 'Geheim-7x' ENCRYPTION AES (a INTEGER,,)",
      u"ALTER TABLE T PASSWORD 'Geheim-7x' ENCRYPTION AES DROP nope",
      u"ALTER TABLE Missing PASSWORD 'Geheim-7x' ENCRYPTION AES ADD b INTEGER",
  };
  for (const String& text : failing) {
    EXPECT_LT(Run(text), 0) << StringToUtf8(text);
    // Searching for the start of the password also catches a message that quotes it cut off.
    EXPECT_EQ(S.LastError().find("Geheim"), std::string::npos) << S.LastError();
    EXPECT_EQ(StringToUtf8(S.Services().LastErrorLine()).find("Geheim"), std::string::npos);
  }
  // Logging is switched off before the log files are read.
  ASSERT_EQ(S.Services().SetLogLevel(0), 0);
  std::string log;
  // The log may be spread over several generations, so the first five are joined. A file that
  // can't be opened adds nothing.
  for (int32_t generation = 1; generation <= 5; ++generation) {
    const std::filesystem::path path = StringToUtf8(S.Services().LogFileName(generation));
    std::ifstream in(path, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty log would pass the next check for the wrong reason, so the failures must have been
  // logged.
  EXPECT_NE(log.find("Error"), std::string::npos);
  EXPECT_EQ(log.find("Geheim"), std::string::npos);
}

TEST_F(SqlDdl, CreateTableFailureIsMinus14) {
  ASSERT_EQ(Run(u"CREATE TABLE T (a INTEGER)"), 0) << S.LastError();
  // The same failing statement gives -14 through RunCommand and -60 through Run, so the code a
  // test expects depends on the helper it calls.
  EXPECT_EQ(RunCommand(u"CREATE TABLE T (a INTEGER)"), -14);
  EXPECT_EQ(Run(u"CREATE TABLE T (a INTEGER)"), -60);
}

}  // namespace
}  // namespace engine
