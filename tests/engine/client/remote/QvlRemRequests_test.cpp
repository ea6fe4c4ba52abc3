// The remote session's requests byte for byte: the two forms of table
// information, the count-first lists, Booleans per request, the field
// forms of a full-text definition; replies decoded into the caller's
// records; cut outputs; the administration properties and their texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/TempDir.h"
#include "tests/engine/client/remote/ScriptedSessionTest.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::String;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

namespace {
namespace remote_requests {

// Checks the remote session's requests as exact little-endian bytes and feeds it scripted replies
// to see what reaches the caller. A test fills Replies by request code, connects, calls session
// methods and compares LastRequest with a hex string, or compares the caller's records with what
// the reply held. A request opens with the marker 1 and its code; the session handle 7 or a
// translated relation handle follows. FromHex pairs digits and skips spaces, so "0a 00" gives 10
// and 0. The last two tests need no connection and call the record reader and the size check
// directly.
TBytes FromHex(const std::string& Text) {
  TBytes bytes;
  std::string digits;
  for (const char c : Text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

class RemoteRequestsTest : public TScriptedSessionTest {};

// Both table tests send this record. With one-letter texts the two forms are easy to tell apart: T
// goes out as 01000000 5400 with a length in front, or as 54000000 with a closing zero.
TQvlTableInfo Info() {
  TQvlTableInfo info{};
  info.FileName[0] = u'T';
  info.Language[0] = u'L';
  info.Level = 6;
  info.Capacity = 100;
  return info;
}

TEST_F(RemoteRequestsTest, TableCreationSendsTheCreateFormAndCountFirstLists) {
  Connect();
  TQvlFieldSpec field{};
  SetFieldSpecText(field, offsetof(TQvlFieldSpec, Name), 41, u"A");
  field.Options = 32;
  field.FldType = 16;
  TQvlKeySpec key{};
  key.IsPrimaryKey = true;
  key.Name[0] = u'K';
  key.Fields[0] = u'A';
  TQvlCheckSpec check{};
  check.ConstraintType = 1;
  check.Name[0] = u'C';
  std::u16string(u"A>0").copy(check.SearchCondition, 3);
  EXPECT_EQ(FSession->QvlSessCreateTable(Info(), u"pw", 1, &field, 1, &key, 1, &check, 0, nullptr), 0);
  // The first six bytes are the marker 1, the request code 0x0407 = 1031 and the server's session
  // handle 7. Each list then starts with a two-byte count, also when it is empty.
  EXPECT_EQ(HexOf(LastRequest()),
            "0100" "0704" "0700"
            "01000000" "5400" "0600" "01000000" "4c00" "0000" "64000000"  // lpw texts, Int16 method
            "70007700" "0000"                                              // the password
            "0100" "0000" "41000000" "20" "0000" "0000" "1000" "00000000" "0000" "0000"
            "0100" "0100" "4b000000" "41000000"
            "0100" "0100" "43000000" "41003e0030000000"
            "0000");
  const auto& stream = FSession->Stream();
  // The search covers the stream's whole capacity, as an old password could remain beyond the end
  // of a shorter reply. The pattern is "pw" in two-byte characters with its closing zero.
  EXPECT_FALSE(Contains(stream.Memory(), static_cast<size_t>(stream.Capacity()), FromHex("700077000000")))
      << "the password is wiped after the exchange";
}

TEST_F(RemoteRequestsTest, RestructuringSendsTheRestructureForm) {
  Connect();
  EXPECT_EQ(FSession->QvlRltnRestructure(513, Info(), u"k", 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 0);
  // The relation handle 513 goes out as 1537, bytes 0106. Unlike in the create form, the texts
  // carry no length and the encryption method takes one byte; the four empty lists still send
  // their zero counts.
  EXPECT_EQ(HexOf(LastRequest()),
            "0100" "d407" "0106"
            "54000000" "0600" "4c000000" "00" "64000000"  // zt texts, Byte method
            "6b000000"
            "0000" "0000" "0000" "0000");
}

TEST_F(RemoteRequestsTest, TheOlderFullTextCreationSendsItsFieldsAndTakesTheServersRecord) {
  TQvlFullTextDefinition back{};
  back.IndexTable[0] = u'D';
  back.RecordsRead = 3;
  back.SizeOfIndexTable = 4;
  back.SizeOfRelTable = 5;
  back.IncludeNewWords = true;
  // The reply is built with the encoder, so its layout is checked at fixed offsets first.
  // Otherwise an error made alike in encoding and decoding would cancel out unseen.
  const TQvlWireFullTextDefinition wire = EncodeFullTextDefinition(back);
  ASSERT_EQ(wire[0], 'D');
  ASSERT_EQ(wire[1808], 3);
  ASSERT_EQ(wire[1812], 4);
  ASSERT_EQ(wire[1816], 5);
  ASSERT_EQ(wire[1801], 1);
  Replies[2022] = Message([&](TQvlFormatter& f) {
    f.WriteInt16(0);
    f.WriteLPData(wire.data(), static_cast<int32_t>(wire.size()));
  });
  Connect();
  TQvlFullTextDefinition def{};
  def.IndexTable[0] = u'D';
  def.Relation[0] = u'K';
  // The explicit length 4 keeps the zeros inside the text; without it the string would end after
  // A. The request then carries the list as "A,B" with a closing zero.
  const std::u16string fields(u"A\0B\0", 4);
  fields.copy(def.FieldList, 4);
  def.ContraIndexIsAnsi = true;
  def.MaxReference = 5;
  def.WorkStep = 6;
  def.IncludeNewWords = true;
  def.ScanRTF = true;
  def.RecordsRead = 7;
  def.SizeOfIndexTable = 8;
  def.SizeOfRelTable = 9;
  EXPECT_EQ(FSession->QvlRltnCreateFullTextIndex(513, &def), 0);
  EXPECT_EQ(HexOf(LastRequest()),
            "0100" "e607" "0106"
            "44000000" "4b000000" "41002c0042000000" "0000" "0000" "01" "0000"  // zero-separated names as a list
            "05000000" "06000000" "0001000100" "07000000" "08000000" "09000000");
  EXPECT_EQ(def.RecordsRead, 3);
  EXPECT_EQ(def.SizeOfIndexTable, 4);
  EXPECT_EQ(def.SizeOfRelTable, 5);
  EXPECT_EQ(def.Relation[0], 0) << "the server's record replaces the caller's";
}

TEST_F(RemoteRequestsTest, RepliesFillTheCallersRecords) {
  Replies[2015] = FromHex("0000" "46000000" "0400" "51000000" "03" "0a000000");
  Replies[2018] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    // The four texts differ, as do the numbers 1, 2 and 3, so a field read from a neighbour's
    // place shows: the third text belongs in MasterIndexSpec, the third number in DeleteAction.
    for (const char16_t* text : {u"N", u"M", u"MI", u"I"}) f.WriteZTWideString(text);
    f.WriteInt16(1);
    f.WriteInt16(2);
    f.WriteInt16(3);
  });
  Replies[1055] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    f.WriteZTWideString(u"AUTO");
    f.WriteZTWideString(u"");
    f.WriteInt32(77);
    f.WriteZTWideString(String(60, u'S'));  // kept to 40
    f.WriteZTWideString(u"");
    f.WriteInt32(20000);
  });
  TQvlCheckSpec wireCheck{};
  // The type differs from the caller's 2 further down; with equal values the check on
  // ConstraintType could not tell a kept field from an overwritten one.
  wireCheck.ConstraintType = 9;
  wireCheck.Name[0] = u'N';
  std::u16string(u"x>1").copy(wireCheck.SearchCondition, 3);
  const TQvlWireCheckSpec checkBytes = EncodeCheckSpec(wireCheck);
  ASSERT_EQ(checkBytes[2], 'N');
  ASSERT_EQ(checkBytes[84], 'x');
  Replies[2006] = Message([&](TQvlFormatter& f) {
    f.WriteInt16(0);
    f.WriteLPData(checkBytes.data(), kQvlWireCheckSpecSize);
  });
  Replies[1026] = FromHex("0000" "04000000" "01000300");
  Connect();

