// The table, blob and statement requests byte for byte against a scripted
// peer: the record and key blocks, the export's column block, the record
// size asked first, replies cut to the caller's buffers, the chunks of a
// blob transfer, and the values that never cross.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/TempDir.h"
#include "tests/engine/client/remote/ScriptedSessionTest.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {
namespace remote_table_requests {

// Table handle 5 of local session 3 as this client holds it.
constexpr int32_t kTable = 3 * 65536 + 5;

// Request 3501 is answered with the count of bytes asked for: byte i of the
// blob is (offset + i) mod 251.
class RemoteTableRequestsTest : public TScriptedSessionTest {
 protected:
  // Builds on the base set-up, then installs a responder for request 3501 alone. Returning nullopt
  // leaves the other codes to the answers that each test puts in Replies.
  void SetUp() override {
    TScriptedSessionTest::SetUp();
    Answer = [](const TBytes& request) -> std::optional<std::vector<TBytes>> {
      if (CodeOf(request) != 3501) return std::nullopt;
      int32_t offset = 0;
      int32_t count = 0;
      // The request begins with a 2-byte word, the 2-byte code and the 4-byte table handle, so the
      // offset sits at byte 8 and the count at byte 12.
      std::memcpy(&offset, request.data() + 8, 4);
      std::memcpy(&count, request.data() + 12, 4);
      return std::vector<TBytes>{Reply(2, 3501, [&](TQvlFormatter& f) {
        // A result code of 0 precedes the blob bytes; the reader must take these two bytes off
        // before it copies the chunk.
        f.WriteInt16(0);
        for (int32_t i = 0; i < count; ++i) f.WriteByte(static_cast<uint8_t>((offset + i) % 251));
      })};
    };
  }
  // Works on a copy of what the peer recorded, so a result taken earlier does not grow with later
  // calls. Connect() must have run first: with no request recorded there would be no first element
  // to erase.
  std::vector<TBytes> Sent() const {
    auto requests = FPeer->Requests();
    requests.erase(requests.begin());  // request 1
    return requests;
  }
  // The codes of the requests after request 1.
  std::vector<int16_t> Codes() const {
    std::vector<int16_t> codes;
    for (const TBytes& request : Sent()) codes.push_back(CodeOf(request));
    return codes;
  }
};

// Covers three calls whose requests carry caller memory. The scripted 3085 answer gives a record
// size of 3, which decides how many bytes of the key record QvlTableLocateRec2 sends.
TEST_F(RemoteTableRequestsTest, RangeExportAndLocateSendTheirBlocks) {
  Replies[3085] = Message([](TQvlFormatter& f) { f.WriteInt16(3); });
  Replies[3059] = Message([](TQvlFormatter& f) {
    f.WriteInt32(4);
    f.WriteBool(true);
  });
  Replies[3043] = Message([](TQvlFormatter& f) { f.WriteInt32(12); });
  Connect();
  const uint8_t lower[2] = {0x11, 0x22};
  const uint8_t upper[2] = {0x33, 0x44};
  EXPECT_EQ(FSession->QvlTableSetRange(kTable, lower, upper, 2, 1, 2), 0);
  // The handle 3 * 65536 + 5 crosses as plain 5, without the session part. The size 2 comes first,
  // then each bound as a block with its own length in front, then the two trailing numbers as
  // 16-bit words.
  EXPECT_EQ(HexOf(LastRequest()), "0100" "db0b" "05000000" "02000000" "02000000" "1122" "02000000" "3344" "0100"
                                  "0200");

  const int16_t columns[2] = {2, 1};
  EXPECT_EQ(FSession->QvlTableExportToQvl(kTable, u"c", columns, u"x"), 12);
  // The call names no column count; the 2 follows from the array's length. The block length after
  // it is in bytes, 2 columns x 2 = 4. Texts cross as UTF-16 with a terminating zero, so "c" is 63
  // 00 00 00.
  EXPECT_EQ(HexOf(LastRequest()), "0100" "e30b" "05000000" "63000000" "02000000" "04000000" "02000100" "78000000")
      << "the count, then the column numbers as a block of 2 x count bytes";

  const uint8_t record[3] = {7, 8, 9};
  bool exact = false;
  // One reply supplies both results: the Int32 4 becomes the return value and the bool behind it
  // goes to the caller's flag.
  EXPECT_EQ(FSession->QvlTableLocateRec2(kTable, u"i", record, 1, &exact), 4);
  EXPECT_TRUE(exact);
  const auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(HexOf(sent[sent.size() - 2]), "0100" "0d0c" "05000000") << "the record size is asked first";
  EXPECT_EQ(HexOf(sent.back()), "0100" "f30b" "05000000" "69000000" "03000000" "03000000" "070809" "0100" "00");
}

// The size request's negative answer is returned unchanged, and neither 3059 nor any create
// request follows. The two 3085 codes show that each call asks for itself; the failed answer is
// not kept.
TEST_F(RemoteTableRequestsTest, ANegativeRecordSizeEndsTheRequestsThatNeedIt) {
  Replies[3085] = Message([](TQvlFormatter& f) { f.WriteInt16(-101); });
  Connect();
  const uint8_t record[1] = {0};
  EXPECT_EQ(FSession->QvlTableCreateRelTable(kTable, nullptr, u"F"), -101);
  EXPECT_EQ(FSession->QvlTableLocateRec2(kTable, u"i", record, 1, nullptr), -101);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{3085, 3085}));
}

