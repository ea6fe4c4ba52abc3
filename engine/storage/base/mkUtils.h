// General utilities every engine unit uses: owning object lists (plain and
// synchronised), a critical section, a memory stream whose buffer can be
// handed over, file and directory routines, UTF-16 stream helpers, GUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/storage/base/mkDelCompat.h"
#include "platform/os/File.h"
#include "platform/os/OsError.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/OwnedMutex.h"
#include "platform/rtl/Stream.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Raised by CheckPrecondition.
class EmkPreconditionFailed : public platform::rtl::Exception {
 public:
  using Exception::Exception;
};

// Raise EListError "List index out of bounds (%d)" and its siblings; shared
// by the lists here and the containers of mkClasses.
[[noreturn]] void RaiseListIndexError(int64_t index);
[[noreturn]] void RaiseListCapacityError(int64_t capacity);
[[noreturn]] void RaiseListCountError(int64_t count);

// ---------------------------------------------------------------------------
// Object lists

// A list of object pointers; nil slots are allowed. Whether the list owns
// its objects is part of its type, so that every hand-over says who frees:
// - TmkObjectList<T> (AOwnsObjects true) owns every object in it and frees
//   an object whenever it loses it (overwritten, deleted, cleared, list
//   destroyed); Extract and ExtractAt hand the object back as a unique_ptr.
// - TmkObjectList<T, false> (TmkObjectRefList<T>) only refers to objects
//   that someone else owns; it never frees, and Extract and ExtractAt give
//   the plain pointer back.
// Indices are 0-based; a bad index raises EListError.
template <class T, bool AOwnsObjects = true>
class TmkObjectList {
 public:
  using iterator = typename std::vector<T*>::const_iterator;
  // What Extract and ExtractAt hand back.
  using TExtracted = std::conditional_t<AOwnsObjects, std::unique_ptr<T>, T*>;

  TmkObjectList() = default;
  // The flag must agree with the list's type (EListError otherwise); it
  // only documents the intent at the call site.
  explicit TmkObjectList(bool OwnsObjectsFlag) {
    if (OwnsObjectsFlag != AOwnsObjects)
      throw platform::rtl::EListError(u"The list's ownership is fixed by its type.");
  }
  TmkObjectList(const TmkObjectList&) = delete;
  TmkObjectList& operator=(const TmkObjectList&) = delete;
  virtual ~TmkObjectList() { Clear(); }

  // Appends AObject and returns its index. An owning list takes the object
  // over (and frees it should the append itself fail).
  int32_t Add(T* AObject) {
    std::unique_ptr<T> guard(AOwnsObjects ? AObject : nullptr);
    FList.push_back(AObject);
    (void)guard.release();
    return static_cast<int32_t>(FList.size()) - 1;
  }
  // Appends an object the caller gives up (owning lists only).
  int32_t Add(std::unique_ptr<T> AObject)
    requires AOwnsObjects
  {
    return Add(AObject.release());
  }
  int32_t Add(std::nullptr_t) { return Add(static_cast<T*>(nullptr)); }

  // Inserts at Index (0..Count); the items from Index move up by one.
  void Insert(int32_t Index, T* AObject) {
    std::unique_ptr<T> guard(AOwnsObjects ? AObject : nullptr);
    if (Index < 0 || Index > Count()) RaiseListIndexError(Index);
    FList.insert(FList.begin() + Index, AObject);
    (void)guard.release();
  }
  void Insert(int32_t Index, std::unique_ptr<T> AObject)
    requires AOwnsObjects
  {
    Insert(Index, AObject.release());
  }
  void Insert(int32_t Index, std::nullptr_t) { Insert(Index, static_cast<T*>(nullptr)); }

  void Exchange(int32_t Index1, int32_t Index2) {
    CheckIndex(Index1);
    CheckIndex(Index2);
    std::swap(FList[Index1], FList[Index2]);
  }

  // First index holding AObject, -1 when none.
  int32_t IndexOf(const T* AObject) const {
    for (size_t i = 0; i < FList.size(); ++i)
      if (FList[i] == AObject) return static_cast<int32_t>(i);
    return -1;
  }

  // The object in the slot (nil allowed); the list keeps it.
  T* GetItem(int32_t Index) const {
    CheckIndex(Index);
    return FList[Index];
  }
  T* operator[](int32_t Index) const { return GetItem(Index); }

  // Puts Item into the slot; an owning list frees the object it held
  // (storing the object the slot already holds changes nothing).
  void SetItem(int32_t Index, T* Item) {
    std::unique_ptr<T> guard(AOwnsObjects ? Item : nullptr);
    CheckIndex(Index);
    (void)guard.release();
    T* old = std::exchange(FList[Index], Item);
    if (old != Item) FreeObject(old);
  }
  void SetItem(int32_t Index, std::unique_ptr<T> Item)
    requires AOwnsObjects
  {
    CheckIndex(Index);
    SetItem(Index, Item.release());
  }
  void SetItem(int32_t Index, std::nullptr_t) { SetItem(Index, static_cast<T*>(nullptr)); }

