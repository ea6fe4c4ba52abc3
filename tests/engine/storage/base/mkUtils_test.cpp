// Tests of the general utilities: owning and synchronised object lists, the
// critical section, the memory stream, paths and directories, file-handle
// helpers, UTF-16 stream helpers, GUID order and the small checks.
#include "engine/storage/base/mkUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"
#include "tests/support/ExceptionMessage.h"

namespace engine {
namespace {

using platform::rtl::String;
using platform::rtl::TSeekOrigin;

// Counts its own destruction, so a test sees every object freed exactly once.
struct TTracked {
  // The counter is held by reference, so it must outlive the object. The tests declare `freed`
  // before any list or object that reports to it.
  TTracked(int& freed, int value) : Freed(freed), Value(value) {}
  ~TTracked() { ++Freed; }
  // A plain int without synchronisation, so destructors sharing a counter must not run on two
  // threads at once.
  int& Freed;
  int Value;
};

// Turns the UTF-16 text into UTF-8 so that a failed check prints a readable path or message.
std::string Utf8(const String& s) { return platform::rtl::StringToUtf8(s); }

using test_support::MessageOf;

// ---------------------------------------------------------------------------
// TmkObjectList

TEST(TmkObjectList, OwningListFreesWhatItLosesAndNothingElse) {
  // Declared outside the block so that it can still be read after the list's destructor has run.
  int freed = 0;
  {
    TmkObjectList<TTracked> list(true);
    list.Add(std::make_unique<TTracked>(freed, 0));
    list.Add(std::make_unique<TTracked>(freed, 1));
    list.Add(std::make_unique<TTracked>(freed, 2));
    list.Add(nullptr);
    // A nil entry takes a slot like any other, so three objects and one nil make four.
    EXPECT_EQ(list.Count(), 4);

    // SetItem frees the object it replaces.
    list.SetItem(0, std::make_unique<TTracked>(freed, 10));
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list[0]->Value, 10);

    // Putting the same object back changes nothing.
    list.SetItem(0, list.GetItem(0));
    // The object in the slot is also the one being stored, so freeing the old entry first would
    // leave a dangling pointer in slot 0.
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list[0]->Value, 10);

    // Extract hands the object over without freeing it.
    TTracked* second = list[1];
    std::unique_ptr<TTracked> extracted = list.Extract(second);
    EXPECT_EQ(extracted.get(), second);
    EXPECT_EQ(freed, 1);
    // The slot is closed up, not set to nil: the list now holds the values 10 and 2 and the nil.
    EXPECT_EQ(list.Count(), 3);
    extracted.reset();
    EXPECT_EQ(freed, 2);

    // Delete frees; Remove frees and reports the index.
    list.Delete(0);
    // Value 10 is gone and value 2 has moved down to slot 0, which is why the next line reads it
    // from there.
    EXPECT_EQ(freed, 3);
    TTracked* last = list[0];
    EXPECT_EQ(list.Remove(last), 0);
    EXPECT_EQ(freed, 4);
    // The pointer now refers to a freed object, so the search must compare addresses without
    // reading through them. An absent object gives -1 and frees nothing.
    EXPECT_EQ(list.Remove(last), -1);
    EXPECT_EQ(list.Count(), 1);  // the nil slot
    EXPECT_EQ(list[0], nullptr);

    // Gives the destructor one live object beside the nil slot, which takes the count from 4 to 5.
    list.Add(std::make_unique<TTracked>(freed, 3));
  }
  // Destroying the list frees the rest exactly once.
  EXPECT_EQ(freed, 5);
}

TEST(TmkObjectList, CountSetterFreesFromTheEndOrAppendsNil) {
  int freed = 0;
  TmkObjectList<TTracked> list;
  for (int i = 0; i < 3; ++i) list.Add(std::make_unique<TTracked>(freed, i));
  // Growing from 3 to 5 leaves the objects alone and fills slots 3 and 4 with nil.
  list.SetCount(5);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list[3], nullptr);
  EXPECT_EQ(list[4], nullptr);
  // Cutting from 5 to 2 drops the two nil slots and the object with value 2, so one object is
  // freed and the values 0 and 1 stay.
  list.SetCount(2);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(list[1]->Value, 1);
  list.SetCount(0);
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(list.Count(), 0);
}

TEST(TmkObjectList, ClearFreesAllOnce) {
  int freed = 0;
  TmkObjectList<TTracked> list;
  for (int i = 0; i < 4; ++i) list.Add(std::make_unique<TTracked>(freed, i));
  list.Clear();
  // Checked while the list still exists, so the frees come from Clear and not from the destructor.
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(list.Count(), 0);
}

TEST(TmkObjectList, InsertExchangeIndexOf) {
  int freed = 0;
  TmkObjectList<TTracked> list;
  list.Add(std::make_unique<TTracked>(freed, 1));
  list.Add(std::make_unique<TTracked>(freed, 3));
  // The list goes from 1, 3 to 1, 2, 3, and the insert at 0 then shifts these to give 0, 1, 2, 3.
  list.Insert(1, std::make_unique<TTracked>(freed, 2));
  list.Insert(0, std::make_unique<TTracked>(freed, 0));
  // An index equal to Count is allowed and appends; here Count is 4.
  list.Insert(4, std::make_unique<TTracked>(freed, 4));
  std::vector<int> values;
  for (TTracked* t : list) values.push_back(t->Value);
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
  TTracked* first = list[0];
  // Only the two pointers trade places, so the object from slot 0 is found at 4 and nothing is
  // freed.
  list.Exchange(0, 4);
  EXPECT_EQ(list.IndexOf(first), 4);
  EXPECT_EQ(list[0]->Value, 4);
  EXPECT_EQ(freed, 0);
}

TEST(TmkObjectList, NonOwningListNeverFrees) {
  int freed = 0;
  // The objects live on the stack, so a list that deleted one would corrupt memory as well as
  // raise the counter.
  TTracked a(freed, 1);
  TTracked b(freed, 2);
  {
    TmkObjectRefList<TTracked> list(false);
    list.Add(&a);
    list.Add(&b);
    // The contents run from a, b to b, b here, then b after Delete, b, a after Add, b after
    // SetCount and a, b after Insert. The same pointer may thus stand in two slots.
    list.SetItem(0, &b);
    list.Delete(0);
    list.Add(&a);
    list.SetCount(1);
    list.Insert(0, &a);
    EXPECT_EQ(list.Remove(&a), 0);
    EXPECT_FALSE(list.OwnsObjects());
    // Leaves entries in the list so that its destructor is shown not to free them either.
    list.Add(&a);
  }
  // Read before a and b leave scope, since their own destructors will raise the counter.
  EXPECT_EQ(freed, 0);
}

