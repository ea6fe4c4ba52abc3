// Clean-up of dangling references: the statements of details and lookups,
// counting in test mode, deleting and setting NULL in change mode, the
// order of referencing tables and the failures.
#include <gtest/gtest.h>

#include <string_view>

#include "platform/rtl/String.h"
#include "tests/framework/data/EnvironmentTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace uqzde_qvlcleanup_test {

using namespace framework;
using namespace framework::environment_test;
using platform::rtl::String;
using test_support::MessageOf;

// Every table here serves one case. The second detail of kunden names archiv, which isn't defined,
// and the lookup from kunden to laender sets NULL. The lookup in positionen deletes, with its
// action written "Delete" to show that case doesn't matter. The lookup in notizen has no action,
// and doppelt refers to kunden through two fields. Both the order of the tables and the order of
// the two details show up in the expected messages, so moving an entry changes the tests.
constexpr std::string_view kCleanUpDictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<environment>
  <tables version="1">
    <table tablename="laender" displayname="Länder" persistent="1">
      <fields><field fieldname="code" type="varchar" length="3" notnull="1"/></fields>
      <indexes><primary><field fieldname="code"/></primary></indexes>
    </table>
    <table tablename="kunden" displayname="Kunden" persistent="1">
      <fields>
        <field fieldname="id" type="integer" notnull="1"/>
        <field fieldname="land" displayname="Land" type="varchar" length="3">
          <lookup tablename="laender" fieldname="code" referenceaction="setnull"/>
        </field>
      </fields>
      <indexes><primary><field fieldname="id"/></primary></indexes>
      <details>
        <detail tablename="positionen" masterfield="id" detailfield="kunde"/>
        <detail tablename="archiv" masterfield="id" detailfield="kunde"/>
      </details>
    </table>
    <table tablename="positionen" displayname="Positionen" persistent="1">
      <fields>
        <field fieldname="kunde" displayname="Kunde" type="integer">
          <lookup tablename="kunden" fieldname="id" referenceaction="Delete"/>
        </field>
        <field fieldname="pos" type="integer"/>
      </fields>
    </table>
    <table tablename="notizen" displayname="Notizen" persistent="1">
      <fields>
        <field fieldname="kunde" type="integer"><lookup tablename="kunden" fieldname="id"/></field>
      </fields>
    </table>
    <table tablename="doppelt" displayname="Doppelt" persistent="1">
      <fields>
        <field fieldname="kunde1" type="integer"><lookup tablename="kunden" fieldname="id" referenceaction="delete"/></field>
        <field fieldname="kunde2" type="integer"><lookup tablename="kunden" fieldname="id" referenceaction="delete"/></field>
      </fields>
    </table>
  </tables>
</environment>
)";

// The fixture builds a database from the dictionary above, with known dangling references, and
// collects the messages the clean-up sends. TEnvironmentScope stands before TEnvironmentBench
// because bases are constructed in that order and the bench's constructor already needs
// Scratch.Dir.
class CleanUpTest : public ::testing::Test, protected TEnvironmentScope, public TEnvironmentBench {
 protected:
  CleanUpTest() : TEnvironmentBench(Scratch.Dir) {}

