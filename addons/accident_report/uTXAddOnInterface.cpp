// The host's parameter text, its selection and the interface-level check.
#include "addons/accident_report/uTXAddOnInterface.h"

#include <cstdlib>

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "platform/rtl/String.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/UiApplication.h"

namespace brenvard {

namespace {

// Turns the host's parameter text into fields and back, builds the selection list for SQL and
// decides whether the host is recent enough for the add-on. Reading and writing share the key
// names below, so a changed name affects both directions. The level check works on the field that
// reading fills, so the text has to be set first.
constexpr StringView kAppConfigFile = u"appconfigfile";
constexpr StringView kAddOnConfigFile = u"addonconfigfile";
constexpr StringView kAddOnLevel = u"addonlevel";
constexpr StringView kTable = u"table";
constexpr StringView kCurrentDataBase = u"currentdatabase";
constexpr StringView kCurrentUserName = u"currentusername";
constexpr StringView kCurrentPassword = u"currentpassword";
constexpr StringView kCurrentSelectedGuid = u"currentselectedguid";
constexpr StringView kCurrentSelection = u"currentselection";

constexpr StringView kUpdateQuestion =
    u"Diese Erweiterung erfordert eine aktualisierte Version von TAVOLEX. Möchten Sie nach einem Update suchen?";

// The whole text as a decimal number, else 0.
int32_t LevelOf(StringView Text) {
  int64_t value = 0;
  // Text that is no number and numbers outside 32 bits both count as level 0, which
  // CheckAddOnLevel treats as too old.
  if (!platform::rtl::TryStrToInt64(Text, value) || value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

}  // namespace

String TTXAddOnInterface::AsString() const {
  TStringList lines;
  lines.SetValues(kAppConfigFile, FAppConfigFile);
  lines.SetValues(kAddOnConfigFile, FAddOnConfigFile);
  lines.Add(String(kAddOnLevel) + u"=" + platform::rtl::IntToStr(FAddOnLevel));
  lines.SetValues(kTable, FTable);
  lines.SetValues(kCurrentDataBase, FCurrentDataBase);
  lines.SetValues(kCurrentUserName, FCurrentUserName);
  lines.SetValues(kCurrentPassword, FCurrentPassword);
  lines.SetValues(kCurrentSelectedGuid, FCurrentSelectedGuid);
  // Comma text packs the whole selection into one value, since every parameter must fit on a
  // single line.
  lines.SetValues(kCurrentSelection, FCurrentSelection.CommaText());
  return lines.Text();
}

// Replaces every field: a name missing from the text clears its field, and a missing level becomes
// 0, so nothing from an earlier text remains.
void TTXAddOnInterface::SetAsString(StringView Value) {
  TStringList lines;
  lines.SetText(Value);
  FAppConfigFile = lines.Values(kAppConfigFile);
  FAddOnConfigFile = lines.Values(kAddOnConfigFile);
  FAddOnLevel = LevelOf(lines.Values(kAddOnLevel));
  FTable = lines.Values(kTable);
  FCurrentDataBase = lines.Values(kCurrentDataBase);
  FCurrentUserName = lines.Values(kCurrentUserName);
  FCurrentPassword = lines.Values(kCurrentPassword);
  FCurrentSelectedGuid = lines.Values(kCurrentSelectedGuid);
  FCurrentSelection.SetCommaText(lines.Values(kCurrentSelection));
}

String TTXAddOnInterface::CurrentSelectionAsString() const {
  String text;
  for (size_t i = 0; i < FCurrentSelection.Count(); ++i) {
    // The comma goes before every item but the first: A1 and O'Neil give 'A1','O''Neil', and an
    // empty selection gives empty text.
    if (i > 0) text += u',';
    text += platform::rtl::QuotedStr(FCurrentSelection[i]);
  }
  return text;
}

bool TTXAddOnInterface::CheckAddOnLevel() const {
  // Levels 2 and up pass without a question; 1, 0 and negative levels go on to the dialog.
  if (FAddOnLevel > 1) return true;
  using platform::ui::TMsgDlgBtn;
  const int answer =
      platform::ui::MessageDlg(kUpdateQuestion, platform::ui::TMsgDlgType::mtWarning, {TMsgDlgBtn::mbYes, TMsgDlgBtn::mbNo});
  const String url = UpdateURL();
  if (answer == platform::ui::mrYes && !url.empty()) {
    QDesktopServices::openUrl(QUrl(QString::fromStdU16String(url)));
  }
  // Yes returns false as well: the update page opens outside the add-on, and RunShow ends before
  // it touches the database.
  return false;
}

String TTXAddOnInterface::UpdateURL() {
  const char* value = std::getenv("BRENVARD_UPDATE_URL");
  return value != nullptr ? platform::rtl::Utf8ToString(value) : String();
}

// The host's window the call lent (else the active window): the form is its
// child and centres on it when shown, whichever window is active.
TTXAddOnForm::TTXAddOnForm()
    : QDialog(platform::ui::IsStarted() ? platform::ui::ApplicationWindow() : QApplication::activeWindow()) {}

}  // namespace brenvard
