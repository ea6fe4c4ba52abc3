// The frame of the table-handle functions: a handle's cursor for a local
// handle, the remote session's request for a remote one, else -101; the
// guarded form records engine exceptions as last error.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/access/QvlCursor.h"

namespace engine {

// The table frame for a function that answers a value (a position), not a
// result code, so that a negative value records nothing: Local(cursor),
// Remote(session) or -101.
template <typename TResult, typename TLocal, typename TRemote>
TResult OnCursorValue(int32_t TableHdl, TLocal&& Local, TRemote&& Remote) {
  return DispatchTableHdl<TResult>(TableHdl, std::forward<TLocal>(Local), std::forward<TRemote>(Remote),
                                   TQvlResultKind::Value);
}

// The table frame with the remote form: Local(cursor) for a local handle;
// Remote(session) for a remote handle, which sends the request of the same
// name; else -101.
template <typename TResult, typename TLocal, typename TRemote>
TResult OnCursor(int32_t TableHdl, TLocal&& Local, TRemote&& Remote) {
  return DispatchTableHdl<TResult>(TableHdl, std::forward<TLocal>(Local), std::forward<TRemote>(Remote));
}

// The table frame: as above, but a remote handle gets its session's "not
// supported" (the function has no request).
template <typename TResult, typename TLocal>
TResult OnCursor(int32_t TableHdl, TLocal&& Local) {
  return OnCursor<TResult>(TableHdl, std::forward<TLocal>(Local),
                           [](TQvlRemoteSession& Session) -> TResult { return Session.NotYetImplemented(); });
}

template <typename TResult, typename TLocal, typename TRemote>
TResult OnCursorGuarded(int32_t TableHdl, TResult EngineResult, TLocal&& Local, TRemote&& Remote) {
  return OnCursor<TResult>(
      TableHdl,
      [&](TQvlCursor& Cursor) -> TResult {
        return GuardedCall<TResult>(Cursor.Accessor().Services(), EngineResult, [&] { return Local(Cursor); });
      },
      std::forward<TRemote>(Remote));
}

// The same with an engine exception recorded as the session's last error
// and answered with EngineResult.
template <typename TResult, typename TLocal>
TResult OnCursorGuarded(int32_t TableHdl, TResult EngineResult, TLocal&& Local) {
  return OnCursor<TResult>(TableHdl, [&](TQvlCursor& Cursor) -> TResult {
    return GuardedCall<TResult>(Cursor.Accessor().Services(), EngineResult, [&] { return Local(Cursor); });
  });
}

}  // namespace engine
