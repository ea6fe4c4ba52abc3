// The engine's numbered messages, the exceptions that carry a message number
// (EQvlEngine, EQvlCompilerError) and the bridges between negative 16-bit
// result codes and those exceptions. Every engine layer reports through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Highest code of the message table.
inline constexpr int16_t kMaxEngineMessage = 191;

// The codes of the message table, named after what they report. The numbers
// are kept by callers, logs and the remote protocol: never renumber. Codes
// without text in the table have no name.
enum TQvlMessageCode : int16_t {
  kMsgCannotOpenFile = 1,
  kMsgFileReadError = 2,
  kMsgFileWriteError = 3,
  kMsgIndexInsertFailed = 4,
  kMsgIndexDeleteFailed = 5,
  kMsgNoSuitableIndex = 6,
  kMsgInvalidSearchCondition = 7,
  kMsgImportError = 8,
  kMsgOutputFormatError = 9,
  kMsgFileCloseError = 10,
  kMsgIndexDataTooLarge = 11,
  kMsgIndexOpenError = 12,
  kMsgIndexMismatch = 13,
  kMsgNotADataField = 14,
  kMsgLinkAcrossDatabases = 16,
  kMsgInvalidTextFileHandle = 18,
  kMsgRecordNotFound = 19,
  kMsgModuleNotFound = 20,
  kMsgIndexFileExists = 22,
  kMsgIndexAlreadyOpen = 23,
  kMsgExpressionSyntax = 25,
  kMsgInvalidFileName = 26,
  kMsgInconsistentIndexDefinition = 28,
  kMsgWrongProgramVersion = 29,
  kMsgUniqueViolation = 30,
  kMsgCannotOpenMemoFile = 31,
  kMsgMemoBlobNotAllowed = 32,
  kMsgMemoWriteError = 33,
  kMsgPermissionDenied = 34,
  kMsgTableAlreadyOpen = 35,
  kMsgIndexNotFound = 36,
  kMsgFileNotFound = 37,
  kMsgInvalidCredentials = 38,
  kMsgExpressionIncomplete = 41,
  kMsgOperatorNotAllowed = 42,
  kMsgValueOutOfRange = 43,
  kMsgTypeMismatch = 44,
  kMsgCharacterNotAllowed = 45,
  kMsgInvalidNumber = 46,
  kMsgNullNotAllowed = 47,
  kMsgLogicalOperandMissing = 48,
  kMsgInvalidParameterValue = 49,
  kMsgUnknownIdentifier = 50,
  kMsgArrayExpected = 51,
  kMsgUnknownError = 52,
  kMsgTooManyVariables = 53,
  kMsgEqualsMissing = 54,
  kMsgNumberExpected = 55,
  kMsgTokenExpected = 56,
  kMsgColumnCountMismatch = 57,
  kMsgInvalidTableName = 58,
  kMsgRecordTooLarge = 59,
  kMsgNestedTooDeep = 60,
  kMsgTooManyIndexLevels = 61,
  kMsgNoRecordIdColumn = 64,
  kMsgLinkTableNotFound = 65,
  kMsgNoRestructureRight = 66,
  kMsgTooManyIndexes = 67,
  kMsgSelectionEmpty = 68,
  kMsgFormulaMissing = 69,
  kMsgInvalidRangeConstraint = 70,
  kMsgDuplicateIdentifier = 71,
  kMsgFileExists = 72,
  kMsgTooManyIndexedLinks = 73,
  kMsgTooManyDigits = 74,
  kMsgExpressionTooLong = 75,
  kMsgMultipleAutoInc = 76,
  kMsgTooFewPlaceholders = 77,
  kMsgTooManyPlaceholders = 78,
  kMsgPageFull = 79,
  kMsgMultipleStandardIndexes = 80,
  kMsgValueOutOfTypeRange = 81,
  kMsgCommandNotAllowedHere = 82,
  kMsgDataFieldNotFound = 83,
  kMsgNoStandardIndex = 84,
  kMsgDefinitionMissing = 85,
  kMsgReportBandOrder = 86,
  kMsgInvalidAccess = 87,
  kMsgTableNotFound = 88,
  kMsgVariableExpected = 89,
  kMsgIndexWriteError = 90,
  kMsgIndexReadError = 91,
  kMsgSubreportEndMissing = 92,
  kMsgKeywordNotAllowed = 93,
  kMsgTooManyTables = 94,
  kMsgIndexCorrupt = 95,
  kMsgBlockNotTerminated = 97,
  kMsgInvalidIndexSpec = 98,
  kMsgOutOfMemory = 99,
  kMsgLocalProcNotPermitted = 101,
  kMsgEndprocExpected = 102,
  kMsgTableInUse = 103,
  kMsgTableLocked = 104,
  kMsgRecordLocked = 105,
  kMsgLoginError = 106,
  kMsgInvalidConnectionId = 107,
  kMsgTimeout = 108,
  kMsgNetworkError = 109,
  kMsgLockingError = 110,
  kMsgCannotOpenBlobStorage = 111,
  kMsgMemoStorageDamaged = 112,
  kMsgBlobStorageDamaged = 113,
  kMsgOperationCanceled = 114,
  kMsgNoWriteAccess = 115,
  kMsgIndexInUse = 116,
  kMsgNotAtTableLevel = 117,
  kMsgExternalProcFailed = 118,
  kMsgExternalProcNotFound = 119,
  kMsgOdbcInitFailed = 120,
  kMsgOdbcSourceFailed = 121,
  kMsgSqlQueryError = 122,
  kMsgException = 123,
  kMsgOldTableVersion = 124,
  kMsgAssignToConstant = 125,
  kMsgObjectRequired = 126,
  kMsgArrayTooLarge = 127,
  kMsgFullTextConditionError = 128,
  kMsgUnknownDbaseVersion = 129,
  kMsgFileInUse = 130,
  kMsgUnknownClass = 132,
  kMsgInvalidObject = 133,
  kMsgUnknownTableVersion = 134,
  kMsgText = 135,
  kMsgNotAMember = 136,
  kMsgInvalidDate = 137,
  kMsgUnknownCollation = 138,
  kMsgAggregateNotNumeric = 139,
  kMsgInvalidTime = 140,
  kMsgCreateFileDenied = 141,
  kMsgReadFileDenied = 142,
  kMsgZeroFieldSize = 143,
  kMsgUnknownColumnType = 144,
  kMsgAutoIncUndefined = 145,
  kMsgIncompatibleJoinFields = 146,
  kMsgLanguageDriverMismatch = 147,
  kMsgCreateIndexDenied = 149,
  kMsgTooManyValues = 150,
  kMsgEquateJoinSides = 151,
  kMsgDbaseThreeUnsupported = 152,
  kMsgExternalTableError = 153,
  kMsgRelationTableNotOpened = 154,
  kMsgFileNotDeleted = 155,
  kMsgStorageTooLarge = 156,
  kMsgAutoIncModified = 157,
  kMsgInvalidTimestamp = 158,
  kMsgLanguageDriverUnsupported = 159,
  kMsgNoWritePermission = 160,
  kMsgNoValue = 161,
  kMsgWrongFieldType = 162,
  kMsgUnknownVariableType = 164,
  kMsgOleCallError = 165,
  kMsgModuleRecursion = 166,
  kMsgConstraintViolation = 167,
  kMsgBlobFieldExpected = 168,
  kMsgMemoFieldExpected = 169,
  kMsgTableHasLocks = 170,
  kMsgCapacityReached = 171,
  kMsgGroupByMismatch = 172,
  kMsgInvalidIdentifier = 173,
  kMsgAmbiguousIdentifier = 174,
  kMsgTableStillAccessed = 175,
  kMsgInvalidIndexName = 176,
  kMsgTooFewArguments = 177,
  kMsgDivisionByZero = 178,
  kMsgParentRowMissing = 179,
  kMsgIntegrityViolation = 180,
  kMsgNotInEditMode = 181,
  kMsgNoCurrentRecord = 182,
  kMsgTransactionRunning = 183,
  kMsgParentTableNotFound = 184,
  kMsgInvalidLockFile = 185,
  kMsgInvalidPassword = 186,
  kMsgNotSupported = 187,
  kMsgOrderByNotInResult = 188,
  kMsgStringLengthOutOfRange = 189,
  kMsgInvalidRelationTable = 190,
  kMsgInvalidDatabaseName = 191,
  // The non-critical internal error: the error already recorded for the
  // session stands.
  kInternalEngineError = 9999,
};

