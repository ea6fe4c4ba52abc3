// Message formatter and client pipe of the remote session.
#include "engine/client/remote/QvlNPipeComm.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/OsError.h"
#include "platform/os/UserEnvironment.h"

namespace engine {

using platform::rtl::Exception;

// The wire is little-endian; values are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------------------
// TQvlFormatter

void TQvlFormatter::Put(const void* Data, size_t Size) {
  // A size of 0 never reaches the stream, so an empty view whose data pointer is null can be
  // passed here.
  if (Size > 0) FStream.WriteBuffer(Data, static_cast<int32_t>(Size));
}

void TQvlFormatter::Need(int64_t Size) {
  // The bytes left are measured from the current position: in a stream of 10 bytes at position 7,
  // a need of 3 passes and a need of 4 raises.
  const int64_t left = FStream.GetSize() - FStream.GetPosition();
  if (Size < 0 || left < Size) throw EQvlFormatter(kQvlFormatterEndOfStream);
}

void TQvlFormatter::Take(void* Data, size_t Size) {
  // The check comes before the copy, so a short stream raises with Data untouched and the position
  // unmoved. With Size 0 Data is not used and may be null.
  Need(static_cast<int64_t>(Size));
  if (Size > 0) FStream.Read(Data, static_cast<int32_t>(Size));
}

void TQvlFormatter::WriteBool(bool Value) { WriteByte(Value ? 1 : 0); }
void TQvlFormatter::WriteByte(uint8_t Value) { Put(&Value, 1); }
// The value's bytes go out in memory order, so 0x0102 is written as 02 01; the endianness
// assertion at the top is what makes this the wire order.
void TQvlFormatter::WriteInt16(int16_t Value) { Put(&Value, 2); }
void TQvlFormatter::WriteWord(uint16_t Value) { Put(&Value, 2); }
void TQvlFormatter::WriteInt32(int32_t Value) { Put(&Value, 4); }
void TQvlFormatter::WriteInt64(int64_t Value) { Put(&Value, 8); }

void TQvlFormatter::WriteZTWideString(const char16_t* Value) {
  // A null pointer becomes an empty view first, because building a view from a null character
  // pointer is undefined.
  WriteZTWideString(Value ? StringView(Value) : StringView());
}

// A zero unit inside Value is written unchanged, and GetPWideChar would end the text there. Texts
// that may contain zeros need the length-prefixed form.
void TQvlFormatter::WriteZTWideString(StringView Value) {
  Put(Value.data(), Value.size() * 2);
  WriteWord(0);
}

void TQvlFormatter::WriteZTWideString(const char* AnsiValue) {
  // The converted text is kept in a named variable because the view passed on refers to its
  // characters.
  const String text = AnsiValue ? platform::rtl::AnsiToString(AnsiValue) : String();
  WriteZTWideString(StringView(text));
}

void TQvlFormatter::WriteLPWideString(const char16_t* Value) {
  WriteLPWideString(Value ? StringView(Value) : StringView());
}

void TQvlFormatter::WriteLPWideString(StringView Value) {
  // The prefix counts units, not bytes: "abc" writes the count 3 followed by 6 bytes, 10 bytes in
  // all.
  WriteInt32(static_cast<int32_t>(Value.size()));
  Put(Value.data(), Value.size() * 2);
}

void TQvlFormatter::WriteLPAnsiString(std::string_view Value) {
  WriteInt32(static_cast<int32_t>(Value.size()));
  Put(Value.data(), Value.size());
}

void TQvlFormatter::WritePAnsiChar(const char* Value) {
  if (Value) Put(Value, std::strlen(Value));
  WriteByte(0);
}

void TQvlFormatter::WriteLPData(const void* Value, int32_t Len) {
  WriteInt32(Len);
  if (Len > 0) Put(Value, static_cast<size_t>(Len));
}

// No length goes on the wire, so the reader must already know Size and pass the same value to
// ReadData.
void TQvlFormatter::WriteData(const void* Value, int32_t Size) {
  if (Size > 0) Put(Value, static_cast<size_t>(Size));
}

bool TQvlFormatter::ReadBool() { return ReadByte() != 0; }

uint8_t TQvlFormatter::ReadByte() {
  uint8_t value = 0;
  Take(&value, 1);
  return value;
}

int16_t TQvlFormatter::ReadInt16() {
  int16_t value = 0;
  Take(&value, 2);
  return value;
}

uint16_t TQvlFormatter::ReadWord() {
  uint16_t value = 0;
  Take(&value, 2);
  return value;
}

int32_t TQvlFormatter::ReadInt32() {
  int32_t value = 0;
  Take(&value, 4);
  return value;
}

int64_t TQvlFormatter::ReadInt64() {
  int64_t value = 0;
  Take(&value, 8);
  return value;
}

// Measures only and leaves the position where it is; GetPWideChar relies on this to copy from the
// start of the text afterwards.
size_t TQvlFormatter::ZTWideLength() {
  const int64_t position = FStream.GetPosition();
  const int64_t size = FStream.GetSize();
  const uint8_t* memory = FStream.Memory();
  if (position < 0 || memory == nullptr) throw EQvlFormatter(kQvlFormatterEndOfStream);
  // The scan moves in whole units, so two zero bytes that belong to different units do not end the
  // text. The bytes 61 00 00 01 00 00 are the units 0x0061 and 0x0100 and a terminator, giving a
  // length of 2. A single odd byte at the end is never examined as a unit.
  for (int64_t at = position; at + 1 < size; at += 2)
    if (memory[at] == 0 && memory[at + 1] == 0) return static_cast<size_t>((at - position) / 2);
  throw EQvlFormatter(kQvlFormatterEndOfStream);
}

String TQvlFormatter::GetPWideChar() {
  String text(ZTWideLength(), u'\0');
  Take(text.data(), text.size() * 2);
  // The terminator is not part of the measured length and has to be stepped over, or the next
  // field would start on it.
  Skip(2);
  return text;
}

AnsiString TQvlFormatter::GetPAnsiChar() {
  const int64_t position = FStream.GetPosition();
  const int64_t size = FStream.GetSize();
  const uint8_t* memory = FStream.Memory();
  if (position < 0 || memory == nullptr || position >= size)
    throw EQvlFormatter(kQvlFormatterEndOfStream);
  // The check above guarantees that position is below size, so the unsigned search length is at
  // least 1 and cannot wrap.
  const void* zero = std::memchr(memory + position, 0, static_cast<size_t>(size - position));
  if (zero == nullptr) throw EQvlFormatter(kQvlFormatterEndOfStream);
  const auto length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (memory + position));
  AnsiString text(length, '\0');
  Take(text.data(), length);
  Skip(1);
  return text;
}

