// INSERT, UPDATE and DELETE nodes on a real table: the implicit column list,
// parameters typed by their column, assignment into the written record,
// the sub-query slots of UPDATE and the source query of INSERT.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sql/pl/QvlSqlVariable.h"
#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/sql/tree/TreeBuilder.h"
#include "tests/engine/sql/tree/TreeTableFixture.h"

namespace engine::tree_test {
namespace {
namespace statement_data {

using platform::rtl::Utf8ToString;

// Parses INSERT, UPDATE and DELETE statements and checks their nodes, in part by writing real
// records to the fixture's table T. The table tests prepare the node first; then the accessor
// opens a record with Append or Edit, ExecuteAssignment fills it, Post stores it, and the columns
// are read back. The node tests at the end pass no catalog and look only at the tree and its text.
template <class T>
std::unique_ptr<T> ParseAs(const std::string& Text, TQvlCatalog* Catalog) {
  TSqlParser parser;
  parser.SetStatementText(Utf8ToString(Text));
  auto command = parser.ParseFirstStatement(Catalog);
  // T may also be a base class such as TQvlSqlCommand, in which case any statement derived from it
  // is accepted. On a mismatch command still owns the node and frees it.
  auto* node = dynamic_cast<T*>(command.get());
  if (!node) return nullptr;
  command.release();
  return std::unique_ptr<T>(node);
}

class TParameterBinder : public TQvlSyntaxNodeVisitor {
 public:
  explicit TParameterBinder(TQvlSqlVariableList& Variables) : FVariables(Variables) {}
  bool PerformOperation(TQvlSyntaxNode& Node) override {
    // All factors share the one list, which is why a test can later look up a parameter there and
    // see the type that preparation gave it.
    if (auto* factor = dynamic_cast<TQvlSimpleFactor*>(&Node)) factor->SetVariables(&FVariables);
    return true;
  }

 private:
  TQvlSqlVariableList& FVariables;
};

class SqlStatementOnTable : public TreeTableTest {
 protected:
  template <class T>
  std::unique_ptr<T> Prepared(const std::string& Text) {
    auto node = ParseAs<T>(Text, &S.Catalog());
    if (!node) return nullptr;
    // Optimising comes before binding, so the visitor walks the tree in its final shape and
    // reaches the factors that will be prepared.
    node->Optimize();
    TParameterBinder binder(Variables);
    node->TraverseDepthFirst(binder);
    node->PreparePhase1(Context.get(), {TQvlPrepareOption::tpoCaseInsensitive}, nullptr);
    node->PreparePhase2(Context.get(), {}, nullptr);
    return node;
  }

  // Column Name of the current row; nullopt for NULL.
  std::optional<int64_t> IntAt(const String& Name) {
    // Builds and prepares a new column expression on each call, and reads the record the accessor
    // stands on. Callers must position it first, for example with First after a Post.
    auto e = Col(Name);
    e->Prepare(Context.get(), {}, nullptr);
    TQvlDataValue v;
    e->Calculate(v);
    if (e->DataType()->IsNull(v)) return std::nullopt;
    return e->DataType()->GetInteger(v);
  }

