// Random SELECTs of four classes run on our engine and on SQLite over the
// same rows (see SqliteDifferentialPair.h): LEFT, RIGHT and FULL joins mixed
// with inner joins over two to four relations, whose ON conditions add
// factors that read the side the join keeps, the side that may lack a row,
// both or neither (now and then grouped or DISTINCT); WHEREs whose top is
// one OR; CASE in its searched and simple forms with several WHENs, with
// ELSE or without, reading several relations (in WHERE, ON, the select
// list, under an OR and under GROUP BY); and parameters of every number
// type, of none and of the text types, set to NULL or to values outside the
// compared column's type (a text: values the column holds), against NULL
// and NOT NULL columns of every integer width. Join columns hold NULLs; rows
// are stored out of key order.
// The statements keep to what both engines answer alike: an IN that may be
// unknown stands where unknown and false act the same (no NOT around it);
// no arithmetic; a parameter is compared with a column, which gives it its
// type, and holds a value its declared type holds; a statement with a
// RIGHT or FULL join has no constant factor in an ON condition (see From).
// SQLite gets the same text.
//
// CI runs three seeds (QVL_LONG_TESTS a hundred); QVL_DIFF_SEED (the first
// seed) and QVL_DIFF_SEEDS (how many) run others, each class's statement
// count printed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/sql/differential/SqliteDifferentialPair.h"

namespace engine::join_differential {
namespace {

enum class TClass { OuterJoins, OrTop, Case, NullParameters };

// A column of the four tables: its name, its integer width in bytes (1
// BYTE, 2 SMALLINT, 4 INTEGER, 8 BIGINT) and whether it admits NULL.
struct TColumn {
  const char* Name;
  int Width;
  bool Nullable;
};

constexpr TColumn kColumns[] = {
    {"k", 4, false}, {"a", 4, true}, {"b", 4, false}, {"s", 2, true}, {"t", 2, false},
    {"y", 1, true},  {"z", 1, false}, {"e", 8, true}, {"f", 8, false},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));
constexpr int kTables = 4;

// The SQL type of a width.
const char* TypeName(int Width) {
  switch (Width) {
    case 1: return "BYTE";
    case 2: return "SMALLINT";
    case 8: return "BIGINT";
    default: return "INTEGER";
  }
}

int64_t WidthMinimum(int Width) {
  switch (Width) {
    case 1: return 0;
    case 2: return INT16_MIN;
    case 8: return INT64_MIN;
    default: return INT32_MIN;
  }
}

int64_t WidthMaximum(int Width) {
  switch (Width) {
    case 1: return 255;
    case 2: return INT16_MAX;
    case 8: return INT64_MAX;
    default: return INT32_MAX;
  }
}

// A relation of a statement: its alias and table.
struct TRelation {
  std::string Alias;
  int Table;
};

class TJoinClassGenerator {
 public:
  explicit TJoinClassGenerator(uint32_t Seed) : FRandom(Seed) {}

  int Pick(int N) { return std::uniform_int_distribution<int>(0, N - 1)(FRandom); }
  bool Chance(int Percent) { return Pick(100) < Percent; }

  // The four tables, each with an index or two and its rows inserted in
  // shuffled key order.
  std::vector<std::string> Tables() {
    std::vector<std::string> statements;
    for (int table = 1; table <= kTables; ++table) {
      const std::string name = "j" + std::to_string(table);
      std::string create = "CREATE TABLE " + name + " (";
      for (const TColumn& column : kColumns)
        create += std::string(column.Name) + " " + TypeName(column.Width) + (column.Nullable ? "" : " NOT NULL") + ", ";
      statements.push_back(create + "PRIMARY KEY (k))");
      const int indexes = Pick(3);
      for (int i = 0; i < indexes; ++i) {
        const TColumn& first = kColumns[1 + Pick(kColumnCount - 1)];
        statements.push_back("CREATE INDEX " + name + "x" + std::to_string(i) + " ON " + name + " (" + first.Name +
                             (Chance(40) ? ", k)" : ")"));
      }
      std::vector<int> keys(static_cast<size_t>(Pick(6) + 5));
      for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i) + 1;
      std::shuffle(keys.begin(), keys.end(), FRandom);
      for (const int key : keys) {
        std::string insert = "INSERT INTO " + name + " (";
        std::string values;
        for (int c = 0; c < kColumnCount; ++c) {
          insert += std::string(c > 0 ? ", " : "") + kColumns[c].Name;
          values += (c > 0 ? ", " : "") + (c == 0 ? std::to_string(key) : RowValue(kColumns[c]));
        }
        statements.push_back(insert + ") VALUES (" + values + ")");
      }
    }
    return statements;
  }