// A list that owns nothing hands back the plain pointer; the object stays
// with its owner.
TEST(TmkObjectList, NonOwningListExtractsPlainPointers) {
  int freed = 0;
  TTracked a(freed, 1);
  TTracked b(freed, 2);
  TTracked c(freed, 3);
  {
    TmkObjectRefList<TTracked> list;
    list.Add(&a);
    list.Add(&b);
    list.Add(nullptr);
    list.Add(&c);
    // The list a, b, nil, c becomes a, nil, c, so c is next found at index 2 and the nil slot at
    // index 1.
    TTracked* taken = list.Extract(&b);
    EXPECT_EQ(taken, &b);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf(&b), -1);
    // Nil here means the object was not found; ExtractAt also gives nil for a slot that holds nil,
    // so the result alone does not tell the two apart.
    EXPECT_EQ(list.Extract(&b), nullptr);  // no longer there
    EXPECT_EQ(list.ExtractAt(2), &c);
    EXPECT_EQ(list.ExtractAt(1), nullptr);  // the nil slot
    EXPECT_EQ(list.Count(), 1);
    // Only a is left, so index 1 equals Count. That is valid for Insert but not for taking an
    // entry out.
    EXPECT_EQ(MessageOf([&] { list.ExtractAt(1); }), u"List index out of bounds (1)");
  }
  EXPECT_EQ(freed, 0);

  // The second template argument selects the non-owning form, which gives back plain pointers
  // under the lock as well.
  TmkSynchronizedObjectList<TTracked, false> shared;
  shared.Add(&a);
  TTracked* back = shared.Extract(&a);
  EXPECT_EQ(back, &a);
  EXPECT_EQ(shared.Count(), 0);
  EXPECT_EQ(freed, 0);
}

// Ownership is part of the type: an owning list hands out unique_ptr, a
// referring one plain pointers and takes no unique_ptr at all.
template <class L>
concept TakesUniquePtr = requires(L& l) { l.Add(std::unique_ptr<TTracked>()); };
// These checks are made by the compiler and run nothing; a change of return type stops the build.
static_assert(std::is_same_v<decltype(std::declval<TmkObjectList<TTracked>&>().Extract(nullptr)),
                             std::unique_ptr<TTracked>>);
static_assert(std::is_same_v<decltype(std::declval<TmkObjectRefList<TTracked>&>().ExtractAt(0)),
                             TTracked*>);
static_assert(TakesUniquePtr<TmkObjectList<TTracked>>);
// Refusing unique_ptr matters because a non-owning list would never free an object whose ownership
// was handed to it.
static_assert(!TakesUniquePtr<TmkObjectRefList<TTracked>>);
static_assert(!TakesUniquePtr<TmkSynchronizedObjectList<TTracked, false>>);

TEST(TmkObjectList, OwnershipFlagMustMatchTheType) {
  // The constructor flag repeats what the type already fixes, so a flag that contradicts the type
  // is refused with an exception.
  EXPECT_THROW(TmkObjectList<TTracked>(false), platform::rtl::EListError);
  EXPECT_THROW(TmkObjectRefList<TTracked>(true), platform::rtl::EListError);
  EXPECT_NO_THROW(TmkObjectList<TTracked>(true));
}

TEST(TmkObjectList, OwningListExtractAtHandsOverAndChecksTheIndex) {
  int freed = 0;
  TmkObjectList<TTracked> list;
  list.Add(std::make_unique<TTracked>(freed, 0));
  list.Add(std::make_unique<TTracked>(freed, 1));
  std::unique_ptr<TTracked> taken = list.ExtractAt(1);
  EXPECT_EQ(taken->Value, 1);
  EXPECT_EQ(list.Count(), 1);
  // An object the list no longer holds yields an empty unique_ptr. Wrapping the pointer again
  // would create a second owner and a double free.
  EXPECT_EQ(list.Extract(taken.get()), nullptr);
  EXPECT_EQ(MessageOf([&] { list.ExtractAt(3); }), u"List index out of bounds (3)");
  // Neither the extraction nor the two failed calls freed anything; the object lives until `taken`
  // lets go of it.
  EXPECT_EQ(freed, 0);
  taken.reset();
  EXPECT_EQ(freed, 1);
}

