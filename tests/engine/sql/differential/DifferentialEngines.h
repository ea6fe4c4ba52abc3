// Our engine and SQLite side by side: the parameters both bind, how two
// results are compared, and both engines (ours read through the handle
// interface or the query component, as a user reads it). The generated
// differentials stand on this.
#pragma once


#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/sql/exec/QvlStatement.h"
#include "engine/storage/base/QvlSorter.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "platform/data/Fields.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::differential {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// A parameter of a statement: its name (without colon), its declared
// column type (2 SMALLINT, 4 BYTE, 16 INTEGER, 20 BIGINT, 9 AUTOINC, 3
// FLOAT, 1 VARCHAR, 18 VARWCHAR, 0 none) and its value: NULL, a
// floating-point number (Real) or the integer Value (as a text for the
// text types).
struct TParam {
  std::string Name;
  int16_t Type;
  int64_t Value;
  bool Null = false;
  std::optional<double> Real = std::nullopt;

  // The value as our engine takes it: a text, or none for NULL.
  std::optional<std::string> Text() const {
    if (Null) return std::nullopt;
    if (!Real) return std::to_string(Value);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *Real);
    return std::string(buffer);
  }
  bool IsText() const { return Type == 1 || Type == 18; }
  std::string Shown() const {
    return ":" + Name + "=" + Text().value_or("NULL") + " (type " + std::to_string(Type) + ")";
  }
};

using TRow = std::vector<std::string>;
using TRows = std::vector<TRow>;

// Numbers in one form: SQLite gives 3 where we give 3.0, AVG in full;
// whole numbers keep every digit (a value that lost its low bits shows).
inline std::string NormalValue(const std::string& Text) {
  if (Text.empty()) return Text;
  char* end = nullptr;
  const double value = std::strtod(Text.c_str(), &end);
  if (end == nullptr || *end != 0) return Text;
  char buffer[40];
  if (std::floor(value) == value && std::fabs(value) < 1e15)
    std::snprintf(buffer, sizeof buffer, "%.0f", value == 0 ? 0.0 : value);
  else
    std::snprintf(buffer, sizeof buffer, "%.6g", value == 0 ? 0.0 : value);
  return buffer;
}

inline std::string RowText(const TRow& Row) {
  std::string text;
  for (size_t i = 0; i < Row.size(); ++i) text += (i > 0 ? "|" : "") + Row[i];
  return text;
}

inline std::string RowsText(const TRows& Rows) {
  std::string text;
  for (const TRow& row : Rows) text += "  " + RowText(row) + "\n";
  return text.empty() ? "  (no rows)\n" : text;
}

// How two results of one SELECT differ, or empty when they agree: the same
// rows, and the ORDER BY columns in the same order. SQL fixes no other
// order, not even between two runs of one text (an index made by the first
// may give the second another plan).
inline std::string HowRowsDiffer(const TRows& A, const TRows& B, const std::vector<int>& OrderColumns) {
  const auto keys = [&](const TRows& Rows) {
    std::vector<TRow> result;
    for (const TRow& row : Rows) {
      TRow key;
      for (const int column : OrderColumns) key.push_back(row[static_cast<size_t>(column)]);
      result.push_back(key);
    }
    return result;
  };
  TRows aSorted = A;
  TRows bSorted = B;
  std::sort(aSorted.begin(), aSorted.end());
  std::sort(bSorted.begin(), bSorted.end());
  if (aSorted != bSorted) return "other rows";
  if (!OrderColumns.empty() && keys(A) != keys(B)) return "the ORDER BY columns come in another order";
  return {};
}

// The two engines.