  TStatement Next(TClass Class) {
    FParams.clear();
    std::string text;
    switch (Class) {
      case TClass::OuterJoins:
        text = OuterJoinSelect();
        break;
      case TClass::OrTop:
        text = OrTopSelect();
        break;
      case TClass::Case:
        text = CaseSelect();
        break;
      case TClass::NullParameters:
        text = ParameterSelect();
        break;
    }
    return TStatement{text, text, {}, false, FParams};
  }

 private:
  // Join columns' values are small, so that rows meet; now and then one
  // near or at a limit of its width, and NULL where the column admits it.
  std::string RowValue(const TColumn& Column) {
    if (Column.Nullable && Chance(25)) return "NULL";
    if (Chance(85)) return std::to_string(Pick(5));
    static const char* const wide[][4] = {
        {"200", "255", "128", "254"},
        {"300", "-300", "32767", "-32767"},
        {"70000", "-70000", "2147483647", "-2147483647"},
        {"5000000000", "-5000000000", "9000000000000000000", "-4294967296"},
    };
    const int row = Column.Width == 1 ? 0 : Column.Width == 2 ? 1 : Column.Width == 4 ? 2 : 3;
    return wide[row][Pick(4)];
  }

  const TColumn& AnyColumn() { return kColumns[Pick(kColumnCount)]; }
  std::string ColumnOf(const TRelation& Relation, const TColumn& Column) {
    return Relation.Alias + "." + Column.Name;
  }
  std::string AnyColumnOf(const TRelation& Relation) { return ColumnOf(Relation, AnyColumn()); }
  const TRelation& AnyOf(const std::vector<TRelation>& Relations) {
    return Relations[static_cast<size_t>(Pick(static_cast<int>(Relations.size())))];
  }

  std::string Literal() { return Chance(90) ? std::to_string(Pick(5)) : std::to_string(Pick(3) * 100000 - 100000); }
  std::string Operator() {
    static const char* const ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    return ops[Pick(6)];
  }

  // A factor that reads one column of Relation and constants.
  std::string OneRelationFactor(const TRelation& Relation) {
    const std::string column = AnyColumnOf(Relation);
    switch (Pick(8)) {
      case 0:
        return column + (Chance(50) ? " IS NULL" : " IS NOT NULL");
      case 1: {
        const int low = Pick(4);
        return column + " BETWEEN " + std::to_string(low) + " AND " + std::to_string(low + Pick(3));
      }
      case 2:
        return column + " IN (" + Literal() + ", " + Literal() + ")";
      case 3:
        return "NOT (" + column + Operator() + Literal() + ")";
      case 4:
        return Literal() + Operator() + column;
      default:
        return column + Operator() + Literal();
    }
  }

  // A factor that reads a column of each of two relations.
  std::string TwoRelationFactor(const TRelation& Left, const TRelation& Right) {
    const std::string left = AnyColumnOf(Left);
    const std::string right = AnyColumnOf(Right);
    switch (Pick(7)) {
      case 0:
        return "(" + left + " = " + right + " OR " + left + " IS NULL)";
      case 1:
        return left + " = " + right + " OR " + left + " IS NULL AND " + right + " IS NULL";
      case 2:
        return "NOT (" + left + Operator() + right + ")";
      default:
        return left + Operator() + right;
    }
  }

  std::string ConstantFactor() {
    static const char* const constants[] = {"1 = 1", "0 = 1", "2 > 1", "1 <> 1"};
    return constants[Pick(4)];
  }

  // A factor of Relations: of one of them, of two, or of none.
  std::string Factor(const std::vector<TRelation>& Relations) {
    const int kind = Pick(10);
    if (kind == 0) return ConstantFactor();
    if (kind < 6 || Relations.size() < 2) return OneRelationFactor(AnyOf(Relations));
    const TRelation& left = AnyOf(Relations);
    const TRelation* right = &AnyOf(Relations);
    while (right->Alias == left.Alias) right = &AnyOf(Relations);
    return TwoRelationFactor(left, *right);
  }

