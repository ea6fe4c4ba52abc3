// Request tests of the remote session against a scripted peer: request 1
// gives session 7 (the client's session is local session 3), every other
// request gets the reply contents Replies holds for its code (else Int16 0)
// unless Answer, when set, answers it first. Every request is kept.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/client/remote/QvlRemSess.h"
#include "platform/os/TempDir.h"
#include "tests/engine/client/remote/ScriptedPeer.h"

namespace remotetest {

class TScriptedSessionTest : public ::testing::Test {
 protected:
  using TAnswer = std::function<std::optional<std::vector<TBytes>>(const TBytes& Request)>;

  void SetUp() override {
    FDir = platform::rtl::StringToUtf8(platform::os::CreateUniqueTempDir(u"remreq"));
    FPipes = FDir + "pipes";
    ::mkdir(FPipes.c_str(), 0700);
  }
  void TearDown() override {
    FSession.reset();
    FPeer.reset();
    platform::os::DeleteTree(platform::rtl::Utf8ToString(FDir));
  }
  void Connect() {
    FPeer = std::make_unique<TScriptedPeer>(FPipes, [this](const TBytes& request) -> std::vector<TBytes> {
      const int16_t code = CodeOf(request);
      if (code == 1) return {Reply(2, 1, [](TQvlFormatter& f) { f.WriteInt16(7); })};
      if (Answer) {
        if (auto answered = Answer(request)) return *answered;
      }
      const auto found = Replies.find(code);
      if (found == Replies.end()) return {Reply(2, code, [](TQvlFormatter& f) { f.WriteInt16(0); })};
      TBytes reply = Reply(2, code, [](TQvlFormatter&) {});
      reply.insert(reply.end(), found->second.begin(), found->second.end());
      return {reply};
    });
    FSession = std::make_unique<engine::TQvlRemoteSession>(
        u"db@peer", engine::TQvlPipeSettings{platform::rtl::Utf8ToString(FPipes), std::nullopt});
    ASSERT_EQ(FSession->Initialize(3), 7);
  }
  // The last request the peer received.
  TBytes LastRequest() const {
    const auto requests = FPeer->Requests();
    return requests.empty() ? TBytes() : requests.back();
  }

  std::map<int16_t, TBytes> Replies;
  TAnswer Answer;
  std::string FDir, FPipes;
  std::unique_ptr<TScriptedPeer> FPeer;
  std::unique_ptr<engine::TQvlRemoteSession> FSession;
};

}  // namespace remotetest