  // Empties the slot (freeing an owned object), then removes it.
  void Delete(int32_t Index) {
    CheckIndex(Index);
    FreeObject(std::exchange(FList[Index], nullptr));
    FList.erase(FList.begin() + Index);
  }

  // Deletes the first slot holding Item; returns its index or -1.
  int32_t Remove(const T* Item) {
    const int32_t index = IndexOf(Item);
    if (index >= 0) Delete(index);
    return index;
  }

  // Removes the first slot holding Item without freeing the object and hands
  // it back (empty / null when Item is not in the list).
  TExtracted Extract(const T* Item) {
    const int32_t index = IndexOf(Item);
    if (index < 0) return TExtracted{};
    return ExtractAt(index);
  }
  // The same by position; a bad index raises EListError.
  TExtracted ExtractAt(int32_t Index) {
    CheckIndex(Index);
    T* object = FList[Index];
    FList.erase(FList.begin() + Index);
    return TExtracted(object);
  }

  // Empties every slot (freeing owned objects), then the list.
  void Clear() noexcept {
    for (size_t i = 0; i < FList.size(); ++i) FreeObject(std::exchange(FList[i], nullptr));
    FList.clear();
  }

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // Appends nil slots, or deletes from the end (freeing owned objects).
  void SetCount(int32_t Value) {
    if (Value < 0) RaiseListCountError(Value);
    while (Count() > Value) Delete(Count() - 1);
    if (Value > Count()) FList.resize(static_cast<size_t>(Value), nullptr);
  }

  int32_t Capacity() const { return static_cast<int32_t>(FList.capacity()); }
  // Reserves room; a capacity below Count raises EListError.
  void SetCapacity(int32_t Value) {
    if (Value < Count()) RaiseListCapacityError(Value);
    FList.reserve(static_cast<size_t>(Value));
  }

  static constexpr bool OwnsObjects() { return AOwnsObjects; }

  iterator begin() const { return FList.cbegin(); }
  iterator end() const { return FList.cend(); }

 private:
  void CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
  }
  static void FreeObject(T* AObject) noexcept {
    if constexpr (AOwnsObjects) std::default_delete<T>()(AObject);
  }

  std::vector<T*> FList;
};

// A list that refers to objects owned elsewhere.
template <class T>
using TmkObjectRefList = TmkObjectList<T, false>;

// One re-entrant lock (a thread may enter it again while it holds it). The
// ForWriting flags are accepted and ignored: there is one exclusive lock.
// Usable with std::lock_guard / std::unique_lock (TmkCriticalSectionLock).
class TmkCriticalSection {
 public:
  TmkCriticalSection() = default;
  TmkCriticalSection(const TmkCriticalSection&) = delete;
  TmkCriticalSection& operator=(const TmkCriticalSection&) = delete;

  void Enter(bool ForWriting = true) {
    (void)ForWriting;
    FCriticalSection.lock();
  }
  bool TryEnter(bool ForWriting = true) {
    (void)ForWriting;
    return FCriticalSection.try_lock();
  }
  void Leave(bool ForWriting = true) {
    (void)ForWriting;
    FCriticalSection.unlock();
  }

  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

  // True when the calling thread holds the lock.
  bool HeldByThisThread() const noexcept { return FCriticalSection.HeldByThisThread(); }

 private:
  platform::rtl::TOwnedRecursiveMutex FCriticalSection;
};

using TmkCriticalSectionLock = std::lock_guard<TmkCriticalSection>;

// An object list whose every operation runs under its own re-entrant lock;
// owning unless AOwnsObjects is false (a list of objects owned elsewhere).
// Callers group several operations with Acquire/Release (or a
// std::lock_guard on the list).
template <class T, bool AOwnsObjects = true>
class TmkSynchronizedObjectList {
 public:
  using TList = TmkObjectList<T, AOwnsObjects>;
  using TExtracted = typename TList::TExtracted;

  TmkSynchronizedObjectList() = default;
  TmkSynchronizedObjectList(const TmkSynchronizedObjectList&) = delete;
  TmkSynchronizedObjectList& operator=(const TmkSynchronizedObjectList&) = delete;
  virtual ~TmkSynchronizedObjectList() = default;

  virtual void Acquire() { FCriticalSection.lock(); }
  virtual void Release() { FCriticalSection.unlock(); }
  void lock() { Acquire(); }
  void unlock() { Release(); }