// The server sends 6 record bytes although the caller has room for 4. The two 0xee bytes at the
// end of the buffer reveal a copy that runs past the stated size.
TEST_F(RemoteTableRequestsTest, ARecordNeverPassesTheCallersBuffer) {
  Replies[3086] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    f.WriteLPData(bytes, 6);
    f.WriteInt32(42);
  });
  Connect();
  uint8_t buffer[6] = {0, 0, 0, 0, 0xee, 0xee};
  int32_t recNo = 0;
  EXPECT_EQ(FSession->QvlTableGetRecord(kTable, buffer, 4, &recNo), 0);
  EXPECT_EQ(HexOf(TBytes(buffer, buffer + 6)), "01020304eeee");
  // All six record bytes must be consumed, though only four are stored. A reader that stopped
  // after four would take 05 06 2a 00 for the number and return 2754053.
  EXPECT_EQ(recNo, 42) << "the record number after the cut record";
  EXPECT_EQ(HexOf(LastRequest()), "0100" "0e0c" "05000000" "04000000");

  // This reply still carries a record and a number behind its error code, so the test shows that
  // the code decides, not the presence of data. Both outputs must keep the values of the first
  // read.
  Replies[3086] = Message([](TQvlFormatter& f) {
    f.WriteInt16(-5);
    const uint8_t bytes[2] = {9, 9};
    f.WriteLPData(bytes, 2);
    f.WriteInt32(7);
  });
  EXPECT_EQ(FSession->QvlTableGetRecord(kTable, buffer, 4, &recNo), -5);
  EXPECT_EQ(HexOf(TBytes(buffer, buffer + 6)), "01020304eeee") << "a failed read leaves the record";
  EXPECT_EQ(recNo, 42);
}

// Builds a spec from zeroed memory so that the fields not set here have known values. The name is
// written by its offset and its capacity of 41, the same pair the tests use to read it back.
TQvlFieldSpec Spec(int16_t No, const char16_t* Name) {
  TQvlFieldSpec spec{};
  spec.No = No;
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  spec.FldType = 16;
  spec.Param = 20;
  return spec;
}

