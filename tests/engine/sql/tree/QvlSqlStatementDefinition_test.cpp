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
#include "engine/storage/types/QvlStringType.h"

namespace engine {
namespace {

using platform::rtl::Utf8ToString;

std::unique_ptr<TQvlSqlCommand> Parse(const std::string& Text) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  return parser.ParseFirstStatement(nullptr);
}

// The single column of "CREATE TABLE t (<Column>)", kept with its command.
struct TParsedColumn {
  std::unique_ptr<TQvlSqlCommand> Command;
  TQvlSqlColumnDefinition* Definition = nullptr;
};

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
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const TQvlDataType* type = column.Definition->GetDataType();
    ASSERT_NE(type, nullptr) << c.Column;
    EXPECT_EQ(type->ColumnType(), c.ColumnType) << c.Column;
    EXPECT_EQ(type->Nullable(), c.Nullable) << c.Column;
    EXPECT_EQ(type->Level(), 6) << c.Column;
  }
}

TEST(SqlColumnDefinition, StringTypesCarryLengthAndCollation) {
  const TParsedColumn ansi = ParseColumn("a VARCHAR(20) COLLATE Quorvel_CI");
  ASSERT_NE(ansi.Definition, nullptr);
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
    int16_t Scale;
  };
  for (const TCase c : {TCase{"a DOUBLE", 4}, TCase{"a DOUBLE(2)", 2}, TCase{"a FLOAT", 4}}) {
    const TParsedColumn column = ParseColumn(c.Column);
    ASSERT_NE(column.Definition, nullptr) << c.Column;
    const auto* type = dynamic_cast<const TQvlFloatType*>(column.Definition->GetDataType());
    ASSERT_NE(type, nullptr) << c.Column;
    EXPECT_EQ(type->ColumnType(), kQvlTypeFloat) << c.Column;
    EXPECT_EQ(type->Scale(), c.Scale) << c.Column;
  }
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
  ASSERT_EQ(type->ItemCount(), 2);
  EXPECT_EQ(type->GetEnumName(0), u"Red");
  EXPECT_EQ(type->GetEnumName(1), u"Green");
}

TEST(SqlColumnDefinition, NoTypeForNoneOrAnUnknownSqlType) {
  EXPECT_EQ(TQvlSqlColumnDefinition(u"a", TQvlSqlType::sqlNone).GetDataType(), nullptr);
  EXPECT_EQ(TQvlSqlColumnDefinition(u"a", static_cast<TQvlSqlType>(kSqlTypeCount)).GetDataType(),
            nullptr);
}

}  // namespace
}  // namespace engine
