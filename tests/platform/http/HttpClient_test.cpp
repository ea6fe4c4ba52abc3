// The HTTPS client against the stand-in reporting service: credentials only
// after the challenge with the body sent again, certificate checks, refused
// addresses, redirects, time-outs, status texts and answer decoding.
#include "platform/http/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/http/ReportServiceProcess.h"

namespace {

using platform::http::EHTTPError;
using platform::http::IHTTPResponse;
using platform::http::THTTPClient;
using platform::http::THTTPResponse;
using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::Utf8ToString;
using qvl_http_test::TReportServiceProcess;

const std::string kBody = "<UNFALLANZEIGE><PRSSTA>0001</PRSSTA><UNFMIT>12345</UNFMIT></UNFALLANZEIGE>";

std::string BodyField(size_t size) { return "body=" + std::to_string(size); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FService.Started());
    FClient.SetCAFile(Utf8ToString(FService.CAFile()));
    FClient.SetUserAgent(u"VOK BRENVARD/1.0");
    FClient.SetOnAuthEvent([this](StringView url, String& userName, String& password, bool& abortAuth) {
      FAuthUrls.emplace_back(url);
      userName = FUserName;
      password = u"geheim";
      abortAuth = FAbortAuth;
    });
  }

  IHTTPResponse Put(const std::string& pathAndQuery, const std::string& body = kBody) {
    return FClient.Put(Utf8ToString(FService.Url(pathAndQuery)), body);
  }

  TReportServiceProcess FService;
  THTTPClient FClient;
  std::vector<String> FAuthUrls;
  String FUserName = u"schule";
  bool FAbortAuth = false;
};

TEST_F(HttpClientTest, CredentialsFollowTheChallengeAndTheBodyIsSentAgain) {
  const IHTTPResponse response = Put("/unfallanzeige");
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->StatusText(), u"OK");
  EXPECT_EQ(response->ContentAsString(), u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><success id=\"UA000001\"/>");
  ASSERT_EQ(FAuthUrls.size(), 1u);
  EXPECT_EQ(FAuthUrls[0], Utf8ToString(FService.Url("/unfallanzeige")));

  const std::vector<std::string> log = FService.RequestLog();
  // The challenge, then the answer to it: no second probe without credentials.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(Contains(log.front(), "auth=none " + BodyField(kBody.size()) + " status=401")) << log.front();
  EXPECT_TRUE(Contains(log.back(), "auth=valid " + BodyField(kBody.size()) + " status=200")) << log.back();
  for (const std::string& line : log) {
    EXPECT_FALSE(Contains(line, "unchallenged")) << line;
    EXPECT_TRUE(line.ends_with("agent=VOK BRENVARD/1.0")) << line;
  }
}

// A stream source is sent from its position at the call, every time.
class TVectorStream final : public platform::rtl::TStream {
 public:
  explicit TVectorStream(std::string data) : FData(std::move(data)) {}
  int32_t Read(void* buffer, int32_t count) override {
    const size_t n = std::min(static_cast<size_t>(count), FData.size() - FPosition);
    std::copy_n(FData.data() + FPosition, n, static_cast<char*>(buffer));
    FPosition += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, platform::rtl::TSeekOrigin origin) override {
    ++Seeks;
    const int64_t base = origin == platform::rtl::TSeekOrigin::soBeginning ? 0
                         : origin == platform::rtl::TSeekOrigin::soCurrent ? static_cast<int64_t>(FPosition)
                                                                            : static_cast<int64_t>(FData.size());
    FPosition = static_cast<size_t>(std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(FData.size())));
    return static_cast<int64_t>(FPosition);
  }
  int Seeks = 0;

 private:
  std::string FData;
  size_t FPosition = 0;
};

