// Prepared statements run again, against SQLite. Every write kind (UPDATE,
// DELETE, INSERT ... SELECT and INSERT ... VALUES, with and without IN,
// EXISTS, quantified and scalar sub-queries, correlated or not) is prepared
// once on both engines and run three times, its parameters given new values
// and the rows it reads changed between the runs; the rows changed and both
// tables are compared after every run. Queries of every kind (DISTINCT,
// ORDER BY, GROUP BY, set operations, aggregates) are prepared once and run
// three times likewise; each run's rows are read through a result handle
// taken before the first run and through one taken after that run. Beside
// the bridges of the generator: a SET value given by a sub-query is an
// aggregate over the other table (a single row, which both read before the
// first change), and the keys an INSERT writes are new on every run.
#include <array>

#include "tests/engine/sql/differential/DifferentialSupport.h"

namespace engine {
namespace {
namespace sqlite_differential {
namespace prepared_differential {

// The classes of statements counted in a run's report.
enum class TClass {
  Update,
  UpdateWithSubQuery,
  Delete,
  DeleteWithSubQuery,
  InsertSelect,
  InsertSelectWithSubQuery,
  InsertValues,
  Distinct,
  OrderBy,
  GroupBy,
  SetOperation,
  Aggregate,
  Count
};

const char* const kClassNames[] = {"UPDATE",
                                   "UPDATE with sub-queries",
                                   "DELETE",
                                   "DELETE with sub-queries",
                                   "INSERT ... SELECT",
                                   "INSERT ... SELECT with sub-queries",
                                   "INSERT ... VALUES",
                                   "DISTINCT",
                                   "ORDER BY",
                                   "GROUP BY",
                                   "UNION, EXCEPT or INTERSECT",
                                   "aggregates"};

using TCounts = std::array<int, static_cast<size_t>(TClass::Count)>;

bool Holds(const std::string& Text, const char* Part) { return Text.find(Part) != std::string::npos; }

// Whether Text holds a SELECT after its first word: a sub-query (or an
// INSERT's source's).
bool HoldsSelectAfter(const std::string& Text, size_t From) { return Text.find("SELECT", From) != std::string::npos; }

// The classes of a query.
std::vector<TClass> QueryClasses(const std::string& Sql) {
  std::vector<TClass> classes;
  if (Holds(Sql, "DISTINCT")) classes.push_back(TClass::Distinct);
  if (Holds(Sql, " ORDER BY ")) classes.push_back(TClass::OrderBy);
  if (Holds(Sql, " GROUP BY ")) classes.push_back(TClass::GroupBy);
  if (Holds(Sql, " UNION ") || Holds(Sql, " EXCEPT ") || Holds(Sql, " INTERSECT "))
    classes.push_back(TClass::SetOperation);
  if (Holds(Sql, "COUNT(") || Holds(Sql, "SUM(") || Holds(Sql, "MIN(") || Holds(Sql, "MAX(") || Holds(Sql, "AVG("))
    classes.push_back(TClass::Aggregate);
  return classes;
}

// Writes made to be run again: their parameters take new values on every
// run; a parameter "o" (an INSERT's key offset) or "n" (an inserted key)
// takes one no run took before.
class TPreparedGenerator : public TGenerator {
 public:
  explicit TPreparedGenerator(uint32_t Seed) : TGenerator(Seed) {}

