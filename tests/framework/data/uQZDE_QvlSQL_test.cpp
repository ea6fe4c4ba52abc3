// SQL on the data environment: quoting, positional parameters, single
// values, lists and counts, tables and queries under the user's rights with
// the dictionary's labels, the UPDATE builder and statements on a component.
#include <gtest/gtest.h>

#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlQuery.h"
#include "platform/data/Fields.h"
#include "platform/os/Path.h"
#include "tests/framework/data/EnvironmentTestSupport.h"

namespace {
namespace uqzde_qvlsql_test {

using namespace framework;
using namespace framework::environment_test;
using engine::components::TQvlQuery;
using engine::components::TQvlTable;
using platform::rtl::String;
using platform::rtl::StringToUtf8;

// Only exceptions of type E are caught. Any other type passes through and fails the test, so a
// comparison of the message also checks the class of the exception.
template <typename E>
String MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

TEST(EnvironmentQuoting, QuoteObjectAndQuotedList) {
  // The path leads nowhere on purpose: quoting needs neither a loaded dictionary nor an open
  // database.
  TQZDEnvironment_QVL env(u"/nirgends/dd.xml", u"", u"");
  EXPECT_EQ(env.QuoteObject(u"Kunden_Liste"), u"\"KUNDEN_LISTE\"");
  // An embedded double quote is doubled, so the name cannot end early.
  EXPECT_EQ(env.QuoteObject(u"a\"b"), u"\"A\"\"B\"");
  // Each inner quote is doubled, so the whole input remains a single name and the OR never becomes
  // part of the statement.
  EXPECT_EQ(env.QuoteObject(u"x\" OR \"y"), u"\"X\"\" OR \"\"Y\"");
  TStringList list;
  // An empty pair of parentheses would not be valid after IN. (NULL) is, and it matches no row.
  EXPECT_EQ(TQZDEnvironment_QVL::QuotedList(list, false), u"(NULL)");
  EXPECT_EQ(TQZDEnvironment_QVL::QuotedList(list, true), u"(NULL)");
  list.Add(u"a");
  list.Add(u"O'Brien");
  EXPECT_EQ(TQZDEnvironment_QVL::QuotedList(list, false), u"('a','O''Brien')");
  // With true the entries are joined as they are, so the caller must supply text that is already
  // fit for SQL.
  EXPECT_EQ(TQZDEnvironment_QVL::QuotedList(list, true), u"(a,O'Brien)");
}

// A database with customers 1 (Berlin), 2 and 3 (Hamburg) and the logon of
// an administrator.
class EnvironmentSql : public TEnvironmentTest {
 protected:
  // The customers are inserted before the database is opened; the tests rely on these three rows
  // and on their ids.
  void SetUp() override {
    TEnvironmentTest::SetUp();
    Exec(u"INSERT INTO [kunden] ([id],[name],[ort],[umsatz]) VALUES (1,'Anna','Berlin',10.5)");
    Exec(u"INSERT INTO [kunden] ([id],[name],[ort],[umsatz]) VALUES (2,'Bert','Hamburg',20)");
    Exec(u"INSERT INTO [kunden] ([id],[name],[ort],[umsatz]) VALUES (3,'Cora','Hamburg',30)");
    ASSERT_EQ(OpenDataBase(), 0);
  }
};

TEST_F(EnvironmentSql, ExecSqlWithoutParametersLeavesColonsAlone) {
  // No values are passed, so :P1 inside the literal must stay plain text and not be treated as a
  // parameter. The result is the number of changed rows.
  EXPECT_EQ(Env->ExecSQL(u"UPDATE [kunden] SET [intern]='a:b :P1' WHERE [id]=1"), 1);
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [intern] FROM [kunden] WHERE [id]=1", u""), u"a:b :P1");
}

TEST_F(EnvironmentSql, ParametersBindOnlyTheNamesPresent) {
  // P2 does not occur: the second value is skipped, the third goes to P3.
  EXPECT_EQ(Env->ExecSQL(u"UPDATE [kunden] SET [intern]=:P3 WHERE [ort]=:P1", {u"Hamburg", u"nie", u"x"}), 2);
  TStringList values;
  // Reading back confirms the binding: customers 2 and 3 are in Hamburg and both now hold "x", the
  // third value. The column is chosen by name, although it isn't the first one in the result.
  Env->GetValues(u"SELECT [id],[intern] FROM [kunden] WHERE [id]>=:P1 ORDER BY [id]", {int32_t(2)}, u"intern", values);
  EXPECT_EQ(values.Text(), u"x\r\nx\r\n");
}

TEST_F(EnvironmentSql, ScalarsListsAndCounts) {
  EXPECT_EQ(Env->GetScalar(u"SELECT [name] FROM [kunden] WHERE [id]=2", u"").AsString(), u"Bert");
  EXPECT_EQ(Env->GetScalar(u"SELECT [id],[name] FROM [kunden] WHERE [id]=:P1", {int32_t(3)}, u"name").AsString(),
            u"Cora");
  // A query without rows is no error; the value is simply null.
  EXPECT_TRUE(Env->GetScalar(u"SELECT [name] FROM [kunden] WHERE [id]=99", u"").IsNull());
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [name] FROM [kunden] WHERE [id]=99", u""), u"");
  EXPECT_EQ(Env->GetValues(u"SELECT [id],[name] FROM [kunden] ORDER BY [id]", u"name"),
            (std::vector<String>{u"Anna", u"Bert", u"Cora"}));
  EXPECT_EQ(Env->GetValues(u"SELECT [id],[name] FROM [kunden] WHERE [ort]=:P1 ORDER BY [id]", {u"Hamburg"}, u"name"),
            (std::vector<String>{u"Bert", u"Cora"}));
  TStringList list;
  // The old entry must be gone afterwards, because GetValues replaces the content of the list even
  // when no row is found.
  list.Add(u"vorher");
  Env->GetValues(u"SELECT [name] FROM [kunden] WHERE [id]=99", u"name", list);
  EXPECT_EQ(list.Count(), 0u);

  EXPECT_EQ(Env->GetCount(u"[kunden]", u""), 3);
  // The second argument is a whole clause including the word WHERE, and it can hold parameters of
  // its own.
  EXPECT_EQ(Env->GetCount(u"[kunden]", u"WHERE [ort]=:P1", {u"Hamburg"}), 2);
  EXPECT_EQ(Env->GetCount(u"[positionen]", u""), 0);
  // A failing count raises and doesn't return 0, so a missing table can't be mistaken for an empty
  // one.
  EXPECT_ANY_THROW(Env->GetCount(u"[gibtsnicht]", u""));
}

TEST_F(EnvironmentSql, OpenQueryFillsOnlyQueryComponents) {
  TQvlQuery query;
  Env->OpenQuery(u"SELECT * FROM [kunden] WHERE [id]=:P1", &query, true, {int32_t(2)});
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.DatabaseName(), RW->DatabaseName());
  EXPECT_EQ(query.FieldByName(u"name").AsString(), u"Bert");
  // The component is still open from the first statement; OpenQuery must be able to replace the
  // statement of an active query.
  Env->OpenQuery(u"SELECT COUNT(*) AS N FROM [kunden]", &query, false);
  EXPECT_EQ(query.FieldByName(u"N").AsString(), u"3");