// The raw template of a message (run-time library Format syntax). Empty for
// codes without text and for codes outside 1..191; the fixed internal text
// for 9999.
StringView EngineMessageText(int ACode);

// The message of ACode formatted with Args. Too few arguments or an argument
// of the wrong kind give the unformatted template; extra arguments are
// ignored. Never throws because of its arguments.
String FormatEngineMessage(int ACode, const platform::rtl::FormatArg* Args, size_t Count);
String FormatEngineMessage(int ACode, platform::rtl::FormatArgs Args);

// An engine error with its message number.
class EQvlEngine : public platform::rtl::Exception {
 public:
  // Message: the table text of ACode formatted with Args (see
  // FormatEngineMessage); for 9999 the fixed internal text.
  EQvlEngine(int16_t ACode, platform::rtl::FormatArgs Args);
  // Shorthand: Description is the single text argument of the template.
  EQvlEngine(int16_t ACode, StringView Description);
  // An error whose text was formatted before (a recorded last error).
  static EQvlEngine WithMessage(int16_t ACode, String Message);

  int16_t Code() const noexcept { return FCode; }

 protected:
  struct RawMessage {};
  EQvlEngine(RawMessage, int16_t ACode, String Message);

 private:
  int16_t FCode;
};

// An error found while compiling SQL or procedural-language text, with the
// unit, the text of the offending line and its position.
class EQvlCompilerError : public EQvlEngine {
 public:
  EQvlCompilerError(int16_t Code, String UnitName, String Line, int32_t LineNo, int32_t CharNo,
                    platform::rtl::FormatArgs Args);

  const String& ErrorUnitName() const noexcept { return FErrorUnitName; }
  const String& ErrorLine() const noexcept { return FErrorLine; }
  int32_t ErrorLineNo() const noexcept { return FErrorLineNo; }
  int32_t ErrorCharNo() const noexcept { return FErrorCharNo; }

 private:
  String FErrorUnitName;
  String FErrorLine;
  int32_t FErrorLineNo;
  int32_t FErrorCharNo;
};

// Raises EQvlEngine(ACode, Description).
[[noreturn]] void RaiseEngineError(int16_t ACode, StringView Description);

// Result unchanged when bit 15 is clear (a non-negative 16-bit result); else
// raises EQvlEngine with the code -Result (16-bit) and Args.
int32_t CheckEngineResult(int32_t Result, platform::rtl::FormatArgs Args = {});
// The same test; a negative result raises EQvlEngine 9999 without arguments.
int32_t CheckEngineResultInternal(int32_t Result);
// Value when negative, else 0.
int32_t ErrorCodeOrZero(int32_t Value);

}  // namespace engine
