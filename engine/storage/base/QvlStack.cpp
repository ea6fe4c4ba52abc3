// The session value stack: a singly linked list of heap blocks. Strings are
// stored as a 32-bit little-endian count followed by their characters.

#include "engine/storage/base/QvlStack.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/base/mkUtils.h"

namespace engine {

namespace {

void PutInt32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The length of a string entry comes from the entry's size, not from its
// count field: the characters are whatever follows the 4-byte count.
size_t CharsOfEntry(const TStackEntry& e, size_t unit) {
  return e.Size < 4 ? 0 : (static_cast<size_t>(e.Size) - 4) / unit;
}

}  // namespace

TQvlStack::~TQvlStack() {
  // Iteratively, so that a deep stack does not recurse through the chain.
  while (UsStack) UsStack = std::move(UsStack->Next);
}

const TStackEntry& TQvlStack::Top() const {
  CheckPrecondition(UsStack != nullptr, u"Value stack is empty");
  return *UsStack;
}

void TQvlStack::Push(const void* Value, int32_t Size) {
  CheckPrecondition(Size >= 0, u"Negative size pushed on the value stack");
  auto entry = std::make_unique<TStackEntry>();
  entry->VarMem = std::make_unique<uint8_t[]>(static_cast<size_t>(Size));
  if (Size > 0) std::memcpy(entry->VarMem.get(), Value, static_cast<size_t>(Size));
  entry->Size = Size;
  entry->Next = std::move(UsStack);
  UsStack = std::move(entry);
}

void TQvlStack::Pop(void* Dest, int32_t Size) {
  const TStackEntry& top = Top();
  const int32_t n = std::clamp(Size, 0, top.Size);
  if (n > 0) std::memcpy(Dest, top.VarMem.get(), static_cast<size_t>(n));
  Pop();
}

void TQvlStack::Pop() {
  Top();
  UsStack = std::move(UsStack->Next);
}

void TQvlStack::PushAnsiStr(std::string_view S) {
  CheckPrecondition(S.size() <= 0x7FFFFFFB, u"String too long for the value stack");
  const size_t size = 4 + S.size();
  auto block = std::make_unique<uint8_t[]>(size);
  PutInt32(block.get(), static_cast<uint32_t>(S.size()));
  if (!S.empty()) std::memcpy(block.get() + 4, S.data(), S.size());
  Push(block.get(), static_cast<int32_t>(size));
}

void TQvlStack::PushStringW(StringView S) {
  CheckPrecondition(S.size() <= 0x3FFFFFFD, u"String too long for the value stack");
  const size_t size = 4 + 2 * S.size();
  auto block = std::make_unique<uint8_t[]>(size);
  PutInt32(block.get(), static_cast<uint32_t>(S.size()));
  for (size_t i = 0; i < S.size(); ++i) {
    block[4 + 2 * i] = static_cast<uint8_t>(S[i] & 0xFF);
    block[5 + 2 * i] = static_cast<uint8_t>(S[i] >> 8);
  }
  Push(block.get(), static_cast<int32_t>(size));
}

void TQvlStack::PopString(AnsiString& S) {
  const TStackEntry& top = Top();
  const size_t n = CharsOfEntry(top, 1);
  S.assign(reinterpret_cast<const char*>(top.VarMem.get()) + (n ? 4 : 0), n);
  Pop();
}

void TQvlStack::PopString(String& S) {
  const TStackEntry& top = Top();
  const size_t n = CharsOfEntry(top, 2);
  S.resize(n);
  const uint8_t* p = top.VarMem.get();
  for (size_t i = 0; i < n; ++i)
    S[i] = static_cast<char16_t>(p[4 + 2 * i] | (static_cast<unsigned>(p[5 + 2 * i]) << 8));
  Pop();
}

int32_t TQvlStack::StackGetTopSize() const { return UsStack ? UsStack->Size : 0; }

void TQvlStack::UnwindStack(TQvlStackPosition Position) {
  while (UsStack && UsStack.get() != Position) UsStack = std::move(UsStack->Next);
}

}  // namespace engine