  TQvlTable table;
  // A table component can't hold a statement. It is left closed without an exception, so callers
  // have to look at Active.
  Env->OpenQuery(u"SELECT * FROM [kunden]", &table, true);
  EXPECT_FALSE(table.Active());
}

// Calculated result columns read by the query components the environment
// makes and frees, and by a query it fills.
TEST_F(EnvironmentSql, CalculatedColumnsOfQueriesItRuns) {
  // The row with id 2 gives 2 * 10 + 1 = 21.
  EXPECT_EQ(Env->GetScalar(u"SELECT [id] * 10 + 1 FROM [kunden] WHERE [id]=2", u"").AsString(), u"21");
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT UPPER([name]) FROM [kunden] WHERE [id]=:P1", {int32_t(3)}, u""), u"CORA");
  // ORDER BY 1 sorts by the first result column, which here is the calculated one.
  EXPECT_EQ(Env->GetValues(u"SELECT [name] + '/' + [ort] AS x FROM [kunden] WHERE [id] > 1 ORDER BY 1", u"x"),
            (std::vector<String>{u"Bert/Hamburg", u"Cora/Hamburg"}));
  TQvlQuery query;
  Env->OpenQuery(u"SELECT [id] + 100 AS n FROM [kunden] ORDER BY 1 DESC", &query, true);
  std::vector<String> values;
  // Ids 3, 2 and 1 plus 100, in descending order, give 103, 102 and 101.
  for (query.First(); !query.Eof(); query.Next()) values.push_back(query.FieldByName(u"n").AsString());
  EXPECT_EQ(values, (std::vector<String>{u"103", u"102", u"101"}));
}

TEST_F(EnvironmentSql, UpdateSqlBindsTheKeyFirst) {
  // Fields and values are matched by position, so the two lists must have the same length. The
  // result is the number of changed rows.
  EXPECT_EQ(Env->UpdateSQL(u"kunden", u"id", int32_t(2), {u"name", u"ort"}, {u"Berta", u"Köln"}), 1);
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [name] FROM [kunden] WHERE [ort]='Köln'", u""), u"Berta");
  // Two fields with one value are refused with an exception.
  EXPECT_EQ(MessageOf<platform::rtl::ENotSupportedException>(
                [&] { Env->UpdateSQL(u"kunden", u"id", int32_t(2), {u"name", u"ort"}, {u"Berta"}); }),
            u"Felder und Werte stimmen nicht überein.");
}

// Names are quoted whole: a bracket or a double quote inside a name stays
// part of it and never ends the name to start a clause of its own.
TEST_F(EnvironmentSql, NamesAreQuotedWhole) {
  // The name holds both a closing bracket and a double quote, so it would break out of either way
  // of quoting unless it is escaped.
  const String table = u"Sonder]\"[Tab";
  Exec(u"CREATE TABLE " + Env->QuoteObject(table) + u" LEVEL 6 ([id] INTEGER, [name] VARCHAR(10), [ort] VARCHAR(10))");
  Exec(u"INSERT INTO " + Env->QuoteObject(table) + u" ([id],[ort]) VALUES (1,'Berg')");
  EXPECT_EQ(Env->UpdateSQL(table, u"id", int32_t(1), {u"name"}, {u"eins"}), 1);
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [name] FROM " + Env->QuoteObject(table), u""), u"eins");
  // The column that wasn't named in the update must keep its value.
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [ort] FROM " + Env->QuoteObject(table), u""), u"Berg");

  // A field name that would close its bracket and set a second column.
  EXPECT_ANY_THROW(Env->UpdateSQL(u"kunden", u"id", int32_t(2), {u"ort]=:P2, [name"}, {u"X"}));
  // Pasted between brackets unchanged, a name such as "ort]=:P2, [name" would read as [ort]=:P2,
  // [name] and set both columns. Quoted whole, it is one column that doesn't exist, so the
  // statement fails.
  EXPECT_ANY_THROW(Env->UpdateSQL(u"kunden", u"id", int32_t(2), {u"ort[=:P2, [name"}, {u"X"}));
  // Row 2 must be untouched after both attempts.
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [name] FROM [kunden] WHERE [id]=2", u""), u"Bert");
  EXPECT_EQ(Env->GetScalarAsString(u"SELECT [ort] FROM [kunden] WHERE [id]=2", u""), u"Hamburg");
}

TEST_F(EnvironmentSql, ExecuteOnReportsErrorAndStatement) {
  // Messages from opening the database are removed so that the counts below cover only ExecuteOn.
  Messages.clear();
  EXPECT_EQ(Env->ExecuteOn(u"DELETE FROM [kunden] WHERE [id]=1", *RW), 1);
  EXPECT_TRUE(Messages.empty());
  // A failure is returned as -1, which can't be confused with 0 changed rows. The error text is
  // reported first and the statement second.
  EXPECT_EQ(Env->ExecuteOn(u"DELETE FROM [gibtsnicht]", *RW), -1);
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Messages[0].Type, ddmtError);
  EXPECT_FALSE(Messages[0].Text.empty());
  EXPECT_EQ(Messages[1].Type, ddmtSql);
  EXPECT_EQ(Messages[1].Text, u"SQL: DELETE FROM [gibtsnicht]");