  TQvlTableInfo info{};
  ASSERT_EQ(FSession->QvlRltnGetTableInfo(513, &info), 0);
  EXPECT_EQ(std::u16string(info.FileName), u"F");
  EXPECT_EQ(info.Level, 4);
  EXPECT_EQ(std::u16string(info.Language), u"Q");
  EXPECT_EQ(static_cast<int>(info.EncryptionMethod), 3);
  EXPECT_EQ(info.Capacity, 10);

  TQvlIntegrityRuleSpec rule{};
  ASSERT_EQ(FSession->QvlRltnGetIntegrityRuleSpec(513, 1, &rule), 0);
  EXPECT_EQ(std::u16string(rule.MasterIndexSpec), u"MI");
  EXPECT_EQ(rule.InsertAction, 1);
  EXPECT_EQ(rule.DeleteAction, 3);

  TQvlNetParams params{};
  ASSERT_EQ(FSession->QvlSessGetDefaultNetParams(&params), 0);
  EXPECT_EQ(std::u16string(params.NetDirs), u"AUTO");
  EXPECT_EQ(params.StationNo, 77u);
  EXPECT_EQ(std::u16string(params.StationName), String(40, u'S'));
  EXPECT_EQ(params.ServerTimeout, 20000);

  TQvlCheckSpec check{};
  check.ConstraintType = 2;
  ASSERT_EQ(FSession->QvlRltnGetCheckSpec(513, 0, &check), 0);
  EXPECT_EQ(std::u16string(check.Name), u"N");
  EXPECT_EQ(std::u16string(check.SearchCondition), u"x>1");
  EXPECT_EQ(check.ConstraintType, 2) << "left as the caller set it";

