// The enumerations shared by the SQL parser and the statement tree: the SQL
// column types of column definitions and CAST, and the ids of the standard
// functions.
#pragma once

#include <cstdint>
#include <span>

#include "platform/rtl/String.h"

namespace engine {

enum class TQvlSqlType : uint8_t {
  sqlNone, sqlInteger, sqlSmallInt, sqlByte, sqlDouble, sqlChar, sqlVarChar, sqlTime, sqlDate,
  sqlTimeStamp, sqlBoolean, sqlAutoInc, sqlLongVarChar, sqlLongVarBinary, sqlWChar, sqlVarWChar,
  sqlLongVarWChar, sqlBigInt, sqlLink, sqlRelation, sqlEnum, sqlGuid,
};
inline constexpr int kSqlTypeCount = 22;
static_assert(static_cast<int>(TQvlSqlType::sqlGuid) + 1 == kSqlTypeCount);

// The id of a standard function (stored as a byte).
enum class TFunctionId : uint8_t {
  sftNone, sftMax, sftMin, sftMaxN, sftMinN, sftFirst, sftLast, sftAvg, sftSum, sftCeiling,
  sftCount, sftPick, sftUpper, sftLower, sftExtract, sftExtractYear, sftExtractMonth,
  sftExtractDay, sftExtractWeekDay, sftExtractWeekDayName, sftExtractHour,
  sftExtractMillisecond, sftExtractMinute, sftExtractSecond, sftExtractWeek, sftFloor,
  sftFullTextRank, sftLog, sftSubString, sftTrim, sftTrimBoth, sftTrimLeading, sftTrimTrailing,
  sftCast, sftRealVal, sftChr, sftLen, sftAbs, sftExp, sftFrac, sftInt, sftRound, sftSqrt,
  sftRandom, sftLikeLower, sftLikeUpper, sftChar_Length, sftExchange, sftFillStr, sftStr,
  sftDigitStr, sftNTimes, sftCurrent_Date, sftCurrent_Time, sftCurrent_Timestamp,
  sftCurrentRecordId,
};
static_assert(static_cast<int>(TFunctionId::sftCurrentRecordId) == 55);

struct TSqlTypeName {
  platform::rtl::StringView Name;
  TQvlSqlType SqlType;
};

// The 24 type names in table order (several names per SQL type).
std::span<const TSqlTypeName> SqlTypeNames();
// The name of the first entry of that SQL type ("DECIMAL" for sqlDouble);
// empty when there is none.
platform::rtl::StringView SqlTypeName(TQvlSqlType SqlType);
// The engine column type of the SQL type; -1 for sqlNone.
int16_t SqlTypeColumnType(TQvlSqlType SqlType);

}  // namespace engine
