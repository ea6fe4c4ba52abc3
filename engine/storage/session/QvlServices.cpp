// The per-session services: last-error recording with its log entries, the
// choice of expression language for stored expressions, the encryption
// factory and the engine log with its five generations.
#include "engine/storage/session/QvlServices.h"

#include <algorithm>
#include <ctime>

#include "engine/storage/fs/mkMemoryFileSystem.h"
#include "platform/os/OsError.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FormatSettings.h"

namespace engine {

namespace os = platform::os;
namespace rtl = platform::rtl;
using rtl::Format;

namespace {

// RecordError writes at level 2, so a log at level 1 holds the opening and closing lines but no
// errors.
constexpr int16_t kErrorLogLevel = 2;
constexpr int16_t kFirstStoredSyntaxLevel = 5;  // "@" marks procedural-language text from here on
constexpr char16_t kServicesLogSource[] = u"Services";

bool IsDelimiter(char16_t c) { return c == u'/' || c == u'\\'; }

// The swap is one character for one, so the text keeps its length and an error position counted in
// the original line still points at the same character.
String TabsToBlanks(String text) {
  std::replace(text.begin(), text.end(), u'\t', u' ');
  return text;
}

// Text already at or beyond the width is returned whole, never cut, so a long value pushes the
// rest of its log line to the right.
String PadLeft(const String& text, size_t width) {
  return text.size() >= width ? text : String(width - text.size(), u' ') + text;
}

String TwoDigits(int value) {
  String s = rtl::IntToStr(value);
  return s.size() < 2 ? u"0" + s : s;
}

// A date or time pattern of the run-time library (d, m, y, h, n, s, z, "/",
// ":"); "m" right after an hour stands for minutes.
String FormatPattern(const String& pattern, const std::tm& t) {
  const rtl::TFormatSettings& fs = rtl::FormatSettings();
  String out;
  bool afterHour = false;
  // Each pass consumes one run of the same letter, in either case, and the run length selects the
  // form. For 5 March 2024 with "." as date separator, "dd/MM/yyyy" splits into runs of 2, 1, 2, 1
  // and 4 and gives "05.03.2024".
  for (size_t i = 0; i < pattern.size();) {
    const char16_t c = rtl::UpCase(pattern[i]);
    size_t n = 1;
    while (i + n < pattern.size() && rtl::UpCase(pattern[i + n]) == c) ++n;
    const bool two = n >= 2;
    switch (c) {
      case u'D':
        out += two ? TwoDigits(t.tm_mday) : rtl::IntToStr(t.tm_mday);
        break;
      // Three or more letters select the short month name, and tm_mon counts from 0, so it indexes
      // the names directly but needs 1 added when printed as a number.
      case u'M':
        if (afterHour)
          out += two ? TwoDigits(t.tm_min) : rtl::IntToStr(t.tm_min);
        else if (n >= 3)
          out += fs.ShortMonthNames[static_cast<size_t>(t.tm_mon)];
        else
          out += two ? TwoDigits(t.tm_mon + 1) : rtl::IntToStr(t.tm_mon + 1);
        // Only the first "m" run after an hour is taken as minutes; a later one is a month again.
        afterHour = false;
        break;
      // One or two letters give the last two digits of the year, so 2024 becomes "24"; longer runs
      // give the full year.
      case u'Y':
        out += n <= 2 ? TwoDigits((t.tm_year + 1900) % 100) : rtl::IntToStr(t.tm_year + 1900);
        break;
      case u'H':
        out += two ? TwoDigits(t.tm_hour) : rtl::IntToStr(t.tm_hour);
        afterHour = true;
        // The jump skips the reset below the switch, which would otherwise clear the hour mark
        // just set, and so it has to advance i itself.
        i += n;
        continue;
      case u'N':
        out += two ? TwoDigits(t.tm_min) : rtl::IntToStr(t.tm_min);
        break;
      case u'S':
        out += two ? TwoDigits(t.tm_sec) : rtl::IntToStr(t.tm_sec);
        break;
      // std::tm carries no fraction of a second, so the milliseconds are filled with zeros.
      case u'Z':
        out += String(n >= 3 ? 3 : 1, u'0');
        break;
      case u'/':
        out += String(n, fs.DateSeparator);
        break;
      case u':':
        out += String(n, fs.TimeSeparator);
        break;
      // Anything else is copied from the pattern itself, not from the upper-cased c, so literal
      // letters keep their case.
      default:
        out += pattern.substr(i, n);
        break;
    }
    // Blanks and colons leave the hour mark standing, so the "mm" in "hh:mm" is read as minutes;
    // any other run between them makes it a month.
    if (c != u'M' && c != u' ' && c != u':') afterHour = false;
    i += n;
  }
  return out;
}

// The run-time library's default text of the local date and time: short
// date, blank, long time; the time is left out at exact midnight.
String NowToDefaultStr() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // The reentrant form fills the local t, so sessions logging on different threads do not share a
  // result buffer.
  localtime_r(&now, &t);
  const rtl::TFormatSettings& fs = rtl::FormatSettings();
  String text = FormatPattern(fs.ShortDateFormat, t);
  if (t.tm_hour != 0 || t.tm_min != 0 || t.tm_sec != 0)
    text += u" " + FormatPattern(fs.LongTimeFormat, t);
  return text;
}

}  // namespace

