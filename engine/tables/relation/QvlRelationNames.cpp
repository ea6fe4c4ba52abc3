// Naming rules of a relation's files and indexes by table level: standard
// table names, index file names, link-table names, index kinds and the
// id-key column's name.
#include "engine/storage/base/mkStrUtils.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlRelation.h"
#include "platform/os/Path.h"

namespace engine {

namespace {

using platform::os::ExtractFileExt;
using platform::os::ExtractFileName;
using platform::rtl::SameText;

// Stored names may use "\" as the separator.
String FileNamePart(const String& Path) {
  // The caller's string stays untouched; the separators are replaced in a copy.
  String p = Path;
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  return ExtractFileName(p);
}

// Cutting off the folder first keeps a dot in a folder name from being taken for the start of an
// extension.
String ExtOf(const String& Name) { return ExtractFileExt(FileNamePart(Name)); }

bool IsDigit1To9(char16_t c) { return c >= u'1' && c <= u'9'; }

bool IsPositiveNumber(StringView Text) {
  if (Text.empty()) return false;
  int64_t value = 0;
  for (const char16_t c : Text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
    // Stops before a long run of digits can overflow the 64-bit value. The characters after this
    // point are no longer checked.
    if (value > 1'000'000'000) return true;
  }
  return value > 0;
}

}  // namespace

// The reserved name passes solely for a record-id column in first place from level 6 on. AddColumn
// uses this to let the name through although it fails the identifier check.
bool TQvlRelation::IsIdKeyColumn(const String& Name, int16_t ColumnType, int32_t ColumnNo, int16_t Level) {
  return Level >= 6 && ColumnNo == 1 && ColumnType == kQvlTypeRecordId &&
         CompareTextBuiltIn(Name, kIdKeyColumnName) == 0;
}

String TQvlRelation::CalcStdTableName(const String& TableName) { return String(StdTableNameView(TableName)); }

StringView TQvlRelation::StdTableNameView(StringView TableName) {
  // Every name lookup in the catalog starts here: no copy of the name.
  // One pass from the end finds the last dot and the last folder delimiter.
  size_t start = TableName.size();
  // The scan runs backwards, so the first dot it meets is the last one in the name, and it stops
  // at a folder delimiter before it can see dots in folder names.
  size_t dot = StringView::npos;
  while (start > 0) {
    const char16_t c = TableName[start - 1];
    if (c == u'/' || c == u'\\') break;
    if (c == u'.' && dot == StringView::npos) dot = start - 1;
    --start;
  }
  StringView name = TableName.substr(start);
  if (dot != StringView::npos) {
    // For "a/cust.dat" the scan ends with start 2 and dot 6, and the result is "cust". Other
    // extensions stay part of the name: "cust.rel" is returned whole. The result is a view into
    // the argument and must not outlive it.
    const StringView ext = TableName.substr(dot);
    if (SameText(ext, u".dat") || SameText(ext, u".qvlt")) name.remove_suffix(ext.size());
  }
  return name;
}

String TQvlRelation::CalcRelTableFileName(const String& TableStdName, const String& RelationColumnName,
                                          int16_t Level) {
  // With table "orders.qvlt" and column "items", level 6 gives "orders!rel_items.qvlt" and lower
  // levels give "items.rel". The table's name takes part from level 6 on, so two tables with an
  // equally named column get different files there.
  if (Level >= 6) {
    String base = TableStdName;
    const String ext = ExtOf(base);
    base.resize(base.size() - ext.size());
    return base + u"!rel_" + RelationColumnName + u".qvlt";
  }
  return RelationColumnName + u".rel";
}

String TQvlRelation::CalcTableFileName(TQvlTableFileKind Kind, const String& TableFileName, int16_t Level,
                                       bool IsLinkTable) {
  const bool current = Level >= 6;
  switch (Kind) {
    case TQvlTableFileKind::tfkData: return TableFileName + (current ? u".qvlt" : u".dat");
    case TQvlTableFileKind::tfkMemo: return TableFileName + (current ? u".qvlm" : u".mmo");
    case TQvlTableFileKind::tfkBlob: return TableFileName + (current ? u".qvlb" : u".blb");
    case TQvlTableFileKind::tfkFullText: return TableFileName + (current ? u".qvlf" : u".ift");
    case TQvlTableFileKind::tfkLock:
      // Below level 6 a link table has its own extensions for the lock, record-move and undo
      // files; from level 6 on both kinds of table share one.
      return TableFileName + (current ? u".qvll" : IsLinkTable ? u".rnt" : u".net");
    case TQvlTableFileKind::tfkRecordMove:
      return TableFileName + (current ? u".qvlv" : IsLinkTable ? u".rmv" : u".mov");
    case TQvlTableFileKind::tfkUndoLog:
      return TableFileName + (current ? u".qvlr" : IsLinkTable ? u".rtr" : u".tra");
  }
  // Reached for a Kind value outside the enumerators above; the base name comes back without an
  // extension.
  return TableFileName;
}

String TQvlRelation::CalcIndexFileName(const String& IndexName) {
  const String dir = GetFileDirectory(GetIndexKind(IndexName));
  const String name = Name();
  const int16_t level = Level();
  // For table "cust" and index "city" this gives "cust!city.qvli", at levels 4 and 5
  // "cust!city.ind".
  if (level >= 6) return dir + name + u"!" + IndexName + u".qvli";
  if (level >= 4) return dir + name + u"!" + IndexName + u".ind";
  // Below level 4 the table name is not added, and an index name that brings its own extension,
  // such as "cust.id", is already the file name.
  if (!ExtOf(IndexName).empty()) return dir + IndexName;
  return dir + IndexName + (!name.empty() && name[0] == u'~' ? u".$$i" : u".ind");
}

TQvlIndexKind TQvlRelation::GetIndexKind(const String& IndexName) {
  const String ext = ExtOf(IndexName);
  if (Level() >= 4) {
    if (!ext.empty()) return TQvlIndexKind::tikUser;
    // From level 4 on the prefix decides, in any letter case: "sys_Id", "sys_Inr" and "sys_In3"
    // are tikAdl, other "sys_" names such as "sys_Primary" are tikConstraint.
    if (IndexName.size() >= 4 && SameText(StringView(IndexName).substr(0, 4), u"sys_")) {
      const StringView rest = StringView(IndexName).substr(4);
      if (SameText(rest, u"Id") || SameText(rest, u"Inr")) return TQvlIndexKind::tikAdl;
      if (rest.size() > 2 && SameText(rest.substr(0, 2), u"In") && IsPositiveNumber(rest.substr(2))) {
        return TQvlIndexKind::tikAdl;
      }
      return TQvlIndexKind::tikConstraint;
    }
    // This test respects letter case, unlike the "sys_" test: "tmp1" is temporary, "TMP1" is a
    // user index.
    if (IndexName.compare(0, 3, u"tmp") == 0) return TQvlIndexKind::tikTemporary;
    return TQvlIndexKind::tikUser;
  }
  // Must come before the "$" test below, which would otherwise claim ".$$i" as temporary.
  if (ext.empty() || SameText(ext, u".ind") || SameText(ext, u".$$i")) return TQvlIndexKind::tikUser;
  if (ext.size() == 4 && ext[1] == u'$') return TQvlIndexKind::tikTemporary;
  if (SameText(ext, u".inr") || SameText(ext, u".id")) return TQvlIndexKind::tikAdl;
  if (ext.size() == 4 && SameText(StringView(ext).substr(0, 3), u".in") && IsDigit1To9(ext[3])) {
    return TQvlIndexKind::tikAdl;
  }
  return TQvlIndexKind::tikUnknown;
}

// Maps a system index name to its number: -1 and -2 for the two record-number indexes, -3 for the
// primary key (from level 4 on), 1 to 9 for the numbered ones, and -9999 for a name that is none
// of these. "sys_In3" and, below level 4, "cust.in3" both give 3.
int32_t TQvlRelation::GetSysIndexNoFromName(const String& IndexName) {
  if (Level() >= 4) {
    if (SameText(IndexName, u"sys_Inr")) return -1;
    if (SameText(IndexName, u"sys_Id")) return -2;
    if (SameText(IndexName, u"sys_Primary")) return -3;
    if (IndexName.size() == 7 && SameText(StringView(IndexName).substr(0, 6), u"sys_In") &&
        IsDigit1To9(IndexName[6])) {
      return IndexName[6] - u'0';
    }
    return -9999;
  }
  const String ext = ExtOf(IndexName);
  if (SameText(ext, u".inr")) return -1;
  if (SameText(ext, u".id")) return -2;
  if (ext.size() == 4 && SameText(StringView(ext).substr(0, 3), u".in") && IsDigit1To9(ext[3])) return ext[3] - u'0';
  return -9999;
}

}  // namespace engine
