// The data dictionary: loading a main and an additional file with
// inheritance, repeated fields, appended indexes and details, dangling
// lookups; the byte-exact CREATE TABLE text; broken additional files.
#include "framework/data/uQZDEClasses.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/os/File.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace {

using namespace framework;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Holds both the dictionary pair and the expected SQL text.
const String kFixtures = Utf8ToString(QVL_DD_FIXTURES_DIR);

// Binary mode keeps carriage returns, which the byte comparison depends on. A file that cannot be
// opened gives an empty string, so the comparison fails instead of the read.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream closes on return, so the file can be loaded at once. Existing content is replaced,
// which lets one test write the same name repeatedly.
void WriteBytes(const String& path, const std::string& bytes) {
  std::ofstream out(StringToUtf8(path), std::ios::binary);
  out << bytes;
}

// The defaulted comparison lets whole message lists be compared, which checks number, order, type
// and text together.
struct TMessage {
  TQZDEMessageType Type;
  String Text;
  bool operator==(const TMessage&) const = default;
};

// The fixture pair dd.xml and dd.extra.xml, loaded with a message recorder.
class Dictionary : public ::testing::Test {
 protected:
  TQZDEnvironment env{kFixtures + u"/dict/dd.xml", u"/srv/shared", u"/home/u/private"};
  std::vector<TMessage> messages;

  void SetUp() override {
    // Installed before Load because the warning about a dangling lookup is raised during loading.
    env.SetOnMessage([this](TQZDEMessageType type, const String& text) { messages.push_back({type, text}); });
    env.Load();
  }
  // Throws on an unknown name so that tests can use the reference without a null check; Google
  // Test reports the exception as a failure. The lookup ignores case: "orders" finds "ORDERS".
  TQZDEDDTable& Table(const String& name) {
    TQZDEDDTable* table = env.Structure().Find(name);
    if (table == nullptr) throw std::runtime_error("no table " + StringToUtf8(name));
    return *table;
  }
  // Keeps the list order, so comparisons pin the position of each field as well as its presence.
  std::vector<String> FieldNames(const String& table) {
    std::vector<String> names;
    for (const auto& field : Table(table).Fields()) names.push_back(field->FieldName());
    return names;
  }
};

TEST_F(Dictionary, MainFileOnlyGivesVersionAndDisplayName) {
  EXPECT_EQ(env.Structure().Version(), 7);
  EXPECT_EQ(env.Structure().DisplayName(), u"Stammdaten");
  // Fatal on a mismatch, because the loop below indexes five tables.
  ASSERT_EQ(env.Structure().Count(), 5);
  const std::vector<String> order{u"base", u"audit", u"ORDERS", u"customers", u"positions"};
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(env.Structure()[i].TableName(), order[static_cast<size_t>(i)]);
}

TEST_F(Dictionary, FirstFieldDescriptionWinsAcrossInheritanceAndFiles) {
  // Own NAME first, then base (ID; its NAME repeated), nested audit
  // (CREATED; ID repeated), the missing "nowhere" adds nothing, then the
  // additional file's new fields (its NAME repeated).
  EXPECT_EQ(FieldNames(u"orders"), (std::vector<String>{u"NAME", u"ID", u"CREATED", u"NOTE", u"CUSTOMER_ID",
                                                         u"PICTURE", u"TOTAL", u"VEHICLE"}));
  // The base table keeps its own sequence with ID first, although orders, which inherits from it,
  // starts with NAME.
  EXPECT_EQ(FieldNames(u"base"), (std::vector<String>{u"ID", u"NAME", u"CREATED"}));
  const TQZDEDDField& name = *Table(u"orders").Fields().Find(u"name");
  EXPECT_EQ(name.DataType(), u"VARCHAR");
  EXPECT_EQ(name.Length(), 40);
  // This is the text of the orders table's own NAME; the inherited and the additional descriptions
  // did not overwrite it.
  EXPECT_EQ(name.OriginalDisplayName(), u"Kunde");
  EXPECT_EQ(name.Format(), u"@");
  EXPECT_EQ(name.GridWidth(), 25);
  // The inherited ID is the base table's description, not audit's BIGINT.
  EXPECT_EQ(Table(u"orders").Fields().Find(u"ID")->DataType(), u"INTEGER");
}

