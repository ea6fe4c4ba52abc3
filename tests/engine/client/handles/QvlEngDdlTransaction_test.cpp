// Definition changes inside a transaction, in a folder and in a single-file
// database, through SQL and through the handle functions: each one is
// refused with a clear message and changes nothing, the transaction goes
// on, and its commit or rollback keeps every row, also for a fresh session.
// So is closing a table that holds the transaction's changes. Maintenance
// that only rewrites a table's records or index contents (emptying,
// rebuilding an index) follows the transaction instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/types/QvlData.h"
#include "tests/engine/client/handles/HandleTestSupport.h"

namespace engine {
namespace {
namespace ddl_transaction {

using platform::rtl::StringToUtf8;

enum class TDbKind { Folder, SingleFile };
// What the change does inside a transaction.
enum class TExpect { Refused, Transactional };

using handles_test::Column;

TQvlTableInfo Info(const char16_t* FileName) {
  TQvlTableInfo info{};
  std::u16string(FileName).copy(info.FileName, 256);
  info.Level = 6;
  info.Capacity = 100;
  return info;
}

// The names of a list separated by Separator, sorted.
std::vector<String> SortedNames(const char16_t* List, char16_t Separator) {
  std::vector<String> names;
  String name;
  for (const char16_t* c = List;; ++c) {
    if (*c == Separator || *c == 0) {
      if (!name.empty()) names.push_back(name);
      name.clear();
      if (*c == 0) break;
    } else {
      name += *c;
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TDdlDatabase;

struct TDdlCase {
  const char* Name;
  TExpect Expect;
  std::function<int32_t(TDdlDatabase&)> Run;
  // What the message of a refusal says.
  const char* Why = "inside a transaction";
  // False for a change that a folder database does not need (nothing
  // happens there, also inside a transaction).
  bool InFolder = true;
};

// One database of the kind asked for, opened through the handle interface:
// e(k, v, u, t) with two rows, the index ev over v and the full-text index
// Words over t (dictionary D), f(a) with one row, and Docs(Id, Title, Kw)
// whose relation column Kw leads to the keyword table Dict.
class TDdlDatabase {
 public:
  TDdlDatabase(const String& Location, TDbKind Kind) : FLocation(Location) {
    FSession = QvlCreateSession(nullptr);
    Created = FSession > 0 && QvlSessCreateDatabase(FSession, Kind == TDbKind::SingleFile ? 1 : 0,
                                                    FLocation.c_str(), 0, 1, nullptr) == 0 &&
              Open() && Fill();
  }
  ~TDdlDatabase() {
    if (FSession > 0) QvlSessDelete(FSession);
  }
  TDdlDatabase(const TDdlDatabase&) = delete;
  TDdlDatabase& operator=(const TDdlDatabase&) = delete;

  int16_t Session() const { return FSession; }

  // A new session on the database, as another program would see it.
  bool Reopen() {
    QvlSessDelete(FSession);
    FSession = QvlCreateSession(nullptr);
    return FSession > 0 && Open();
  }

  int32_t Exec(const char16_t* Sql) { return handles_test::ExecSql(FSession, Sql); }
  int32_t Rows(const char16_t* Sql) { return handles_test::QueryRows(FSession, Sql); }

  // The relation handle of table Name, opened when it is not open.
  int16_t Relation(const char16_t* Name) {
    const int16_t open = QvlSessFindRltnHdl(FSession, Name);
    return open > 0 ? open : QvlSessOpenTable(FSession, Name, nullptr, 15, 1, 0);
  }

  // Runs Fn with a table handle on the table Name, closed afterwards.
  int32_t OnTable(const char16_t* Name, const std::function<int32_t(int32_t)>& Fn) {
    const int16_t rltn = Relation(Name);
    if (rltn <= 0) return rltn;
    const int32_t table = QvlTableCreate(rltn, u"ddl");
    if (table <= 0) return table;
    const int32_t rc = Fn(table);
    QvlTableDelete(table);
    return rc;
  }

  std::string LastError() {
    char16_t text[300] = {};
    int16_t code = 0;
    QvlSessGetLastError(FSession, &code, text, 290);
    return StringToUtf8(String(text));
  }

  // Every table with its columns, indexes (in name order), full-text
  // indexes and row count, and what a full-text search and an index
  // search find.
  std::string Shape() {
    char16_t list[2000] = {};
    QvlSessGetTableNames(FSession, list, 1999);
    std::string shape;
    for (const String& table : SortedNames(list, u';')) {
      shape += StringToUtf8(table) + "(";
      const int16_t rltn = Relation(table.c_str());
      OnTable(table.c_str(), [&shape](int32_t Hdl) {
        for (int16_t f = 1; f <= QvlTableGetNumFields(Hdl); ++f) {
          TQvlFieldSpec spec{};
          QvlTableGetFieldSpec(Hdl, f, &spec);
          shape += StringToUtf8(FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41)) + ",";
        }
        return 0;
      });
      char16_t indexes[500] = {};
      QvlRltnGetIndexNames(rltn, indexes, 499);
      shape += ") [";
      for (const String& index : SortedNames(indexes, u',')) shape += StringToUtf8(index) + ",";
      shape += "] ft " + std::to_string(QvlRltnGetFullTextIndexCount(rltn)) +
               " rows " + std::to_string(QvlRltnRecordCount(rltn)) + "\n";
    }
    shape += "tulpen " + std::to_string(Rows(u"SELECT k FROM e WHERE CONTAINS('tulpen' IN e.t)")) + ", veilchen " +
             std::to_string(Rows(u"SELECT k FROM e WHERE CONTAINS('veilchen' IN e.t)")) + ", v=30 " +
             std::to_string(Rows(u"SELECT k FROM e WHERE v = 30")) + "\n";
    return shape;
  }

  bool Created = false;

 private:
  bool Open() {
    return QvlSessOpenDb(FSession, FLocation.c_str(), nullptr, nullptr, 40960, 0) == 0;
  }

  bool Fill() {
    for (const char16_t* sql : {u"CREATE TABLE e (k INTEGER NOT NULL, v INTEGER, u INTEGER, t VARCHAR(40), PRIMARY KEY (k))",
                                u"CREATE TABLE D (word VARCHAR(40))", u"CREATE INDEX ByWord ON D (word)",
                                u"CREATE TABLE f (a INTEGER)"}) {
      if (Exec(sql) != 0) return false;
    }
    for (const char16_t* sql : {u"INSERT INTO e VALUES (1, 10, 100, 'rote Rosen')",
                                u"INSERT INTO e VALUES (2, 20, 200, 'gelbe Tulpen')", u"INSERT INTO f VALUES (7)"}) {
      if (Exec(sql) != 1) return false;
    }
    if (Exec(u"CREATE INDEX ev ON e (v)") != 0) return false;
    if (Exec(u"CREATE FULLTEXTINDEX Words ON e (t) DICTIONARY D CREATE") != 0) return false;
    const std::vector<TQvlFieldSpec> dict = {Column(u"Word", kQvlTypeWideString, 30),
                                             Column(u"Id", kQvlTypeRecordId, 1, u"Word")};
    const std::vector<TQvlFieldSpec> docs = {Column(u"Id", kQvlTypeRecordId, 1), Column(u"Title", kQvlTypeWideString, 60),
                                             Column(u"Kw", kQvlTypeRelation, 0, u"Dict")};
    for (const auto& [table, fields] : {std::pair{u"Dict", dict}, std::pair{u"Docs", docs}}) {
      const TQvlTableInfo info = Info(table);
      if (QvlSessCreateTable(FSession, &info, nullptr, static_cast<int16_t>(fields.size()), fields.data(), 0, nullptr, 0,
                             nullptr, 0, nullptr) != 0) {
        return false;
      }
    }
    return Exec(u"INSERT INTO Docs (Title) VALUES ('Apfel Birne')") == 1;
  }

  String FLocation;
  int16_t FSession = 0;
};

// The keyword table Dict of Docs.Kw, built from the titles.
int32_t BuildKeywordTable(TDdlDatabase& Db) {
  TQvlFullTextDefinition def{};
  std::u16string(u"Dict").copy(def.IndexTable, 45);
  std::u16string(u"Kw").copy(def.Relation, 41);
  const std::u16string fields(u"Title\0", 7);
  fields.copy(def.FieldList, fields.size());
  def.IncludeNewWords = true;
  def.RecordsRead = -1;
  return QvlRltnCreateFullTextIndex(Db.Relation(u"Docs"), &def, nullptr);
}

// e with a new column z after its own four.
int32_t RestructureE(TDdlDatabase& Db) {
  std::vector<TQvlFieldSpec> fields = {Column(u"k", kQvlTypeLongInt), Column(u"v", kQvlTypeLongInt),
                                       Column(u"u", kQvlTypeLongInt), Column(u"t", kQvlTypeString, 40),
                                       Column(u"z", kQvlTypeLongInt)};
  for (int16_t i = 0; i < 4; ++i) fields[static_cast<size_t>(i)].No = static_cast<int16_t>(i + 1);
  const TQvlTableInfo info = Info(u"e");
  return QvlRltnRestructure(Db.Relation(u"e"), &info, nullptr, static_cast<int16_t>(fields.size()), fields.data(), 0,
                            nullptr, 0, nullptr, 0, nullptr, nullptr);
}

int32_t CreateTableG(TDdlDatabase& Db) {
  const TQvlFieldSpec field = Column(u"a", kQvlTypeLongInt);
  const TQvlTableInfo info = Info(u"g");
  return QvlSessCreateTable(Db.Session(), &info, nullptr, 1, &field, 0, nullptr, 0, nullptr, 0, nullptr);
}

int32_t ExportE(TDdlDatabase& Db) {
  static const int16_t all[] = {1, 2, 3, 4};
  return Db.OnTable(u"e", [](int32_t Hdl) { return QvlTableExportToQvl(Hdl, u"x", all, nullptr, nullptr); });
}

const TDdlCase kCases[] = {
    {"AlterAdd", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"ALTER TABLE e ADD z INTEGER"); }},
    {"AlterModify", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"ALTER TABLE e MODIFY COLUMN u BIGINT"); }},
    {"AlterRename", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"ALTER TABLE e RENAME u TO w"); }},
    {"AlterDrop", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"ALTER TABLE e DROP u"); }},
    {"CreateTable", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"CREATE TABLE g (a INTEGER)"); }},
    {"DropTable", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"DROP TABLE f"); }},
    {"CreateIndex", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"CREATE INDEX eu ON e (u)"); }},
    {"DropIndex", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"DROP INDEX e.ev"); }},
    {"CreateFullTextIndex", TExpect::Refused,
     [](TDdlDatabase& Db) { return Db.Exec(u"CREATE FULLTEXTINDEX W2 ON e (t) DICTIONARY D"); }},
    {"DropFullTextIndex", TExpect::Refused, [](TDdlDatabase& Db) { return Db.Exec(u"DROP FULLTEXTINDEX e.Words"); }},
    {"UpdateIndex", TExpect::Transactional, [](TDdlDatabase& Db) { return Db.Exec(u"UPDATE INDEX e.ev"); }},
    {"UpdateAllIndexes", TExpect::Transactional, [](TDdlDatabase& Db) { return Db.Exec(u"UPDATE INDEX e.*"); }},
    {"UpdateFullTextIndex", TExpect::Transactional,
     [](TDdlDatabase& Db) { return Db.Exec(u"UPDATE FULLTEXTINDEX e.Words"); }},
    {"DeleteAllRows", TExpect::Transactional, [](TDdlDatabase& Db) { return Db.Exec(u"DELETE FROM e"); }},
    {"HdlCreateTable", TExpect::Refused, CreateTableG},
    {"HdlRestructure", TExpect::Refused, RestructureE},
    {"HdlDeleteTable", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlSessDeleteTable(Db.Session(), u"f", nullptr); }},
    {"HdlRenameTable", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlSessRenameTable(Db.Session(), u"f", u"h", nullptr); }},
    {"HdlCreateIndex", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlRltnCreateIndex(Db.Relation(u"e"), u"eu", u"u", false, 0, nullptr); }},
    {"HdlDeleteIndex", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlRltnDeleteIndex(Db.Relation(u"e"), u"ev"); }},
    {"HdlCreateFullTextIndex", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t {
       return QvlRltnCreateFullTextIndex2(Db.Relation(u"e"), u"W2", u"t", u"D", u"", nullptr, nullptr);
     }},
    {"HdlDeleteFullTextIndex", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlRltnDeleteFulltextIndex(Db.Relation(u"e"), u"Words"); }},
    {"HdlKeywordTable", TExpect::Refused, BuildKeywordTable},
    // The export names the table it could not make.
    {"HdlExportToTable", TExpect::Refused, ExportE, "Could not create"},
    {"HdlCompress", TExpect::Refused, [](TDdlDatabase& Db) -> int32_t { return QvlSessCompressDatabase(Db.Session()); },
     "inside a transaction", false},
    {"HdlRefreshIndexes", TExpect::Transactional,
     [](TDdlDatabase& Db) -> int32_t { return QvlRltnRefreshIndex(Db.Relation(u"e"), nullptr, nullptr); }},
    {"HdlRefreshFullTextIndex", TExpect::Transactional,
     [](TDdlDatabase& Db) -> int32_t {
       return QvlRltnRefreshFullTextIndex(Db.Relation(u"e"), u"Words", nullptr, nullptr);
     }},
    {"HdlEmpty", TExpect::Transactional,
     [](TDdlDatabase& Db) { return Db.OnTable(u"e", [](int32_t Hdl) -> int32_t { return QvlTableEmpty(Hdl); }); }},
    // Closing a table would lose the transaction's changes of it.
    {"HdlRemoveTable", TExpect::Refused,
     [](TDdlDatabase& Db) -> int32_t { return QvlSessRemoveTable(Db.Session(), u"f"); }, "still accessed"},
    {"HdlCloseRelation", TExpect::Refused, [](TDdlDatabase& Db) -> int32_t { return QvlRltnClose(Db.Relation(u"f")); },
     "still accessed"},
    {"HdlCloseUnneededTables", TExpect::Transactional,
     [](TDdlDatabase& Db) -> int32_t { return QvlSessCloseUnneededTables(Db.Session()); }},
};