  TStatement PreparedWrite(TClass& Class) {
    TStatement statement;
    statement.IsWrite = true;
    FShapes.clear();
    FParams.clear();
    const bool onA = Chance(50);
    const std::string table = onA ? "a" : "b";
    const std::vector<TScopeTable> target = {{"", table}};
    const int kind = Pick(20);
    if (kind < 7) {
      statement.Ours = "UPDATE " + table + " SET " + (onA ? "x" : "y") + " = " + SetValue(table);
      if (Chance(85)) {
        std::string condition = Condition(target, {}, 1, true, 0);
        if (Chance(40)) condition = "(" + condition + ") AND " + ParameterCondition(target, {});
        statement.Ours += " WHERE " + condition;
        // SQLite (3.40) may answer a correlated sub-query over the table an
        // UPDATE writes with rows it has already changed; its keys chosen
        // first give it the rows the WHERE picks before the first change.
        FLiteForms.emplace_back(" WHERE " + condition,
                                " WHERE k IN (SELECT k FROM " + table + " WHERE " + condition + ")");
      }
      Class = Holds(statement.Ours, "SELECT") ? TClass::UpdateWithSubQuery : TClass::Update;
    } else if (kind < 12) {
      // The rows to delete are a sub-query of their own: its sub-queries are
      // nested ones, and read another table (see SubQueryCondition).
      FDeleteTarget = table;
      std::string condition = Condition(target, {}, 1, true, 1);
      if (Chance(40)) condition = "(" + condition + ") AND " + ParameterCondition(target, {});
      FDeleteTarget.clear();
      statement.Ours = "DELETE FROM " + table + " WHERE " + condition;
      Class = Holds(statement.Ours, "SELECT") ? TClass::DeleteWithSubQuery : TClass::Delete;
    } else if (kind < 17) {
      // New keys of b: a's keys (below 2000) above a new multiple of 10000.
      const std::vector<TScopeTable> scope = {{"p", "a"}};
      statement.Ours = "INSERT INTO b (k, y) SELECT p.k + " + NewKeyParameter("o") + ", p.x FROM a p";
      // The source query is a sub-query: its sub-queries are nested ones.
      if (Chance(75)) statement.Ours += " WHERE " + Condition(scope, {}, 1, true, 1);
      Class = HoldsSelectAfter(statement.Ours, statement.Ours.find("SELECT") + 1) ? TClass::InsertSelectWithSubQuery
                                                                                 : TClass::InsertSelect;
    } else {
      statement.Ours = "INSERT INTO a (k, x, s) VALUES (" + NewKeyParameter("n") + ", " + SmallParameter() + ", " +
                       RandomS() + ")";
      Class = TClass::InsertValues;
    }
    statement.Shapes.insert(FShapes.begin(), FShapes.end());
    return Finish(statement);
  }

  // A change of the rows between two runs: one row of a or b written.
  TStatement RowChange() {
    TStatement statement;
    statement.IsWrite = true;
    const std::string key = std::to_string(Pick(14) + 1);
    switch (Pick(6)) {
      case 0:
        statement.Ours = "UPDATE a SET x = " + RandomX() + " WHERE k = " + key;
        break;
      case 1:
        statement.Ours = "UPDATE a SET s = " + RandomS() + " WHERE k = " + key;
        break;
      case 2:
        statement.Ours = "UPDATE b SET y = " + RandomX() + " WHERE k = " + key;
        break;
      case 3:
        statement.Ours = "DELETE FROM b WHERE k = " + key;
        break;
      case 4:
        statement.Ours = "INSERT INTO b (k, y) VALUES (" + std::to_string(NewKey("n")) + ", " + RandomX() + ")";
        break;
      default:
        statement.Ours = "INSERT INTO a (k, x, s) VALUES (" + std::to_string(NewKey("n")) + ", " + RandomX() + ", " +
                         RandomS() + ")";
        break;
    }
    statement.Lite = statement.Ours;
    return statement;
  }

  // New values for Params, each of its declared type.
  void Rebind(std::vector<TParam>& Params) {
    for (TParam& param : Params) {
      if (param.Name[0] == 'o' || param.Name[0] == 'n') {
        param.Value = NewKey(param.Name.substr(0, 1));
      } else if (param.Name[0] == 'v') {
        param.Value = Pick(7);
      } else {
        param.Value = ParameterValue(param.Type);
      }
    }
  }

 private:
  // A key no statement wrote before: Kind "o" an offset, a new multiple of
  // 10000 (above a's keys); "n" a new key of a or b below 2000.
  int64_t NewKey(const std::string& Kind) { return Kind == "o" ? 10000 * ++FOffsets : 1000 + ++FNewKeys; }

  std::string NewKeyParameter(const std::string& Kind) {
    const std::string name = Kind + std::to_string(FParams.size() + 1);
    FParams.push_back({name, 16, NewKey(Kind)});
    return ":" + name;
  }

  // A parameter holding a small value, as the columns hold.
  std::string SmallParameter() {
    const std::string name = "v" + std::to_string(FParams.size() + 1);
    FParams.push_back({name, 16, Pick(7)});
    FShapes.insert(TShape::Parameter);
    return ":" + name;
  }

