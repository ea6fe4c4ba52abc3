// TStringList: CR LF text, comma text with quoting, name=value pairs and a
// change event held during an update.
#include "platform/rtl/StringList.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"

namespace platform::rtl {
namespace {

// Checks TStringList as a list, as line text, as comma text, as name=value pairs and as a source
// of change events. Reading accepts several separators, but Text and CommaText each write one
// fixed form.
TEST(StringList, TextUsesCrLfAndAcceptsEveryBreak) {
  TStringList list;
  list.SetText(u"a\r\nb\nc\rd\r\n");
  // The final CR LF ends "d" and adds no fifth item, whereas a blank line between others does
  // count.
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list[3], u"d");
  EXPECT_EQ(list.Text(), u"a\r\nb\r\nc\r\nd\r\n");
  list.SetText(u"x\r\n\r\ny");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list[1], u"");
}

TEST(StringList, CommaTextRoundTrips) {
  struct Case {
    const char16_t* Text;
    std::vector<String> Items;
    const char16_t* Written;
  };
  // A space outside quotes separates like a comma, and a doubled quote inside quotes stands for
  // one. Empty items are written as "" so that they survive the next reading.
  const Case cases[] = {
      {u"a,b,c", {u"a", u"b", u"c"}, u"a,b,c"},
      {u"a b", {u"a", u"b"}, u"a,b"},
      {u"\"a b\",\"x\"\"y\"", {u"a b", u"x\"y"}, u"\"a b\",\"x\"\"y\""},
      {u"a,,b", {u"a", u"", u"b"}, u"a,\"\",b"},
      {u"a,", {u"a", u""}, u"a,\"\""},
      {u"", {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TStringList list;
    list.SetCommaText(c.Text);
    ASSERT_EQ(list.Count(), c.Items.size());
    for (size_t i = 0; i < c.Items.size(); ++i) EXPECT_EQ(list[i], c.Items[i]);
    EXPECT_EQ(list.CommaText(), c.Written);
  }
}

TEST(StringList, NameValuePairs) {
  TStringList list;
  list.SetText(u"Server=eins\r\nPfad=/tmp\r\nohne");
  EXPECT_EQ(list.Values(u"server"), u"eins");
  EXPECT_EQ(list.Names(1), u"Pfad");
  EXPECT_EQ(list.ValueFromIndex(1), u"/tmp");
  EXPECT_EQ(list.Names(2), u"");
  // Names match without regard to case, and the line takes on the new spelling.
  list.SetValues(u"PFAD", u"/var");
  EXPECT_EQ(list[1], u"PFAD=/var");
  list.SetValues(u"Neu", u"1");
  EXPECT_EQ(list.IndexOfName(u"neu"), 3);
  // Setting an empty value removes the line, which is why "ohne" moves from index 2 to 1.
  list.SetValues(u"Server", u"");
  EXPECT_EQ(list.IndexOfName(u"Server"), -1);
  EXPECT_EQ(list.IndexOf(u"OHNE"), 1);
}

TEST(StringList, OnChangeIsHeldDuringUpdate) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList&) { ++changes; };
  list.Add(u"a");
  EXPECT_EQ(changes, 1);
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add(u"b");
  list.SetText(u"c");
  // Updates nest: only the outermost EndUpdate reports, once for both edits.
  list.EndUpdate();
  EXPECT_EQ(changes, 1);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  list.BeginUpdate();
  list.EndUpdate();  // nothing changed: no notice
  EXPECT_EQ(changes, 2);
}

TEST(StringList, BadIndexRaises) {
  TStringList list;
  EXPECT_THROW(list.Strings(0), EListError);
  EXPECT_THROW(list.Delete(0), EListError);
  EXPECT_THROW(list.Insert(1, u"x"), EListError);
}

}  // namespace
}  // namespace platform::rtl
