// The type-name table of the SQL dialect and the column type of each SQL type.
#include "engine/sql/tree/QvlSqlTypes.h"

#include <array>

namespace engine {

using platform::rtl::StringView;

namespace {

using enum TQvlSqlType;

// Entry order matters where several names share a type: DECIMAL, DOUBLE, FLOAT and REAL all map to
// sqlDouble, and the reverse look-up takes whichever stands first.
constexpr std::array<TSqlTypeName, 24> kTypeNames{{
    {u"AUTOINC", sqlAutoInc},
    {u"BIGINT", sqlBigInt},
    {u"BOOLEAN", sqlBoolean},
    {u"BYTE", sqlByte},
    {u"CHAR", sqlChar},
    {u"DATE", sqlDate},
    {u"DECIMAL", sqlDouble},
    {u"DOUBLE", sqlDouble},
    {u"ENUM", sqlEnum},
    {u"FLOAT", sqlDouble},
    {u"GUID", sqlGuid},
    {u"INTEGER", sqlInteger},
    {u"LINK", sqlLink},
    {u"LONGVARBINARY", sqlLongVarBinary},
    {u"LONGVARCHAR", sqlLongVarChar},
    {u"LONGVARWCHAR", sqlLongVarWChar},
    {u"REAL", sqlDouble},
    {u"RELATION", sqlRelation},
    {u"SMALLINT", sqlSmallInt},
    {u"TIME", sqlTime},
    {u"TIMESTAMP", sqlTimeStamp},
    {u"VARCHAR", sqlVarChar},
    {u"VARWCHAR", sqlVarWChar},
    {u"WCHAR", sqlWChar},
}};

// Column type per SQL type, indexed by its ordinal (sqlNone: -1).
constexpr std::array<int8_t, kSqlTypeCount> kQvlTypes{
    -1, 16, 2, 4, 3, 1, 1, 13, 6, 17, 5, 9, 7, 11, 18, 18, 19, 20, 10, 12, 8, 21,
};


}  // namespace

// The span views the static table without copying, so it stays valid for the whole run.
std::span<const TSqlTypeName> SqlTypeNames() { return kTypeNames; }

StringView SqlTypeName(TQvlSqlType SqlType) {
  for (const TSqlTypeName& t : kTypeNames)
    if (t.SqlType == SqlType) return t.Name;
  // Reached for sqlNone, which has no entry in the table.
  return StringView();
}

int16_t SqlTypeColumnType(TQvlSqlType SqlType) {
  const auto i = static_cast<size_t>(SqlType);
  // The ordinal is the index, so a reordered enum needs the same reordering here: sqlDouble is 4
  // and yields 3. Values past the table yield -1, as sqlNone does.
  return i < kQvlTypes.size() ? kQvlTypes[i] : -1;
}

}  // namespace engine