  // The value an UPDATE of Table sets: an expression of its row, a
  // parameter, or an aggregate of the other table (correlated or not).
  std::string SetValue(const std::string& Table) {
    const std::vector<TScopeTable> target = {{"", Table}};
    switch (Pick(4)) {
      case 0:
        return SmallParameter();
      case 1: {
        const std::string other = Table == "a" ? "b" : "a";
        const std::vector<TScopeTable> inner = {{"w", other}};
        static const char* const aggregates[] = {"MAX(", "MIN(", "COUNT("};
        const std::vector<TItem> columns = Columns(inner, false);
        std::string value = std::string("(SELECT ") + aggregates[Pick(3)] +
                            columns[static_cast<size_t>(Pick(static_cast<int>(columns.size())))].Text + ") FROM " +
                            other + " w";
        if (Chance(50)) {
          value += " WHERE w.k = " + Table + ".k";
        } else if (Chance(60)) {
          value += " WHERE " + Condition(inner, {}, 0, true, 1);
        }
        return value + ")";
      }
      default: {
        // ABS is a DOUBLE here, which an INTEGER column refuses; a value
        // that starts with "(" is read as a sub-query.
        FNoAbs = true;
        std::string value = Chance(15) ? "NULL" : IntExpression(target, {}, 1, false);
        FNoAbs = false;
        if (value[0] == '(') value = "0 + " + value;
        return value;
      }
    }
  }

  int64_t FOffsets = 0;
  int64_t FNewKeys = 100;
};

// A statement prepared once in SQLite, run with parameter values bound anew.
class TLitePrepared {
 public:
  TLitePrepared(sqlite3* Db, const std::string& Sql) : FDb(Db) {
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &FStatement, nullptr) != SQLITE_OK) FError = sqlite3_errmsg(Db);
  }
  ~TLitePrepared() { sqlite3_finalize(FStatement); }
  TLitePrepared(const TLitePrepared&) = delete;
  TLitePrepared& operator=(const TLitePrepared&) = delete;

  const std::string& Error() const { return FError; }

  std::optional<TRows> Run(const std::vector<TParam>& Params, std::string& Error, int& Changes) {
    if (FStatement == nullptr) {
      Error = FError;
      return std::nullopt;
    }
    sqlite3_reset(FStatement);
    sqlite3_clear_bindings(FStatement);
    for (const TParam& param : Params)
      sqlite3_bind_int64(FStatement, sqlite3_bind_parameter_index(FStatement, (":" + param.Name).c_str()),
                         param.Value);
    TRows rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(FStatement)) == SQLITE_ROW) {
      TRow row;
      for (int i = 0; i < sqlite3_column_count(FStatement); ++i) {
        row.push_back(sqlite3_column_type(FStatement, i) == SQLITE_NULL
                          ? "NULL"
                          : NormalValue(reinterpret_cast<const char*>(sqlite3_column_text(FStatement, i))));
      }
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE) {
      Error = sqlite3_errmsg(FDb);
      return std::nullopt;
    }
    Changes = sqlite3_changes(FDb);
    return rows;
  }

 private:
  sqlite3* FDb;
  sqlite3_stmt* FStatement = nullptr;
  std::string FError;
};

// A statement of ours prepared once through the handle interface (static
// result), run with parameter values set anew.
class TOursPrepared {
 public:
  TOursPrepared(TOurs& Ours, const TStatement& Statement) : FOurs(Ours), FStmt(Ours.CreateStatement()) {
    if (FStmt <= 0) {
      FOurs.Fail("no statement", FError);
      return;
    }
    if (QvlStmtSetSqlText(FStmt, Utf8ToString(Statement.Ours).c_str()) != 0) {
      FOurs.Fail("text", FError);
      return;
    }
    for (const TParam& param : Statement.Params) {
      if (QvlStmtAddParam(FStmt, Utf8ToString(param.Name).c_str(), param.Type, 0) != 0) {
        FOurs.Fail("parameter", FError);
        return;
      }
    }
    if (QvlStmtPrepare(FStmt, 0) != 0) FOurs.Fail("prepare", FError);
  }
  ~TOursPrepared() {
    if (FStmt > 0) QvlStmtDelete(FStmt);
  }
  TOursPrepared(const TOursPrepared&) = delete;
  TOursPrepared& operator=(const TOursPrepared&) = delete;

  // Empty when prepared.
  const std::string& Error() const { return FError; }
  int32_t Stmt() const { return FStmt; }

  // The run's answer, or the error.
  std::optional<int32_t> Run(const std::vector<TParam>& Params, std::string& Error) {
    for (const TParam& param : Params) {
      const String value = Utf8ToString(std::to_string(param.Value));
      if (QvlStmtSetParam(FStmt, Utf8ToString(param.Name).c_str(), value.c_str(),
                          static_cast<int32_t>(value.size())) != 0)
        return FOurs.Fail("parameter value", Error);
    }
    const int32_t executed = QvlStmtExecute(FStmt);
    if (executed < 0) return FOurs.Fail("execute " + std::to_string(executed), Error);
    return executed;
  }