TEST_F(RemoteTableRequestsTest, FieldSpecsAreDecodedAndKeptToTheCallersArray) {
  Replies[3025] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    WriteFieldSpec(f, Spec(2, u"Menge"));
  });
  Replies[3120] = Message([](TQvlFormatter& f) {
    // In this reply the leading Int16 is the number of specs, not a plain result code: 3 is sent,
    // yet a call with enough room returns 0.
    f.WriteInt16(3);
    for (int16_t no = 1; no <= 3; ++no) WriteFieldSpec(f, Spec(no, no == 1 ? u"A" : no == 2 ? u"B" : u"C"));
  });
  Connect();
  TQvlFieldSpec one{};
  EXPECT_EQ(FSession->QvlTableGetFieldSpec(kTable, 2, &one), 0);
  EXPECT_EQ(int16_t{one.No}, 2);
  EXPECT_EQ(FieldSpecText(one, offsetof(TQvlFieldSpec, Name), 41), u"Menge");
  EXPECT_EQ(int32_t{one.Param}, 20);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "d10b" "05000000" "0200");

  TQvlFieldSpec specs[4] = {};
  // The marker 99 differs from the numbers 1 to 3 in the reply, so even a partial fill before the
  // size check would show.
  specs[0].No = 99;
  EXPECT_EQ(FSession->QvlTableGetFieldSpecs(kTable, specs, 2), -103) << "three specs do not fit in two";
  EXPECT_EQ(int16_t{specs[0].No}, 99) << "nothing written";
  specs[3].No = 99;
  EXPECT_EQ(FSession->QvlTableGetFieldSpecs(kTable, specs, 4), 0);
  EXPECT_EQ(FieldSpecText(specs[0], offsetof(TQvlFieldSpec, Name), 41), u"A");
  EXPECT_EQ(FieldSpecText(specs[1], offsetof(TQvlFieldSpec, Name), 41), u"B");
  EXPECT_EQ(FieldSpecText(specs[2], offsetof(TQvlFieldSpec, Name), 41), u"C");
  EXPECT_EQ(int16_t{specs[3].No}, 99) << "no spec beyond the fields";
}

TEST_F(RemoteTableRequestsTest, TheUsageRecordIsDecodedFieldByField) {
  TQvlTableUsage sent{};
  sent.ItemCount = 2;
  sent.UserCount = 2;
  sent.WriteCount = 1;
  // Name is a length byte followed by the characters, hence the copy to Name + 1 and the later
  // comparison that also skips the first byte.
  sent.UserInfo[0].Name[0] = 3;
  std::memcpy(sent.UserInfo[0].Name + 1, "abc", 3);
  sent.UserInfo[0].Id = 77;
  sent.UserInfo[0].Used = true;
  sent.UserInfo[0].LockType = -1;
  sent.UserInfo[1].EditRecNo = 9;
  const std::vector<uint8_t> bytes = EncodeTableUsage(sent, 100);
  // A head of 32 bytes and 276 for each of the two users make 584; the 100 passed to the encoder
  // adds no further entries. The assertion also guards the fixed offsets read below.
  ASSERT_EQ(bytes.size(), 32u + 2 * 276);
  Replies[3060] = Message([&](TQvlFormatter& f) {
    f.WriteInt16(0);
    // The byte count crosses twice: once as a value of its own and once as the length that
    // WriteLPData puts before the data.
    f.WriteInt32(static_cast<int32_t>(bytes.size()));
    f.WriteLPData(bytes.data(), static_cast<int32_t>(bytes.size()));
  });
  Connect();
  auto usage = std::make_unique<TQvlTableUsage>();
  EXPECT_EQ(FSession->QvlTableGetUsage(kTable, usage.get()), 0);
  EXPECT_EQ(usage->ItemCount, 2);
  EXPECT_EQ(usage->WriteCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(usage->UserInfo[0].Name + 1), 3), "abc");
  EXPECT_EQ(usage->UserInfo[0].Id, 77);
  EXPECT_TRUE(usage->UserInfo[0].Used);
  EXPECT_EQ(usage->UserInfo[0].LockType, -1);
  EXPECT_EQ(usage->UserInfo[1].EditRecNo, 9);
  // Byte offsets of the wire record.
  int32_t id = 0;
  // The first user's entry starts at 32 and its name fills 256 bytes, so Id lies at 288 and Used,
  // four bytes on, at 292.
  std::memcpy(&id, bytes.data() + 32 + 256, 4);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(bytes[32 + 260], 1);
}

TEST_F(RemoteTableRequestsTest, TheAccessNameIsAskedWithoutALengthAndCut) {
  Replies[3010] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    f.WriteLPWideString(u"Markierung");
  });
  Connect();
  // Four characters are allowed and the fifth element holds the terminator. The request carries
  // only the handle, so the client does the cutting from "Markierung" to "Mark".
  char16_t name[5] = {};
  EXPECT_EQ(FSession->QvlTableGetAccess(kTable, name, 4), 0);
  EXPECT_EQ(std::u16string(name), u"Mark");
  EXPECT_EQ(HexOf(LastRequest()), "0100" "c20b" "05000000");
}

