// The in-suite differential against SQLite: the statement generator, both
// engines (ours read through the handle interface as a user reads it), how
// two results are compared, and the fixture with the tables both hold. The
// tests that run generated statements live beside it, one file per class of
// statements.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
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
#include "tests/engine/sql/differential/DifferentialEngines.h"

namespace engine {
namespace {
namespace sqlite_differential {

using namespace engine::differential;

// Statement shapes that need their own switch.
enum class TShape {
  // An IN or NOT IN sub-query inside another sub-query.
  NestedIn,
  // ORDER BY over a result column whose name is no plain identifier (an
  // unlabelled expression, a label ending in a blank).
  OddNameOrder,
  // A minus before CASE.
  MinusCase,
  // TOP with ORDER BY in a grouping query.
  TopGrouped,
  // A CASE with a branch that may be NULL and one that may not.
  CaseNullBranch,
  // A minus before a column or a parenthesised expression.
  Signed,
  // A parameter compared with a column or an expression.
  Parameter,
  // A FROM list or a sub-query that names a table the statement names
  // already.
  RepeatedTable,
  // A comparison with ANY, SOME or ALL of a sub-query.
  Quantified,
};

// Shapes whose statements are made but not run: known faults mended on
// another branch. Remove a shape here once its mend has landed.
const std::set<TShape> kDisabledShapes = {
};

// A parameter of a statement: its name (without colon), its declared
struct TStatement {
  std::string Ours;
  std::string Lite;
  std::set<TShape> Shapes;
  // Result columns (0-based) that ORDER BY sorts by, in its order; the
  // rows' values in these columns must come in the same sequence.
  std::vector<int> OrderColumns;
  bool IsWrite = false;
  // Bound on both engines.
  std::vector<TParam> Params{};
};


// ---------------------------------------------------------------------------
// The statement generator. It writes our dialect; SQLite's text differs in
// MOD (%) and TOP (LIMIT).

// A column or expression usable in a scope.
struct TItem {
  std::string Text;
  bool Nullable;
  bool IsString;
};

// A table of the FROM list as a scope sees it.
struct TScopeTable {
  std::string Alias;  // empty: columns unqualified (the target of a write)
  std::string Table;
  bool Padded = false;  // the inner side of an outer join: every column may be NULL
};

class TGenerator {
 public:
  explicit TGenerator(uint32_t Seed) : FRandom(Seed) {}

  TStatement Query() {
    TStatement statement;
    FShapes.clear();
    FParams.clear();
    const int kind = Pick(10);
    std::string text;
    if (kind < 5) {
      text = PlainSelect(statement);
    } else if (kind < 8) {
      text = GroupedSelect(statement);
    } else {
      text = SetOperation(statement);
    }
    statement.Ours = text;
    statement.Shapes.insert(FShapes.begin(), FShapes.end());
    return Finish(statement);
  }

  TStatement Write() {
    TStatement statement;
    statement.IsWrite = true;
    FShapes.clear();
    FParams.clear();
    const std::vector<TScopeTable> targetA = {{"", "a"}};
    const std::vector<TScopeTable> targetB = {{"", "b"}};
    switch (Pick(6)) {
      case 0:
      case 1: {
        const bool onA = Chance(50);
        // The rows to delete are a sub-query of their own: its sub-queries
        // are nested ones.
        FDeleteTarget = onA ? "a" : "b";
        statement.Ours = "DELETE FROM " + FDeleteTarget + " WHERE " + Condition(onA ? targetA : targetB, {}, 1, true, 1);
        FDeleteTarget.clear();
        break;
      }
      case 2:
      case 3: {
        const bool onA = Chance(50);
        const std::vector<TScopeTable>& target = onA ? targetA : targetB;
        std::string value;
        if (onA && Chance(25)) {
          static const char* const texts[] = {"'ab'", "'ba'", "NULL", "s"};
          statement.Ours = "UPDATE a SET s = " + std::string(texts[Pick(4)]);
        } else {
          // ABS is a DOUBLE here, which an INTEGER column refuses; a value
          // that starts with "(" is read as a sub-query.
          FNoAbs = true;
          value = Chance(15) ? "NULL" : IntExpression(target, {}, 1, false);
          FNoAbs = false;
          if (value[0] == '(') value = "0 + " + value;
          statement.Ours = "UPDATE " + std::string(onA ? "a SET x = " : "b SET y = ") + value;
        }
        if (Chance(85)) {
          const std::string condition = Condition(target, {}, 1, true, 0);
          statement.Ours += " WHERE " + condition;
          // SQLite (3.40) may answer a correlated sub-query over the table an
          // UPDATE writes with rows it has already changed; its keys chosen
          // first give it the rows the WHERE picks before the first change.
          const std::string table = onA ? "a" : "b";
          FLiteForms.emplace_back(" WHERE " + condition,
                                  " WHERE k IN (SELECT k FROM " + table + " WHERE " + condition + ")");
        }
        break;
      }
      case 4: {
        // New keys of b: a's keys (below 2000) above a new multiple of 10000.
        const std::vector<TScopeTable> scope = {{"p", "a"}};
        statement.Ours = "INSERT INTO b (k, y) SELECT p.k + " + std::to_string(10000 * ++FInsertsIntoB) + ", p.x FROM a p";
        // The source query is a sub-query: its sub-queries are nested ones.
        if (Chance(70)) statement.Ours += " WHERE " + Condition(scope, {}, 1, true, 1);
        break;
      }
      default: {
        statement.Ours = "INSERT INTO a (k, x, s) VALUES (" + std::to_string(1000 + ++FInsertsIntoA) + ", " + RandomX() +
                         ", " + RandomS() + ")";
        break;
      }
    }
    statement.Shapes.insert(FShapes.begin(), FShapes.end());
    return Finish(statement);
  }