  TQvlDatabaseInfo db{};
  ASSERT_EQ(FSession->QvlSessGetDbInfo(&db), 0);
  EXPECT_EQ(db.ManagementLevel, 1);
  EXPECT_EQ(db.EncryptionMethod, 3);
}

TEST_F(RemoteRequestsTest, TableNamesAnswerTheWholeLengthAndCutTheText) {
  Replies[1006] = Message([](TQvlFormatter& f) {
    f.WriteInt32(25);
    f.WriteLPWideString(u"Orders;Ku");
  });
  Connect();
  char16_t names[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  // The result 25 is the length the server states, although its reply carries nine characters and
  // the caller takes five. The # filling makes a missing end visible: a zero has to stand at
  // names[5].
  EXPECT_EQ(FSession->QvlSessGetTableNames(names, 5), 25);
  EXPECT_EQ(std::u16string(names), u"Order");
  EXPECT_EQ(HexOf(LastRequest()), "0100" "ee03" "0700" "05000000");
}

TEST_F(RemoteRequestsTest, BooleansGoAsTheirRequestSendsThem) {
  Connect();
  // The null buffer does not change the request: the length 10 still goes out as 0a00. The flag
  // takes two bytes here but one in the next request, so the width has to be chosen for each
  // request.
  FSession->QvlRltnGetName(513, nullptr, 10, true);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "d007" "0106" "0a00" "0100") << "wbool";
  FSession->QvlRltnActivateEditLocks(513, true);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "f107" "0106" "01") << "Byte";
  FSession->QvlSessSetSettings(true, false, true, 9);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "1104" "0700" "0100" "0000" "0100" "09000000") << "Int16";
  FSession->QvlRltnCreateIndex(513, u"I", u"A", true);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "dc07" "0106" "49000000" "41000000" "0100");
}

TEST_F(RemoteRequestsTest, RelationHandlesComeBackInThisSessionsNumbering) {
  Replies[2001] = Message([](TQvlFormatter& f) {
    f.WriteInt16(1538);  // the server's session 7, relation 2
    f.WriteZTWideString(u"Parent");
    f.WriteZTWideString(u"Child");
  });
  Connect();
  char16_t parent[4] = {};
  char16_t child[16] = {};
  // 1538 is 6 * 256 + 2; the relation number 2 is kept and put on the client's base 512, which
  // gives 514. The limits 3 and 15 leave room for the closing zero, so Parent is cut to Par.
  EXPECT_EQ(FSession->QvlRltnGetParentRltn(513, parent, child, 3, 15), 514);
  EXPECT_EQ(std::u16string(parent), u"Par");
  EXPECT_EQ(std::u16string(child), u"Child");
  FSession->QvlRltnFullTextIndexGetRelationNames(513, 514, nullptr, 0);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "ea07" "0106" "0206" "0000") << "the index relation in the server's numbering";
}