TEST_F(Dictionary, AttributesAreReadAgainAndActiveKeepsItsStateWhenMissing) {
  const TQZDEDDTable& orders = Table(u"Orders");
  EXPECT_EQ(orders.TableName(), u"ORDERS");
  // Table attributes behave the opposite way to fields: the later description replaces the display
  // name, while a repeated field is ignored.
  EXPECT_EQ(orders.DisplayName(), u"Aufträge (erweitert)");
  EXPECT_TRUE(orders.Persistent());
  EXPECT_FALSE(orders.Active());
  EXPECT_FALSE(Table(u"audit").Active());
  EXPECT_TRUE(Table(u"base").Active());
  EXPECT_FALSE(Table(u"base").Persistent());
}

// Only the text "1" switches a flag on. Any other value, even "true", counts as off, so a mistyped
// notnull leaves the column nullable.
TEST_F(Dictionary, FlagsCountOnlyAsOne) {
  const TQZDEDDFieldList& fields = Table(u"orders").Fields();
  EXPECT_TRUE(fields.Find(u"NOTE")->Null()) << "notnull=\"true\" leaves the field nullable";
  EXPECT_FALSE(fields.Find(u"NAME")->Null());
  EXPECT_TRUE(fields.Find(u"CREATED")->SystemOnly());
  EXPECT_TRUE(fields.HasCustomizedFields());
  // The flag is worked out per table: a customizable field in orders does not mark the table it
  // inherits from.
  EXPECT_FALSE(Table(u"base").Fields().HasCustomizedFields());
}

TEST_F(Dictionary, PrimaryFieldsAppendAndBecomeNotNull) {
  const TQZDEDDIndex& primary = Table(u"orders").IndexDefinition().Primary();
  ASSERT_EQ(primary.Count(), 2);
  // The index keeps the spelling of its own definition, whereas the field list holds this name as
  // "ID".
  EXPECT_EQ(primary[0].FieldName(), u"id");
  EXPECT_EQ(primary[1].Direction(), aifdDescending);
  // The index name comes from the later description although the fields of both are kept.
  EXPECT_EQ(primary.IndexName(), u"pk2");
  EXPECT_TRUE(primary.Unique());
  // Being part of the key makes the field not null in orders. The tables hold separate field
  // objects, so the base table is not changed by it.
  EXPECT_FALSE(Table(u"orders").Fields().Find(u"CREATED")->Null());
  // The base table's own ID is not in a primary key.
  EXPECT_TRUE(Table(u"base").Fields().Find(u"ID")->Null());
}

TEST_F(Dictionary, IndexesAndDetailsAppend) {
  const TQZDEDDIndexList& indexes = Table(u"orders").IndexDefinition();
  // The primary key is held apart and is not counted here.
  ASSERT_EQ(indexes.Count(), 2);
  EXPECT_EQ(indexes[0].IndexName(), u"by_name");
  EXPECT_TRUE(indexes[0].Unique());
  // Fields are joined in index order with a comma, and only a descending one gets a keyword;
  // ascending is left unsaid.
  EXPECT_EQ(indexes[0].GetCreateText(), u"\"name\" DESC, \"id\"");
  EXPECT_EQ(indexes[1].GetDisplayName(), u"by_total");
  // Comparing addresses shows that Find returns the list's own object, not a copy, and ignores
  // case.
  EXPECT_EQ(indexes.Find(u"BY_TOTAL"), &indexes[1]);

  const TQZDEDDTableDetailList& details = Table(u"orders").Details();
  ASSERT_EQ(details.Count(), 2);
  EXPECT_EQ(details[0].Cardinality(), qzdecN);
  EXPECT_EQ(details[1].Cardinality(), qzdec1);
  // Resolved after the additional file described "positions".
  EXPECT_EQ(details[0].DetailTable(), &Table(u"positions"));
  // A table counts as a detail when another table lists it. Orders has details of its own but is
  // listed by none, so it is not one.
  EXPECT_TRUE(Table(u"positions").IsDetail());
  EXPECT_TRUE(Table(u"customers").IsDetail());
  EXPECT_FALSE(Table(u"orders").IsDetail());
}

// A repeated link name is ignored, unlike indexes and details, which are appended. The extension
// includes its dot.
TEST_F(Dictionary, FileLinksKeepTheirFirstDescription) {
  const TQZDEDDFileLinkList& links = Table(u"orders").FileLinks();
  ASSERT_EQ(links.Count(), 2);
  EXPECT_EQ(links[0].LinkName(), u"SCAN");
  EXPECT_EQ(links[0].Extension(), u".pdf");
  EXPECT_EQ(links[1].LinkName(), u"PHOTO");
  EXPECT_EQ(links.Find(u"photo"), &links[1]);
}

