// XML data packet writer. The layout is fixed byte for byte; values and the
// comment are escaped so that the packet stays well-formed whatever the
// texts hold.
#include "engine/client/external/XmlTable.h"

#include <libxml/tree.h>

#include <set>

#include "engine/storage/base/QvlTextUtils.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

constexpr size_t kFlushSize = 64 * 1024;
constexpr char16_t kRowStateName[] = u"RowState";

// The fieldtype attribute text of an engine column type.
String FieldTypeText(int16_t ColumnType, int32_t Width) {
  switch (ColumnType) {
    case 1:
    case 18: return u"string\" WIDTH=\"" + platform::rtl::IntToStr(Width);
    case 2:
    case 4: return u"i2";
    case 3: return u"r8";
    case 5: return u"boolean";
    case 6: return u"date";
    case 7:
    case 19: return u"bin.hex\" SUBTYPE=\"Text";
    case 8: return u"string\" WIDTH=\"40";
    case 9:
    case 10:
    case 16: return u"i4";
    case 11: return u"bin.hex\" SUBTYPE=\"Binary";
    case 13: return u"time";
    case 17: return u"dateTime";
    case 20: return u"i8";
    default: return String();
  }
}

// Characters Index (1-based) to Index + Count - 1, cut to what S holds.
String CopyChars(const String& S, size_t Index, size_t Count) {
  if (Index < 1 || Index > S.size()) return String();
  return S.substr(Index - 1, Count);
}

// The value text of a field text (dates arrive as dd.mm.yyyy).
String ValueText(int16_t ColumnType, const String& Text) {
  switch (ColumnType) {
    case 1:
    case 7:
    case 8:
    case 18:
    case 19:
    case 2:
    case 4:
    case 9:
    case 16:
    case 20: return Text;
    case 3: {
      String s = Text;
      const size_t comma = s.find(u',');
      if (comma != String::npos) s[comma] = u'.';
      return s;
    }
    case 5: return (!Text.empty() && Text[0] == u'T') ? u"TRUE" : u"FALSE";
    case 6:
      if (Text.empty()) return String();
      return CopyChars(Text, 7, 4) + CopyChars(Text, 4, 2) + CopyChars(Text, 1, 2);
    case 13:
      if (Text.empty()) return String();
      return Text + u":00000";
    case 17:
      if (Text.empty()) return String();
      return CopyChars(Text, 7, 4) + CopyChars(Text, 4, 2) + CopyChars(Text, 1, 2) + u"T" + CopyChars(Text, 12, 8) +
             CopyChars(Text, 21, 3);
    default: return String();
  }
}

// Text as an attribute value: markup characters and the line characters as
// references; other control characters cannot appear in XML 1.0 at all.
String EscapeAttribute(const String& Text, const String& ColumnName) {
  String out;
  out.reserve(Text.size());
  for (const char16_t c : Text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\t': out += u"&#9;"; break;
      case u'\n': out += u"&#10;"; break;
      case u'\r': out += u"&#13;"; break;
      default:
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
          throw ETable::CreateFmt(u"The value of column %s holds a character XML cannot carry",
                                  {ColumnName}, 0);
        out.push_back(c);
    }
  }
  return out;
}

// The comment's text: entities as the HTML encoder gives them, control
// characters as character references and no "--", which would end the
// comment early.
String CommentText(const String& Comment) {
  String s = Comment;
  EncodeHtmlEntities(s, String());
  String out;
  out.reserve(s.size());
  for (const char16_t c : s) {
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') {
      out += u"&#" + platform::rtl::IntToStr(c) + u";";
      continue;
    }
    if (c == u'-' && !out.empty() && out.back() == u'-') out.push_back(u' ');
    out.push_back(c);
  }
  return out;
}

}  // namespace

TXmlTable::~TXmlTable() {
  try {
    Close();
  } catch (...) {
  }
}

