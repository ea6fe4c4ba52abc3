// Helpers for full-text index tests: a session over a temporary folder with
// a dictionary table (word column, record-id column, index on the word), an
// index over it, and a plain model of the documents to compare hits with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlBookmarkList.h"
#include "engine/tables/fulltext/QvlFTDictionary.h"
#include "engine/tables/fulltext/QvlFTIndex.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "tests/engine/tables/table/TableFixture.h"

namespace engine::fulltext_test {

using table_test::AddColumnOk;
using table_test::TSession;
using table_test::TTableFolder;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

using TRecords = std::vector<int32_t>;

// Creates the dictionary table FileName at Level: a String(40) "Word" and a
// record-id column "Id", indexed on the word; returned open.
inline std::unique_ptr<TQvlBaseTable> MakeDictionary(TSession& Session, const String& FileName, int16_t Level,
                                                     bool Wide = false) {
  {
    auto table = Session.Table(FileName);
    table->SetLevel(Level);
    table->SetCapacity(1000);
    AddColumnOk(*table, u"Word", Wide ? kQvlTypeWideString : kQvlTypeString, 40);
    AddColumnOk(*table, u"Id", kQvlTypeRecordId, 1);
    EXPECT_EQ(table->NewFile(Session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0)
        << StringToUtf8(Session.Services.LastErrorMsg());
    EXPECT_EQ(table->Close(), 0);
  }
  auto table = Session.Open(FileName);
  if (!table) return nullptr;
  EXPECT_GE(table->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()), 0)
      << StringToUtf8(Session.Services.LastErrorMsg());
  return table;
}

// A closed index object on a storage of the session's data file system.
inline std::unique_ptr<TQvlFulltextIndex> MakeIndex(TSession& Session, const String& FileName, int16_t Level) {
  auto storage =
      std::make_unique<TQvlClientStorage>(GetPageManager(), Session.Services.DataFileSystem(), 1, nullptr);
  auto index = std::make_unique<TQvlFulltextIndex>(u"Body", std::move(storage), Level);
  index->SetFileName(FileName);
  return index;
}

// The values of one document: column number and text.
inline TQvlBlobDataList Values(std::initializer_list<std::pair<int32_t, const char16_t*>> Columns) {
  TQvlBlobDataList list;
  for (const auto& [column, text] : Columns) list.push_back({column, AnsiString(), String(text)});
  return list;
}

// A database folder with a dictionary and an open index over columns 1..2.
class TFulltextEnv {
 public:
  explicit TFulltextEnv(int16_t Level, std::vector<int16_t> Columns = {1, 2}) {
    Dictionary = MakeDictionary(Session, u"Words.qvlt", Level);
    Index = MakeIndex(Session, u"Docs!Body.qvlf", Level);
    Index->SetColumns(Columns);
    Index->SetDictionaryName(u"Words");
    if (Dictionary) Index->SetDictionary(std::make_unique<TQvlRelationDictionary>(*Dictionary));
    Index->NewFile();
  }
  ~TFulltextEnv() {
    Index.reset();
    Dictionary.reset();
  }

  // The index's own dictionary.
  TQvlRelationDictionary& Words() { return *dynamic_cast<TQvlRelationDictionary*>(Index->Dictionary()); }
  void Merge() { Index->ApplyScan(TQvlProgressFunc2(), nullptr, 0, 0, 0); }
  // Indexes the documents as records 1..n and merges.
  void Load(const std::vector<TQvlBlobDataList>& Docs) {
    Index->StartScan();
    for (size_t i = 0; i < Docs.size(); ++i) Index->InsertStrings(Docs[i], static_cast<int32_t>(i + 1));
    Merge();
  }
  // Hits of the bit form over RecordCount records, ascending.
  TRecords Hits(const String& Expr, int32_t RecordCount, int64_t Mask = kQvlAllColumns) {
    TQvlFulltextResult result(RecordCount);
    Index->Search(Expr, Mask, result);
    TRecords hits;
    for (int32_t r = 1; r <= RecordCount; ++r)
      if (result.IsIncluded(r)) hits.push_back(r);
    return hits;
  }
  // Records of the bookmark form in delivery order, with their ranks.
  TRecords Listed(const String& Expr, int32_t RecordCount, std::vector<int16_t>* Ranks = nullptr) {
    TQvlBookmarkList list;
    Index->Search(Expr, kQvlAllColumns, list, Ranks, RecordCount);
    TRecords records;
    for (int32_t i = 0; i < list.Size(); ++i) records.push_back(list[i]);
    return records;
  }
  // Every tree entry as (word, record, count, mask).
  struct TEntry {
    String Word;
    int32_t RecordNo;
    int32_t Count;
    int64_t Mask;
    bool operator==(const TEntry&) const = default;
  };
  std::vector<TEntry> Entries() {
    std::map<int32_t, String> words;
    std::vector<uint8_t> record(static_cast<size_t>(Dictionary->RecordSize()));
    for (int32_t r = 1; r <= Dictionary->RecordCount(); ++r) {
      EXPECT_EQ(Dictionary->ReadRecord(r, record.data()), 0);
      String word;
      Dictionary->GetAsStringW(record.data(), 1, word);
      int32_t id = 0;
      Dictionary->GetRecordId(record.data(), id);
      words[id] = word;
    }
    std::vector<TEntry> entries;
    std::vector<uint8_t> e(static_cast<size_t>(Index->EntrySize()));
    bool ok = Index->Tree()->FindFirst(e.data(), static_cast<uint16_t>(e.size())) == kQvlTreeFound;
    while (ok) {
      entries.push_back({words[TmkMemory::ReadInt32(e.data(), 4)], TmkMemory::ReadInt32(e.data(), 0),
                         Index->EntryCount(e.data()), Index->EntryMask(e.data())});
      ok = Index->NextEntry(e.data());
    }
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
      return a.Word != b.Word ? a.Word < b.Word : a.RecordNo < b.RecordNo;
    });
    return entries;
  }

  TTableFolder Folder;
  TSession Session{Folder.Dir, 1, 101};
  std::unique_ptr<TQvlBaseTable> Dictionary;
  std::unique_ptr<TQvlFulltextIndex> Index;
};

// Bytes of a hex fixture ("# size N", then "offset: bytes" rows).
inline std::vector<uint8_t> LoadHexFixture(const std::string& Name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/fulltext/" + Name);
  EXPECT_TRUE(in.good()) << Name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1), nullptr, 16);
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}

}  // namespace engine::fulltext_test
