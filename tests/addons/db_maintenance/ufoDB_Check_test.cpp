// The texts of the maintenance dialogs: each environment message as the HTML
// that replaces the dialog's text, and the characters a new database's name
// may not keep.
#include "addons/db_maintenance/ufoDB_Check.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace dialog_text_test {

using framework::TQZDEMessageType;
using platform::rtl::String;
using tolmund::EnvironmentMessageHtml;
using tolmund::TSqlMessageStyle;

struct TMessageCase {
  TQZDEMessageType Type;
  TSqlMessageStyle Style;
  const char16_t* Message;
  const char16_t* Html;
};

TEST(EnvironmentMessageHtmlTest, EachTypeHasItsFormAndTheTextIsEncoded) {
  const std::vector<TMessageCase> cases = {
      {framework::ddmtInformation, TSqlMessageStyle::smsCaptionAndGrey, u"Prüfe: T <1> & ä",
       u"Pr&uuml;fe: T &lt;1&gt; &amp; &auml;"},
      {framework::ddmtWarning, TSqlMessageStyle::smsShortPrefix, u"a<b", u"<b>Warnung: </b>a&lt;b"},
      {framework::ddmtError, TSqlMessageStyle::smsCaptionAndGrey, u"x&y",
       u"<b>Fehler: </b><font color=clRed>x&amp;y</font>"},
      {framework::ddmtSql, TSqlMessageStyle::smsCaptionAndGrey, u"SELECT 1<2",
       u"<b>SQL Anweisung wird ausgeführt... </b><br><font color=clGray size=85%>SELECT 1&lt;2</font>"},
      {framework::ddmtSql, TSqlMessageStyle::smsShortPrefix, u"SELECT 1<2", u"<b>SQL: </b>SELECT 1&lt;2"},
  };
  for (const TMessageCase& c : cases) {
    EXPECT_EQ(EnvironmentMessageHtml(c.Type, c.Message, c.Style), c.Html) << platform::rtl::StringToUtf8(c.Message);
  }
}

TEST(EnvironmentMessageHtmlTest, AStatementShowsItsFirst300CharactersOnly) {
  const String statement = String(299, u'a') + u"<" + String(50, u'b');
  EXPECT_EQ(EnvironmentMessageHtml(framework::ddmtSql, statement, TSqlMessageStyle::smsShortPrefix),
            u"<b>SQL: </b>" + String(299, u'a') + u"&lt;");
  // Other messages are never cut.
  EXPECT_EQ(EnvironmentMessageHtml(framework::ddmtInformation, String(400, u'c'), TSqlMessageStyle::smsShortPrefix),
            String(400, u'c'));
  // A character outside the basic plane at the cut is left out whole.
  const String wide = String(299, u'a') + u"\U0001F600" + u"z";
  EXPECT_EQ(EnvironmentMessageHtml(framework::ddmtSql, wide, TSqlMessageStyle::smsShortPrefix),
            u"<b>SQL: </b>" + String(299, u'a'));
}

TEST(SanitizeFileNameTest, TheEightCharactersAPathCannotHoldBecomeUnderscores) {
  EXPECT_EQ(tolmund::SanitizeFileName(u"a\\b/c*d?e\"f<g>h|i:j"), u"a_b_c_d_e_f_g_h_i:j");
  EXPECT_EQ(tolmund::SanitizeFileName(u"Schule/2"), u"Schule_2");
  EXPECT_EQ(tolmund::SanitizeFileName(u"../x"), u".._x");
  EXPECT_EQ(tolmund::SanitizeFileName(u""), u"");
}

}  // namespace dialog_text_test
}  // namespace