TEST(TmkObjectList, BadIndicesRaiseListError) {
  int freed = 0;
  TmkObjectList<TTracked> list;
  list.Add(std::make_unique<TTracked>(freed, 0));
  EXPECT_EQ(MessageOf([&] { list.GetItem(1); }), u"List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { list.Delete(-1); }), u"List index out of bounds (-1)");
  // With one entry, Insert accepts the indices 0 and 1, so 3 is refused.
  EXPECT_EQ(MessageOf([&] { list.Insert(3, nullptr); }), u"List index out of bounds (3)");
  // Index 0 is valid, and the message names the index that is not.
  EXPECT_EQ(MessageOf([&] { list.Exchange(0, 7); }), u"List index out of bounds (7)");
  EXPECT_EQ(MessageOf([&] { list.SetCount(-2); }), u"List count out of bounds (-2)");
  // The capacity may not fall below the number of entries, which is 1 here.
  EXPECT_EQ(MessageOf([&] { list.SetCapacity(0); }), u"List capacity out of bounds (0)");
  // An object offered for a bad slot of an owning list is not leaked.
  EXPECT_THROW(list.SetItem(5, std::make_unique<TTracked>(freed, 9)), platform::rtl::EListError);
  // The one freed object is the rejected newcomer with value 9. It came in by unique_ptr, and the
  // entry in slot 0 is untouched.
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(list.Count(), 1);
}

TEST(TmkObjectList, CapacityGrowsOnRequest) {
  TmkObjectList<TTracked> list;
  list.SetCapacity(100);
  // The list may reserve more than was asked for, so only the lower bound is checked.
  EXPECT_GE(list.Capacity(), 100);
  EXPECT_EQ(list.Count(), 0);
}

// Derived lists keep their own virtual operations.
struct TNamedList : TmkObjectList<TTracked> {
  // Returns -1 for an empty list, so GetItem is not called with an index that would raise.
  virtual int FirstValue() const { return Count() > 0 ? GetItem(0)->Value : -1; }
};

TEST(TmkObjectList, DerivedListFreesThroughBase) {
  int freed = 0;
  {
    // The list is destroyed through a pointer to its base class, which the language allows only if
    // that base has a virtual destructor.
    std::unique_ptr<TmkObjectList<TTracked>> list = std::make_unique<TNamedList>();
    list->Add(std::make_unique<TTracked>(freed, 5));
    EXPECT_EQ(static_cast<TNamedList&>(*list).FirstValue(), 5);
  }
  EXPECT_EQ(freed, 1);
}

// ---------------------------------------------------------------------------
// TmkSynchronizedObjectList

struct TCountingList : TmkSynchronizedObjectList<TTracked> {
  // Overrides the lock hooks to count their calls. The list's operations reach these versions by
  // virtual dispatch, so a lock taken another way would not be counted.
  void Acquire() override {
    // Counted before the lock is held, which suits a plain int only while one thread uses the
    // list.
    ++Acquired;
    TmkSynchronizedObjectList::Acquire();
  }
  void Release() override {
    // Counted before the base class gives the lock back, so a call that ends in an exception still
    // shows up here if the lock is released.
    ++Released;
    TmkSynchronizedObjectList::Release();
  }
  int Acquired = 0;
  int Released = 0;
};

TEST(TmkSynchronizedObjectList, EveryOperationRunsUnderTheLockAndReleasesIt) {
  int freed = 0;
  {
    TCountingList list;
    EXPECT_TRUE(list.OwnsObjects());
    list.Add(std::make_unique<TTracked>(freed, 1));
    list.Insert(0, std::make_unique<TTracked>(freed, 0));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(1)->Value, 1);
    // GetItem finishes and releases the lock before IndexOf runs, so this line accounts for two
    // separate lock rounds.
    EXPECT_EQ(list.IndexOf(list.GetItem(1)), 1);
    list.SetItem(0, std::make_unique<TTracked>(freed, 7));
    EXPECT_EQ(freed, 1);
    // A failing operation still gives the lock back.
    EXPECT_THROW(list.Delete(5), platform::rtl::EListError);
    list.Delete(0);
    EXPECT_EQ(freed, 2);
    // After the Delete only the object with value 1 remains, and Extract moves it to `taken`
    // without freeing it.
    auto taken = list.Extract(list.GetItem(0));
    EXPECT_EQ(taken->Value, 1);
    EXPECT_EQ(list.Remove(taken.get()), -1);
    // The calls from Add to Remove number twelve, counting the GetItem calls used as arguments and
    // the failing Delete.
    EXPECT_GT(list.Acquired, 10);
    // Equal totals show that each lock was released, including the one taken by the Delete that
    // threw.
    EXPECT_EQ(list.Acquired, list.Released);
  }
  // The extracted object went with its unique_ptr; the list held nothing more.
  EXPECT_EQ(freed, 3);
}

TEST(TmkSynchronizedObjectList, ConcurrentAddsAllArrive) {
  // Shared by the worker threads without a lock. This works because they only pass the reference
  // on; no object is destroyed until they have finished.
  int freed = 0;
  TmkSynchronizedObjectList<TTracked> list;
  {
    // A jthread joins in its destructor, so the closing brace of this block waits for the workers
    // before Count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&list, &freed, t] {
        for (int i = 0; i < 500; ++i) list.Add(std::make_unique<TTracked>(freed, t));
      });
  }
  // Four threads add 500 objects each; a lost update would leave fewer than 2000.
  EXPECT_EQ(list.Count(), 2000);
  // Grouped operations under the caller's own lock.
  std::lock_guard guard(list);
  // The guard already holds the list's lock, so a Delete that takes it again on this thread needs
  // the lock to be reentrant.
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1999);
}

// ---------------------------------------------------------------------------
// TmkCriticalSection

TEST(TmkCriticalSection, ReentrantForItsOwnerExclusiveForOthers) {
  TmkCriticalSection cs;
  // Three successful entries follow, counting the TryEnter, and each needs its own Leave before
  // another thread can get in.
  cs.Enter(false);
  cs.Enter(true);
  EXPECT_TRUE(cs.TryEnter(false));
  // Starts as true, so false afterwards can only come from the other thread's failed attempt.
  bool otherGotIt = true;
  // The join makes reading the result safe from a data race. The attempt must come from another
  // thread, because the owner itself would succeed.
  std::thread([&] { otherGotIt = cs.TryEnter(true); }).join();
  EXPECT_FALSE(otherGotIt);
  cs.Leave(false);
  cs.Leave(true);
  cs.Leave(false);
  std::thread([&] {
    otherGotIt = cs.TryEnter(true);
    // The thread that entered must also leave. Without this the section would still be held by a
    // finished thread and the lock below would wait forever.
    if (otherGotIt) cs.Leave(true);
  }).join();
  EXPECT_TRUE(otherGotIt);
  {
    TmkCriticalSectionLock lock(cs);
    // The scoped lock gives back only its own entry, so this extra one needs the explicit Leave.
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
  }
}

// ---------------------------------------------------------------------------
// TmkObjectWithInterfaces

struct IGreeter {
  virtual ~IGreeter() = default;
  virtual int Greet() = 0;
};
struct INothing {
  virtual ~INothing() = default;
};
// The two bases are unrelated, so getting from one to the other requires knowledge of the complete
// object. Struct inheritance is public by default.
struct TGreeter : TmkObjectWithInterfaces, IGreeter {
  int Greet() override { return 42; }
};

TEST(TmkObjectWithInterfaces, AnswersOnlyForImplementedInterfaces) {
  TGreeter greeter;
  // Through this reference the static type says nothing about IGreeter; the answer has to come
  // from the object's run-time type.
  TmkObjectWithInterfaces& object = greeter;
  ASSERT_NE(object.QueryInterface<IGreeter>(), nullptr);
  EXPECT_EQ(object.QueryInterface<IGreeter>()->Greet(), 42);
  EXPECT_EQ(object.QueryInterface<INothing>(), nullptr);
}

// ---------------------------------------------------------------------------
// TmkMemoryStream

