// The date-time text of the import files, list splitting, and the workers of
// delayed calls: each waits in its own thread and hands its call to the
// user-interface thread through Qt's queue of posted calls.
#include "addons/db_maintenance/tools.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <stop_token>

#include "addons/db_maintenance/LibraryState.h"
#include "platform/rtl/Exception.h"
#include "platform/ui/UiApplication.h"

namespace tolmund {

using platform::rtl::EConvertError;

namespace {

// One numeric part of the date-time text: characters [aStart, aStart + aLength)
// as a number in aMin..aMax, else the error "<characters><aWhat>".
int32_t DatePart(const String& aText, size_t aStart, size_t aLength, int32_t aMin, int32_t aMax,
                 StringView aWhat) {
  const String part = aText.substr(aStart, aLength);
  const int32_t value = platform::rtl::StrToIntDef(part, -1);
  if (value < aMin || value > aMax) throw EConvertError(part + String(aWhat));
  return value;
}

void ExpectChar(const String& aText, size_t aIndex, char16_t aChar) {
  if (aText[aIndex] != aChar) throw EConvertError(u"Fehlerhaftes Argument");
}

bool IsLeapYear(int32_t aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

int32_t DaysInMonth(int32_t aYear, int32_t aMonth) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return aMonth == 2 && IsLeapYear(aYear) ? 29 : kDays[aMonth - 1];
}

// Sleeps up to aMilliseconds; false when a stop was requested meanwhile.
bool SleepFor(const std::stop_token& aStop, int32_t aMilliseconds) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  wake.wait_for(guard, aStop, std::chrono::milliseconds(std::max(aMilliseconds, 0)), [] { return false; });
  return !aStop.stop_requested();
}

constexpr int32_t kWaitPollMilliseconds = 100;

}  // namespace

TDateTime XMLStrToDateTime(StringView aText) {
  const String text = platform::rtl::UpperCase(aText);
  if (text.size() != 20) throw EConvertError(u"Fehlerhaftes Argument");
  const int32_t year = DatePart(text, 0, 4, 1, 9999, u" ist keine gültige Jahresangabe");
  const int32_t month = DatePart(text, 4, 2, 1, 12, u" ist keine gültige Monatsangabe");
  const int32_t day = DatePart(text, 6, 2, 1, 31, u" ist keine gültige Tagesangabe");
  if (day > DaysInMonth(year, month)) {
    throw EConvertError(u"Fehlerhafte Datumsangabe: " + platform::rtl::IntToStr(day) + u"." +
                        platform::rtl::IntToStr(month) + u"." + platform::rtl::IntToStr(year) +
                        u" Dieser Tag existiert nicht");
  }
  ExpectChar(text, 8, u'T');
  const int32_t hour = DatePart(text, 9, 2, 0, 23, u" ist keine gültige Stundenangabe");
  ExpectChar(text, 11, u':');
  const int32_t minute = DatePart(text, 12, 2, 0, 59, u" ist keine gültige Minutenangabe");
  ExpectChar(text, 14, u':');
  const int32_t second = DatePart(text, 15, 2, 0, 59, u" ist keine gültige Sekundenangabe");
  const int32_t milliSecond = DatePart(text, 17, 3, 0, 999, u" ist keine gültige Angabe für Miliseconden");
  const auto date = static_cast<TDateTime>(platform::rtl::DaysFromCivil(year, month, day));
  const TDateTime time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + milliSecond) / 86'400'000.0;
  return date + time;
}

void SplitQuoted(StringView aText, char16_t aDelimiter, char16_t aQuoteChar, TStringList& aList) {
  aList.Clear();
  String piece;
  bool quoted = false;
  for (const char16_t c : aText) {
    if (aQuoteChar != u'\0' && c == aQuoteChar) {
      quoted = !quoted;
    } else if (c == aDelimiter && !quoted) {
      aList.Add(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) aList.Add(std::move(piece));
}

void SplitText(StringView aText, char16_t aDelimiter, TStringList& aList) {
  SplitQuoted(aText, aDelimiter, u'\0', aList);
}

void ExecuteDelayed(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc, TWaitForFunc aWaitForFunc) {
  State().DelayedCalls->Start(aContext, aMilliseconds, std::move(aProc), std::move(aWaitForFunc));
}

void ExecuteDelayed(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc) {
  ExecuteDelayed(aContext, aMilliseconds, std::move(aProc), [] { return true; });
}

TDelayedCalls::TDelayedCalls() : FReceiver(std::make_unique<QObject>()) {}

TDelayedCalls::~TDelayedCalls() {
  std::vector<std::unique_ptr<TWorker>> workers;
  {
    const std::lock_guard guard(FLock);
    workers.swap(FWorkers);
  }
  for (auto& worker : workers) worker->Thread.request_stop();
  // Joined before the receiver goes, so that no worker posts to it later;
  // freeing the receiver drops the calls still queued to it.
  workers.clear();
  FReceiver.reset();
}

void TDelayedCalls::Start(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc, TWaitForFunc aWaitForFunc) {
  Reap();
  if (!aWaitForFunc) aWaitForFunc = [] { return true; };
  // Made here on the user-interface thread; the guard is read only there.
  std::function<void()> call = [context = QPointer<QObject>(&aContext), proc = std::move(aProc)] {
    if (context.isNull() || !proc) return;
    platform::ui::HandleExceptions(proc);
  };
  auto worker = std::make_unique<TWorker>();
  TWorker* const self = worker.get();
  QObject* const receiver = FReceiver.get();
  {
    const std::lock_guard guard(FLock);
    FWorkers.push_back(std::move(worker));
  }
  self->Thread = std::jthread([self, receiver, aMilliseconds, call = std::move(call),
                               wait = std::move(aWaitForFunc)](std::stop_token stop) mutable {
    struct TDoneMark {
      std::atomic<bool>& Done;
      ~TDoneMark() { Done.store(true); }
    } mark{self->Done};
    if (!SleepFor(stop, aMilliseconds)) return;
    try {
      while (!wait()) {
        if (!SleepFor(stop, kWaitPollMilliseconds)) return;
      }
    } catch (...) {
      // A failing wait function ends the worker without the call.
      return;
    }
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
  });
}

size_t TDelayedCalls::Running() const {
  const std::lock_guard guard(FLock);
  return static_cast<size_t>(
      std::count_if(FWorkers.begin(), FWorkers.end(), [](const auto& worker) { return !worker->Done.load(); }));
}

void TDelayedCalls::Reap() {
  std::vector<std::unique_ptr<TWorker>> finished;
  {
    const std::lock_guard guard(FLock);
    const auto firstDone = std::stable_partition(FWorkers.begin(), FWorkers.end(),
                                                 [](const auto& worker) { return !worker->Done.load(); });
    std::move(firstDone, FWorkers.end(), std::back_inserter(finished));
    FWorkers.erase(firstDone, FWorkers.end());
  }
  // Their threads have returned; joining them here costs nothing.
}

}  // namespace tolmund
