// String list operations and their text forms.
#include "platform/rtl/StringList.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace platform::rtl {

namespace {

// Keeps an ordered list of strings and converts it to and from line-break text, comma text and
// name=value lines. Methods that modify FItems finish by calling Changed, which calls OnChange at
// once or, while FUpdateCount is above zero, just notes the change for EndUpdate to report. The
// name=value methods store nothing extra: they search the items on each call. Indexes are checked
// before use, and a bad one raises EListError through IndexError.
[[noreturn]] void IndexError(size_t index) {
  throw EListError(Format(u"List index out of bounds (%d)", {static_cast<int64_t>(index)}));
}

bool NeedsQuotes(StringView item) {
  // Quoting an empty item lets a list holding one empty string, written as "", differ from an
  // empty list.
  if (item.empty()) return true;
  for (const char16_t c : item)
    if (c <= u' ' || c == u',' || c == u'"') return true;
  return false;
}

}  // namespace

const String& TStringList::Strings(size_t index) const {
  if (index >= FItems.size()) IndexError(index);
  return FItems[index];
}

void TStringList::SetStrings(size_t index, String value) {
  if (index >= FItems.size()) IndexError(index);
  FItems[index] = std::move(value);
  Changed();
}

size_t TStringList::Add(String value) {
  FItems.push_back(std::move(value));
  Changed();
  return FItems.size() - 1;
}

void TStringList::Insert(size_t index, String value) {
  // An index equal to the size is allowed and appends.
  if (index > FItems.size()) IndexError(index);
  FItems.insert(FItems.begin() + static_cast<ptrdiff_t>(index), std::move(value));
  Changed();
}

void TStringList::Delete(size_t index) {
  if (index >= FItems.size()) IndexError(index);
  FItems.erase(FItems.begin() + static_cast<ptrdiff_t>(index));
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

void TStringList::Assign(const TStringList& source) {
  if (&source == this) return;
  FItems = source.FItems;
  Changed();
}

int TStringList::IndexOf(StringView value) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i], value)) return static_cast<int>(i);
  return -1;
}

String TStringList::Text() const {
  String text;
  // The last item gets a line break too. SetText does not turn a final break into an extra item,
  // so items free of CR and LF survive the round trip.
  for (const String& item : FItems) {
    text += item;
    text += u"\r\n";
  }
  return text;
}

void TStringList::SetText(StringView text) {
  // Parsed into a separate vector because text may be a view of one of this list's own items.
  std::vector<String> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    items.emplace_back(text.substr(start, end - start));
    // CR LF is one break; a lone CR or LF is one too.
    if (end < text.size() && text[end] == u'\r') ++end;
    // Checked after the CR, so "a\r\n\r\nb" gives "a", "" and "b", while LF followed by CR counts
    // as two breaks.
    if (end < text.size() && text[end] == u'\n') ++end;
    start = end;
  }
  FItems = std::move(items);
  Changed();
}

String TStringList::CommaText() const {
  String text;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) text += u',';
    const String& item = FItems[i];
    if (!NeedsQuotes(item) ) {
      text += item;
      continue;
    }
    text += u'"';
    for (const char16_t c : item) {
      if (c == u'"') text += u'"';
      text += c;
    }
    text += u'"';
  }
  return text;
}

// Blanks separate items just as commas do, so a b,c gives three items. Each round takes one item
// and at most one comma after it, which is why a,,b has an empty item in the middle.
void TStringList::SetCommaText(StringView text) {
  std::vector<String> items;
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && text[pos] <= u' ') ++pos;
  };
  skipBlanks();
  while (pos < text.size()) {
    String item;
    if (text[pos] == u'"') {
      ++pos;
      // A doubled quote stands for one quote character and a single one closes the item. If the
      // closing quote is absent, the item runs to the end of the text.
      while (pos < text.size()) {
        if (text[pos] == u'"') {
          if (pos + 1 < text.size() && text[pos + 1] == u'"') {
            item += u'"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += text[pos++];
      }
      // Characters up to the next separator belong to the item.
      while (pos < text.size() && text[pos] > u' ' && text[pos] != u',') item += text[pos++];
    } else {
      while (pos < text.size() && text[pos] > u' ' && text[pos] != u',') item += text[pos++];
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (pos < text.size() && text[pos] == u',') {
      ++pos;
      skipBlanks();
      if (pos >= text.size()) items.emplace_back();  // "a," ends with an empty item
    }
  }
  FItems = std::move(items);
  Changed();
}

String TStringList::Names(size_t index) const {
  const String& item = Strings(index);
  // The first = divides the line: a=b=c has the name a and the value b=c. An item without one has
  // neither.
  const size_t eq = item.find(u'=');
  return eq == String::npos ? String() : item.substr(0, eq);
}

String TStringList::ValueFromIndex(size_t index) const {
  const String& item = Strings(index);
  const size_t eq = item.find(u'=');
  return eq == String::npos ? String() : item.substr(eq + 1);
}

int TStringList::IndexOfName(StringView name) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    const size_t eq = FItems[i].find(u'=');
    if (eq != String::npos && SameText(StringView(FItems[i]).substr(0, eq), name))
      return static_cast<int>(i);
  }
  return -1;
}

String TStringList::Values(StringView name) const {
  const int i = IndexOfName(name);
  // An absent name and a name with an empty value both give an empty string; IndexOfName tells
  // them apart.
  return i < 0 ? String() : ValueFromIndex(static_cast<size_t>(i));
}

void TStringList::SetValues(StringView name, StringView value) {
  const int i = IndexOfName(name);
  // An empty value removes the line rather than storing "name=".
  if (value.empty()) {
    if (i >= 0) Delete(static_cast<size_t>(i));
    return;
  }
  // Built before the list changes, as name and value may point into its items. An existing line
  // also takes on the spelling of name given here.
  String line = String(name) + u'=' + String(value);
  if (i < 0) Add(std::move(line));
  else SetStrings(static_cast<size_t>(i), std::move(line));
}

void TStringList::EndUpdate() {
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    // Cleared before the call so that updates made by the handler start with a fresh flag.
    FChangedInUpdate = false;
    if (OnChange) OnChange(*this);
  }
}

void TStringList::Changed() {
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(*this);
}

}  // namespace platform::rtl
