// The p-code buffer: the bytes of every operand kind, jump offsets, growth,
// and reads of damaged streams that end in the buffer's plain errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/pl/QPlProgram.h"
#include "platform/rtl/Exception.h"
#include "tests/support/DamageSweep.h"

namespace engine {
namespace {

// Builds p-code in a TQPlProgram and checks it as raw bytes, as values read back, and as errors
// when the bytes are damaged. Hex and Bytes turn a token stream into text and back, and ErrorOf
// turns a raised exception into its message so that it can be compared like a value. Addresses are
// one-based, and numbers lie in the stream with their low byte first. Extract calls take the
// position by reference and move it past what they read, so an opcode has to be read before its
// literal.
std::string Hex(const AnsiString& Bytes) {
  std::string out;
  char buf[4];
  for (const char c : Bytes) {
    // Without the cast a char of 0xEF would be sign-extended where char is signed, print as
    // FFFFFFEF and be cut to "FFF" by the buffer size.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
    // The blank goes before each byte except the first, so the text has no blank at its end and
    // matches the expected strings exactly.
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Takes ints so that a list may hold values such as 0xEF, which would not fit a signed char
// without a narrowing error.
AnsiString Bytes(std::initializer_list<int> Values) {
  AnsiString s;
  for (const int v : Values) s += static_cast<char>(v);
  return s;
}

// The plain error text that Action raises ("" when none).
String ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const platform::rtl::Exception& e) {
    // Only the platform's exceptions become text. One of another type leaves this helper and fails
    // the test.
    return e.Message();
  }
  return String();
}

TEST(QPlProgram, OperandBytes) {
  struct Case {
    const char* Name;
    std::function<void(TQPlProgram&)> Append;
    std::string Hex;
  };
  // The appended word 0x0102 comes out as "02 01". A plain string has a four-byte count of UTF-16
  // units, so three characters give 03 00 00 00 and six bytes. A literal is the opcode word, the
  // type code word, a byte that is 1 when there is a value, and then the value. A string literal
  // counts its units in two bytes only. For a null the value part is missing, even though a text
  // was passed in.
  const std::vector<Case> cases = {
      {"op and word", [](TQPlProgram& p) { p.AppendPCode(11); p.AppendWord(0x0102); },
       "0B 00 02 01"},
      {"long int", [](TQPlProgram& p) { p.AppendLongInt(-2); }, "FE FF FF FF"},
      {"type code", [](TQPlProgram& p) { p.AppendTypeCode(18); }, "12 00"},
      {"empty string", [](TQPlProgram& p) { p.AppendString(u""); }, "00 00 00 00"},
      {"string", [](TQPlProgram& p) { p.AppendString(u"A\u00E9\u20AC"); },
       "03 00 00 00 41 00 E9 00 AC 20"},
      {"integer literal",
       [](TQPlProgram& p) { p.AppendInt64Value(nullptr, true, 0x0102030405060708); },
       "01 00 14 00 01 08 07 06 05 04 03 02 01"},
      {"string literal", [](TQPlProgram& p) { p.AppendStringLiteral(nullptr, u"ab", true); },
       "01 00 12 00 01 02 00 61 00 62 00"},
      {"null string literal", [](TQPlProgram& p) { p.AppendStringLiteral(nullptr, u"ab", false); },
       "01 00 12 00 00 00 00"},
      {"statement marker",
       [](TQPlProgram& p) { p.AppendPCode(kQplOpStatement); p.AppendWord(1); p.AppendLongInt(7); },
       "EF EF 01 00 07 00 00 00"},
      {"sql", [](TQPlProgram& p) { p.AppendPCode(kQplOpSql); p.AppendString(u"x"); },
       "20 00 01 00 00 00 78 00"},
  };
  for (const Case& c : cases) {
    // A new program for each case, so the expected bytes start at address 1.
    TQPlProgram p;
    c.Append(p);
    EXPECT_EQ(Hex(p.TokenStream()), c.Hex) << c.Name;
  }
  TQPlProgram p;
  p.AppendInt64Value(nullptr, true, 5);
  // 2 bytes of opcode, 2 of type code, 1 flag and 8 of value make 13.
  EXPECT_EQ(p.Size(), 13);
}

TEST(QPlProgram, LiteralsOfDataTypesReadBack) {
  TQPlProgram p;
  const TQvlDataType* boolean = TQvlDataType::GetQuorvelPLDataType(kQvlTypeBoolean);
  TQvlDataValue value;
  boolean->SetInteger(value, 1);
  p.AppendLiteralValue(boolean, value);
  // The type that set the value also finishes it, before the same variable is filled by another
  // type.
  boolean->DoneValue(value);
  EXPECT_EQ(Hex(p.TokenStream()), "01 00 05 00 01 01");

  // An Int16 literal is written in the 64-bit form its code reads back as.
  const TQvlDataType* int16 = TQvlDataType::GetDataType(kQvlTypeInt16, true, 6);
  int16->SetInteger(value, -3);
  p.AppendLiteralValue(int16, value);
  int16->DoneValue(value);
  p.AppendStringLiteral(nullptr, u"it's", true);

  // Addresses start at 1. ExtractPCode moves pos past the opcode word, and ExtractLiteral expects
  // to start at the type code behind it.
  int32_t pos = 1;
  const TQvlDataType* type = nullptr;
  TQvlDataValue got;
  ASSERT_EQ(p.ExtractPCode(pos), kQplOpLiteral);
  p.ExtractLiteral(pos, type, got);
  EXPECT_EQ(type->ColumnType(), kQvlTypeBoolean);
  EXPECT_EQ(type->GetInteger(got), 1);
  type->DoneValue(got);
  ASSERT_EQ(p.ExtractPCode(pos), kQplOpLiteral);
  p.ExtractLiteral(pos, type, got);
  // The Int16 type is not kept in the stream: the reader gets Int64, and the -3 must keep its sign
  // in the wider form.
  EXPECT_EQ(type->ColumnType(), kQvlTypeInt64);
  EXPECT_EQ(type->GetInteger(got), -3);
  type->DoneValue(got);
  ASSERT_EQ(p.ExtractPCode(pos), kQplOpLiteral);
  p.ExtractLiteral(pos, type, got);
  EXPECT_EQ(type->GetWideString(got), u"it's");
  type->DoneValue(got);
  // The literals take 6, 13 and 15 bytes, 34 together, so pos must end at 35. Any other value
  // means that a read took too much or too little.
  EXPECT_EQ(pos, p.Size() + 1);
}

TEST(QPlProgram, JumpsAndPatching) {
  TQPlProgram p;
  p.AppendPCode(kQplOpReturn);                            // address 1
  const int32_t forward = p.AppendJump(kQplOpJump, 0);   // op at 3, operand at 5
  // AppendJump returns the address of the operand, not of the opcode, because UpdateJump needs the
  // operand to patch it later.
  EXPECT_EQ(forward, 5);
  // An offset counts from the byte behind the four-byte operand. The size is 8 here, so the target
  // is 9, and 9 - (5 + 4) = 0.
  p.UpdateJump(forward, p.Size() + 1);                    // the next instruction: offset 0
  const int32_t backward = p.AppendJump(kQplOpPopJumpIfFalse, 1);
  EXPECT_EQ(backward, 11);
  // The backward jump has its operand at 11 and its target at 1: 1 - (11 + 4) = -14, which is F2
  // FF FF FF.
  EXPECT_EQ(Hex(p.TokenStream()), "10 00 12 00 00 00 00 00 14 00 F2 FF FF FF");
  int32_t pos = backward;
  EXPECT_EQ(pos + 4 + p.ExtractLongInt(pos), 1);

  p.ReplaceWord(1, 0x0203);
  int32_t at = 3;
  // Overwrites the opcode in place and moves the position behind it, from 3 to 5. The operand that
  // follows keeps its bytes.
  p.ReplacePCode(at, kQplOpJumpIfTrue);
  EXPECT_EQ(at, 5);
  EXPECT_EQ(Hex(p.TokenStream().substr(0, 4)), "03 02 15 00");
  // The stream has 14 bytes, so an operand at 12 would need bytes 12 to 15. The patch must fail
  // and not write past the end.
  EXPECT_EQ(ErrorOf([&] { p.UpdateJump(p.Size() - 2, 1); }), u"Unexpected end of program.");
}

TEST(QPlProgram, GrowthCutAndStates) {
  TQPlProgram p;
  // Nothing is allocated until the first append.
  EXPECT_EQ(p.Capacity(), 0);
  p.AppendPCode(1);
  EXPECT_EQ(p.Capacity(), 4096);
  p.AppendCode(AnsiString(5000, 'x'));
  // 2 + 5000 = 5002 bytes no longer fit into 4096, so the capacity goes up to 8192.
  EXPECT_EQ(p.Capacity(), 8192);
  // AppendCode returns the size before the append, 5002. The byte itself has the one-based address
  // 5003, which is what GetCodePtr takes.
  EXPECT_EQ(p.AppendCode(Bytes({0xAA})), 5002);
  EXPECT_EQ(*p.GetCodePtr(5003), 0xAA);

  // The argument is the size to keep: the first opcode stays, and the next append goes right
  // behind it.
  p.CutCode(2);
  p.AppendWord(0x4443);
  EXPECT_EQ(Hex(p.TokenStream()), "01 00 43 44");

  p.SaveState();
  p.AppendPCode(kQplOpAdd);
  // Restoring takes back what was appended since SaveState, so the size is 4 again.
  p.RestoreState();
  EXPECT_EQ(p.Size(), 4);
  p.SaveState();
  p.AppendPCode(kQplOpAdd);
  // Clearing drops only the saved state. The appended opcode stays and the size is 6.
  p.ClearState();
  EXPECT_EQ(p.Size(), 6);

  // A wrapped token stream grows by what an append needs.
  TQPlProgram wrapped(Bytes({0x10, 0x00}));
  EXPECT_EQ(wrapped.Size(), 2);
  wrapped.AppendPCode(kQplOpNot);
  EXPECT_EQ(Hex(wrapped.TokenStream()), "10 00 2B 00");

  p.Clear();
  EXPECT_EQ(p.Size(), 0);
  EXPECT_EQ(p.TokenStream(), AnsiString());
}

// A failed opcode read and a failed operand read have different texts, and a value that cannot be
// valid has a third one. The texts are compared in full, down to the two dots.
TEST(QPlProgram, ReadsPastTheEndFailPlainly) {
  const String op = u"Unexpected end of program reached..";
  const String operand = u"Unexpected end of program.";
  const String defect = u"Program is defect";
  // Three bytes, so a word at address 3 has only its first half.
  TQPlProgram p(Bytes({0x01, 0x00, 0x14}));
  int32_t pos = 3;
  EXPECT_EQ(ErrorOf([&] { p.PeekPCode(3); }), op);
  // Address 0 lies before the first byte and fails in the same way as an address behind the end.
  EXPECT_EQ(ErrorOf([&] { p.PeekPCode(0); }), op);
  EXPECT_EQ(ErrorOf([&] { p.ExtractPCode(pos); }), op);
  // A failed read must leave the position where it was.
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(ErrorOf([&] { p.ExtractWord(pos); }), operand);
  EXPECT_EQ(ErrorOf([&] { p.ExtractLongInt(pos); }), operand);
  EXPECT_EQ(ErrorOf([&] { p.ExtractCodePtr(pos, 2); }), operand);
  EXPECT_EQ(ErrorOf([&] { p.GetCodePtr(4); }), operand);

  struct Case {
    AnsiString Code;
    String Error;
  };
  // Each stream starts at the type code, where ExtractLiteral begins. The length FF 7F is 32767
  // units and is refused as a defect although the bytes are missing too, so the length is judged
  // before the end of the stream. 00 80 is -32768 as a signed word.
  const std::vector<Case> literals = {
      {Bytes({0x14, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7}), operand},      // one Int64 byte short
      {Bytes({0x12, 0x00, 0x01, 0x05, 0x00, 0x61, 0x00}), operand},   // five units claimed
      {Bytes({0x12, 0x00, 0x01, 0xFF, 0x7F}), defect},                // beyond any literal
      {Bytes({0x12, 0x00, 0x01, 0x00, 0x80}), defect},                // negative length
      {Bytes({0x12, 0x00, 0x01}), operand},
      {Bytes({0x63, 0x00, 0x00}), defect},                            // no such type code
  };
  for (const Case& c : literals) {
    TQPlProgram q(c.Code);
    int32_t at = 1;
    const TQvlDataType* type = nullptr;
    TQvlDataValue value;
    EXPECT_EQ(ErrorOf([&] { q.ExtractLiteral(at, type, value); }), c.Error) << Hex(c.Code);
    // The type code and the flag may have been read already when the error comes, yet the position
    // still points to the start of the literal.
    EXPECT_EQ(at, 1);
  }

  // The first count is 2147483647 units, and doubling it to bytes would overflow 32 bits, so the
  // check against the end must not rely on that product. A count of -1 gives the operand error
  // here, not the defect of a literal. The third stream claims four bytes of text and has three.
  const std::vector<Case> strings = {
      {Bytes({0xFF, 0xFF, 0xFF, 0x7F, 0x41, 0x00}), operand},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), operand},
      {Bytes({0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42}), operand},
      {Bytes({0x02, 0x00, 0x00}), operand},
  };
  for (const Case& c : strings) {
    TQPlProgram q(c.Code);
    int32_t at = 1;
    EXPECT_EQ(ErrorOf([&] { q.ExtractString(at); }), c.Error) << Hex(c.Code);
  }
}

