// Numbered slots 1..Capacity for objects that callers reach by handle (the
// cursor table, the statement list): a handle is its slot's number, the
// lowest free slot is claimed first, and slots never move, so a handle stays
// good until its slot is emptied. Each filled slot keeps, beside its object,
// the handle of the session the object belongs to, so that a session's
// objects, or the session of any handle, are found without reading an object
// another thread may be freeing. A slot owns its object or only points at it.
// Claiming, filling and emptying happen under Lock; looking a handle up (its
// object or its session) is atomic and takes no lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/storage/base/mkUtils.h"
#include "platform/rtl/Assert.h"

namespace engine {

template <typename T, int32_t Capacity>
class TQvlHandleSlots {
 public:
  static constexpr int32_t kCapacity = Capacity;

  TQvlHandleSlots()
      : FObjects(std::make_unique<std::atomic<T*>[]>(kCapacity)),
        FSessions(std::make_unique<std::atomic<int16_t>[]>(kCapacity)) {}
  TQvlHandleSlots(const TQvlHandleSlots&) = delete;
  TQvlHandleSlots& operator=(const TQvlHandleSlots&) = delete;
  // Frees the objects the slots still own.
  ~TQvlHandleSlots() {
    for (size_t w = 0; w < kWords; ++w) {
      for (uint64_t bits = FClaimed[w]; bits != 0; bits &= bits - 1) EmptySlot(w * 64 + LowestBit(bits));
    }
  }

  static bool InRange(int32_t Handle) { return Handle >= 1 && Handle <= kCapacity; }

  // Claims the lowest free slot: its handle, or 0 when every slot is taken.
  // A claimed slot reads as empty until it is filled. A word of 64 claim
  // bits at a time from the lowest word that may have a free one, so
  // claiming every handle in turn stays linear. Caller holds Lock.
  int32_t Claim() {
    QVL_ASSERT(Lock.HeldByThisThread());
    for (size_t w = FFirstFreeWord; w < kWords; ++w) {
      if (FClaimed[w] == ~uint64_t{0}) continue;
      const size_t slot = w * 64 + static_cast<size_t>(std::countr_one(FClaimed[w]));
      if (slot >= static_cast<size_t>(kCapacity)) break;
      FClaimed[w] |= Bit(slot);
      FFirstFreeWord = w;
      return static_cast<int32_t>(slot) + 1;
    }
    FFirstFreeWord = kWords;
    return 0;
  }

  // Fills claimed slot Handle with Object, kept with Session; the slot owns
  // it. Caller holds Lock.
  void Fill(int32_t Handle, std::unique_ptr<T> Object, int16_t Session) {
    FOwned[Word(Handle)] |= Bit(Slot(Handle));
    Publish(Handle, Object.release(), Session);
  }
  // As Fill, for an object that someone else owns and frees.
  void FillUnowned(int32_t Handle, T* Object, int16_t Session) {
    FOwned[Word(Handle)] &= ~Bit(Slot(Handle));
    Publish(Handle, Object, Session);
  }

  // Empties slot Handle, frees it for the next claim and hands over the
  // object when the slot owned it (null otherwise). Caller holds Lock.
  std::unique_ptr<T> Empty(int32_t Handle) {
    QVL_ASSERT(Lock.HeldByThisThread());
    QVL_ASSERT(InRange(Handle));
    return EmptySlot(Slot(Handle));
  }

  // The object in slot Handle; null for a free or only claimed slot, or a
  // handle outside 1..Capacity.
  T* Get(int32_t Handle) const {
    if (!InRange(Handle)) return nullptr;
    return FObjects[Slot(Handle)].load(std::memory_order_acquire);
  }

  // The session kept with slot Handle's object; 0 for an empty slot. Any
  // thread may ask about any handle.
  int16_t Session(int32_t Handle) const {
    if (!InRange(Handle)) return 0;
    return FSessions[Slot(Handle)].load(std::memory_order_acquire);
  }

  // Slot Handle holds Object and owns it. Caller holds Lock.
  bool Owns(int32_t Handle, const T* Object) const {
    return Get(Handle) == Object && (FOwned[Word(Handle)] & Bit(Slot(Handle))) != 0;
  }

  // Calls Visit(handle) for every claimed slot, lowest first, 64 claim bits
  // at a time; Visit may empty the slot. Caller holds Lock.
  template <typename TVisit>
  void ForEachClaimed(TVisit&& Visit) const {
    QVL_ASSERT(Lock.HeldByThisThread());
    for (size_t w = 0; w < kWords; ++w) {
      for (uint64_t bits = FClaimed[w]; bits != 0; bits &= bits - 1)
        Visit(static_cast<int32_t>(w * 64 + LowestBit(bits)) + 1);
    }
  }

  // Guards the claim bits, the ownership and every store into the slots.
  TmkCriticalSection Lock;

 private:
  static constexpr size_t kWords = (static_cast<size_t>(kCapacity) + 63) / 64;

  static size_t Slot(int32_t Handle) { return static_cast<size_t>(Handle - 1); }
  static size_t Word(int32_t Handle) { return Slot(Handle) / 64; }
  static uint64_t Bit(size_t Slot) { return uint64_t{1} << (Slot % 64); }
  static size_t LowestBit(uint64_t Bits) { return static_cast<size_t>(std::countr_zero(Bits)); }

  // The session first, so that whoever sees the object sees its session.
  void Publish(int32_t Handle, T* Object, int16_t Session) {
    QVL_ASSERT(Lock.HeldByThisThread());
    QVL_ASSERT(InRange(Handle) && (FClaimed[Word(Handle)] & Bit(Slot(Handle))) != 0);
    FSessions[Slot(Handle)].store(Session, std::memory_order_release);
    FObjects[Slot(Handle)].store(Object, std::memory_order_release);
  }

  std::unique_ptr<T> EmptySlot(size_t Slot) {
    T* object = FObjects[Slot].exchange(nullptr, std::memory_order_acq_rel);
    FSessions[Slot].store(0, std::memory_order_release);
    const size_t word = Slot / 64;
    FClaimed[word] &= ~Bit(Slot);
    FFirstFreeWord = std::min(FFirstFreeWord, word);
    const bool owned = (FOwned[word] & Bit(Slot)) != 0;
    FOwned[word] &= ~Bit(Slot);
    return std::unique_ptr<T>(owned ? object : nullptr);
  }

  std::unique_ptr<std::atomic<T*>[]> FObjects;
  // The session of each filled slot, set and cleared with its object.
  std::unique_ptr<std::atomic<int16_t>[]> FSessions;
  // Claim bits, 64 slots a word; no word below FFirstFreeWord has a free
  // slot. Guarded by Lock.
  std::array<uint64_t, kWords> FClaimed{};
  // Bit set: the slot owns its object. Guarded by Lock.
  std::array<uint64_t, kWords> FOwned{};
  size_t FFirstFreeWord = 0;
};

}  // namespace engine
