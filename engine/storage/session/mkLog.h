// The utility log: diagnostic lines in numbered files (Log0001.txt, ...)
// that rotate by size and keep a given number of files; used by the page
// manager when one is attached. Independent of the session's engine log.
#pragma once

#include <cstdint>

#include "platform/os/File.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// "%TEMP%" at the start of the file path stands for the per-user private
// temporary folder.
inline constexpr char16_t kmkLogDefaultFilePath[] = u"%TEMP%\\Log.txt";
inline constexpr int32_t kmkLogDefaultFileSize = 20480000;
inline constexpr int16_t kmkLogDefaultFileCount = 5;
// Log file numbers run from 1 to this; beyond it the files are renumbered.
inline constexpr int32_t kmkLogMaxFileNumber = 9999;

// Line formats.
inline constexpr uint8_t kmkLogFormatPlain = 0;
inline constexpr uint8_t kmkLogFormatCsv = 1;

// Not locked: callers serialise access.
class TmkLog {
 public:
  TmkLog();
  TmkLog(const TmkLog&) = delete;
  TmkLog& operator=(const TmkLog&) = delete;
  ~TmkLog();

  // Writes one line for msg formatted with args, unless severity (0..4) is
  // above the threshold. Starts a new file first when the current one has
  // reached LogFileSize. A template that does not fit args is written as it
  // stands. Raises Exception when a new file cannot be created.
  void Log(int16_t severity, const String& subSystem, const String& msg,
           platform::rtl::FormatArgs args = {});
  // Extra text of the header line (semicolon format).
  void SetLogHeader(const String& header, platform::rtl::FormatArgs args = {});

  int16_t SeverityThreshold() const { return FSeverityThreshold; }
  // 0 or less closes the file; a positive value opens a new file when none is open.
  void SetSeverityThreshold(int16_t value);
  uint8_t LogFormat() const { return FFormat; }
  void SetLogFormat(uint8_t value);
  // Base path "<dir>/<name>.<ext>"; files are "<dir>/<name>0001.<ext>", ...
  const String& FilePath() const { return FFilePath; }
  void SetFilePath(const String& value) { FFilePath = value; }
  int16_t LogFileCount() const { return FLogFileCount; }
  void SetLogFileCount(int16_t value) { FLogFileCount = value; }
  int32_t LogFileSize() const { return FLogFileSize; }
  void SetLogFileSize(int32_t value) { FLogFileSize = value; }

  // The 3-character name of a severity ("ERR", "War", blanks).
  static String SeverityName(int16_t severity);
  // FilePath with "%TEMP%" replaced and "\" turned into "/".
  String ExpandedFilePath() const;
  // Name of log file number (1..9999) for the current file path.
  String LogFileName(int32_t number) const;
  bool IsOpen() const { return FFileHdl.Valid(); }

 private:
  void OpenNewFile();
  int32_t PrepareNextNumber(const String& dir, const String& baseName, const String& ext);
  void WriteText(const String& text);

  String FFilePath;
  platform::os::TFileHandle FFileHdl;
  uint8_t FFormat = kmkLogFormatPlain;
  int16_t FSeverityThreshold = -1;
  int32_t FLogFileSize = kmkLogDefaultFileSize;
  int32_t FCurrentLogFileSize = 0;
  int16_t FLogFileCount = kmkLogDefaultFileCount;
  String FHeader;
  String FSeparator = u" ";
};

}  // namespace engine