  // The ON condition of a join of Kept (the side it keeps; any side of an
  // inner join) and Lacking (the side that may lack a row): a comparison of
  // a column of each, now and then none, and further factors that read
  // the kept side, the lacking side, both or neither.
  std::string OnCondition(const std::vector<TRelation>& Kept, const std::vector<TRelation>& Lacking,
                          bool Constants = true) {
    std::vector<std::string> factors;
    if (Chance(85)) {
      const std::string left = AnyColumnOf(AnyOf(Kept));
      const std::string right = AnyColumnOf(AnyOf(Lacking));
      factors.push_back(Chance(80) ? left + " = " + right : left + Operator() + right);
    }
    const int extras = Pick(3);
    for (int i = 0; i < extras || factors.empty(); ++i) {
      switch (Pick(Constants ? 4 : 3)) {
        case 0:
          factors.push_back(OneRelationFactor(AnyOf(Kept)));
          break;
        case 1:
          factors.push_back(OneRelationFactor(AnyOf(Lacking)));
          break;
        case 2:
          factors.push_back("(" + TwoRelationFactor(AnyOf(Kept), AnyOf(Lacking)) + ")");
          break;
        default:
          factors.push_back(ConstantFactor());
          break;
      }
    }
    if (FCaseInOn && Chance(30)) {
      std::vector<TRelation> both = Kept;
      both.insert(both.end(), Lacking.begin(), Lacking.end());
      // Where no constant factor may stand, the CASE is compared with a
      // column: one whose branches are all constants would be one.
      factors.push_back(Constants ? CaseCondition(both)
                                  : CaseExpression(both) + Operator() + AnyColumnOf(AnyOf(both)));
    }
    std::string text;
    for (size_t i = 0; i < factors.size(); ++i) text += (i > 0 ? " AND " : "") + factors[i];
    return text;
  }

  TRelation NewRelation(std::vector<TRelation>& All) {
    TRelation relation{"u" + std::to_string(All.size() + 1), 1 + Pick(kTables)};
    All.push_back(relation);
    return relation;
  }
  static std::string Named(const TRelation& Relation) {
    return "j" + std::to_string(Relation.Table) + " " + Relation.Alias;
  }

  // A FROM list of Count relations joined left to right (now and then with
  // a parenthesised join as the right operand), the joins' types drawn
  // with OuterShare per cent outer ones; All gets the relations.
  std::string From(int Count, int OuterShare, std::vector<TRelation>& All) {
    // At most one join per relation after the first (a parenthesised one
    // takes two). SQLite (3.40) drops every row of a statement with a RIGHT
    // or FULL join when an ON condition of another join holds a constant
    // false factor (taken for one of the whole statement): such statements'
    // ON conditions have none.
    std::vector<int> kinds;
    for (int i = 1; i < Count; ++i) kinds.push_back(Chance(OuterShare) ? Pick(4) : -1);
    const bool constants = std::none_of(kinds.begin(), kinds.end(), [](int Kind) { return Kind == 1 || Kind == 2; });
    size_t join = 0;
    std::vector<TRelation> left = {NewRelation(All)};
    std::string text = Named(left.front());
    while (static_cast<int>(All.size()) < Count) {
      std::vector<TRelation> right = {NewRelation(All)};
      std::string operand = Named(right.front());
      if (static_cast<int>(All.size()) < Count && Chance(25)) {
        const TRelation inner = NewRelation(All);
        const bool outer = Chance(40);
        operand = "(" + operand + (outer ? " LEFT OUTER JOIN " : " INNER JOIN ") + Named(inner) + " ON " +
                  OnCondition(right, {inner}, constants) + ")";
        right.push_back(inner);
      }
      static const char* const outers[] = {" LEFT OUTER JOIN ", " RIGHT OUTER JOIN ", " FULL OUTER JOIN ",
                                           " LEFT JOIN "};
      const int outer = kinds[join++];
      std::string condition;
      if (outer == 1) {
        condition = OnCondition(right, left, constants);
      } else {
        condition = OnCondition(left, right, constants);
      }
      text += std::string(outer < 0 ? (Chance(50) ? " INNER JOIN " : " JOIN ") : outers[outer]) + operand + " ON " +
              condition;
      left.insert(left.end(), right.begin(), right.end());
    }
    return text;
  }

  std::string SelectList(const std::vector<TRelation>& All) {
    std::string list;
    for (size_t i = 0; i < All.size(); ++i) list += (i > 0 ? ", " : "") + All[i].Alias + ".k";
    if (Chance(40)) list += ", " + AnyColumnOf(AnyOf(All));
    return list;
  }

  std::string Where(const std::vector<TRelation>& All) {
    std::string text;
    const int factors = Pick(3);
    for (int i = 0; i < factors; ++i) text += std::string(i > 0 ? " AND " : "") + Factor(All);
    return text.empty() ? text : " WHERE " + text;
  }

