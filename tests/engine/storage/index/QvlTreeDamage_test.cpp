// Damaged tree files: a seeded sweep pokes random and extreme values into the
// header and the pages of a B-tree (versions 3 and 6) and a B+ tree, flips
// bits or cuts the file short, then opens the tree and reads, changes,
// flushes and reopens it. Every outcome must be success or an engine error
// (EQvlEngine), never a crash, a hang, a sanitizer report or a stretched file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "TreeTestSupport.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/index/QvlBPlusTree.h"
#include "engine/storage/index/QvlBTree.h"
#include "platform/rtl/String.h"
#include "tests/support/DamageSweep.h"

namespace engine::tree_test {
namespace {
namespace tree_damage {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;

using platform::rtl::StringToUtf8;

constexpr int32_t kPage = 4096;
// Bytes in each B-tree item. Items of the B+ tree take their length from their text instead.
constexpr uint16_t kKey = 20;
constexpr int kItems = 3000;
// Calls that take an item without its length get it padded to this size, and result buffers have
// the same size.
constexpr int kBuffer = 1024;

// One tree layout under test. Offset is where the tree header starts in the file, and both
// MakeTree and Targets work from it.
struct TKind {
  const char* Name;
  bool BPlus;
  uint16_t Version;
  uint16_t Offset;
};

// Gives the same item for the same n, so an item can be rebuilt later for a search or delete.
// B-tree keys hold n with its high byte first, which makes memcmp order equal numeric order: 258
// becomes 00 00 01 02, followed by sixteen 0x33 bytes. B+ tree texts repeat every 427 numbers (61
// lengths times 7 letters), and n as the second argument keeps such items distinct.
std::vector<uint8_t> KindItem(const TKind& kind, int32_t n) {
  if (kind.BPlus) return VarKey(std::string(static_cast<size_t>(n % 61), static_cast<char>('a' + n % 7)), n);
  std::vector<uint8_t> key(kKey, 0x33);
  for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return key;
}

TVglFun KindLess(const TKind& kind) {
  if (kind.BPlus) return VarLess;
  return [](const void* x, const void* y, void*, TVglOptions, void*) { return std::memcmp(x, y, kKey) < 0; };
}

// Outcome of one walk. Errors counts engine errors, which are allowed on a damaged file; a single
// entry in Faults fails the case.
struct TWalkResult {
  int Errors = 0;
  std::string FirstError;
  std::vector<std::string> Faults;
};

class TreeDamageTest : public TreeStorageTest {
 protected:
  std::unique_ptr<TQvlTreeBase> MakeTree(const TKind& kind, TQvlClientStorage& storage) {
    if (kind.BPlus) return std::make_unique<TQvlBPlusTree>(storage, kind.Version, kind.Offset, KindLess(kind));
    auto tree = std::make_unique<TQvlBTree>(storage, kind.Version, kind.Offset, KindLess(kind));
    // The key size is set here so that it is in place before the caller runs New or Open.
    tree->SetItemSize(kKey);
    return tree;
  }

  // Items 0..kItems-1 in a shuffled order, every third one deleted again so
  // that pages were merged and freed.
  void BuildGood(const TKind& kind) {
    FKind = kind;
    {
      // The storage is declared before the tree that refers to it, so the tree is destroyed first.
      // The block ends both before the file is read back as the good image.
      auto storage = NewStorage(u"damage.qvli");
      auto tree = MakeTree(kind, *storage);
      tree->New(kPage, nullptr);
      std::vector<int32_t> order(kItems);
      for (int32_t i = 0; i < kItems; ++i) order[static_cast<size_t>(i)] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(5));
      for (int32_t n : order) {
        const auto item = KindItem(kind, n);
        ASSERT_TRUE(tree->Insert(item.data(), static_cast<uint16_t>(item.size())));
      }
      // Removes 0, 3, ... 2997, which is 1000 items, and leaves 2000 in the good file.
      for (int32_t n = 0; n < kItems; n += 3) {
        auto item = KindItem(kind, n);
        item.resize(kBuffer);
        ASSERT_TRUE(tree->Delete(item.data()));
      }
      tree->Flush();
    }
    FGood = ReadFile(u"damage.qvli");
    FPages = static_cast<int32_t>(FGood.size() / kPage);
  }