  std::string RandomX() { return Chance(25) ? "NULL" : std::to_string(Pick(7)); }
  std::string RandomS() {
    static const char* const texts[] = {"'ab'", "'b'", "'ba'", "'cd'", "'abc'"};
    return Chance(20) ? "NULL" : texts[Pick(5)];
  }
  // A value of c's SMALLINT (Width 2), INTEGER (4) or BIGINT (8) column:
  // small ones, ones near the limits of the narrower widths (never the
  // smallest, whose negation the type refuses), ones beyond them and ones
  // whose low bits are a small value's.
  std::string RandomWide(int Width) {
    static const char* const small[] = {"0", "1", "3", "7", "-7", "100", "32767", "-32767"};
    static const char* const integer[] = {"1", "7", "-7", "65543", "-65543", "70000", "2147483647", "-2147483647"};
    static const char* const big[] = {"7",          "1",          "65543",       "2147483648", "-2147483649",
                                      "4294967297", "4294967303", "-4294967289", "9000000000", "-9000000000"};
    if (Chance(15)) return "NULL";
    if (Width == 2) return small[Pick(8)];
    if (Width == 4) return integer[Pick(8)];
    return big[Pick(10)];
  }
  int Pick(int N) { return std::uniform_int_distribution<int>(0, N - 1)(FRandom); }
  bool Chance(int Percent) { return Pick(100) < Percent; }

 protected:
  // SQLite's text: MOD becomes %, TOP n a LIMIT at the end.
  TStatement Finish(TStatement& Statement) {
    Statement.Params = FParams;
    std::string lite = Statement.Ours;
    // An outer form holds the forms made inside it, which follow it.
    for (auto form = FLiteForms.rbegin(); form != FLiteForms.rend(); ++form)
      for (size_t at = lite.find(form->first); at != std::string::npos;
           at = lite.find(form->first, at + form->second.size()))
        lite.replace(at, form->first.size(), form->second);
    FLiteForms.clear();
    for (size_t at = lite.find(" MOD "); at != std::string::npos; at = lite.find(" MOD ", at))
      lite.replace(at, 5, " % ");
    if (const size_t at = lite.find("SELECT TOP "); at == 0) {
      const size_t end = lite.find(' ', 11);
      const std::string count = lite.substr(11, end - 11);
      lite.erase(7, end - 6);
      lite += " LIMIT " + count;
    }
    Statement.Lite = lite;
    return Statement;
  }

  static std::vector<TItem> Columns(const TScopeTable& Table) {
    const std::string prefix = Table.Alias.empty() ? "" : Table.Alias + ".";
    if (Table.Table == "a")
      return {{prefix + "k", Table.Padded, false}, {prefix + "x", true, false}, {prefix + "s", true, true}};
    if (Table.Table == "c")
      return {{prefix + "k", Table.Padded, false},
              {prefix + "s2", true, false},
              {prefix + "i4", true, false},
              {prefix + "b8", true, false}};
    return {{prefix + "k", Table.Padded, false}, {prefix + "y", true, false}};
  }

  static std::vector<TItem> Columns(const std::vector<TScopeTable>& Scope, bool Strings) {
    std::vector<TItem> items;
    for (const TScopeTable& table : Scope)
      for (const TItem& item : Columns(table))
        if (item.IsString == Strings) items.push_back(item);
    return items;
  }

  static TItem NonNullColumn(const std::vector<TScopeTable>& Scope) {
    for (const TItem& item : Columns(Scope, false))
      if (!item.Nullable) return item;
    return Columns(Scope, false)[0];
  }

  std::string StringLiteral() {
    static const char* const texts[] = {"'ab'", "'b'", "'ba'", "'cd'", "'abc'"};
    return texts[Pick(5)];
  }

  // Own columns mostly, now and then one of an enclosing query.
  TItem IntColumn(const std::vector<TScopeTable>& Scope, const std::vector<TScopeTable>& Outer) {
    const std::vector<TItem> own = Columns(Scope, false);
    if (!Outer.empty() && Chance(20)) {
      const std::vector<TItem> outer = Columns(Outer, false);
      return outer[static_cast<size_t>(Pick(static_cast<int>(outer.size())))];
    }
    return own[static_cast<size_t>(Pick(static_cast<int>(own.size())))];
  }

