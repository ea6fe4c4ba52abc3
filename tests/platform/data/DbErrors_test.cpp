// DatabaseError names the component when it has a name; the framework's
// messages are exact.
#include "platform/data/DbErrors.h"

#include <gtest/gtest.h>

#include "platform/data/Component.h"

namespace platform::data {
namespace {

// Checks the texts that database errors carry. MessageOf raises an error through DatabaseError,
// catches it and hands back its message, so a test can compare the whole string; a call that
// returns without raising yields a marker text that matches no expected message. The tests cover a
// named, an unnamed and an absent component, and then the message constants themselves.
String MessageOf(StringView text, const TComponent* component) {
  try {
    DatabaseError(text, component);
  } catch (const EDatabaseError& e) {
    return e.Message();
  }
  return u"(nothing raised)";
}

TEST(DatabaseError, PrefixesTheComponentNameWhenNamed) {
  TComponent named;
  named.SetName(u"Table1");
  TComponent unnamed;
  EXPECT_EQ(MessageOf(SNotEditing, &named),
            u"Table1: Datenmenge weder im Editier- noch im Einfügemodus");
  EXPECT_EQ(MessageOf(SNotEditing, &unnamed), u"Datenmenge weder im Editier- noch im Einfügemodus");
  EXPECT_EQ(MessageOf(SNotEditing, nullptr), u"Datenmenge weder im Editier- noch im Einfügemodus");
  try {
    // The placeholder takes the field name and the component name still goes in front, so both
    // must show up in the one message.
    DatabaseErrorFmt(SFieldRequired, {u"Name"}, &named);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Table1: Feld 'Name' muss einen Wert haben");
  }
}

TEST(DatabaseError, TextsAreExact) {
  EXPECT_EQ(String(SNotEditing), u"Datenmenge weder im Editier- noch im Einfügemodus");
  EXPECT_EQ(String(SFieldRequired), u"Feld '%s' muss einen Wert haben");
  EXPECT_EQ(String(SFieldReadOnly), u"Feld '%s' kann nicht verändert werden");
  EXPECT_EQ(String(SDataSetReadOnly),
            u"Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
  EXPECT_EQ(String(SCircularDataLink), u"Zirkuläre Datenverbindungen sind nicht erlaubt");
  // The UTF-8 form of a message is what logs and what() show.
  try {
    DatabaseErrorFmt(SFieldReadOnly, {u"Straße"});
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Feld 'Straße' kann nicht verändert werden");
  }
}

}  // namespace
}  // namespace platform::data