TEST_F(RemoteRequestsTest, AdministrationPropertiesRaiseTheirTexts) {
  // Each listed code answers -1. The setters then raise a text of their own, the two getters among
  // them the general one.
  for (const int16_t code : {5, 6, 7, 8, 9, 11}) Replies[code] = FromHex("ffff");
  Replies[4] = Message([](TQvlFormatter& f) { f.WriteLPWideString(u"/srv/home"); });
  Connect();
  const auto raised = [](const auto& Call) -> std::string {
    try {
      Call();
    } catch (const platform::rtl::Exception& e) {
      return StringToUtf8(e.Message());
    }
    return "nothing";
  };
  EXPECT_EQ(StringToUtf8(FSession->GetHomeDirectory()), "/srv/home");
  EXPECT_EQ(raised([&] { FSession->SetHomeDirectory(u"x"); }), "Cannot define home directory - value is invalid.");
  EXPECT_EQ(raised([&] { FSession->GetLogLevel(); }), "Quorvel error");
  EXPECT_EQ(raised([&] { FSession->SetLogLevel(9); }), "Cannot define log level - value is invalid.");
  EXPECT_EQ(raised([&] { FSession->GetThreadCount(); }), "Quorvel error");
  EXPECT_EQ(raised([&] { FSession->SetThreadCount(0); }), "Cannot define thread count - value is invalid.");
  EXPECT_EQ(raised([&] { FSession->SetDatabaseNames(u"a"); }), "Cannot define database names - value is invalid.");

  // This session was never initialized, so the calls fail for lack of a connection. The setters
  // for log level and thread count have their own texts for this case; the other calls here raise
  // the common one.
  TQvlRemoteSession unconnected(u"db@peer", TQvlPipeSettings{Utf8ToString(FPipes), std::nullopt});
  EXPECT_EQ(raised([&] { unconnected.GetHomeDirectory(); }), "Communication error");
  EXPECT_EQ(raised([&] { unconnected.SetHomeDirectory(u"x"); }), "Communication error");
  EXPECT_EQ(raised([&] { unconnected.GetLogLevel(); }), "Communication error");
  EXPECT_EQ(raised([&] { unconnected.SetLogLevel(1); }), "Cannot define log level.");
  EXPECT_EQ(raised([&] { unconnected.GetThreadCount(); }), "Communication error");
  EXPECT_EQ(raised([&] { unconnected.SetThreadCount(2); }), "Cannot define thread count - communication problem.");
  EXPECT_EQ(raised([&] { unconnected.GetDatabaseNames(); }), "Communication error");
  EXPECT_EQ(raised([&] { unconnected.SetDatabaseNames(u"a"); }), "Communication error");
}