void TXmlTable::CheckColumnNames() const {
  std::set<String> seen{kRowStateName};
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (FColumnTypes[i] == kGuidColumnType) continue;
    const String& name = FColumnNames[i];
    // The name check below reads a C string: a zero character would end the
    // name early for it, and the packet would carry the zero.
    if (const size_t zero = name.find(u'\0'); zero != String::npos)
      throw ETable::CreateFmt(u"The column name \"%s\" holds a zero character (at %d)",
                              {name.substr(0, zero), static_cast<int64_t>(zero + 1)}, 0);
    const std::string utf8 = platform::rtl::StringToUtf8(name);
    if (name.empty() || xmlValidateNCName(reinterpret_cast<const xmlChar*>(utf8.c_str()), 0) != 0)
      throw ETable::CreateFmt(u"The column name \"%s\" is not a valid XML name", {name}, 0);
    if (!seen.insert(name).second)
      throw ETable::CreateFmt(u"The column name \"%s\" appears twice in the data packet", {name},
                              0);
  }
}

void TXmlTable::Open() {
  Close();
  const String fileName = AddDefaultExtension(FTableName, u".xml");
  if (FWriting) {
    CheckColumnNames();
    FFile = std::make_unique<platform::os::TFileStream>(fileName, platform::os::fmCreate);
  } else {
    FFile = std::make_unique<platform::os::TFileStream>(
        fileName, platform::os::fmOpenRead | platform::os::fmShareDenyWrite);
  }
  PadFieldStrings();
  if (FWriting) WriteHeader();
}

void TXmlTable::WriteHeader() {
  WriteAscii("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n");
  if (!FComment.empty()) {
    WriteAscii("<!-- ");
    WriteText(CommentText(FComment));
    WriteAscii(" -->\r\n");
  }
  WriteAscii("<DATAPACKET Version=\"2.0\">\r\n  <METADATA>\r\n    <FIELDS>\r\n");
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (FColumnTypes[i] == kGuidColumnType) continue;
    WriteAscii("      <FIELD attrname=\"");
    WriteText(FColumnNames[i]);
    WriteAscii("\" fieldtype=\"");
    WriteText(FieldTypeText(FColumnTypes[i], FColumnWidths[i]));
    WriteAscii("\" />\r\n");
  }
  WriteAscii("    </FIELDS>\r\n  </METADATA>\r\n  <ROWDATA>\r\n");
}

void TXmlTable::Post() {
  if (!FFile || !FWriting) throw ETable(u"Cannot post in non-writing mode", 0);
  PadFieldStrings();
  // Escaped first, so that a refused value leaves no half row behind.
  String row = u"    <ROW RowState=\"4";
  for (size_t i = 0; i < FColumnNames.size(); ++i) {
    if (FColumnTypes[i] == kGuidColumnType) continue;
    row += u"\" ";
    row += FColumnNames[i];
    row += u"=\"";
    row += EscapeAttribute(ValueText(FColumnTypes[i], FFieldStrings[i]), FColumnNames[i]);
  }
  row += u"\" />\r\n";
  WriteText(row);
  if (FOut.size() >= kFlushSize) FlushOutput();
}

void TXmlTable::Close() {
  if (!FFile) return;
  if (FWriting) {
    WriteAscii("  </ROWDATA>\r\n</DATAPACKET>\r\n");
    FlushOutput();
  }
  FFile.reset();
}

bool TXmlTable::Eof() { return !FFile || GetPosition() >= GetSize(); }

int64_t TXmlTable::GetSize() {
  if (!FFile) return 0;
  return FFile->GetSize() + static_cast<int64_t>(FOut.size());
}

int64_t TXmlTable::GetPosition() {
  if (!FFile) return 0;
  return FFile->GetPosition() + static_cast<int64_t>(FOut.size());
}

void TXmlTable::WriteText(StringView Text) { FOut += platform::rtl::StringToUtf8(Text); }

void TXmlTable::WriteAscii(std::string_view Text) { FOut += Text; }

void TXmlTable::FlushOutput() {
  if (FOut.empty()) return;
  FFile->WriteBuffer(FOut.data(), static_cast<int32_t>(FOut.size()));
  FOut.clear();
}

}  // namespace engine