TEST_F(HttpClientTest, AStreamIsSentFromItsPositionAfterEachChallenge) {
  TVectorStream stream("JUNK!" + kBody);
  stream.SetPosition(5);
  const IHTTPResponse response = FClient.Put(Utf8ToString(FService.Url()), stream);
  EXPECT_EQ(response->StatusCode(), 200);
  const std::vector<std::string> log = FService.RequestLog();
  ASSERT_GE(log.size(), 2u);
  for (const std::string& line : log) EXPECT_TRUE(Contains(line, BodyField(kBody.size()))) << line;
}

TEST_F(HttpClientTest, WithoutAnAuthenticationEventTheChallengeIsTheAnswer) {
  FClient.SetOnAuthEvent(nullptr);
  const IHTTPResponse response = Put("/unfallanzeige");
  EXPECT_EQ(response->StatusCode(), 401);
  EXPECT_EQ(response->StatusText(), u"Unauthorized");
  const std::vector<std::string> log = FService.RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(Contains(log[0], "auth=none")) << log[0];
}

TEST_F(HttpClientTest, WrongCredentialsAreAskedForOnceAndGive401) {
  FUserName = u"falsch";
  const IHTTPResponse response = Put("/unfallanzeige");
  EXPECT_EQ(response->StatusCode(), 401);
  EXPECT_EQ(FAuthUrls.size(), 1u);
  const std::vector<std::string> log = FService.RequestLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(Contains(log.back(), "auth=invalid")) << log.back();
}

TEST_F(HttpClientTest, AnAbortedAuthenticationSendsNoCredentials) {
  FAbortAuth = true;
  const IHTTPResponse response = Put("/unfallanzeige");
  EXPECT_EQ(response->StatusCode(), 401);
  EXPECT_EQ(FService.RequestLog().size(), 1u);
}

TEST_F(HttpClientTest, StatusCodeAndReasonPhraseOfOtherAnswers) {
  struct Case {
    int Status;
    const char16_t* Text;
  };
  for (const Case& c : {Case{500, u"Internal Server Error"}, Case{503, u"Service Unavailable"},
                        Case{404, u"Not Found"}, Case{299, u"Unknown"}}) {
    const IHTTPResponse response = Put("/unfallanzeige?status=" + std::to_string(c.Status));
    EXPECT_EQ(response->StatusCode(), c.Status);
    EXPECT_EQ(response->StatusText(), c.Text);
  }
}

TEST_F(HttpClientTest, AnUnknownCertificateAuthorityIsRefused) {
  TReportServiceProcess other;
  ASSERT_TRUE(other.Started());
  for (const String& caFile : {String(), Utf8ToString(other.CAFile())}) {
    FClient.SetCAFile(caFile);
    EXPECT_THROW(Put("/unfallanzeige"), EHTTPError);
  }
  EXPECT_TRUE(FService.RequestLog().empty());
  EXPECT_TRUE(FAuthUrls.empty());
}

TEST_F(HttpClientTest, AddressesOtherThanHttpsAreRefusedBeforeSending) {
  const std::string port = std::to_string(FService.Port());
  struct Case {
    std::string Url;
    const char* Message;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + port + "/unfallanzeige", "Only https addresses are allowed: "},
                        Case{"HTTP://127.0.0.1:" + port + "/", "Only https addresses are allowed: "},
                        Case{"ftp://127.0.0.1:" + port + "/", "Only https addresses are allowed: "},
                        Case{"https://schule:geheim@127.0.0.1:" + port + "/", "Credentials in the address are not allowed: "},
                        Case{"", "Invalid address: "}}) {
    try {
      FClient.Put(Utf8ToString(c.Url), kBody);
      ADD_FAILURE() << c.Url;
    } catch (const EHTTPError& error) {
      EXPECT_EQ(error.Message(), Utf8ToString(c.Message + c.Url));
    }
  }
  EXPECT_TRUE(FService.RequestLog().empty());
}

