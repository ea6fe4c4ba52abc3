// The report document from the template, and the XML text conversions of the
// add-on on libxml2.
#include "addons/accident_report/AnnouncementXML.h"

#include <libxml/entities.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "framework/rtl/TextFile.h"
#include "framework/xml/Xpath.h"
#include "platform/os/FileStream.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace brenvard {

namespace {

using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;

// Holds the mark as UTF-8 bytes because XmlTextAsUtf8 looks for it after the conversion;
// HasXmlDeclaration works on UTF-16 text and tests for the one character U+FEFF instead.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// 16 MiB, or 16777216 bytes. ReadFileBytes tests against it before it allocates, and the bound
// keeps the size within the int32_t that Read takes.
constexpr size_t kMaxTemplateSize = 16 * 1024 * 1024;

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the XML declaration at the start of text (after a byte-order
// mark), 0 when there is none.
size_t DeclarationEnd(std::string_view text) {
  // The blank after "<?xml" tells a declaration from an instruction such as "<?xml-stylesheet".
  // The size is tested before text[5] is read.
  if (!text.starts_with("<?xml") || text.size() < 6 || !IsXmlBlank(text[5])) return 0;
  const size_t end = text.find("?>");
  // The 2 takes in the "?>" itself: in <?xml version="1.0"?> it stands at index 19, so the result
  // is 21. A declaration that is never closed counts as none.
  return end == std::string_view::npos ? 0 : end + 2;
}

// The encoding the XML declaration of an ASCII-compatible text names; empty
// when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view bytes) {
  // Only the declaration is searched, so the word "encoding" in the body of the document is not
  // taken for the attribute. Without a declaration the view is empty and the search fails at once.
  const std::string_view declaration = bytes.substr(0, DeclarationEnd(bytes));
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  // Steps over the 8 letters of "encoding"; blanks are allowed on both sides of the equals sign
  // that must follow.
  at += 8;
  while (at < declaration.size() && IsXmlBlank(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && IsXmlBlank(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  // The value ends at the same kind of quote that opened it, so both encoding="UTF-8" and
  // encoding='UTF-8' give UTF-8.
  const size_t end = declaration.find(declaration[at], at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(declaration.substr(at + 1, end - at - 1));
}

std::string ReadFileBytes(StringView aFileName) {
  // Other writers are denied while the file is open, so the size asked for next still fits the
  // bytes that are read.
  platform::os::TFileStream file(aFileName, platform::os::fmOpenRead | platform::os::fmShareDenyWrite);
  const int64_t size = file.GetSize();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxTemplateSize)
    throw platform::rtl::EFOpenError(
        platform::rtl::Format(u"Cannot open file \"%s\". The file is too large.", {aFileName}));
  std::string bytes(static_cast<size_t>(size), '\0');
  // A short read raises, since the rest of the buffer would otherwise pass as zero characters of
  // the text. An empty file skips the read and gives an empty string.
  if (size > 0 && file.Read(bytes.data(), static_cast<int32_t>(size)) != static_cast<int32_t>(size))
    throw platform::rtl::EFOpenError(platform::rtl::Format(u"Cannot read file \"%s\".", {aFileName}));
  return bytes;
}

// Text allocated by libxml2 goes back through xmlFree, the counterpart of the library's own
// allocator.
struct TXmlCharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using TXmlText = std::unique_ptr<xmlChar, TXmlCharDeleter>;

// One node of the fill table: its path and where its value comes from.
struct TFillNode {
  const char16_t* XPath;
  // Takes both sources even where an entry needs only one, so that FillSingleAnnouncement can call
  // every entry the same way.
  std::function<String(const TAnnouncementInformation&, const TAnnouncementList&)> Value;
};

using H = TDRELHelper;

// Any text other than "JA" in some mix of cases counts as no, the empty text of an unanswered
// field included.
String YesNo(StringView aValue) {
  return H::BooleanToJN(SameAsciiText(aValue, u"JA"));
}

// A number of the report with a pattern; zero or no number gives the empty text.
auto Number(const char16_t* aKey, int32_t aCut, const char16_t* aPattern) {
  // The capture copies the pointers and not the texts, so the key and the pattern must be string
  // literals or live as long as the static table. The same holds for the other makers of entries
  // below.
  return [=](const TAnnouncementInformation& r, const TAnnouncementList&) {
    // Text that is no number becomes the default 0 and so ends as empty text, exactly like a real
    // zero.
    return H::FormatValue(aPattern, H::ToInteger(r.GetValue(aKey, aCut), 0), true);
  };
}

auto Report(const char16_t* aKey, int32_t aCut = 0) {
  return [=](const TAnnouncementInformation& r, const TAnnouncementList&) { return r.GetValue(aKey, aCut); };
}

auto List(const char16_t* aKey, int32_t aCut = 0) {
  return [=](const TAnnouncementInformation&, const TAnnouncementList& l) { return l.GetValue(aKey, aCut); };
}

// Cut, then padded on the left with aFill to aLength (an empty value stays empty).
auto Padded(const char16_t* aKey, int32_t aCut, const char16_t* aFill, int32_t aLength, bool aFromList = false) {
  return [=](const TAnnouncementInformation& r, const TAnnouncementList& l) {
    // The cut comes first, so the padding works on the shortened value: the post code "1067" with
    // fill "0" and length 5 becomes "01067".
    return H::ExpandStringLeft(aFromList ? l.GetValue(aKey, aCut) : r.GetValue(aKey, aCut), aFill, aLength);
  };
}

// Shares the rule of Number that a zero gives the empty text, so a date part of 0 leaves its node
// empty instead of writing "00".
String DatePart(int32_t aPart, const char16_t* aPattern) { return H::FormatValue(aPattern, aPart, true); }

// Hours and minutes, each cut and padded to two digits, joined by aSeparator.
auto Clock(const char16_t* aHour, const char16_t* aMinute, const char16_t* aSeparator) {
  return [=](const TAnnouncementInformation& r, const TAnnouncementList&) {
    // Hour "8" and minute "5" give "0805" without a separator and "08:05" with a colon. Empty
    // values are not padded, so when both are missing only the separator is left.
    return H::ExpandStringLeft(r.GetValue(aHour, 2), u"0", 2) + aSeparator +
           H::ExpandStringLeft(r.GetValue(aMinute, 2), u"0", 2);
  };
}

auto Constant(const char16_t* aValue) {
  return [=](const TAnnouncementInformation&, const TAnnouncementList&) { return String(aValue); };
}

// The size must be changed together with the entries. One entry too many does not compile, but one
// too few leaves a last entry with a null path and an empty function, which fails when the table
// is run.
const std::array<TFillNode, 52>& FillTable() {
  using R = const TAnnouncementInformation&;
  using L = const TAnnouncementList&;
  // Built once, on the first call, and shared by all later ones. The entries hold no report data;
  // they receive the report and the list anew at each call.
  static const std::array<TFillNode, 52> table = {{
      {u"//UNFALLANZEIGE/UNTERNEHMER/UNFMIT", Report(u"FORM_UNTERNEHMENSNUMMER")},
      {u"//UNFALLANZEIGE/UNTERNEHMER/TRAEGER", Report(u"FORM_TRÄGER")},
      {u"//UNFALLANZEIGE/UNTERNEHMER/MIADRNAME1", List(u"SCHOOL_BEZ1")},
      {u"//UNFALLANZEIGE/UNTERNEHMER/MIADRNAME2", List(u"SCHOOL_BEZ2")},
      {u"//UNFALLANZEIGE/UNTERNEHMER/MIADRSTRAS", List(u"SCHOOL_STRASSE", 40)},
      {u"//UNFALLANZEIGE/UNTERNEHMER/MIADRPLZ_S", Padded(u"SCHOOL_PLZ", 5, u"0", 5, true)},
      {u"//UNFALLANZEIGE/UNTERNEHMER/MIADRORT_S", List(u"SCHOOL_ORT", 24)},
      {u"//UNFALLANZEIGE/EMPFAENGER/MIBVSBVTXT", List(u"MIBVSBVTXT")},
      {u"//UNFALLANZEIGE/EMPFAENGER/MIBVSSTRAS", List(u"MIBVSSTRAS", 40)},
      {u"//UNFALLANZEIGE/EMPFAENGER/MIBVSPLZ_S", Padded(u"MIBVSPLZ_S", 5, u"0", 5, true)},
      {u"//UNFALLANZEIGE/EMPFAENGER/MIBVSORT_S", List(u"MIBVSORT_S", 24)},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSNAM", Padded(u"PUPIL_NNAME", 28, u" ", 2)},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSVOR", Padded(u"PUPIL_VNAME", 28, u" ", 2)},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSGTT",
       [](R r, L) { return DatePart(H::ExtractDay(r.GetValue(u"PUPIL_GEBDAT", 0)), u"00"); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSGMM",
       [](R r, L) { return DatePart(H::ExtractMonth(r.GetValue(u"PUPIL_GEBDAT", 0)), u"00"); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSGJJ",
       [](R r, L) { return DatePart(H::ExtractYear(r.GetValue(u"PUPIL_GEBDAT", 0)), u"0000"); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/IKSTR", Report(u"PUPIL_STRASSE", 40)},
      {u"//UNFALLANZEIGE/VERSICHERTER/IKHNR", Constant(u"")},
      {u"//UNFALLANZEIGE/VERSICHERTER/IKHPLZ",
       [](R r, L) { return u"D-" + H::ExpandStringLeft(r.GetValue(u"PUPIL_PLZ", 5), u"0", 5); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/IKHORT", Report(u"PUPIL_ORT", 24)},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSSEX", [](R r, L) { return String(r.GetValue(u"PUPIL_GESCHL", 0) == u"m" ? u"1" : u"2"); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSSTA", [](R r, L l) { return l.GetNationality(r.GetValue(u"PUPIL_STAAT", 0)); }},
      {u"//UNFALLANZEIGE/VERSICHERTER/PRSVTR", Report(u"FORM_VERTRETER")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/PRSTKZ", [](R r, L) { return YesNo(r.GetValue(u"FORM_TÖDLICH", 0)); }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUTT", Number(u"FORM_ZEIT_TAG", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUMM", Number(u"FORM_ZEIT_MONAT", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUJJ", Number(u"FORM_ZEIT_JAHR", 4, u"0000")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFSTD", Clock(u"FORM_ZEIT_STUNDE", u"FORM_ZEIT_MINUTE", u"")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUOR", Report(u"FORM_UNFALLORT", 128)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFHG1", Report(u"FORM_UNFALLHERGANG", 2048)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFHG2",
       [](R r, L) { return H::BooleanTo12(SameAsciiText(r.GetValue(u"FORM_ANGABEN_VERS", 0), u"JA")); }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/DIAVKT", Report(u"FORM_VERLETZTE_KT", 100)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/DIAADV", Report(u"FORM_ART_VERLETZUNG", 100)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFKN1", Report(u"FORM_ZEUGEN", 100)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFKN2", [](R r, L) { return YesNo(r.GetValue(u"FORM_AUGENZEUGE_JA", 0)); }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFEBA", Report(u"FORM_ARTZT", 128)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UADBAZ", Clock(u"FORM_ARTZT_A_STUNDE", u"FORM_ARTZT_A_MIN", u":")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UADEAZ", Clock(u"FORM_ARTZT_E_STUNDE", u"FORM_ARTZT_E_MIN", u":")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UADST1", Constant(u"01")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFAE1",
       [](R r, L) {
         // The order of the arguments fixes the code: no interruption, immediate, later.
         // InterruptionCode looks at the first character of each.
         return InterruptionCode(r.GetValue(u"FORM_UNTERBR_NEIN", 1), r.GetValue(u"FORM_UNTERBR_SOFORT", 1),
                                 r.GetValue(u"FORM_UNTERBR_SPÄTER", 1));
       }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFAE2", Number(u"FORM_UNTERBR_TAG", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFAE3", Number(u"FORM_UNTERBR_MONAT", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFAE4", Number(u"FORM_ZEIT_JAHR", 4, u"0000")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFWA1", [](R r, L) { return YesNo(r.GetValue(u"FORM_AUFG_JA", 2)); }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFWA2", Number(u"FORM_AUFN_TAG", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFWA3", Number(u"FORM_AUFN_MONAT", 2, u"00")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFWA4", Number(u"FORM_AUFN_JAHR", 4, u"0000")},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUS1",
       [](R r, L) {
         const String date = r.GetValue(u"FORM_DATE", 0);
         // The fifth of March 2024 becomes "05.03.2024". The dots come from the pattern, so they
         // stay even when a part is empty.
         return platform::rtl::Format(u"%s.%s.%s", {DatePart(H::ExtractDay(date), u"00"),
                                                    DatePart(H::ExtractMonth(date), u"00"),
                                                    DatePart(H::ExtractYear(date), u"0000")});
       }},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUS2", Padded(u"FORM_LEITER", 40, u" ", 2)},
      {u"//UNFALLANZEIGE/UNFALLDATEN/UNFUS4", Padded(u"FORM_TEL", 40, u"0", 7)},
      {u"//UNFALLANZEIGE/GA/WeiterleitungGWA", Constant(u"0")},
      {u"//UNFALLANZEIGE/GA/GANR", Constant(u"")},
  }};
  return table;
}

}  // namespace

String AddOnDataFile(StringView aAddOnConfigFile, StringView aRelativeName) {
  // The path is normalised before it is split, so that the folder is found whichever separator
  // style the settings path was written in.
  const String folder = platform::os::ExtractFilePath(platform::os::NormalizePath(aAddOnConfigFile));
  // Without this check the name would be looked up relative to the current directory of the
  // process.
  if (folder.empty())
    throw platform::rtl::EFOpenError(platform::rtl::Format(
        u"Cannot open file \"%s\". The add-on settings file has no folder.", {aRelativeName}));
  return platform::os::IncludeTrailingPathDelimiter(folder) + platform::os::NormalizePath(aRelativeName);
}

String ReadXmlFileText(StringView aFileName) {
  const std::string bytes = ReadFileBytes(aFileName);
  const std::string_view view(bytes);
  // A byte-order mark hides any declaration: the text file reader decodes
  // marked and undeclared files alike.
  const std::string encoding = DeclaredEncoding(view);
  // Files in UTF-16 end up here as well, because their bytes do not begin with the ASCII sequence
  // "<?xml".
  if (encoding.empty()) return framework::TextFileBytesToString(view);
  // UTF-8 needs no parser: the text is only decoded and keeps its declaration and layout as they
  // are in the file.
  if (SameAsciiText(Utf8ToString(encoding), u"UTF-8")) return Utf8ToString(view);
  // libxml2 decodes the named encoding; the text comes back declared as UTF-8.
  return DocumentText(platform::xml::TXmlDocument::LoadFromXml(view));
}

std::string XmlTextAsUtf8(StringView aText) {
  std::string text = StringToUtf8(aText);
  const size_t start = std::string_view(text).starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  // The search starts behind the mark, so end counts from there and not from the start of the
  // text.
  const size_t end = DeclarationEnd(std::string_view(text).substr(start));
  // Removes both in one step: a mark of 3 bytes and a declaration of 21 take away the first 24
  // bytes. With neither present nothing is erased. XML without a declaration is read as UTF-8,
  // which is what the text now is.
  text.erase(0, start + end);
  return text;
}

IXmlDocument LoadXmlText(StringView aText) { return platform::xml::TXmlDocument::LoadFromXml(XmlTextAsUtf8(aText)); }

String DocumentText(const IXmlDocument& aDocument, bool aDeclaration) {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) throw platform::xml::EXmlError(u"Out of memory writing an XML document.");
  // The encoding is passed explicitly, so the output is UTF-8 even for a document that was loaded
  // in another encoding.
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", aDeclaration ? 0 : XML_SAVE_NO_DECL);
  if (save == nullptr) throw platform::xml::EXmlError(u"Out of memory writing an XML document.");
  const long written = xmlSaveDoc(save, aDocument->Handle());
  // Closing flushes the remaining output into the buffer and frees the save context. It must come
  // before the content is read, and before the check below so that the context is released when
  // that raises.
  xmlSaveClose(save);
  if (written < 0) throw platform::xml::EXmlError(u"The XML document cannot be written.");
  // The content still belongs to the buffer, which is freed on return, so it is converted into a
  // String of its own here.
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                                       static_cast<size_t>(xmlBufferLength(buffer.get()))));
}

bool SetNodeText(const IXmlDocument& aDocument, StringView aXPath, StringView aValue) {
  if (!aDocument) return false;
  const platform::xml::IXmlNode node = framework::TXPath::SelectNode(aDocument, aXPath);
  if (!node) return false;
  // The handle is borrowed from the document's tree and must not be freed here.
  xmlNode* handle = node->Handle();
  const std::string value = StringToUtf8(aValue);
  const auto* raw = reinterpret_cast<const xmlChar*>(value.c_str());
  if (handle->type == XML_ELEMENT_NODE || handle->type == XML_ATTRIBUTE_NODE) {
    // Elements and attributes read entity references in new content: escape
    // the value so that it stays the text it is.
    const TXmlText escaped(xmlEncodeSpecialChars(handle->doc, raw));
    if (!escaped) throw platform::xml::EXmlError(u"Out of memory setting a node's text.");
    // The value "A & B" is passed as "A &amp; B" and stored as "A & B" again. On an element the
    // new content replaces all children, child elements included.
    xmlNodeSetContent(handle, escaped.get());
  } else {
    // Other kinds of node, such as text nodes and comments, store their content literally; an
    // escaped value would show up there with its "&amp;".
    xmlNodeSetContent(handle, raw);
  }
  return true;
}

String FillSingleAnnouncement(StringView aSingleNodeText, const TAnnouncementInformation& aReport,
                              const TAnnouncementList& aList) {
  const IXmlDocument document = LoadXmlText(aSingleNodeText);
  // The result of SetNodeText is dropped on purpose of the skipping: a path without a node is no
  // error. An empty value is still written, so it clears whatever text the template had in that
  // node.
  for (const TFillNode& node : FillTable()) SetNodeText(document, node.XPath, node.Value(aReport, aList));
  return DocumentText(document);
}

bool HasXmlDeclaration(StringView aText) {
  const StringView text = aText.starts_with(u"\uFEFF") ? aText.substr(1) : aText;
  // The test against 0x80 must come before the narrowing to char: U+0120 would otherwise shrink to
  // 0x20 and pass as a space.
  return text.starts_with(u"<?xml") && text.size() > 5 && text[5] < 0x80 && IsXmlBlank(static_cast<char>(text[5]));
}

void SetFormDataProperty(const IXmlDocument& aDocument, StringView aName, StringView aValue) {
  // The name stands between double quotes inside the path, so it must not contain a double quote
  // itself.
  const String path = u"//data/property[@name=\"" + String(aName) + u"\"]/value";
  if (SetNodeText(aDocument, path, aValue)) return;
  // Reached when the path selected nothing; the new property is then appended as the last child of
  // the root.
  const platform::xml::IXmlNode root = aDocument->DocumentElement();
  if (!root) throw platform::xml::EXmlError(u"The form data has no root element.");
  const std::string name = StringToUtf8(aName);
  const std::string value = StringToUtf8(aValue);
  // The new element is linked into the tree at once and belongs to the document from then on, so
  // nothing has to be freed here.
  xmlNode* property = xmlNewChild(root->Handle(), nullptr, BAD_CAST "property", nullptr);
  // xmlNewTextChild takes the value as plain text and escapes it when needed, whereas xmlNewChild
  // would read entity references in it.
  if (property == nullptr || xmlNewProp(property, BAD_CAST "name", BAD_CAST name.c_str()) == nullptr ||
      xmlNewTextChild(property, nullptr, BAD_CAST "value", BAD_CAST value.c_str()) == nullptr)
    throw platform::xml::EXmlError(u"Out of memory setting a form-data property.");
}

bool SameAsciiText(StringView a, StringView b) {
  // Only A to Z are shifted by 32, as 'A' 65 to 'a' 97; letters such as "Ä" must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  // Given both ends, std::equal reports texts of different lengths as unequal and never reads past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

String InterruptionCode(StringView aNein, StringView aSofort, StringView aSpaeter) {
  // "Ja", "nein", "nein" give "jnn" and so code 1. The substr calls accept empty values, but an
  // empty one makes the code shorter than three letters, so it matches none of the cases and gives
  // 0.
  const String code = platform::rtl::LowerCase(String(aNein.substr(0, 1)) + String(aSofort.substr(0, 1)) +
                                               String(aSpaeter.substr(0, 1)));
  if (code == u"jnn") return u"1";
  if (code == u"njn") return u"2";
  if (code == u"nnj") return u"3";
  return u"0";
}

}  // namespace brenvard
