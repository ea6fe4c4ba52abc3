// The catalog's entry to the keyword-table full-text scheme: resolves a
// table's Relation column to its relation table and dictionary, the column
// list to column numbers, reads the word list file and runs the build.
#include <algorithm>
#include <fstream>
#include <string>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/fulltext/QvlFullText.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/rtl/String.h"

namespace engine {

namespace {

// The lines of a text file, sorted, without duplicates; none when the file
// cannot be read.
std::vector<String> ReadWordList(const String& FileName) {
  std::vector<String> words;
  if (FileName.empty()) return words;
  // Binary mode keeps a CR LF line end as it is on any platform, so the carriage return has to be
  // taken off by hand below.
  std::ifstream in(platform::rtl::StringToUtf8(FileName), std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    words.push_back(platform::rtl::Utf8ToString(line));
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

// Returns 0 or a negative error code. Every return before the build leaves the three counters at
// 0. The unnamed int16_t parameter is not used.
int16_t TQvlCatalog::CreateFullTextIndex(TQvlRltnIdx RltnIdx, const String& RelationFieldName, const String& Fields,
                                         const String& ExtendedCharSet, int16_t, int32_t Cut,
                                         const String& ContraIndex, uint16_t Mode, int32_t Step,
                                         const TQvlProgressFunc& ProgressFunc, int32_t& SizeRelTable,
                                         int32_t& SizeIndexTable, int32_t& CountRecordsRead) {
  SizeRelTable = 0;
  SizeIndexTable = 0;
  CountRecordsRead = 0;
  TQvlRelation* table = GetRelation(RltnIdx);
  if (table == nullptr) return FServices->SetLastError(kMsgTableNotFound, {platform::rtl::IntToStr(RltnIdx)});
  // The build empties the tables and makes their indexes anew.
  if (const int16_t rc = RefuseInTransaction(*FServices, TableChangeText(table->Name())); rc < 0) return rc;
  const bool caseSensitive = FServices->CaseSensitive();
  const int16_t relColumn = table->FindColumn(RelationFieldName, caseSensitive);
  // A name that is not found, a column of another type and a column object of another class all
  // end as null, so the one check below covers them. The test for relColumn > 0 must come first,
  // as the number is then used to fetch the column.
  auto* column = relColumn > 0 && table->GetDataType(relColumn) == kQvlTypeRelation
                     ? dynamic_cast<TQvlAdlColumnDef*>(&table->GetColumnDef(relColumn))
                     : nullptr;
  if (column == nullptr) return FServices->SetLastError(kMsgUnknownIdentifier, {RelationFieldName});
  // Both slot numbers are 0 while the column is unresolved. The tables must be opened before
  // CheckFiles looks them up by name and fills in the numbers, and a second test finds out whether
  // that worked.
  if (column->LinkedRltnIdx <= 0 || column->RelatedRltnIdx <= 0) {
    OpenRelTables(RltnIdx);
    CheckFiles(1);
  }
  if (column->LinkedRltnIdx <= 0 || column->RelatedRltnIdx <= 0) {
    return FServices->SetLastError(kMsgTableNotFound, {table->CalcRelTableFileName(RelationFieldName)});
  }
  const TQvlRltnIdx relTable = column->LinkedRltnIdx;
  const TQvlRltnIdx dictionary = column->RelatedRltnIdx;

  TQvlFieldArray fields;
  size_t start = 0;
  // For "A, B" (size 4) the first comma is at 1 and gives "A", then start is 2, no comma is found,
  // the end is 4 and " B" is trimmed to "B"; start becomes 5 and the loop ends. Because of the <=,
  // an empty list or a trailing comma still looks up an empty name instead of passing it over.
  while (start <= Fields.size()) {
    const size_t comma = std::min(Fields.find(u',', start), Fields.size());
    const String name = platform::rtl::Trim(StringView(Fields).substr(start, comma - start));
    const int16_t c = table->FindColumn(name, caseSensitive);
    if (c < 1) return FServices->SetLastError(kMsgUnknownIdentifier, {name});
    fields.push_back({RltnIdx, c});
    start = comma + 1;
  }

  // The build hands over a plain relation, but CreateFastRelIndex belongs to TQvlBaseTable; a
  // relation of another class gets -13.
  const TKeywordFastRelIndexFunc fastIndex = [](TQvlRelation& Rel, TQvlIndexNo IndexNo, bool MaskNr) -> int16_t {
    auto* base = dynamic_cast<TQvlBaseTable*>(&Rel);
    return base != nullptr ? base->CreateFastRelIndex(IndexNo, MaskNr) : static_cast<int16_t>(-13);
  };
  int32_t built = 0;
  try {
    // A Step of 0 or less selects the default memory limit.
    built = TFullTextScanner::Build(*FServices, RltnIdx, fields, ProgressFunc,
                                    Step > 0 ? Step : kFtDefaultMemoryLimit, Mode, Cut, 0, ExtendedCharSet,
                                    dictionary, relTable, fastIndex, ReadWordList(ContraIndex));
  } catch (const EQvlEngine& e) {
    return FServices->SetLastError(e);
  }
  SizeRelTable = built;
  if (TQvlRelation* dict = GetRelation(dictionary)) SizeIndexTable = dict->GetRecordCount();
  CountRecordsRead = table->GetRecordCount();
  // Only a negative result is narrowed to int16_t; a count of built entries is reported through
  // SizeRelTable and never returned, so its size cannot turn it into an error code.
  return built < 0 ? static_cast<int16_t>(built) : int16_t{0};
}

}  // namespace engine