  // An integer expression; FNullable tells afterwards whether it may be
  // NULL.
  std::string IntExpression(const std::vector<TScopeTable>& Scope, const std::vector<TScopeTable>& Outer,
                            int Depth, bool AllowCase) {
    const auto column = [&] {
      const TItem item = IntColumn(Scope, Outer);
      FNullable = item.Nullable;
      if (!Chance(10)) return item.Text;
      FShapes.insert(TShape::Signed);
      static const char* const forms[][2] = {{"-", ""}, {"-(", ")"}, {"-(-", ")"}, {"(0 - -", ")"}};
      const auto& form = forms[Pick(4)];
      return form[0] + item.Text + form[1];
    };
    const auto binary = [&](const char* Operator) {
      const std::string left = IntExpression(Scope, Outer, Depth - 1, AllowCase);
      const bool nullable = FNullable;
      const std::string right = IntExpression(Scope, Outer, Depth - 1, AllowCase);
      FNullable = FNullable || nullable;
      return "(" + left + Operator + right + ")";
    };
    const int kind = Depth > 0 ? Pick(12) : Pick(3);
    switch (kind) {
      case 0:
      case 1:
        return column();
      case 2:
        FNullable = false;
        return std::to_string(Pick(6));
      case 3:
        return binary(" + ");
      case 4:
        return binary(" - ");
      case 5: {
        const std::string left = IntExpression(Scope, Outer, Depth - 1, AllowCase);
        return "(" + left + " * " + std::to_string(Pick(3) + 1) + ")";
      }
      case 11: {
        // A minus before an expression (never right after another minus:
        // two hyphens start a comment).
        FShapes.insert(TShape::Signed);
        const std::string operand = IntExpression(Scope, Outer, Depth - 1, AllowCase);
        return operand[0] == '(' ? "-" + operand : "-(" + operand + ")";
      }
      case 6:
      case 7:
        return "(" + column() + " MOD " + std::to_string(Pick(3) + 2) + ")";
      case 8:
        if (FNoAbs) return column();
        return "ABS(" + IntExpression(Scope, Outer, Depth - 1, AllowCase) + ")";
      default: {
        if (!AllowCase) return column();
        std::string text = "CASE WHEN " + SimpleCondition(Scope, Outer, false);
        text += " THEN " + IntExpression(Scope, Outer, 0, false);
        bool nullable = FNullable;
        if (Chance(70)) {
          text += " ELSE " + IntExpression(Scope, Outer, 0, false);
          if (FNullable != nullable) FShapes.insert(TShape::CaseNullBranch);
          nullable = nullable || FNullable;
        } else {
          nullable = true;
        }
        text += " END";
        FNullable = nullable;
        if (Chance(25)) {
          FShapes.insert(TShape::MinusCase);
          return "(-" + text + ")";
        }
        return text;
      }
    }
  }

  std::string Comparison() {
    static const char* const ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    return ops[Pick(6)];
  }

  // A condition without sub-queries. A LIKE over a NULL is false here
  // (unknown in SQLite): it stands only where both drop the row.
  std::string SimpleCondition(const std::vector<TScopeTable>& Scope, const std::vector<TScopeTable>& Outer,
                              bool Positive) {
    const std::vector<TItem> strings = Columns(Scope, true);
    switch (Pick(10)) {
      case 8:
      case 9:
        return ParameterCondition(Scope, Outer);
      case 0:
        if (!strings.empty()) {
          const std::string s = strings[static_cast<size_t>(Pick(static_cast<int>(strings.size())))].Text;
          switch (Pick(3)) {
            case 0:
              return s + Comparison() + StringLiteral();
            case 1:
              if (Positive) return s + " LIKE '" + std::string(Pick(2) == 0 ? "a" : "b") + "%'";
              return s + " IS NULL";
            default:
              return s + (Chance(50) ? " IS NULL" : " IS NOT NULL");
          }
        }
        [[fallthrough]];
      case 1:
        return IntColumn(Scope, Outer).Text + (Chance(50) ? " IS NULL" : " IS NOT NULL");
      case 2:
        return IntExpression(Scope, Outer, 1, false) + " BETWEEN " + std::to_string(Pick(3)) + " AND " +
               std::to_string(Pick(4) + 2);
      case 3:
        return IntExpression(Scope, Outer, 1, false) + " IN (" + std::to_string(Pick(4)) + ", " +
               std::to_string(Pick(4) + 3) + ")";
      default:
        return IntExpression(Scope, Outer, 1, false) + Comparison() + IntExpression(Scope, Outer, 1, false);
    }
  }

  // A new parameter, declared as any integer width (or without a type),
  // holding a value of that width: near the limits of the narrower widths,
  // beyond them, or with the low bits of a small value.
  std::string Parameter() {
    static const int16_t kTypes[] = {2, 16, 20, 0};
    const int16_t type = kTypes[Pick(4)];
    const std::string name = "p" + std::to_string(FParams.size() + 1);
    FParams.push_back({name, type, ParameterValue(type)});
    FShapes.insert(TShape::Parameter);
    return ":" + name;
  }