  void SetUp() override {
    // The order matters: the dictionary file must exist before Load reads it, and the database is
    // created from the loaded structure.
    WriteFile(u"dd/dd.xml", kCleanUpDictionary);
    Env->Load();
    CreateDataBase(true);
    // Dangling are the country XX of customer 2, both positionen rows and one notizen row with
    // customer 9, and one field in each row of doppelt (9 and 8). Customers 3 and 4 and the third
    // kind of positionen row hold empty or NULL references, which must not be taken for dangling
    // ones.
    for (const char16_t* sql : {
             u"INSERT INTO [laender] ([code]) VALUES ('DE')",
             u"INSERT INTO [laender] ([code]) VALUES ('AT')",
             u"INSERT INTO [kunden] ([id],[land]) VALUES (1,'DE')",
             u"INSERT INTO [kunden] ([id],[land]) VALUES (2,'XX')",
             u"INSERT INTO [kunden] ([id],[land]) VALUES (3,'')",
             u"INSERT INTO [kunden] ([id]) VALUES (4)",
             u"INSERT INTO [positionen] ([kunde],[pos]) VALUES (1,1)",
             u"INSERT INTO [positionen] ([kunde],[pos]) VALUES (2,1)",
             u"INSERT INTO [positionen] ([kunde],[pos]) VALUES (9,1)",
             u"INSERT INTO [positionen] ([kunde],[pos]) VALUES (9,2)",
             u"INSERT INTO [positionen] ([pos]) VALUES (3)",
             u"INSERT INTO [notizen] ([kunde]) VALUES (9)",
             u"INSERT INTO [notizen] ([kunde]) VALUES (1)",
             u"INSERT INTO [doppelt] ([kunde1],[kunde2]) VALUES (9,1)",
             u"INSERT INTO [doppelt] ([kunde1],[kunde2]) VALUES (1,8)",
         }) {
      Exec(sql);
    }
    ASSERT_EQ(OpenDataBase(), 0);
    // Messages from loading and opening are dropped, so that Texts returns only what the clean-up
    // reports.
    Messages.clear();
  }

  // The result of Find is dereferenced without a check, so the name must be in the dictionary.
  TQZDEDDTable& Table(StringView aName) { return *Env->Structure().Find(aName); }

  std::vector<String> Texts() const {
    std::vector<String> out;
    for (const TEnvironmentMessage& m : Messages) {
      // The type is checked here for every message, so a test that compares texts also proves that
      // they came as warnings.
      EXPECT_EQ(m.Type, ddmtWarning);
      out.push_back(m.Text);
    }
    return out;
  }
  int32_t Rows(StringView aTable, StringView aWhere = u"") { return Env->GetCount(aTable, aWhere); }
};

// ------------------------------------------------------------ statements

TEST_F(CleanUpTest, StatementsOfDetailsAndLookups) {
  // Details keep the order of the XML: 0 is positionen and 1 is archiv.
  const TQZDEDDTableDetail& detail = Table(u"kunden").Details()[0];
  // True asks for the statement that changes data, false for the one that counts. Both carry the
  // same condition, so the count tells how many rows the change would hit. The two blanks after
  // NOT IN belong to the compared text.
  EXPECT_EQ(detail.GetCleanUpSql(true),
            u"DELETE FROM \"POSITIONEN\" WHERE (\"KUNDE\" IS NOT NULL) AND \"KUNDE\" NOT IN  (SELECT \"ID\" FROM "
            u"\"KUNDEN\")");
  EXPECT_EQ(detail.GetCleanUpSql(false),
            u"SELECT Count(*) AS COUNT FROM \"POSITIONEN\" WHERE (\"KUNDE\" IS NOT NULL) AND \"KUNDE\" NOT IN  "
            u"(SELECT \"ID\" FROM \"KUNDEN\")");
  // Without its table a detail has no statement.
  EXPECT_EQ(Table(u"kunden").Details()[1].GetCleanUpSql(true), u"");

  const TQZDEDDLookUpLink& setNull = *Table(u"kunden").Fields().Find(u"land")->LookUp();
  // Setting NULL adds a second condition that leaves out empty texts. Without it customer 3, whose
  // country is '', would be counted and changed as well.
  const String setNullClause =
      u"WHERE (\"LAND\" IS NOT NULL) AND \"LAND\" NOT IN  (SELECT \"CODE\" FROM \"LAENDER\") AND (\"LAND\" IS NOT "
      u"NULL)AND(\"LAND\"<>'')";
  EXPECT_EQ(setNull.GetReferenceClause(), setNullClause);
  EXPECT_EQ(setNull.GetCleanUpSql(true), u"UPDATE \"KUNDEN\" SET \"LAND\" = NULL " + setNullClause);
  EXPECT_EQ(setNull.GetCleanUpSql(false), u"SELECT Count(*) AS COUNT FROM \"KUNDEN\" " + setNullClause);

  const TQZDEDDLookUpLink& remove = *Table(u"positionen").Fields().Find(u"kunde")->LookUp();
  const String clause = u"WHERE (\"KUNDE\" IS NOT NULL) AND \"KUNDE\" NOT IN  (SELECT \"ID\" FROM \"KUNDEN\")";
  EXPECT_EQ(remove.GetReferenceClause(), clause);
  EXPECT_EQ(remove.GetCleanUpSql(true), u"DELETE FROM \"POSITIONEN\" " + clause);

  // A lookup without an action can still be counted, although it has no statement that changes
  // anything.
  const TQZDEDDLookUpLink& none = *Table(u"notizen").Fields().Find(u"kunde")->LookUp();
  EXPECT_EQ(none.GetCleanUpSql(true), u"");
  EXPECT_EQ(none.GetCleanUpSql(false), u"SELECT Count(*) AS COUNT FROM \"NOTIZEN\" " + clause);
}