  int32_t Add(std::unique_ptr<T> AObject)
    requires AOwnsObjects
  {
    std::lock_guard guard(*this);
    return FObjectList.Add(std::move(AObject));
  }
  int32_t Add(T* AObject) {
    std::lock_guard guard(*this);
    return FObjectList.Add(AObject);
  }
  TExtracted Extract(const T* Item) {
    std::lock_guard guard(*this);
    return FObjectList.Extract(Item);
  }
  void Insert(int32_t Index, std::unique_ptr<T> AObject)
    requires AOwnsObjects
  {
    std::lock_guard guard(*this);
    FObjectList.Insert(Index, std::move(AObject));
  }
  void Insert(int32_t Index, T* AObject) {
    std::lock_guard guard(*this);
    FObjectList.Insert(Index, AObject);
  }
  int32_t Remove(const T* Item) {
    std::lock_guard guard(*this);
    return FObjectList.Remove(Item);
  }
  int32_t IndexOf(const T* Item) {
    std::lock_guard guard(*this);
    return FObjectList.IndexOf(Item);
  }
  void Delete(int32_t Index) {
    std::lock_guard guard(*this);
    FObjectList.Delete(Index);
  }
  // The object stays in the list: hold the lock while using it if another
  // thread may delete it.
  T* GetItem(int32_t Index) {
    std::lock_guard guard(*this);
    return FObjectList.GetItem(Index);
  }
  void SetItem(int32_t Index, std::unique_ptr<T> Item)
    requires AOwnsObjects
  {
    std::lock_guard guard(*this);
    FObjectList.SetItem(Index, std::move(Item));
  }
  void SetItem(int32_t Index, T* Item) {
    std::lock_guard guard(*this);
    FObjectList.SetItem(Index, Item);
  }
  int32_t Count() {
    std::lock_guard guard(*this);
    return FObjectList.Count();
  }
  static constexpr bool OwnsObjects() { return AOwnsObjects; }

 private:
  TList FObjectList;
  std::recursive_mutex FCriticalSection;
};

// Base of objects that implement interfaces (abstract classes) without
// reference counting: whoever holds the object owns it, interface pointers
// handed out never keep it alive.
class TmkObjectWithInterfaces {
 public:
  virtual ~TmkObjectWithInterfaces() = default;

  // The object's interface I, or nullptr when it does not implement it.
  template <class I>
  I* QueryInterface() {
    return dynamic_cast<I*>(this);
  }

 protected:
  TmkObjectWithInterfaces() = default;
  TmkObjectWithInterfaces(const TmkObjectWithInterfaces&) = default;
  TmkObjectWithInterfaces& operator=(const TmkObjectWithInterfaces&) = default;
};

// Frees the object and leaves the reference empty.
template <class T>
void FreeAndNilObject(std::unique_ptr<T>& ref) noexcept {
  ref.reset();
}

// ---------------------------------------------------------------------------
// Memory stream

// A stream in one heap block of at most 2 GB. Capacity is reported in steps
// of 4096 bytes (only ever grows); the block itself grows geometrically so
// that long runs of small writes stay linear. Bytes between the old end and
// a new one (SetSize, a write after a seek past the end) read as zero.
class TmkMemoryStream : public platform::rtl::TStream {
 public:
  static constexpr int32_t kCapacityStep = 4096;
  static constexpr int32_t kMaxCapacity = 0x7FFFF000;

  TmkMemoryStream() = default;
  // Wraps Memory, which holds Size bytes: size and capacity Size, position 0.
  TmkMemoryStream(std::unique_ptr<uint8_t[]> Memory, int32_t Size);

  // min(count, Size - Position) bytes; 0 at or past the end.
  int32_t Read(void* buffer, int32_t count) override;
  // Grows the stream as needed; returns count (0 for a negative position).
  int32_t Write(const void* buffer, int32_t count) override;
  // Sets the position (no range check) and returns it.
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }
  void SetSize(int64_t newSize) override;

  // The block; Capacity bytes may be addressed. Nil when empty or detached.
  uint8_t* Memory() const { return FMemory.get(); }
  int32_t Capacity() const { return FCapacity; }
  // Only grows: rounds Value up to a multiple of 4096.
  void SetCapacity(int32_t Value);

  // Hands the block to the caller (read Size first): the stream is left
  // empty (size, position and capacity 0) and will not free the block.
  std::unique_ptr<uint8_t[]> DetachMemory();

 private:
  std::unique_ptr<uint8_t[]> FMemory;
  int64_t FPosition = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
  size_t FAllocated = 0;  // bytes in FMemory, at least FCapacity
};

// ---------------------------------------------------------------------------
// Files, directories and paths ("/" separates and is the root; "\" in input
// is taken as "/").

// True when the path starts at the root.
bool IsAbsolutePath(StringView path);
// The same test; an empty path is explicitly False.
bool HasRootOrDrive(StringView path);