// The sorter is given a reference to the stack, so the stack has to exist first. The order of the
// member declarations ensures this, not the order written here, so FStack must stay declared
// before FSorter.
TQvlServices::TQvlServices(int16_t sessionHdl)
    : FSessionHdl(sessionHdl),
      FStack(std::make_unique<TQvlStack>()),
      FSorter(std::make_unique<TQvlSorter>(*FStack)) {}

TQvlServices::~TQvlServices() {
  // Only an owned data file system is freed here; one lent through SetSharedDataFileSystem stays
  // with its owner.
  FDataFileSystem.reset();
  FLockFileSystem.reset();
  try {
    // Closing writes a last line to the log, and LogMessage raises when that write fails, hence
    // the guard.
    SetLogLevel(0);
  } catch (...) {
    // Destructors never throw; the file is closed with its handle.
  }
  // The sorter goes before the stack it refers to.
  FSorter.reset();
  FStack.reset();
}

TQvlIndexFindOptions TQvlServices::AutoCreateIndexesOption() const {
  return FAutoCreateIndexes ? TQvlIndexFindOptions{TQvlIndexFindOption::tifoCreate}
                            : TQvlIndexFindOptions{};
}

void TQvlServices::SetPrivateDir(const String& value) {
  FPrivateDir = value.empty() ? os::GetPrivateTempDir() : value;
  // The engine's own folder holds only names it spells itself (temporary
  // tables with their files, logs): lookups there need no search in another
  // case. A folder the caller names may hold anything.
  if (value.empty()) os::AddExactNameFolder(FPrivateDir);
  // LogFileName appends the file name directly and DetermineFileSystem compares lengths, so both
  // rely on the stored folder ending in a delimiter.
  if (FPrivateDir.empty() || !IsDelimiter(FPrivateDir.back())) FPrivateDir += os::kPathDelim;
  // The engine's own folder holds only its temporary tables, which no other
  // process reads: they need no file on disk. The files already made there
  // stay with the file system while any is still in use.
  FOwnPrivateDir = value.empty();
  if (FOwnPrivateDir && !FTempFileSystem) FTempFileSystem = std::make_unique<TmkMemoryFileSystem>();
}

TmkFileSystem* TQvlServices::DetermineFileSystem(const String& directory) const {
  String dir = directory;
  while (!dir.empty() && IsDelimiter(dir.back())) dir.pop_back();
  if (dir.empty()) return DataFileSystem();
  // The lengths may differ only by the stored trailing delimiter, so this is a test for the same
  // folder and not for a prefix: with "/t/p/" stored, "/t/p" matches (4 + 1 = 5), while "/t" and
  // "/t/p/x" go to the OS file system. The comparison is case-sensitive.
  if (FOwnPrivateDir && dir.size() + 1 == FPrivateDir.size() && FPrivateDir.starts_with(dir)) {
    return FTempFileSystem.get();
  }
  return FOSFileSystem;
}

// --- callbacks ---------------------------------------------------------------

TQvlRltnIdx TQvlServices::FindRltnIdx(const String& tableName) const {
  return OnFindRltnIdx ? OnFindRltnIdx(tableName) : TQvlRltnIdx{0};
}