// ------------------------------------------------------------ both modes

const String kArchiv = u"Detail: archiv von kunden (Kunden) nicht im DD gefunden, wird übersprungen.";

TEST_F(CleanUpTest, TestModeCountsAndChangesNothing) {
  std::vector<int32_t> progress;
  // The callback ignores its argument and asks the environment for the percentage at the moment of
  // the call.
  Env->SetOnProgress([&](void*) { progress.push_back(Env->ProgressPercent()); });

  Env->Structure().CleanUpReferences(false);

  // Five tables give steps of 100 / 5 = 20. The values show the share finished before each table
  // starts, so 100 doesn't appear.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 20, 40, 60, 80}));
  // Within kunden the details come before the table's own lookups. The two positionen rows are
  // reported twice, once by the detail of kunden and once by their own lookup, because nothing is
  // deleted between the two counts. The row of notizen with customer 9 brings no message, since
  // its lookup has no action. A field without a display name appears as its own name in an extra
  // pair of parentheses.
  EXPECT_EQ(Texts(),
            (std::vector<String>{
                u"Test: 2 Element(e) aus Detail: positionen (Positionen) löschen, da kunde in kunden (Kunden) "
                u"unreferenziert ist.",
                u"Test: " + kArchiv,
                u"Test: 1 Element(e) in kunden (Kunden) auf NULL Setzen, da LAND (Land) in laender (Länder) "
                u"unreferenziert ist.",
                u"Test: 2 Element(e) aus positionen (Positionen) löschen, da KUNDE (Kunde) in kunden (Kunden) "
                u"unreferenziert ist.",
                u"Test: 1 Element(e) aus doppelt (Doppelt) löschen, da KUNDE1 ((KUNDE1)) in kunden (Kunden) "
                u"unreferenziert ist.",
                u"Test: 1 Element(e) aus doppelt (Doppelt) löschen, da KUNDE2 ((KUNDE2)) in kunden (Kunden) "
                u"unreferenziert ist.",
            }));
  EXPECT_EQ(Rows(u"[positionen]"), 5);
  // Only customer 4, inserted without a country, is NULL; customer 2 still has XX.
  EXPECT_EQ(Rows(u"[kunden]", u"WHERE [land] IS NULL"), 1);
  EXPECT_EQ(Rows(u"[doppelt]"), 2);
}