 public:
  // A value for a parameter declared as Type (a width's code, 0 none).
  int64_t ParameterValue(int16_t Type) {
    static const std::vector<int64_t> kSmall = {0, 1, 3, 7, -7, 100, 32767, -32767};
    static const std::vector<int64_t> kInteger = {0, 1, 7, 65543, -65543, 70000, 2147483647, -2147483647};
    static const std::vector<int64_t> kBig = {0,          1,           7,         65543,      32768,
                                              2147483648, -2147483649, 4294967297, 4294967303, -4294967289,
                                              9000000000, -9000000000};
    const std::vector<int64_t>& pool = Type == 2 ? kSmall : Type == 16 ? kInteger : kBig;
    return pool[static_cast<size_t>(Pick(static_cast<int>(pool.size())))];
  }

 protected:
  // A column or expression compared with parameters.
  std::string ParameterCondition(const std::vector<TScopeTable>& Scope, const std::vector<TScopeTable>& Outer) {
    switch (Pick(4)) {
      case 0: {
        // Not a bare number: a parameter compared with a literal has no
        // type to take here.
        std::string left = IntExpression(Scope, Outer, 1, false);
        if (left.find_first_not_of("0123456789") == std::string::npos) left = IntColumn(Scope, Outer).Text;
        return left + Comparison() + Parameter();
      }
      case 1:
        return Parameter() + Comparison() + IntColumn(Scope, Outer).Text;
      case 2: {
        const std::string column = IntColumn(Scope, Outer).Text;
        const std::string lower = Parameter();
        return column + " BETWEEN " + lower + " AND " + Parameter();
      }
      default: {
        const std::string column = IntColumn(Scope, Outer).Text;
        const std::string first = Parameter();
        return column + " IN (" + first + ", " + Parameter() + ")";
      }
    }
  }

  // A search condition. Level counts the sub-queries around it; Positive
  // is false below a NOT, where unknown and false part.
  std::string Condition(const std::vector<TScopeTable>& Scope, const std::vector<TScopeTable>& Outer, int Depth,
                        bool Positive, int Level) {
    const int kind = Depth > 0 ? Pick(10) : Pick(6);
    switch (kind) {
      case 0:
      case 1:
      case 2:
        return SimpleCondition(Scope, Outer, Positive);
      case 3:
      case 4:
      case 5:
        if (Level < 2 && Chance(Level == 0 ? 80 : 50)) return SubQueryCondition(Scope, Positive, Level);
        return SimpleCondition(Scope, Outer, Positive);
      case 6:
      case 7:
        return "(" + Condition(Scope, Outer, Depth - 1, Positive, Level) + " AND " +
               Condition(Scope, Outer, Depth - 1, Positive, Level) + ")";
      case 8:
        return "(" + Condition(Scope, Outer, Depth - 1, Positive, Level) + " OR " +
               Condition(Scope, Outer, Depth - 1, Positive, Level) + ")";
      default:
        return "NOT (" + Condition(Scope, Outer, Depth - 1, false, Level) + ")";
    }
  }

  std::string SubQueryCondition(const std::vector<TScopeTable>& Scope, bool Positive, int Level) {
    // A sub-query reads the columns of the query right around it, not of
    // those further out. A write's target is named without alias: its
    // columns are not offered, an unqualified name may mean the inner table.
    std::vector<TScopeTable> around;
    for (const TScopeTable& table : Scope)
      if (!table.Alias.empty()) around.push_back(table);
    const std::string alias = Level == 0 ? (Chance(50) ? "u" : "w") : (Chance(50) ? "v" : "z");
    // Now and then over a table of the query around it again. SQLite
    // (3.40) answers a sub-query over the table a DELETE deletes from with
    // the rows still left while it deletes (even read with DISTINCT, as
    // under an OR): such a DELETE reads another table.
    static const char* const tables[] = {"a", "b", "c"};
    std::string table =
        Chance(35) ? Scope[static_cast<size_t>(Pick(static_cast<int>(Scope.size())))].Table : tables[Pick(3)];
    if (table == FDeleteTarget) table = table == "a" ? "b" : "a";
    if (std::any_of(Scope.begin(), Scope.end(), [&](const TScopeTable& T) { return T.Table == table; }))
      FShapes.insert(TShape::RepeatedTable);
    const std::vector<TScopeTable> inner = {{alias, table}};
    std::string where;
    if (Chance(70)) where = Condition(inner, around, 1, true, Level + 1);
    const bool exists = Chance(35);
    if (exists) {
      std::string text = std::string(Chance(35) ? "NOT " : "") + "EXISTS (SELECT " + alias + ".k FROM " + table + " " +
                         alias + (where.empty() ? "" : " WHERE " + where) + ")";
      return text;
    }
    if (Level > 0) FShapes.insert(TShape::NestedIn);
    // The sub-query's column holds no NULL.
    const std::vector<TItem> innerColumns = Columns(inner, false);
    const TItem column = innerColumns[static_cast<size_t>(Pick(static_cast<int>(innerColumns.size())))];
    std::string filter = column.Nullable ? column.Text + " IS NOT NULL" : "";
    if (!where.empty()) filter = filter.empty() ? where : filter + " AND (" + where + ")";
    const bool quantified = Chance(30);
    const bool notIn = !quantified && Chance(40);
    // A left value that may be NULL only where unknown acts as false (= ANY
    // is an IN).
    TItem left = IntColumn(Scope, {});
    if (left.Nullable && (notIn || !Positive)) left = NonNullColumn(Scope);
    // A write's target by its name: SQLite reads an unqualified name inside
    // the EXISTS form as the inner table's.
    if (quantified && Scope.size() == 1 && Scope[0].Alias.empty()) left.Text = Scope[0].Table + "." + left.Text;
    // Now and then an expression: its value is looked up, not a column's.
    if (Chance(20)) {
      FShapes.insert(TShape::Signed);
      left.Text = Chance(50) ? "-" + left.Text : "(" + left.Text + " + 1)";
    }
    const bool distinct = Chance(quantified ? 40 : 20);
    if (quantified) return Quantified(left.Text, column.Text, table + " " + alias, filter, distinct);
    return left.Text + (notIn ? " NOT IN " : " IN ") + "(SELECT " + (distinct ? "DISTINCT " : "") + column.Text +
           " FROM " + table + " " + alias + (filter.empty() ? "" : " WHERE " + filter) + ")";
  }