TEST_F(Dictionary, LookupsResolveAndADanglingOneWarnsOnce) {
  const TQZDEDDLookUpLink* lookup = Table(u"orders").Fields().Find(u"customer_id")->LookUp();
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->LookUpTable(), &Table(u"customers"));
  EXPECT_EQ(lookup->FieldName(), u"ID");
  EXPECT_EQ(lookup->ReferenceAction(), ddmtSetNull);
  // The field still has a lookup object when the target is missing; only its table is null. Code
  // that follows a lookup has to test both pointers.
  EXPECT_EQ(Table(u"orders").Fields().Find(u"VEHICLE")->LookUp()->LookUpTable(), nullptr);
  // Comparing the full list proves that loading raised this one message and nothing else.
  EXPECT_EQ(messages, (std::vector<TMessage>{
                          {ddmtWarning, u"Verknüpfung nicht gefunden Ziel: vehicles.ID Quelle: ORDERS.VEHICLE"}}));
}

TEST_F(Dictionary, ApplicationDataComesFromTheMainFileOnly) {
  EXPECT_EQ(env.AppName(), u"Fuhrpark");
  EXPECT_EQ(env.Company(), u"Muster & Söhne");
  EXPECT_EQ(env.BitMapFile(), u"logo.bmp");
  const TQZDEDDPolicyList& policies = env.Structure().Policies();
  ASSERT_EQ(policies.Count(), 2);
  EXPECT_EQ(policies[0].ID(), u"EDIT_ORDERS");
  EXPECT_EQ(policies[0].DisplayName(), u"Aufträge bearbeiten");
  // Policies are found without regard to case, while ID returns the spelling of the file.
  EXPECT_EQ(policies.Find(u"admin"), &policies[1]);
}

TEST_F(Dictionary, LoadingAgainStartsFromAClearDictionary) {
  // Drops the warning of the first load, so the count at the end covers the second load alone.
  messages.clear();
  env.Load();
  EXPECT_EQ(env.Structure().Count(), 5);
  EXPECT_EQ(env.Structure().Policies().Count(), 2);
  // Still eight: without clearing, appended parts such as index fields and details would pile up
  // with each load.
  EXPECT_EQ(Table(u"orders").Fields().Count(), 8);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Dictionary, CreateTableTextIsByteExact) {
  // The macro is joined with the literal at compile time, so it must itself be a string literal.
  // The expected file has to keep its carriage returns unchanged.
  const std::string expected = ReadBytes(QVL_DD_FIXTURES_DIR "/orders_create.sql");
  EXPECT_EQ(StringToUtf8(Table(u"orders").GetCreateTableText()), expected);
}

TEST_F(Dictionary, CreateTextWithoutPrimaryKeyAndWithEmptyDefault) {
  // The two spaces before the parenthesis surround the table options, which are empty here.
  // Without a primary key the text ends after the field list.
  EXPECT_EQ(Table(u"customers").GetCreateTableText(), u"CREATE TABLE \"customers\"  (\r\n\"ID\" INTEGER \r\n)\r\n");
  // An empty default is still a default and is written as two quotes; a field without one, like
  // NOTE below, holds no value at all.
  EXPECT_EQ(Table(u"positions").Fields()[0].GetCreateText(), u"\"ORDER_ID\" INTEGER  DEFAULT '' ");
  EXPECT_FALSE(Table(u"orders").Fields().Find(u"NOTE")->DefaultValue().has_value());
}

TEST_F(Dictionary, DisplayNamesAndCustomNames) {
  TQZDEDDFieldList& fields = Table(u"orders").Fields();
  TQZDEDDField& name = *fields.Find(u"NAME");
  EXPECT_EQ(name.GetDisplayName(), u"Kunde");
  // The custom name takes precedence until it is cleared, and the dictionary's name remains
  // underneath.
  name.SetCustomName(u"Auftraggeber");
  EXPECT_EQ(name.DisplayName(), u"Auftraggeber");
  fields.ClearCustomFields();
  EXPECT_EQ(name.DisplayName(), u"Kunde");
  // Not customizable: the custom name is not used.
  fields.Find(u"NOTE")->SetCustomName(u"Bemerkung");
  EXPECT_EQ(fields.Find(u"NOTE")->DisplayName(), u"(NOTE)");
  EXPECT_EQ(name.GetLinkText(), u"ORDERS.NAME");
  EXPECT_TRUE(name.CanUIDisplay());
  // PICTURE is refused for display and so is the system field CREATED.
  EXPECT_FALSE(fields.Find(u"PICTURE")->CanUIDisplay());
  EXPECT_FALSE(fields.Find(u"CREATED")->CanUIDisplay());
}