// Reading asks for at most 4096 bytes at a time: 4096 + 4096 + 1808 = 10000. Writing uses larger
// chunks, so the same blob goes out in one.
TEST_F(RemoteTableRequestsTest, ABlobOf10000BytesIsReadInThreeChunksAndWrittenInOne) {
  Replies[3500] = Message([](TQvlFormatter& f) {
    f.WriteInt32(10000);
    f.WriteWord(2);
  });
  Connect();
  uint16_t type = 0;
  ASSERT_EQ(FSession->QvlTableInitGetBlob(kTable, 3, 0, &type), 10000);
  EXPECT_EQ(type, 2);
  std::vector<uint8_t> blob(10000);
  EXPECT_EQ(FSession->QvlTablePerformGetBlob(kTable, blob.data(), 10000), 0);
  // The pattern exposes a misplaced chunk: byte 4096 must be 4096 mod 251 = 80, whereas a repeated
  // first chunk would put 0 there.
  for (size_t i = 0; i < blob.size(); ++i) ASSERT_EQ(blob[i], i % 251) << i;
  auto sent = Sent();
  // 3500 opens the read, each 3501 fetches a chunk and 3502 ends it. The size is asserted with the
  // codes because the following lines index into the list.
  ASSERT_EQ(Codes(), (std::vector<int16_t>{3500, 3501, 3501, 3501, 3502}));
  EXPECT_EQ(HexOf(sent[1]), "0100" "ad0d" "05000000" "00000000" "00100000");
  EXPECT_EQ(HexOf(sent[2]), "0100" "ad0d" "05000000" "00100000" "00100000");
  EXPECT_EQ(HexOf(sent[3]), "0100" "ad0d" "05000000" "00200000" "10070000") << "1,808 bytes last";

  EXPECT_EQ(FSession->QvlTableSetBlob(kTable, 3, blob.data(), 10000), 0);
  // The earlier list is a copy and has to be fetched again; the five read requests stay at its
  // front, so the write begins at index 5.
  sent = Sent();
  ASSERT_EQ(Codes(), (std::vector<int16_t>{3500, 3501, 3501, 3501, 3502, 3503, 3504, 3505}));
  EXPECT_EQ(HexOf(sent[5]), "0100" "af0d" "05000000" "0300" "10270000");
  // Code word and request code, handle, start and size take 16 bytes, and the data follow with no
  // further length of their own.
  EXPECT_EQ(sent[6].size(), 4u + 4 + 4 + 4 + 10000) << "one chunk of 10,000 bytes";
}

// 102400 bytes are three full chunks of 32768 and a last one of 4096, which starts at 98304. 3503
// announces the blob and 3505 closes the transfer.
TEST_F(RemoteTableRequestsTest, AHundredKilobyteBlobIsWrittenInFourChunks) {
  Connect();
  const std::vector<uint8_t> blob(100 * 1024, 0x5a);
  EXPECT_EQ(FSession->QvlTableSetBlob(kTable, 3, blob.data(), static_cast<int32_t>(blob.size())), 0);
  const auto sent = Sent();
  ASSERT_EQ(Codes(), (std::vector<int16_t>{3503, 3504, 3504, 3504, 3504, 3505}));
  const int32_t starts[4] = {0, 32768, 65536, 98304};
  const int32_t sizes[4] = {32768, 32768, 32768, 4096};
  for (int i = 0; i < 4; ++i) {
    int32_t start = 0;
    int32_t size = 0;
    std::memcpy(&start, sent[1 + i].data() + 8, 4);
    std::memcpy(&size, sent[1 + i].data() + 12, 4);
    EXPECT_EQ(start, starts[i]);
    EXPECT_EQ(size, sizes[i]);
  }
}

TEST_F(RemoteTableRequestsTest, AnEmptyBlobIsOneInitialRequest) {
  Connect();
  // A null pointer is accepted here because the size is 0; with a size of 10 it is refused. No
  // chunk and no closing request follow.
  EXPECT_EQ(FSession->QvlTableSetBlob(kTable, 3, nullptr, 0), 0);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{3503}));
}