// The rows the transaction writes around the change: before it, and after
// it to show that the transaction goes on.
int32_t WriteBefore(TDdlDatabase& Db) {
  return Db.Exec(u"INSERT INTO e VALUES (3, 30, 300, 'blaue Veilchen')") + Db.Exec(u"INSERT INTO f VALUES (8)");
}
int32_t WriteAfter(TDdlDatabase& Db) { return Db.Exec(u"INSERT INTO f VALUES (9)"); }

class QvlEngDdlTransactionTest : public ::testing::TestWithParam<std::tuple<TDbKind, size_t>> {
 protected:
  TDbKind Kind() const { return std::get<0>(GetParam()); }
  const TDdlCase& Case() const { return kCases[std::get<1>(GetParam())]; }
  TExpect Expect() const {
    return Kind() == TDbKind::Folder && !Case().InFolder ? TExpect::Transactional : Case().Expect;
  }
  String Location(const String& Name) const {
    return Folder.Dir + Name + (Kind() == TDbKind::SingleFile ? u".qvld" : u"");
  }

  // The folder goes last: the library's shut-down still closes databases in it.
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
};

TEST_P(QvlEngDdlTransactionTest, KeepsEveryRowAndTheTransactionsRule) {
  const TDdlCase& c = Case();
  // What the committed transaction leaves: its rows, and the change itself
  // when it follows the transaction.
  std::string committed;
  {
    TDdlDatabase twin(Location(u"twin"), Kind());
    ASSERT_TRUE(twin.Created) << twin.LastError();
    ASSERT_EQ(WriteBefore(twin), 2) << twin.LastError();
    if (Expect() == TExpect::Transactional) {
      ASSERT_GE(c.Run(twin), 0) << twin.LastError();
    }
    ASSERT_EQ(WriteAfter(twin), 1) << twin.LastError();
    committed = twin.Shape();
  }
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TDdlDatabase db(Location(commit ? u"c" : u"r"), Kind());
    ASSERT_TRUE(db.Created) << db.LastError();
    const std::string before = db.Shape();
    ASSERT_EQ(QvlSessBeginTransaction(db.Session()), 0) << db.LastError();
    ASSERT_EQ(WriteBefore(db), 2) << db.LastError();
    const int32_t rc = c.Run(db);
    if (Expect() == TExpect::Refused) {
      EXPECT_LT(rc, 0);
      EXPECT_NE(db.LastError().find(c.Why), std::string::npos) << db.LastError();
    } else {
      EXPECT_GE(rc, 0) << db.LastError();
    }
    EXPECT_EQ(WriteAfter(db), 1) << db.LastError();
    EXPECT_EQ(db.Shape(), committed) << "at once";
    ASSERT_EQ(commit ? QvlSessEndTransaction(db.Session()) : QvlSessCancelTransaction(db.Session()), 0)
        << db.LastError();
    const std::string ended = commit ? committed : before;
    EXPECT_EQ(db.Shape(), ended) << "after the end";
    ASSERT_TRUE(db.Reopen()) << db.LastError();
    EXPECT_EQ(db.Shape(), ended) << "in a new session";
    // Outside a transaction the change itself is fine.
    if (Expect() == TExpect::Refused) {
      EXPECT_GE(c.Run(db), 0) << db.LastError();
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<TDbKind, size_t>>& Info) {
  return std::string(std::get<0>(Info.param) == TDbKind::SingleFile ? "SingleFile" : "Folder") + "_" +
         kCases[std::get<1>(Info.param)].Name;
}

INSTANTIATE_TEST_SUITE_P(AllChanges, QvlEngDdlTransactionTest,
                         ::testing::Combine(::testing::Values(TDbKind::Folder, TDbKind::SingleFile),
                                            ::testing::Range<size_t>(0, std::size(kCases))),
                         CaseName);

}  // namespace ddl_transaction
}  // namespace
}  // namespace engine