TEST_F(RemoteRequestsTest, RequestsOnlyOtherClientsSend) {
  Replies[1030] = Message([](TQvlFormatter& f) {
    f.WriteInt16(0);
    f.WriteLPAnsiString("abcdef");
  });
  Replies[1033] = Message([](TQvlFormatter& f) {
    f.WriteInt16(1);
    f.WriteZTWideString(u"ByName");
    f.WriteWord(8);
    f.WriteWord(2);
    f.WriteWord(3);
    f.WriteInt64(1000);
    f.WriteInt32(4096);
  });
  Replies[1027] = Message([](TQvlFormatter& f) {
    f.WriteInt16(5);
    f.WriteLPWideString(u"a;b;c");
  });
  Connect();
  const int32_t tables[2] = {3 * 65536 + 5, 3 * 65536 + 6};
  char tokens[4] = {};
  EXPECT_EQ(FSession->QvlSessTokenizeSelection(2, tables, 9, u"x", tokens, 4), 0);
  EXPECT_EQ(std::string(tokens, 4), "abcd") << "at most BufferSize bytes";
  // Here the handles are sent one by one in the server's numbering: 3 * 65536 + 5 becomes 5.
  EXPECT_EQ(HexOf(LastRequest()), "0100" "0604" "0700" "02000000" "05000000" "06000000" "0900" "78000000" "04000000");
  EXPECT_EQ(FSession->QvlSessTokenize(9, 2, tables, u"x", nullptr, 0), 0);
  // This request sends the handles as one block of 2 * 4 = 8 bytes, so 3 * 65536 + 5 stays
  // 05000300 with its session part.
  EXPECT_EQ(HexOf(LastRequest()),
            "0100" "1a04" "0700" "0900" "02000000" "08000000" "05000300" "06000300" "01000000" "7800" "00000000")
      << "the handle block as held";
  char16_t name[45] = {};
  uint16_t keySize = 0;
  int64_t cap = 0;
  int32_t page = 0;
  // The words 2 and 3 have no receiver, yet they must be read past; otherwise cap and page would
  // be taken from the wrong place.
  EXPECT_EQ(FSession->QvlIndexGetInfo(513, u"ByName", name, &keySize, nullptr, nullptr, &cap, &page), 1);
  EXPECT_EQ(std::u16string(name), u"ByName");
  EXPECT_EQ(keySize, 8);
  EXPECT_EQ(cap, 1000);
  EXPECT_EQ(page, 4096);
  char16_t links[4] = {};
  EXPECT_EQ(FSession->QvlSessGetStaticLinks(links, 3), 5);
  EXPECT_EQ(std::u16string(links), u"a;b");
  FSession->QvlSessGetRltnHdl(2);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "ef03" "0700" "0200");
  FSession->QvlSessSetPrimaryRltn(514);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "f003" "0700" "0206");
  FSession->QvlEnableBreak(true);
  EXPECT_EQ(HexOf(LastRequest()), "0100" "1e04" "0700" "0100") << "wbool";
  FSession->QvlSetProjectDir("p");
  EXPECT_EQ(HexOf(LastRequest()), "0100" "2004" "0700" "01000000" "70") << "lpa";
  FSession->QvlSessCheckStaticLink(u"s");
  EXPECT_EQ(HexOf(LastRequest()), "0100" "fb03" "0700" "01000000" "7300") << "lpw";
}

TEST(RemoteRecords, DamagedListsAndTextsFailCleanly) {
  // The cases are a count of -1, a list of one whose name A lacks its closing zero, and half a
  // count.
  for (const std::string& hex : {std::string("ffff"), std::string("0100" "0000" "4100"), std::string("01")}) {
    TmkMemoryStream stream;
    TQvlFormatter f(stream);
    const TBytes bytes = FromHex(hex);
    f.WriteData(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Writing leaves the position at the end. Without going back, the read would find no bytes and
    // each case would throw for that reason rather than for its damage.
    stream.Seek(0, platform::rtl::TSeekOrigin::soBeginning);
    EXPECT_THROW(ReadFieldSpecs(f), EQvlFormatter) << hex;
  }
}

// The record size a server sends in 16 bits: sizes that fit and codes pass;
// a larger record is refused by -100 with a last error that names the limit.
TEST(RemoteRecords, RecordSizesAbove32767AreRefusedByName) {
  TQvlServices services(1);
  // Plain truncation to 16 bits would turn 40012 into -25524, which looks like an error code, and
  // 70000 into 4464, which looks like a valid size. A code below the range is held at INT16_MIN.
  const std::pair<int32_t, int16_t> cases[] = {{0, 0},           {32767, 32767}, {-101, -101}, {-70000, INT16_MIN},
                                               {32768, -100},    {40012, -100},  {70000, -100}};
  for (const auto& [size, answer] : cases) {
    services.ClearLastError();
    EXPECT_EQ(RemoteRecordSizeReply(size, &services), answer) << size;
    EXPECT_EQ(services.LastErrorCode(), answer == -100 ? 59 : 0) << size;
  }
  // Nothing clears the error after the loop, so this is the message of the last case, 70000; a
  // case added at the end changes the text expected here.
  EXPECT_EQ(services.LastErrorMsg(), u"The record of 70000 bytes is larger than the 32767 bytes a remote session can carry");
  EXPECT_EQ(RemoteRecordSizeReply(32768, nullptr), -100) << "without a session nothing is recorded";
}

}  // namespace remote_requests
}  // namespace
