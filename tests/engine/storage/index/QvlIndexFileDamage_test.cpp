// Damaged index files: a seeded sweep pokes random and extreme values into
// page 0 (magic, version, tree header, count, definition) and the tree pages
// of version 3 and 6 B-tree files and a B+ tree file, flips bits or cuts the
// file short, then opens it through the index file and reads, changes,
// flushes and reopens it. Every answer must be a result code of the
// operation (engine errors reported through OnError), never an exception, a
// crash, a hang, a sanitizer report or a stretched file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "TreeTestSupport.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/index/QvlIndexFile.h"
#include "platform/rtl/String.h"
#include "tests/support/DamageSweep.h"

namespace engine::tree_test {
namespace {
namespace index_damage {

using qvl_test::Describe;
using qvl_test::LE;
using qvl_test::TDamage;
using qvl_test::TPoke;

using platform::rtl::StringToUtf8;

// Record numbers 0 to 2999 go into the good file. Later page offsets are worked out from kPage, so
// the file must be created with this page size.
constexpr int32_t kPage = 4096;
constexpr int kItems = 3000;

// Entries: Int32 record number, then a fixed key (bytewise) or a length byte
// and characters; equal keys by record number. Reads stay within the
// definition's entry size and 260 bytes, whatever a damaged length says.
bool EntryLess(const void* X, const void* Y, void*, TVglOptions, void* Param) {
  // Without a definition no entry counts as less than another, so all compare as equal and no key
  // bytes are read.
  const TQvlSortDef* def = TQvlIndexFile::DefinitionOf(Param);
  if (!def) return false;
  const auto* x = static_cast<const uint8_t*>(X);
  const auto* y = static_cast<const uint8_t*>(Y);
  int c = 0;
  if (def->IsVarSize) {
    // Size() covers the 4-byte record number and the length byte, so a 25-byte entry leaves at
    // most 20 characters. The clamp also turns a size below 5 into 0 and keeps the memcmp length
    // from going negative.
    const int limit = std::clamp(def->Size() - 5, 0, 255);
    const int nx = std::min<int>(x[4], limit);
    const int ny = std::min<int>(y[4], limit);
    c = std::memcmp(x + 5, y + 5, static_cast<size_t>(std::min(nx, ny)));
    // With an equal common prefix the shorter key sorts first, so "ab" comes before "abc".
    if (c == 0) c = nx - ny;
  } else {
    c = std::memcmp(x + 4, y + 4, static_cast<size_t>(std::max(def->Size() - 4, 0)));
  }
  if (c != 0) return c < 0;
  // The record number makes the order strict for entries with equal keys, which the variable-size
  // entries have in large numbers.
  return TmkMemory::ReadInt32(x, 0) < TmkMemory::ReadInt32(y, 0);
}

// One index flavour under test. Version and VarSize decide the byte layout that Targets() aims at,
// and Calculated picks the form of the definition.
struct TKind {
  const char* Name;
  uint16_t Version;
  bool VarSize;
  bool Calculated;
};

// Stand-alone calculation that evaluates nothing: both Calculate overloads leave the value
// untouched, since the tests build the key bytes themselves in Entry(). It carries just the kind
// and source text that a definition needs.
class TestCalculation : public TQvlCalculation {
 public:
  TestCalculation(TQvlExpressionSyntax kind, String source) : TQvlCalculation(std::move(source)), FKind(kind) {}
  TQvlExpressionSyntax GetKind() const override { return FKind; }
  std::unique_ptr<TQvlCalculation> Clone() const override {
    return std::make_unique<TestCalculation>(FKind, FSource);
  }
  void Prepare(TQvlRltnIdx, TQvlPrepareOptions) override {}
  void Unprepare() override {}
  // Compares the source text alone; the kind plays no part.
  bool IsSame(const TQvlCalculation& other) const override { return other.Source() == FSource; }
  void Calculate(TQvlDataValue&) override {}
  void Calculate(TQvlRltnIdx, const uint8_t*, TQvlDataValue&) override {}