  // Without a message handler the error report raises.
  Env->SetOnMessage(nullptr);
  EXPECT_ANY_THROW(Env->ExecuteOn(u"DELETE FROM [gibtsnicht]", *RW));
}

TEST_F(EnvironmentSql, OpenTableLabelsFieldsAndKeepsReferences) {
  TQvlTable table;
  // The name is written with a capital although the dictionary has kunden, so the lookup must
  // ignore case.
  Env->OpenTable(table, u"Kunden", true);
  ASSERT_TRUE(table.Active());
  EXPECT_EQ(table.DatabaseName(), RW->DatabaseName());
  EXPECT_FALSE(table.ReadOnly());
  EXPECT_EQ(table.FieldByName(u"name").DisplayLabel(), u"Name");
  EXPECT_EQ(table.FieldByName(u"name").DisplayWidth(), 30);
  EXPECT_EQ(table.FieldByName(u"ort").DefaultExpression(), u"Berlin");
  EXPECT_FALSE(table.FieldByName(u"intern").Visible());
  // DisplayFormat belongs to the float field and not to the general field class, hence the cast;
  // the assertion below keeps a failed cast from being dereferenced.
  auto* umsatz = dynamic_cast<platform::data::TFloatField*>(&table.FieldByName(u"umsatz"));
  ASSERT_NE(umsatz, nullptr);
  EXPECT_EQ(umsatz->DisplayFormat(), u"0.00");
  // The two references work in opposite directions, from the component to its dictionary table and
  // from a table name to the open component.
  EXPECT_EQ(Env->GetDDReference(&table), Env->Structure().Find(u"kunden"));
  EXPECT_EQ(Env->GetTableReference(u"KUNDEN"), &table);

  // Closing through the environment removes both references. Otherwise the name would go on
  // pointing to a component that is closed or already destroyed.
  Env->CloseDataSet(table);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(Env->GetDDReference(&table), nullptr);
  EXPECT_EQ(Env->GetTableReference(u"kunden"), nullptr);

  // Without a saved reference nothing is registered.
  Env->OpenTable(table, u"kunden", false);
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(Env->GetDDReference(&table), nullptr);
  table.Close();
}