TEST_F(HttpClientTest, NoCredentialsAfterARedirectToAnotherHost) {
  const std::string elsewhere = "https://localhost:" + std::to_string(FService.Port()) + "/anderswo";
  const IHTTPResponse response = Put("/unfallanzeige?redirect=" + elsewhere);
  EXPECT_EQ(response->StatusCode(), 401);
  EXPECT_TRUE(FAuthUrls.empty());
  const std::vector<std::string> log = FService.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(Contains(log[0], "status=307")) << log[0];
  EXPECT_TRUE(Contains(log[1], "/anderswo auth=none " + BodyField(kBody.size()) + " status=401")) << log[1];
}

TEST_F(HttpClientTest, ARedirectOnTheSameOriginIsFollowedWithTheChallenge) {
  const IHTTPResponse response = Put("/unfallanzeige?redirect=" + FService.Url("/ziel"));
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(FAuthUrls.size(), 1u);
  const std::vector<std::string> log = FService.RequestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(Contains(log.back(), "/ziel auth=valid " + BodyField(kBody.size()) + " status=200")) << log.back();
}

TEST_F(HttpClientTest, ARedirectToHttpIsNotFollowed) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(FService.Port()) + "/ziel";
  EXPECT_THROW(Put("/unfallanzeige?redirect=" + plain), EHTTPError);
  EXPECT_EQ(FService.RequestLog().size(), 1u);
}

// A loopback port that refuses connections while it lives: bound, not
// listening, so that no other program can take it meanwhile.
class TClosedPort {
 public:
  TClosedPort() : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (FSocket >= 0 && bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      FPort = ntohs(address.sin_port);
  }
  ~TClosedPort() {
    if (FSocket >= 0) close(FSocket);
  }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  int Port() const { return FPort; }

 protected:
  int FSocket;
  int FPort = 0;
};