 private:
  TQvlExpressionSyntax FKind;
};

// Outcome of one walk. Errors counts engine errors, which are a legitimate answer to damage, while
// a single entry in Faults makes the case fail.
struct TWalkResult {
  int Errors = 0;
  std::string FirstError;
  std::vector<std::string> Faults;
};

class IndexFileDamageTest : public TreeStorageTest {
 protected:
  void SetUp() override {
    TreeStorageTest::SetUp();
    // A calculation requested by kind and source text comes back as a TestCalculation, matching
    // the one Definition() puts in.
    FServices.OnCreateCalculation = [](TQvlExpressionSyntax kind, const String& source) {
      return std::make_unique<TestCalculation>(kind, source);
    };
  }

  // Key bytes: 20 for a fixed key, a length byte and up to 20 characters.
  static constexpr int16_t kKeyBytes = 21;
  // 4 bytes of record number plus 21 key bytes give 25, the entry size of the undamaged file.
  static constexpr int32_t kEntryBytes = 4 + kKeyBytes;

  // Builds a new definition matching FKind, so FKind must be set first. The calculated form has
  // one level of 21 bytes; the plain form splits the same 21 bytes into levels of 11 and 10.
  std::unique_ptr<TQvlSortDef> Definition() const {
    std::unique_ptr<TQvlSortDef> def;
    if (FKind.Calculated) {
      def = std::make_unique<TQvlSortDef>(
          u"Damage", std::make_unique<TestCalculation>(TQvlExpressionSyntax::tesQuorvelPL, u"Upper(Name)"), false);
      def->Items[0] = TQvlSortDefItem{1, 0, kKeyBytes, false};
      def->LevelCount = 1;
    } else {
      def = std::make_unique<TQvlSortDef>(u"Damage");
      def->Items[0] = TQvlSortDefItem{1, 2, 11, false};
      def->Items[1] = TQvlSortDefItem{1, 3, 10, true};
      def->LevelCount = 2;
    }
    def->IsVarSize = FKind.VarSize;
    def->SetSize(kEntryBytes);
    return def;
  }

