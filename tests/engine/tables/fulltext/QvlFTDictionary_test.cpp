// The dictionary of a full-text index: look-ups remember where a word was
// found, and a remembered place that no longer holds the word is not
// trusted; the storage change count that tells it so.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"

#include "tests/engine/tables/fulltext/FTFixture.h"

namespace engine::fulltext_test {
namespace {

// Rewrites dictionary record RecNo to hold Word (same record id).
void RewriteWord(TQvlBaseTable& Dictionary, int32_t RecNo, const String& Word) {
  std::vector<uint8_t> before(static_cast<size_t>(Dictionary.RecordSize()));
  ASSERT_EQ(Dictionary.ReadRecord(RecNo, before.data()), 0);
  std::vector<uint8_t> after = before;
  Dictionary.SetAsStringW(after.data(), 1, Word, false);
  ASSERT_EQ(Dictionary.ReplaceRecord(after.data(), before.data(), TQvlBlobDataList(), RecNo), 0)
      << StringToUtf8(Dictionary.Services().LastErrorMsg());
}

TEST(FulltextDictionary, ARememberedWordIsCheckedAgainstItsRecord) {
  TFulltextEnv env(6);
  TQvlRelationDictionary& dict = env.Words();
  ASSERT_EQ(dict.BeginMerge(), 0);
  const int32_t apple = dict.Append(u"apple");
  const int32_t pear = dict.Append(u"pear");
  ASSERT_GT(apple, 0);
  ASSERT_GT(pear, apple);
  EXPECT_EQ(dict.Lookup(u"apple"), apple);
  EXPECT_EQ(dict.Lookup(u"APPLE"), apple);
  EXPECT_EQ(dict.Lookup(u"APPLE"), apple);
  EXPECT_EQ(dict.Lookup(u"plum"), 0);

  // The record that held "apple" now holds "plum": neither word may come
  // from what was remembered.
  RewriteWord(*env.Dictionary, 1, u"plum");
  EXPECT_EQ(dict.Lookup(u"apple"), 0);
  EXPECT_EQ(dict.Lookup(u"APPLE"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), apple);
  EXPECT_EQ(dict.Lookup(u"pear"), pear);
  dict.EndMerge();

  // Emptied, the dictionary knows no word.
  EXPECT_EQ(dict.Clear(), 0);
  ASSERT_EQ(dict.BeginMerge(), 0);
  EXPECT_EQ(dict.Lookup(u"pear"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), 0);
  dict.EndMerge();
}

// Rewrites the record id of dictionary record RecNo (same word).
void RewriteId(TQvlBaseTable& Dictionary, int32_t RecNo, int32_t Id) {
  std::vector<uint8_t> before(static_cast<size_t>(Dictionary.RecordSize()));
  ASSERT_EQ(Dictionary.ReadRecord(RecNo, before.data()), 0);
  std::vector<uint8_t> after = before;
  Dictionary.SetRecordId(after.data(), Id);
  ASSERT_EQ(Dictionary.ReplaceRecord(after.data(), before.data(), TQvlBlobDataList(), RecNo), 0)
      << StringToUtf8(Dictionary.Services().LastErrorMsg());
}

void DeleteWord(TQvlBaseTable& Dictionary, int32_t RecNo) {
  std::vector<uint8_t> record(static_cast<size_t>(Dictionary.RecordSize()));
  ASSERT_EQ(Dictionary.ReadRecord(RecNo, record.data()), 0);
  ASSERT_EQ(Dictionary.DeleteRecord(record.data(), RecNo), 0) << StringToUtf8(Dictionary.Services().LastErrorMsg());
}

// Remembered words are taken without reading their records while nothing
// but the dictionary's own appends changed the table: every other change,
// also one that leaves the word index as it was, must be seen.
TEST(FulltextDictionary, ChangesBesideItsOwnAppendsAreSeen) {
  TFulltextEnv env(6);
  TQvlRelationDictionary& dict = env.Words();
  ASSERT_EQ(dict.BeginMerge(), 0);
  const int32_t apple = dict.Append(u"apple");
  const int32_t pear = dict.Append(u"pear");
  const int32_t plum = dict.Append(u"plum");
  EXPECT_EQ(dict.Lookup(u"apple"), apple);
  EXPECT_EQ(dict.Lookup(u"pear"), pear);
  EXPECT_EQ(dict.Lookup(u"plum"), plum);

  // Only the id changes: the word index stays as it was.
  RewriteId(*env.Dictionary, 2, 77);
  EXPECT_EQ(dict.Lookup(u"pear"), 77);
  EXPECT_EQ(dict.Lookup(u"apple"), apple);

  // Deleting record 1 moves the last record ("plum") into its place.
  DeleteWord(*env.Dictionary, 1);
  EXPECT_EQ(dict.Lookup(u"apple"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), plum);
  EXPECT_EQ(dict.Lookup(u"pear"), 77);

  // Appends after those changes are remembered with the rest.
  const int32_t fig = dict.Append(u"fig");
  EXPECT_GT(fig, plum);
  EXPECT_EQ(dict.Lookup(u"fig"), fig);
  EXPECT_EQ(dict.Lookup(u"plum"), plum);
  dict.EndMerge();
}

// A flush of the dictionary table (as a nested lock's end may do in the
// middle of a merge) moves its change count but leaves the records: the
// remembered words are checked against their records, not searched again,
// and a real change after that is still seen.
TEST(FulltextDictionary, AFlushKeepsRememberedWords) {
  TFulltextEnv env(6);
  TQvlRelationDictionary& dict = env.Words();
  ASSERT_EQ(dict.BeginMerge(), 0);
  const int32_t apple = dict.Append(u"apple");
  const int32_t pear = dict.Append(u"pear");
  const int64_t searches = dict.SearchCount();
  EXPECT_EQ(dict.Lookup(u"apple"), apple);
  EXPECT_EQ(dict.SearchCount(), searches);

  const uint64_t before = env.Dictionary->DataChangeCount();
  ASSERT_EQ(env.Dictionary->Flush(false), 0);
  ASSERT_NE(env.Dictionary->DataChangeCount(), before);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(dict.Lookup(u"apple"), apple);
    EXPECT_EQ(dict.Lookup(u"pear"), pear);
  }
  EXPECT_EQ(dict.SearchCount(), searches);

