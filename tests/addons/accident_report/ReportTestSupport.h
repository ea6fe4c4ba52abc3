// For the add-on's tests: a main form stand-in that records the protocol and
// keeps an ordered value dictionary, the message boxes shown, and report
// documents for the test schema.
#pragma once

#include <QAbstractButton>
#include <QMessageBox>

#include <string>
#include <utility>
#include <vector>

#include "addons/accident_report/ReportSubmission.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace qvl_report_test {

using platform::rtl::String;
using platform::rtl::StringView;

// Tests set and read the members directly. Each protocol call adds one entry, even if its text has
// line breaks, so a whole XML document counts as a single line.
class TFakeForm final : public brenvard::IReportSubmissionForm {
 public:
  // Starts the protocol anew, with the text as its first entry.
  void SetProtocolText(StringView text) override {
    Protocol.clear();
    Protocol.emplace_back(text);
  }
  void AddProtocolLine(StringView line) override { Protocol.emplace_back(line); }
  String UserName() const override { return User; }
  String Password() const override { return Pass; }
  // Stops as soon as fn returns false, so a caller can end the search early.
  void ForEachValue(const std::function<bool(StringView, StringView)>& fn) const override {
    for (const auto& [key, value] : Values)
      if (!fn(key, value)) return;
  }
  // The first match in insertion order wins, without regard to case. If there is none, value keeps
  // what it held.
  bool FindValue(StringView key, String& value) const override {
    for (const auto& [k, v] : Values) {
      if (platform::rtl::LowerCase(k) == platform::rtl::LowerCase(key)) {
        value = v;
        return true;
      }
    }
    return false;
  }

  std::vector<String> Protocol;
  std::vector<std::pair<String, String>> Values;  // insertion order
  String User = u"schule";
  String Pass = u"geheim";
};

struct TShownBox {
  String Title;
  String Text;
  std::vector<String> Buttons;
};

// Records every message box; answers come from TMessageBoxScript's queue.
class BoxRecordingTest : public testing::Test {
 protected:
  // A derived fixture with its own SetUp has to call this one, or its boxes are not recorded.
  void SetUp() override {
    platform::ui::TMessageBoxScript::ClearAnswers();
    platform::ui::TMessageBoxScript::SetOnShow([this](QWidget& box) {
      TShownBox shown;
      shown.Title = box.windowTitle().toStdU16String();
      // A box of another kind is still recorded, but with its title alone.
      if (auto* message = qobject_cast<QMessageBox*>(&box)) {
        shown.Text = message->text().toStdU16String();
        for (QAbstractButton* button : message->buttons()) shown.Buttons.push_back(button->text().toStdU16String());
        // Gives a fixed order to compare with, whatever order the box returns its buttons in.
        std::sort(shown.Buttons.begin(), shown.Buttons.end());
      }
      Boxes.push_back(shown);
    });
  }
  void TearDown() override {
    // The handler holds this fixture's address, so it must be gone before the fixture is
    // destroyed.
    platform::ui::TMessageBoxScript::SetOnShow(nullptr);
    // An answer left over means that an expected box never appeared. Checked before the queue is
    // cleared, which would hide it.
    EXPECT_EQ(platform::ui::TMessageBoxScript::PendingAnswers(), 0u);
    platform::ui::TMessageBoxScript::ClearAnswers();
  }

  std::vector<TShownBox> Boxes;
};

inline std::string Fixture(const std::string& name) { return std::string(QVL_REPORT_FIXTURES) + "/" + name; }

// The defaults make a report the test service accepts, so a test changes only the values it wants
// refused.
struct TReportValues {
  std::string UNFMIT = "1234567";
  std::string PRSNAM = "Muster";
  std::string PRSSTA = "0001";
  std::string PRSVTR = "Erika Muster";
};

// A report document for the test schema.
inline std::string ReportXml(const TReportValues& v) {
  // Values go in unescaped, so they must not contain markup characters. An empty value leaves its
  // element in place but empty.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UNFALLANZEIGE><UNTERNEHMER><UNFMIT>" + v.UNFMIT +
         "</UNFMIT><TRAEGER>Stadt Beispielheim</TRAEGER></UNTERNEHMER><VERSICHERTER><PRSNAM>" + v.PRSNAM +
         "</PRSNAM><PRSVOR>Max</PRSVOR><PRSSTA>" + v.PRSSTA + "</PRSSTA><PRSVTR>" + v.PRSVTR +
         "</PRSVTR></VERSICHERTER><UNFALLDATEN><UNFUOR>Turnhalle, Gerätraum</UNFUOR></UNFALLDATEN></UNFALLANZEIGE>\n";
}

inline const String kDisplayName = u"Muster, Max (5a)";

}  // namespace qvl_report_test
