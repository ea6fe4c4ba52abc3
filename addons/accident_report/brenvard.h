// The host's entry into the accident-report add-on: the parameter record the
// host passes and the export Show, the one symbol of libbrenvard.so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvard {

#pragma pack(push, 1)
// The host's parameter record: 28 bytes, no padding of the compiler's.
struct THostRecord {
  uint32_t WindowId;     // the host's main window; 0 or unknown: the active window
  uint8_t Reserved;      // not read
  uint8_t Padding[3];
  uint64_t ParamText;    // address of the zero-terminated UTF-16 parameter lines
  uint8_t Unread[12];
};
#pragma pack(pop)

static_assert(sizeof(THostRecord) == 28);
static_assert(offsetof(THostRecord, WindowId) == 0);
static_assert(offsetof(THostRecord, Reserved) == 4);
static_assert(offsetof(THostRecord, ParamText) == 8);
static_assert(offsetof(THostRecord, Unread) == 16);

// Everything Show does; exceptions stop here and appear in an error box
// owned by the host window.
void ShowAddOn(const THostRecord* aRecord) noexcept;

}  // namespace brenvard

extern "C" __attribute__((visibility("default"))) void Show(const brenvard::THostRecord* aRecord) noexcept;
