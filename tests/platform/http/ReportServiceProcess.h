// Starts the stand-in reporting service for one test in a private folder and
// ends it afterwards. Waiting for it is bounded: a service that dies or never
// comes up fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qvl_http_test {

class TReportServiceProcess {
 public:
  static constexpr const char* kUser = "schule";
  static constexpr const char* kPassword = "geheim";

  // schema: an XSD the service validates every body with; empty: none.
  explicit TReportServiceProcess(const std::string& schema = {}) {
    // The service is local: no proxy of the environment may stand between.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reportservice-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    FDir = pattern;
    const std::string credentials = FDir + "/credentials";
    {
      std::ofstream file(credentials);
      file << kUser << ':' << kPassword << "\n";
    }
    chmod(credentials.c_str(), 0600);
    std::vector<std::string> args = {QVL_REPORTSERVICE, "--dir", FDir, "--credentials", credentials,
                                     "--lifetime", "120"};
    if (!schema.empty()) {
      args.push_back("--schema");
      args.push_back(schema);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, QVL_REPORTSERVICE, nullptr, nullptr, argv.data(), environ) != 0) {
      FPid = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream portFile(FDir + "/port");
      if (portFile >> FPort) return;
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  TReportServiceProcess(const TReportServiceProcess&) = delete;
  TReportServiceProcess& operator=(const TReportServiceProcess&) = delete;
  ~TReportServiceProcess() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(FPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(FPid, SIGKILL);
          waitpid(FPid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!FDir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(FDir, ignored);
    }
  }

  bool Started() const { return FPort > 0; }
  int Port() const { return FPort; }
  // https://127.0.0.1:<port> followed by pathAndQuery.
  std::string Url(const std::string& pathAndQuery = "/unfallanzeige") const {
    return "https://127.0.0.1:" + std::to_string(FPort) + pathAndQuery;
  }
  std::string CAFile() const { return FDir + "/ca.pem"; }
  const std::string& Dir() const { return FDir; }

  // One line per request: "PUT <path> auth=none|valid|invalid[ unchallenged]
  // body=<bytes> status=<code> agent=<user agent>".
  std::vector<std::string> RequestLog() const {
    std::vector<std::string> lines;
    std::ifstream file(FDir + "/requests.log");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string FDir;
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace qvl_http_test