// A program with every instruction once; the decoder steps from one to the next.
TEST(QPlProgram, InstructionLengths) {
  TQPlProgram p;
  std::vector<int32_t> want;
  // The expected length is what the append added to the program, so no table of lengths has to be
  // kept here.
  auto add = [&](const std::function<void()>& append) {
    const int32_t before = p.Size();
    append();
    want.push_back(p.Size() - before);
  };
  add([&] { p.AppendInt64Value(nullptr, true, 1); });
  add([&] { p.AppendStringLiteral(nullptr, u"abc", true); });
  // Two words behind the opcode: 6 bytes each.
  for (uint16_t op : {2, 3, 4, 5, 6, 7, 11, 12, 14})
    add([&] { p.AppendPCode(op); p.AppendWord(1); p.AppendWord(2); });
  add([&] { p.AppendPCode(kQplOpAssign); p.AppendWord(2); p.AppendWord(1); p.AppendWord(0); });
  for (uint16_t op : {13, 15, 27, 34}) add([&] { p.AppendPCode(op); p.AppendWord(3); });
  for (uint16_t op : {18, 19, 20, 21, 22}) add([&] { p.AppendJump(op, 1); });
  add([&] { p.AppendPCode(kQplOpTry); p.AppendLongInt(1); p.AppendLongInt(2); });
  for (uint16_t op : {31, 32}) add([&] { p.AppendPCode(op); p.AppendString(u"Arial"); });
  // The column, the literal and the comparison belong to the loop instruction, so they are
  // appended in one add. The length is 8 + 6 + 13 + 2 = 29, and the decoder has to step over the
  // whole expression.
  add([&] {
    p.AppendPCode(kQplOpTableLoop);
    p.AppendWord(2);
    p.AppendWord(3);
    p.AppendWord(4);
    p.AppendPCode(kQplOpColumn);
    p.AppendWord(3);
    p.AppendWord(1);
    p.AppendInt64Value(nullptr, true, 7);
    p.AppendPCode(kQplOpEqual);
  });
  // The select also carries instructions inside it: column, assignment and pop, then a word and
  // the key expression. Together they make 39 bytes that count as one instruction.
  add([&] {
    p.AppendPCode(kQplOpSelectInto);
    p.AppendPCode(kQplOpColumn);
    p.AppendWord(3);
    p.AppendWord(2);
    p.AppendPCode(kQplOpAssign);
    p.AppendWord(2);
    p.AppendWord(0);
    p.AppendWord(0);
    p.AppendPCode(kQplOpPop);
    p.AppendWord(1);
    p.AppendWord(3);
    p.AppendPCode(kQplOpColumn);
    p.AppendWord(3);
    p.AppendWord(1);
    p.AppendStringLiteral(nullptr, u"x", true);
    p.AppendPCode(kQplOpLess);
  });
  for (uint16_t op = 35; op <= 49; ++op) add([&] { p.AppendPCode(op); });
  for (uint16_t op : {16, 24, 26, 28, 29, 30}) add([&] { p.AppendPCode(op); });
  add([&] { p.AppendPCode(kQplOpStatement); p.AppendWord(1); p.AppendLongInt(9); });

  std::vector<int32_t> got;
  // Each step starts where the last length ended, so one wrong length shifts the instructions
  // after it and shows up in the comparison.
  for (int32_t pos = 1; pos <= p.Size(); pos += got.back()) got.push_back(p.InstructionLength(pos));
  EXPECT_EQ(got, want);

  // Gaps in the opcode numbers, the first number past 49, and 0xEFEE, which differs from the
  // statement marker 0xEFEF in one bit.
  for (const uint16_t bad : {0, 8, 9, 17, 50, 0xEFEE}) {
    TQPlProgram q;
    q.AppendPCode(bad);
    EXPECT_EQ(ErrorOf([&] { q.InstructionLength(1); }), u"Program is defect") << bad;
  }
  // A select without its assignment is no instruction.
  TQPlProgram q;
  q.AppendPCode(kQplOpSelectInto);
  q.AppendPCode(kQplOpPop);
  q.AppendWord(1);
  EXPECT_EQ(ErrorOf([&] { q.InstructionLength(1); }), u"Program is defect");
}

