// The host's parameter text both ways, the selection as an SQL value list
// and the interface-level check with its update question.
#include <gtest/gtest.h>

#include "addons/accident_report/uTXAddOnInterface.h"
#include "tests/addons/accident_report/ReportTestSupport.h"

namespace {
namespace addon_interface_test {

using brenvard::TTXAddOnInterface;
using platform::rtl::String;

// Tests the text that carries the host's parameters as name=value lines, one per field.
// SetAsString reads it, AsString writes it back in a fixed order, and CurrentSelectionAsString
// turns the selected identifiers into a list for an SQL statement. CheckAddOnLevel then decides
// from the level read whether the host is recent enough, asking about an update when it is not.
// Empty fields are left out of the written text, but the level is written even when it is 0.
TEST(TTXAddOnInterfaceTest, AFreshObjectWritesOnlyItsLevel) {
  const TTXAddOnInterface addOn;
  EXPECT_EQ(addOn.AsString(), u"addonlevel=0\r\n");
  EXPECT_EQ(addOn.CurrentSelectionAsString(), u"");
}

TEST(TTXAddOnInterfaceTest, TheTextFillsEveryFieldWhateverTheCaseOfItsNames) {
  TTXAddOnInterface addOn;
  // The names come in mixed case, the password contains the separator, and the selection mixes a
  // quoted item, a comma and a blank.
  addOn.SetAsString(
      u"AppConfigFile=/opt/app/app.xml\r\nADDONCONFIGFILE=/opt/app/brenvard.xml\r\nAddOnLevel=3\r\n"
      u"Table=T45000\r\nCurrentDataBase=Schule\r\nCurrentUserName=Anna\r\nCurrentPassword=a=b=c\r\n"
      u"CurrentSelectedGuid={G1}\r\nCurrentSelection=\"{A,1}\",{B} {C}\r\n");
  EXPECT_EQ(addOn.AppConfigFile(), u"/opt/app/app.xml");
  EXPECT_EQ(addOn.AddOnConfigFile(), u"/opt/app/brenvard.xml");
  EXPECT_EQ(addOn.AddOnLevel(), 3);
  EXPECT_EQ(addOn.Table(), u"T45000");
  EXPECT_EQ(addOn.CurrentDataBase(), u"Schule");
  EXPECT_EQ(addOn.CurrentUserName(), u"Anna");
  EXPECT_EQ(addOn.CurrentPassword(), u"a=b=c") << "split at the first \"=\"";
  EXPECT_EQ(addOn.CurrentSelectedGuid(), u"{G1}");
  ASSERT_EQ(addOn.CurrentSelection().Count(), 3u) << "a blank outside quotes separates too";
  EXPECT_EQ(addOn.CurrentSelection()[0], u"{A,1}");
  EXPECT_EQ(addOn.CurrentSelection()[2], u"{C}");

  // Written back in a fixed order, the quoted item quoted again.
  EXPECT_EQ(addOn.AsString(),
            u"appconfigfile=/opt/app/app.xml\r\naddonconfigfile=/opt/app/brenvard.xml\r\naddonlevel=3\r\n"
            u"table=T45000\r\ncurrentdatabase=Schule\r\ncurrentusername=Anna\r\ncurrentpassword=a=b=c\r\n"
            u"currentselectedguid={G1}\r\ncurrentselection=\"{A,1}\",{B},{C}\r\n");
  // Reading the written text and writing it again must change nothing, which shows that the
  // quoting survives the round trip.
  TTXAddOnInterface again;
  again.SetAsString(addOn.AsString());
  EXPECT_EQ(again.AsString(), addOn.AsString());
}

TEST(TTXAddOnInterfaceTest, MissingAndMalformedValuesReadAsEmptyOrZero) {
  TTXAddOnInterface addOn;
  // "zwei" is no number and reads as 0 instead of raising an error. The fields that the text does
  // not name stay empty.
  addOn.SetAsString(u"table=T1\r\naddonlevel=zwei\r\n");
  EXPECT_EQ(addOn.AddOnLevel(), 0);
  EXPECT_EQ(addOn.CurrentDataBase(), u"");
  EXPECT_EQ(addOn.CurrentSelection().Count(), 0u);
  addOn.SetAsString(u"");
  EXPECT_EQ(addOn.Table(), u"") << "a new text replaces every field";
}

TEST(TTXAddOnInterfaceTest, TheSelectionBecomesAQuotedValueList) {
  TTXAddOnInterface addOn;
  addOn.CurrentSelection().Add(u"{1}");
  // The quote inside the value is doubled, so it does not end the SQL literal early: O'Brien
  // becomes 'O''Brien'.
  addOn.CurrentSelection().Add(u"O'Brien");
  EXPECT_EQ(addOn.CurrentSelectionAsString(), u"'{1}','O''Brien'");
}

// Adds nothing to the base; it gives these tests their own suite name with the recorded boxes.
class TTXAddOnLevelTest : public qvl_report_test::BoxRecordingTest {};

TEST_F(TTXAddOnLevelTest, AnOldHostIsAskedToUpdateAndRefused) {
  const String question =
      u"Diese Erweiterung erfordert eine aktualisierte Version von TAVOLEX. Möchten Sie nach einem Update suchen?";
  // The second text names no level, which reads as 0 and is refused like level 1.
  for (const char16_t* text : {u"addonlevel=1\r\n", u"table=T45000\r\n"}) {
    TTXAddOnInterface addOn;
    addOn.SetAsString(text);
    // One answer per round, since each refusal asks the question once.
    platform::ui::TMessageBoxScript::QueueAnswer(platform::ui::mrNo);
    EXPECT_FALSE(addOn.CheckAddOnLevel());
  }
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[0].Text, question);
  EXPECT_EQ(Boxes[0].Title, u"Warnung");
  EXPECT_EQ(Boxes[0].Buttons, (std::vector<String>{u"Ja", u"Nein"}));

  // Yes without a configured update page opens nothing and still refuses.
  TTXAddOnInterface addOn;
  addOn.SetAddOnLevel(0);
  ::unsetenv("BRENVARD_UPDATE_URL");
  // Even Yes leads to a refusal, because an update cannot raise the level of the host that is
  // already running.
  platform::ui::TMessageBoxScript::QueueAnswer(platform::ui::mrYes);
  EXPECT_FALSE(addOn.CheckAddOnLevel());

  // Level 2 is accepted. No answer is queued for it, and the count stays at three: two boxes from
  // the loop and one from the Yes case.
  addOn.SetAddOnLevel(2);
  EXPECT_TRUE(addOn.CheckAddOnLevel());
  EXPECT_EQ(Boxes.size(), 3u) << "level 2 asks nothing";
}

}  // namespace addon_interface_test
}  // namespace