// Index 1 is "audit". The tables behind it move up by one, so "positions" goes from 4 to 3, and
// lookups by name have to follow that shift.
TEST_F(Dictionary, DeletingATableRemovesItsName) {
  env.Structure().Delete(1);
  EXPECT_EQ(env.Structure().Find(u"AUDIT"), nullptr);
  EXPECT_EQ(env.Structure().Count(), 4);
  EXPECT_EQ(env.Structure().Find(u"Base"), &env.Structure()[0]);
  EXPECT_EQ(env.Structure().Find(u"positions"), &env.Structure()[3]);
}

TEST(DictionaryTimeStamp, AutoTimeStampAppendsASystemField) {
  TQZDEnvironment env(kFixtures + u"/dict/dd.xml", u"/s", u"/p");
  env.SetOnMessage([](TQZDEMessageType, const String&) {});
  // Has to be set before Load, which appends the field while it builds the tables. The shared
  // fixture has already loaded by the time a test body runs, hence the separate environment.
  env.Structure().SetAutoTimeStamp(true);
  env.Load();
  const TQZDEDDFieldList& fields = env.Structure().Find(u"customers")->Fields();
  // Customers has the single field ID in the file, so the added one is at index 1.
  ASSERT_EQ(fields.Count(), 2);
  EXPECT_EQ(fields[1].FieldName(), u"TIMESTAMP");
  EXPECT_EQ(fields[1].DataType(), u"TIMESTAMP");
  EXPECT_TRUE(fields[1].SystemOnly());
  EXPECT_TRUE(fields[1].Null());
}

// A derived environment's table class and quoting reach the loaded tables.
class TUpperEnvironment : public TQZDEnvironment {
 public:
  using TQZDEnvironment::TQZDEnvironment;
  class TTable : public TQZDEDDTable {
   public:
    using TQZDEDDTable::TQZDEDDTable;
    // The text lands between the table name and the opening parenthesis of the CREATE TABLE text.
    String GetTableOptions() const override { return u"LEVEL 6"; }
  };
  // Load creates its tables through this method, so an override decides their class. The table
  // gets its structure as parent and its name first; Add then takes ownership and returns the
  // reference that stays valid inside the structure.
  TQZDEDDTable& NewTable(StringView aTableName) override {
    auto table = std::make_unique<TTable>(&Structure());
    table->SetTableName(aTableName);
    return Structure().Add(std::move(table));
  }
  // Applies to tables and fields alike, so "customers" comes out as "CUSTOMERS".
  String QuoteObject(StringView aString) override { return u"\"" + platform::rtl::UpperCase(aString) + u"\""; }
};

TEST(DictionaryEnvironmentClass, NewTableAndQuoteObjectAreTheEnvironments) {
  TUpperEnvironment env(kFixtures + u"/dict/dd.xml", u"/s", u"/p");
  env.SetOnMessage([](TQZDEMessageType, const String&) {});
  env.Load();
  EXPECT_EQ(env.Structure().Find(u"customers")->GetCreateTableText(),
            u"CREATE TABLE \"CUSTOMERS\" LEVEL 6 (\r\n\"ID\" INTEGER \r\n)\r\n");
}

// Dictionary files written into a fresh folder.
class DictionaryFiles : public ::testing::Test {
 protected:
  // Ends with a delimiter, so file names are appended directly. Each test has its own folder and
  // sees no files of another.
  String dir = platform::os::CreateUniqueTempDir(u"dd");
  // Runs even after a failed assertion, so the folder does not stay behind.
  void TearDown() override { platform::os::DeleteTree(dir); }
  void Write(const String& name, const std::string& text) { WriteBytes(dir + name, text); }
  // The attributes follow the tag name directly and therefore have to start with a space, as in "
  // version=\"1\"". The table text is inserted as it is, so callers escape it themselves.
  static std::string Tables(const std::string& tables, const std::string& attrs = "") {
    return "<environment><tables" + attrs + ">" + tables + "</tables></environment>";
  }
};

