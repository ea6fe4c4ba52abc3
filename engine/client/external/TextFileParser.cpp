// Delimited text lines: a byte scanner over a 64 KB buffer and a buffered
// line writer.
#include "engine/client/external/TextFileParser.h"

#include <algorithm>
#include <cstring>

#include "platform/os/FileStream.h"

namespace engine {

namespace {

// Splits a delimited file into lines of decoded fields, or writes such lines, depending on the
// mode given to the constructor. For reading, Fill loads the buffer, Peek and ReadField take bytes
// from it at FPos, and ReadOneLine trims and decodes each field; separators, quotes and line ends
// are matched on the raw bytes before decoding. For writing, AppendField encodes into FOut, which
// goes to the file once it is large enough or at Close.
constexpr char kCR = '\r';
constexpr char kLF = '\n';

// Field bytes without leading and trailing blanks and control characters
// (bytes below 33 stand for themselves in every character set).
std::string_view TrimBytes(std::string_view s) {
  // The bytes are compared as unsigned: as signed char, a byte of 128 or more would be negative
  // and be cut off like a blank.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

TTextFileParser::TTextFileParser(uint16_t Mode) : FMode(Mode) {}

TTextFileParser::~TTextFileParser() {
  // An exception leaving a destructor would end the program, so a failed last write is swallowed
  // here; call Close directly to learn of it.
  try {
    Close();
  } catch (...) {
  }
}

void TTextFileParser::SetSeparator(char Value) {
  if (Value == 0) throw ETextFileParser(u"Null-character is not allowed as a separator");
  FSeparator = Value;
}

void TTextFileParser::SetCharSet(TQvlCharSet Value) {
  FCharSet = Value;
  FCodec = TCharSetCodec(Value);
}

void TTextFileParser::Open() {
  Close();
  if (FMode == platform::os::fmCreate) {
    FFile = std::make_unique<TmkBufferedFileStream>(FFileName, platform::os::fmCreate, 64);
    FWritten = 0;
    FOut.clear();
    // A flush comes only after a whole line, so FOut can outgrow kBufferSize by that line; the
    // double size leaves room for it.
    FOut.reserve(kBufferSize * 2);
    return;
  }
  FFile = std::make_unique<TmkBufferedFileStream>(
      FFileName, platform::os::fmOpenRead | platform::os::fmShareDenyWrite, 64);
  FFileSize = std::max<int64_t>(FFile->Handle().Size(), 0);
  FBuffer.resize(kBufferSize);
  Rewind();
}

void TTextFileParser::Close() {
  if (!FFile) return;
  // Lines that have not yet filled the buffer exist only in FOut and must be written before the
  // file goes.
  if (FMode == platform::os::fmCreate) FlushOutput();
  FFile.reset();
}

void TTextFileParser::FlushOutput() {
  if (FOut.empty()) return;
  FFile->WriteBuffer(FOut.data(), static_cast<int32_t>(FOut.size()));
  // Moving the count from FOut to FWritten leaves their sum, the position reported while writing,
  // unchanged by a flush.
  FWritten += static_cast<int64_t>(FOut.size());
  FOut.clear();
}

void TTextFileParser::Rewind() {
  FFile->Seek(0, platform::rtl::TSeekOrigin::soBeginning);
  FBufferStart = 0;
  // FEnd must be 0 before Fill, which adds it to FBufferStart; an old value of 5000 would shift
  // every reported position by 5000.
  FPos = FEnd = 0;
  Fill();
  // The byte order mark is skipped so that it does not become part of the first field.
  if (FCharSet == tcsUtf8 && FEnd >= 3 && std::memcmp(FBuffer.data(), "\xEF\xBB\xBF", 3) == 0)
    FPos = 3;
}

bool TTextFileParser::Fill() {
  // The old buffer's length moves the start on: after a first buffer of 100 bytes it is 100.
  // Unread bytes would be lost, so Fill is called only when FPos has reached FEnd.
  FBufferStart += FEnd;
  FPos = FEnd = 0;
  const int32_t n = FFile->Read(FBuffer.data(), kBufferSize);
  if (n <= 0) return false;
  FEnd = n;
  return true;
}

int TTextFileParser::Peek() {
  if (FPos == FEnd && !Fill()) return -1;
  // The cast keeps byte 255 apart from -1, which means the end of the file.
  return static_cast<unsigned char>(FBuffer[static_cast<size_t>(FPos)]);
}

int64_t TTextFileParser::GetFilePos() const {
  if (FMode == platform::os::fmCreate) return FWritten + static_cast<int64_t>(FOut.size());
  return FBufferStart + FPos;
}

int64_t TTextFileParser::GetFileSize() const {
  if (FMode == platform::os::fmCreate) return FWritten + static_cast<int64_t>(FOut.size());
  return FFileSize;
}

int TTextFileParser::ReadOneLine(std::vector<String>& List) {
  if (!FFile || Peek() < 0) {
    List.clear();
    return FError = kEndOfFile;
  }
  // The list's strings are overwritten in place, so that their buffers
  // serve line after line.
  size_t count = 0;
  try {
    for (;; ++count) {
      ReadField(FField);
      // Zero bytes become blanks before trimming, so at a field's ends they disappear and inside
      // it they stay as blanks.
      std::replace(FField.begin(), FField.end(), '\0', ' ');
      if (count == List.size()) List.emplace_back();
      FCodec.Decode(TrimBytes(FField), List[count]);
      const int c = Peek();
      // A separator always promises another field, so with ';' the line "a;b;" gives three, the
      // last one empty.
      if (c == static_cast<unsigned char>(FSeparator)) {
        ++FPos;
        continue;
      }
      // The line end, and any blank lines after it.
      for (int d = Peek(); d == kCR || d == kLF; d = Peek()) ++FPos;
      ++count;
      break;
    }
    FError = kLineRead;
  } catch (const std::exception&) {
    FError = kLineFailed;
  }
  // Cuts off strings left from a longer line before; after a failure only the fields finished
  // before it remain.
  List.resize(std::min(count, List.size()));
  return FError;
}

void TTextFileParser::ReadField(std::string& Bytes) {
  Bytes.clear();
  // A quote opens a quoted field only as its very first byte; in ab"c, or after a blank, it is
  // ordinary text.
  if (FQuote != 0 && Peek() == static_cast<unsigned char>(FQuote)) {
    ++FPos;
    ReadQuotedRest(Bytes);
    SkipToFieldEnd();
    return;
  }
  const char sep = FSeparator;
  for (;;) {
    if (FPos == FEnd && !Fill()) return;
    const char* p = FBuffer.data() + FPos;
    const char* e = FBuffer.data() + FEnd;
    const char* q = p;
    while (q < e && *q != sep && *q != kCR && *q != kLF) ++q;
    Bytes.append(p, q);
    FPos += static_cast<int32_t>(q - p);
    // The separator or line end stays unread for ReadOneLine to judge. A run that reaches the
    // buffer's end goes on in the next buffer instead.
    if (q < e) return;
  }
}

// After an opening quote: up to the closing one, a doubled quote giving one
// quote character; the field may span lines and buffers.
void TTextFileParser::ReadQuotedRest(std::string& Bytes) {
  for (;;) {
    // A file that ends before the closing quote ends the field without an error.
    if (FPos == FEnd && !Fill()) return;
    const char* p = FBuffer.data() + FPos;
    const size_t n = static_cast<size_t>(FEnd - FPos);
    const auto* q = static_cast<const char*>(std::memchr(p, FQuote, n));
    if (q == nullptr) {
      Bytes.append(p, n);
      FPos = FEnd;
      continue;
    }
    Bytes.append(p, q);
    FPos += static_cast<int32_t>(q - p) + 1;
    // Peek refills the buffer when needed, so a doubled quote split between two buffers is still
    // recognised. After the opening quote, a""b" gives a"b.
    if (Peek() != static_cast<unsigned char>(FQuote)) return;
    Bytes.push_back(FQuote);
    ++FPos;
  }
}

// Whatever follows a closing quote up to the separator or the line end.
void TTextFileParser::SkipToFieldEnd() {
  // From "ab"xy; the field is ab: xy is passed over, and the separator is left for ReadOneLine.
  for (int c = Peek(); c >= 0; c = Peek()) {
    if (c == static_cast<unsigned char>(FSeparator) || c == kCR || c == kLF) return;
    ++FPos;
  }
}

void TTextFileParser::AppendField(StringView Text, std::string& Line) const {
  // An empty text writes nothing, not even a pair of quotes.
  if (Text.empty()) return;
  if (FQuote == 0) {
    const size_t start = Line.size();
    FCodec.EncodeAppend(Text, Line);
    // The check runs on the encoded bytes, because those are what ReadField compares, and starts
    // where this field starts, since earlier separators in Line are genuine.
    for (size_t i = start; i < Line.size(); ++i) {
      const char c = Line[i];
      if (c == FSeparator || c == kCR || c == kLF)
        throw ETable(u"A field holding the separator or a line break needs a quote character", 0);
    }
    return;
  }
  Line.push_back(FQuote);
  const size_t start = Line.size();
  FCodec.EncodeAppend(Text, Line);
  // The copy is made only when the text holds a quote: a"b is written as "a""b", which
  // ReadQuotedRest turns back.
  if (std::memchr(Line.data() + start, FQuote, Line.size() - start) != nullptr) {
    std::string doubled;
    for (size_t i = start; i < Line.size(); ++i) {
      doubled.push_back(Line[i]);
      if (Line[i] == FQuote) doubled.push_back(FQuote);
    }
    Line.resize(start);
    Line += doubled;
  }
  Line.push_back(FQuote);
}

void TTextFileParser::WriteOneLine(const std::vector<String>& List) {
  if (!FFile || FMode != platform::os::fmCreate)
    throw ETable(u"Cannot post in non-writing mode", 0);
  const size_t lineStart = FOut.size();
  try {
    for (size_t i = 0; i < List.size(); ++i) {
      if (i > 0) FOut.push_back(FSeparator);
      AppendField(List[i], FOut);
    }
  } catch (...) {
    // Removes the half-built line, so that a refused field leaves only whole lines in the output.
    FOut.resize(lineStart);
    throw;
  }
  FOut.push_back(kCR);
  FOut.push_back(kLF);
  // Flushing only between lines keeps lineStart valid for the rollback above.
  if (FOut.size() >= static_cast<size_t>(kBufferSize)) FlushOutput();
}

}  // namespace engine
