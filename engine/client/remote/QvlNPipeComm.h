// The remote session's transport: TQvlFormatter writes and reads the typed
// fields of one message in a memory stream, TQvlClientNamedPipe is the client
// end of a database server's pipe (a local message socket) that sends one
// whole message per request and takes one whole message per reply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "engine/storage/base/mkUtils.h"
#include "platform/os/SeqPacketSocket.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::AnsiString;
using platform::rtl::String;
using platform::rtl::StringView;

// Raised by every formatter read that finds too few bytes in the stream.
QVL_DECLARE_EXCEPTION(EQvlFormatter, platform::rtl::Exception);
// Raised by a send that the transport refused whole as too long: nothing of
// the message went out, so the connection is still in step.
QVL_DECLARE_EXCEPTION(EQvlPipeTooLong, platform::rtl::Exception);

inline constexpr char16_t kQvlFormatterEndOfStream[] = u"Formatter found end of stream";
inline constexpr char16_t kQvlPipeTimeout[] = u"Timeout while waiting for response";
inline constexpr char16_t kQvlPipeSendTooLong[] =
    u"Could not send the pipe message. Probably because it is too long.";

// Writes and reads message fields at the stream's position, little-endian.
// Texts on the wire are UTF-16; ANSI overloads convert with the default ANSI
// code page. Reads check every length against the bytes left before they
// copy or allocate anything.
class TQvlFormatter {
 public:
  // Binds Stream, which the formatter does not own.
  explicit TQvlFormatter(TmkMemoryStream& Stream) : FStream(Stream) {}
  TQvlFormatter(const TQvlFormatter&) = delete;
  TQvlFormatter& operator=(const TQvlFormatter&) = delete;

  void WriteBool(bool Value);
  void WriteByte(uint8_t Value);
  void WriteInt16(int16_t Value);
  void WriteWord(uint16_t Value);
  void WriteInt32(int32_t Value);
  void WriteInt64(int64_t Value);
  // Zero-terminated UTF-16: the code units and one zero unit; nil writes
  // only the zero unit.
  void WriteZTWideString(const char16_t* Value);
  void WriteZTWideString(StringView Value);
  void WriteZTWideString(const char* AnsiValue);
  void WritePChar(const char16_t* Value) { WriteZTWideString(Value); }
  // Int32 count of UTF-16 code units, then the units; nil writes count 0.
  void WriteLPWideString(const char16_t* Value);
  void WriteLPWideString(StringView Value);
  void WriteLPString(StringView Value) { WriteLPWideString(Value); }
  // Int32 count of bytes, then the bytes.
  void WriteLPAnsiString(std::string_view Value);
  // The bytes and one zero byte; nil writes only the zero.
  void WritePAnsiChar(const char* Value);
  // Int32 Len, then Len bytes.
  void WriteLPData(const void* Value, int32_t Len);
  // The bytes only.
  void WriteData(const void* Value, int32_t Size);

  bool ReadBool();
  uint8_t ReadByte();
  int16_t ReadInt16();
  uint16_t ReadWord();
  int32_t ReadInt32();
  int64_t ReadInt64();

  // The zero-terminated UTF-16 text at the position (a copy: the stream's
  // bytes need not be aligned); the position moves behind the terminator.
  String GetPWideChar();
  // The zero-terminated ANSI text at the position, as bytes.
  AnsiString GetPAnsiChar();
  // As GetPWideChar; copies at most MaxLen units and a zero into Value,
  // which holds MaxLen + 1 units.
  void ReadZTWideString(char16_t* Value, int32_t MaxLen);
  void ReadZTWideString(char* AnsiValue, int32_t MaxLen);
  String ReadZTWideString(int32_t MaxLen);
  // Int32 count, then min(count, MaxLen) units into Value and a zero behind
  // them (Value holds MaxLen + 1). Units beyond MaxLen are skipped, so the
  // next field is read in step.
  void ReadLPWideString(char16_t* Value, int32_t MaxLen);
  void ReadLPWideString(char* AnsiValue, int32_t MaxLen);
  String ReadLPWideString(int32_t MaxLen);
  // The same for a length-prefixed ANSI text.
  void ReadLPAnsiString(char* Value, int32_t MaxLen);
  // The whole length-prefixed text.
  String ReadWideString();
  AnsiString ReadAnsiString();
  // Int32 count, then min(count, MaxLen) bytes into Value (the rest
  // skipped); answers the number stored.
  int32_t ReadLPData(void* Value, int32_t MaxLen);
  // Size bytes into Value (nothing for Size <= 0); answers Size or 0.
  int32_t ReadData(void* Value, int32_t Size);
  // Moves the position forward; past the end raises.
  void Skip(int32_t Size);
  // An Int32 count of items of UnitSize bytes each that follow: raises
  // unless it is not negative and that many bytes are left.
  int32_t ReadCount(int32_t UnitSize);