TEST_F(EnvironmentSql, OpenTableOfANameOutsideTheDictionaryRaises) {
  // The table exists in the database but not in the dictionary, so it is the dictionary that
  // decides whether OpenTable accepts a name.
  Exec(u"CREATE TABLE fremd (a INTEGER)");
  TQvlTable table;
  EXPECT_EQ(MessageOf<EQZDEError>([&] { Env->OpenTable(table, u"fremd", true); }),
            u"Tabelle \"fremd\" nicht im DD gefunden.");
  EXPECT_FALSE(table.Active());
}

TEST_F(EnvironmentSql, RightsDecideHowTablesOpen) {
  // Users and rights are added while the database is closed, and the logon below then takes place
  // under them.
  Env->CloseDataBase();
  AddUser(u"Chef", TQZDEnvironment_QVL::SHA1Encrypt(u"boss"), true);
  AddUser(u"Anna", TQZDEnvironment_QVL::SHA1Encrypt(u"geheim"));
  // Right 1 opens a table read-only; right 2 keeps it closed.
  AddRight(u"anna", u"kunden", 1);
  AddRight(u"anna", u"positionen", 2);
  ASSERT_EQ(OpenDataBase(u"anna", u"geheim", alStandard), 0);

  TQvlTable table;
  Env->OpenTable(table, u"kunden", true);
  ASSERT_TRUE(table.Active());
  EXPECT_TRUE(table.ReadOnly());
  Env->CloseDataSet(table);

  Env->OpenTable(table, u"positionen", true);
  // A denied table raises nothing and only stays inactive, so a caller must check Active before
  // using it.
  EXPECT_FALSE(table.Active());

  TQvlQuery query;
  Env->OpenQueryAsTable(query, u"positionen", u"", u"", true, true);
  EXPECT_FALSE(query.Active());
  // Extra clauses address the main table as TAB. Of the two customers in Hamburg, the descending
  // order puts 3 (Cora) first.
  Env->OpenQueryAsTable(query, u"kunden", u"WHERE TAB.[ort]=:P1", {u"Hamburg"}, u"ORDER BY TAB.[id] DESC", true,
                        true);
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.FieldByName(u"name").AsString(), u"Cora");
  EXPECT_EQ(query.FieldByName(u"name").DisplayLabel(), u"Name");
  EXPECT_EQ(Env->GetTableReference(u"kunden"), &query);
}

TEST_F(EnvironmentSql, QueryAsTableJoiningAnotherTableHasOnlyTheTablesColumns) {
  Exec(u"INSERT INTO [positionen] ([kunde],[pos],[text]) VALUES (2,1,'Lampe')");
  Exec(u"INSERT INTO [positionen] ([kunde],[pos],[text]) VALUES (3,1,'Tisch')");
  Exec(u"INSERT INTO [positionen] ([kunde],[pos],[text]) VALUES (1,7,'Lampe')");
  TQvlQuery query;
  // The clause begins with a comma and thus extends the FROM list by a second table before its own
  // WHERE starts.
  Env->OpenQueryAsTable(query, u"kunden", u", [positionen] P WHERE P.[kunde]=TAB.[id] AND P.[text]=:P1",
                        {u"Lampe"}, u"ORDER BY TAB.[id]", true, true);
  ASSERT_TRUE(query.Active());
  std::vector<std::string> fields;
  for (int32_t i = 0; i < query.Fields().Count(); ++i) 
    fields.push_back(StringToUtf8(platform::rtl::UpperCase(query.Fields()[i].FieldName())));
  // Only the five columns of kunden may appear, although positionen takes part in the join.
  EXPECT_EQ(fields, (std::vector<std::string>{"ID", "NAME", "ORT", "UMSATZ", "INTERN"}));
  std::vector<std::string> names;
  // The loop needs no First, since a freshly opened query stands on its first row. "Lampe" occurs
  // for customers 2 and 1, and sorting by id gives Anna before Bert.
  for (; !query.Eof(); query.Next()) names.push_back(StringToUtf8(query.FieldByName(u"name").AsString()));
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Bert"}));
  EXPECT_EQ(query.FieldByName(u"name").DisplayLabel(), u"Name");
}

