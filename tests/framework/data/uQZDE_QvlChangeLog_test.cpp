// Change-log lines for data sets opened through the environment and the
// captions of customizable fields from _custfields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/client/components/QvlDataSetTable.h"
#include "platform/rtl/String.h"
#include "tests/framework/data/EnvironmentTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace {
namespace uqzde_qvlchangelog_test {

using namespace framework;
using namespace framework::environment_test;
using engine::components::TQvlTable;
using platform::rtl::String;

// The fixture fills the tables while the database is still closed and then opens it, so each test
// starts with one customer, one line item and one counter row. A test opens tables through Env,
// calls LogPost or LogDelete, and finally asks ChangeLines what reached the log on disk.
// ChangeLines destroys Env, so it has to be the last step of a test that uses the environment.
class ChangeLogTest : public TEnvironmentTest {
 protected:
  void SetUp() override {
    TEnvironmentTest::SetUp();
    Exec(u"INSERT INTO [kunden] ([id],[name]) VALUES (5,'Anna')");
    Exec(u"INSERT INTO [positionen] ([kunde],[pos],[text]) VALUES (5,2,'Schrauben')");
    Exec(u"INSERT INTO [_num] ([table],[field],[nextnum]) VALUES ('kunden','id',3)");
    ASSERT_EQ(OpenDataBase(), 0);
  }

  // The texts of the log's lines that begin with "Tabelle: ", after the
  // environment (and with it the logger) is gone.
  std::vector<String> ChangeLines() {
    // Env is null after these two lines, so a test can call this once and can't touch the
    // environment afterwards.
    Env->CloseDataBase();
    Env.reset();
    std::vector<String> out;
    const std::filesystem::path dir(platform::rtl::StringToUtf8(Location + u"/log"));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // Binary mode keeps the "\r\n" pairs as they are in the file; the splitting below searches
      // for exactly that pair.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const String all = platform::rtl::Utf8ToString(text.str());
      size_t from = 0;
      // Only text that ends in "\r\n" counts as a line, and a rest without it is dropped. For
      // "a\r\nb\r\n" the loop finds 1, goes on from 3, finds 4 and stops after searching from 6.
      for (size_t at; (at = all.find(u"\r\n", from)) != String::npos; from = at + 2) {
        const String line = all.substr(from, at - from);
        // The message is what follows the last tab, and a line without a tab is taken whole.
        const size_t tab = line.rfind(u'\t');
        const String message = tab == String::npos ? line : line.substr(tab + 1);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (message.rfind(u"Tabelle: ", 0) == 0) out.push_back(message);
      }
    }
    // The order in which directory_iterator returns files is unspecified, so the order of the
    // result is fixed only within one file.
    return out;
  }
};

TEST_F(ChangeLogTest, LinesOnlyForDataSetsWithASavedReference) {
  TQvlTable positionen;
  Env->OpenTable(positionen, u"positionen", true);
  positionen.First();
  Env->LogPost(positionen);

  TQvlTable unsaved;
  // With false as the last argument the table opens without a saved reference, so the two log
  // calls below must add nothing to the four expected lines.
  Env->OpenTable(unsaved, u"kunden", false);
  unsaved.First();
  Env->LogPost(unsaved);
  Env->LogDelete(unsaved);

  TQvlTable kunden;
  Env->OpenTable(kunden, u"kunden", true);
  kunden.First();
  Env->LogDelete(kunden);

  // A table without primary key names only the table when posting.
  TQvlTable num;
  Env->OpenTable(num, u"_num", true);
  Env->LogPost(num);
  Env->LogDelete(num);

  // The lines come in the order of the calls. The key values are those of the current row, here
  // the seeded line item 5/2 and customer 5.
  EXPECT_EQ(ChangeLines(), (std::vector<String>{u"Tabelle: positionen Änderung: kunde=5, pos=2",
                                                u"Tabelle: kunden Löschen: id=5", u"Tabelle: _num",
                                                u"Tabelle: _num Löschen: "}));
}

TEST_F(ChangeLogTest, ClosedDataSetsAreForgotten) {
  TQvlTable positionen;
  Env->OpenTable(positionen, u"positionen", true);
  Env->CloseDataSet(positionen);
  Env->LogPost(positionen);
  EXPECT_TRUE(ChangeLines().empty());
}

// --------------------------------------------------------- custom names

TEST_F(ChangeLogTest, CustomNamesOnlyForCustomizableFields) {
  Exec(u"INSERT INTO [_custfields] ([tablename],[fieldname],[caption]) VALUES ('kunden','NAME','Firma')");
  // Unlike the name field, ort keeps the dictionary's caption although it has a row here.
  Exec(u"INSERT INTO [_custfields] ([tablename],[fieldname],[caption]) VALUES ('kunden','ort','Stadt')");
  Exec(u"INSERT INTO [_custfields] ([tablename],[fieldname],[caption]) VALUES ('kunden','fehlt','Nichts')");
  Exec(u"INSERT INTO [_custfields] ([tablename],[fieldname],[caption]) VALUES ('positionen','text','Anders')");
  Env->LoadCustomNames();

  // This reference is used again after the second LoadCustomNames, so loading must change the
  // names in place and not rebuild the field list.
  const TQZDEDDFieldList& fields = Env->Structure().Find(u"kunden")->Fields();
  EXPECT_EQ(fields.Find(u"name")->DisplayName(), u"Firma");
  EXPECT_EQ(fields.Find(u"ort")->DisplayName(), u"Ort");
  EXPECT_EQ(fields.Find(u"ort")->CustomName(), u"");
  EXPECT_EQ(Env->Structure().Find(u"positionen")->Fields().Find(u"text")->DisplayName(), u"Text");

  // Loading again starts from the dictionary's names.
  Exec(u"DELETE FROM [_custfields]");
  Env->LoadCustomNames();
  EXPECT_EQ(fields.Find(u"name")->DisplayName(), u"Name");
}

TEST_F(ChangeLogTest, ADatabaseWithoutCustomNamesKeepsTheDictionarys) {
  // The name set by hand must be gone at the end, which shows that names are reset even when there
  // is no table to read.
  Env->Structure().Find(u"kunden")->Fields().Find(u"name")->SetCustomName(u"Alt");
  Env->CloseDataBase();
  Exec(u"DROP TABLE \"_CUSTFIELDS\"");
  ASSERT_EQ(OpenDataBase(), 0);
  EXPECT_EQ(test_support::MessageOf([&] { Env->LoadCustomNames(); }), u"<no exception>");
  EXPECT_EQ(Env->Structure().Find(u"kunden")->Fields().Find(u"name")->DisplayName(), u"Name");
}

}  // namespace uqzde_qvlchangelog_test
}  // namespace