  // Starts from the good image each time, so no case inherits damage or changes from the one
  // before. Pokes apply in order.
  void WriteDamaged(const TDamage& damage) const {
    std::vector<uint8_t> image = FGood;
    for (const TPoke& p : damage) {
      if (p.Bytes.empty()) {
        // An empty Bytes marks a cut at Offset. The minimum keeps a second, later cut from growing
        // the image again.
        image.resize(static_cast<size_t>(std::min<int64_t>(p.Offset, static_cast<int64_t>(image.size()))));
        continue;
      }
      for (size_t i = 0; i < p.Bytes.size(); ++i) {
        const auto at = static_cast<size_t>(p.Offset) + i;
        // A poke past the end is dropped rather than extending the image: after a cut to 5000
        // bytes, a poke at 8192 has no effect.
        if (at < image.size()) image[at] = p.Bytes[i];
      }
    }
    WriteFile(u"damage.qvli", image);
  }

  // Runs op; engine errors are counted, anything else is a fault.
  template <class F>
  static bool Guard(TWalkResult& result, const char* what, F&& op) {
    try {
      op();
      return true;
    } catch (const EQvlEngine& e) {
      // The old value of the counter is tested, so only the first message is kept while every
      // engine error is counted.
      if (result.Errors++ == 0) result.FirstError = StringToUtf8(e.Message());
    } catch (const std::exception& e) {
      result.Faults.push_back(std::string(what) + ": " + e.what());
    }
    return false;
  }

  // Reads everything the tree offers, changes it and flushes.
  void Exercise(TQvlTreeBase& tree, TWalkResult& r, std::mt19937& rng) const {
    std::vector<uint8_t> buf(kBuffer), probe(kBuffer);
    Guard(r, "check", [&] {
      int32_t count = 0, wrong = 0;
      tree.Check(count, wrong);
    });
    Guard(r, "forward", [&] {
      int steps = 0;
      // Damaged links can form a ring, so the walk stops after 9000 steps. That is well above the
      // 2000 items of the good file.
      for (int16_t x = tree.FindFirst(buf.data(), kBuffer); x == 0 && steps < 3 * kItems; ++steps)
        x = tree.FindNext(buf.data(), buf.data(), kBuffer);
    });
    Guard(r, "backward", [&] {
      int steps = 0;
      for (int16_t x = tree.FindLast(buf.data(), kBuffer); x == 0 && steps < 3 * kItems; ++steps)
        x = tree.FindPrev(buf.data(), buf.data(), kBuffer);
    });
    Guard(r, "find", [&] {
      for (int i = 0; i < 30; ++i) {
        // Numbers run from 0 to 3099, so the searches also meet deleted items and some beyond the
        // original range.
        auto item = KindItem(FKind, static_cast<int32_t>(rng() % (kItems + 100)));
        item.resize(kBuffer);
        tree.Find(item.data(), buf.data(), kBuffer);
        tree.CalcItemSequenceNo(item.data());
      }
    });
    Guard(r, "insert", [&] {
      for (int i = 0; i < 200; ++i) {
        // New items are numbered 3000 to 7999, above all the original ones.
        const auto item = KindItem(FKind, kItems + static_cast<int32_t>(rng() % 5000));
        tree.Insert(item.data(), static_cast<uint16_t>(item.size()));
      }
    });
    Guard(r, "delete", [&] {
      for (int i = 0; i < 300; ++i) {
        auto item = KindItem(FKind, static_cast<int32_t>(rng() % kItems));
        item.resize(kBuffer);
        tree.Delete(item.data());
      }
    });
    Guard(r, "preload", [&] { tree.Preload(); });
    Guard(r, "flush", [&] { tree.Flush(); });
  }