// 70000 bytes would need three chunks, but the first is refused. The closing request is sent all
// the same, and its outcome does not replace the -40.
TEST_F(RemoteTableRequestsTest, FailuresOfABlobTransferPassOn) {
  Replies[3504] = Message([](TQvlFormatter& f) { f.WriteInt16(-40); });
  Replies[3502] = Message([](TQvlFormatter& f) { f.WriteInt16(-103); });
  Connect();
  const std::vector<uint8_t> blob(70000, 1);
  EXPECT_EQ(FSession->QvlTableSetBlob(kTable, 3, blob.data(), 70000), -40);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{3503, 3504, 3505})) << "the first failing chunk stops; 3505 always goes";
  std::vector<uint8_t> read(10);
  // Here the chunk itself succeeds and only the closing 3502 fails; its code still becomes the
  // result of the whole read.
  EXPECT_EQ(FSession->QvlTablePerformGetBlob(kTable, read.data(), 10), -103);
}

// A chunk the server answers with a negative code (it holds no value to
// give) carries no bytes of the value: the read fails with that code, the
// transfer still ends, and the buffer is not taken for the value.
TEST_F(RemoteTableRequestsTest, AChunkTheServerCannotGiveFailsTheRead) {
  // Replaces the responder from SetUp. The reply has the full number of bytes behind its negative
  // code, so a reader that judged by length alone would take the zeros for data.
  Answer = [](const TBytes& request) -> std::optional<std::vector<TBytes>> {
    if (CodeOf(request) != 3501) return std::nullopt;
    int32_t count = 0;
    std::memcpy(&count, request.data() + 12, 4);
    return std::vector<TBytes>{Reply(2, 3501, [&](TQvlFormatter& f) {
      f.WriteInt16(-1);
      for (int32_t i = 0; i < count; ++i) f.WriteByte(0);
    })};
  };
  Connect();
  std::vector<uint8_t> read(10000, 0x77);
  EXPECT_EQ(FSession->QvlTablePerformGetBlob(kTable, read.data(), 10000), -1);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{3501, 3502})) << "the first refused chunk stops; 3502 always goes";
}

// The value crosses as zero-terminated text, so one that begins with a zero character would arrive
// empty. It is refused with -107 before anything is sent, while an empty text with length -1 goes
// out.
TEST_F(RemoteTableRequestsTest, ABinaryParameterIsRefusedUnsent) {
  Connect();
  const char16_t binary[3] = {0, 0x4241, 0};
  EXPECT_EQ(FSession->QvlStmtSetParam(kTable, u"p", binary, 4), -107);
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(FSession->QvlStmtSetParam(kTable, u"p", u"12", 2), 0);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "a60f" "05000000" "70000000" "310032000000" "02000000");
  EXPECT_EQ(FSession->QvlStmtSetParam(kTable, u"p", u"", -1), 0) << "a null value is sent";
}

// The check comes before any traffic: QvlTableLocateRec2 does not even ask for the record size,
// and the blob read sends no closing 3502.
TEST_F(RemoteTableRequestsTest, NilBuffersAreRefusedUnsent) {
  Connect();
  int32_t recNo = 0;
  EXPECT_EQ(FSession->QvlTableGetRecord(kTable, nullptr, 10, &recNo), -103);
  EXPECT_EQ(FSession->QvlTableSetRecord(kTable, nullptr, 10), -103);
  EXPECT_EQ(FSession->QvlTableSetRange(kTable, nullptr, nullptr, 10, 1, 1), -103);
  EXPECT_EQ(FSession->QvlTableLocateRec2(kTable, u"i", nullptr, 1, nullptr), -103);
  EXPECT_EQ(FSession->QvlTablePerformGetBlob(kTable, nullptr, 10), -103);
  EXPECT_EQ(FSession->QvlTableSetBlob(kTable, 3, nullptr, 10), -103);
  EXPECT_TRUE(Codes().empty());
}

