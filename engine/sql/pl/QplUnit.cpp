// Modules, report jobs and bands of the procedural language.

#include "engine/sql/pl/QplUnit.h"

#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {

// Scans from the front and stops at the first match, so of two entries with equal names the one
// added first is found and the later one can be reached only by its index.
template <class List>
int32_t IndexOfName(const List& Items, StringView Name) {
  for (size_t i = 0; i < Items.size(); ++i)
    if (CompareNamesBuiltIn(Items[i]->Name(), Name) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Maps the -1 of a failed IndexOfName to null, so the result of a Find method can go straight into
// the matching Get method. The list keeps ownership of the object returned.
template <class List>
auto* ItemAt(const List& Items, int32_t Index) {
  using T = typename List::value_type::element_type;
  return Index >= 0 && static_cast<size_t>(Index) < Items.size() ? Items[static_cast<size_t>(Index)].get()
                                                                 : static_cast<T*>(nullptr);
}

}  // namespace

TQplUnit::TQplUnit(String Name, String FilePath) : FName(std::move(Name)), FFilePath(std::move(FilePath)) {}

TQplUnit::~TQplUnit() = default;

TQplModule::TQplModule(String Name, String FilePath) : TQplUnit(std::move(Name), std::move(FilePath)) {}

TQplModule::~TQplModule() = default;

void TQplModule::AddGlobalVariable(std::unique_ptr<TQplVariable> Variable) {
  // Entries are only ever appended, so an index stays valid for the life of the module. Growth of
  // the vector moves the owning pointers, not the variables, so pointers from GetVariable stay
  // good too.
  FGlobalVariables.push_back(std::move(Variable));
}

void TQplModule::AddProcedure(std::unique_ptr<TQplProcedure> Procedure) {
  FProcedures.push_back(std::move(Procedure));
}

int32_t TQplModule::FindGlobalVariable(StringView Name) const { return IndexOfName(FGlobalVariables, Name); }

int32_t TQplModule::FindProcedure(StringView Name) const { return IndexOfName(FProcedures, Name); }

TQplVariable* TQplModule::GetVariable(int32_t Index) const { return ItemAt(FGlobalVariables, Index); }

TQplProcedure* TQplModule::GetProcedure(int32_t Index) const { return ItemAt(FProcedures, Index); }

TQplJob::TQplJob(String Name, String FilePath) : TQplUnit(std::move(Name), std::move(FilePath)) {}

TQplJob::~TQplJob() = default;

void TQplJob::AddBand(std::unique_ptr<TQplBand> Band) { FBands.push_back(std::move(Band)); }

TQplBand* TQplJob::GetBand(int32_t Index) const { return ItemAt(FBands, Index); }

TQplBand* TQplJob::GetFirstBand(TQplBandKind Kind) const {
  // Bands of one kind may repeat; the later ones are reached through GetBand with an index below
  // BandCount.
  for (const auto& band : FBands)
    if (band->AreaKind() == Kind) return band.get();
  return nullptr;
}

}  // namespace engine