void TQvlFormatter::ReadZTWideString(char16_t* Value, int32_t MaxLen) {
  // The text is consumed before Value is tested, so a null Value skips the field and the next read
  // stays in step.
  const String text = GetPWideChar();
  const size_t n = std::min(text.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  if (Value == nullptr) return;
  std::copy_n(text.data(), n, Value);
  Value[n] = 0;
}

void TQvlFormatter::ReadZTWideString(char* AnsiValue, int32_t MaxLen) {
  const AnsiString text = platform::rtl::StringToAnsi(GetPWideChar());
  // MaxLen limits the converted bytes here, not the UTF-16 units read from the stream.
  const size_t n = std::min(text.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  if (AnsiValue == nullptr) return;
  std::copy_n(text.data(), n, AnsiValue);
  AnsiValue[n] = 0;
}

String TQvlFormatter::ReadZTWideString(int32_t MaxLen) {
  String text = GetPWideChar();
  if (text.size() > static_cast<size_t>(std::max(MaxLen, 0)))
    text.resize(static_cast<size_t>(std::max(MaxLen, 0)));
  return text;
}

int32_t TQvlFormatter::ReadCount(int32_t UnitSize) {
  const int32_t count = ReadInt32();
  if (count < 0) throw EQvlFormatter(kQvlFormatterEndOfStream);
  // The product is formed in 64 bits: a count of 1,500,000,000 with units of 2 bytes needs
  // 3,000,000,000, which an int32_t cannot hold. Callers allocate only after this check, so a
  // false count cannot cause a huge allocation.
  Need(int64_t{count} * UnitSize);
  return count;
}

void TQvlFormatter::ReadLPWideString(char16_t* Value, int32_t MaxLen) {
  const int32_t count = ReadCount(2);
  // With count 10 and MaxLen 4, n is 4: 8 bytes are copied, the zero goes to Value[4] and the last
  // 12 bytes are skipped. A null Value makes n 0, so the whole text is skipped.
  const int32_t n = Value ? std::min(count, std::max(MaxLen, 0)) : 0;
  Take(Value, static_cast<size_t>(n) * 2);
  if (Value) Value[n] = 0;
  Skip((count - n) * 2);
}

void TQvlFormatter::ReadLPWideString(char* AnsiValue, int32_t MaxLen) {
  const String text = ReadLPWideString(MaxLen);
  if (AnsiValue == nullptr) return;
  const AnsiString bytes = platform::rtl::StringToAnsi(text);
  // The limit is applied a second time because converting at most MaxLen units can give more than
  // MaxLen bytes in a multi-byte code page.
  const size_t n = std::min(bytes.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  std::copy_n(bytes.data(), n, AnsiValue);
  AnsiValue[n] = 0;
}

String TQvlFormatter::ReadLPWideString(int32_t MaxLen) {
  const int32_t count = ReadCount(2);
  const int32_t n = std::min(count, std::max(MaxLen, 0));
  String text(static_cast<size_t>(n), u'\0');
  Take(text.data(), static_cast<size_t>(n) * 2);
  Skip((count - n) * 2);
  return text;
}

void TQvlFormatter::ReadLPAnsiString(char* Value, int32_t MaxLen) {
  const int32_t count = ReadCount(1);
  const int32_t n = Value ? std::min(count, std::max(MaxLen, 0)) : 0;
  Take(Value, static_cast<size_t>(n));
  if (Value) Value[n] = 0;
  Skip(count - n);
}

String TQvlFormatter::ReadWideString() {
  const int32_t count = ReadCount(2);
  String text(static_cast<size_t>(count), u'\0');
  Take(text.data(), static_cast<size_t>(count) * 2);
  return text;
}

AnsiString TQvlFormatter::ReadAnsiString() {
  const int32_t count = ReadCount(1);
  AnsiString text(static_cast<size_t>(count), '\0');
  Take(text.data(), static_cast<size_t>(count));
  return text;
}

// Unlike the text reads, this stores no terminator, so Value needs room for MaxLen bytes only. The
// answer is the number stored, which does not reveal that a longer block was cut.
int32_t TQvlFormatter::ReadLPData(void* Value, int32_t MaxLen) {
  const int32_t count = ReadCount(1);
  const int32_t n = Value ? std::min(count, std::max(MaxLen, 0)) : 0;
  Take(Value, static_cast<size_t>(n));
  Skip(count - n);
  return n;
}

int32_t TQvlFormatter::ReadData(void* Value, int32_t Size) {
  if (Size <= 0) return 0;
  Take(Value, static_cast<size_t>(Size));
  return Size;
}

void TQvlFormatter::Skip(int32_t Size) {
  if (Size <= 0) return;
  // Checked before the seek, so a skip past the end raises and leaves the position unchanged.
  Need(Size);
  FStream.Seek(Size, platform::rtl::TSeekOrigin::soCurrent);
}

// ---------------------------------------------------------------------------
// Pipe names and settings

TQvlPipeSettings DefaultPipeSettings() {
  TQvlPipeSettings settings;
  const char* folder = std::getenv("QVL_PIPE_FOLDER");
  // A relative path or an empty value falls back to the built-in folder; for an empty value the
  // first character is the terminator, not a slash.
  settings.PipeFolder = (folder && folder[0] == '/') ? platform::rtl::Utf8ToString(folder)
                                                     : String(u"/run/quorvel/pipes");
  return settings;
}

bool IsValidPipeServerName(StringView ServerName) {
  // Two dots in a row are refused anywhere in the name, so "srv.1" passes and "srv..1" does not.
  if (ServerName.empty() || ServerName.find(u"..") != StringView::npos) return false;
  return std::none_of(ServerName.begin(), ServerName.end(), [](char16_t c) {
    return c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
  });
}

std::string QvlPipePath(StringView PipeFolder, StringView ServerName, StringView PipeName) {
  String server(ServerName);
  // The dot is replaced before validation, so the host name has to pass the same rules as a name
  // given by the caller. The pipe name is held to them too, and an empty pipe folder also gives an
  // empty path.
  if (server == u".") server = platform::os::HostName();
  if (!IsValidPipeServerName(server) || !IsValidPipeServerName(PipeName) || PipeFolder.empty())
    return {};
  String path(PipeFolder);
  if (path.back() != u'/') path += u'/';
  path += server;
  path += u'/';
  path += PipeName;
  return platform::rtl::StringToUtf8(path);
}

// ---------------------------------------------------------------------------
// TQvlClientNamedPipe

namespace {

[[noreturn]] void RaiseOSError(int Errno) {
  // An errno value is mapped to a system error code first; RaiseWindowsError takes a code that is
  // already of that kind.
  throw Exception(platform::os::SysErrorMessage(platform::os::MapErrno(Errno)));
}

[[noreturn]] void RaiseWindowsError(uint32_t Code) {
  throw Exception(platform::os::SysErrorMessage(Code));
}

// The folder's status without following a link; raises when it is missing.
struct stat FolderStatus(const std::string& Path) {
  // Because links are not followed, a symbolic link to a folder reports itself as a link and fails
  // the S_ISDIR tests in CheckFolders.
  struct stat status {};
  if (::lstat(Path.c_str(), &status) != 0) RaiseOSError(errno);
  return status;
}

// Tests the write bits of group and others: mode 0755 passes, while 0775 is refused because of its
// group bit.
bool WritableByOthers(const struct stat& Status) { return (Status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

// Only computes the path and opens nothing. FPipeName is built from FSettings, so FSettings must
// stay declared before it in the class, since members are initialized in declaration order.
TQvlClientNamedPipe::TQvlClientNamedPipe(StringView ServerName, StringView PipeName,
                                         TQvlPipeSettings Settings)
    : FServerName(ServerName),
      FSettings(std::move(Settings)),
      FPipeName(QvlPipePath(FSettings.PipeFolder, ServerName, PipeName)) {}

// Needs a non-empty FPipeName, which Connect tests first.
uid_t TQvlClientNamedPipe::CheckFolders() const {
  const std::string serverFolder = FPipeName.substr(0, FPipeName.rfind('/'));
  // For "/run/quorvel/pipes/srv/main" the two cuts give "/run/quorvel/pipes/srv" and
  // "/run/quorvel/pipes". A pipe folder of "/" leaves an empty string here, which is read as the
  // root below.
  const std::string pipeFolder = serverFolder.substr(0, serverFolder.rfind('/'));
  // Whoever may write the pipe folder could put another server's folder in
  // place; whoever may write the server folder could put another socket.
  const struct stat parent = FolderStatus(pipeFolder.empty() ? "/" : pipeFolder);
  if (!S_ISDIR(parent.st_mode) || WritableByOthers(parent))
    RaiseWindowsError(platform::os::kErrorAccessDenied);
  const struct stat folder = FolderStatus(serverFolder);
  if (!S_ISDIR(folder.st_mode) || WritableByOthers(folder))
    RaiseWindowsError(platform::os::kErrorAccessDenied);
  // A configured uid takes precedence; otherwise the owner of the server folder is the user the
  // server must run as.
  return FSettings.ExpectedUid.value_or(folder.st_uid);
}

void TQvlClientNamedPipe::Connect() {
  Disconnect();
  // Cleared before anything can raise, so a failed reconnect does not keep the result of an
  // earlier connection.
  FPeerChecked = false;
  if (FPipeName.empty()) RaiseWindowsError(platform::os::kErrorInvalidName);
  const uid_t expected = CheckFolders();
  if (const int err = FPipeHandle.Connect(FPipeName); err != 0) RaiseOSError(err);
  uid_t peer = 0;
  // A peer whose uid cannot be determined is treated like a wrong one. The pipe is closed before
  // raising, so the caller is not left with an open connection to it.
  if (!FPipeHandle.PeerUid(peer) || peer != expected) {
    Disconnect();
    RaiseWindowsError(platform::os::kErrorAccessDenied);
  }
  FPeerChecked = true;
}

void TQvlClientNamedPipe::SendBuffer(const void* Data, int32_t Size) {
  if (!FPipeHandle.IsOpen()) RaiseWindowsError(platform::os::kErrorInvalidHandle);
  const int64_t sent = FPipeHandle.Send(Data, static_cast<size_t>(std::max(Size, 0)));
  // Send reports failures as negative errno values. This one has its own exception type so that
  // callers can tell that the connection is still usable; a partial send below raises the same
  // text as a plain Exception.
  if (sent == -EMSGSIZE) throw EQvlPipeTooLong(kQvlPipeSendTooLong);
  if (sent >= 0 && sent < Size) throw Exception(kQvlPipeSendTooLong);
  if (sent < 0) RaiseOSError(static_cast<int>(-sent));
}

int32_t TQvlClientNamedPipe::ReceiveBuffer(void* Data, int32_t Size) {
  if (!FPipeHandle.IsOpen()) RaiseWindowsError(platform::os::kErrorInvalidHandle);
  const int ready = FPipeHandle.WaitReadable(FReadTimeOut);
  // A time-out leaves the pipe open, so the late reply can still arrive and be taken for the
  // answer to the next request unless DiscardPending removes it.
  if (ready == 0) throw Exception(kQvlPipeTimeout);
  if (ready < 0) RaiseOSError(-ready);
  const int64_t received = FPipeHandle.Receive(Data, static_cast<size_t>(std::max(Size, 0)));
  if (received < 0) RaiseOSError(static_cast<int>(-received));
  return static_cast<int32_t>(std::min<int64_t>(received, INT32_MAX));
}

void TQvlClientNamedPipe::DiscardPending() noexcept {
  if (!FPipeHandle.IsOpen()) return;
  uint8_t byte = 0;
  // One byte of buffer is enough because each receive takes a whole message and drops what does
  // not fit. The loop ends at the first result of 0 or below, and errors are not reported.
  while (FPipeHandle.Receive(&byte, 1, true) > 0) {
  }
}

}  // namespace engine
