// Referential integrity of the catalog's tables: the hooks installed on every
// table and alias, the parent check of a written child record, and the
// no-action and cascade rules run when a parent record changes or goes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlRelationLocks.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace os = platform::os;
using platform::rtl::FormatArgs;

namespace {

constexpr char16_t kChildAccessorTag[] = u"ChildAccessor";
constexpr int32_t kLowerRecordNo = 1;
constexpr int32_t kUpperRecordNo = std::numeric_limits<int32_t>::max();


// The definition of an open index; null when it cannot be opened.
const TQvlSortDef* OpenIndexDef(TQvlRelation& Relation, int32_t IndexNo) {
  if (IndexNo < 0 || IndexNo > kMaxIndexNo) return nullptr;
  const auto no = static_cast<TQvlIndexNo>(IndexNo);
  if (!Relation.CheckIndexOpen(no, false)) return nullptr;
  const TQvlIndexFile* file = Relation.GetIndexFile(no);
  return file != nullptr ? file->IndexDef() : nullptr;
}

// The leading levels of an index that hold a foreign key's columns: the
// index found for the key may carry further levels behind them.
TQvlSortDef KeyLevels(const TQvlSortDef& IndexDef, const TQvlForeignKeyDef& Rule) {
  TQvlSortDef part(IndexDef);
  const auto columns = static_cast<int16_t>(std::min<size_t>(Rule.ColumnNames().size(), kQvlMaxSortLevels));
  part.LevelCount = std::min(part.LevelCount, columns);
  return part;
}

// The two index sides of one foreign key: the child's and the parent's,
// cut to the key's columns.
struct TKeySides {
  const TQvlSortDef* ChildDef = nullptr;
  const TQvlSortDef* ParentDef = nullptr;
  int16_t Levels = 0;
};

// Writes the values of the key levels of SourceDef in SourceRec into the
// matching levels of TargetDef in TargetRec. With Fill, the target's other
// levels get their type's minimum (Upper false) or maximum, so that a key
// computed from TargetRec is a bound over every entry with that key.
int16_t TransferKey(TQvlRelation& Source, const uint8_t* SourceRec, const TQvlSortDef& SourceDef,
                    TQvlRelation& Target, const TQvlSortDef& TargetDef, int16_t Levels, bool Fill, bool Upper,
                    uint8_t* TargetRec) {
  const int32_t count = Fill ? TargetDef.LevelCount : Levels;
  for (int32_t n = 0; n < count; ++n) {
    const TQvlSortDefItem& item = TargetDef.Items[static_cast<size_t>(n)];
    if (item.FieldNo < 1 || item.FieldNo > Target.ColumnCount()) continue;
    const TQvlDataType& type = *Target.GetColumnDef(item.FieldNo).DataType;
    TQvlOwnedValue value(type);
    const int16_t sourceField = n < Levels ? SourceDef.Items[static_cast<size_t>(n)].FieldNo : int16_t{0};
    if (sourceField >= 1 && sourceField <= Source.ColumnCount()) {
      Source.GetValue(SourceRec, sourceField, value.Value(), type);
    } else if (Upper == item.Descending) {
      type.GetMinimum(value.Value());
    } else {
      type.GetMaximum(value.Value());
    }
    if (const int16_t rc = Target.SetValue(TargetRec, item.FieldNo, value.Value(), type); rc < 0) return rc;
  }
  return 0;
}

// The key transfer between two tables into a private record of the target:
// the entry of the target index for RecordNo. No accessor's record is used
// as scratch, so that an edit under way elsewhere stays as it is.
int16_t TransferKeyInfo(TQvlRelation& Source, const uint8_t* SourceRec, const TQvlSortDef& SourceDef,
                        TQvlRelation& Target, const TQvlSortDef& TargetDef, int16_t Levels, int32_t RecordNo,
                        std::vector<uint8_t>& Key) {
  std::vector<uint8_t> record(static_cast<size_t>(std::max(Target.RecordSize(), 0)), 0);
  if (const int16_t rc = TransferKey(Source, SourceRec, SourceDef, Target, TargetDef, Levels, true,
                                     RecordNo == kUpperRecordNo, record.data());
      rc < 0) {
    return rc;
  }
  Key.assign(std::max<size_t>(Key.size(), static_cast<size_t>(TargetDef.Size())), 0);
  return Target.CalcIndexInfo(record.data(), TargetDef, RecordNo, Key.data()) < 0 ? int16_t{-9999} : int16_t{0};
}

// The table's folder with a trailing delimiter; empty when it has none.
String TableFolder(const TQvlBaseTable& Table) { return os::ExtractFilePath(os::NormalizePath(Table.FileName())); }

}  // namespace

