// The data-definition statement nodes: the engine type of a column
// definition, the column and check definitions they build, and the index
// specification text of CREATE INDEX, all read from parsed statements.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/storage/types/QvlDateTimeType.h"
#include "engine/storage/types/QvlEnumType.h"
#include "engine/storage/types/QvlFloatType.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"

namespace engine {
namespace {

using platform::rtl::Utf8ToString;

// Parses only the first statement of Text. The parser is local and destroyed on return, so the
// command handed back has to stand on its own; the tests read it long after the parser is gone.
std::unique_ptr<TQvlSqlCommand> Parse(const std::string& Text) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  return parser.ParseFirstStatement(nullptr);
}

// The single column of "CREATE TABLE t (<Column>)", kept with its command.
struct TParsedColumn {
  // Owns the tree that Definition points into. Moving the struct keeps Definition valid, because
  // the command stays at its heap address, but Definition must not be used once Command is gone.
  std::unique_ptr<TQvlSqlCommand> Command;
  TQvlSqlColumnDefinition* Definition = nullptr;
};

// Definition stays null when the text does not parse to a CREATE TABLE command or yields any
// number of columns other than one. Callers therefore assert on it before they touch the node.
TParsedColumn ParseColumn(const std::string& Column) {
  TParsedColumn result;
  result.Command = Parse("CREATE TABLE t (" + Column + ")");
  auto* create = dynamic_cast<TQvlSqlCreateTableCommand*>(result.Command.get());
  if (create && create->GetColumnCount() == 1) result.Definition = create->GetColumnDefinition(0);
  return result;
}

struct TTypeCase {
  const char* Column;
  int16_t ColumnType;
  bool Nullable;
};

// Nullability does not come from NOT NULL alone: a plain AUTOINC gives a type that is not
// nullable, while AUTOINC UNIQUE gives a nullable one of the same column type.
TEST(SqlColumnDefinition, DataTypeOfEachSqlType) {
  const TTypeCase cases[] = {
      {"a INTEGER", kQvlTypeLongInt, true},
      {"a SMALLINT NOT NULL", 2, false},
      {"a BYTE", kQvlTypeByte, true},
      {"a BOOLEAN", kQvlTypeBoolean, true},
      {"a DATE", kQvlTypeDate, true},
      {"a TIMESTAMP", kQvlTypeDateTime, true},
      {"a LONGVARCHAR", kQvlTypeMemo, true},
      {"a LONGVARWCHAR", kQvlTypeWideMemo, true},
      {"a LONGVARBINARY", kQvlTypeBlob, true},
      {"a BIGINT", 20, true},
      {"a GUID NOT NULL", kQvlTypeGuid, false},
      {"a AUTOINC", kQvlTypeRecordId, false},
      {"a AUTOINC UNIQUE", kQvlTypeRecordId, true},
  };
  for (const TTypeCase& c : cases) {
    const TParsedColumn column = ParseColumn(c.Column);
    // A fatal assertion, since the next line dereferences the pointer. It also ends the loop, so
    // the column text is streamed to show which case stopped it.
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const TQvlDataType* type = column.Definition->GetDataType();
    ASSERT_NE(type, nullptr) << c.Column;
    EXPECT_EQ(type->ColumnType(), c.ColumnType) << c.Column;
    EXPECT_EQ(type->Nullable(), c.Nullable) << c.Column;
    // ParseColumn writes no LEVEL clause, so every type here is expected at level 6.
    EXPECT_EQ(type->Level(), 6) << c.Column;
  }
}

// Narrow and wide text share the class TQvlStringType and differ in column type and IsWide. The
// number in parentheses becomes MaxLength, and the COLLATE name is carried over unchanged.
TEST(SqlColumnDefinition, StringTypesCarryLengthAndCollation) {
  const TParsedColumn ansi = ParseColumn("a VARCHAR(20) COLLATE Quorvel_CI");
  ASSERT_NE(ansi.Definition, nullptr);
  // The cast doubles as a check of the concrete class: another type class gives null and stops at
  // the assertion below.
  const auto* ansiType = dynamic_cast<const TQvlStringType*>(ansi.Definition->GetDataType());
  ASSERT_NE(ansiType, nullptr);
  EXPECT_EQ(ansiType->ColumnType(), kQvlTypeString);
  EXPECT_FALSE(ansiType->IsWide());
  EXPECT_EQ(ansiType->MaxLength(), 20);
  EXPECT_EQ(ansiType->CollationName(), u"Quorvel_CI");

  const TParsedColumn wide = ParseColumn("a WCHAR(5) NOT NULL");
  ASSERT_NE(wide.Definition, nullptr);
  const auto* wideType = dynamic_cast<const TQvlStringType*>(wide.Definition->GetDataType());
  ASSERT_NE(wideType, nullptr);
  EXPECT_EQ(wideType->ColumnType(), kQvlTypeWideString);
  EXPECT_TRUE(wideType->IsWide());
  EXPECT_EQ(wideType->MaxLength(), 5);
  EXPECT_FALSE(wideType->Nullable());
}

TEST(SqlColumnDefinition, DoubleAndTimePrecision) {
  struct TCase {
    const char* Column;
    // Holds the expected Scale in the first loop and the expected Precision in the second.
    int16_t Scale;
  };
  // Without an argument DOUBLE and FLOAT both get scale 4; DOUBLE(2) replaces that default with 2.
  for (const TCase c : {TCase{"a DOUBLE", 4}, TCase{"a DOUBLE(2)", 2}, TCase{"a FLOAT", 4}}) {
    const TParsedColumn column = ParseColumn(c.Column);
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const auto* type = dynamic_cast<const TQvlFloatType*>(column.Definition->GetDataType());
    ASSERT_NE(type, nullptr) << c.Column;
    EXPECT_EQ(type->ColumnType(), kQvlTypeFloat) << c.Column;
    EXPECT_EQ(type->Scale(), c.Scale) << c.Column;
  }
  // TIME is represented by TQvlDateTimeType and has precision 0 unless one is given, so TIME(3)
  // yields 3.
  for (const TCase c : {TCase{"a TIME", 0}, TCase{"a TIME(3)", 3}}) {
    const TParsedColumn column = ParseColumn(c.Column);
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const auto* type = dynamic_cast<const TQvlDateTimeType*>(column.Definition->GetDataType());
    ASSERT_NE(type, nullptr) << c.Column;
    EXPECT_EQ(type->ColumnType(), kQvlTypeTime) << c.Column;
    EXPECT_EQ(type->Precision(), c.Scale) << c.Column;
  }
}

TEST(SqlColumnDefinition, EnumHasTheValueNames) {
  const TParsedColumn column = ParseColumn("a ENUM(Red, Green)");
  ASSERT_NE(column.Definition, nullptr);
  const auto* type = dynamic_cast<const TQvlEnumType*>(column.Definition->GetDataType());
  ASSERT_NE(type, nullptr);
  // Fatal, because the names are read by index below. Item numbers start at 0 and follow the order
  // in the ENUM list.
  ASSERT_EQ(type->ItemCount(), 2);
  EXPECT_EQ(type->GetEnumName(0), u"Red");
  EXPECT_EQ(type->GetEnumName(1), u"Green");
}

// The nodes are built directly, without the parser, so that SQL type values can be passed which no
// column text above produces. Both must answer with a null type instead of throwing.
TEST(SqlColumnDefinition, NoTypeForNoneOrAnUnknownSqlType) {
  EXPECT_EQ(TQvlSqlColumnDefinition(u"a", TQvlSqlType::sqlNone).GetDataType(), nullptr);
  EXPECT_EQ(TQvlSqlColumnDefinition(u"a", static_cast<TQvlSqlType>(kSqlTypeCount)).GetDataType(),
            nullptr);
}

// Services whose factories record what they were asked for.
struct TRecordingServices {
  // The factories capture this and write into the vectors of this very object. A copied or moved
  // instance would still record into the old one, so each test creates its own local and passes
  // Services by reference.
  TRecordingServices() {
    Services.OnCreateCalculation = [this](TQvlExpressionSyntax Kind, const String& Source) {
      Calculations.push_back({Kind, Source});
      // A real test object is returned, not null, so that a column definition built from it
      // reports a calculation.
      return std::make_unique<test::TTestCalculation>(Kind, Source, nullptr, nullptr);
    };
    Services.OnCreateCondition = [this](TQvlExpressionSyntax Kind, const String& Source) {
      Conditions.push_back({Kind, Source});
      return std::make_unique<test::TTestCondition>(Kind, Source, nullptr);
    };
  }
  TQvlServices Services{0};
  // Entries stand in call order, which lets a test check both how often a factory ran and with
  // which syntax and text.
  std::vector<TQvlExpressionChoice> Calculations;
  std::vector<TQvlExpressionChoice> Conditions;
};

struct TOptionCase {
  const char* Column;
  uint32_t Options;  // the option bits the node chooses (null byte aside)
  // True for DEFAULT as well as for SET; only the option bits tell the two apart.
  bool HasCalculation;
};

// DEFAULT 5 leaves just the nullable bit, whereas NOT NULL SET b + 1 drops that bit and sets
// kQvlColComputed. Both attach a calculation. AUTOINC UNIQUE sets kQvlColUniqueIdInfo and not the
// nullable bit, although its data type is nullable.
TEST(SqlColumnDefinition, ColumnDefOptionBits) {
  const TOptionCase cases[] = {
      {"a INTEGER", kQvlColNullable, false},
      {"a INTEGER NOT NULL", 0, false},
      {"a AUTOINC", 0, false},
      {"a AUTOINC UNIQUE", kQvlColUniqueIdInfo, false},
      {"a INTEGER DEFAULT 5", kQvlColNullable, true},
      {"a INTEGER NOT NULL SET b + 1", kQvlColComputed, true},
  };
  for (const TOptionCase& c : cases) {
    TRecordingServices services;
    const TParsedColumn column = ParseColumn(c.Column);
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const auto def = column.Definition->CreateColumnDef(services.Services);
    ASSERT_NE(def, nullptr) << c.Column;
    // Only the null byte bit is masked out. All other bits are compared exactly, so an additional
    // bit fails the case just as a missing one does.
    EXPECT_EQ(def->Options & ~kQvlColHasNullByte, c.Options) << c.Column;
    EXPECT_EQ(def->Calculation() != nullptr, c.HasCalculation) << c.Column;
  }
}

// The source is written anew from the parsed tree, not copied from the statement: b + 1 comes out
// as [b] + (1), with the column in brackets and the right operand in parentheses.
TEST(SqlColumnDefinition, ExpressionBecomesAnSqlCalculation) {
  TRecordingServices services;
  const TParsedColumn column = ParseColumn("a INTEGER SET b + 1");
  ASSERT_NE(column.Definition, nullptr);
  const auto def = column.Definition->CreateColumnDef(services.Services);
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(services.Calculations.size(), 1u);
  EXPECT_EQ(services.Calculations[0].Kind, TQvlExpressionSyntax::tesQuorvelSQL);
  EXPECT_EQ(services.Calculations[0].Source, u"[b] + (1)");
  ASSERT_NE(def->Calculation(), nullptr);
  EXPECT_EQ(def->Calculation()->Source(), u"[b] + (1)");
}

// The index text of AUTOINC has its brackets turned into braces while the blank after the comma
// stays: [Name], [First] becomes {Name}, {First}. CREATE INDEX, by contrast, joins its columns
// without a blank.
TEST(SqlColumnDefinition, AutoIncIndexTextAndLinkedTable) {
  TRecordingServices services;
  const TParsedColumn autoInc = ParseColumn("g AUTOINC('[Name], [First]', 5) UNIQUE");
  ASSERT_NE(autoInc.Definition, nullptr);
  const auto recordDef = autoInc.Definition->CreateColumnDef(services.Services);
  const auto* recordId = dynamic_cast<const TQvlRecordIdColumnDef*>(recordDef.get());
  ASSERT_NE(recordId, nullptr);
  EXPECT_EQ(recordId->IndexSpec, u"{Name}, {First}");

  const TParsedColumn link = ParseColumn("h LINK(Customer)");
  ASSERT_NE(link.Definition, nullptr);
  const auto linkDef = link.Definition->CreateColumnDef(services.Services);
  // A LINK column is recognised by its own definition class, which carries the name of the table
  // it refers to.
  const auto* adl = dynamic_cast<const TQvlAdlColumnDef*>(linkDef.get());
  ASSERT_NE(adl, nullptr);
  EXPECT_EQ(adl->LinkedTable, u"Customer");
}

TEST(SqlColumnDefinition, NoColumnDefWithoutType) {
  TRecordingServices services;
  EXPECT_EQ(TQvlSqlColumnDefinition(u"a", TQvlSqlType::sqlNone).CreateColumnDef(services.Services),
            nullptr);
}

// Length, collation, nullability and the SET/DEFAULT distinction must all survive the copy.
TEST(SqlColumnDefinition, CopyClonesTheExpression) {
  const TParsedColumn column = ParseColumn("a VARCHAR(9) COLLATE Quorvel_CI NOT NULL SET b + 1");
  ASSERT_NE(column.Definition, nullptr);
  const auto copy = column.Definition->CreateCopy();
  EXPECT_EQ(copy->ColumnName(), u"a");
  EXPECT_EQ(copy->SqlType(), TQvlSqlType::sqlVarChar);
  EXPECT_EQ(copy->Size(), 9);
  EXPECT_EQ(copy->StringParam(), u"Quorvel_CI");
  EXPECT_FALSE(copy->MayBeNull());
  EXPECT_FALSE(copy->ExpressionIsDefault());
  ASSERT_NE(copy->Expression(), nullptr);
  // The addresses must differ while the text below is equal: a shared expression node would tie
  // the copy to the lifetime of the original.
  EXPECT_NE(copy->Expression(), column.Definition->Expression());
  EXPECT_EQ(copy->Expression()->SqlText(), u"[b] + (1)");
}

struct TCheckCase {
  int Level;  // 0: no LEVEL clause
  TQvlExpressionSyntax Syntax;
  const char16_t* Source;
};

// The switch lies between levels 5 and 4. From 5 upwards, and without a LEVEL clause, the
// condition is passed on as SQL text with [a]; at levels 4 and 1 it is passed on as tesQuorvelPL
// text with ${a}.
TEST(SqlCheckConstraint, SyntaxFollowsTheTableLevel) {
  const TCheckCase cases[] = {
      {0, TQvlExpressionSyntax::tesQuorvelSQL, u"[a] > 0"},
      {6, TQvlExpressionSyntax::tesQuorvelSQL, u"[a] > 0"},
      {5, TQvlExpressionSyntax::tesQuorvelSQL, u"[a] > 0"},
      {4, TQvlExpressionSyntax::tesQuorvelPL, u"${a} > 0"},
      {1, TQvlExpressionSyntax::tesQuorvelPL, u"${a} > 0"},
  };
  for (const TCheckCase& c : cases) {
    TRecordingServices services;
    // Level 4 gives "CREATE TABLE t LEVEL 4 (...", and 0 leaves the clause out altogether, which
    // tests the default.
    const std::string level = c.Level ? " LEVEL " + std::to_string(c.Level) : std::string();
    const auto command =
        Parse("CREATE TABLE t" + level + " (a INTEGER, CONSTRAINT c1 CHECK (a > 0))");
    auto* create = dynamic_cast<TQvlSqlCreateTableCommand*>(command.get());
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(create->CheckCount(), 1);
    const auto check = create->CreateCheckDef(0, services.Services);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->Name(), u"c1");
    ASSERT_EQ(services.Conditions.size(), 1u);
    EXPECT_EQ(services.Conditions[0].Kind, c.Syntax) << c.Level;
    EXPECT_EQ(services.Conditions[0].Source, c.Source) << c.Level;
    ASSERT_NE(check->Condition(), nullptr);
  }
}