  // Left op ANY, SOME or ALL (SELECT [DISTINCT] Column FROM From WHERE
  // Filter). SQLite has none of them: it gets the form they become,
  // EXISTS (or NOT EXISTS for ALL) with the column compared to Left (the
  // operator mirrored, and negated for ALL) beside the filter.
  std::string Quantified(const std::string& Left, const std::string& Column, const std::string& From,
                         const std::string& Filter, bool Distinct) {
    FShapes.insert(TShape::Quantified);
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    static const char* const mirrored[] = {"=", "<>", ">", ">=", "<", "<="};
    static const char* const negatedMirrored[] = {"<>", "=", "<=", "<", ">=", ">"};
    static const char* const quantifiers[] = {"ANY", "SOME", "ALL"};
    const int op = Pick(6);
    const bool all = Pick(3) == 2;
    const std::string ours = Left + " " + ops[op] + " " + quantifiers[all ? 2 : Pick(2)] + " (SELECT " +
                             (Distinct ? "DISTINCT " : "") + Column + " FROM " + From +
                             (Filter.empty() ? "" : " WHERE " + Filter) + ")";
    const std::string lite = std::string(all ? "NOT EXISTS" : "EXISTS") + " (SELECT " + Column + " FROM " + From +
                             " WHERE " + Column + " " + (all ? negatedMirrored[op] : mirrored[op]) + " " + Left +
                             (Filter.empty() ? "" : " AND (" + Filter + ")") + ")";
    FLiteForms.emplace_back(ours, lite);
    return ours;
  }