int32_t TQvlServices::CalcRltnHdl(TQvlRltnIdx rltnIdx) const {
  return OnCalcRltnHdl ? OnCalcRltnHdl(rltnIdx) : 0;
}

int16_t TQvlServices::FindOrOpenTable(const String& tableName, uint16_t rights) const {
  // In the fallback nothing is opened, so rights plays no part.
  return OnOpenTable ? OnOpenTable(tableName, rights) : static_cast<int16_t>(FindRltnIdx(tableName));
}

std::unique_ptr<TQvlCalculation> TQvlServices::CreateCalculation(TQvlExpressionSyntax kind,
                                                                 const String& source) const {
  return OnCreateCalculation ? OnCreateCalculation(kind, source) : nullptr;
}

std::unique_ptr<TQvlCondition> TQvlServices::CreateCondition(TQvlExpressionSyntax kind,
                                                             const String& source) const {
  return OnCreateCondition ? OnCreateCondition(kind, source) : nullptr;
}

std::unique_ptr<TQvlCalculation> TQvlServices::CreateCalculation(const String& source,
                                                                 int16_t tableLevel) const {
  // The text passed on is choice.Source, already without its "@" mark, so the compiler behind the
  // factory does not see the mark.
  const TQvlExpressionChoice choice = ChooseExpressionSyntax(source, tableLevel);
  return CreateCalculation(choice.Kind, choice.Source);
}

std::unique_ptr<TQvlCondition> TQvlServices::CreateCondition(const String& source,
                                                             int16_t tableLevel) const {
  const TQvlExpressionChoice choice = ChooseExpressionSyntax(source, tableLevel);
  return CreateCondition(choice.Kind, choice.Source);
}

String TQvlServices::GetCalculationDef(const TQvlCalculation& calculation, int16_t tableLevel) {
  return GetExpressionDef(calculation.GetKind(), calculation.Source(), tableLevel);
}

String TQvlServices::GetConditionDef(const TQvlCondition& condition, int16_t tableLevel) {
  return GetExpressionDef(condition.GetSyntax(), condition.Source(), tableLevel);
}

TQvlExpressionChoice TQvlServices::ChooseExpressionSyntax(const String& source,
                                                          int16_t tableLevel) {
  // The level is tested before the mark: at level 4 "@a+b" stays whole, "@" included, while at
  // level 5 it becomes procedural text "a+b" and a plain "a+b" is SQL.
  if (tableLevel < kFirstStoredSyntaxLevel) return {TQvlExpressionSyntax::tesQuorvelPL, source};
  if (!source.empty() && source.front() == u'@')
    return {TQvlExpressionSyntax::tesQuorvelPL, source.substr(1)};
  return {TQvlExpressionSyntax::tesQuorvelSQL, source};
}

String TQvlServices::GetExpressionDef(TQvlExpressionSyntax kind, const String& source,
                                      int16_t tableLevel) {
  // Below level 5 the text has no place for a language mark, and from level 5 on its absence
  // already means SQL, so in both cases the text is stored as it is.
  if (tableLevel < kFirstStoredSyntaxLevel || kind != TQvlExpressionSyntax::tesQuorvelPL)
    return source;
  return u"@" + source;
}

// --- encryption and bounds -----------------------------------------------------

std::unique_ptr<TQvlEncryption> TQvlServices::CreateEncryption(TmkEncryptionMethod encryptionMethod,
                                                               const String& key, int16_t level) {
  using M = TmkEncryptionMethod;
  // Without a key nothing can be derived for the other methods; emProtection alone does not use
  // the key and goes on.
  if (key.empty() && encryptionMethod != M::emProtection) return nullptr;
  auto fast = [](const String& text) {
    return std::make_unique<TQvlFastEncryption>(static_cast<int32_t>(HashKeyText(text)));
  };
  switch (encryptionMethod) {
    // These two get an object and not null, so a caller that tests for null treats the table as
    // having an encryption method.
    case M::emProtection:
    case M::emClassic1:
      return std::make_unique<TQvlNoEncryption>();
    case M::emClassic5: {
      // From level 4 the whole key is hashed. Below it only the part after the last ";" counts, so
      // "abc;123" hashes "123", and a key without ";" yields null.
      if (level >= 4) return fast(key);
      // The numeric code part of a classic password follows the last ";".
      const size_t pos = key.rfind(u';');
      if (pos == String::npos) return nullptr;
      return fast(key.substr(pos + 1));
    }
    case M::emFast:
      return fast(key);
    case M::emBlowfish:
      return std::make_unique<TQvlBlowfishEncryption>(key);
    case M::emRijndael:
      return std::make_unique<TQvlRijndaelEncryption>(key);
    default:
      return nullptr;
  }
}