TEST(SqlCheckConstraint, ProceduralTextOfALevelFourCheck) {
  TRecordingServices services;
  const auto command = Parse(
      "CREATE TABLE t LEVEL 4 (a INTEGER, b DATE, CHECK (a <> 1 AND b IS NOT NULL))");
  auto* create = dynamic_cast<TQvlSqlCreateTableCommand*>(command.get());
  ASSERT_NE(create, nullptr);
  const auto check = create->CreateCheckDef(0, services.Services);
  ASSERT_EQ(services.Conditions.size(), 1u);
  // The expected text is taken from the node's own EasyText. The comparison with SqlText below
  // shows that the two forms really differ for this condition, so a mix-up could not go unnoticed.
  EXPECT_EQ(services.Conditions[0].Source,
            create->GetCheck(0)->SearchCondition()->EasyText());
  EXPECT_NE(services.Conditions[0].Source,
            create->GetCheck(0)->SearchCondition()->SqlText());
}

struct TIndexTextCase {
  const char* Statement;
  const char16_t* Text;
};

// Each column is put in braces, DESC adds a leading minus, and commas join the parts without
// blanks. So (a DESC, b ASC, [c d]) gives -{a},{b},{c d}: ASC equals no direction, the brackets of
// a quoted name vanish and UNIQUE leaves no trace. An empty column list still parses and gives an
// empty text.
TEST(SqlCreateIndex, IndexSpecificationText) {
  const TIndexTextCase cases[] = {
      {"CREATE INDEX i ON t (Name, Date DESC)", u"{Name},-{Date}"},
      {"CREATE INDEX i ON t (a)", u"{a}"},
      {"CREATE UNIQUE INDEX i ON t (a DESC, b ASC, [c d])", u"-{a},{b},{c d}"},
      {"CREATE INDEX i ON t ()", u""},
  };
  for (const TIndexTextCase& c : cases) {
    const auto command = Parse(c.Statement);
    auto* index = dynamic_cast<TQvlSqlCreateIndexCommand*>(command.get());
    ASSERT_NE(index, nullptr) << c.Statement;
    EXPECT_EQ(index->GetQvlIndexExpression(), c.Text) << c.Statement;
  }
}