 private:
  TOurs& FOurs;
  int32_t FStmt;
  std::string FError;
};

class PreparedDifferential : public SqliteDifferentialBase {
 protected:
  static void TearDownTestSuite() {
    std::string report;
    for (size_t c = 0; c < FTotals.size(); ++c)
      if (FTotals[c] > 0) report += std::string(report.empty() ? "" : ", ") + kClassNames[c] + " " + std::to_string(FTotals[c]);
    if (!report.empty()) std::printf("[ prepared differential ] statements run three times: %s\n", report.c_str());
  }

  std::string Where(const TStatement& Statement, const std::vector<TParam>& Params, int Run) const {
    std::string params;
    for (const TParam& param : Params)
      params += " :" + param.Name + "=" + std::to_string(param.Value) + " (type " + std::to_string(param.Type) + ")";
    std::string changes;
    for (const std::string& change : FChanges) changes += "\n  before it: " + change;
    return "run " + std::to_string(Run) + " of prepared statement " + std::to_string(FPrepared) + " of seed " +
           std::to_string(GetParam()) + "\n  ours:   " + Statement.Ours + "\n  SQLite: " + Statement.Lite +
           (params.empty() ? "" : "\n  parameters:" + params) + changes + "\n";
  }

  void Count(TClass Class) {
    ++FCounts[static_cast<size_t>(Class)];
    ++FTotals[static_cast<size_t>(Class)];
  }

  // Prepares Statement on both engines and runs it three times, the rows
  // changed and its parameters given new values between the runs. Prepared
  // sees our statement before its first run; Check each run (its number,
  // the text that places it, SQLite's rows and changes, our answer). False
  // when the engines went apart (the failure is reported).
  template <typename TPrepared, typename TCheck>
  bool RunThreeTimes(TPreparedGenerator& Generator, TStatement& Statement, TPrepared&& Prepared, TCheck&& Check) {
    TLitePrepared lite(FLite.Db(), Statement.Lite);
    TOursPrepared ours(*FOurs, Statement);
    ++FPrepared;
    FChanges.clear();
    if (!lite.Error().empty() || !ours.Error().empty()) {
      ADD_FAILURE() << Where(Statement, Statement.Params, 0) << "not prepared: SQLite '" << lite.Error()
                    << "', ours '" << ours.Error() << "'";
      return false;
    }
    Prepared(ours);
    for (int run = 1; run <= 3; ++run) {
      if (run > 1) {
        const int before = FDifferences;
        FChanges.push_back(Generator.RowChange().Ours);
        Compare({FChanges.back(), FChanges.back(), {}, {}, true});
        if (FDifferences > before) return false;
        Generator.Rebind(Statement.Params);
      }
      std::string liteError;
      std::string oursError;
      int liteChanges = 0;
      const std::optional<TRows> liteRows = lite.Run(Statement.Params, liteError, liteChanges);
      const std::optional<int32_t> answer = ours.Run(Statement.Params, oursError);
      const std::string where = Where(Statement, Statement.Params, run);
      if (!liteRows) {
        ADD_FAILURE() << where << "SQLite refused it: " << liteError;
        return false;
      }
      if (!answer) {
        ADD_FAILURE() << where << "ours failed: " << oursError;
        return false;
      }
      if (!Check(ours, where, *liteRows, liteChanges, *answer)) return false;
    }
    return true;
  }

  // A write: the rows it changed and both tables after every run.
  bool RunWrite(TPreparedGenerator& Generator, TStatement& Statement, TClass Class) {
    const bool agree = RunThreeTimes(Generator, Statement, [](TOursPrepared&) {},
                                     [&](TOursPrepared&, const std::string& Where, const TRows&, int LiteChanges,
                                         int32_t OursChanges) {
                                       if (OursChanges != LiteChanges) {
                                         ADD_FAILURE() << Where << "rows changed: ours " << OursChanges
                                                       << ", SQLite " << LiteChanges;
                                         return false;
                                       }
                                       const int before = FDifferences;
                                       for (const char* table : {"SELECT k, x, s FROM a", "SELECT k, y FROM b"})
                                         Compare({table, table, {}, {}, false});
                                       if (FDifferences == before) return true;
                                       ADD_FAILURE() << Where << "the tables went apart after it";
                                       return false;
                                     });
    if (agree) Count(Class);
    return agree;
  }

