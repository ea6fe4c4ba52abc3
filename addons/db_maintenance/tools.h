// Helper routines of the maintenance add-on: the date-time text of the XML
// import files, splitting texts into lists, and delayed calls that a worker
// thread queues to the user-interface thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

class QObject;

namespace tolmund {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TDateTime;
using platform::rtl::TStringList;

// "yyyymmddThh:nn:sszzz" (20 characters, letters in any case) as a date-time;
// raises EConvertError with a German text naming the faulty part.
TDateTime XMLStrToDateTime(StringView aText);

// Splits aText at aDelimiter into aList (cleared first). A quote character
// (u'\0': none) toggles quoting and is dropped; delimiters inside quotes are
// kept. Empty pieces count, except an empty last one.
void SplitQuoted(StringView aText, char16_t aDelimiter, char16_t aQuoteChar, TStringList& aList);
void SplitText(StringView aText, char16_t aDelimiter, TStringList& aList);

// Runs aWork, then aFinally, also when aWork raises; then aWork's exception
// passes on, and one that aFinally raises meanwhile is dropped.
template <class Work, class Finally>
void TryFinally(Work&& aWork, Finally&& aFinally) {
  try {
    std::forward<Work>(aWork)();
  } catch (...) {
    try {
      std::forward<Finally>(aFinally)();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
  std::forward<Finally>(aFinally)();
}

using TDelayedProc = std::function<void()>;
using TWaitForFunc = std::function<bool()>;

// Returns at once. A worker sleeps aMilliseconds, then asks aWaitForFunc (in
// the worker) every 100 ms until it answers true, then queues aProc to the
// user-interface thread. aProc runs only while aContext still exists: a call
// whose context is destroyed first is dropped, and so is every call still
// waiting at ShutDown. UI thread only; requires StartUp.
void ExecuteDelayed(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc, TWaitForFunc aWaitForFunc);
// The same with a wait function that answers true at once.
void ExecuteDelayed(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc);

// The workers of ExecuteDelayed, owned by the library state. Made and freed
// on the user-interface thread; freeing stops and joins every worker and
// drops the calls they queued that have not run yet.
class TDelayedCalls {
 public:
  TDelayedCalls();
  ~TDelayedCalls();
  TDelayedCalls(const TDelayedCalls&) = delete;
  TDelayedCalls& operator=(const TDelayedCalls&) = delete;

  void Start(QObject& aContext, int32_t aMilliseconds, TDelayedProc aProc, TWaitForFunc aWaitForFunc);
  // Workers that have not finished yet (still waiting or about to queue).
  size_t Running() const;

 private:
  struct TWorker {
    std::atomic<bool> Done{false};
    std::jthread Thread;
  };
  // Joins the workers that have finished.
  void Reap();

  // Receives the queued calls on the user-interface thread.
  std::unique_ptr<QObject> FReceiver;
  // Guards FWorkers (Running may be asked from any thread).
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TWorker>> FWorkers;
};

}  // namespace tolmund
