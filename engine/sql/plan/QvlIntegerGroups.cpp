// Groups by integer tuples: one key of small non-negative numbers is looked
// up by its number, any other tuple by hash.
#include "engine/sql/plan/QvlIntegerGroups.h"

#include <algorithm>

#include "engine/sql/plan/QvlGroupFolds.h"

namespace engine {

namespace {

// Numbers a single key finds its group by directly: below this one.
constexpr int64_t kDirectLimit = 1 << 16;
// What a group's hash node costs besides its key and folds.
constexpr size_t kNodeBytes = 48;

}  // namespace

// Unused and NULL positions hold zero in Values, so equal keys hash alike; the Nulls mask in the
// seed tells a NULL from a real 0.
size_t TQvlIntegerGroups::THash::operator()(const TKey& Key) const {
  uint64_t hash = Key.Nulls * 0x9E3779B97F4A7C15ULL;
  for (const int64_t value : Key.Values) {
    hash ^= static_cast<uint64_t>(value) + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  }
  return static_cast<size_t>(hash);
}

// The function pointers are kept, not owned: they must stay valid until the last Apply. FDirect is
// emptied too, since its old group numbers would index lists that are now empty.
void TQvlIntegerGroups::Reset(size_t KeyCount, std::vector<TSqlStdFunction*> Functions) {
  FKeyCount = std::min(KeyCount, kMaxKeys);
  FFunctions = std::move(Functions);
  FKeys.clear();
  FFirst.clear();
  FLast.clear();
  FFolds.clear();
  FDirect.clear();
  FOthers.clear();
}

// A group's number is its index in all the parallel lists, so they grow together here. Growing
// FFolds can move it: a pointer from Folds does not outlast the making of another group.
int32_t TQvlIntegerGroups::Make(const TKey& Key, int32_t RecordNo) {
  FKeys.push_back(Key);
  FFirst.push_back(RecordNo);
  FLast.push_back(RecordNo);
  FFolds.resize(FFolds.size() + FFunctions.size());
  return static_cast<int32_t>(FLast.size() - 1);
}

int32_t TQvlIntegerGroups::Find(const int64_t* Values, const bool* Nulls, int32_t RecordNo, bool& New) {
  New = false;
  if (FKeyCount == 1 && !Nulls[0] && Values[0] >= 0 && Values[0] < kDirectLimit) {
    const auto at = static_cast<size_t>(Values[0]);
    // Growth at least doubles, with new places at -1: number 100 on a table of 80 gives max(101,
    // 160) = 160 places.
    if (at >= FDirect.size()) FDirect.resize(std::max(at + 1, FDirect.size() * 2), -1);
    int32_t& group = FDirect[at];
    if (group >= 0) {
      FLast[static_cast<size_t>(group)] = RecordNo;
      return group;
    }
    TKey key;
    key.Values[0] = Values[0];
    New = true;
    // Make does not touch FDirect, so the reference still holds when the new number is stored
    // through it.
    group = Make(key, RecordNo);
    return group;
  }
  TKey key;
  for (size_t k = 0; k < FKeyCount; ++k) {
    // A NULL's number is not part of its key.
    if (Nulls[k]) {
      key.Nulls |= 1U << k;
    } else {
      key.Values[k] = Values[k];
    }
  }
  // The 0 only holds the place until Make gives the group's number below.
  const auto [at, made] = FOthers.try_emplace(key, 0);
  if (!made) {
    FLast[static_cast<size_t>(at->second)] = RecordNo;
    return at->second;
  }
  New = true;
  at->second = Make(key, RecordNo);
  return at->second;
}

// An estimate per group: without functions, typically 40 + 8 + 48 = 96 bytes.
bool TQvlIntegerGroups::Full() const {
  const size_t group = sizeof(TKey) + 2 * sizeof(int32_t) + FFunctions.size() * sizeof(TQvlIntegerFold) + kNodeBytes;
  return FKeys.size() * group > kQvlMaxGroupPassBytes;
}

// No two groups share a tuple, so the unstable sort has one possible result: (NULL, 5), (1, 2),
// (1, 9).
std::vector<int32_t> TQvlIntegerGroups::InKeyOrder() const {
  std::vector<int32_t> order(FKeys.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = static_cast<int32_t>(g);
  std::sort(order.begin(), order.end(), [this](int32_t A, int32_t B) {
    const TKey& a = FKeys[static_cast<size_t>(A)];
    const TKey& b = FKeys[static_cast<size_t>(B)];
    for (size_t k = 0; k < FKeyCount; ++k) {
      const bool nullA = (a.Nulls >> k) & 1U;
      const bool nullB = (b.Nulls >> k) & 1U;
      if (nullA != nullB) return nullA;
      if (!nullA && a.Values[k] != b.Values[k]) return a.Values[k] < b.Values[k];
    }
    return false;
  });
  return order;
}

void TQvlIntegerGroups::Apply(int32_t Group) {
  const TQvlIntegerFold* folds = Folds(Group);
  for (size_t f = 0; f < FFunctions.size(); ++f) FFunctions[f]->ApplyIntegerFold(folds[f]);
}

}  // namespace engine