void TQvlCatalog::InstallIntegrityHooks(TQvlRelation& Relation) {
  Relation.OnCheckReferentialIntegrity = [this](TQvlRelation& Child, const TQvlForeignKeyDef& Rule,
                                                const uint8_t* NewRecBuffer) {
    return CheckReferentialIntegrity(Child, Rule, NewRecBuffer);
  };
  Relation.OnExecuteInsertIntegrityRules = [](TQvlRelation&, const uint8_t*, const uint8_t*, bool) -> int16_t {
    return 0;
  };
  Relation.OnExecuteUpdateIntegrityRules = [this](TQvlRelation& Parent, const uint8_t* NewRecBuffer,
                                                  const uint8_t* OrigRecBuffer, bool Before) {
    return ExecuteUpdateIntegrityRules(Parent, NewRecBuffer, OrigRecBuffer, Before);
  };
  Relation.OnExecuteDeleteIntegrityRules = [this](TQvlRelation& Parent, const uint8_t*,
                                                  const uint8_t* OrigRecBuffer, bool Before) {
    return ExecuteDeleteIntegrityRules(Parent, OrigRecBuffer, Before);
  };
  if (auto* table = dynamic_cast<TQvlBaseTable*>(&Relation)) {
    table->OnOpenParentTable = [this](TQvlBaseTable& Child, const String& TableName, bool Force) {
      return OpenParentTable(Child, TableName, Force);
    };
  }
}

int16_t TQvlCatalog::OpenParentTable(TQvlBaseTable& Table, const String& TableName, bool Force) {
  if (const TQvlRltnIdx open = FindRltnIdx(TableName); open > 0) return open;
  // A stored name never leads out of the table's folder.
  if (!IsPlainTableName(TableName)) return FServices->SetLastError(kMsgFileNotFound, {TableName});
  return OpenTable(TableFolder(Table) + TableName, String(), Table.Rights(), true, Force, false);
}

int16_t TQvlCatalog::CheckReferentialIntegrity(TQvlRelation& Relation, const TQvlForeignKeyDef& Rule,
                                               const uint8_t* NewRecBuffer) {
  const TQvlRltnIdx parentIdx = Rule.ParentRltnIdx();
  if (parentIdx < 0) return FServices->SetLastError(static_cast<int16_t>(-parentIdx), FormatArgs{});
  if (parentIdx == 0) return 0;
  TQvlRelation* parent = GetRelation(parentIdx);
  const TQvlSortDef* childIndex = OpenIndexDef(Relation, Rule.ChildIndexNo());
  const TQvlSortDef* parentIndex = parent != nullptr ? OpenIndexDef(*parent, Rule.ParentIndexNo()) : nullptr;
  if (childIndex == nullptr || parentIndex == nullptr) {
    return FServices->SetLastError(kMsgNoSuitableIndex, {Rule.ColumnNamesStr()});
  }
  const TQvlSortDef childKey = KeyLevels(*childIndex, Rule);
  const TQvlSortDef parentKey = KeyLevels(*parentIndex, Rule);
  if (Relation.IsSortInfoNull(NewRecBuffer, childKey)) return 0;
  std::vector<uint8_t> probe;
  if (const int16_t rc = TransferKeyInfo(Relation, NewRecBuffer, childKey, *parent, *parentIndex,
                                         childKey.LevelCount, kLowerRecordNo, probe);
      rc < 0) {
    return rc;
  }
  std::vector<uint8_t> found(probe.size(), 0);
  int16_t search = 0;
  {
    const TRelationReadLock readLock(*parent);
    if (readLock.Result() < 0) return readLock.Result();
    search = parent->FindSortInfo(static_cast<TQvlSortNo>(Rule.ParentIndexNo()), probe.data(), found.data());
  }
  if (search < 0) return search;
  if (search != 0 && parent->IsSameIndexInfo(probe.data(), found.data(), parentKey)) return 0;
  return FServices->SetLastError(kMsgParentRowMissing, {Rule.Name()});
}