  std::string OuterJoinSelect() {
    std::vector<TRelation> all;
    const std::string from = From(2 + Pick(3), 75, all);
    const std::string where = Chance(50) ? Where(all) : "";
    if (Chance(20)) {
      // Groups of one relation's rows, counting and bounding the others'
      // (NULLs of a side without a row included).
      const TRelation& key = AnyOf(all);
      const TRelation& other = AnyOf(all);
      static const char* const aggregates[] = {"COUNT(", "MIN(", "MAX("};
      return "SELECT " + key.Alias + ".k, COUNT(*), " + aggregates[Pick(3)] + AnyColumnOf(other) + ") FROM " + from +
             where + " GROUP BY " + key.Alias + ".k";
    }
    return "SELECT " + std::string(Chance(15) ? "DISTINCT " : "") + SelectList(all) + " FROM " + from + where;
  }

  // A term of an OR: a factor, or two ANDed.
  std::string OrTerm(const std::vector<TRelation>& All) {
    if (Chance(25)) return "(" + Factor(All) + " AND " + Factor(All) + ")";
    return Factor(All);
  }

  std::string OrTopSelect() {
    std::vector<TRelation> all;
    const std::string from = From(2 + Pick(3), 30, all);
    std::string condition = OrTerm(all);
    const int terms = 1 + Pick(2);
    for (int i = 0; i < terms; ++i) condition += " OR " + OrTerm(all);
    if (Chance(50)) condition = "(" + condition + ")";
    return "SELECT " + SelectList(all) + " FROM " + from + " WHERE " + condition;
  }

  // A value of a THEN or ELSE: a literal or a column.
  std::string CaseValue(const std::vector<TRelation>& All) {
    return Chance(60) ? std::to_string(Pick(3)) : AnyColumnOf(AnyOf(All));
  }

  // A CASE reading several of All: searched or simple, two to four WHENs,
  // with ELSE or without.
  std::string CaseExpression(const std::vector<TRelation>& All) {
    const int whens = 2 + Pick(3);
    std::string text = "CASE";
    const bool simple = Chance(35);
    if (simple) text += " " + AnyColumnOf(AnyOf(All));
    for (int i = 0; i < whens; ++i) {
      const std::string when = simple ? (Chance(50) ? Literal() : AnyColumnOf(AnyOf(All))) : Factor(All);
      text += " WHEN " + when + " THEN " + CaseValue(All);
    }
    if (Chance(60)) text += " ELSE " + CaseValue(All);
    return text + " END";
  }

  std::string CaseCondition(const std::vector<TRelation>& All) {
    const std::string expression = CaseExpression(All);
    switch (Pick(4)) {
      case 0:
        return expression + Operator() + AnyColumnOf(AnyOf(All));
      case 1:
        return expression + (Chance(50) ? " IS NULL" : " IS NOT NULL");
      default:
        return expression + " = " + std::to_string(Pick(3));
    }
  }

  std::string CaseSelect() {
    std::vector<TRelation> all;
    FCaseInOn = true;
    const std::string from = From(2 + Pick(2), 60, all);
    FCaseInOn = false;
    std::string condition = CaseCondition(all);
    switch (Pick(5)) {
      case 0:
        condition = Factor(all) + " OR " + condition;
        break;
      case 1:
        condition = "(" + condition + " OR " + Factor(all) + ") AND " + Factor(all);
        break;
      case 2:
        condition += " AND " + Factor(all);
        break;
      default:
        break;
    }
    switch (Pick(4)) {
      case 0: {
        const TRelation& key = AnyOf(all);
        return "SELECT " + key.Alias + ".k, COUNT(*) FROM " + from + " WHERE " + condition + " GROUP BY " +
               key.Alias + ".k";
      }
      case 1:
        return "SELECT " + SelectList(all) + ", " + CaseExpression(all) + " AS v FROM " + from + Where(all);
      default:
        return "SELECT " + SelectList(all) + " FROM " + from + " WHERE " + condition;
    }
  }