// Random and cut token streams: walking them ends in a length or one of the
// buffer's plain errors, never in a read past the end.
TEST(QPlProgram, UnitsAndTheActiveOnes) {
  TQPlProgram program;
  // Without any unit the active ones are null and no error is raised.
  EXPECT_EQ(program.ActiveModule(), nullptr);
  EXPECT_EQ(program.ActiveJob(), nullptr);
  EXPECT_EQ(program.ActiveProcedure(), nullptr);
  EXPECT_EQ(program.ActiveArea(), nullptr);

  program.AddUnit(std::make_unique<TQplModule>(u"Rechnung", u""));
  EXPECT_NE(program.ActiveModule(), nullptr);
  EXPECT_EQ(program.ActiveProcedure(), nullptr);  // a module without procedures
  program.ActiveModule()->AddProcedure(
      std::make_unique<TQplProcedure>(0, u"Summe", nullptr, TQplProcedureAttributes{}, u""));
  program.ActiveModule()->AddProcedure(
      std::make_unique<TQplProcedure>(1, u"Mittel", nullptr, TQplProcedureAttributes{}, u""));
  ASSERT_NE(program.ActiveProcedure(), nullptr);
  // The procedure added last is the active one.
  EXPECT_EQ(program.ActiveProcedure()->Name(), u"Mittel");

  program.AddUnit(std::make_unique<TQplJob>(u"Übersicht", u""));
  EXPECT_EQ(program.UnitCount(), 2);
  // Only the unit added last is active. Once that is a job there is no active module, even though
  // the first unit is still a module.
  EXPECT_EQ(program.ActiveModule(), nullptr);
  EXPECT_EQ(program.ActiveProcedure(), nullptr);
  EXPECT_EQ(program.ActiveArea(), nullptr);  // a job without bands
  program.ActiveJob()->AddBand(std::make_unique<TQplBand>(takPrologue));
  program.ActiveJob()->AddBand(std::make_unique<TQplBand>(takData));
  ASSERT_NE(program.ActiveArea(), nullptr);
  EXPECT_EQ(program.ActiveArea()->AreaKind(), takData);

  EXPECT_EQ(program.FindUnit(u"RECHNUNG"), 0);
  // The search ignores case and accents and returns the zero-based place in the order of adding,
  // or -1.
  EXPECT_EQ(program.FindUnit(u"ubersicht"), 1);
  EXPECT_EQ(program.FindUnit(u"Lager"), -1);
  EXPECT_NE(program.GetModule(0), nullptr);
  // A unit of the wrong kind raises an error, while an index outside the list gives null.
  EXPECT_THROW(program.GetModule(1), platform::rtl::EInvalidCast);
  EXPECT_EQ(program.GetUnit(2), nullptr);
  EXPECT_EQ(program.GetModule(-1), nullptr);

  program.Clear();
  EXPECT_EQ(program.UnitCount(), 0);
}

