// The registry of the language's built-in classes, enumerations and dot
// procedures.

#include "engine/sql/pl/QplLibrary.h"

#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

// Owns the built-in classes, enumerations and dot procedures in three lists and finds them by name
// or by number. A search by name returns a 1-based number, or 0 for none, which EntryAt turns back
// into a pointer. Removal can leave null slots among classes and enumerations, so each loop over
// those lists has to allow for them.
bool SameName(StringView A, StringView B) { return CompareNamesBuiltIn(A, B) == 0; }

template <class List>
auto* EntryAt(const List& Items, int32_t Number) {
  using T = typename List::value_type::element_type;
  // Testing for at least 1 first keeps negative numbers out of the unsigned cast. With three
  // items, 3 gives Items[2], while 0 and 4 give null, as does an emptied slot.
  return Number >= 1 && static_cast<size_t>(Number) <= Items.size()
             ? Items[static_cast<size_t>(Number - 1)].get()
             : static_cast<T*>(nullptr);
}

// Frees the entry at Index: the last one is deleted, another becomes empty.
template <class List>
void RemoveAt(List& Items, size_t Index) {
  // Only the last number can be given out again: of three entries, removing the third makes the
  // next addition number 3, removing the second makes it number 4.
  if (Index + 1 == Items.size())
    Items.pop_back();
  else
    Items[Index].reset();
}

}  // namespace

TQplLibrary::TQplLibrary() = default;

// Clear fixes the order in which classes are freed, which the vector's own destructor does not
// promise.
TQplLibrary::~TQplLibrary() { Clear(); }

uint16_t TQplLibrary::AddClass(std::unique_ptr<TQplClass> Class) {
  // Taken before the push, so the first class gets 1. Ids have 16 bits and 0 means not found, so
  // the list must stay within 65535 entries.
  const auto id = static_cast<uint16_t>(FClasses.size() + 1);
  Class->SetId(id);
  FClasses.push_back(std::move(Class));
  return id;
}

void TQplLibrary::AddEnumeration(std::unique_ptr<TQvlEnumType> Enumeration) {
  FEnumerations.push_back(std::move(Enumeration));
}

// The procedure must not be null: FindDotProcedure reads each entry's name without a test.
void TQplLibrary::AddDotProcedure(std::unique_ptr<TQplProcedure> Procedure) {
  FDotProcedures.push_back(std::move(Procedure));
}

uint16_t TQplLibrary::FindClass(StringView Name, TQplLanguages Languages) const {
  for (size_t i = 0; i < FClasses.size(); ++i) {
    const TQplClass* cls = FClasses[i].get();
    if (!cls) continue;
    // The lowest id wins, whichever language matched: with both languages on, class 2 matching in
    // German comes before class 5 matching in English.
    if ((Languages.Contains(tlnEnglish) && SameName(cls->EnglishName(), Name)) ||
        (Languages.Contains(tlnGerman) && SameName(cls->GermanName(), Name)))
      return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

int32_t TQplLibrary::FindEnumeration(StringView Name) const {
  for (size_t i = 0; i < FEnumerations.size(); ++i)
    if (FEnumerations[i] && SameName(FEnumerations[i]->Name(), Name)) return static_cast<int32_t>(i + 1);
  return 0;
}

int32_t TQplLibrary::FindDotProcedure(StringView Name, TQplLanguages) const {
  for (size_t i = 0; i < FDotProcedures.size(); ++i)
    if (SameName(FDotProcedures[i]->Name(), Name)) return static_cast<int32_t>(i + 1);
  return 0;
}

// The loop does not stop at a hit, so later classes override earlier ones: if default classes 2
// and 5 both have the member, ClassId ends as 5. Without a hit both output arguments keep their
// old values.
bool TQplLibrary::FindStaticDefaultProcedure(StringView Name, uint16_t& ClassId, TQplLanguages,
                                             int32_t& ProcedureIdx) const {
  bool found = false;
  for (size_t i = 0; i < FClasses.size(); ++i) {
    const TQplClass* cls = FClasses[i].get();
    if (!cls || !cls->IsDefault()) continue;
    const int32_t member = cls->FindMember(Name);
    if (member < 0) continue;
    ClassId = static_cast<uint16_t>(i + 1);
    ProcedureIdx = member;
    found = true;
  }
  return found;
}

const TQplArrayClass* TQplLibrary::GetArrayClass(const TQvlDataType* DataType) const {
  // An emptied slot needs no test of its own, since dynamic_cast of null gives null.
  for (const auto& cls : FClasses)
    if (const auto* arrayClass = dynamic_cast<const TQplArrayClass*>(cls.get()))
      if (arrayClass->ElementType() == DataType) return arrayClass;
  return nullptr;
}

TQplClass* TQplLibrary::GetClass(int32_t ClassId) const { return EntryAt(FClasses, ClassId); }

const TQvlEnumType* TQplLibrary::GetEnumeration(int32_t Id) const { return EntryAt(FEnumerations, Id); }

TQplProcedure* TQplLibrary::GetDotProcedure(int32_t Number) const { return EntryAt(FDotProcedures, Number); }

TQplProcedure* TQplLibrary::GetStaticProcedure(int32_t ClassId, int32_t ProcedureIdx) const {
  const TQplClass* cls = GetClass(ClassId);
  return cls ? cls->GetMember(ProcedureIdx) : nullptr;
}

void TQplLibrary::RemoveClass(StringView EnglishName) {
  for (size_t i = 0; i < FClasses.size(); ++i)
    if (FClasses[i] && SameName(FClasses[i]->EnglishName(), EnglishName)) {
      // Ends the search, so a later class of the same name stays.
      RemoveAt(FClasses, i);
      return;
    }
}

void TQplLibrary::RemoveEnumeration(StringView Name) {
  for (size_t i = 0; i < FEnumerations.size(); ++i)
    if (FEnumerations[i] && SameName(FEnumerations[i]->Name(), Name)) {
      RemoveAt(FEnumerations, i);
      return;
    }
}

// Class and dot procedure numbers start at 1 again afterwards, so ids kept from before no longer
// hold.
void TQplLibrary::Clear() {
  // Dot procedures and members may name classes as their types, and a
  // class's parameters may be of an earlier class: the last goes first.
  FDotProcedures.clear();
  while (!FClasses.empty()) FClasses.pop_back();
}

}  // namespace engine