  TQvlSqlVariableList Variables;
};

TEST_F(SqlStatementOnTable, InsertWithoutColumnListFillsTheFirstColumns) {
  auto insert = Prepared<TQvlSqlInsertCommand>("INSERT INTO T VALUES (1, 2)");
  ASSERT_NE(insert, nullptr);
  // The number of values limits the implicit list: two values against five columns give A and B.
  ASSERT_EQ(insert->ColumnCount(), 2);
  EXPECT_EQ(insert->GetColumnName(0), u"A");
  EXPECT_EQ(insert->GetColumnName(1), u"B");
  EXPECT_TRUE(insert->IsPrepared());

  // The new record must be open before the assignment writes to it, and nothing is stored until
  // Post.
  ASSERT_EQ(Accessor().Append(), 0);
  insert->ExecuteAssignment();
  ASSERT_EQ(Accessor().Post(), 0) << S.LastError();
  First();
  EXPECT_EQ(IntAt(u"A"), 1);
  EXPECT_EQ(IntAt(u"B"), 2);
  auto c = Col(u"C");
  c->Prepare(Context.get(), {}, nullptr);
  TQvlDataValue v;
  c->Calculate(v);
  EXPECT_TRUE(c->DataType()->IsNull(v));  // left to its default
}

TEST_F(SqlStatementOnTable, InsertWithMoreValuesThanColumnsAssignsAsManyAsColumns) {
  auto insert =
      Prepared<TQvlSqlInsertCommand>("INSERT INTO T VALUES (1, 2, 'x', NULL, 1.5, 99, 100)");
  ASSERT_NE(insert, nullptr);
  // Here the table is the limit: seven values against five columns give five, and 99 and 100 are
  // left over without an error.
  EXPECT_EQ(insert->ColumnCount(), 5);
  EXPECT_EQ(insert->ValueCount(), 7);
  ASSERT_EQ(Accessor().Append(), 0);
  insert->ExecuteAssignment();
  ASSERT_EQ(Accessor().Post(), 0) << S.LastError();
  First();
  EXPECT_EQ(IntAt(u"A"), 1);
  EXPECT_EQ(IntAt(u"B"), 2);
}

TEST_F(SqlStatementOnTable, InsertParameterTakesItsColumnsType) {
  // The column list reverses the table's order, so the types show that values are paired with the
  // list: :p goes with C and :q with A.
  auto insert = Prepared<TQvlSqlInsertCommand>("INSERT INTO T (C, A) VALUES (:p, :q)");
  ASSERT_NE(insert, nullptr);
  // The variable is found by its name without the colon.
  TQvlSqlVariable* p = Variables.FindVariable(u"p");
  TQvlSqlVariable* q = Variables.FindVariable(u"q");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(p->DataType(), nullptr);
  EXPECT_EQ(p->DataType()->ColumnType(), kQvlTypeWideString);
  ASSERT_NE(q->DataType(), nullptr);
  EXPECT_EQ(q->DataType()->ColumnType(), kQvlTypeLongInt);
}

TEST_F(SqlStatementOnTable, UpdateReadsTheRecordBeforeAssigning) {
  Append({1, 2, std::nullopt, std::nullopt, std::nullopt});
  Append({5, 3, std::nullopt, std::nullopt, std::nullopt});
  auto update = Prepared<TQvlSqlUpdateCommand>("UPDATE T SET A = A + 1, B = A * 10 WHERE B = 2");
  ASSERT_NE(update, nullptr);
  ASSERT_NE(update->SearchCondition(), nullptr);
  EXPECT_TRUE(update->IsPrepared());
  for (int16_t r = Accessor().First(); r == 0; r = Accessor().Next()) {
    // The condition is checked on the stored row before Edit opens it. Only the first row has B =
    // 2; the second is skipped and must come out unchanged.
    if (!update->SearchCondition()->Evaluate()) continue;
    ASSERT_EQ(Accessor().Edit(), 0) << S.LastError();
    // For the row (1, 2), A becomes 1 + 1 = 2, and B is then computed as 2 * 10 = 20, not from the
    // old A as 10.
    update->ExecuteAssignment();
    ASSERT_EQ(Accessor().Post(), 0) << S.LastError();
  }
  First();
  EXPECT_EQ(IntAt(u"A"), 2);
  // Assignments run in column order: B sees the new A.
  EXPECT_EQ(IntAt(u"B"), 20);
  ASSERT_EQ(Accessor().Next(), 0);
  EXPECT_EQ(IntAt(u"A"), 5);
  EXPECT_EQ(IntAt(u"B"), 3);
}

TEST_F(SqlStatementOnTable, UpdateFindsOuterReferencesInItsTable) {
  auto update = Prepared<TQvlSqlUpdateCommand>("UPDATE T SET A = 1");
  ASSERT_NE(update, nullptr);
  std::unique_ptr<TQvlSqlVariable> variable;
  // The lower-case b finds column B, the second field. No sub-query is needed for the lookup
  // itself.
  EXPECT_TRUE(update->CheckForOuterReference(nullptr, u"b", variable));
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(update->OuterReferenceCount(), 1);
  EXPECT_EQ(update->GetOuterReference(0)->FieldNo(), 2);
  // An unknown column adds no reference. The variable still holds the result of the earlier call,
  // so only the return value and the count are checked.
  EXPECT_FALSE(update->CheckForOuterReference(nullptr, u"Z", variable));
  EXPECT_EQ(update->OuterReferenceCount(), 1);
}

TEST_F(SqlStatementOnTable, DeleteWithoutWhereKeepsNoCondition) {
  auto del = Prepared<TQvlSqlDeleteCommand>("DELETE FROM T");
  ASSERT_NE(del, nullptr);
  // Without WHERE the pointer is null, so code that runs over the rows has to test it before
  // calling Evaluate.
  EXPECT_EQ(del->SearchCondition(), nullptr);
  EXPECT_TRUE(del->IsPrepared());
  EXPECT_EQ(del->Context(), Context.get());
  EXPECT_EQ(del->GetSqlText(), u"DELETE FROM T");
}

TEST(SqlStatementNodes, UpdateSubQuerySlots) {
  auto update =
      ParseAs<TQvlSqlUpdateCommand>("UPDATE t SET a = (SELECT x FROM u), b = 2", nullptr);
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->ColumnCount(), 2);
  EXPECT_TRUE(update->HasSubQueries());
  ASSERT_NE(update->GetSubQuery(0), nullptr);
  // A column's new value is either a sub-query or an expression; while the slot holds the one, the
  // other reads as null.
  EXPECT_EQ(update->GetExpression(0), nullptr);
  // Execution takes the sub-query and puts a value in its place.
  std::unique_ptr<TQvlSqlQuery> taken = update->ReplaceSubquery(0, nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(update->HasSubQueries());
  // Passing null above left the slot without a value, so an expression has to be filled in before
  // the text is complete again.
  update->ReplaceExpression(0, Int(7));
  EXPECT_EQ(update->GetSqlText(), u"UPDATE t SET [a] = 7, [b] = 2");
}

TEST(SqlStatementNodes, InsertSourceQueryBecomesATable) {
  auto insert = ParseAs<TQvlSqlInsertCommand>(
      "INSERT INTO t (a) SELECT x FROM u WHERE x > 1", nullptr);
  ASSERT_NE(insert, nullptr);
  // The target table comes first, followed by the tables of the source query.
  EXPECT_EQ(insert->GetTableList(), u"\"t\",\"u\"");
  // The old source query is handed back to the caller, still intact, while the node now reads from
  // the named table.
  std::unique_ptr<TQvlSqlQuery> previous = insert->ReplaceSourceQuery(u"tmp1");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->GetSqlText(), u"SELECT [x] FROM u WHERE [x] > 1");
  EXPECT_EQ(insert->GetSqlText(), u"INSERT INTO t (a)  TABLE tmp1");
  EXPECT_EQ(insert->GetTableList(), u"\"t\",\"tmp1\"");
  // The new source needs its parent set as well, or it could not be traced back to the INSERT.
  EXPECT_EQ(insert->SourceQuery()->ParentCommand(), insert.get());
}

TEST(SqlStatementNodes, DataDefinitionTexts) {
  struct TCase {
    const char* Statement;
    const char16_t* Text;
  };
  // These commands give a fixed short text and not their full SQL, so the text can't be parsed
  // again; DROP does not even name the kind of object.
  const TCase cases[] = {
      {"CREATE TABLE t (a INTEGER)", u"CREATE TABLE..."},
      {"ALTER TABLE t DROP a", u"ALTER TABLE..."},
      {"CREATE INDEX i ON t (a)", u"CREATE INDEX..."},
      {"CREATE FULLTEXTINDEX f ON t (a) DICTIONARY d", u"CREATE FULLTEXT INDEX..."},
      {"UPDATE INDEX t.*", u"UPDATE INDEX..."},
      {"DROP TABLE t", u"DROP..."},
  };
  for (const TCase& c : cases) {
    auto command = ParseAs<TQvlSqlCommand>(c.Statement, nullptr);
    ASSERT_NE(command, nullptr) << c.Statement;
    command->Optimize();  // nothing to rewrite
    EXPECT_EQ(command->GetSqlText(), c.Text) << c.Statement;
  }
}

}  // namespace statement_data
}  // namespace
}  // namespace engine::tree_test