TEST(TmkMemoryStream, CapacityInSteps) {
  TmkMemoryStream stream;
  // A new stream holds no block until something is written or sized.
  EXPECT_EQ(stream.Capacity(), 0);
  const uint8_t one = 7;
  EXPECT_EQ(stream.Write(&one, 1), 1);
  EXPECT_EQ(stream.Capacity(), 4096);
  EXPECT_EQ(stream.GetSize(), 1);
  stream.SetSize(10000);
  // Capacity is rounded up to a multiple of 4096: 10000 needs three steps, which is 12288.
  EXPECT_EQ(stream.Capacity(), 12288);
  EXPECT_EQ(stream.GetSize(), 10000);
  // Only grows.
  stream.SetCapacity(100);
  EXPECT_EQ(stream.Capacity(), 12288);
  stream.SetSize(10);
  // Shrinking the size keeps the block, so the capacity stays as it was.
  EXPECT_EQ(stream.Capacity(), 12288);
  stream.SetCapacity(12289);
  // One byte more than three full steps calls for a fourth, 4 * 4096 = 16384.
  EXPECT_EQ(stream.Capacity(), 16384);
}

TEST(TmkMemoryStream, ReadWriteSeek) {
  TmkMemoryStream stream;
  const char text[] = "abcdefghij";
  // The array also holds a terminating zero, which the length of 10 leaves out.
  EXPECT_EQ(stream.Write(text, 10), 10);
  EXPECT_EQ(stream.GetPosition(), 10);
  EXPECT_EQ(stream.Seek(2, TSeekOrigin::soBeginning), 2);
  char out[16] = {};
  EXPECT_EQ(stream.Read(out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(stream.Seek(-2, TSeekOrigin::soEnd), 8);
  // A read is cut to what is left: from position 8 of 10, a request for 16 bytes yields 2.
  EXPECT_EQ(stream.Read(out, 16), 2);
  EXPECT_EQ(std::string(out, 2), "ij");
  EXPECT_EQ(stream.Read(out, 16), 0);
  // The short read stopped at 10, so three back from there is 7.
  EXPECT_EQ(stream.Seek(-3, TSeekOrigin::soCurrent), 7);
  // Seeking has no range check; reading past the end gives nothing.
  EXPECT_EQ(stream.Seek(100, TSeekOrigin::soBeginning), 100);
  EXPECT_EQ(stream.Read(out, 4), 0);
  EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soBeginning), -5);
  EXPECT_EQ(stream.Read(out, 4), 0);
  // Writing at a negative position writes nothing.
  EXPECT_EQ(stream.Write(text, 4), 0);
  // Neither the seek to 100 nor the refused write changed the size; a seek alone never extends the
  // data here.
  EXPECT_EQ(stream.GetSize(), 10);
}

TEST(TmkMemoryStream, WritePastTheEndZeroFillsTheGap) {
  TmkMemoryStream stream;
  stream.Write("ab", 2);
  stream.Seek(6, TSeekOrigin::soBeginning);
  stream.Write("z", 1);
  // Writing one byte at position 6 makes the size 7, with offsets 2 to 5 filled with zeros.
  EXPECT_EQ(stream.GetSize(), 7);
  EXPECT_EQ(std::memcmp(stream.Memory(), "ab\0\0\0\0z", 7), 0);
  stream.SetSize(2);
  // The position was 7 after the write, beyond the new size of 2.
  EXPECT_EQ(stream.GetPosition(), 2);  // clamped
  stream.SetSize(5);
  EXPECT_EQ(std::memcmp(stream.Memory(), "ab\0\0\0", 5), 0);
}

TEST(TmkMemoryStream, LargeWritesKeepTheirBytes) {
  TmkMemoryStream stream;
  std::vector<uint8_t> piece(1000);
  for (int round = 0; round < 3000; ++round) {
    // Each byte is the round plus its index, modulo 256, so the expected value at any offset can
    // be worked out without keeping a copy.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(round + i);
    ASSERT_EQ(stream.Write(piece.data(), 1000), 1000);
  }
  EXPECT_EQ(stream.GetSize(), 3000000);
  EXPECT_EQ(stream.Capacity() % 4096, 0);
  EXPECT_GE(stream.Capacity(), 3000000);
  // The final capacity is less than one step above the size: 733 steps of 4096 give 3002368 bytes.
  EXPECT_LT(stream.Capacity(), 3000000 + 4096);
  const uint8_t* m = stream.Memory();
  EXPECT_EQ(m[0], 0);
  // Offset 1999 is index 999 of round 1, so the value is 1000 modulo 256, which is 232.
  EXPECT_EQ(m[1999], static_cast<uint8_t>(1 + 999));
  // The last byte comes from round 2999 and index 999: 3998 modulo 256 is 158.
  EXPECT_EQ(m[2999999], static_cast<uint8_t>(2999 + 999));
}

TEST(TmkMemoryStream, DetachMemoryHandsTheBufferOver) {
  std::unique_ptr<uint8_t[]> block;
  {
    TmkMemoryStream stream;
    stream.Write("hello", 5);
    // The size must be read before detaching, because DetachMemory sets it to 0 and the block
    // alone does not carry its length.
    const int64_t size = stream.GetSize();
    block = stream.DetachMemory();
    EXPECT_EQ(size, 5);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(stream.GetPosition(), 0);
    // The stream stays usable with a block of its own.
    EXPECT_EQ(stream.Write("xy", 2), 2);
    EXPECT_EQ(std::memcmp(stream.Memory(), "xy", 2), 0);
    // The old block is still alive here, so a different address proves the stream allocated a new
    // one.
    EXPECT_NE(stream.Memory(), block.get());
  }
  // The stream is gone; the block is ours and intact (ASan checks the rest).
  EXPECT_EQ(std::memcmp(block.get(), "hello", 5), 0);
}

TEST(TmkMemoryStream, WrapsAnExistingBlock) {
  auto block = std::make_unique<uint8_t[]>(6);
  std::memcpy(block.get(), "abcdef", 6);
  TmkMemoryStream stream(std::move(block), 6);
  EXPECT_EQ(stream.GetSize(), 6);
  // An adopted block keeps its exact size as capacity and is not rounded to a step.
  EXPECT_EQ(stream.Capacity(), 6);
  EXPECT_EQ(stream.GetPosition(), 0);
  char out[6];
  EXPECT_EQ(stream.Read(out, 6), 6);
  EXPECT_EQ(std::memcmp(out, "abcdef", 6), 0);
  // The read left the position at 6, so this byte goes behind the adopted data. It no longer fits
  // in 6 bytes, and the stream moves the contents to a block of 4096.
  EXPECT_EQ(stream.Write("g", 1), 1);
  EXPECT_EQ(stream.Capacity(), 4096);
  EXPECT_EQ(std::memcmp(stream.Memory(), "abcdefg", 7), 0);
}

