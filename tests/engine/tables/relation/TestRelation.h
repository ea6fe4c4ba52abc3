// Test helpers around the in-memory relation: a listener that records what
// it hears, and an index built from a relation's records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/base/mkMemory.h"
#include "engine/storage/fs/mkFileSystem.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/relation/QvlRelation.h"
#include "tests/engine/tables/relation/MemoryRelation.h"
#include "platform/os/TempDir.h"

namespace engine::relation_test {

// Records every notification.
class TRecordingListener : public IRelationListener {
 public:
  void GetListenerTag(String& Tag) override { Tag = u"Recorder"; }
  // Pairs are kept in the order of the calls, so a test can compare the whole sequence of
  // deletions and moves.
  void ListenerRecordDeleted(int32_t Deleted, int32_t Moved) override { Deletes.push_back({Deleted, Moved}); }
  void ListenerRecordChanged(int32_t RecordNo) override { Changed.push_back(RecordNo); }
  void ListenerRelationChanged() override { ++RelationChanged; }
  void ListenerRelationEmptied() override { ++Emptied; }
  void ListenerCanRemoveIndex(TQvlIndexNo IndexNo, bool& CanRemove) override {
    // Counts each question, also those that are not answered with a refusal.
    ++Asked;
    // CanRemove is only ever set to false here; otherwise it keeps the value it came with, so a
    // refusal already in it is not undone.
    if (IndexNo == ReadsIndex) CanRemove = false;
  }
  void ListenerIndexRemoved(TQvlIndexNo IndexNo) override { Removed.push_back(IndexNo); }
  bool ListenerIsEditingRecord(int32_t RecordNo) override { return RecordNo == Editing; }

  std::vector<std::pair<int32_t, int32_t>> Deletes;
  std::vector<int32_t> Changed;
  std::vector<TQvlIndexNo> Removed;
  int RelationChanged = 0;
  int Emptied = 0;
  int Asked = 0;
  TQvlIndexNo ReadsIndex = -1;
  int32_t Editing = 0;
};

// Index No of R named Name from Specification, built from R's records in a
// file of Folder and opened.
inline void MakeIndex(TTestRelation& R, TIndexFolder& Folder, TQvlServices& Services, TQvlIndexNo No,
                      const String& Name, const String& Specification,
                      TQvlIndexKind Kind = TQvlIndexKind::tikUser) {
  std::unique_ptr<TQvlSortDef> def;
  // A failing ASSERT leaves only this function, not the calling test, which goes on unless it
  // checks for a fatal failure itself.
  ASSERT_EQ(R.CalcIndexDefinition(Specification, false, def), 0) << platform::rtl::StringToUtf8(Services.LastErrorMsg());
  def->SetName(Name);
  // For a relation named Stock and an index ByName the file is Stock!ByName.qvli.
  auto file = Folder.Index(Services, Name, Kind, R.Name() + u"!" + Name + u".qvli");
  file->SetCompareFunction(R.IndexCompareFunction());
  // The definition is moved into the file here, so its name has to be set before this step.
  ASSERT_EQ(file->SetIndexDefinition(std::move(def)), 0);
  // R takes over the file and the local pointer is empty afterwards. That is why the compare
  // function and definition are set first, and why building and opening go through R by index
  // number.
  R.AddIndex(No, std::move(file));
  ASSERT_EQ(R.ErzeugeIndexFile(No, 100, false, TQvlProgressFunc()), 0) << platform::rtl::StringToUtf8(Services.LastErrorMsg());
  ASSERT_TRUE(R.CheckIndexOpen(No, true)) << platform::rtl::StringToUtf8(Services.LastErrorMsg());
}

}  // namespace engine::relation_test