int16_t TQvlCatalog::ExecuteDeleteIntegrityRules(TQvlRelation& Relation, const uint8_t* OrigRecBuffer,
                                                 bool Before) {
  const TQvlReferentialAction selected = Before ? TQvlReferentialAction::traNone : TQvlReferentialAction::traCascade;
  for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) {
    if (!IsActiveRltnIdx(i)) continue;
    TQvlRelation& child = *GetRelation(i);
    for (int32_t r = 0; r < child.GetIntegrityRuleCount(); ++r) {
      const TQvlForeignKeyDef* rule = child.GetIntegrityRule(r);
      if (rule == nullptr || rule->ParentRltnIdx() != Relation.RltnIdx() || rule->DeleteAction() != selected) {
        continue;
      }
      const int16_t rc = RunIntegrityRule(child, *rule, Relation, OrigRecBuffer, nullptr, !Before);
      if (rc < 0) return rc;
    }
  }
  return Before ? CheckCascadeDeletes(Relation, OrigRecBuffer, 0) : int16_t{0};
}

int16_t TQvlCatalog::ExecuteUpdateIntegrityRules(TQvlRelation& Relation, const uint8_t* NewRecBuffer,
                                                 const uint8_t* OrigRecBuffer, bool Before) {
  const TQvlReferentialAction selected = Before ? TQvlReferentialAction::traNone : TQvlReferentialAction::traCascade;
  for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) {
    if (!IsActiveRltnIdx(i)) continue;
    TQvlRelation& child = *GetRelation(i);
    for (int32_t r = 0; r < child.GetIntegrityRuleCount(); ++r) {
      const TQvlForeignKeyDef* rule = child.GetIntegrityRule(r);
      if (rule == nullptr || rule->ParentRltnIdx() != Relation.RltnIdx()) continue;
      // Before the change a cascade is only checked for rows it could not edit.
      const bool check = Before && rule->UpdateAction() == TQvlReferentialAction::traCascade;
      if (rule->UpdateAction() != selected && !check) continue;
      const TQvlSortDef* parentIndex = OpenIndexDef(Relation, rule->ParentIndexNo());
      if (parentIndex == nullptr) return FServices->SetLastError(kMsgNoSuitableIndex, {rule->ColumnNamesStr()});
      // A change that leaves the referenced columns alone concerns no child.
      const TQvlSortDef parentKey = KeyLevels(*parentIndex, *rule);
      std::vector<uint8_t> before(static_cast<size_t>(parentIndex->Size()), 0);
      std::vector<uint8_t> after(before.size(), 0);
      Relation.CalcIndexInfo(OrigRecBuffer, *parentIndex, 0, before.data());
      Relation.CalcIndexInfo(NewRecBuffer, *parentIndex, 0, after.data());
      if (Relation.IsSameIndexKey(before.data(), after.data(), parentKey)) continue;
      const int16_t rc = check ? CheckCascadeRule(child, *rule, Relation, OrigRecBuffer, false, 0)
                               : RunIntegrityRule(child, *rule, Relation, OrigRecBuffer, NewRecBuffer, !Before);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

namespace {

// Narrows Children (an accessor on Child) to the children of the parent
// record Record under Rule: 1, 0 when a NULL key leaves it without
// children, or a negative result.
int16_t SetChildRange(TQvlServices& Services, TQvlAccessor& Children, TQvlRelation& Child,
                      const TQvlForeignKeyDef& Rule, TQvlRelation& Parent, const uint8_t* Record) {
  const TQvlSortDef* childIndex = OpenIndexDef(Child, Rule.ChildIndexNo());
  const TQvlSortDef* parentIndex = OpenIndexDef(Parent, Rule.ParentIndexNo());
  if (childIndex == nullptr || parentIndex == nullptr) return Services.SetLastError(kMsgNoSuitableIndex, {Rule.ColumnNamesStr()});
  const TQvlSortDef parentKey = KeyLevels(*parentIndex, Rule);
  // Children whose key is NULL have no parent: a parent row with a NULL key
  // has no children.
  if (Parent.IsSortInfoNull(Record, parentKey)) return 0;
  const auto childNo = static_cast<TQvlIndexNo>(Rule.ChildIndexNo());
  try {
    Children.SetAccess(TQvlAccessType::tatIndex, childNo, false);
  } catch (const EQvlEngine& e) {
    return Services.SetLastError(e);
  }
  std::vector<uint8_t> lower(static_cast<size_t>(std::max(Children.IndexInfoSize(), childIndex->Size())), 0);
  std::vector<uint8_t> upper(lower.size(), 0);
  for (auto [recordNo, bound] : {std::pair{kLowerRecordNo, &lower}, std::pair{kUpperRecordNo, &upper}}) {
    const int16_t rc =
        TransferKeyInfo(Parent, Record, parentKey, Child, *childIndex, parentKey.LevelCount, recordNo, *bound);
    if (rc < 0) return rc;
  }
  Children.SetRange(childNo, lower.data(), upper.data());
  return 1;
}

// Cascades nest at most this deep in the check before a change.
constexpr int32_t kMaxCascadeCheckDepth = 255;

}  // namespace

// A cascade runs after its parent changed: every child row it will change
// must be free to edit first, or the parent would change without them.
// Deletions are followed down to the grandchildren.
int16_t TQvlCatalog::CheckCascadeRule(TQvlRelation& Child, const TQvlForeignKeyDef& Rule, TQvlRelation& Parent,
                                      const uint8_t* Record, bool Deleting, int32_t Depth) {
  if (Depth > kMaxCascadeCheckDepth) return 0;
  TQvlAccessor children(&Child, kChildAccessorTag);
  const int16_t range = SetChildRange(*FServices, children, Child, Rule, Parent, Record);
  if (range <= 0) return range;
  int16_t rc = 0;
  for (rc = children.First(); rc >= 0; rc = children.Next()) {
    const int32_t recordNo = children.RecordNo();
    if (const int16_t locked = Child.CheckEdit(recordNo, &children); locked < 0) return locked;
    Child.EndEdit(recordNo);
    if (Deleting) {
      const int16_t nested = CheckCascadeDeletes(Child, children.RecordPtr(), Depth + 1);
      if (nested < 0) return nested;
    }
  }
  return rc == kQvlNoRecord ? int16_t{0} : rc;
}

int16_t TQvlCatalog::CheckCascadeDeletes(TQvlRelation& Relation, const uint8_t* Record, int32_t Depth) {
  for (TQvlRltnIdx i = NextPlacedRltnIdx(0); i != 0; i = NextPlacedRltnIdx(i)) {
    if (!IsActiveRltnIdx(i)) continue;
    TQvlRelation& child = *GetRelation(i);
    for (int32_t r = 0; r < child.GetIntegrityRuleCount(); ++r) {
      const TQvlForeignKeyDef* rule = child.GetIntegrityRule(r);
      if (rule == nullptr || rule->ParentRltnIdx() != Relation.RltnIdx() ||
          rule->DeleteAction() != TQvlReferentialAction::traCascade) {
        continue;
      }
      const int16_t rc = CheckCascadeRule(child, *rule, Relation, Record, true, Depth);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int16_t TQvlCatalog::RunIntegrityRule(TQvlRelation& Child, const TQvlForeignKeyDef& Rule, TQvlRelation& Parent,
                                      const uint8_t* Record, const uint8_t* NewRecBuffer, bool Cascade) {
  TQvlAccessor children(&Child, kChildAccessorTag);
  const int16_t range = SetChildRange(*FServices, children, Child, Rule, Parent, Record);
  if (range <= 0) return range;
  const TQvlSortDef* childIndex = OpenIndexDef(Child, Rule.ChildIndexNo());
  const TQvlSortDef parentKey = KeyLevels(*OpenIndexDef(Parent, Rule.ParentIndexNo()), Rule);

  if (!Cascade) {
    const int16_t rc = children.First();
    if (rc >= 0) return FServices->SetLastError(kMsgIntegrityViolation, {Rule.Name()});
    return rc == kQvlNoRecord ? int16_t{0} : rc;
  }
  if (const int16_t rc = Child.WaitWrite(); rc < 0) return rc;
  int16_t rc = 0;
  int32_t lastWritten = 0;
  // Every deleted or rewritten row leaves the range: the walk ends when no
  // row is left. A row that stays (its new key still falls in the range)
  // ends it too rather than being visited again.
  while ((rc = children.First()) >= 0) {
    if (NewRecBuffer == nullptr) {
      rc = children.DeleteRecord();
      if (rc < 0) break;
      continue;
    }
    if (children.RecordNo() == lastWritten) break;
    rc = children.Edit();
    if (rc < 0) break;
    rc = TransferKey(Parent, NewRecBuffer, parentKey, Child, *childIndex, parentKey.LevelCount, false, false,
                     children.RecordPtr());
    if (rc >= 0) rc = children.Post();
    if (rc < 0) {
      children.Cancel();
      break;
    }
    lastWritten = children.RecordNo();
  }
  Child.EndWrite();
  return rc == kQvlNoRecord || rc > 0 ? int16_t{0} : rc;
}

}  // namespace engine