  // The rows of a result handle, or the failure.
  std::optional<TRows> ReadHandle(int32_t Table, std::string& Error) {
    if (Table <= 0) {
      Error = "no result handle (" + std::to_string(Table) + ")";
      return std::nullopt;
    }
    return FOurs->ReadTable(Table, Error);
  }

  // A query: every run's rows through a result handle taken before the
  // first run and through one taken after the run.
  bool RunQuery(TPreparedGenerator& Generator, TStatement& Statement) {
    struct THandle {
      int32_t Table = 0;
      ~THandle() {
        if (Table > 0) QvlTableDelete(Table);
      }
    };
    THandle before;
    const bool agree = RunThreeTimes(
        Generator, Statement, [&](TOursPrepared& Ours) { before.Table = QvlStmtCreateResultTableHdl(Ours.Stmt()); },
        [&](TOursPrepared& Ours, const std::string& Where, const TRows& LiteRows, int, int32_t) {
          const THandle after{QvlStmtCreateResultTableHdl(Ours.Stmt())};
          bool same = true;
          for (const auto& [table, name] : {std::pair{before.Table, "taken before the first run"},
                                            std::pair{after.Table, "taken after this run"}}) {
            std::string error;
            const std::optional<TRows> rows = ReadHandle(table, error);
            if (!rows) {
              ADD_FAILURE() << Where << "the result handle " << name << " failed: " << error;
              same = false;
            } else if (const std::string why = HowRowsDiffer(*rows, LiteRows, Statement.OrderColumns); !why.empty()) {
              ADD_FAILURE() << Where << "the result handle " << name << " gave " << why << "\nours:\n"
                            << RowsText(*rows) << "SQLite:\n"
                            << RowsText(LiteRows);
              same = false;
            }
          }
          if (same) return true;
          // Whether a statement made for this run alone agrees.
          std::string error;
          int ignored = 0;
          const std::optional<TRows> fresh =
              FOurs->Run(Statement.Ours, error, ignored, Statement.Params, TRoad::Handles, Statement.OrderColumns);
          ADD_FAILURE() << Where << "a statement prepared for this run alone gives "
                        << (fresh ? ":\n" + RowsText(*fresh) : "an error: " + error);
          return false;
        });
    if (agree)
      for (const TClass c : QueryClasses(Statement.Ours)) Count(c);
    return agree;
  }

  void Report() const {
    std::string report;
    for (size_t c = 0; c < FCounts.size(); ++c)
      if (FCounts[c] > 0) report += std::string(report.empty() ? "" : ", ") + kClassNames[c] + " " + std::to_string(FCounts[c]);
    RecordProperty("statements", report);
  }

  // Changes RowChange made between the runs of the statement.
  std::vector<std::string> FChanges;
  int FPrepared = 0;
  TCounts FCounts{};
  static inline TCounts FTotals{};
};

// A CI run takes a few seeds (see DifferentialSeeds) of this many statements.
constexpr int kWrites = 30;
constexpr int kQueries = 30;

TEST_P(PreparedDifferential, WritesPreparedOnceRunThreeTimesAsInSqlite) {
  ASSERT_TRUE(FOurs->Ok());
  TPreparedGenerator generator(GetParam());
  Setup(generator);
  for (int i = 0; i < kWrites; ++i) {
    TClass kind = TClass::Update;
    TStatement statement = generator.PreparedWrite(kind);
    if (std::any_of(statement.Shapes.begin(), statement.Shapes.end(),
                    [](TShape Shape) { return kDisabledShapes.count(Shape) > 0; }))
      continue;
    // A write that went apart makes every later comparison meaningless.
    if (!RunWrite(generator, statement, kind)) break;
  }
  Report();
}

TEST_P(PreparedDifferential, QueriesPreparedOnceReadThroughHandlesTakenBeforeAndAfterEachRun) {
  ASSERT_TRUE(FOurs->Ok());
  TPreparedGenerator generator(GetParam());
  Setup(generator);
  int failed = 0;
  for (int i = 0; i < kQueries && failed < 3; ++i) {
    TStatement statement = generator.Query();
    if (std::any_of(statement.Shapes.begin(), statement.Shapes.end(),
                    [](TShape Shape) { return kDisabledShapes.count(Shape) > 0; }))
      continue;
    if (!RunQuery(generator, statement)) ++failed;
  }
  Report();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PreparedDifferential, ::testing::ValuesIn(DifferentialSeeds()));

}  // namespace prepared_differential
}  // namespace sqlite_differential
}  // namespace
}  // namespace engine