 private:
  void Put(const void* Data, size_t Size);
  // Raises unless Size bytes are left.
  void Need(int64_t Size);
  void Take(void* Data, size_t Size);
  // Units of a zero-terminated UTF-16 text at the position, terminator
  // excluded; raises when no terminator is left in the stream.
  size_t ZTWideLength();

  TmkMemoryStream& FStream;
};

// Where pipes live and whom a client trusts.
struct TQvlPipeSettings {
  // The folder that holds one folder per server name.
  String PipeFolder;
  // The user the server must run as; unset: the owner of the server folder.
  std::optional<uid_t> ExpectedUid;
};

// $QVL_PIPE_FOLDER when absolute, else "/run/quorvel/pipes"; no fixed uid.
TQvlPipeSettings DefaultPipeSettings();
// True for a server name that names exactly one folder: not empty, no "/",
// "\", ".." or control characters.
bool IsValidPipeServerName(StringView ServerName);
// "<pipe folder>/<server>/<pipe name>" (UTF-8); "." is this machine's name.
// Empty for an invalid server name.
std::string QvlPipePath(StringView PipeFolder, StringView ServerName, StringView PipeName);

// The client end of a server's pipe. Every failure raises
// platform::rtl::Exception with the system's error text or one of the
// transport texts above.
class TQvlClientNamedPipe {
 public:
  static constexpr int32_t kDefaultReadTimeOut = 30000;

  TQvlClientNamedPipe(StringView ServerName, StringView PipeName,
                      TQvlPipeSettings Settings = DefaultPipeSettings());
  TQvlClientNamedPipe(const TQvlClientNamedPipe&) = delete;
  TQvlClientNamedPipe& operator=(const TQvlClientNamedPipe&) = delete;
  ~TQvlClientNamedPipe() { Disconnect(); }

  // Opens the existing pipe. Refused before connecting: an invalid server
  // name, a server folder that is not a plain folder or that anyone but its
  // owner may write, a pipe folder that others may write. Refused after
  // connecting (closed, nothing sent): a server of another user than the
  // expected one.
  void Connect();
  void Disconnect() noexcept { FPipeHandle.Close(); }
  bool IsConnected() const { return FPipeHandle.IsOpen(); }
  // True while connected to a server whose user was checked.
  bool PeerChecked() const { return FPeerChecked && FPipeHandle.IsOpen(); }

  // Sends the Size bytes as one message; EQvlPipeTooLong when the
  // transport refuses a message that long.
  void SendBuffer(const void* Data, int32_t Size);
  // Waits up to the read time-out for one reply and stores at most Size
  // bytes of it; answers the reply's full length (a longer reply is
  // discarded beyond Size, never left in the pipe; 0: the server closed).
  int32_t ReceiveBuffer(void* Data, int32_t Size);
  // Discards replies that already arrived (after a reply out of step).
  void DiscardPending() noexcept;

  const std::string& PipeName() const { return FPipeName; }
  int32_t ReadTimeOut() const { return FReadTimeOut; }
  // Milliseconds; negative values count as 0.
  void SetReadTimeOut(int32_t Value) { FReadTimeOut = Value < 0 ? 0 : Value; }

 private:
  // Returns the uid the server must have; raises when the folders are unsafe.
  uid_t CheckFolders() const;

  String FServerName;
  TQvlPipeSettings FSettings;
  std::string FPipeName;  // the full socket path, empty for an invalid name
  platform::os::TSeqPacketSocket FPipeHandle;
  int32_t FReadTimeOut = kDefaultReadTimeOut;
  bool FPeerChecked = false;
};

}  // namespace engine
