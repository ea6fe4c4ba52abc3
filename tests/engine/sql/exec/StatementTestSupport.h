// A started SQL layer over a fresh database with small tables for statement
// tests, and the rows of a statement's result as texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/exec/QvlSqlLanguageServices.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::stmt_test {

using platform::rtl::StringToUtf8;
using Rows = std::vector<std::string>;

// Every row of the result, columns joined by "|", in the order of the
// result's live index (record order without one).
inline Rows StatementResultRows(TQvlStatement& Statement, int16_t OnlyColumn = 0) {
  Rows rows;
  TQvlRelation* relation = Statement.Catalog()->GetRelation(Statement.ResultRltnIdx());
  if (relation == nullptr) return {"<no result>"};
  TQvlAccessor accessor(relation, u"Test");
  const uint8_t indexNo = Statement.ResultIndexNo();
  if (indexNo != 255) accessor.SetAccess(TQvlAccessType::tatIndex, static_cast<TQvlIndexNo>(indexNo), false);
  for (int16_t step = accessor.First(); step >= 0; step = accessor.Next()) {
    std::string row;
    for (int16_t column = 1; column <= relation->GetColumnCount(); ++column) {
      if (OnlyColumn != 0 && column != OnlyColumn) continue;
      String text;
      accessor.GetAsString(column, text);
      if (!row.empty() || (OnlyColumn == 0 && column > 1)) row += OnlyColumn == 0 && column > 1 ? "|" : "";
      row += StringToUtf8(text);
    }
    rows.push_back(row);
  }
  return rows;
}

class StatementTest : public catalog_test::CatalogTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Local.Open(Folder.Dir), 0) << Local.LastError();
    Create(u"Orders", u"Menge", {{u"b", 5}, {u"a", 13}, {u"c", 5}, {u"d", 1}, {u"e", 9}, {u"f", 7}});
    Create(u"Kunden", u"Nr", {{u"x", 1}, {u"y", 2}, {u"z", 9}});
    Create(u"Leer", u"Menge", {});
    std::vector<std::pair<String, int32_t>> big;
    for (int32_t i = 0; i < 1000; ++i) big.emplace_back(u"n" + platform::rtl::IntToStr(i), i);
    const TQvlRltnIdx bigIdx = Create(u"Big", u"Menge", big);
    ASSERT_GE(Catalog().GetRelation(bigIdx)->CreateIndex(u"ByMenge", u"Menge", false, 1000, TQvlProgressFunc()), 0)
        << Local.LastError();
  }

  // A table with a WideString(20) "Name" and a LongInt column, filled.
  TQvlRltnIdx Create(const String& Name, const String& Number,
                     const std::vector<std::pair<String, int32_t>>& Rows) {
    TQvlColumnDefs columns;
    catalog_test::AddWide(columns, u"Name", 20);
    catalog_test::AddLongInt(columns, Number);
    EXPECT_EQ(Catalog().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 100, columns,
                                    nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << Local.LastError();
    const int16_t idx = Catalog().OpenTable(Name, String(), 15, false, false, false);
    EXPECT_GT(idx, 0) << Local.LastError();
    TQvlAccessor& accessor = *Catalog().GetAccessor(static_cast<TQvlRltnIdx>(idx));
    for (const auto& [name, number] : Rows) {
      EXPECT_EQ(accessor.Append(), 0);
      accessor.SetAsStringW(1, name, false);
      accessor.WriteInt32(2, number, false);
      EXPECT_GE(accessor.Post(), 0) << Local.LastError();
    }
    return static_cast<TQvlRltnIdx>(idx);
  }

  TQvlCatalog& Catalog() const { return Local.Catalog(); }
  TQvlServices& Services() const { return Local.Services(); }
  TQvlLocalSession& Session() const { return *Local.Session; }
  std::string LastError() const { return Local.LastError(); }

  static Rows ResultRows(TQvlStatement& Statement, int16_t OnlyColumn = 0) {
    return StatementResultRows(Statement, OnlyColumn);
  }
  static Rows ResultColumn(TQvlStatement& Statement, int16_t Column) { return ResultRows(Statement, Column); }

  // Prepares and runs Sql: its rows, or the failure as "error N: text".
  Rows Run(const String& Sql) {
    TQvlStatement statement(&Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    if (rc < 0) return {"error " + std::to_string(rc) + ": " + LastError()};
    return ResultRows(statement);
  }

  TQvlSqlScope Sql;
  catalog_test::TLocal Local;
};

// A fresh directory database with the SQL layer, for statements that write
// or define: Run gives the statement's result, RunCommand the executor's
// own (the statement turns an executor's failure into -60).
class SqlDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  }

  int32_t Run(const String& Text) { return Run(Text, false); }
  int32_t RunCommand(const String& Text) { return Run(Text, true); }

  // Every record as "v1|v2|...", in record order.
  Rows RowsOf(TQvlRelation* Table) {
    Rows rows;
    TQvlAccessor accessor(Table, u"Test");
    for (int16_t rc = accessor.First(); rc == 0; rc = accessor.Next()) {
      std::string row;
      for (int16_t f = 1; f <= Table->GetColumnCount(); ++f) {
        String value;
        accessor.GetAsString(f, value);
        row += (f > 1 ? "|" : "") + StringToUtf8(value);
      }
      rows.push_back(row);
    }
    return rows;
  }

  catalog_test::TFolder Folder;
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  catalog_test::TLocal S;
  String Db;

 private:
  int32_t Run(const String& Text, bool CommandOnly) {
    TQvlStatement statement(&S.Catalog());
    if (const int16_t rc = statement.SetText(Text); rc < 0) return rc;
    if (const int16_t rc = statement.Prepare(); rc < 0) return rc;
    const int32_t result = CommandOnly ? statement.Commands().GetCommand(0)->Execute() : statement.Execute();
    statement.Unprepare();
    return result;
  }
};

// A fresh directory database that no session holds open: each test opens
// its own sessions on Db (as separate processes would) and runs statements
// through RunOn.
class SessionsOnDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db = Folder.Dir + u"db";
    catalog_test::TLocal s;
    ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
  }

  // Prepares and runs Sql on S's session: the statement's result.
  static int32_t RunOn(catalog_test::TLocal& S, const String& Sql) {
    TQvlStatement statement(&S.Catalog());
    int32_t rc = statement.SetText(Sql);
    if (rc >= 0) rc = statement.Prepare();
    if (rc >= 0) rc = statement.Execute();
    statement.Unprepare();
    return rc;
  }

  catalog_test::TFolder Folder;
  TQvlEngineScope Engine;
  TQvlSqlScope Sql;
  String Db;
};

}  // namespace engine::stmt_test
