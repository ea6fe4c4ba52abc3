// The helper routines: the date-time text of import files with its exact
// error texts, list splitting, and delayed calls that run on the UI thread
// after their delay, and never once their context or the add-on is gone.
#include "addons/db_maintenance/tools.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "addons/db_maintenance/LibraryState.h"
#include "platform/rtl/Exception.h"
#include "tests/addons/db_maintenance/MaintenanceTestSupport.h"

namespace {
namespace tools_test {

using namespace tolmund;

std::string Utf8(const String& s) { return platform::rtl::StringToUtf8(s); }

// Builds the expected value as whole days plus the time as a fraction of a day, counted in
// milliseconds: 06:00 is 21,600,000 / 86,400,000 = 0.25. It checks no ranges, so pass valid parts.
TDateTime Expected(int y, int mo, int d, int h, int mi, int s, int ms) {
  return static_cast<double>(platform::rtl::DaysFromCivil(y, mo, d)) +
         (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / 86'400'000.0;
}

// Seconds and milliseconds share the last five digits without a separator, so 56789 means 56 s and
// 789 ms. The separator between date and time may also be a lower-case t.
TEST(XMLStrToDateTimeTest, ReadsTheTwentyCharacterText) {
  EXPECT_DOUBLE_EQ(XMLStrToDateTime(u"20230315T12:34:56789"), Expected(2023, 3, 15, 12, 34, 56, 789));
  EXPECT_DOUBLE_EQ(XMLStrToDateTime(u"20230315t00:00:00000"), Expected(2023, 3, 15, 0, 0, 0, 0));
  EXPECT_DOUBLE_EQ(XMLStrToDateTime(u"20240229T23:59:59999"), Expected(2024, 2, 29, 23, 59, 59, 999));
  // 1899-12-30 is day zero of TDateTime, so just the quarter day for 06:00 remains. This literal
  // checks the epoch without going through Expected.
  EXPECT_DOUBLE_EQ(XMLStrToDateTime(u"18991230T06:00:00000"), 0.25);
}

// The first two texts have 19 and 21 characters and get the general message. Faulty parts are
// quoted in upper case (abcd becomes ABCD). Day 32 fails the range check, while 31.4. passes it
// and fails against the calendar, which prints the date without leading zeros. 2100 is no leap
// year, being divisible by 100 but not by 400.
TEST(XMLStrToDateTimeTest, EachFaultyPartHasItsOwnText) {
  struct TCase {
    const char16_t* Text;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {u"20230315T12:34:5678", u"Fehlerhaftes Argument"},
      {u"20230315T12:34:567890", u"Fehlerhaftes Argument"},
      {u"00000315T12:34:56789", u"0000 ist keine gültige Jahresangabe"},
      {u"abcd0315T12:34:56789", u"ABCD ist keine gültige Jahresangabe"},
      {u"20231315T12:34:56789", u"13 ist keine gültige Monatsangabe"},
      {u"20230015T12:34:56789", u"00 ist keine gültige Monatsangabe"},
      {u"20230132T12:34:56789", u"32 ist keine gültige Tagesangabe"},
      {u"20230229T12:34:56789", u"Fehlerhafte Datumsangabe: 29.2.2023 Dieser Tag existiert nicht"},
      {u"21000229T12:34:56789", u"Fehlerhafte Datumsangabe: 29.2.2100 Dieser Tag existiert nicht"},
      {u"20230431T12:34:56789", u"Fehlerhafte Datumsangabe: 31.4.2023 Dieser Tag existiert nicht"},
      {u"20230315X12:34:56789", u"Fehlerhaftes Argument"},
      {u"20230315T24:00:00000", u"24 ist keine gültige Stundenangabe"},
      {u"20230315T12-34:56789", u"Fehlerhaftes Argument"},
      {u"20230315T12:60:56789", u"60 ist keine gültige Minutenangabe"},
      {u"20230315T12:34.56789", u"Fehlerhaftes Argument"},
      {u"20230315T12:34:60789", u"60 ist keine gültige Sekundenangabe"},
      {u"20230315T12:34:56a89", u"A89 ist keine gültige Angabe für Miliseconden"},
  };
  for (const TCase& c : cases) {
    try {
      XMLStrToDateTime(c.Text);
      // Records the failure without leaving the loop, so the remaining cases are still tried.
      ADD_FAILURE() << Utf8(c.Text) << " was accepted";
    } catch (const platform::rtl::EConvertError& error) {
      EXPECT_EQ(Utf8(error.Message()), Utf8(c.Message)) << Utf8(c.Text);
    }
  }
}

std::vector<std::string> Pieces(const TStringList& list) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < list.Count(); ++i) pieces.push_back(Utf8(list[i]));
  return pieces;
}

// A separator closes a piece even if it is empty, but an empty rest after the last one adds
// nothing: ";" gives one empty piece, "" gives none. Between quotes the separator is plain text
// and the quotes are removed. In the last case the lone quote after the separator leaves an empty
// rest, which is dropped.
TEST(SplitTest, EmptyPiecesCountExceptTheLast) {
  struct TCase {
    const char16_t* Text;
    char16_t Quote;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {u"a;;b;", u'\0', {"a", "", "b"}},
      {u"", u'\0', {}},
      {u";", u'\0', {""}},
      {u"tablename;importmode", u'\0', {"tablename", "importmode"}},
      {u"\"a;b\";c", u'"', {"a;b", "c"}},
      {u"\"a;b\";c", u'\0', {"\"a", "b\"", "c"}},
      {u"x\"\"y;\"", u'"', {"xy"}},
  };
  // Shared by all cases and filled beforehand, so a split that appended instead of replacing the
  // content would fail.
  TStringList list;
  list.Add(u"old");
  for (const TCase& c : cases) {
    SplitQuoted(c.Text, u';', c.Quote, list);
    EXPECT_EQ(Pieces(list), c.Expected) << Utf8(c.Text);
    // Quote character zero means no quoting, and then SplitText has to give the same pieces.
    if (c.Quote == u'\0') {
      SplitText(c.Text, u';', list);
      EXPECT_EQ(Pieces(list), c.Expected) << Utf8(c.Text);
    }
  }
}

class ExecuteDelayedTest : public qvl_maintenance_test::TMaintenanceTest {
 protected:
  // While it waits, qWaitFor processes events, so calls that are already queued may run in here.
  static bool WorkersDone() {
    return QTest::qWaitFor([] { return State().DelayedCalls->Running() == 0; }, 10'000);
  }
};

TEST_F(ExecuteDelayedTest, RunsOnTheUiThreadAfterTheDelay) {
  QObject context;
  std::optional<std::thread::id> ranOn;
  std::chrono::steady_clock::duration waited{};
  // Taken before the call is scheduled, so the measured time cannot come out shorter than the
  // delay itself.
  const auto start = std::chrono::steady_clock::now();
  ExecuteDelayed(context, 300, [&] {
    ranOn = std::this_thread::get_id();
    waited = std::chrono::steady_clock::now() - start;
  });
  // The caller returns at once; nothing runs before the event loop does.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranOn.has_value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ranOn.has_value(); }, 10'000));
  EXPECT_EQ(*ranOn, std::this_thread::get_id());
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_TRUE(WorkersDone());
}

TEST_F(ExecuteDelayedTest, AsksTheWaitFunctionInTheWorkerUntilItAgrees) {
  QObject context;
  // Atomic because the wait function runs in the worker while the test reads on the UI thread; ran
  // can stay a plain bool, as delayed calls run on the UI thread.
  std::atomic<int> asked{0};
  std::atomic<bool> askedOnUiThread{false};
  const std::thread::id uiThread = std::this_thread::get_id();
  bool ran = false;
  ExecuteDelayed(
      context, 0, [&] { ran = true; },
      [&] {
        if (std::this_thread::get_id() == uiThread) askedOnUiThread = true;
        // Refuses at 1 and 2 and agrees at 3; a final count of exactly 3 shows that it is not
        // asked again afterwards.
        return ++asked >= 3;
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 10'000));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_FALSE(askedOnUiThread.load());
}

TEST_F(ExecuteDelayedTest, ACallWhoseContextIsGoneIsDropped) {
  auto gone = std::make_unique<QObject>();
  QObject alive;
  // Holds both workers back until the first context is destroyed. With a delay of 0 and no such
  // gate, a call could be queued before its context goes.
  std::atomic<bool> release{false};
  bool ranGone = false;
  bool ranAlive = false;
  ExecuteDelayed(*gone, 0, [&] { ranGone = true; }, [&] { return release.load(); });
  ExecuteDelayed(alive, 0, [&] { ranAlive = true; }, [&] { return release.load(); });
  gone.reset();
  release = true;
  ASSERT_TRUE(WorkersDone());
  // Both calls are queued now; only the one with a context runs.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ranAlive);
  EXPECT_FALSE(ranGone);
}

TEST_F(ExecuteDelayedTest, AFailingCallGoesToTheErrorBox) {
  QObject context;
  // Answers the error box in advance; the count of zero pending answers at the end proves that the
  // box was shown.
  platform::ui::TMessageBoxScript::QueueAnswer(platform::ui::mrOk);
  bool ran = false;
  ExecuteDelayed(context, 0, [&] {
    ran = true;
    throw platform::rtl::Exception(u"kaputt");
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 10'000));
  EXPECT_EQ(platform::ui::TMessageBoxScript::PendingAnswers(), 0U);
}

TEST_F(ExecuteDelayedTest, ShutDownEndsWaitingWorkersAndDropsTheirCalls) {
  QObject context;
  bool ranLong = false;
  bool ranQueued = false;
  // One waits a minute, one has queued its call already (the event loop
  // does not run here, so the call stays queued).
  ExecuteDelayed(context, 60'000, [&] { ranLong = true; });
  ExecuteDelayed(context, 0, [&] { ranQueued = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Sleeps instead of using qWaitFor, which would process events and run the queued call. Of the
  // two workers the one without delay ends first, so a count of 1 means its call is queued and the
  // other is still waiting.
  while (State().DelayedCalls->Running() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(State().DelayedCalls->Running(), 1U);
  tolmund::ShutDown();
  EXPECT_FALSE(tolmund::IsStarted());
  // Gives a call that survived the shutdown its chance to run; without this the two checks below
  // would prove nothing.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ranLong);
  EXPECT_FALSE(ranQueued);
  tolmund::StartUp();  // for the fixture's own ShutDown
}

// A plain TEST without the fixture, so the add-on is not started here. The refusal is thrown to
// the caller directly, not from a worker.
TEST(ExecuteDelayedWithoutStartUpTest, IsRefused) {
  QObject context;
  EXPECT_THROW(ExecuteDelayed(context, 0, [] {}), platform::rtl::EInvalidOperation);
}

}  // namespace tools_test
}  // namespace