  TWalkResult Walk(const TDamage& damage, uint32_t seed) {
    WriteDamaged(damage);
    TWalkResult r;
    std::mt19937 rng(seed);
    // The second session opens the file as the first one left it, so damage that was carried along
    // or spread by the changes and the flush is met again on reading.
    for (int session = 0; session < 2 && r.Faults.empty(); ++session) {
      std::unique_ptr<TQvlClientStorage> storage;
      if (!Guard(r, "open storage", [&] { storage = OpenStorage(u"damage.qvli"); })) {
        // Refusing a damaged file is a valid outcome, but refusing the undamaged one is a fault.
        if (session == 0 && damage.empty()) r.Faults.push_back("the good file did not open");
        break;
      }
      auto tree = MakeTree(FKind, *storage);
      if (Guard(r, "open", [&] { tree->Open(nullptr); })) Exercise(*tree, r, rng);
      // Runs even when Open failed, so closing a half-opened tree is tested too.
      Guard(r, "close", [&] { tree->Close(); });
    }
    // A damaged page count must not stretch the file.
    const auto size = ReadFile(u"damage.qvli").size();
    // The factor leaves ample room for the growth that the inserts cause.
    if (size > 64 * FGood.size()) r.Faults.push_back("file grew to " + std::to_string(size) + " bytes");
    return r;
  }

  // Offsets worth aiming at: header fields, and per page its count, first
  // fields, links and slots (B+ tree) or first items' child pointers.
  std::vector<std::pair<int64_t, int>> Targets() const {
    std::vector<std::pair<int64_t, int>> t;  // offset, width
    const int64_t h = FKind.Offset;
    if (FKind.BPlus) {
      for (int field : {0, 6, 10, 14, 18}) t.push_back({h + field, 4});
      t.push_back({h + 4, 2});
    } else if (FKind.Version <= 3) {
      for (int field = 0; field < 14; field += 2) t.push_back({h + field, 2});
      t.push_back({kPage - 2, 2});  // free-list head
    } else {
      for (int field : {0, 10, 18}) t.push_back({h + field, 4});
      for (int field : {4, 6, 8, 14, 16}) t.push_back({h + field, 2});
    }
    // Page 0 is left out here because the header targets above cover it.
    for (int32_t page = 1; page < FPages; ++page) {
      const int64_t base = int64_t{page} * kPage;
      if (FKind.BPlus) {
        t.push_back({base + 0, 4});
        t.push_back({base + 4, 4});
        t.push_back({base + kPage - 2, 2});
        // Together with the line above, this aims at the last ten bytes of the page: for page 1,
        // the 2-byte values at 8190, 8188, 8186, 8184 and 8182.
        for (int a = 1; a <= 4; ++a) t.push_back({base + kPage - 2 - 2 * a, 2});
        t.push_back({base + 30, 4});  // inside the first items: a child of an inner page
      } else {
        const int ptr = FKind.Version <= 3 ? 2 : 4;
        const int item = kKey + ptr;
        t.push_back({base, ptr});
        t.push_back({base + ptr, 2});
        // Child pointers lie one key plus one pointer apart. With 4-byte pointers they are at 6,
        // 30 and 54 within the page; with 2-byte pointers at 4, 26 and 48.
        for (int i = 0; i < 3; ++i) t.push_back({base + ptr + 2 + i * item, ptr});
      }
    }
    return t;
  }