// Table and statement numbers from the server get the local session in the upper 16 bits: 9
// becomes 3 * 65536 + 9. Relation handles are 16 bits wide and carry their database part in the
// high byte, so 2 becomes 2 * 256 + 2 = 514.
TEST_F(RemoteTableRequestsTest, HandlesInResultsComeBackInThisClientsNumbering) {
  Replies[3000] = Message([](TQvlFormatter& f) { f.WriteInt32(9); });
  Replies[1042] = Message([](TQvlFormatter& f) { f.WriteInt32(4); });
  Replies[3073] = Message([](TQvlFormatter& f) { f.WriteInt32(6); });
  Replies[3052] = Message([](TQvlFormatter& f) { f.WriteInt16(2); });
  Connect();
  EXPECT_EQ(FSession->QvlTableCreate(513, u"T"), 3 * 65536 + 9);
  // The relation handle 513 is 2 * 256 + 1 here and crosses as 0x0601: the low byte stays, the
  // high byte is exchanged for the peer's 6.
  EXPECT_EQ(HexOf(LastRequest()), "0100" "b80b" "0106" "54000000");
  EXPECT_EQ(FSession->QvlSessCreateStatement(), 3 * 65536 + 4);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "1204" "0700");
  EXPECT_EQ(FSession->QvlTableLink(kTable, 3 * 65536 + 6, 1, u"", u""), 3 * 65536 + 6);
  EXPECT_EQ(FSession->QvlTableGetRltnHdl(kTable), 514);
  // Both handles lose their session part on the way out, the argument as well as the table itself.
  EXPECT_EQ(FSession->QvlTableAppendLinked(kTable, 3 * 65536 + 8), 0);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "d40b" "05000000" "08000000");
}

TEST_F(RemoteTableRequestsTest, RequestsOtherClientsSend) {
  Replies[3038] = Message([](TQvlFormatter& f) {
    f.WriteInt32(3);
    f.WriteInt32(4);
    f.WriteInt32(8);
    f.WriteInt32(15);
  });
  TQvlRltnInfo info{};
  info.nRecs = 5;
  info.nFields = 2;
  info.RecSize = 48;
  info.BlobOkay = true;
  Replies[2027] = Message([&](TQvlFormatter& f) {
    f.WriteInt16(0);
    const TQvlWireRltnInfo bytes = EncodeRltnInfo(info);
    f.WriteLPData(bytes.data(), kQvlWireRltnInfoSize);
  });
  Connect();
  int32_t marks[2] = {};
  // The return value is the full number of marks, 3, although only the two that fit are stored;
  // the 15 is dropped.
  EXPECT_EQ(FSession->QvlTableGetMarks(kTable, marks, 2), 3);
  EXPECT_EQ(marks[0], 4);
  EXPECT_EQ(marks[1], 8);
  TQvlRltnInfo back{};
  EXPECT_EQ(FSession->QvlRltnGetInfo(513, &back), 0);
  EXPECT_EQ(back.nRecs, 5);
  EXPECT_EQ(back.RecSize, 48);
  EXPECT_TRUE(back.BlobOkay);
  const TQvlWireRltnInfo wire = EncodeRltnInfo(info);
  // The encoded record is 20 bytes with no padding: 5 records in four bytes, then 2 fields and the
  // size 48 (0x30) in two bytes each. BlobOkay is the single 01 near the end.
  EXPECT_EQ(HexOf(TBytes(wire.begin(), wire.end())),
            "05000000" "0200" "3000" "00000000" "00000000" "00" "01" "0000");
  FSession->QvlSessCopyStructure(u"a", u"b", u"k");
  EXPECT_EQ(HexOf(LastRequest()), "0100" "0504" "0700" "61000000" "62000000" "6b000000");
  FSession->QvlTableDeleteMarkedRecs(kTable, true);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "e90b" "05000000" "0100") << "wbool";
  FSession->QvlTableLocateRec1(kTable, u"i", u"s", 1, nullptr);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "f20b" "05000000" "69000000" "73000000" "0100");
  // 100000 does not fit in 16 bits and is held at 32767. Plain truncation would leave 34464, which
  // reads as -31072 when signed.
  FSession->QvlTableLock(kTable, 2, 100000);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "e00b" "05000000" "0200" "ff7f") << "the time-out kept to Int16";
  TQvlFullTextSearch search{};
  search.Expression[0] = u'w';
  search.Mask = 3;
  FSession->QvlTableMarkFullText(kTable, search, true);
  const TBytes sent = LastRequest();
  // The 1636-byte search record starts at byte 12, after the request head, the handle and four
  // more bytes. The last two bytes are the flag, so the total must be right before the offsets
  // below mean anything.
  ASSERT_EQ(sent.size(), 4u + 4 + 4 + 1636 + 2);
  EXPECT_EQ(sent[12 + 602], 'w');
  EXPECT_EQ(sent[12 + 1634], 3);
  EXPECT_EQ(sent[12 + 1636], 1) << "AndMarks as a word";
}

}  // namespace remote_table_requests
}  // namespace
