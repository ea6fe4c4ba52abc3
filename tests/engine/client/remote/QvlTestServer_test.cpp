// The test server program against requests that no client library sends:
// sizes and counts that claim more than the request carries are answered
// as bad requests on a connection that goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/client/remote/QvlRemSess.h"
#include "tests/engine/client/remote/TestServerClient.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::String;

namespace {
namespace test_server {

constexpr int16_t kBadRequest = kQvlResultCommError;

// A raw connection with a session on database "db", a table t with one row
// (k INTEGER, b LONGVARBINARY), a table handle on it, and a statement whose
// binary parameter p sets b.
class QvlTestServerRequestTest : public TTestServerFixture {
 protected:
  void SetUp() override {
    TTestServerFixture::SetUp();
    StartServer();
    if (HasFatalFailure()) return;
    Conn = std::make_unique<TRawConnection>(SocketPath);
    ASSERT_TRUE(Conn->IsOpen());
    Sess = TRawConnection::Result16(Conn->Call(Request(kQvlReqCreateSession, [](TQvlFormatter& f) {
      f.WriteZTWideString(u"db");
      f.WriteInt16(kQvlInterfaceVersion);
      f.WriteInt16(kQvlInterfaceVersion);
    })));
    ASSERT_GT(Sess, 0);
    ASSERT_EQ(Call16(1000, [&](TQvlFormatter& f) {
                f.WriteInt16(Sess);
                f.WriteInt16(0);
                f.WriteZTWideString(u"db");
                f.WriteInt16(0);
                f.WriteInt16(1);
                f.WriteZTWideString(u"");
              }),
              0);
    ASSERT_EQ(Call16(1001, [&](TQvlFormatter& f) {
                f.WriteInt16(Sess);
                f.WriteZTWideString(u"db");
                f.WriteZTWideString(u"");
                f.WriteZTWideString(u"");
                f.WriteWord(0);
              }),
              0);
    for (const char16_t* sql : {u"CREATE TABLE t (k INTEGER NOT NULL, b LONGVARBINARY, PRIMARY KEY (k))",
                                u"INSERT INTO t (k) VALUES (1)"}) {
      const int32_t stmt = NewStatement(sql);
      ASSERT_GE(Call32(4008, [&](TQvlFormatter& f) { f.WriteInt32(stmt); }), 0);
    }
    Rltn = Call16(1040, [&](TQvlFormatter& f) {
      f.WriteInt16(Sess);
      f.WriteZTWideString(u"t");
    });
    if (Rltn <= 0) {
      Rltn = Call16(1011, [&](TQvlFormatter& f) {
        f.WriteInt16(Sess);
        f.WriteZTWideString(u"t");
        f.WriteZTWideString(u"");
        f.WriteWord(15);
        f.WriteInt16(0);
        f.WriteInt16(0);
      });
    }
    ASSERT_GT(Rltn, 0);
    Table = Call32(3000, [&](TQvlFormatter& f) {
      f.WriteInt16(Rltn);
      f.WriteZTWideString(u"t");
    });
    ASSERT_GT(Table, 0);
    Stmt = NewStatement(u"UPDATE t SET b = :p WHERE k = 1", false);
    ASSERT_EQ(Call16(4005, [&](TQvlFormatter& f) {
                f.WriteInt32(Stmt);
                f.WriteZTWideString(u"p");
                f.WriteInt16(11);
                f.WriteInt16(0);
              }),
              0);
    ASSERT_EQ(Call16(4007, [&](TQvlFormatter& f) {
                f.WriteInt32(Stmt);
                f.WriteInt16(0);
              }),
              0);
  }

  int16_t Call16(int16_t Code, const std::function<void(TQvlFormatter&)>& Write) {
    return TRawConnection::Result16(Conn->Call(Request(Code, Write)));
  }
  int32_t Call32(int16_t Code, const std::function<void(TQvlFormatter&)>& Write) {
    return TRawConnection::Result32(Conn->Call(Request(Code, Write)));
  }

  // A statement with Sql, prepared when Prepare: its handle.
  int32_t NewStatement(const char16_t* Sql, bool Prepare = true) {
    const int32_t stmt = Call32(1042, [&](TQvlFormatter& f) { f.WriteInt16(Sess); });
    EXPECT_GT(stmt, 0);
    EXPECT_EQ(Call16(4004,
                     [&](TQvlFormatter& f) {
                       f.WriteInt32(stmt);
                       f.WriteLPWideString(Sql);
                     }),
              0);
    if (Prepare) {
      EXPECT_EQ(Call16(4007,
                       [&](TQvlFormatter& f) {
                         f.WriteInt32(stmt);
                         f.WriteInt16(0);
                       }),
                0);
    }
    return stmt;
  }