TEST_F(EnvironmentSql, ARejectedLogonOpensNoTable) {
  Env->CloseDataBase();
  AddUser(u"Chef", TQZDEnvironment_QVL::SHA1Encrypt(u"boss"), true);
  // The wrong password gives result 1 and not an exception, so the code can go on and try to open
  // tables.
  ASSERT_EQ(OpenDataBase(u"chef", u"falsch", alStandard), 1);
  TQvlTable table;
  Env->OpenTable(table, u"kunden", true);
  EXPECT_FALSE(table.Active());
  TQvlQuery query;
  Env->OpenQueryAsTable(query, u"kunden", u"", u"", true, true);
  EXPECT_FALSE(query.Active());
}

TEST_F(EnvironmentSql, QueryAsTableOfAnUnknownNameOpensUnlabelled) {
  Exec(u"CREATE TABLE fremd (a INTEGER)");
  Exec(u"INSERT INTO fremd (a) VALUES (7)");
  TQvlQuery query;
  // OpenTable raises for such a name, but the query opens. It has no dictionary entry to take
  // labels from, yet it is still registered under its table name.
  Env->OpenQueryAsTable(query, u"fremd", u"", u"", true, true);
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.FieldByName(u"a").AsString(), u"7");
  EXPECT_EQ(Env->GetDDReference(&query), nullptr);
  EXPECT_EQ(Env->GetTableReference(u"fremd"), &query);
}

TEST_F(EnvironmentSql, TryToPostAllPostsPendingEdits) {
  TQvlTable table;
  Env->OpenTable(table, u"kunden", true);
  ASSERT_TRUE(table.Active());
  table.First();
  // The table is left in edit state without a Post, so the change reaches the database only if
  // TryToPostAll posts it.
  table.Edit();
  table.FieldByName(u"intern").SetAsString(u"gebucht");
  Env->TryToPostAll();
  EXPECT_EQ(table.State(), platform::data::TDataSetState::dsBrowse);
  EXPECT_EQ(Env->GetCount(u"[kunden]", u"WHERE [intern]='gebucht'"), 1);
  // Refreshing must leave the open table open.
  Env->RefreshDataBase();
  EXPECT_TRUE(table.Active());
}

}  // namespace uqzde_qvlsql_test
}  // namespace

namespace {
namespace uqzde_qvlsql_temp_test {

using namespace framework;
using namespace framework::environment_test;
using engine::components::TQvlTable;

using EnvironmentTempTable = TEnvironmentTest;

TEST_F(EnvironmentTempTable, ATableOutsideTheDatabaseLivesInTheTemporaryOne) {
  ASSERT_EQ(OpenDataBase(), 0);
  // The path is saved now because it is needed after CloseDataBase, when the folder should no
  // longer exist.
  const String tempLocation = Temp->Location();
  {
    // The inner block destroys the table component before the database is closed.
    TQvlTable table;
    Env->OpenTable(table, u"merkliste", true);
    ASSERT_TRUE(table.Active());
    // The dictionary's table merkliste is opened on the temporary database and not on the main
    // one, and exclusively.
    EXPECT_EQ(table.DatabaseName(), Temp->DatabaseName());
    EXPECT_TRUE(table.Exclusive());
    EXPECT_EQ(table.FieldByName(u"notiz").DisplayLabel(), u"Notiz");
    table.AppendRecord({int32_t(1), String(u"Milch")});
    EXPECT_EQ(table.RecordCount(), 1);

    // Closing through the environment deletes the table again.
    Env->CloseDataSet(table);
    EXPECT_FALSE(table.Exists());
  }
  Env->CloseDataBase();
  // Closing the database also removes the folder of the temporary one.
  EXPECT_FALSE(platform::os::DirectoryExists(tempLocation));
}

}  // namespace uqzde_qvlsql_temp_test
}  // namespace