  RewriteWord(*env.Dictionary, 1, u"plum");
  EXPECT_EQ(dict.Lookup(u"apple"), 0);
  EXPECT_EQ(dict.Lookup(u"plum"), apple);
  EXPECT_EQ(dict.Lookup(u"pear"), pear);
  dict.EndMerge();
}

// Two dictionary objects over one table (two indexes sharing it): the
// appends of one are changes for the other.
TEST(FulltextDictionary, AnotherObjectsChangesAreSeen) {
  TFulltextEnv env(6);
  TQvlRelationDictionary& first = env.Words();
  TQvlRelationDictionary second(*env.Dictionary);
  ASSERT_EQ(first.BeginMerge(), 0);
  const int32_t apple = first.Append(u"apple");
  EXPECT_EQ(second.Lookup(u"apple"), apple);
  const int32_t pear = second.Append(u"pear");
  EXPECT_EQ(first.Lookup(u"pear"), pear);
  EXPECT_EQ(first.Lookup(u"apple"), apple);
  RewriteWord(*env.Dictionary, 1, u"quince");
  EXPECT_EQ(second.Lookup(u"apple"), 0);
  EXPECT_EQ(first.Lookup(u"apple"), 0);
  EXPECT_EQ(first.Lookup(u"quince"), apple);
  first.EndMerge();
}

// What the dictionary relies on: the change count of a storage moves with
// every write, undo, invalidation and size change, is shared by the
// storages of one file, and an opening never repeats the numbers of an
// earlier one.
TEST(FulltextDictionary, StorageChangeCountMovesWithEveryChange) {
  TTableFolder folder;
  TmkOSFileSystem files;
  files.SetBaseDirectory(folder.Dir);
  TQvlPageManager& pm = GetPageManager();
  pm.RegisterClient(7, 1024);
  {
    TQvlClientStorage a(pm, &files, 7, nullptr);
    a.SetName(u"counted.bin");
    EXPECT_EQ(a.ChangeCount(), 0u);
    a.NewStorage();
    const uint64_t created = a.ChangeCount();
    EXPECT_NE(created, 0u);
    a.SetPageCount(2);
    EXPECT_NE(a.ChangeCount(), created);
    auto site = a.NewPage(0);
    uint64_t before = a.ChangeCount();
    site->WriteInt32(0, 5);
    EXPECT_NE(a.ChangeCount(), before);
    // A page already marked modified still counts each write.
    before = a.ChangeCount();
    site->WriteInt32(4, 6);
    EXPECT_NE(a.ChangeCount(), before);
    a.Flush();

    TQvlClientStorage b(pm, &files, 7, nullptr);
    b.SetName(u"counted.bin");
    b.Open(false, false);
    EXPECT_EQ(b.ChangeCount(), a.ChangeCount());
    before = a.ChangeCount();
    b.ReadPage(0)->WriteInt32(8, 7);
    EXPECT_NE(a.ChangeCount(), before);
    EXPECT_EQ(b.ChangeCount(), a.ChangeCount());

    // Reading counts nothing.
    before = a.ChangeCount();
    EXPECT_EQ(a.ReadPage(0)->ReadInt32(8), 7);
    EXPECT_EQ(a.ChangeCount(), before);

    for (const auto& change : std::vector<std::function<void()>>{
             [&] { a.Undo(); }, [&] { a.Invalidate(); }, [&] { a.SetPageCount(3); },
             [&] { a.WriteDirect(0, "x", 1); }}) {
      before = a.ChangeCount();
      change();
      EXPECT_NE(a.ChangeCount(), before);
    }

    // Closed and opened again: above every number of the earlier opening.
    const uint64_t last = a.ChangeCount();
    site.reset();
    a.Close();
    b.Close();
    EXPECT_EQ(a.ChangeCount(), 0u);
    a.Open(false, false);
    EXPECT_GT(a.ChangeCount(), last);
    a.Close();
  }
  pm.UnregisterClient(7, 1024);
}

}  // namespace
}  // namespace engine::fulltext_test