  std::unique_ptr<TRawConnection> Conn;
  int16_t Sess = 0;
  int16_t Rltn = 0;
  int32_t Table = 0;
  int32_t Stmt = 0;
};

TEST_F(QvlTestServerRequestTest, AParameterSizeBeyondItsValueIsABadRequest) {
  const auto setParam = [&](const char16_t* Value, int32_t Size) {
    return Call16(4006, [&](TQvlFormatter& f) {
      f.WriteInt32(Stmt);
      f.WriteZTWideString(u"p");
      f.WriteZTWideString(Value);
      f.WriteInt32(Size);
    });
  };
  // The value "ab" came as four bytes and its terminator.
  for (const int32_t size : {7, 100, 1 << 20, INT_MAX}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(setParam(u"ab", size), kBadRequest);
    EXPECT_TRUE(Conn->Healthy()) << "the connection goes on";
  }
  EXPECT_EQ(setParam(u"ab", 4), 0);
  EXPECT_EQ(Call32(4008, [&](TQvlFormatter& f) { f.WriteInt32(Stmt); }), 1);
  EXPECT_EQ(setParam(u"ab", -1), 0) << "NULL";
  EXPECT_EQ(setParam(u"", 0), 0);
}

// Every request whose size, count or offset claims more than it carries.
TEST_F(QvlTestServerRequestTest, SizesCountsAndOffsetsBeyondTheRequestAreBadRequests) {
  struct TCase {
    const char* Name;
    int16_t Code;
    std::function<void(TQvlFormatter&)> Write;
  };
  const std::vector<uint8_t> ten(10, 7);
  const std::vector<TCase> cases = {
      {"tokenize: more handles than sent", 1030,
       [&](TQvlFormatter& f) {
         f.WriteInt16(Sess);
         f.WriteInt32(1000);
         f.WriteInt32(Table);
         f.WriteInt16(0);
         f.WriteZTWideString(u"k = 1");
         f.WriteInt32(100);
       }},
      {"range: buffer size beyond the keys", 3035,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteLPData(ten.data(), 10);
         f.WriteInt16(1);
         f.WriteInt16(1);
       }},
      {"export: more columns than sent", 3043,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteZTWideString(u"x");
         f.WriteInt32(100);
         f.WriteLPData(ten.data(), 4);
         f.WriteZTWideString(u"");
       }},
      {"locate: record size beyond the record", 3059,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteZTWideString(u"");
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteInt16(1);
         f.WriteBool(false);
       }},
      {"links: record size beyond the record", 3067,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
         f.WriteZTWideString(u"b");
       }},
      {"set record: size beyond the record", 3088,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(5000);
         f.WriteLPData(ten.data(), 10);
       }},
      {"full-text search: a block of another size", 3072,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteLPData(ten.data(), 10);
         f.WriteWord(0);
       }},
      {"blob chunk: a negative count", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(0);
         f.WriteInt32(-5);
       }},
      {"blob chunk: more than a reply carries", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(0);
         f.WriteInt32(INT_MAX);
       }},
      {"blob chunk: a negative offset", 3501,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Table);
         f.WriteInt32(-1);
         f.WriteInt32(10);
       }},
      {"text: a count beyond the request", 4004,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Stmt);
         f.WriteInt32(1000000);
         f.WriteInt16(u'S');
       }},
      {"table creation: more fields than sent", 1031,
       [&](TQvlFormatter& f) {
         f.WriteInt16(Sess);
         f.WriteLPWideString(u"x");
         f.WriteInt16(6);
         f.WriteLPWideString(u"");
         f.WriteInt16(0);
         f.WriteInt32(100);
         f.WriteZTWideString(u"");
         f.WriteInt16(SHRT_MAX);
       }},
      {"a request cut short", 4005,
       [&](TQvlFormatter& f) {
         f.WriteInt32(Stmt);
         f.WriteZTWideString(u"q");
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const auto reply = Conn->Call(Request(test.Code, test.Write));
    EXPECT_EQ(TRawConnection::Result32(reply), kBadRequest);
    EXPECT_TRUE(Conn->Healthy()) << "the connection goes on";
  }
  // A blob written and read back in chunks of the sizes announced.
  EXPECT_EQ(Call16(3503,
                   [&](TQvlFormatter& f) {
                     f.WriteInt32(Table);
                     f.WriteInt16(2);
                     f.WriteInt32(10);
                   }),
            0);
  EXPECT_EQ(Call16(3504,
                   [&](TQvlFormatter& f) {
                     f.WriteInt32(Table);
                     f.WriteInt32(5);
                     f.WriteLPData(ten.data(), 10);
                   }),
            kBadRequest)
      << "a chunk beyond the announced size";
  EXPECT_TRUE(Conn->Healthy());
}

}  // namespace test_server
}  // namespace