AnsiString TQvlServices::MaximumStringL(int32_t len) {
  // A negative length is raised to 0 before the cast; converted to size_t as it is, it would ask
  // for an enormous string.
  return AnsiString(static_cast<size_t>(std::max(len, 0)), '\x7F');
}

String TQvlServices::MaximumStringW(int32_t len, bool /*unicode*/) {
  return String(static_cast<size_t>(std::max(len, 0)), u'\x7F');
}

// --- last error ------------------------------------------------------------------

int16_t TQvlServices::RecordError(int16_t code, const String& message) {
  // This code stands for an error already recorded, so nothing is changed or logged and the
  // earlier code is returned again, or 0 when none was recorded.
  if (code == kInternalEngineError) return static_cast<int16_t>(-FLastErrorCode);
  // The fields are filled before the log is written, because LogMessage may raise: the error is
  // then still recorded.
  FLastErrorCode = code;
  FLastErrorMsg = message;
  // Where an earlier error lay is none of this one's (the forms with a
  // source set it again).
  FLastErrorUnitName.clear();
  FLastErrorLine.clear();
  FLastErrorLineNo = 0;
  FLastErrorPos = 0;
  // fetch_add returns the value before the addition, so adding 1 gives this error's own stamp. The
  // counter is shared by all services and starts at 0, which makes the first stamp 1 and leaves 0
  // to mean no error yet.
  FLastErrorStamp = FRecordStamp.fetch_add(1, std::memory_order_relaxed) + 1;
  // "Record not found" is an expected outcome of searches, not an error worth logging.
  if (code != kMsgRecordNotFound) LogMessage(kErrorLogLevel, Format(u"Error %d", {code}), message);
  return static_cast<int16_t>(-FLastErrorCode);
}

int16_t TQvlServices::SetLastError(int16_t code, rtl::FormatArgs args) {
  // Tested here as well as in RecordError, so that no message text is looked up or formatted for a
  // code that will not be recorded.
  if (code == kInternalEngineError) return static_cast<int16_t>(-FLastErrorCode);
  const String templ(EngineMessageText(code));
  String message;
  try {
    message = Format(templ, args);
  } catch (const rtl::Exception&) {
    // Arguments that do not fit the template must not hide the error itself, so the raw template
    // is recorded with the code.
    message = u"Invalid error message: " + templ;
  }
  return RecordError(code, message);
}

int16_t TQvlServices::SetLastError(int16_t code, const String& description) {
  const rtl::FormatArg arg(description);
  return SetLastError(code, rtl::FormatArgs{arg});
}

int16_t TQvlServices::SetLastError(const EQvlEngine& exc) {
  // The dynamic type decides, so a compiler error caught as a plain EQvlEngine still has its unit,
  // line and position recorded.
  if (const auto* compilerError = dynamic_cast<const EQvlCompilerError*>(&exc))
    return SetLastCompilerError(*compilerError);
  return RecordError(exc.Code(), exc.Message());
}

int16_t TQvlServices::SetLastError(int16_t code, const String& expression, int32_t position,
                                   rtl::FormatArgs args) {
  const int16_t result = SetLastError(code, args);
  // The location can only be set after the call above, which clears it. With the internal code the
  // earlier error stays in force, and so must its location.
  if (code != kInternalEngineError) {
    FLastErrorLine = TabsToBlanks(expression);
    FLastErrorPos = position;
  }
  return result;
}

int16_t TQvlServices::SetLastCompilerError(const EQvlCompilerError& exc) {
  const int16_t result = RecordError(exc.Code(), exc.Message());
  if (exc.Code() != kInternalEngineError) {
    FLastErrorUnitName = exc.ErrorUnitName();
    FLastErrorLine = TabsToBlanks(exc.ErrorLine());
    FLastErrorLineNo = exc.ErrorLineNo();
    FLastErrorPos = exc.ErrorCharNo();
  }
  return result;
}