// Only the dictionary's own exception is turned into text; any other type escapes and fails the
// test.
String LoadError(TQZDEnvironment& env) {
  try {
    env.Load();
  } catch (const EQZDEError& e) {
    return e.Message();
  }
  return u"<no error>";
}

TEST_F(DictionaryFiles, AdditionalFilesLoadInNameOrder) {
  Write(u"dd.xml", Tables("<table tablename=\"t\"/>", " version=\"1\""));
  // The b file is written before the a file so that creation order cannot pass for name order.
  // Loading a first makes its display name win, because a repeated field is ignored.
  Write(u"dd.b.xml", Tables("<table tablename=\"t\"><fields><field fieldname=\"f\" displayname=\"b\"/></fields></table>"));
  Write(u"dd.a.xml", Tables("<table tablename=\"t\"><fields><field fieldname=\"f\" displayname=\"a\"/></fields></table>"));
  // This file and the next have near-miss names and are not XML, so picking up either would make
  // Load fail.
  Write(u"dd.a.txt", "not a dictionary");
  Write(u"ddx.a.xml", "not a dictionary");
  TQZDEnvironment env(dir + u"dd.xml", u"/s", u"/p");
  env.Load();
  EXPECT_EQ(env.Structure().Find(u"T")->Fields().Find(u"F")->OriginalDisplayName(), u"a");
}

TEST_F(DictionaryFiles, IllFormedAdditionalFileNamesItAndKeepsEarlierTables) {
  Write(u"dd.xml", Tables("<table tablename=\"main\"/>", " version=\"1\""));
  Write(u"dd.a.xml", Tables("<table tablename=\"first\"/>"));
  // The table element is never closed. The file fails as a whole, so "broken" does not appear,
  // while the tables read before it remain.
  Write(u"dd.b.xml", "<environment><tables><table tablename=\"broken\"></tables>");
  TQZDEnvironment env(dir + u"dd.xml", u"/s", u"/p");
  EXPECT_EQ(LoadError(env), u"Die DD-Modell Informationen konnten nicht aus: \"" + dir + u"dd.b.xml\" geladen werden.");
  EXPECT_NE(env.Structure().Find(u"main"), nullptr);
  EXPECT_NE(env.Structure().Find(u"first"), nullptr);
  EXPECT_EQ(env.Structure().Find(u"broken"), nullptr);
}

TEST_F(DictionaryFiles, MainFileErrorsNameTheMainFile) {
  // The missing case has to come first: its empty text writes nothing, and the later rows leave a
  // dd.xml in the shared folder.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"missing", ""},
      {"ill-formed", "<environment>"},
      {"no version", Tables("<table tablename=\"t\"/>")},
      {"version not a number", Tables("", " version=\"sieben\"")},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) Write(u"dd.xml", c.text);
    TQZDEnvironment env(dir + u"dd.xml", u"/s", u"/p");
    // The message is the same for each cause and names only the file, so the case name is added to
    // tell failures apart.
    EXPECT_EQ(LoadError(env), u"Die DD-Modell Informationen konnten nicht aus: \"" + dir + u"dd.xml\" geladen werden.")
        << c.name;
  }
}

TEST_F(DictionaryFiles, InheritedNamesWithQuotesSelectOnlyThatTable) {
  // The names contain a double quote, then both kinds of quote. The third inherited name is shaped
  // like a path expression that would select "other" if it were pasted into a query unquoted.
  Write(u"dd.xml", Tables("<table tablename='a\"b'><fields><field fieldname=\"q1\"/></fields></table>"
                          "<table tablename=\"a'b&quot;c\"><fields><field fieldname=\"q2\"/></fields></table>"
                          "<table tablename=\"other\"><fields><field fieldname=\"secret\"/></fields></table>"
                          "<table tablename=\"t\"><fields>"
                          "<inherited tablename='a\"b'/><inherited tablename=\"a'b&quot;c\"/>"
                          "<inherited tablename='x\"]|//table[@tablename=\"other'/>"
                          "</fields></table>",
                          " version=\"1\""));
  TQZDEnvironment env(dir + u"dd.xml", u"/s", u"/p");
  env.Load();
  const TQZDEDDFieldList& fields = env.Structure().Find(u"t")->Fields();
  // Two fields mean that the third name matched no table and "secret" was not inherited.
  ASSERT_EQ(fields.Count(), 2);
  EXPECT_EQ(fields[0].FieldName(), u"Q1");
  EXPECT_EQ(fields[1].FieldName(), u"Q2");
}

}  // namespace