  std::vector<TScopeTable> FromList(std::string& Text) {
    std::vector<TScopeTable> scope = Tables(Text);
    for (size_t i = 0; i < scope.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (scope[i].Table == scope[j].Table) FShapes.insert(TShape::RepeatedTable);
    return scope;
  }

  std::vector<TScopeTable> Tables(std::string& Text) {
    static const char* const joins[] = {" INNER JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN ", " JOIN "};
    switch (Pick(16)) {
      case 9:
      case 10:
        Text = "c p";
        return {{"p", "c"}};
      case 11: {
        // Columns of two widths joined, the table with itself.
        static const char* const ons[] = {"p.s2 = q.b8", "p.i4 = q.b8", "p.b8 = q.i4 AND p.k <> q.k", "p.k = q.s2",
                                          "q.s2 = p.i4", "p.i4 < q.s2"};
        const int join = Pick(4);
        Text = "c p" + std::string(joins[join]) + "c q ON " + ons[Pick(6)];
        return {{"p", "c", join == 2}, {"q", "c", join == 1}};
      }
      case 12: {
        static const char* const ons[] = {"p.x = q.s2", "p.k = q.i4", "q.b8 = p.x", "p.x = q.b8 AND p.k = q.k"};
        const int join = Pick(4);
        Text = "a p" + std::string(joins[join]) + "c q ON " + ons[Pick(4)];
        return {{"p", "a", join == 2}, {"q", "c", join == 1}};
      }
      case 13:
        // A comma list naming one table twice.
        switch (Pick(3)) {
          case 0:
            Text = "c p, c q";
            return {{"p", "c"}, {"q", "c"}};
          case 1:
            Text = "b q, b t";
            return {{"q", "b"}, {"t", "b"}};
          default:
            Text = "a p, b q, a r, c t";
            return {{"p", "a"}, {"q", "b"}, {"r", "a"}, {"t", "c"}};
        }
      case 14: {
        // A chain of four tables, two of them named twice.
        static const char* const chains[] = {
            "a p INNER JOIN b q ON p.k = q.k INNER JOIN a r ON r.k = q.y INNER JOIN b t ON t.k = r.x",
            "b q INNER JOIN a p ON p.x = q.y INNER JOIN b t ON t.y = p.k INNER JOIN a r ON r.k = t.k",
            "a p INNER JOIN b q ON p.k = q.k LEFT OUTER JOIN a r ON r.x = q.y INNER JOIN b t ON t.k = p.k",
        };
        Text = chains[Pick(3)];
        return {{"p", "a"}, {"q", "b"}, {"r", "a", Text.find("LEFT") != std::string::npos}, {"t", "b"}};
      }
      case 15: {
        const int join = Pick(4);
        Text = "b q" + std::string(joins[join]) + "b t ON q.y = t.k";
        return {{"q", "b", join == 2}, {"t", "b", join == 1}};
      }
      case 0:
      case 1:
        Text = "a p";
        return {{"p", "a"}};
      case 2:
        Text = "b q";
        return {{"q", "b"}};
      case 3: {
        static const char* const ons[] = {"p.k = q.k", "p.x = q.y", "p.k = q.y", "p.x < q.k",
                                          "p.x = q.y AND q.k = p.k"};
        const int join = Pick(4);
        Text = "a p" + std::string(joins[join]) + "b q ON " + ons[Pick(5)];
        return {{"p", "a", join == 2}, {"q", "b", join == 1}};
      }
      case 4:
        Text = "a p, b q";
        return {{"p", "a"}, {"q", "b"}};
      case 5: {
        // A join on the indexed text column.
        static const char* const ons[] = {"p.s = r.s", "r.s = p.s", "p.s = r.s AND p.x = r.x"};
        const int join = Pick(4);
        Text = "a p" + std::string(joins[join]) + "a r ON " + ons[Pick(3)];
        return {{"p", "a", join == 2}, {"r", "a", join == 1}};
      }
      case 7: {
        // A chain of three tables on keys and values, written in any order.
        static const char* const firsts[] = {"p.k = q.k", "p.x = q.y", "q.k = p.x"};
        static const char* const seconds[] = {"q.k = r.k", "r.x = q.y", "r.k = p.k AND r.x <= q.y", "r.s = p.s"};
        Text = std::string(Chance(50) ? "a p INNER JOIN b q ON " : "b q INNER JOIN a p ON ") + firsts[Pick(3)] +
               " INNER JOIN a r ON " + seconds[Pick(4)];
        return {{"p", "a"}, {"q", "b"}, {"r", "a"}};
      }
      case 8:
        Text = "a p, b q, a r";
        return {{"p", "a"}, {"q", "b"}, {"r", "a"}};
      default:
        Text = "b q LEFT OUTER JOIN a p ON q.y = p.x";
        return {{"q", "b"}, {"p", "a", true}};
    }
  }

  // ORDER BY over some result columns by position; sets OrderColumns.
  std::string OrderBy(int ColumnCount, bool All, TStatement& Statement) {
    std::vector<int> columns(static_cast<size_t>(ColumnCount));
    for (int i = 0; i < ColumnCount; ++i) columns[static_cast<size_t>(i)] = i;
    std::shuffle(columns.begin(), columns.end(), FRandom);
    if (!All) columns.resize(static_cast<size_t>(Pick(ColumnCount) + 1));
    std::string text = " ORDER BY ";
    for (size_t i = 0; i < columns.size(); ++i)
      text += (i > 0 ? ", " : "") + std::to_string(columns[i] + 1) + (Chance(30) ? " DESC" : "");
    Statement.OrderColumns = columns;
    return text;
  }

  // An expression result column: labelled, unlabelled or with a label
  // that is no plain identifier.
  // A bare number stays labelled: its text would name its column, and
  // ORDER BY finds a column by name before it reads a number as a position.
  std::string Labelled(const std::string& Expression, int Index, bool& OddName) {
    const int kind = Pick(10);
    const bool number = Expression.find_first_not_of("0123456789") == std::string::npos;
    if (kind == 0 && !number) {
      OddName = true;
      return Expression;
    }
    if (kind == 1) {
      OddName = true;
      return Expression + " AS \"c" + std::to_string(Index) + " \"";
    }
    return Expression + " AS c" + std::to_string(Index);
  }

  std::string PlainSelect(TStatement& Statement) {
    std::string from;
    const std::vector<TScopeTable> scope = FromList(from);
    const int count = Pick(3) + 1;
    std::string list;
    bool oddName = false;
    std::set<std::string> used;
    for (int i = 0; i < count; ++i) {
      std::string item;
      if (Chance(60)) {
        const std::vector<TItem> all = [&] {
          std::vector<TItem> items = Columns(scope, false);
          const std::vector<TItem> strings = Columns(scope, true);
          items.insert(items.end(), strings.begin(), strings.end());
          return items;
        }();
        const TItem& column = all[static_cast<size_t>(Pick(static_cast<int>(all.size())))];
        const std::string name = column.Text.substr(column.Text.find('.') + 1);
        item = used.insert(name).second ? column.Text : column.Text + " AS c" + std::to_string(i);
      } else {
        item = Labelled(IntExpression(scope, {}, 2, true), i, oddName);
      }
      list += (i > 0 ? ", " : "") + item;
    }
    const bool distinct = Chance(25);
    std::string text = "SELECT " + std::string(distinct ? "DISTINCT " : "") + list + " FROM " + from;
    if (Chance(75)) text += " WHERE " + Condition(scope, {}, 2, true, 0);
    if (Chance(50)) {
      const bool top = !distinct && Chance(25);
      text += OrderBy(count, top, Statement);
      // TOP over an order of every column: the rows kept are determined.
      if (top) text.insert(7, "TOP " + std::to_string(Pick(4) + 1) + " ");
      if (oddName) FShapes.insert(TShape::OddNameOrder);
    }
    return text;
  }

  std::string GroupedSelect(TStatement& Statement) {
    std::string from;
    const std::vector<TScopeTable> scope = FromList(from);
    std::vector<std::string> keys;
    const std::vector<TItem> ints = Columns(scope, false);
    const std::vector<TItem> strings = Columns(scope, true);
    const int keyCount = Chance(15) ? 0 : Pick(2) + 1;
    std::set<std::string> keyTexts;
    for (int i = 0; i < keyCount; ++i) {
      std::string key;
      switch (Pick(4)) {
        case 0:
          key = "(" + ints[static_cast<size_t>(Pick(static_cast<int>(ints.size())))].Text + " MOD 2)";
          break;
        case 3:
          FShapes.insert(TShape::Signed);
          key = Chance(50) ? "-" + ints[static_cast<size_t>(Pick(static_cast<int>(ints.size())))].Text
                           : "-(" + ints[static_cast<size_t>(Pick(static_cast<int>(ints.size())))].Text + " MOD 3)";
          break;
        case 1:
          if (!strings.empty()) {
            key = strings[0].Text;
            break;
          }
          [[fallthrough]];
        default:
          key = ints[static_cast<size_t>(Pick(static_cast<int>(ints.size())))].Text;
      }
      if (keyTexts.insert(key).second) keys.push_back(key);
    }
    std::string list;
    bool oddName = false;
    int column = 0;
    for (const std::string& key : keys) {
      const bool plainColumn = key[0] != '(';
      list += (column > 0 ? ", " : "") + (plainColumn ? key + " AS g" + std::to_string(column)
                                                      : Labelled(key, column, oddName));
      ++column;
    }
    static const char* const aggregates[] = {"COUNT(*)", "SUM(", "MIN(", "MAX(", "COUNT(", "AVG("};
    const int aggregateCount = Pick(2) + 1;
    for (int i = 0; i < aggregateCount; ++i) {
      const int kind = Pick(6);
      std::string aggregate = aggregates[kind];
      if (kind > 0) aggregate += ints[static_cast<size_t>(Pick(static_cast<int>(ints.size())))].Text + ")";
      list += (column > 0 ? ", " : "") + aggregate + " AS n" + std::to_string(column);
      ++column;
    }
    std::string text = "SELECT " + list + " FROM " + from;
    if (Chance(60)) text += " WHERE " + Condition(scope, {}, 1, true, 0);
    if (!keys.empty()) {
      text += " GROUP BY ";
      for (size_t i = 0; i < keys.size(); ++i) text += (i > 0 ? ", " : "") + keys[i];
      if (Chance(30)) text += Chance(50) ? " HAVING COUNT(*) > 1" : " HAVING SUM(" + ints[0].Text + ") > 3";
    }
    if (Chance(50)) {
      // TOP over an order of every key: the groups kept are determined.
      const bool top = !keys.empty() && Chance(30);
      if (top) {
        std::vector<int> order;
        text += " ORDER BY ";
        for (size_t i = 0; i < keys.size(); ++i) {
          text += (i > 0 ? ", " : "") + std::to_string(i + 1) + (Chance(30) ? " DESC" : "");
          order.push_back(static_cast<int>(i));
        }
        Statement.OrderColumns = order;
        text.insert(7, "TOP " + std::to_string(Pick(3) + 1) + " ");
        FShapes.insert(TShape::TopGrouped);
      } else {
        text += OrderBy(column, false, Statement);
      }
      if (oddName) FShapes.insert(TShape::OddNameOrder);
    }
    return text;
  }

  // One operand of a set operation: columns of the given kinds, labelled
  // c0, c1, ...
  std::string Operand(const std::vector<bool>& Strings) {
    std::string from;
    const std::vector<TScopeTable> scope = FromList(from);
    const std::vector<TItem> strings = Columns(scope, true);
    std::string list;
    for (size_t i = 0; i < Strings.size(); ++i) {
      std::string item;
      if (Strings[i]) {
        item = strings.empty() ? "'b'" : strings[0].Text;
      } else {
        item = Chance(50) ? IntColumn(scope, {}).Text : IntExpression(scope, {}, 1, false);
      }
      list += (i > 0 ? ", " : "") + item + " AS c" + std::to_string(i);
    }
    std::string text = "SELECT " + list + " FROM " + from;
    if (Chance(70)) text += " WHERE " + Condition(scope, {}, 1, true, 0);
    return text;
  }

  std::string SetOperation(TStatement& Statement) {
    std::vector<bool> strings(static_cast<size_t>(Pick(2) + 1));
    for (size_t i = 0; i < strings.size(); ++i) strings[i] = Chance(25);
    static const char* const operators[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT "};
    std::string text = Operand(strings) + operators[Pick(4)] + Operand(strings);
    if (Chance(50)) text += OrderBy(static_cast<int>(strings.size()), false, Statement);
    return text;
  }

  std::mt19937 FRandom;
  std::set<TShape> FShapes;
  std::vector<TParam> FParams;
  // Our text of a part of the statement and SQLite's, in the order made.
  std::vector<std::pair<std::string, std::string>> FLiteForms;
  bool FNoAbs = false;
  // The table a DELETE being made deletes from; empty otherwise.
  std::string FDeleteTarget;
  bool FNullable = false;
  int FInsertsIntoA = 0;
  int FInsertsIntoB = 0;
};

// ---------------------------------------------------------------------------

// The seeds a generated test runs: 1 to 4, or Count seeds from First set as
// QVL_DIFFERENTIAL_SEEDS=First:Count (a run by hand over fresh seeds).
inline std::vector<uint32_t> DifferentialSeeds() {
  std::vector<uint32_t> seeds = {1u, 2u, 3u, 4u};
  if (const char* text = std::getenv("QVL_DIFFERENTIAL_SEEDS")) {
    char* end = nullptr;
    const unsigned long first = std::strtoul(text, &end, 10);
    const unsigned long count = end != nullptr && *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 1;
    seeds.clear();
    for (unsigned long i = 0; i < count; ++i) seeds.push_back(static_cast<uint32_t>(first + i));
  }
  return seeds;
}

// The fixture of the comparisons: one database of ours and one of SQLite,
// the same tables on both, a statement compared at a time.
class SqliteDifferentialBase : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Runs Statement on both; a difference is reported and counted.
  void Compare(const TStatement& Statement) {
    std::string where;
    const TBothRuns runs = RunOnBoth(FLite, *FOurs, Statement.Lite, Statement.Ours, Statement.Params,
                                     Statement.OrderColumns, FCount++, GetParam(), where);
    if (const std::string why = HowRunsDiffer(runs, Statement.IsWrite, Statement.OrderColumns); !why.empty()) {
      ADD_FAILURE() << where << why;
      ++FDifferences;
    }
    // After a write the tables must agree too.
    if (Statement.IsWrite && runs.Lite && runs.Ours) {
      for (const char* table : {"SELECT k, x, s FROM a", "SELECT k, y FROM b"})
        Compare({table, table, {}, {}, false});
    }
  }

  // Both tables on both engines (b also indexed on two columns, a on its
  // text), keys 1..n
  // inserted in shuffled order.
  void Setup(TGenerator& Generator) {
    std::vector<std::string> statements = {
        "CREATE TABLE a (k INTEGER NOT NULL, x INTEGER, s VARCHAR(20), PRIMARY KEY (k))",
        "CREATE TABLE b (k INTEGER NOT NULL, y INTEGER, PRIMARY KEY (k))", "CREATE INDEX byk ON b (y, k)",
        "CREATE INDEX asi ON a (s)",
        "CREATE TABLE c (k INTEGER NOT NULL, s2 SMALLINT, i4 INTEGER, b8 BIGINT, PRIMARY KEY (k))",
        "CREATE INDEX cs ON c (s2)", "CREATE INDEX cb ON c (b8, k)"};
    for (const bool onA : {true, false}) {
      std::vector<int> keys(static_cast<size_t>(Generator.Pick(6) + 8));
      for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i) + 1;
      std::shuffle(keys.begin(), keys.end(), FShuffle);
      for (const int key : keys)
        statements.push_back(onA ? "INSERT INTO a (k, x, s) VALUES (" + std::to_string(key) + ", " +
                                       Generator.RandomX() + ", " + Generator.RandomS() + ")"
                                 : "INSERT INTO b (k, y) VALUES (" + std::to_string(key) + ", " +
                                       Generator.RandomX() + ")");
    }
    std::vector<int> keys(static_cast<size_t>(Generator.Pick(4) + 8));
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i) + 1;
    std::shuffle(keys.begin(), keys.end(), FShuffle);
    for (const int key : keys)
      statements.push_back("INSERT INTO c (k, s2, i4, b8) VALUES (" + std::to_string(key) + ", " +
                           Generator.RandomWide(2) + ", " + Generator.RandomWide(4) + ", " + Generator.RandomWide(8) +
                           ")");
    for (const std::string& sql : statements) {
      std::string error;
      int changes = 0;
      ASSERT_TRUE(FLite.Run(sql, error, changes)) << sql << ": " << error;
      ASSERT_TRUE(FOurs->Run(sql, error, changes)) << sql << ": " << error;
    }
  }

  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  // Odd seeds sort in runs of three rows, even ones in the session's runs.
  std::unique_ptr<TOurs> FOurs = std::make_unique<TOurs>(Folder.Dir + u"db", GetParam() % 2 == 1 ? 3 : 0);
  TSqlite FLite;
  std::mt19937 FShuffle{GetParam()};
  int FCount = 0;
  int FDifferences = 0;
};

}  // namespace sqlite_differential
}  // namespace
}  // namespace engine