TEST(TmkMemoryStream, RefusesSizesBeyondItsLimit) {
  TmkMemoryStream stream;
  EXPECT_THROW(stream.SetSize(-1), platform::rtl::EStreamError);
  EXPECT_THROW(stream.SetSize(int64_t{1} << 32), platform::rtl::EStreamError);
  // The seek itself succeeds, having no range check; the one-byte write would then end just past
  // the limit.
  stream.Seek(TmkMemoryStream::kMaxCapacity, TSeekOrigin::soBeginning);
  EXPECT_THROW(stream.Write("x", 1), platform::rtl::EStreamError);
  // The refused calls left the stream as it was, without a partial change of size.
  EXPECT_EQ(stream.GetSize(), 0);
}

// ---------------------------------------------------------------------------
// Paths

TEST(PathHelpers, ExtractFileDirCompat) {
  // The part before the last delimiter is the folder, with backslashes read as "/". The delimiter
  // itself is dropped, except when it is the root or follows another one: "/b.txt" gives "/" and
  // "a//b" keeps "a//".
  const struct {
    const char16_t* path;
    const char16_t* dir;
  } cases[] = {
      {u"/a/b.txt", u"/a"}, {u"/b.txt", u"/"},      {u"b.txt", u""},
      {u"/a/b/", u"/a/b"},  {u"\\a\\b.txt", u"/a"}, {u"/", u"/"},
      {u"", u""},           {u"a//b", u"a//"},      {u"rel/x.dat", u"rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFileDirCompat(c.path), c.dir) << Utf8(c.path);
}

TEST(PathHelpers, AbsoluteAndRelative) {
  // The empty path is neither absolute nor relative, so the negation of one check cannot replace
  // the other.
  const struct {
    const char16_t* path;
    bool absolute;
    bool relative;
  } cases[] = {
      {u"/x", true, false},  {u"\\x", true, false}, {u"x", false, true},
      {u"./x", false, true}, {u"", false, false},   {u"/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << Utf8(c.path);
    EXPECT_EQ(HasRootOrDrive(c.path), c.absolute) << Utf8(c.path);
    EXPECT_EQ(IsRelativePathCompat(c.path), c.relative) << Utf8(c.path);
  }
}

TEST(PathHelpers, ExpandRelativeFileName) {
  // A rooted name ignores the base. Otherwise the two are joined and dot segments resolved: "/x/y"
  // with "../z.dat" gives "/x/z.dat". Extra ".." segments stop at the root, and an empty name
  // gives the base with a trailing "/".
  const struct {
    const char16_t* base;
    const char16_t* name;
    const char16_t* result;
  } cases[] = {
      {u"/x/y", u"../z.dat", u"/x/z.dat"},
      {u"/x/y", u"./z.dat", u"/x/y/z.dat"},
      {u"/x/y", u"..\\z.dat", u"/x/z.dat"},
      {u"/x/y", u"z.dat", u"/x/y/z.dat"},
      {u"/x/y/", u"../z.dat", u"/x/z.dat"},
      {u"/x/y", u"../../z.dat", u"/z.dat"},
      {u"/x/y", u"../../../z.dat", u"/z.dat"},
      {u"/x/y", u"", u"/x/y/"},
      {u"/x/y/", u"", u"/x/y/"},
      {u"/x/y", u"/abs/z.dat", u"/abs/z.dat"},
      {u"/x/y", u"\\abs\\z.dat", u"/abs/z.dat"},
      {u"\\x\\y", u"sub\\z.dat", u"/x/y/sub/z.dat"},
      {u"/", u"z.dat", u"/z.dat"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExpandRelativeFileName(c.base, c.name), c.result)
        << Utf8(c.base) << " + " << Utf8(c.name);
}

// ---------------------------------------------------------------------------
// Directories and files

class DirectoryTest : public ::testing::Test {
 protected:
  // A fresh folder for each test, so files left by one cannot affect another.
  void SetUp() override { FRoot = platform::os::CreateUniqueTempDir(u"mkUtils"); }
  void TearDown() override { platform::os::DeleteTree(FRoot); }

  // The root already ends in "/", so `rel` must not start with one.
  String Path(const String& rel) const { return FRoot + rel; }
  // The parent folder must exist, since ofstream does not create it. The temporary stream is
  // closed at the end of the statement, so the text is on file when this returns.
  void MakeFile(const String& rel, const std::string& text = "x") const {
    std::ofstream(platform::os::ToSysPath(Path(rel))) << text;
  }
  bool Exists(const String& rel) const {
    struct stat st {};
    // lstat looks at the entry itself, so a link counts as existing even if its target does not.
    // With stat, a dangling link would seem to be gone from the start.
    return ::lstat(platform::os::ToSysPath(Path(rel)).c_str(), &st) == 0;
  }
  void Link(const String& target, const String& rel) const {
    // The target is stored as text and need not exist. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_EQ(::symlink(platform::os::ToSysPath(target).c_str(),
                        platform::os::ToSysPath(Path(rel)).c_str()),
              0);
  }

  String FRoot;  // with a trailing "/"
};

TEST_F(DirectoryTest, ForceDirectoryTreeAndIsDirectory) {
  EXPECT_FALSE(IsDirectory(Path(u"a")));
  EXPECT_TRUE(ForceDirectoryTree(Path(u"a/b/c/")));
  EXPECT_TRUE(IsDirectory(Path(u"a/b/c")));
  // A tree that already exists counts as success, and backslashes are accepted as delimiters.
  EXPECT_TRUE(ForceDirectoryTree(Path(u"a\\b\\c")));
  EXPECT_TRUE(ForceDirectoryTree(u"/"));
  MakeFile(u"file");
  EXPECT_FALSE(IsDirectory(Path(u"file")));
  // A path component that is a plain file cannot hold a folder, which is reported as false and not
  // by an exception.
  EXPECT_FALSE(ForceDirectoryTree(Path(u"file/sub")));
  EXPECT_FALSE(IsDirectory(u""));
}

TEST_F(DirectoryTest, DeleteDirectoryContentsRefusesDangerousPaths) {
  MakeFile(u"keep");
  for (const char16_t* dir :
       {u"", u"/", u"\\", u"//", u"/./", u"/tmp/..", u"/tmp/../..", u"relative/dir", u"./"}) {
    // Each of these is empty, relative to the current directory, or comes down to the root once
    // separators and dot segments are resolved, as "/tmp/.." does.
    EXPECT_FALSE(DeleteDirectoryContents(dir, true)) << Utf8(dir);
  }
  EXPECT_FALSE(DeleteDirectoryContents(Path(u"missing"), true));
  EXPECT_TRUE(Exists(u"keep"));
}

TEST_F(DirectoryTest, NonRecursiveDeletesFilesOnly) {
  ASSERT_TRUE(ForceDirectoryTree(Path(u"d/sub")));
  MakeFile(u"d/f1");
  MakeFile(u"d/.hidden");
  MakeFile(u"d/sub/f2");
  EXPECT_TRUE(DeleteDirectoryContents(Path(u"d"), false));
  EXPECT_FALSE(Exists(u"d/f1"));
  // A leading dot protects folders in a recursive run, not files: hidden files are deleted.
  EXPECT_FALSE(Exists(u"d/.hidden"));
  EXPECT_TRUE(Exists(u"d/sub/f2"));
  EXPECT_TRUE(IsDirectory(Path(u"d")));
}

TEST_F(DirectoryTest, RecursiveRemovesFoldersButNotDotFolders) {
  ASSERT_TRUE(ForceDirectoryTree(Path(u"d/sub/deeper")));
  ASSERT_TRUE(ForceDirectoryTree(Path(u"d/.dot")));
  MakeFile(u"d/f1");
  MakeFile(u"d/sub/deeper/f3");
  MakeFile(u"d/.dot/f4");
  EXPECT_TRUE(DeleteDirectoryContents(Path(u"d/"), true));
  EXPECT_FALSE(Exists(u"d/f1"));
  EXPECT_FALSE(Exists(u"d/sub"));
  // The dot folder keeps its contents too, because the recursion does not enter it.
  EXPECT_TRUE(Exists(u"d/.dot/f4"));
  EXPECT_TRUE(IsDirectory(Path(u"d")));
}

TEST_F(DirectoryTest, FailuresRaiseWithTheNameAndStop) {
  using namespace platform::os;
  struct Case {
    bool HoldOpen;       // "d/b.dat" is held open by another handle
    bool DotFolderDeep;  // "d/sub/.keep/" exists, so "d/sub" cannot go
    const char16_t* Message;  // relative to the folder
    int ErrorCode;
    // Paths that must still exist after the exception, relative to the test root.
    std::vector<String> Left;
  };
  // In the first case a.dat goes, b.dat fails, and c.dat and the subfolder stay, so files go in
  // name order and before folders. In the second the files go, but the kept dot folder leaves
  // "d/sub" not empty.
  const Case cases[] = {
      {true, false, u"Cannot delete file \"d/b.dat\".", 32, {u"d/b.dat", u"d/c.dat", u"d/sub"}},
      {false, true, u"Cannot remove directory \"d/sub\".", 145, {u"d/sub/.keep"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ForceDirectoryTree(Path(u"d/sub")));
    if (c.DotFolderDeep) {
      ASSERT_TRUE(ForceDirectoryTree(Path(u"d/sub/.keep")));
    }
    for (const char16_t* f : {u"d/a.dat", u"d/b.dat", u"d/c.dat", u"d/sub/x.dat"}) MakeFile(f);
    // Declared outside the condition so that the handle stays open during the deletion.
    TFileHandle held;
    if (c.HoldOpen)
      held = TFileHandle::Open(Path(u"d/b.dat"), TFileAccess::faRead, TShareMode::smShared,
                               TCreateDisposition::cdOpenExisting);
    try {
      DeleteDirectoryContents(Path(u"d"), true);
      ADD_FAILURE() << "no exception";
    } catch (const platform::rtl::EInOutError& e) {
      const String message(c.Message);
      // Position just behind the opening quote, where the temporary root is inserted, since the
      // expected message must hold the full path and the root differs on each run.
      const size_t quote = message.find(u'"') + 1;
      EXPECT_EQ(Utf8(e.Message()), Utf8(message.substr(0, quote) + FRoot + message.substr(quote)));
      EXPECT_EQ(e.ErrorCode, c.ErrorCode);
    }
    // Deletions made before the failure are not undone.
    EXPECT_FALSE(Exists(u"d/a.dat"));
    for (const String& left : c.Left) EXPECT_TRUE(Exists(left)) << Utf8(left);
    // Closed first, so the clean-up below can remove the tree and the next case starts from
    // nothing.
    held.Close();
    ASSERT_TRUE(DeleteTree(Path(u"d")));
  }
}

TEST_F(DirectoryTest, SymbolicLinksAreUnlinkedNeverFollowed) {
  // A sibling of "d", reachable from it only through the link; its file would vanish if the
  // deletion followed that link.
  ASSERT_TRUE(ForceDirectoryTree(Path(u"outside")));
  MakeFile(u"outside/precious");
  MakeFile(u"target-file");
  ASSERT_TRUE(ForceDirectoryTree(Path(u"d")));
  Link(Path(u"outside"), u"d/dirlink");
  Link(Path(u"target-file"), u"d/filelink");
  Link(Path(u"nowhere"), u"d/dangling");
  EXPECT_TRUE(DeleteDirectoryContents(Path(u"d"), true));
  EXPECT_FALSE(Exists(u"d/dirlink"));
  EXPECT_FALSE(Exists(u"d/filelink"));
  EXPECT_FALSE(Exists(u"d/dangling"));
  EXPECT_TRUE(Exists(u"outside/precious"));
  EXPECT_TRUE(Exists(u"target-file"));
  // A link given as the folder itself is not followed either.
  Link(Path(u"outside"), u"alias");
  // Here the refusal is a plain false; the links inside a real folder were removed and counted as
  // success.
  EXPECT_FALSE(DeleteDirectoryContents(Path(u"alias"), true));
  EXPECT_TRUE(Exists(u"outside/precious"));
}

TEST_F(DirectoryTest, FileHandleHelpers) {
  using namespace platform::os;
  TFileHandle h = TFileHandle::Open(Path(u"f.dat"), TFileAccess::faReadWrite, TShareMode::smShared,
                                    TCreateDisposition::cdCreateAlways);
  ASSERT_TRUE(h.Valid());
  EXPECT_EQ(GetFileSize64(h), 0);
  EXPECT_TRUE(SetFileSizeByHandle(h, 5000));
  EXPECT_EQ(GetFileSize64(h), 5000);
  EXPECT_EQ(h.Seek(0, 1), 5000);
  EXPECT_TRUE(SetFileSizeByHandle(h, 10));
  EXPECT_EQ(GetFileSize64(h), 10);

  EXPECT_TRUE(LockFileRange(h, 768, 778));
  TFileHandle other = TFileHandle::Open(Path(u"f.dat"), TFileAccess::faReadWrite,
                                        TShareMode::smShared, TCreateDisposition::cdOpenExisting);
  ASSERT_TRUE(other.Valid());
  // The arguments are start and end, and 770 to 771 lies inside the locked range. The conflict
  // appears between two handles of one process, so the lock belongs to the handle.
  EXPECT_FALSE(LockFileRange(other, 770, 771));
  EXPECT_TRUE(UnlockFileRange(h, 768, 778));
  EXPECT_TRUE(LockFileRange(other, 770, 771));
  // The end lies before the start, so the range is refused as an invalid parameter and not as a
  // lock conflict.
  EXPECT_FALSE(LockFileRange(h, 20, 10));
  EXPECT_EQ(GetLastOSError(), kErrorInvalidParameter);
  SetLastOSError(0);
  EXPECT_EQ(GetLastOSError(), 0u);

  // A default-constructed handle refers to no file, which makes the size query raise instead of
  // returning a value.
  TFileHandle closed;
  EXPECT_THROW(GetFileSize64(closed), platform::rtl::EOSError);
  try {
    GetFileSize64(closed);
  } catch (const platform::rtl::EOSError& e) {
    EXPECT_EQ(e.Message(), u"Windows cannot determine file size (6).");
    EXPECT_EQ(e.ErrorCode, kErrorInvalidHandle);
  }
}

// ---------------------------------------------------------------------------
// Stream helpers

std::vector<uint8_t> StreamBytes(TmkMemoryStream& s) {
  // Copies exactly GetSize bytes, leaving out the spare capacity behind them.
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.GetSize());
}

TEST(StreamHelpers, WordAndLongStringsAreLittleEndian) {
  TmkMemoryStream s;
  WriteWordWideString(s, u"A\u20AC");
  WriteLongWideString(s, u"b");
  // The first length takes two bytes and the second four, both counting UTF-16 units and not
  // bytes. The euro sign 0x20AC is stored as AC 20.
  EXPECT_EQ(StreamBytes(s), (std::vector<uint8_t>{2, 0, 'A', 0, 0xAC, 0x20, 1, 0, 0, 0, 'b', 0}));
  s.SetPosition(0);
  EXPECT_EQ(ReadWordWideString(s), u"A\u20AC");
  EXPECT_EQ(ReadLongWideString(s), u"b");
}

TEST(StreamHelpers, FixedStringsTakeTheirFullSize) {
  // With a limit of 5 the field takes 2 + 5 * 2 = 12 bytes however short the text is. Six
  // characters are not cut and take 2 + 6 * 2 = 14.
  const struct {
    const char16_t* text;
    int32_t maxLen;
    int64_t bytes;
  } cases[] = {
      {u"abc", 5, 12}, {u"", 5, 12}, {u"abcd", 5, 12}, {u"abcde", 5, 12}, {u"abcdef", 5, 14},
  };
  for (const auto& c : cases) {
    TmkMemoryStream s;
    WriteFixedWideString(s, c.text, c.maxLen);
    // A marker behind the field: reading it back correctly shows that the reader consumed the
    // padding too, and no more.
    WriteStreamWord(s, 0xBEEF);
    EXPECT_EQ(s.GetSize(), c.bytes + 2) << Utf8(c.text);
    s.SetPosition(0);
    EXPECT_EQ(ReadFixedWideString(s, c.maxLen), c.text);
    EXPECT_EQ(ReadStreamWord(s), 0xBEEF) << Utf8(c.text);
  }
}

TEST(StreamHelpers, SmallValues) {
  TmkMemoryStream s;
  WriteStreamByte(s, 0x81);
  WriteStreamWord(s, 0x1234);
  WriteStreamInt32(s, -2);
  // The value -2 is stored in two's complement with the lowest byte first, as FE FF FF FF.
  EXPECT_EQ(StreamBytes(s), (std::vector<uint8_t>{0x81, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}));
  s.SetPosition(1);
  EXPECT_EQ(ReadStreamWord(s), 0x1234);
}

TEST(StreamHelpers, DamagedLengthsRaiseReadErrorsWithoutHugeAllocations) {
  {
    TmkMemoryStream s;
    WriteStreamInt32(s, 0x7FFFFFF0);  // claims 4 GB of characters
    // Only one character follows, so the reader must notice the shortage before it reserves memory
    // for the claimed length.
    WriteStreamWord(s, 'a');
    s.SetPosition(0);
    EXPECT_EQ(MessageOf([&] { ReadLongWideString(s); }), u"Stream read error");
  }
  {
    TmkMemoryStream s;
    // A negative length must be refused before it is turned into a huge unsigned size.
    WriteStreamInt32(s, -1);
    s.SetPosition(0);
    EXPECT_THROW(ReadLongWideString(s), platform::rtl::EReadError);
  }
  {
    TmkMemoryStream s;
    // Claims ten characters while one follows.
    WriteStreamWord(s, 10);
    WriteStreamWord(s, 'a');
    s.SetPosition(0);
    EXPECT_THROW(ReadWordWideString(s), platform::rtl::EReadError);
  }
  {
    TmkMemoryStream s;
    // Half a word: a partial read counts as an error and returns no value.
    WriteStreamByte(s, 1);
    s.SetPosition(0);
    EXPECT_THROW(ReadStreamWord(s), platform::rtl::EReadError);
  }
}

TEST(StreamHelpers, OverlongWordStringIsRefused) {
  TmkMemoryStream s;
  // The length prefix has 16 bits and holds at most 65535, so 70000 cannot be stored.
  EXPECT_THROW(WriteWordWideString(s, String(70000, u'x')), platform::rtl::EWriteError);
  // The check comes before the prefix is written, so nothing is left in the stream.
  EXPECT_EQ(s.GetSize(), 0);
}

// ---------------------------------------------------------------------------
// GUIDs

TGUID Guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  TGUID g;
  g.D1 = d1;
  g.D2 = d2;
  g.D3 = d3;
  g.D4 = d4;
  return g;
}

TEST(Guid, NullAndMax) {
  const TGUID null = GetNullGuid();
  const TGUID max = GetMaxGuid();
  EXPECT_EQ(null.D1, 0u);
  EXPECT_EQ(max.D1, 0xFFFFFFFFu);
  EXPECT_EQ(max.D4, (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(CompareGuid(null, max), -1);
  EXPECT_EQ(CompareGuid(max, null), 1);
  EXPECT_EQ(CompareGuid(max, max), 0);
}

TEST(Guid, CompareOrder) {
  // Each pair: first < second.
  const struct {
    // From the second pair on, the lower-ranked part points the other way, so a wrong order of
    // comparison fails. The bytes FF 00 form the word 0x00FF and 00 01 form 0x0100, so the first
    // is less although its first byte is larger.
    TGUID less;
    TGUID greater;
    const char* why;
  } cases[] = {
      {Guid(1, 0, 0, {}), Guid(0x80000000u, 0, 0, {}), "D1 is unsigned"},
      {Guid(1, 0xFFFF, 0xFFFF, {}), Guid(2, 0, 0, {}), "D1 before D2"},
      {Guid(1, 1, 0xFFFF, {}), Guid(1, 2, 0, {}), "D2 before D3"},
      {Guid(1, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Guid(1, 1, 2, {}),
       "D3 before D4"},
      {Guid(0, 0, 0, {0xFF, 0x00}), Guid(0, 0, 0, {0x00, 0x01}),
       "bytes 8..9 as a little-endian word"},
      {Guid(0, 0, 0, {0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Guid(0, 0, 0, {0x01, 0x02}),
       "word before bytes 10..15"},
      {Guid(0, 0, 0, {0, 0, 0, 0, 0, 0, 0xFF, 0x01}), Guid(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x02}),
       "byte 15 before byte 14"},
      {Guid(0, 0, 0, {0, 0, 0xFF, 0, 0, 0, 0, 0}), Guid(0, 0, 0, {0, 0, 0, 0x01, 0, 0, 0, 0}),
       "byte 11 before byte 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareGuid(c.less, c.greater), -1) << c.why;
    // Swapping the arguments must flip the sign exactly, as sorting relies on a consistent order.
    EXPECT_EQ(CompareGuid(c.greater, c.less), 1) << c.why;
    EXPECT_EQ(CompareGuid(c.less, c.less), 0) << c.why;
  }
}

// ---------------------------------------------------------------------------
// Others

TEST(Others, FormatSettingsGetters) {
  auto& settings = platform::rtl::FormatSettings();
  // A copy, not a reference, because `settings` refers to the shared settings that are overwritten
  // next.
  const platform::rtl::TFormatSettings saved = settings;
  settings = platform::rtl::TFormatSettings::German();
  EXPECT_EQ(GetDecimalSeparator(), u',');
  EXPECT_EQ(GetShortDateFormat(), u"dd.MM.yyyy");
  EXPECT_EQ(GetShortTimeFormat(), u"hh:nn");
  EXPECT_EQ(GetLongTimeFormat(), u"hh:nn:ss");
  // Days count from 1 for Sunday to 7 for Saturday; the numbers 0 and 8 outside that range give an
  // empty name.
  EXPECT_EQ(GetLongDayName(1), u"Sonntag");
  EXPECT_EQ(GetLongDayName(7), u"Samstag");
  EXPECT_EQ(GetLongDayName(0), u"");
  EXPECT_EQ(GetLongDayName(8), u"");
  // The getter must read the current settings at each call and not a value remembered earlier.
  settings.DecimalSeparator = u'.';
  EXPECT_EQ(GetDecimalSeparator(), u'.');
  // Restores the shared settings for the tests that follow. The EXPECT checks do not leave the
  // function, so a failed one still gets here.
  settings = saved;
}

TEST(Others, SameValueDigits) {
  // The tolerance grows with the values: with 2 digits, 100.0 and 100.5 match but 110.0 does not.
  // Near zero it is not purely relative, since 0.001 and 0.002 match although one is twice the
  // other.
  const struct {
    int32_t digits;
    double a;
    double b;
    bool same;
  } cases[] = {
      {2, 1.0, 1.0, true},      {2, 0.0, 0.0, true},      {2, 100.0, 100.5, true},
      {2, 100.0, 110.0, false}, {6, 1.0, 1.000001, true}, {6, 1.0, 1.0001, false},
      {2, 0.001, 0.002, true},  {2, -1.0, 1.0, false},    {15, 1e300, 1e300, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameValueDigits(c.digits, c.a, c.b), c.same) << c.digits << " " << c.a << " " << c.b;
}

TEST(Others, KeepNegativeResult) {
  // Negative values pass through unchanged, while zero and positive ones both become 0.
  EXPECT_EQ(KeepNegativeResult(-7), -7);
  EXPECT_EQ(KeepNegativeResult(0), 0);
  EXPECT_EQ(KeepNegativeResult(12), 0);
}

TEST(Others, CheckPrecondition) {
  EXPECT_NO_THROW(CheckPrecondition(true, u"never"));
  EXPECT_EQ(MessageOf([] { CheckPrecondition(false, u"Table must be open"); }),
            u"Table must be open");
  EXPECT_THROW(CheckPrecondition(false, u"x"), EmkPreconditionFailed);
  // Unlike CheckPrecondition, a false condition raises nothing here.
  EXPECT_NO_THROW(DebugCheck(false, u"ignored"));
}

TEST(Others, FreeAndNil) {
  int freed = 0;
  auto a = std::make_unique<TTracked>(freed, 1);
  FreeAndNilObject(a);
  EXPECT_EQ(a, nullptr);
  auto b = std::make_unique<TTracked>(freed, 2);
  FreeAndNilCompat(b);
  EXPECT_EQ(b, nullptr);
  // Read while both pointers are still in scope, so the frees come from the helpers.
  EXPECT_EQ(freed, 2);
}

TEST(Others, TickCountAdvancesAcrossASleep) {
  const uint32_t start = GetTickCountMs();
  SleepMilliseconds(5);
  PauseMilliseconds(5);
  // The two pauses add up to 10 ms; the bound of 9 leaves one millisecond for the coarseness of
  // the counter.
  EXPECT_GE(GetTickCountMs() - start, 9u);
}

}  // namespace
}  // namespace engine
