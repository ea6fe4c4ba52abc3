// The library's process-wide state in one owner: the type cache, the
// compound-container registry, the page manager, the relation and session
// lists and the installed language layer. Start-up makes them in that
// order; shut-down frees them in the reverse order, so every session is
// closed before the page manager and the page manager is gone before the
// container registry.
#pragma once

namespace engine {

class IQvlLanguageServices;

// Starts the engine's units; calls are counted and only the first one starts.
void EngineStartup();
// The matching end; the last one shuts every unit down in reverse order.
void EngineShutdown();
// True between the first EngineStartup and the last EngineShutdown.
bool EngineStarted();

// The language layer's factories (not owned; null when none is installed).
// The language layer installs them once at its own start-up.
void SetLanguageServices(IQvlLanguageServices* Services);
IQvlLanguageServices* LanguageServices();

// Starts the engine for a scope (tests, the client layer's start-up).
class TQvlEngineScope {
 public:
  TQvlEngineScope() { EngineStartup(); }
  ~TQvlEngineScope() { EngineShutdown(); }
  TQvlEngineScope(const TQvlEngineScope&) = delete;
  TQvlEngineScope& operator=(const TQvlEngineScope&) = delete;
};

}  // namespace engine