// Entries keep the order of the statement. ADD has no old name, DROP has no new name, and RENAME
// has both.
TEST(SqlAlterTable, RenamePairsOldAndNewName) {
  const auto command = Parse("ALTER TABLE t ADD c INTEGER, DROP d, RENAME e TO f");
  auto* alter = dynamic_cast<TQvlSqlAlterTableCommand*>(command.get());
  ASSERT_NE(alter, nullptr);
  ASSERT_EQ(alter->GetColumnDefinitionCount(), 3);
  EXPECT_EQ(alter->GetOldColumnName(0), u"");
  EXPECT_EQ(alter->GetNewColumnName(0), u"c");
  EXPECT_EQ(alter->GetOldColumnName(1), u"d");
  EXPECT_EQ(alter->GetNewColumnName(1), u"");
  EXPECT_EQ(alter->GetOldColumnName(2), u"e");
  EXPECT_EQ(alter->GetNewColumnName(2), u"f");
  // A rename states no type, which is why it cannot produce a column definition below.
  EXPECT_EQ(alter->GetNewColumnType(2), TQvlSqlType::sqlNone);
  TRecordingServices services;
  // Dropping and renaming give null, so a caller has to check the result; only the added column at
  // index 0 yields a definition.
  EXPECT_EQ(alter->CreateColumnDef(1, services.Services), nullptr);
  EXPECT_EQ(alter->CreateColumnDef(2, services.Services), nullptr);
  EXPECT_NE(alter->CreateColumnDef(0, services.Services), nullptr);
}

}  // namespace
}  // namespace engine