// A loopback server that takes one connection, reads what comes and then
// resets it.
class TResettingPort : public TClosedPort {
 public:
  TResettingPort() {
    if (FSocket < 0 || listen(FSocket, 1) != 0) return;
    FThread = std::thread([this] {
      const int connection = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[512];
      [[maybe_unused]] const ssize_t n = read(connection, buffer, sizeof buffer);
      const linger reset{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(connection);
    });
  }
  ~TResettingPort() {
    shutdown(FSocket, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::thread FThread;
};

// The German text of a transfer failure comes first, the transport's own
// text behind it.
void ExpectFailure(const std::function<void()>& aPut, const std::string& aLead, const std::string& aCode) {
  try {
    aPut();
    ADD_FAILURE() << "no failure: " << aLead;
  } catch (const EHTTPError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with(aLead + " (HTTPS request to https://")) << text;
    EXPECT_TRUE(text.ends_with(", curl " + aCode + ")")) << text;
  }
}

TEST_F(HttpClientTest, AStalledServiceEndsWithAnErrorAfterTheResponseTimeout) {
  FClient.SetResponseTimeout(1000);
  EXPECT_EQ(FClient.ResponseTimeout(), 1000);
  ExpectFailure([&] { Put("/unfallanzeige?stall=1"); },
                "Zeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet.", "28");
}

TEST_F(HttpClientTest, AClosedPortIsAConnectionError) {
  const TClosedPort closed;
  ASSERT_GT(closed.Port(), 0);
  ExpectFailure([&] { FClient.Put(Utf8ToString("https://127.0.0.1:" + std::to_string(closed.Port()) + "/"), kBody); },
                "Der Server ist nicht erreichbar.", "7");
}

TEST_F(HttpClientTest, OtherTransportFailuresAreToldInGerman) {
  const TResettingPort resetting;
  ASSERT_GT(resetting.Port(), 0);
  ExpectFailure(
      [&] { FClient.Put(Utf8ToString("https://127.0.0.1:" + std::to_string(resetting.Port()) + "/"), kBody); },
      "Die Verbindung zum Server wurde unterbrochen.", "35");
  // The reserved top-level name never resolves.
  ExpectFailure([&] { FClient.Put(u"https://quorvel.invalid/", kBody); },
                "Der Servername konnte nicht aufgelöst werden.", "6");
  TReportServiceProcess other;
  ASSERT_TRUE(other.Started());
  FClient.SetCAFile(Utf8ToString(other.CAFile()));
  ExpectFailure([&] { Put("/unfallanzeige"); }, "Das Zertifikat des Servers ist nicht vertrauenswürdig.", "60");
  EXPECT_TRUE(FService.RequestLog().empty());
}

TEST_F(HttpClientTest, AnswersAreDecodedByTheirCharacterSet) {
  struct Case {
    std::string Query;
    std::string ContentType;
  };
  for (const Case& c : {Case{"charset=ISO-8859-1", "text/xml; charset=ISO-8859-1"},
                        Case{"charset=none", "text/xml"}, Case{"", "text/xml; charset=utf-8"}}) {
    const std::string body = "<UNFALLANZEIGE><PRSSTA>0999</PRSSTA></UNFALLANZEIGE>";
    const IHTTPResponse response = Put("/unfallanzeige?" + c.Query, body);
    EXPECT_EQ(response->ContentType(), c.ContentType);
    EXPECT_NE(response->ContentAsString().find(u"message=\"Die Staatsangehörigkeit ist unbekannt.\""), String::npos)
        << c.Query;
  }
}

TEST(HttpResponseTest, CharSetParameter) {
  struct Case {
    const char* ContentType;
    const char* CharSet;
  };
  for (const Case& c : {Case{"text/xml", ""}, Case{"", ""}, Case{"text/xml; charset=utf-8", "utf-8"},
                        Case{"text/xml;CHARSET=\"ISO-8859-1\"", "ISO-8859-1"},
                        Case{"text/xml; format=flowed; charset = windows-1252 ", "windows-1252"},
                        Case{"text/xml; charset", ""}}) {
    EXPECT_EQ(THTTPResponse(200, u"OK", c.ContentType, "").CharSet(), c.CharSet) << c.ContentType;
  }
}

TEST(HttpResponseTest, ContentAsString) {
  EXPECT_EQ(THTTPResponse(200, u"OK", "text/xml", "Gr\xC3\xBC\xC3\x9F").ContentAsString(), u"Grüß");
  EXPECT_EQ(THTTPResponse(200, u"OK", "text/xml; charset=windows-1252", "Gr\xFC\xDF \x80").ContentAsString(),
            u"Grüß €");
  EXPECT_EQ(THTTPResponse(200, u"OK", "text/xml; charset=UTF-8", "a\xFF").ContentAsString(), u"a\uFFFD");
  try {
    THTTPResponse(200, u"OK", "text/xml; charset=x-keine", "abc").ContentAsString();
    ADD_FAILURE();
  } catch (const EHTTPError& error) {
    EXPECT_EQ(error.Message(), u"The answer's character set is not supported: x-keine");
  }
}

TEST(HttpClientSettingsTest, Defaults) {
  THTTPClient client;
  EXPECT_EQ(client.ConnectionTimeout(), 30000);
  EXPECT_EQ(client.ResponseTimeout(), 120000);
  EXPECT_TRUE(client.CAFile().empty());
}

}  // namespace

namespace {

// The stand-in service reads its credentials only from a file of mode 0600.
TEST(ReportServiceTest, ACredentialsFileOthersCanReadIsRefused) {
  const std::string dir = testing::TempDir() + "reportservice-mode";
  std::filesystem::create_directories(dir);
  const std::string credentials = dir + "/credentials";
  std::ofstream(credentials) << "schule:geheim\n";
  chmod(credentials.c_str(), 0644);
  std::vector<std::string> args = {QVL_REPORTSERVICE, "--dir", dir, "--credentials", credentials, "--lifetime", "5"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QVL_REPORTSERVICE, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the service did not refuse";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_FALSE(std::filesystem::exists(dir + "/port"));
  std::filesystem::remove_all(dir);
}

}  // namespace