// FileName relative to BaseDir: an empty FileName gives BaseDir with a
// trailing "/"; an absolute FileName is returned as it is; otherwise leading
// "./" are dropped, each leading "../" takes one folder off BaseDir, and the
// rest is appended with one "/" between.
String ExpandRelativeFileName(StringView BaseDir, StringView FileName);

// True when path names an existing folder.
bool IsDirectory(StringView path);
// Creates the folder and any missing parents; True when it exists afterwards.
bool ForceDirectoryTree(StringView path);

// Deletes the files in Dir (and with Recursive its folders, except those
// whose names begin with "."); Dir itself stays. Refuses (False, nothing
// deleted) "", "/", relative paths and paths that fold to "/"; False when
// Dir does not exist or is a symbolic link. Links inside are unlinked,
// never followed. A file that cannot be deleted (one open elsewhere
// included) raises EInOutError "Cannot delete file "%s".", a folder that
// cannot be removed "Cannot remove directory "%s"."; deleting stops there.
bool DeleteDirectoryContents(StringView Dir, bool Recursive);

// Size of the open file; raises EOSError "Windows cannot determine file
// size (%d)." with the OS error when it cannot be read.
int64_t GetFileSize64(platform::os::TFileHandle& handle);
// Positions the handle at Size and cuts or extends the file there.
bool SetFileSizeByHandle(platform::os::TFileHandle& handle, int64_t Size);
// Locks or unlocks the bytes StartOffset .. EndOffset - 1 (non-blocking).
// False with error 87 when the range is negative or reversed.
bool LockFileRange(platform::os::TFileHandle& handle, int64_t StartOffset, int64_t EndOffset);
bool UnlockFileRange(platform::os::TFileHandle& handle, int64_t StartOffset, int64_t EndOffset);

using platform::os::GetLastOSError;
using platform::os::SetLastOSError;

// ---------------------------------------------------------------------------
// UTF-16 strings and small values in streams, little-endian. Reads that run
// short or meet an impossible length raise EReadError "Stream read error".

// 16-bit character count, then the characters; more than 65535 characters
// raise EWriteError.
void WriteWordWideString(platform::rtl::TStream& stream, StringView S);
String ReadWordWideString(platform::rtl::TStream& stream);
// 32-bit character count, then the characters.
void WriteLongWideString(platform::rtl::TStream& stream, StringView S);
String ReadLongWideString(platform::rtl::TStream& stream);
// The word-prefixed string padded with zero characters to MaxLen: a string
// shorter than MaxLen always takes 2 + 2 * MaxLen bytes.
void WriteFixedWideString(platform::rtl::TStream& stream, StringView S, int32_t MaxLen);
String ReadFixedWideString(platform::rtl::TStream& stream, int32_t MaxLen);

void WriteStreamByte(platform::rtl::TStream& stream, uint8_t Value);
void WriteStreamWord(platform::rtl::TStream& stream, uint16_t Value);
void WriteStreamInt32(platform::rtl::TStream& stream, int32_t Value);
uint16_t ReadStreamWord(platform::rtl::TStream& stream);

// ---------------------------------------------------------------------------
// GUIDs

// A GUID in its usual fields; in memory and on disk D1, D2 and D3 are
// little-endian, followed by the 8 bytes of D4 (bytes 8..15).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// All 16 bytes 0: the smallest GUID.
TGUID GetNullGuid();
// All 16 bytes 0xFF: the largest GUID.
TGUID GetMaxGuid();
// -1, 0 or 1: D1 (unsigned), D2, D3, then bytes 8..9 as one little-endian
// word, then bytes 15 down to 10 one by one.
int32_t CompareGuid(const TGUID& A, const TGUID& B);

// ---------------------------------------------------------------------------
// Others

// Read the process-wide format settings.
char16_t GetDecimalSeparator();
String GetShortDateFormat();
String GetShortTimeFormat();
String GetLongTimeFormat();
// Index 1..7, Sunday first; another index gives "".
String GetLongDayName(int32_t Index);

// True when A and B agree to Digits decimal digits, relative to their size.
bool SameValueDigits(int32_t Digits, double A, double B);
// Result when negative, else 0.
int32_t KeepNegativeResult(int32_t Result);

// Milliseconds of a steady clock, wrapping at 2^32.
uint32_t GetTickCountMs();
void SleepMilliseconds(uint32_t N);
void PauseMilliseconds(uint32_t N);

// Raises EmkPreconditionFailed with Msg when Condition is False.
void CheckPrecondition(bool Condition, StringView Msg);
// Checks nothing in this build.
inline void DebugCheck(bool Condition, StringView Msg) {
  (void)Condition;
  (void)Msg;
}

}  // namespace engine
