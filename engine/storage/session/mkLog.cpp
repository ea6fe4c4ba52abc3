// The utility log: line formats, size-based rotation over numbered files
// and the pruning and renumbering of old files.
#include "engine/storage/session/mkLog.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "engine/storage/base/mkUtils.h"
#include "platform/os/FileStream.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Exception.h"

namespace engine {

namespace os = platform::os;
namespace rtl = platform::rtl;

namespace {

constexpr char16_t kTempVariable[] = u"%TEMP%";
constexpr size_t kNumberDigits = 4;

// Local date and time as "yyyy-mm-dd hh:nn:ss.zzz".
String TimeStampText() {
  const rtl::TLocalTime t = rtl::LocalNow();
  return rtl::Format(u"%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d",
                     {t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.MilliSecond});
}

// The number of a log file name "<baseName>dddd<ext>", or 0 when the four
// characters after the base name are not all digits or give 0.
int32_t FileNumber(const String& name, size_t baseLength) {
  if (name.size() < baseLength + kNumberDigits) return 0;
  int32_t number = 0;
  for (size_t i = baseLength; i < baseLength + kNumberDigits; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return 0;
    number = number * 10 + (name[i] - u'0');
  }
  return number;
}

struct TLogFile {
  int32_t Number;
  String Name;
};

}  // namespace

TmkLog::TmkLog() : FFilePath(kmkLogDefaultFilePath) {}

TmkLog::~TmkLog() {
  try {
    SetSeverityThreshold(-1);
  } catch (...) {  // destructors never throw
  }
}

String TmkLog::SeverityName(int16_t severity) {
  switch (severity) {
    case 1:
      return u"ERR";
    case 2:
      return u"War";
    default:
      return u"   ";
  }
}

// Never a fixed name in the shared temporary folder: "%TEMP%" is the
// per-user private one.
String TmkLog::ExpandedFilePath() const {
  String path = FFilePath;
  const String var = kTempVariable;
  if (path.size() >= var.size() && rtl::SameText(path.substr(0, var.size()), var)) {
    const String tempDir = os::ExcludeTrailingPathDelimiter(os::GetPrivateTempDir());
    path = tempDir + path.substr(var.size());
  }
  return os::NormalizePath(path);
}

String TmkLog::LogFileName(int32_t number) const {
  const String path = ExpandedFilePath();
  const String ext = os::ExtractFileExt(path);
  const String withoutExt = path.substr(0, path.size() - ext.size());
  return withoutExt + rtl::Format(u"%.4d", {number}) + ext;
}

void TmkLog::SetLogFormat(uint8_t value) {
  FFormat = value;
  if (value == kmkLogFormatPlain) FSeparator = u" ";
  else if (value == kmkLogFormatCsv) FSeparator = u";";
}

void TmkLog::SetLogHeader(const String& header, platform::rtl::FormatArgs args) {
  FHeader = rtl::Format(header, args);
}

void TmkLog::SetSeverityThreshold(int16_t value) {
  if (value <= 0)
    FFileHdl.Close();
  else if (!IsOpen())
    OpenNewFile();
  FSeverityThreshold = value;
}

void TmkLog::Log(int16_t severity, const String& subSystem, const String& msg,
                 platform::rtl::FormatArgs args) {
  // With the log closed (threshold 0 or less) nothing is written.
  if (severity > FSeverityThreshold || FSeverityThreshold <= 0) return;
  String text;
  try {
    text = rtl::Format(msg, args);
  } catch (const rtl::EConvertError&) {
    text = msg;  // a diagnostic line must not fail over its template
  }
  String line = SeverityName(severity) + FSeparator + TimeStampText() + FSeparator;
  if (FFormat == kmkLogFormatCsv) line += subSystem + FSeparator;
  line += text + u"\r\n";
  if (!IsOpen() || FCurrentLogFileSize >= FLogFileSize) {
    FFileHdl.Close();
    OpenNewFile();
  }
  WriteText(line);
}

void TmkLog::WriteText(const String& text) {
  const rtl::AnsiString bytes = rtl::StringToAnsi(text);
  const int64_t written = FFileHdl.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  if (written > 0) FCurrentLogFileSize += static_cast<int32_t>(written);
}

// Deletes the oldest files so that LogFileCount - 1 remain, renumbers the
// rest from 1 when the next number would pass 9999, and returns the number
// of the new file.
int32_t TmkLog::PrepareNextNumber(const String& dir, const String& baseName, const String& ext) {
  std::vector<os::TDirEntry> entries;
  os::ListDirectory(dir, baseName + u"????" + ext, entries);
  std::vector<TLogFile> files;
  for (const os::TDirEntry& entry : entries) {
    if (entry.IsDirectory || entry.IsSymlink) continue;
    const int32_t number = FileNumber(entry.Name, baseName.size());
    if (number > 0) files.push_back({number, entry.Name});
  }
  std::sort(files.begin(), files.end(), [](const TLogFile& a, const TLogFile& b) {
    return a.Number != b.Number ? a.Number < b.Number : a.Name < b.Name;
  });
  // At most 9998 files are kept, so that renumbering leaves room for one more.
  const size_t keep = static_cast<size_t>(
      std::clamp<int32_t>(FLogFileCount - 1, 0, kmkLogMaxFileNumber - 1));
  const size_t surplus = files.size() > keep ? files.size() - keep : 0;
  for (size_t i = 0; i < surplus; ++i) os::DeleteFile(dir + files[i].Name);
  files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(surplus));
  if (files.empty()) return 1;
  if (files.back().Number < kmkLogMaxFileNumber) return files.back().Number + 1;
  // Ascending order keeps every target name free: file i (0-based) has a
  // number of at least i + 1 and the lower numbers were moved already.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto number = static_cast<int32_t>(i + 1);
    if (files[i].Number == number) continue;
    const String target = baseName + rtl::Format(u"%.4d", {number}) + ext;
    os::RenameFile(dir + files[i].Name, dir + target);
  }
  return static_cast<int32_t>(files.size()) + 1;
}

void TmkLog::OpenNewFile() {
  const String path = ExpandedFilePath();
  const String dir = os::ExtractFilePath(path);
  const String ext = os::ExtractFileExt(path);
  const String fileName = os::ExtractFileName(path);
  const String baseName = fileName.substr(0, fileName.size() - ext.size());
  if (!dir.empty()) ForceDirectoryTree(dir);
  const String name = LogFileName(PrepareNextNumber(dir.empty() ? String(u"./") : dir, baseName, ext));
  {
    os::TFileHandle created = os::TFileHandle::Open(name, os::TFileAccess::faReadWrite,
                                                    os::TShareMode::smExclusive,
                                                    os::TCreateDisposition::cdCreateAlways,
                                                    /*noFollow=*/true);
    if (!created.Valid())
      throw rtl::Exception(rtl::Format(u"Cannot create log file \"%s\"", {name}));
  }
  // Others may read the log while it is open, but not write to it.
  FFileHdl = os::TFileHandle::Open(name, os::TFileAccess::faReadWrite,
                                   os::ShareModeOf(os::fmOpenReadWrite | os::fmShareDenyWrite),
                                   os::TCreateDisposition::cdOpenExisting, /*noFollow=*/true);
  if (!FFileHdl.Valid()) throw rtl::Exception(rtl::Format(u"Cannot create log file \"%s\"", {name}));
  FCurrentLogFileSize = 0;
  if (FFormat == kmkLogFormatCsv)
    WriteText(u"\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";" + FHeader + u"\r\n");
}

}  // namespace engine