void TQvlServices::ClearLastError() {
  FLastErrorCode = 0;
  FLastErrorMsg.clear();
  FLastErrorLine.clear();
  FLastErrorPos = 0;
}

std::unique_ptr<EQvlEngine> TQvlServices::CreateLastErrorExc() const {
  if (FLastErrorCode <= 0) return nullptr;
  // The stored message is already formatted and is taken over as it is. Only code and message
  // travel with the exception; the source location stays in the services.
  return std::make_unique<EQvlEngine>(EQvlEngine::WithMessage(FLastErrorCode, FLastErrorMsg));
}

// --- engine log --------------------------------------------------------------------

String TQvlServices::LogDir() const {
  if (!FPrivateDir.empty()) return FPrivateDir;
  // Without a private folder of its own the log still goes to the user's private folder.
  return os::GetPrivateTempDir();
}

String TQvlServices::LogFileName(int32_t generation) const {
  // Station 7 and generation 1 give "QvlLog7_01.txt". Station and folder are read at each call, so
  // changing them while the log is open affects later names but not the file being written.
  return LogDir() + Format(u"QvlLog%d_%.2d.txt", {FStation, generation});
}

int16_t TQvlServices::SetLogLevel(int16_t value) {
  // Files are shifted only when a closed log is opened; changing the level of an open one goes on
  // in the same file.
  if (FLogLevel == 0 && value > 0) {
    // Running from the oldest down keeps each target name free: 05 is deleted, 04 becomes 05, and
    // so on until 01 becomes 02 and its name is free for the new file.
    for (int32_t n = kQvlLogGenerations; n >= 1; --n) {
      const String name = LogFileName(n);
      if (!os::FileExists(name)) continue;
      if (n == kQvlLogGenerations)
        os::DeleteFile(name);
      else
        os::RenameFile(name, LogFileName(n + 1));
    }
    const String name = LogFileName(1);
    FLogFile = os::TFileHandle::Open(name, os::TFileAccess::faWrite, os::TShareMode::smShared,
                                     os::TCreateDisposition::cdCreateAlways, /*noFollow=*/true);
    // The level is still 0 here, so recording this error does not try to write to the log that
    // failed to open, and a later call can try again.
    if (!FLogFile.Valid()) return SetLastError(kMsgFileWriteError, {name});
    // The level has to be set before the opening line, since LogMessage drops everything while it
    // is 0.
    FLogLevel = std::min(value, kQvlMaxLogLevel);
    LogMessage(1, kServicesLogSource, u"Quorvel log file opened");
    return 0;
  }
  if (FLogLevel > 0 && value <= 0) {
    // The closing line needs the file open and the level above 0, so it comes before both are
    // reset.
    LogMessage(1, kServicesLogSource, u"Quorvel log file closed");
    FLogFile.Close();
    FLogLevel = 0;
    return 0;
  }
  // Reached when an open log changes level or a closed one is asked to stay closed: 9 becomes 4,
  // and a negative value becomes 0.
  FLogLevel = std::clamp<int16_t>(value, 0, kQvlMaxLogLevel);
  return 0;
}

void TQvlServices::LogMessage(int16_t level, const String& subSystem, const String& msgText) {
  // A lower number is more important: at log level 2 a message of level 1 or 2 is written and one
  // of level 3 is dropped.
  if (FLogLevel <= 0 || FLogLevel < level || !FLogFile.Valid()) return;
  const String line = PadLeft(NowToDefaultStr(), 12) + PadLeft(rtl::IntToStr(level), 2) +
                      PadLeft(subSystem, 20) + msgText + u"\r\n";
  const AnsiString bytes = rtl::StringToAnsi(line);
  // Counted after the conversion, since Write reports bytes and these need not equal the number of
  // characters.
  const auto size = static_cast<int64_t>(bytes.size());
  // A partial write counts as a failure too.
  if (FLogFile.Write(bytes.data(), size) != size)
    throw rtl::EInOutError(u"I/O error " + rtl::UIntToStr(os::GetLastOSError()),
                           static_cast<int>(os::GetLastOSError()));
}

}  // namespace engine