class TSqlite {
 public:
  TSqlite() { sqlite3_open(":memory:", &FDb); }
  ~TSqlite() { sqlite3_close(FDb); }
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  // The rows, or the error text; Changes gets the rows a write changed.
  std::optional<TRows> Run(const std::string& Sql, std::string& Error, int& Changes,
                           const std::vector<TParam>& Params = {}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Error = sqlite3_errmsg(FDb);
      return std::nullopt;
    }
    for (const TParam& param : Params) {
      const int index = sqlite3_bind_parameter_index(statement, (":" + param.Name).c_str());
      if (param.Null) {
        sqlite3_bind_null(statement, index);
      } else if (param.Real) {
        sqlite3_bind_double(statement, index, *param.Real);
      } else if (param.IsText()) {
        const std::string text = *param.Text();
        sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(statement, index, param.Value);
      }
    }
    TRows rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      TRow row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
          row.push_back("NULL");
        } else {
          row.push_back(NormalValue(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      Error = sqlite3_errmsg(FDb);
      return std::nullopt;
    }
    Changes = sqlite3_changes(FDb);
    return rows;
  }
  sqlite3* Db() const { return FDb; }

 private:
  sqlite3* FDb = nullptr;
};

// How a statement runs on our engine.
enum class TRoad {
  // The handle interface: prepared, run and read, unprepared, prepared and
  // run again (a query read again); both runs must agree.
  Handles,
  // The query component, opened (or, for a write, executed) without
  // Prepare: the statement is freed before its result is read.
  Component,
};

class TOurs {
 public:
  // RunRows: the rows a sort keeps keys for at a time (0: the session's
  // own); small runs make every sorted result merge its runs. Both roads
  // run on the session of one database component.
  explicit TOurs(const String& Db, size_t RunRows = 0) : FRunRows(RunRows) {
    const int16_t session = QvlCreateSession(nullptr);
    if (session <= 0) return;
    const bool created = QvlSessCreateDatabase(session, 0, Db.c_str(), 0, 1, nullptr) == 0;
    QvlSessDelete(session);
    if (!created) return;
    FDatabase.SetDatabaseName(kDatabaseName);
    FDatabase.SetLocation(Db);
    FDatabase.SetCacheSizeKB(40960);
    try {
      FDatabase.Open();
    } catch (const platform::rtl::Exception&) {
      return;
    }
    FSession = FDatabase.Handle();
    FOk = FSession > 0;
  }
  bool Ok() const { return FOk; }

  // The rows, or the error; Changes gets the answer of a write (any
  // statement but a SELECT). Statements with parameters take the handle
  // road.
  std::optional<TRows> Run(const std::string& Sql, std::string& Error, int& Changes,
                           const std::vector<TParam>& Params = {}, TRoad Road = TRoad::Handles,
                           const std::vector<int>& OrderColumns = {}) {
    const bool write = Sql.compare(0, 7, "SELECT ") != 0;
    return Road == TRoad::Component && Params.empty() ? RunComponent(Sql, Error, Changes, write)
                                                      : RunHandles(Sql, Error, Changes, write, Params, OrderColumns);
  }

 private:
  static constexpr char16_t kDatabaseName[] = u"Differential";