TEST(QPlProgram, SeededDamagedStreams) {
  qvl_test::TWatchdog watchdog;
  const qvl_test::TDamageSweepSettings settings = qvl_test::ReadDamageSweepSettings(20261213u, 20000);
  std::mt19937 rng = settings.Rng();
  // Known opcodes mixed with bytes that matter inside operands: 0x12 and 0x14 are the type codes
  // of strings and Int64, and two 0xEF in a row make the statement marker.
  const std::vector<int> ops = {1, 2, 10, 13, 14, 18, 23, 25, 31, 33, 37, 44, 0xEF, 0x12, 0x14};
  for (int i = 0; i < settings.Cases; ++i) {
    watchdog.Step(static_cast<uint64_t>(i) + 1);
    AnsiString code;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      const int r = std::uniform_int_distribution<int>(0, 3)(rng);
      // A quarter of the bytes comes from the list, a quarter is zero and half is random. The
      // zeros matter because a small opcode needs a zero high byte, and without them most streams
      // would end at their first word.
      const int v = r == 0 ? ops[std::uniform_int_distribution<size_t>(0, ops.size() - 1)(rng)]
                           : (r == 1 ? 0 : std::uniform_int_distribution<int>(0, 255)(rng));
      code += static_cast<char>(v);
    }
    TQPlProgram p(code);
    try {
      for (int32_t pos = 1; pos <= p.Size();) {
        const int32_t length = p.InstructionLength(pos);
        // An opcode alone takes 2 bytes. A smaller length would also keep this loop from moving
        // on.
        ASSERT_GE(length, 2);
        // The last byte of the instruction is at pos - 1 + length: 13 bytes from address 1 end at
        // 13, which may equal the size but not pass it.
        ASSERT_LE(pos - 1 + length, p.Size()) << Hex(code);
        // Literals are decoded as well, starting behind the opcode word. The reader and
        // InstructionLength must agree on where the literal ends.
        if (p.PeekPCode(pos) == kQplOpLiteral) {
          int32_t at = pos + 2;
          const TQvlDataType* type = nullptr;
          TQvlDataValue value;
          p.ExtractLiteral(at, type, value);
          (void)type->IsNull(value);
          // Finished before the check below, which leaves the test when it fails.
          type->DoneValue(value);
          ASSERT_EQ(at, pos + length);
        }
        pos += length;
      }
    } catch (const platform::rtl::Exception& e) {
      const String m = e.Message();
      ASSERT_TRUE(m == u"Unexpected end of program reached.." ||
                  m == u"Unexpected end of program." || m == u"Program is defect")
          << Hex(code);
    }
  }
}

}  // namespace
}  // namespace engine