  // Makes one to four pokes. Of ten equal chances, one cuts the file, one flips a bit anywhere,
  // two flip a bit inside a target field and six overwrite a whole field.
  TDamage RandomDamage(std::mt19937& rng) const {
    const auto targets = Targets();
    const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    const int32_t pages = FPages;
    // Both tables must keep twelve entries, since the choice below draws an index with pick(12).
    const int64_t values32[] = {0, -1, 1, 2, INT32_MIN, INT32_MAX, pages - 1, pages, pages + 1, 1073741822, 0x7FFF, kPage};
    const int64_t values16[] = {0, -1, 1, 2, 0x7FFF, -32768, kPage - 2, kPage - 1, kPage, 8, pages, pages + 1};
    TDamage damage;
    const int64_t pokes = 1 + pick(4);
    const auto size = static_cast<int64_t>(FGood.size());
    for (int64_t i = 0; i < pokes; ++i) {
      const int64_t kind = pick(10);
      if (kind == 0) {  // cut short
        // The new length is 0 to size - 1, so a cut loses at least one byte and may leave an empty
        // file.
        damage.push_back({pick(size), {}});
      } else if (kind <= 3) {  // one bit anywhere, or in a field
        const auto& [field, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t at = kind == 1 ? pick(size) : field + pick(width);
        // The flip is computed from the good image, so a second flip in the same byte replaces the
        // first instead of adding to it.
        damage.push_back({at, {static_cast<uint8_t>(FGood[static_cast<size_t>(at)] ^ (1u << pick(8)))}});
      } else {  // an extreme or random value in a field
        const auto& [at, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t choice = pick(4);  // 0 random, 1 a page number in range, else extreme
        // A quarter of the values are random, a quarter are page numbers from 0 to pages + 1,
        // which reaches just past the last page, and half come from the tables.
        int64_t value = choice == 0 ? static_cast<int64_t>(rng())
                        : choice == 1 ? pick(pages + 2)
                                      : (width == 4 ? values32[pick(12)] : values16[pick(12)]);
        damage.push_back({at, LE(value, width)});
      }
    }
    return damage;
  }

  void Sweep(const TKind& kind) {
    BuildGood(kind);
    // A failed ASSERT in BuildGood only leaves that function, so the sweep has to stop here
    // itself.
    if (HasFatalFailure()) return;
    const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20260611u, 250);
    std::mt19937 rng = settings.Rng();
    const bool verbose = settings.Verbose;
    const int caseCount = settings.Cases;
    int failed = 0;
    int withErrors = 0;
    // The undamaged file must pass without a single engine error; otherwise errors in the damaged
    // cases would prove nothing.
    const TWalkResult clean = Walk({}, 1);
    EXPECT_EQ(clean.Errors, 0) << kind.Name << ": " << clean.FirstError;
    EXPECT_TRUE(clean.Faults.empty()) << (clean.Faults.empty() ? "" : clean.Faults.front());
    // Stops after five failing cases. All cases draw from one generator, so the damage of a case
    // depends on the draws of those before it.
    for (int i = 0; i < caseCount && failed < 5; ++i) {
      FWatchdog.Step(static_cast<uint64_t>(i) + 1);
      const TDamage damage = RandomDamage(rng);
      // Printed before the walk, so the output still names the case if the process dies in it.
      if (verbose) std::fprintf(stderr, "%s case %d: %s\n", kind.Name, i, Describe(damage).c_str());
      const TWalkResult r = Walk(damage, static_cast<uint32_t>(i));
      if (r.Errors > 0) ++withErrors;
      if (verbose) std::fprintf(stderr, "  -> %d errors, first: %s\n", r.Errors, r.FirstError.c_str());
      if (!r.Faults.empty()) {
        ++failed;
        ADD_FAILURE() << kind.Name << " case " << i << " " << Describe(damage) << "\n  " << r.Faults.front();
      }
    }
    // The sweep is only worth something when many cases reach the checks.
    EXPECT_GT(withErrors, caseCount / 4) << kind.Name;
  }


  TKind FKind{};
  // The file as BuildGood left it, kept in memory because every walk changes the copy on disk.
  std::vector<uint8_t> FGood;
  int32_t FPages = 0;
  qvl_test::TWatchdog FWatchdog;
};

TEST_F(TreeDamageTest, BTreeVersion6GivesOnlyEngineErrors) { Sweep({"B-tree v6", false, 6, 6}); }

// Here the header starts at offset 0 and page references are aimed at as 2-byte values, against
// offset 6 and 4 bytes in version 6.
TEST_F(TreeDamageTest, BTreeVersion3GivesOnlyEngineErrors) { Sweep({"B-tree v3", false, 3, 0}); }

TEST_F(TreeDamageTest, BPlusTreeGivesOnlyEngineErrors) { Sweep({"B+ tree", true, 6, 6}); }

}  // namespace tree_damage
}  // namespace
}  // namespace engine::tree_test