  std::optional<TRows> RunHandles(const std::string& Sql, std::string& Error, int& Changes, bool IsWrite,
                                  const std::vector<TParam>& Params, const std::vector<int>& OrderColumns) {
    const int32_t stmt = CreateStatement();
    if (stmt <= 0) return Fail("no statement", Error);
    struct TDrop {
      int32_t Stmt;
      ~TDrop() { QvlStmtDelete(Stmt); }
    } drop{stmt};
    const String text = Utf8ToString(Sql);
    if (QvlStmtSetSqlText(stmt, text.c_str()) != 0) return Fail("text", Error);
    for (const TParam& param : Params)
      if (QvlStmtAddParam(stmt, Utf8ToString(param.Name).c_str(), param.Type, 0) != 0) return Fail("parameter", Error);
    // A write is prepared twice and run once: its second run would write
    // again.
    std::optional<TRows> first;
    for (int run = 0; run < 2; ++run) {
      const std::string which = run == 0 ? "" : " again";
      if (run > 0 && QvlStmtUnprepare(stmt) != 0) return Fail("unprepare", Error);
      if (QvlStmtPrepare(stmt, 0) != 0) return Fail("prepare" + which, Error);
      if (IsWrite && run == 0) continue;
      for (const TParam& param : Params) {
        const std::optional<std::string> text = param.Text();
        const String value = text ? Utf8ToString(*text) : String();
        const String name = Utf8ToString(param.Name);
        if (QvlStmtSetParam(stmt, name.c_str(), text ? value.c_str() : nullptr,
                            text ? static_cast<int32_t>(value.size()) : -1) != 0)
          return Fail("parameter value" + which, Error);
      }
      const int32_t executed = QvlStmtExecute(stmt);
      if (executed < 0) return Fail("execute" + which + " " + std::to_string(executed), Error);
      Changes = executed;
      std::optional<TRows> rows = ReadResult(stmt, Error);
      if (!rows || IsWrite) return rows;
      if (const std::string why = first ? HowRowsDiffer(*rows, *first, OrderColumns) : std::string(); !why.empty()) {
        Error = "the second preparation gave " + why + ":\n" + RowsText(*rows) + "the first:\n" + RowsText(*first);
        return std::nullopt;
      }
      first = std::move(rows);
    }
    return first;
  }

  // The rows of the statement's result table, read through the handle
  // interface as a user reads them.
  std::optional<TRows> ReadResult(int32_t Stmt, std::string& Error) {
    const int32_t table = QvlStmtCreateResultTableHdl(Stmt);
    if (table < 0) return Fail("result table " + std::to_string(table), Error);
    if (table == 0) return TRows{};
    struct TClose {
      int32_t Table;
      ~TClose() { QvlTableDelete(Table); }
    } close{table};
    return ReadTable(table, Error);
  }

