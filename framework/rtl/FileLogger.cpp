// The framework's file logger. One writer thread per logger takes the
// pending lines in order and appends those of one file under one lock; the
// destructor drains the queue and joins the thread, so no write outlives it.
#include "framework/rtl/FileLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/File.h"
#include "platform/os/FileReplace.h"
#include "platform/os/Path.h"
#include "platform/os/Thread.h"
#include "platform/os/UserEnvironment.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/FormatSettings.h"

namespace framework {

namespace {

namespace os = platform::os;
using os::TFd;
using platform::rtl::StringToUtf8;

constexpr int kOpenAttempts = 10;
constexpr char kBom[] = "\xEF\xBB\xBF";

String Digits(int32_t value, int width) {
  String text = platform::rtl::IntToStr(value);
  while (static_cast<int>(text.size()) < width) text.insert(text.begin(), u'0');
  return text;
}

String DateText(const platform::rtl::TLocalTime& t) {
  return Digits(t.Year, 4) + u"-" + Digits(t.Month, 2) + u"-" + Digits(t.Day, 2);
}

}  // namespace

TFileLogger::TFileLogger(String aPath, TFileLoggerDecorations aDecoration)
    : FPath(std::move(aPath)),
      FDecoration(aDecoration),
      FComputerName(GetLocalComputerName()),
      FWriter([this] { WriterLoop(); }) {}

TFileLogger::TFileLogger(TFileLoggerDecorations aDecoration) : TFileLogger(String(), aDecoration) {}

TFileLogger::~TFileLogger() {
  {
    const std::lock_guard<std::mutex> guard(FQueueLock);
    FStopping = true;
  }
  FQueueSignal.notify_one();
  if (FWriter.joinable()) FWriter.join();
}

String TFileLogger::GetLocalComputerName() { return os::HostName(); }

String TFileLogger::GetDatedFileName() const {
  const String path = os::NormalizePath(FPath);
  const String ext = os::ExtractFileExt(path);
  const String name = os::ExtractFileName(path);
  return os::ExtractFilePath(path) + name.substr(0, name.size() - ext.size()) +
         DateText(platform::rtl::LocalNow()) + ext;
}

void TFileLogger::WriteLogLine(TFileLoggerLevel level, StringView aMessage) {
  if (!FEnabled.load() || FPath.empty()) return;
  const platform::rtl::TLocalTime now = platform::rtl::LocalNow();
  const char16_t sep = platform::rtl::FormatSettings().TimeSeparator;
  String line = DateText(now) + u" " + Digits(now.Hour, 2) + sep + Digits(now.Minute, 2) + sep +
                Digits(now.Second, 2) + u"\t";
  switch (level) {
    case TFileLoggerLevel::llInformation: line += u"Inf\t"; break;
    case TFileLoggerLevel::llWarning: line += u"Wrn\t"; break;
    case TFileLoggerLevel::llError: line += u"Err\t"; break;
  }
  if (FDecoration.Contains(TFileLoggerDecoration::IncludeComputerName)) line += FComputerName + u"\t";
  if (FDecoration.Contains(TFileLoggerDecoration::IncludeCustomFields))
    for (const auto& field : FCustomFields)
      if (field) line += field->Value() + u"\t";
  line += aMessage;
  line += u"\r\n";
  WriteToFileAsync(GetDatedFileName(), StringToUtf8(line));
}

void TFileLogger::WriteToFileAsync(String fileName, std::string utf8) {
  {
    const std::lock_guard<std::mutex> guard(FQueueLock);
    FQueue.push_back({std::move(fileName), std::move(utf8)});
  }
  FQueueSignal.notify_one();
}

void TFileLogger::WriterLoop() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  for (;;) {
    FQueueSignal.wait(lock, [this] { return FStopping || !FQueue.empty(); });
    if (FQueue.empty()) return;  // stopping, and everything is written
    std::deque<TPendingLine> lines;
    lines.swap(FQueue);
    lock.unlock();
    // Consecutive lines for one file go out in one locked append.
    while (!lines.empty()) {
      const String fileName = lines.front().FileName;
      std::string text;
      int32_t count = 0;
      while (!lines.empty() && lines.front().FileName == fileName) {
        text += lines.front().Utf8;
        lines.pop_front();
        ++count;
      }
      bool disable = false;
      if (!WriteToFile(fileName, text, disable)) {
        // Counted before the logger turns itself off: whoever sees it off
        // sees the lost lines counted.
        FFailureCount.fetch_add(count);
        if (disable) FEnabled.store(false);
      }
    }
    lock.lock();
  }
}

bool TFileLogger::WriteToFile(const String& fileName, const std::string& utf8, bool& aDisable) {
  const std::lock_guard<std::recursive_mutex> guard(FCS);
  const std::string path = os::ToSysPath(fileName);
  // Bounded, in case the file keeps vanishing between creating and opening.
  for (int attempt = 1, passes = 0; passes < 4 * kOpenAttempts; ++passes) {
    TFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
      if (errno != ENOENT && errno != ENOTDIR) return false;
      // A new file: create the folder and the file; another process may win
      // the race to create it, then its file is opened as an existing one.
      const String folder = os::ExtractFileDir(fileName);
      if (!folder.empty() && !os::DirectoryExists(folder) && !os::ForceDirectories(folder)) {
        aDisable = true;
        return false;
      }
      TFd created(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (created.Get() < 0 && errno != EEXIST) {
        aDisable = true;
        return false;
      }
      continue;  // open it like an existing file, under the lock below
    }
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      os::Sleep(static_cast<uint32_t>(attempt * attempt));
      if (attempt >= kOpenAttempts) return false;
      ++attempt;
      continue;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return false;
    // Whoever first writes to the empty file starts it with the BOM, so a
    // file created by one process and written first by another has one too.
    if (st.st_size == 0 && !os::WriteWholeFile(fd.Get(), std::string(kBom, 3))) return false;
    return os::WriteWholeFile(fd.Get(), utf8);
  }
  return false;
}

}  // namespace framework
