// Helpers of the stand-in host's tests: running a program with extra
// environment and capturing what it prints, 0600 files, and the question
// whether a library has an export yet.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace host_test {

struct TRunResult {
  int Code = -1;  // the exit code; -1 when the program died or timed out
  std::string Output;  // stdout and stderr, interleaved
};

// Runs argv[0] with the current environment plus aEnv (an empty value
// removes the variable); kills it after aTimeOut.
inline TRunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& aEnv = {},
                             std::chrono::seconds aTimeOut = std::chrono::seconds(300)) {
  // A map, so that a variable from aEnv replaces the inherited one instead of appearing twice.
  // Entries are split at the first equals sign, since values may contain more.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto equals = entry.find('=');
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : aEnv) {
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // These hold pointers into envStrings and argCopy, so both lists must be complete before the
  // pointers are taken and must stay unchanged until the spawn.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  TRunResult result;
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets just the copies
  // made as 1 and 2; dup2 does not carry the flag over.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or read would never report the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    result.Output = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + aTimeOut;
  char buffer[4096];
  bool killed = false;
  for (;;) {
    pollfd entry{out[0], POLLIN, 0};
    // Waits at most 200 ms, so the deadline is checked even when the program prints nothing.
    if (poll(&entry, 1, 200) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.Output.append(buffer, static_cast<size_t>(n));
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      // Reading goes on after the kill to collect what is left in the pipe; the flag keeps the
      // signal from being sent again.
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.Code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode is set. chmod gives exactly the wanted mode, whatever the umask made of the new file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, which TReportService relies on while waiting
// for the port file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file below aDir, read whole and joined.
inline std::string ReadTree(const std::string& aDir) {
  std::string all;
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty result instead of an
  // exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aDir, error))
    if (entry.is_regular_file()) all += ReadFile(entry.path().string());
  return all;
}

}  // namespace host_test

namespace host_test {

// The stand-in reporting service as a child process; stopped (SIGTERM) when
// the object goes.
class TReportService {
 public:
  // aCredentials "user:password" goes to a 0600 file in aDir.
  TReportService(const std::string& aDir, const std::string& aCredentials, const std::string& aSchema) {
    std::filesystem::create_directories(aDir);
    WriteFile(aDir + "/credentials", aCredentials + "\n");
    std::vector<std::string> argv{QVL_REPORTSERVICE, "--dir", aDir, "--credentials", aDir + "/credentials",
                                  "--lifetime", "600"};
    if (!aSchema.empty()) argv.insert(argv.end(), {"--schema", aSchema});
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawn(&FPid, args[0], nullptr, nullptr, args.data(), environ) != 0) FPid = 0;
    // Waits up to 200 * 50 ms = 10 seconds for the service to write its port. A missing or empty
    // file counts as not ready, and Port stays 0 if none arrives.
    for (int i = 0; i < 200 && FPid > 0; ++i) {
      const std::string port = ReadFile(aDir + "/port");
      if (!port.empty()) {
        Port = std::stoi(port);
        break;
      }
      usleep(50 * 1000);
    }
    CAFile = aDir + "/ca.pem";
    RequestLog = aDir + "/requests.log";
  }
  ~TReportService() {
    // After a failed start FPid is 0, and kill with 0 would signal the test's own process group.
    // waitpid then collects the child, so no zombie remains.
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  TReportService(const TReportService&) = delete;
  TReportService& operator=(const TReportService&) = delete;

  int Port = 0;  // 0: it did not start
  std::string CAFile;
  std::string RequestLog;

 private:
  pid_t FPid = 0;
};

// The add-on settings file with the service's address and CA file.
inline void PointSettingsAt(const std::string& aSettingsFile, int aPort, const std::string& aCAFile) {
  std::string xml = ReadFile(aSettingsFile);
  // Edits the text without parsing the XML. The blank after the name keeps a longer element name
  // from matching, and 7 is the length of value=" so that open points at the first character of
  // the value. An element that is absent is inserted right behind <SETTINGS>, which must be there.
  auto setValue = [&](const std::string& element, const std::string& value) {
    const auto start = xml.find("<" + element + " ");
    if (start == std::string::npos) {
      const auto settings = xml.find("<SETTINGS>") + std::string("<SETTINGS>").size();
      xml.insert(settings, "\n    <" + element + " value=\"" + value + "\"/>");
      return;
    }
    const auto open = xml.find("value=\"", start) + 7;
    xml.replace(open, xml.find('"', open) - open, value);
  };
  setValue("TARGETURL", "https://127.0.0.1:" + std::to_string(aPort) + "/unfallanzeige");
  setValue("CAFILE", aCAFile);
  WriteFile(aSettingsFile, xml, 0644);
}

inline bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}

}  // namespace host_test
