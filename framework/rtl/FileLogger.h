// The framework's file logger: one line per event into a UTF-8 file per day,
// written by the logger's own thread so that callers never wait on the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

enum class TFileLoggerDecoration { IncludeComputerName, IncludeCustomFields };

class TFileLoggerDecorations {
 public:
  constexpr TFileLoggerDecorations() = default;
  constexpr TFileLoggerDecorations(std::initializer_list<TFileLoggerDecoration> items) {
    for (const TFileLoggerDecoration d : items) FBits |= Bit(d);
  }
  constexpr bool Contains(TFileLoggerDecoration d) const { return (FBits & Bit(d)) != 0; }

 private:
  static constexpr uint8_t Bit(TFileLoggerDecoration d) { return uint8_t(1u << static_cast<int>(d)); }
  uint8_t FBits = 0;
};

class TFileLoggerCustomField {
 public:
  TFileLoggerCustomField(String aName, String aValue) : FName(std::move(aName)), FValue(std::move(aValue)) {}
  const String& Name() const { return FName; }
  void SetName(String value) { FName = std::move(value); }
  const String& Value() const { return FValue; }
  void SetValue(String value) { FValue = std::move(value); }

 private:
  String FName;
  String FValue;
};

enum class TFileLoggerLevel { llInformation, llWarning, llError };

class TFileLogger {
 public:
  TFileLogger(String aPath, TFileLoggerDecorations aDecoration);
  explicit TFileLogger(TFileLoggerDecorations aDecoration);
  TFileLogger(const TFileLogger&) = delete;
  TFileLogger& operator=(const TFileLogger&) = delete;
  // Writes every line already handed over, then stops the writer thread.
  ~TFileLogger();

  const String& Path() const { return FPath; }
  void SetPath(String value) { FPath = std::move(value); }
  std::vector<std::unique_ptr<TFileLoggerCustomField>>& CustomFields() { return FCustomFields; }
  int32_t FailureCount() const { return FFailureCount.load(); }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool value) { FEnabled.store(value); }

  void LogInformation(StringView aMessage) { WriteLogLine(TFileLoggerLevel::llInformation, aMessage); }
  void LogWarning(StringView aMessage) { WriteLogLine(TFileLoggerLevel::llWarning, aMessage); }
  void LogError(StringView aMessage) { WriteLogLine(TFileLoggerLevel::llError, aMessage); }

  // The log file of today: folder and name of Path, "yyyy-mm-dd", extension.
  String GetDatedFileName() const;

 private:
  struct TPendingLine {
    String FileName;
    std::string Utf8;
  };

  static String GetLocalComputerName();
  void WriteLogLine(TFileLoggerLevel level, StringView aMessage);
  void WriteToFileAsync(String fileName, std::string utf8);
  // Appends text (UTF-8) to the file, sharing it with other processes by a
  // deny-writers lock with retries; false when it could not be written,
  // with aDisable set when its folder or file cannot be made at all.
  bool WriteToFile(const String& fileName, const std::string& utf8, bool& aDisable);
  void WriterLoop();

  String FPath;
  std::vector<std::unique_ptr<TFileLoggerCustomField>> FCustomFields;
  TFileLoggerDecorations FDecoration;
  String FComputerName;
  std::recursive_mutex FCS;
  std::atomic<int32_t> FFailureCount{0};
  std::atomic<bool> FEnabled{true};

  std::mutex FQueueLock;
  std::condition_variable FQueueSignal;
  std::deque<TPendingLine> FQueue;
  bool FStopping = false;
  std::thread FWriter;  // last: starts when everything above exists
};

}  // namespace framework
