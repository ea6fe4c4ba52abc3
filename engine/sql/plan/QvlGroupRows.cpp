// The grouped fill of a result: the plan's pass keys each row as the sorted
// fill would and hands it to the grouping by its key's group, keeping only
// each group's last row, so that a grouping folds its rows while they are
// found instead of sorting every row and reading it back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/sql/plan/QvlGroupFolds.h"
#include "engine/sql/plan/QvlPlanPass.h"
#include "engine/sql/plan/QvlResultSet.h"
#include "engine/sql/plan/QvlQueryExecPlan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

namespace {

// What a group costs besides its key: its node in the map.
constexpr size_t kGroupOverhead = 64;

}  // namespace

class TQvlResultSet::TGroupFill final : public TQvlRowSink {
 public:
  TGroupFill(TQvlResultSet& Result, TQvlRowGrouping& Grouping)
      : R(Result), FGrouping(Grouping), FDef(*Result.FIndexDef), FWidth(Result.FRows.Width()), FOrdered(TEntryLess{this}) {
    if (!FDef.IsCalculated && FDef.Calculation() == nullptr) {
      for (int32_t level = 0; level < FDef.LevelCount; ++level) {
        const int32_t column = FDef.Items[static_cast<size_t>(level)].FieldNo;
        if (column >= 1 && column <= R.GetColumnCount() &&
            std::find(FKeyColumns.begin(), FKeyColumns.end(), column) == FKeyColumns.end())
          FKeyColumns.push_back(column);
      }
    }
    FByteKeys = R.ByteKeyLayout(FDef, FLayout);
    FEntrySize = static_cast<size_t>(std::max(FDef.Size(), kQvlIndexEntryRefSize));
    FRecord.resize(static_cast<size_t>(std::max(R.GetRecordSize(), 1)));
    FKey.resize(std::max(FEntrySize, static_cast<size_t>(FLayout.MaxSize) + 4));
  }

  bool Fill() {
    R.PlanPass().Drain(*this);
    if (FGivenUp) return false;
    std::vector<std::pair<const std::string*, int32_t>> ordered;
    ordered.reserve(FGroupCount);
    if (FByteKeys) {
      for (const auto& [key, group] : FHashed) ordered.emplace_back(&key, group);
      std::sort(ordered.begin(), ordered.end(), [](const auto& X, const auto& Y) { return *X.first < *Y.first; });
    } else {
      for (const auto& [key, group] : FOrdered) ordered.emplace_back(&key, group);
    }
    Keep(ordered);
    return true;
  }

  // Keys are made from the rows placed on the accessors.
  void Needs(TQvlPassNeeds& Needs) override { Needs.Placed = true; }

  bool Take(const TQvlRowBatch& Batch) override {
    for (int32_t i = 0; i < Batch.Count(); ++i) {
      Batch.Place(i);
      if (!TakeRow(Batch.Row(i))) {
        FGivenUp = true;
        return false;
      }
    }
    return true;
  }

 private:
  // The current row's key into FProbe: false when it has none (a byte key
  // meets a character weighing nothing: the pass is given up); Skip when
  // the sorted fill would leave the row out.
  bool MakeKey(bool& Skip) {
    Skip = false;
    if (FKeyColumns.empty()) {
      R.ComposeRow(FRecord.data());
    } else {
      R.ComposeColumns(FRecord.data(), FKeyColumns);
    }
    if (FByteKeys) {
      const int32_t length = WriteByteKey(FLayout, FRecord.data(), FKey.data());
      if (length < 0) return false;
      FProbe.assign(reinterpret_cast<const char*>(FKey.data()), static_cast<size_t>(length));
      return true;
    }
    std::fill(FKey.begin(), FKey.end(), uint8_t{0});
    if (R.CalcIndexInfo(FRecord.data(), FDef, 0, FKey.data()) < 0) {
      Skip = true;
      return true;
    }
    FProbe.assign(reinterpret_cast<const char*>(FKey.data()), FEntrySize);
    return true;
  }

  // Entries compare as the index compares them; equal keys carry the
  // same record number (none), so that only their keys decide.
  struct TEntryLess {
    const TGroupFill* Fill;
    bool operator()(const std::string& X, const std::string& Y) const {
      bool unique = true;
      return Fill->R.IndexLess(reinterpret_cast<const uint8_t*>(X.data()), reinterpret_cast<const uint8_t*>(Y.data()),
                               0, unique, Fill->FDef);
    }
  };

  // The row placed on the accessors into its group; false when the pass is
  // given up.
  bool TakeRow(const int32_t* Numbers) {
    bool skip = false;
    if (!MakeKey(skip)) return false;
    if (skip) return true;
    // Byte keys are equal exactly when their entries are: hashed.
    const auto [group, made] = FByteKeys ? Find(FHashed) : Find(FOrdered);
    if (made) {
      FBytes += FProbe.size() + kGroupOverhead + static_cast<size_t>(FWidth) * sizeof(int32_t);
      if (FBytes > kQvlMaxGroupPassBytes) return false;
      FLast.resize(FLast.size() + static_cast<size_t>(FWidth));
    }
    if (!FGrouping.FoldRow(group, made)) return false;
    std::copy(Numbers, Numbers + FWidth, FLast.begin() + static_cast<std::ptrdiff_t>(group) * FWidth);
    return true;
  }

  template <class TGroups>
  std::pair<int32_t, bool> Find(TGroups& Groups) {
    const auto [at, made] = Groups.try_emplace(FProbe, static_cast<int32_t>(FGroupCount));
    if (made) ++FGroupCount;
    return {at->second, made};
  }

  // The groups' last rows in key order become the rows.
  void Keep(const std::vector<std::pair<const std::string*, int32_t>>& Ordered) {
    R.ForgetRowImages();
    R.FRows.Reserve(static_cast<int32_t>(Ordered.size()));
    R.FRowGroups.reserve(Ordered.size());
    for (const auto& [key, group] : Ordered) {
      R.FRows.Append(FLast.data() + static_cast<ptrdiff_t>(group) * FWidth);
      R.FRowGroups.push_back(group);
    }
  }

  TQvlResultSet& R;
  TQvlRowGrouping& FGrouping;
  const TQvlSortDef& FDef;
  const int32_t FWidth;
  std::vector<int32_t> FKeyColumns;
  bool FByteKeys = false;
  TByteKeyLayout FLayout;
  size_t FEntrySize = 0;
  std::vector<uint8_t> FRecord;
  std::vector<uint8_t> FKey;
  std::string FProbe;
  // Per group, the record numbers of its last row so far.
  std::vector<int32_t> FLast;
  std::unordered_map<std::string, int32_t> FHashed;
  std::map<std::string, int32_t, TEntryLess> FOrdered;
  size_t FGroupCount = 0;
  size_t FBytes = 0;
  bool FGivenUp = false;
};

bool TQvlResultSet::FillGroupRows(TQvlRowGrouping* Grouping) {
  if (Grouping == nullptr || !Grouping->FoldsByKey() || !FPlan || FTopCount > 0 || FIndexDef->LevelCount == 0)
    return false;
  TGroupFill fill(*this, *Grouping);
  if (fill.Fill()) return true;
  FRows.Reset(FRows.Width());
  FRowGroups.clear();
  return false;
}

int32_t TQvlResultSet::RowGroup(int32_t RecNo) const {
  if (RecNo < 1 || static_cast<size_t>(FRows.Count()) != FRowGroups.size() || RecNo > FRows.Count()) return -1;
  return FRowGroups[static_cast<size_t>(RecNo - 1)];
}

}  // namespace engine