TEST_F(CleanUpTest, ChangeModeDeletesAndSetsNullThenFindsNothingMore) {
  Env->Structure().CleanUpReferences(true);

  // The detail step of kunden already removed what the lookup of
  // positionen would find: a count of 0 is not reported.
  EXPECT_EQ(Texts(),
            (std::vector<String>{
                u"Ausführen: 2 Element(e) aus Detail: positionen (Positionen) löschen, da kunde in kunden (Kunden) "
                u"unreferenziert ist.",
                u"Ausführen: " + kArchiv,
                u"Ausführen: 1 Element(e) in kunden (Kunden) auf NULL Setzen, da LAND (Land) in laender (Länder) "
                u"unreferenziert ist.",
                u"Ausführen: 1 Element(e) aus doppelt (Doppelt) löschen, da KUNDE1 ((KUNDE1)) in kunden (Kunden) "
                u"unreferenziert ist.",
                u"Ausführen: 1 Element(e) aus doppelt (Doppelt) löschen, da KUNDE2 ((KUNDE2)) in kunden (Kunden) "
                u"unreferenziert ist.",
            }));
  // Of five rows the two with customer 9 are gone. Customers 1 and 2 and the row with a NULL
  // customer stay.
  EXPECT_EQ(Rows(u"[positionen]"), 3);
  EXPECT_EQ(Rows(u"[positionen]", u"WHERE [kunde]=9"), 0);
  EXPECT_EQ(Rows(u"[kunden]", u"WHERE [id]=2 AND [land] IS NULL"), 1);
  EXPECT_EQ(Rows(u"[kunden]", u"WHERE [land]=''"), 1);  // the empty text stays
  EXPECT_EQ(Rows(u"[notizen]"), 2);                      // no action: never changed
  // The rows go one by one: the lookup of kunde1 removes (9,1), then that of kunde2 removes (1,8).
  // That is why each message counts 1.
  EXPECT_EQ(Rows(u"[doppelt]"), 0);

  // A second run finds no more rows to change. The note on archiv comes again because it depends
  // on the dictionary and not on the data.
  Messages.clear();
  Env->Structure().CleanUpReferences(true);
  EXPECT_EQ(Texts(), (std::vector<String>{u"Ausführen: " + kArchiv}));
}

TEST_F(CleanUpTest, TablesThatLookUpATableGoFirstOncePerField) {
  // With true as the second argument the tables that look kunden up are cleaned before kunden
  // itself.
  Table(u"kunden").CleanUpReferences(false, true);
  const std::vector<String> texts = Texts();
  // The size is asserted first because the checks below index up to 7.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_NE(texts[0].find(u"aus positionen (Positionen) löschen"), String::npos);
  // doppelt looks kunden up through two fields and is cleaned twice.
  for (size_t i : {1u, 3u}) EXPECT_NE(texts[i].find(u"KUNDE1"), String::npos) << i;
  for (size_t i : {2u, 4u}) EXPECT_NE(texts[i].find(u"KUNDE2"), String::npos) << i;
  // Only now does kunden itself follow, in its usual order of details and then lookups.
  EXPECT_NE(texts[5].find(u"aus Detail: positionen"), String::npos);
  EXPECT_EQ(texts[6], u"Test: " + kArchiv);
  EXPECT_NE(texts[7].find(u"auf NULL Setzen"), String::npos);
}

// ---------------------------------------------------------------- failure

TEST_F(CleanUpTest, AnUnresolvedLookupStopsTheCleanUp) {
  std::string xml(kCleanUpDictionary);
  // This text fits only the lookup of notizen, because the other lookups carry a referenceaction
  // before the closing "/>".
  const std::string plain = R"(<lookup tablename="kunden" fieldname="id"/>)";
  xml.replace(xml.find(plain), plain.size(), R"(<lookup tablename="fehlt" fieldname="id"/>)");
  WriteFile(u"dd/dd.xml", xml);
  Env->Load();
  Messages.clear();

  // The link is fetched after the second Load, so it belongs to the structure with the unknown
  // table.
  const TQZDEDDLookUpLink& lookup = *Table(u"notizen").Fields().Find(u"kunde")->LookUp();
  const String unresolved = u"Lookup konnte nicht aufgeläst werden: notizen.KUNDE";
  EXPECT_EQ(MessageOf([&] { lookup.GetReferenceClause(); }), unresolved);
  EXPECT_EQ(MessageOf([&] { lookup.GetCleanUpSql(false); }), unresolved);
  EXPECT_EQ(lookup.GetCleanUpSql(true), u"");  // no action: no statement, no clause

  // Test mode needs the count statement and with it the clause, so it raises. Change mode asks
  // this lookup for its changing statement, gets none and therefore never has to resolve the
  // table.
  EXPECT_EQ(MessageOf([&] { Env->Structure().CleanUpReferences(false); }), unresolved);
  EXPECT_EQ(MessageOf([&] { Env->Structure().CleanUpReferences(true); }), u"<no exception>");
}

}  // namespace uqzde_qvlcleanup_test
}  // namespace