 public:
  int16_t Session() const { return FSession; }
  // A new statement of the session, its sorts in runs as the session's.
  int32_t CreateStatement() const {
    const int32_t stmt = QvlSessCreateStatement(FSession);
    if (FRunRows > 0 && stmt > 0) {
      if (TQvlStatement* statement = GetStatementOfStmtHdl(stmt); statement && statement->Catalog())
        statement->Catalog()->Services().Sorter().KeyRunRows = FRunRows;
    }
    return stmt;
  }
  // The rows of a table handle from its first, as a user reads them.
  std::optional<TRows> ReadTable(int32_t Table, std::string& Error) {
    TRows rows;
    TQvlRelation* relation = GlobalRelationList().GetRelation(QvlTableGetRltnHdl(Table));
    const int16_t fields = QvlTableGetNumFields(Table);
    std::vector<uint8_t> buffer(static_cast<size_t>(QvlTableGetRecordSize(Table)));
    for (int32_t step = QvlTableFirst(Table); step != -11; step = QvlTableMoveBy(Table, 1)) {
      if (step < 0) return Fail("row read " + std::to_string(step), Error);
      if (const int16_t rc = QvlTableGetRecord(Table, buffer.data(), static_cast<int32_t>(buffer.size()), nullptr);
          rc != 0)
        return Fail("record " + std::to_string(rc), Error);
      TRow row;
      for (int16_t field = 1; field <= fields; ++field) {
        String value;
        row.push_back(relation->GetAsStringW(buffer.data(), field, value) == 0 ? "NULL"
                                                                              : NormalValue(StringToUtf8(value)));
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The session's last error after Where, as Error.
  std::nullopt_t Fail(const std::string& Where, std::string& Error) {
    int16_t code = 0;
    char16_t text[256] = {};
    QvlSessGetLastError(FSession, &code, text, 255);
    Error = Where + ": " + std::to_string(code) + " " + StringToUtf8(text);
    return std::nullopt;
  }

 private:
  std::optional<TRows> RunComponent(const std::string& Sql, std::string& Error, int& Changes, bool IsWrite) {
    components::TQvlQuery query;
    query.SetDatabaseName(kDatabaseName);
    query.SetParamCheck(false);
    TRows rows;
    try {
      query.SetSQLW(Utf8ToString(Sql));
      if (IsWrite) {
        query.ExecSQL();
        Changes = query.RowsAffected();
        return rows;
      }
      query.Open();
      if (query.Prepared()) return Fail("component: the query stayed prepared", Error);
      for (query.First(); !query.Eof(); query.Next()) {
        TRow row;
        for (int32_t i = 0; i < query.Fields().Count(); ++i) row.push_back(FieldText(query.Fields()[i]));
        rows.push_back(row);
      }
    } catch (const platform::rtl::Exception& e) {
      Error = "component: " + StringToUtf8(e.Message());
      return std::nullopt;
    }
    return rows;
  }

  // A field's value as the handle road's rows show it.
  static std::string FieldText(const platform::data::TField& Field) {
    using platform::data::TFieldType;
    if (Field.IsNull()) return "NULL";
    switch (Field.DataType()) {
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency:
      case TFieldType::ftBCD: {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", Field.AsFloat());
        return NormalValue(buffer);
      }
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger:
      case TFieldType::ftWord:
      case TFieldType::ftByte:
      case TFieldType::ftLargeint:
      case TFieldType::ftAutoInc:
        return NormalValue(std::to_string(Field.AsLargeInt()));
      default:
        return NormalValue(StringToUtf8(Field.AsString()));
    }
  }

  components::TQvlDatabase FDatabase;
  int16_t FSession = 0;
  bool FOk = false;
  size_t FRunRows = 0;
};

// One statement run on both engines: each one's rows (none when it
// refused), error and count of changed rows.
struct TBothRuns {
  std::optional<TRows> Lite;
  std::optional<TRows> Ours;
  std::string LiteError;
  std::string OursError;
  int LiteChanges = 0;
  int OursChanges = 0;
};

// Runs a statement as the Count-th of a seed: every third without
// parameters takes the query component, the rest the handles. Where gets
// the text that places a difference.
inline TBothRuns RunOnBoth(TSqlite& Lite, TOurs& Ours, const std::string& LiteSql, const std::string& OursSql,
                           const std::vector<TParam>& Params, const std::vector<int>& OrderColumns, int Count,
                           uint32_t Seed, std::string& Where) {
  const TRoad road = Count % 3 == 2 && Params.empty() ? TRoad::Component : TRoad::Handles;
  TBothRuns runs;
  runs.Lite = Lite.Run(LiteSql, runs.LiteError, runs.LiteChanges, Params);
  runs.Ours = Ours.Run(OursSql, runs.OursError, runs.OursChanges, Params, road, OrderColumns);
  std::string params;
  for (const TParam& param : Params) params += " " + param.Shown();
  Where = "statement " + std::to_string(Count) + " of seed " + std::to_string(Seed) +
          (road == TRoad::Component ? " (query component)" : "") + "\n  ours:   " + OursSql +
          "\n  SQLite: " + LiteSql + (params.empty() ? "" : "\n  parameters:" + params) + "\n";
  return runs;
}

// How the two runs differ, or empty when they agree: a refusal on either
// side, a write's count of changed rows, a query's rows.
inline std::string HowRunsDiffer(const TBothRuns& Runs, bool IsWrite, const std::vector<int>& OrderColumns) {
  if (!Runs.Lite) return "SQLite refused it: " + Runs.LiteError;
  if (!Runs.Ours) return "ours failed: " + Runs.OursError;
  if (IsWrite) {
    return Runs.OursChanges == Runs.LiteChanges ? std::string()
                                                : "rows changed: ours " + std::to_string(Runs.OursChanges) +
                                                      ", SQLite " + std::to_string(Runs.LiteChanges);
  }
  if (std::string why = HowRowsDiffer(*Runs.Ours, *Runs.Lite, OrderColumns); !why.empty())
    return why + "\nours:\n" + RowsText(*Runs.Ours) + "SQLite:\n" + RowsText(*Runs.Lite);
  return {};
}

}  // namespace engine::differential