  // A parameter compared with Column, declared as any number type (or
  // none) or as a text: NULL, or a value outside the column's width where
  // the declared type holds one, or now and then one inside. A text's
  // number stays inside the column's width: it takes the column's type,
  // which refuses a number it cannot hold.
  std::string Parameter(const TColumn& Column) {
    static const int16_t kTypes[] = {0, 2, 4, 16, 20, 3, 9, 1, 18};
    TParam param{"p" + std::to_string(FParams.size() + 1), kTypes[Pick(9)], 0};
    const bool text = param.Type == 1 || param.Type == 18;
    const int declared = text ? Column.Width
                              : param.Type == 2 ? 2 : param.Type == 4 ? 1 : param.Type == 16 || param.Type == 9 ? 4 : 8;
    if (Chance(45)) {
      param.Null = true;
    } else if (param.Type == 3) {
      static const double reals[] = {7.5, -0.5, 1e10, -3e9, 1e19, 2.0, 65535.5, 255.25};
      param.Real = reals[Pick(8)];
    } else {
      const int64_t low = WidthMinimum(Column.Width);
      const int64_t high = WidthMaximum(Column.Width);
      std::vector<int64_t> candidates = {0, 1, 3, -1, 256, 70000, 5000000000, -5000000000, low, high};
      if (high < INT64_MAX) candidates.push_back(high + 1);
      if (low > INT64_MIN) candidates.push_back(low - 1);
      std::vector<int64_t> held;
      for (const int64_t value : candidates)
        if (value >= WidthMinimum(declared) && value <= WidthMaximum(declared)) held.push_back(value);
      param.Value = held[static_cast<size_t>(Pick(static_cast<int>(held.size())))];
    }
    FParams.push_back(param);
    return ":" + param.Name;
  }

  std::string ParameterFactor(const TRelation& Relation) {
    const TColumn& column = AnyColumn();
    const std::string name = ColumnOf(Relation, column);
    switch (Pick(9)) {
      case 0:
        return Parameter(column) + Operator() + name;
      case 1: {
        const std::string low = Parameter(column);
        return name + " BETWEEN " + low + " AND " + (Chance(50) ? Parameter(column) : std::to_string(Pick(5)));
      }
      case 2: {
        const std::string first = Parameter(column);
        return name + " IN (" + first + ", " + (Chance(50) ? Parameter(column) : Literal()) + ")";
      }
      case 3:
        return "NOT (" + name + Operator() + Parameter(column) + ")";
      case 4: {
        const std::string first = name + Operator() + Parameter(column);
        return "(" + first + " OR " + name + Operator() + Parameter(column) + ")";
      }
      default:
        return name + Operator() + Parameter(column);
    }
  }

  std::string ParameterSelect() {
    std::vector<TRelation> all;
    const int count = Chance(60) ? 1 : 2;
    const std::string from = count == 1 ? [&] { return Named(NewRelation(all)); }() : From(2, 50, all);
    std::string condition = ParameterFactor(AnyOf(all));
    const int more = Pick(3);
    for (int i = 0; i < more; ++i)
      condition += (Chance(70) ? " AND " : " OR ") + (Chance(70) ? ParameterFactor(AnyOf(all)) : Factor(all));
    return "SELECT " + SelectList(all) + " FROM " + from + " WHERE " + condition;
  }

  std::mt19937 FRandom;
  std::vector<TParam> FParams;
  // ON conditions may hold a CASE.
  bool FCaseInOn = false;
};

uint32_t EnvNumber(const char* Name, uint32_t Default) {
  const char* text = std::getenv(Name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : Default;
}

const char* ClassName(TClass Class) {
  switch (Class) {
    case TClass::OuterJoins: return "OuterJoins";
    case TClass::OrTop: return "OrTop";
    case TClass::Case: return "Case";
    default: return "NullParameters";
  }
}

class JoinClassesDifferential : public ::testing::TestWithParam<TClass> {};

TEST_P(JoinClassesDifferential, AgreeWithSqlite) {
  const uint32_t first = EnvNumber("QVL_DIFF_SEED", 1);
  const uint32_t seeds = EnvNumber("QVL_DIFF_SEEDS", std::getenv("QVL_LONG_TESTS") != nullptr ? 100 : 3);
  constexpr int kStatements = 60;
  int statements = 0;
  int differences = 0;
  for (uint32_t seed = first; seed < first + seeds && differences < 10; ++seed) {
    TDifferentialPair pair(seed, {});
    ASSERT_TRUE(pair.Ok());
    TJoinClassGenerator generator(seed * 4 + static_cast<uint32_t>(GetParam()));
    if (!pair.Setup(generator.Tables())) return;
    for (int i = 0; i < kStatements && pair.Differences() < 3; ++i) pair.Compare(generator.Next(GetParam()));
    statements += pair.Count();
    differences += pair.Differences();
  }
  std::cout << ClassName(GetParam()) << ": " << statements << " statements over seeds " << first << " to "
            << first + seeds - 1 << ", " << differences << " differences\n";
  EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(Classes, JoinClassesDifferential,
                         ::testing::Values(TClass::OuterJoins, TClass::OrTop, TClass::Case, TClass::NullParameters),
                         [](const ::testing::TestParamInfo<TClass>& Info) { return ClassName(Info.param); });

}  // namespace
}  // namespace engine::join_differential
