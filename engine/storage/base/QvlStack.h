// The value stack of a session: byte blocks pushed and popped by the
// expression machinery, with positions a caller can remember and unwind to.
// Each session owns one; the sorter of the session is created on it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// One stack entry: a heap block holding the value and the entry below.
struct TStackEntry {
  std::unique_ptr<uint8_t[]> VarMem;
  int32_t Size = 0;
  std::unique_ptr<TStackEntry> Next;
};

// A stack position is the entry that was on top (nullptr: empty stack).
using TQvlStackPosition = const TStackEntry*;

class TQvlStack {
 public:
  TQvlStack() = default;
  TQvlStack(const TQvlStack&) = delete;
  TQvlStack& operator=(const TQvlStack&) = delete;
  // Frees the entries still on the stack.
  ~TQvlStack();

  // Copies Size bytes of Value into a new block on top (Size >= 0).
  void Push(const void* Value, int32_t Size);
  // Copies the top value into Dest (at most Size bytes, never more than the
  // entry holds) and frees the entry. An empty stack raises
  // EmkPreconditionFailed.
  void Pop(void* Dest, int32_t Size);
  // Discards the top entry.
  void Pop();

  // 32-bit length, then the bytes (size 4 + n).
  void PushAnsiStr(std::string_view S);
  // 32-bit character count, then the UTF-16 characters (size 4 + 2n).
  void PushStringW(StringView S);
  // Pop the string of the top entry; its length follows from the entry's
  // size (4 + n bytes, or 4 + 2n for a wide string).
  void PopString(AnsiString& S);
  void PopString(String& S);

  // Byte size of the top entry; 0 when the stack is empty.
  int32_t StackGetTopSize() const;
  bool IsEmpty() const { return UsStack == nullptr; }

  TQvlStackPosition GetStackPosition() const { return UsStack.get(); }
  // Pops entries until Position is on top, or the stack is empty.
  void UnwindStack(TQvlStackPosition Position);

 private:
  const TStackEntry& Top() const;

  std::unique_ptr<TStackEntry> UsStack;
};

}  // namespace engine