  // Entry n in a buffer of FBuffer bytes: callers hand the index whole
  // entry buffers (IndSize bytes, however large a damaged file makes it).
  std::vector<uint8_t> Entry(int32_t n) const {
    std::vector<uint8_t> e(static_cast<size_t>(FBuffer));
    TmkMemory::WriteInt32(e.data(), 0, n);
    if (FKind.VarSize) {
      // Length and characters both repeat every 21 records, so there are just 21 distinct keys and
      // the tree holds long runs of duplicates. For n = 23 the length is 2 and the characters are
      // "cd"; n = 44 gives the same key.
      const auto len = static_cast<uint8_t>(n % 21);
      e[4] = len;
      for (int i = 0; i < len; ++i) e[static_cast<size_t>(5 + i)] = static_cast<uint8_t>('a' + (n + i) % 7);
    } else {
      // The number is stored high byte first so that bytewise comparison follows numeric order:
      // 258 becomes 00 00 01 02 and sorts after 255, 00 00 00 FF.
      for (int i = 0; i < 4; ++i) e[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
      std::fill(e.begin() + 8, e.begin() + kEntryBytes, uint8_t{0x33});
    }
    return e;
  }
  int32_t EntrySize(const std::vector<uint8_t>& e) const {
    // The variable form counts only the bytes in use, 5 plus the length byte, although the buffer
    // from Entry() is larger.
    return FKind.VarSize ? 5 + e[4] : kEntryBytes;
  }

  // The error handler keeps a reference to errors, so the vector must outlive the returned index.
  // Callers declare it first for that reason.
  std::unique_ptr<TQvlIndexFile> MakeIndex(std::vector<int16_t>& errors) {
    auto index = std::make_unique<TQvlIndexFile>(FServices, FKind.Version,
                                                 std::make_unique<TQvlClientStorage>(FPm, &FFs, 1, nullptr));
    index->SetName(u"Damage");
    index->SetFileName(u"damage.qvli");
    index->SetCompareFunction(EntryLess);
    index->SetOnError([&errors](int16_t code, platform::rtl::FormatArgs) {
      errors.push_back(code);
      // The handler turns a reported code into the negative result of the operation; Coded()
      // relies on this sign when it matches the two.
      return static_cast<int16_t>(-code);
    });
    return index;
  }

  // Creates the undamaged image that the cases start from and sets FKind, FD, FGood and FPages.
  // The ASSERT macros only leave this function, so the caller has to check for a fatal failure
  // before going on.
  void BuildGood(const TKind& kind) {
    FKind = kind;
    FBuffer = kEntryBytes;
    std::vector<int16_t> errors;
    {
      auto index = MakeIndex(errors);
      ASSERT_EQ(index->SetIndexDefinition(Definition()), 0);
      ASSERT_EQ(index->NewStorage(kind.Version, kPage), 0);
      std::vector<int32_t> order(kItems);
      for (int32_t i = 0; i < kItems; ++i) order[static_cast<size_t>(i)] = i;
      // Shuffled insertion with a fixed seed fills the tree out of order rather than by appending
      // at one end.
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      for (int32_t n : order) {
        const auto e = Entry(n);
        ASSERT_EQ(index->Add_Index(e.data(), EntrySize(e)), 0);
      }
      // Removing 0, 3, 6 up to 2997 takes out 1000 entries and leaves 2000, so the image also
      // carries the traces of deletions.
      for (int32_t n = 0; n < kItems; n += 3) ASSERT_EQ(index->Loesche_Index(Entry(n).data()), 0);
      ASSERT_EQ(index->ItemCount(), kItems - (kItems + 2) / 3);
      ASSERT_EQ(index->Flush(), 0);
      ASSERT_EQ(index->Close(false), 0);
      // D: the count's offset, after the tree header.
      FD = kind.Version <= 3 ? 65 : (kind.VarSize ? 6 + 22 : 6 + 24);
    }
    ASSERT_TRUE(errors.empty());
    // Read after the block above has closed and destroyed the index, so the image is the finished
    // file.
    FGood = ReadFile(u"damage.qvli");
    FPages = static_cast<int32_t>(FGood.size() / kPage);
  }

  void WriteDamaged(const TDamage& damage) const {
    // Starting from a copy of the good image keeps damage from one case out of the next.
    std::vector<uint8_t> image = FGood;
    for (const TPoke& p : damage) {
      if (p.Bytes.empty()) {
        // A poke without bytes cuts the file at its offset. The minimum allows only shrinking, as
        // a plain resize could also grow the image.
        image.resize(static_cast<size_t>(std::min<int64_t>(p.Offset, static_cast<int64_t>(image.size()))));
        continue;
      }
      for (size_t i = 0; i < p.Bytes.size(); ++i) {
        const auto at = static_cast<size_t>(p.Offset) + i;
        // Bytes past the end are dropped, which happens when an earlier poke of the same case has
        // cut the image short.
        if (at < image.size()) image[at] = p.Bytes[i];
      }
    }
    WriteFile(u"damage.qvli", image);
  }

  // Runs an operation that answers with a result code: it must be one of
  // Allowed, and an error (below -1, which is the trees' "not stored") must
  // have been reported through OnError.
  template <class F>
  void Coded(TWalkResult& r, std::vector<int16_t>& errors, const char* what, std::set<int16_t> allowed, F&& op) {
    // Remembering the count lets the check below demand exactly one report per failed operation. A
    // result of -90, for example, needs one new entry, and that entry must be 90.
    const size_t before = errors.size();
    int16_t result = 0;
    try {
      result = op();
    } catch (const std::exception& e) {
      r.Faults.push_back(std::string(what) + " raised: " + e.what());
      return;
    }
    if (!allowed.contains(result)) r.Faults.push_back(std::string(what) + " answered " + std::to_string(result));
    if (result < -1) {
      if (r.Errors++ == 0) r.FirstError = std::string(what) + " " + std::to_string(result);
      if (errors.size() != before + 1 || errors.back() != -result)
        r.Faults.push_back(std::string(what) + " did not report " + std::to_string(result));
    }
  }

  // An operation that lets engine errors pass: only EQvlEngine may come out.
  template <class F>
  void Raising(TWalkResult& r, const char* what, F&& op) {
    try {
      op();
    } catch (const EQvlEngine& e) {
      if (r.Errors++ == 0) r.FirstError = std::string(what) + ": " + StringToUtf8(e.Message());
    } catch (const std::exception& e) {
      r.Faults.push_back(std::string(what) + " raised: " + e.what());
    }
  }

  void Exercise(TQvlIndexFile& index, TWalkResult& r, std::vector<int16_t>& errors, std::mt19937& rng) {
    const std::set<int16_t> search{0, 1, -1, -91};
    // The opened file may declare any entry size. The buffer must hold what the index writes,
    // IndSize bytes, and also the 25 bytes that Entry() fills in.
    FBuffer = std::max(index.IndSize(), kEntryBytes);
    std::vector<uint8_t> key(static_cast<size_t>(FBuffer));
    Coded(r, errors, "forward", search, [&] {
      int16_t x = index.Erster_Index(key.data());
      // Damaged links can form a ring, so the walk ends after 9000 steps, well above the 2000
      // entries of the good file. Stopping there leaves 0, which is an allowed answer.
      for (int steps = 0; x == 0 && steps < 3 * kItems; ++steps) x = index.Naechster_Index(key.data());
      return x;
    });
    Coded(r, errors, "backward", search, [&] {
      int16_t x = index.Letzter_Index(key.data());
      for (int steps = 0; x == 0 && steps < 3 * kItems; ++steps) x = index.Vorheriger_Index(key.data());
      return x;
    });
    for (int i = 0; i < 20; ++i) {
      Coded(r, errors, "search", search, [&] {
        // Numbers from 0 to 3099 mix stored entries with misses: multiples of three were deleted,
        // and 3000 and above lie outside the good file.
        key = Entry(static_cast<int32_t>(rng() % (kItems + 100)));
        return index.Suche_Index(key.data());
      });
    }
    for (int i = 0; i < 150; ++i) {
      Coded(r, errors, "add", {0, -90}, [&] {
        // New entries start at 3000, clear of the numbers in the good file, though a draw can
        // repeat within a walk.
        const auto e = Entry(kItems + static_cast<int32_t>(rng() % 5000));
        return index.Add_Index(e.data(), EntrySize(e));
      });
    }
    for (int i = 0; i < 200; ++i) {
      Coded(r, errors, "delete", {0, -90}, [&] {
        // About a third of these numbers were already removed in BuildGood(), so deleting an
        // absent entry is covered too.
        return index.Loesche_Index(Entry(static_cast<int32_t>(rng() % kItems)).data());
      });
    }
    // A negative count is mapped to 1, which is not in the allowed set and so becomes a fault.
    Coded(r, errors, "count", {0}, [&] { return static_cast<int16_t>(index.ItemCount() >= 0 ? 0 : 1); });
    // Roughly one session in eight empties the index before the flush, so writing back a cleared
    // tree is exercised as well.
    if (rng() % 8 == 0) Raising(r, "clear", [&] { index.Clear_Index(); });
    Coded(r, errors, "flush", {0, -90}, [&] { return index.Flush(); });
  }

  // Runs one case on a freshly written file. The seed fixes the operations of both sessions, so
  // the same damage and seed repeat the same walk.
  TWalkResult Walk(const TDamage& damage, uint32_t seed) {
    WriteDamaged(damage);
    TWalkResult r;
    std::vector<int16_t> errors;
    std::mt19937 rng(seed);
    // The second session opens whatever the first one left on disk, which tests that changes made
    // on top of damage are still handled after a reopen. A fault ends the walk early.
    for (int session = 0; session < 2 && r.Faults.empty(); ++session) {
      auto index = MakeIndex(errors);
      int16_t opened = 0;
      Coded(r, errors, "open", {0, -28}, [&] { return opened = index->Open(); });
      if (opened == 0) {
        // An entry must at least hold its 4-byte record number, and 32767 is the largest signed
        // 16-bit size.
        if (index->IndSize() < 4 || index->IndSize() > 32767) r.Faults.push_back("entry size out of bounds");
        Exercise(*index, r, errors, rng);
      } else if (damage.empty()) {
        // Coded() accepts -28 as an answer to open, so a refusal of the undamaged file has to be
        // caught here.
        r.Faults.push_back("the good file did not open");
      }
      // Close is called even when open was refused, and must then answer with a code as well.
      Coded(r, errors, "close", {0, -10}, [&] { return index->Close(false); });
    }
    // A damaged page count must not stretch the file.
    const auto size = ReadFile(u"damage.qvli").size();
    if (size > 64 * FGood.size()) r.Faults.push_back("file grew to " + std::to_string(size) + " bytes");
    return r;
  }

  // Offsets worth aiming at (offset, width): page 0's magic, version, tree
  // header, count and definition, and per tree page its count, first fields
  // and slots or child pointers.
  std::vector<std::pair<int64_t, int>> Targets() const {
    // The offsets depend on FKind, FD and FPages, so BuildGood() must have run. They repeat the
    // file layout by hand and must follow it if it changes.
    std::vector<std::pair<int64_t, int>> t;
    const int64_t d = FD;
    if (FKind.Version <= 3) {
      for (int field = 0; field < 14; field += 2) t.push_back({field, 2});
      t.push_back({kPage - 2, 2});  // free-list head
      // Ten records of 5 bytes, starting at 14, 19 and so on to 59; the two 16-bit fields of each
      // are targets.
      for (int field = 14; field < 64; field += 5) {
        t.push_back({field, 2});
        t.push_back({field + 2, 2});
      }
      t.push_back({65, 4});
      t.push_back({69, 2});
    } else {
      t.push_back({0, 4});
      t.push_back({4, 2});
      if (FKind.VarSize) {
        // The 4-byte fields here and the 2-byte one at 4 fill the 22 bytes of this header, which
        // puts the count at 6 + 22 = 28.
        for (int field : {0, 6, 10, 14, 18}) t.push_back({6 + field, 4});
        t.push_back({6 + 4, 2});
      } else {
        for (int field : {0, 10, 18}) t.push_back({6 + field, 4});
        for (int field : {4, 6, 8, 14, 16}) t.push_back({6 + field, 2});
      }
      t.push_back({d, 4});
      t.push_back({d + 5, 1});
      t.push_back({d + 6, 1});
      t.push_back({d + 7, 2});
      if (FKind.Calculated) {
        t.push_back({d + 9, 1});
        t.push_back({d + 10, 2});
        t.push_back({d + 12, 2});
        // The text takes 11 characters of two bytes each, so this field moves to d + 36.
        t.push_back({d + 14 + 2 * 11, 2});  // entry size after "Upper(Name)"
      } else {
        for (int level = 0; level < 2; ++level) {
          t.push_back({d + 9 + 5 * level, 2});
          t.push_back({d + 11 + 5 * level, 2});
        }
        // Two levels of 5 bytes from d + 9 end at d + 19.
        t.push_back({d + 19, 2});  // entry size
      }
    }
    for (int32_t page = 1; page < FPages; ++page) {
      const int64_t base = int64_t{page} * kPage;
      if (FKind.VarSize) {
        t.push_back({base + 0, 4});
        t.push_back({base + 4, 4});
        t.push_back({base + kPage - 2, 2});
        // The slots grow downwards from the page end: 4092, 4090, 4088 and 4086.
        for (int a = 1; a <= 4; ++a) t.push_back({base + kPage - 2 - 2 * a, 2});
        t.push_back({base + 30, 4});
      } else {
        const int ptr = FKind.Version <= 3 ? 2 : 4;
        const int item = kEntryBytes + ptr;
        t.push_back({base, ptr});
        t.push_back({base + ptr, 2});
        // Items follow the leading pointer and the 2-byte count. With 4-byte pointers an item is
        // 29 bytes, so the targets lie at 6, 35 and 64; with 2-byte pointers they lie at 4, 31 and
        // 58.
        for (int i = 0; i < 3; ++i) t.push_back({base + ptr + 2 + i * item, ptr});
      }
    }
    return t;
  }

  // Draws one to three pokes. Of ten kinds, one cuts the file, one flips a bit anywhere, two flip
  // a bit inside a target field and six overwrite a field.
  TDamage RandomDamage(std::mt19937& rng) const {
    const auto targets = Targets();
    const auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    const int32_t pages = FPages;
    // The values sit on and around limits, such as the last page, the page count and one beyond.
    // The table sizes 12, 12 and 6 are written out in the draws below and must be changed along
    // with the tables.
    const int64_t values32[] = {0, -1, 1, 2, INT32_MIN, INT32_MAX, pages - 1, pages, pages + 1, 1073741822, 0x7FFF,
                                kPage};
    const int64_t values16[] = {0, -1, 1, 2, 0x7FFF, -32768, kPage - 2, kPage, 256, 257, kEntryBytes - 1, 4};
    const int64_t values8[] = {0, 1, 2, 0x7F, 0x80, 0xFF};
    TDamage damage;
    const int64_t pokes = 1 + pick(3);
    const auto size = static_cast<int64_t>(FGood.size());
    for (int64_t i = 0; i < pokes; ++i) {
      const int64_t kind = pick(10);
      if (kind == 0) {
        damage.push_back({pick(size), {}});
      } else if (kind <= 3) {  // one bit anywhere, or in a field
        const auto& [field, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t at = kind == 1 ? pick(size) : field + pick(width);
        // The bit is flipped in the good byte, so a second poke on the same byte replaces the
        // first instead of adding to it.
        damage.push_back({at, {static_cast<uint8_t>(FGood[static_cast<size_t>(at)] ^ (1u << pick(8)))}});
      } else {  // an extreme or random value in a field
        const auto& [at, width] = targets[static_cast<size_t>(pick(static_cast<int64_t>(targets.size())))];
        const int64_t choice = pick(4);
        // A quarter of the values are random and a quarter are page numbers from 0 to one past the
        // page count; the other half come from the table for the field's width.
        int64_t value = choice == 0   ? static_cast<int64_t>(rng())
                        : choice == 1 ? pick(pages + 2)
                        : width == 4  ? values32[pick(12)]
                        : width == 2  ? values16[pick(12)]
                                      : values8[pick(6)];
        damage.push_back({at, LE(value, width)});
      }
    }
    return damage;
  }

  void Sweep(const TKind& kind) {
    BuildGood(kind);
    if (HasFatalFailure()) return;
    const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 250);
    const bool verbose = settings.Verbose;
    std::mt19937 rng = settings.Rng();
    const int caseCount = settings.Cases;
    int failed = 0;
    int withErrors = 0;
    // The undamaged file goes through the same walk first. An error here would mean that the
    // errors counted below do not come from the damage.
    const TWalkResult clean = Walk({}, 1);
    EXPECT_EQ(clean.Errors, 0) << kind.Name << ": " << clean.FirstError;
    EXPECT_TRUE(clean.Faults.empty()) << (clean.Faults.empty() ? "" : clean.Faults.front());
    // Five failing cases are enough to show a problem, so the sweep stops there.
    for (int i = 0; i < caseCount && failed < 5; ++i) {
      FWatchdog.Step(static_cast<uint64_t>(i) + 1);
      const TDamage damage = RandomDamage(rng);
      // Printed before the walk, so the damage is already in the log if the case crashes or hangs.
      if (verbose) std::fprintf(stderr, "%s case %d: %s\n", kind.Name, i, Describe(damage).c_str());
      // The operations depend on the case number alone, but the damage comes from the running
      // generator, so repeating case i means drawing the cases before it too.
      const TWalkResult r = Walk(damage, static_cast<uint32_t>(i));
      // Counts cases, not errors. With 250 cases, more than 62 must meet an engine error for the
      // final check to pass.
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


  TQvlServices FServices{1};
  TKind FKind{};
  int64_t FD = 0;
  // Current length of the buffers from Entry(): 25 while building, then set anew for each opened
  // index.
  int32_t FBuffer = kEntryBytes;
  std::vector<uint8_t> FGood;
  // Whole pages in the good file, page 0 included, so tree pages run from 1 to FPages - 1.
  int32_t FPages = 0;
  qvl_test::TWatchdog FWatchdog;
};

TEST_F(IndexFileDamageTest, BTreeVersion6GivesOnlyEngineErrors) { Sweep({"B-tree v6", 6, false, false}); }

// Version 3 uses 2-byte page pointers and has its count at 65.
TEST_F(IndexFileDamageTest, BTreeVersion3GivesOnlyEngineErrors) { Sweep({"B-tree v3", 3, false, false}); }

TEST_F(IndexFileDamageTest, BPlusTreeGivesOnlyEngineErrors) { Sweep({"B+ tree", 6, true, false}); }

// The definition holds source text in place of the two levels, which shifts the entry size field
// behind it.
TEST_F(IndexFileDamageTest, CalculatedBPlusTreeGivesOnlyEngineErrors) {
  Sweep({"calculated B+ tree", 6, true, true});
}

}  // namespace index_damage
}  // namespace
}  // namespace engine::tree_test
