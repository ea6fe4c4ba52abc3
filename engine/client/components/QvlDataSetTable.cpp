// TQvlTable: opening a table, reading its definitions, and creating,
// restructuring and maintaining tables from the definition collections.
#include "engine/client/components/QvlDataSetTable.h"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "engine/client/handles/QvlEng.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "platform/data/DbErrors.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using platform::data::DatabaseError;
using platform::data::DatabaseErrorFmt;
using platform::data::TDataEvent;
using platform::data::TIndexDef;
using platform::data::TIndexDefs;
using platform::rtl::Format;
using platform::rtl::IntToStr;
using platform::rtl::SameText;
using platform::rtl::UpperCase;
using namespace table_text;

// The records handed to table creation and restructuring.
struct TQvlTable::TSpecRecords {
  // The engine takes these vectors as pointer and count, so the records have to stay alive and
  // unchanged until the call returns.
  TQvlTableInfo Info{};
  std::vector<TQvlFieldSpec> Fields;
  std::vector<TQvlKeySpec> Keys;
  std::vector<TQvlCheckSpec> Checks;
  std::vector<TQvlIntegrityRuleSpec> Rules;
};

namespace {

// Limits in characters without the closing zero: 40 for a name belongs to the size 41 given for
// the name in a field specification.
constexpr size_t kMaxNameChars = 40;
constexpr size_t kMaxTextChars = 255;
constexpr size_t kMaxMasterTableChars = 44;
constexpr size_t kMaxCollationChars = 40;
// Bits of a field specification's Options; BuildSpecRecords gathers them with "or".
constexpr uint8_t kOptInternalCalc = 0x01;
constexpr uint8_t kOptRequiredLink = 0x08;
constexpr uint8_t kOptNullable = 0x20;
constexpr uint8_t kOptSpecial = 0x40;
// LockTable and UnlockTable must use the same kind for the same lock type, or a lock would not be
// released by its counterpart.
constexpr int16_t kLockKindRead = 1;
constexpr int16_t kLockKindTotal = 2;
constexpr int32_t kLockTimeOut = 100;

// Runs its action when the scope ends, however it ends.
template <typename TAction>
class TOnExit {
 public:
  // Several of these in one scope run in reverse order of declaration, which the readers of
  // definitions depend on.
  explicit TOnExit(TAction Action) : FAction(std::move(Action)) {}
  // A destructor must not let an exception out, or the program is terminated; the action has to be
  // one that does not throw.
  ~TOnExit() { FAction(); }
  // A copy would run the action a second time.
  TOnExit(const TOnExit&) = delete;
  TOnExit& operator=(const TOnExit&) = delete;

 private:
  TAction FAction;
};

// A text that must reach the engine whole: refused rather than cut.
template <size_t N>
void PutWhole(char16_t (&Dest)[N], StringView Text, size_t MaxChars, StringView What, StringView Owner) {
  // The limit is the smaller of MaxChars and the array less its closing zero: an array of 41 takes
  // 40 characters even when MaxChars is 255. The message names the limit that was applied.
  if (Text.size() > std::min(MaxChars, N - 1)) {
    DatabaseErrorFmt(u"%s of \"%s\" is longer than %d characters",
                     {String(What), String(Owner), static_cast<int32_t>(std::min(MaxChars, N - 1))});
  }
  PutText(Dest, Text, MaxChars);
}

// The engine's comma list of key fields ("$Name" or "${Name}") as ";"-
// separated names, as the definitions were given.
String FieldNameList(StringView EngineList) {
  // $Name,${Order No} becomes Name;Order No. Braces group, so a comma inside them does not split a
  // name.
  String names;
  for (const String& item : SplitGrouped(EngineList, u',', u'{', u'}')) {
    if (!names.empty()) names += u';';
    names += StripFieldMarkers(item);
  }
  return names;
}

bool IsEngineTypeAvailable(int16_t Type) { return Type >= 1 && Type <= kQvlTypeGuid && Type != 14 && Type != 15; }

}  // namespace

// ---------------------------------------------------------------------------
// Master link

TQvlMasterDataLink::TQvlMasterDataLink(TQvlTable* Detail) : TMasterDataLink(Detail) {
  // The handlers keep a bare pointer to the table. It stays valid because the table owns the link,
  // which therefore does not outlive it.
  OnMasterChange = [Detail](platform::data::TMasterDataLink&) { Detail->MasterChanged(); };
  OnMasterDisable = [Detail](platform::data::TMasterDataLink&) { Detail->MasterDisabled(); };
}

// ---------------------------------------------------------------------------
// Life cycle and properties

TQvlTable::TQvlTable()
    : FIndexDefs(std::make_unique<TIndexDefs>(this)),
      FFulltextIndexDefs(std::make_unique<TQvlFulltextIndexDefs>(this)),
      FMasterLink(std::make_unique<TQvlMasterDataLink>(this)) {
  // The highest level that CheckLevelRange lets through.
  FTableLevel = 6;
  // The collections are filled on demand: when one is asked to update, its handler reads the
  // definitions from the relation, opening it first if need be.
  FIndexDefs->OnUpdateDefs = [this](platform::data::TDefCollection&) { ReadIndexDefs(); };
  FIndexDefs->OnChange = [this](platform::data::TDefCollection&, platform::data::TCollectionItem*) {
    // Readers change the collection too. FReadingDefs tells their changes from those made by the
    // user, and only the latter ask for the definitions to be stored.
    if (!FReadingDefs) FStoreDefs = true;
  };
  FFulltextIndexDefs->OnUpdateDefs = [this](platform::data::TDefCollection&) { ReadFulltextIndexDefs(); };
  ForeignKeyDefs().OnUpdateDefs = [this](platform::data::TDefCollection&) { ReadForeignKeyDefs(); };
  // A handler set by the base class is kept and called first, since the assignment below would
  // otherwise replace it.
  auto previous = FieldDefs().OnChange;
  FieldDefs().OnChange = [this, previous](platform::data::TDefCollection& Defs, platform::data::TCollectionItem* Item) {
    if (previous) previous(Defs, Item);
    // While the cursor is open, changes of the field definitions do not count as the user's
    // either.
    if (!FReadingDefs && !IsCursorOpen()) FStoreDefs = true;
  };
}

TQvlTable::~TQvlTable() {
  // Closing has to happen in this destructor: once it has ended, virtual calls no longer reach
  // this class, and InternalClose would not free the key buffers.
  CloseOnDestroy();
  FMasterLink->SetDataSource(nullptr);
}

void TQvlTable::Assign(const platform::data::TDataSet& Source) {
  TQvlDataSet::Assign(Source);
  const auto* table = dynamic_cast<const TQvlTable*>(&Source);
  // Any other kind of data set hands over just what the base class has copied.
  if (table == nullptr) return;
  // Several of the setters used from here on refuse an open table, so the target should be closed
  // before it is assigned to.
  SetTableName(table->FTableName);
  FEncryptionMethod = table->FEncryptionMethod;
  FPassword = table->FPassword;
  SetReadOnly(table->FReadOnly);
  SetExclusive(table->FExclusive);
  SetIndexName(table->FIndexName);
  FIndexDefs->Assign(*table->FIndexDefs);
  FFulltextIndexDefs->Assign(*table->FFulltextIndexDefs);
  FFulltextIndexName = table->FFulltextIndexName;
  // Comes after the definitions on purpose: assigning them can fire OnChange, which sets this
  // flag, and the source's value must win.
  FStoreDefs = table->FStoreDefs;
  SetFullTextTable(table->FFullTextTable);
  SetMasterSource(table->MasterSource());
  SetMasterFields(table->FMasterFields);
  SetDetailFields(table->FDetailFields);
  FCollation = table->FCollation;
  FCapacity = table->FCapacity;
  FFlushMode = table->FFlushMode;
  FOpenMode = table->FOpenMode;
}

void TQvlTable::SetTableName(StringView Value) {
  // While the component is being read from its stream, the name is taken over without a check and
  // without an event.
  if (HasState(platform::data::csReading)) {
    FTableName = String(Value);
    return;
  }
  // Setting the same name again is allowed on an open table, since it returns before the check.
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = String(Value);
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TQvlTable::CheckLevelRange(int32_t Value) const {
  if (Value < 1 || Value > 6) DatabaseErrorFmt(u"Table level %d is not valid; it must be 1 to 6", {Value}, this);
}

void TQvlTable::SetTableLevel(int32_t Value) {
  // Checked before the value is narrowed to 16 bits: 65537 would otherwise turn into the valid
  // level 1.
  CheckLevelRange(Value);
  FTableLevel = static_cast<int16_t>(Value);
}

void TQvlTable::SetExclusive(bool Value) {
  // The access rights are worked out when the table opens, so a later change would have no effect
  // on the open handle. The same holds for SetReadOnly.
  CheckInactive();
  FExclusive = Value;
}

void TQvlTable::SetReadOnly(bool Value) {
  CheckInactive();
  FReadOnly = Value;
}

void TQvlTable::SetIndexDefs(const TIndexDefs& Value) { FIndexDefs->Assign(Value); }

void TQvlTable::SetFulltextIndexDefs(const TQvlFulltextIndexDefs& Value) { FFulltextIndexDefs->Assign(Value); }

void TQvlTable::SetFullTextTable(TQvlTable* Value) {
  if (Value == FFullTextTable) return;
  FFullTextTable = Value;
  // Asks to be told when the other table is destroyed; Notification then drops the pointer kept
  // here.
  if (Value != nullptr) Value->FreeNotification(this);
}

void TQvlTable::Notification(platform::data::TComponent* Component, platform::data::TOperation Operation) {
  TQvlDataSet::Notification(Component, Operation);
  // Just removals matter: both references below would otherwise point to a component that is gone.
  if (Operation != platform::data::TOperation::opRemove) return;
  if (Component == FFullTextTable) FFullTextTable = nullptr;
  if (FMasterLink && Component != nullptr && Component == FMasterLink->DataSource()) FMasterLink->SetDataSource(nullptr);
}

platform::data::TDataSource* TQvlTable::GetDataSource() const { return FMasterLink->DataSource(); }

// ---------------------------------------------------------------------------
// Opening

int16_t TQvlTable::OpenRelation() {
  // Opens the relation with full rights and, if the engine answers -1, once more without any. The
  // second attempt is left out when the table or the database is read-only. FRelation is set on
  // success alone, so a failed call leaves the former value.
  TQvlDatabase& db = ResolveDatabase();
  if (FTableName.empty()) DatabaseErrorFmt(u"No table name defined for \"%s\".", {Name()});
  const bool force = FOpenMode == TQvlTableOpenMode::tomForce;
  int16_t result = db.OpenTableHandle(FTableName, FPassword, force, db.TableRights(FExclusive, kAllAccessRights, FFlushMode));
  // A table the engine will not open for writing is opened without rights;
  // changes then fail in the engine.
  if (result == -1 && !FReadOnly && !db.ReadOnly()) {
    result = db.OpenTableHandle(FTableName, FPassword, force, db.TableRights(FExclusive, 0, FFlushMode));
  }
  // Handles start at 1, so zero is treated as a failure too.
  if (result < 1) QvlResultErrorFmt(db.Handle(), u"Opening table \"%s\"", {FTableName}, result);
  FRelation = result;
  return result;
}

void TQvlTable::OpenTableHandle() {
  ResolveDatabase();
  OpenRelation();
  const String name = Name().empty() ? String(u"VCLTable_") : u"VCLTable_For_" + FTableName;
  // The table handle is made on the relation, which OpenRelation must have stored in FRelation
  // just before.
  const int32_t handle = QvlTableCreate(FRelation, name.c_str());
  if (handle <= 0) QvlResultErrorFmt(SessionHandle(), u"Opening Quorvel table %s", {FTableName}, handle);
  FHandle = handle;
}

void TQvlTable::ObtainHandle() {
  OpenTableHandle();
  // The callback can be registered only once the handle exists. AlterTable comes through here as
  // well, so its new handle gets the callback too.
  QvlTableSetOnChange(FHandle, QvlRecordMoveCallback);
}

void TQvlTable::InternalOpen() {
  // The base class opens first, since everything below needs the relation and the handle. Then
  // follow the link to the master, the key buffers, the definitions and the index, and the move to
  // the first record comes last, so that it obeys the chosen order.
  TQvlDataSet::InternalOpen();
  TQvlTableInfo info{};
  // If the engine cannot tell, the collation, encryption method and capacity keep the values set
  // before.
  if (QvlRltnGetTableInfo(FRelation, &info) >= 0) {
    FCollation = ArrayText(info.Language).substr(0, kMaxCollationChars);
    FEncryptionMethod = info.EncryptionMethod;
    FCapacity = info.Capacity;
  }
  if (MasterSource() != nullptr) {
    SetupMasterLink();
    LinkToMaster();
  }
  // Can only take the right to modify away; a right that the base class has denied is not given
  // back.
  if (FReadOnly) FCanModify = false;
  AllocKeyBuffers();
  ReadAllDefs();
  // Field names take precedence: an index name set as well is then not applied.
  if (!FIndexFieldNames.empty()) {
    ApplyIndexFieldNames();
  } else if (!FIndexName.empty()) {
    ApplyIndexName();
  }
  InternalFirst();
}

void TQvlTable::InternalClose() {
  // Undoes InternalOpen in reverse: the key buffers go before the base class closes.
  FreeKeyBuffers();
  TQvlDataSet::InternalClose();
  // Readers of definitions take 0 as "no relation" and open one for themselves.
  FRelation = 0;
}

void TQvlTable::AllocKeyBuffers() {
  for (auto& buffer : FKeyBuffers) buffer = AllocRecBuf();
  FKeyIndex = 0;
}

void TQvlTable::FreeKeyBuffers() {
  for (auto& buffer : FKeyBuffers) {
    // Passes over slots that hold no buffer, as when the open failed before AllocKeyBuffers was
    // reached.
    if (buffer) FreeRecBuf(buffer);
  }
}

// Leaves the table as it was found: an open one stays open, a closed one is opened for Body and
// closed again, also when Body throws.
void TQvlTable::WhileOpen(const std::function<void()>& Body) {
  if (Active()) {
    Body();
    return;
  }
  Open();
  try {
    Body();
  } catch (...) {
    // An error while closing is swallowed here, so that the caller gets the error of Body, which
    // the throw below passes on.
    try {
      Close();
    } catch (...) {
    }
    throw;
  }
  // Stands outside the try block: after a Body that succeeded, an error in closing does reach the
  // caller.
  Close();
}

// ---------------------------------------------------------------------------
// Reading definitions

void TQvlTable::ReadAllDefs() {
  ReadIndexDefs();
  // Marks the collection as current, so that a later Update does not read it from the relation
  // again. The constraints have no such mark and are read on each open.
  FIndexDefs->SetUpdated(true);
  ReadFulltextIndexDefs();
  FFulltextIndexDefs->SetUpdated(true);
  ReadConstraints();
  ReadForeignKeyDefs();
  ForeignKeyDefs().SetUpdated(true);
}

String TQvlTable::ReadIndexNames() {
  // The names are asked again with a buffer twice as large until they fit.
  int32_t capacity = 1023;
  for (;;) {
    // One character more than the engine is told, filled with zeros, so the text ends even when
    // the engine uses the full capacity.
    std::vector<char16_t> buffer(static_cast<size_t>(capacity) + 1, u'\0');
    const int16_t result = QvlRltnGetIndexNames(FRelation, buffer.data(), static_cast<int16_t>(capacity));
    Check(result, u"Reading index definitions of %s", {FTableName});
    String names(buffer.data());
    // A list that fills the buffer may have been cut, so only a shorter one is accepted. The
    // capacity goes 1023, 2047, 4095, 8191, 16383; at the last size the list is returned as it
    // came.
    if (names.size() < static_cast<size_t>(capacity) || capacity >= 16383) return names;
    capacity = capacity * 2 + 1;
  }
}

void TQvlTable::ReadIndexDefs() {
  // Also called for a closed table, through the update handler of the collection.
  if (FRelation <= 0) OpenRelation();
  FReadingDefs = true;
  TOnExit done([this] { FReadingDefs = false; });
  FIndexDefs->BeginUpdate();
  // Declared after the flag's guard and therefore run before it: a change notice sent by EndUpdate
  // still finds FReadingDefs set and is not taken for an edit by the user.
  TOnExit endUpdate([this] { FIndexDefs->EndUpdate(); });
  FIndexDefs->Clear();
  for (const String& name : SplitGrouped(ReadIndexNames(), u',', u'"', u'"')) {
    std::vector<char16_t> desc(1024, u'\0');
    const int16_t kind = QvlRltnGetIndexDesc(FRelation, name.c_str(), desc.data(), 1023, false, false);
    TIndexDef& def = FIndexDefs->AddIndexDef();
    def.SetName(name);
    // An index that cannot be described stays in the list under its name with a marker text in
    // place of its expression. One damaged index thus neither stops the opening nor hides the
    // others.
    if (kind < 0) {
      def.SetExpression(u"CORRUPT: DELETE AND RECREATE");
      def.SetOptions(0);
      continue;
    }
    const TParsedIndexDesc parsed = ParseIndexDescription(String(desc.data()));
    platform::data::TIndexOptions options = 0;
    // An index has either an expression or a field list; code that looks for key fields can tell
    // by an empty field list.
    if (parsed.IsExpression) {
      def.SetExpression(parsed.Expression);
      options |= platform::data::ixExpression;
    } else {
      def.SetFields(parsed.Fields);
      def.SetDescFields(parsed.DescFields);
    }
    // Kind 2 is the primary key and also counts as unique, so a test for ixUnique alone, as in
    // PSGetKeyFields, finds both. Other kinds than 1 and 2 remain plain indexes.
    if (kind == 2) options |= platform::data::ixPrimary | platform::data::ixUnique;
    if (kind == 1) options |= platform::data::ixUnique;
    def.SetOptions(options);
  }
}

void TQvlTable::ReadFulltextIndexDefs() {
  if (FRelation <= 0) OpenRelation();
  int32_t level = FTableLevel;
  // With no open cursor FTableLevel is merely what was set on the component, so the relation is
  // asked for its own level. If that fails, the set level decides.
  if (!IsCursorOpen()) {
    TQvlTableInfo info{};
    if (QvlRltnGetTableInfo(FRelation, &info) >= 0) level = info.Level;
  }
  FReadingDefs = true;
  TOnExit done([this] { FReadingDefs = false; });
  FFulltextIndexDefs->BeginUpdate();
  TOnExit endUpdate([this] { FFulltextIndexDefs->EndUpdate(); });
  FFulltextIndexDefs->Clear();
  if (level < 4) {
    // The extra zeroed character ends the list, since the engine is told of 1000.
    std::vector<char16_t> names(1001, u'\0');
    QvlRltnFullTextIndexGetIndexNames(FRelation, names.data(), 1000);
    size_t start = 0;
    // The names stand one behind the other, each closed by a zero, and an empty name ends the
    // list. For A and B the start goes from 0 to 2 to 4, where the second zero in a row stops the
    // loop.
    while (start < 1000 && names[start] != u'\0') {
      const String name(names.data() + start);
      TQvlFulltextIndexDef& def = FFulltextIndexDefs->Add();
      def.SetName(name);
      def.SetFields(u"DEPRECATED NON-MAINTAINED v1 FULL-TEXT INDEX");
      start += name.size() + 1;
    }
    return;
  }
  const int16_t count = QvlRltnGetFullTextIndexCount(FRelation);
  // Full-text indexes and integrity rules are numbered from 1, the check constraints in
  // ReadConstraints from 0. Mixing the two would miss an entry or ask for one that does not exist.
  for (int16_t i = 1; i <= count; ++i) {
    auto spec = std::make_unique<TQvlFullTextIndexSpec>();
    const int16_t result = QvlRltnGetFulltextIndexSpec(FRelation, i, spec.get());
    TQvlFulltextIndexDef& def = FFulltextIndexDefs->Add();
    // Set before the result is looked at, so that a damaged index also shows the name the engine
    // delivered, if any.
    def.SetName(ArrayText(spec->Name));
    if (result < 0) {
      def.SetFields(u"CORRUPT: DELETE AND RECREATE");
      continue;
    }
    // The engine separates fields by commas, the definitions by semicolons.
    def.SetFields(Replaced(ArrayText(spec->Fields), u',', u';'));
    def.SetSeparators(ArrayText(spec->Separators));
    def.SetDictionary(ArrayText(spec->Dictionary));
  }
}

void TQvlTable::ReadConstraints() {
  // Opens no relation of its own, unlike the other readers: it counts on FRelation being open, as
  // it is when ReadAllDefs runs.
  Constraints().Clear();
  const int16_t count = QvlRltnGetCheckCount(FRelation);
  for (int16_t i = 0; i < count; ++i) {
    TQvlCheckSpec spec{};
    // A constraint that cannot be read is left out without an error; the next ones are still read.
    if (QvlRltnGetCheckSpec(FRelation, i, &spec) < 0) continue;
    auto& constraint = Constraints().Add();
    constraint.SetName(ArrayText(spec.Name).substr(0, kMaxNameChars));
    constraint.SetImportedConstraint(ArrayText(spec.SearchCondition));
  }
}

void TQvlTable::ReadForeignKeyDefs() {
  if (FRelation <= 0) OpenRelation();
  TQvlForeignKeyDefs& defs = ForeignKeyDefs();
  defs.BeginUpdate();
  TOnExit endUpdate([&defs] { defs.EndUpdate(); });
  defs.Clear();
  const int16_t count = QvlRltnGetIntegrityRuleCount(FRelation);
  for (int16_t i = 1; i <= count; ++i) {
    TQvlIntegrityRuleSpec spec{};
    if (QvlRltnGetIntegrityRuleSpec(FRelation, i, &spec) < 0) continue;
    TQvlForeignKeyDef& def = defs.Add();
    def.SetName(ArrayText(spec.Name));
    def.SetParentTableName(ArrayText(spec.MasterTable));
    def.SetParentFields(FieldNameList(ArrayText(spec.MasterIndexSpec)));
    def.SetChildFields(FieldNameList(ArrayText(spec.IndexSpec)));
    // The engine's action numbers are taken over by a plain cast, and BuildSpecRecords casts them
    // back. The enumeration's values must therefore stay equal to the engine's numbers.
    def.SetUpdateAction(static_cast<TQvlForeignKeyAction>(spec.UpdateAction));
    def.SetDeleteAction(static_cast<TQvlForeignKeyAction>(spec.DeleteAction));
  }
}

// ---------------------------------------------------------------------------
// Building the records of create and alter

TQvlTable::TSpecRecords TQvlTable::BuildSpecRecords() {
  // Turns the definition collections into engine records for both CreateTable and AlterTable.
  // Texts that would lose their meaning if cut are refused with an error, which is raised before
  // the engine has changed anything; names are cut to their limit instead.
  TSpecRecords records;
  PutText(records.Info.FileName, FTableName, kMaxTextChars);
  records.Info.Level = FTableLevel;
  PutText(records.Info.Language, FCollation, kMaxCollationChars);
  records.Info.EncryptionMethod = FEncryptionMethod;
  records.Info.Capacity = FCapacity;

  TQvlFieldDefs& fields = FieldDefsQvl();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TQvlFieldDef& def = fields.Items(i);
    const String name = def.Name();
    const int16_t type = QvlTypeToEngineType(def.DataTypeQvl());
    // Stops at the first field whose type the engine cannot store.
    if (!IsEngineTypeAvailable(type)) {
      DatabaseErrorFmt(u"Data type of field %s is not available with Quorvel tables.", {name});
    }
    TQvlFieldSpec spec{};
    spec.No = def.InitialFieldNo();
    // Texts inside the specification are addressed by offset and size, the size including the
    // closing zero. Offset, size and member have to be changed together.
    SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, StringView(name).substr(0, kMaxNameChars));
    spec.FldType = type;
    uint8_t options = 0;
    bool nullable = !def.Required();
    // Below level 4 string fields are not flagged as nullable, even if not required: an optional
    // string is nullable at level 6 but not at level 3. Together with the next test, a record id
    // is not nullable at any level.
    if (FTableLevel < 4 && (type == kQvlTypeString || type == kQvlTypeRecordId || type == kQvlTypeWideString)) {
      nullable = false;
    }
    if (FTableLevel >= 4 && type == kQvlTypeRecordId) nullable = false;
    if (nullable) options |= kOptNullable;
    const String& calc = def.CalcExpression();
    // The same member takes a collation, enumeration values, a field list or a link target,
    // depending on the type. The caller gives the limit for its kind of text, and a longer text is
    // refused.
    auto putSelect = [&](StringView Text, size_t MaxChars) {
      if (Text.size() > MaxChars) {
        DatabaseErrorFmt(u"Specification of field %s is longer than %d characters",
                         {name, static_cast<int32_t>(MaxChars)});
      }
      SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, Text);
    };
    if (!calc.empty()) {
      // 255 characters and the closing zero fill the 256 of the formula exactly.
      if (calc.size() > kMaxTextChars) {
        DatabaseErrorFmt(u"Expression of calculated field %s is longer than %d characters",
                         {name, static_cast<int32_t>(kMaxTextChars)});
      }
      SetFieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256, calc);
      // The flag is set only together with an expression; without one the property has no effect.
      if (def.InternalCalcField()) options |= kOptInternalCalc;
    }
    switch (type) {
      case kQvlTypeString:
      case kQvlTypeWideString:
        // The meaning of Param depends on the type: the length for strings, the precision for
        // floats and times, and 1 for record ids.
        spec.Param = def.Size();
        putSelect(def.Specification(), kMaxCollationChars);
        break;
      case kQvlTypeMemo:
      case kQvlTypeWideMemo:
        putSelect(def.Specification(), kMaxCollationChars);
        break;
      case kQvlTypeEnum:
        if (def.Specification().empty()) {
          DatabaseError(u"Enumeration field must specify enumeration values in Specification property.");
        }
        putSelect(def.Specification(), kMaxTextChars);
        break;
      case kQvlTypeRecordId: {
        const String& fieldList = def.Specification();
        // An empty list, or one that starts with a parenthesis, is passed on as it stands.
        // Otherwise the semicolons become commas, so A;B turns into A,B; a semicolon inside double
        // quotes does not separate.
        if (fieldList.empty() || fieldList.front() == u'(') {
          putSelect(fieldList, kMaxTextChars);
        } else {
          String joined;
          for (const String& item : SplitGrouped(fieldList, u';', u'"', u'"')) {
            if (!joined.empty()) joined += u',';
            joined += item;
          }
          putSelect(joined, kMaxTextChars);
        }
        spec.Param = 1;
        if (def.IsSpecial()) options |= kOptSpecial;
        break;
      }
      case kQvlTypeLink:
      case kQvlTypeRelation:
        if (def.Specification().empty()) {
          DatabaseError(u"Link and relation fields must specify linked table in Specification property.");
        }
        putSelect(def.Specification(), kMaxTextChars);
        // A required link carries this flag in addition to lacking the nullable one.
        if (def.Required()) options |= kOptRequiredLink;
        if (def.IsSpecial()) options |= kOptSpecial;
        break;
      case kQvlTypeFloat:
      case kQvlTypeTime:
        spec.Param = def.Precision();
        break;
      default:
        break;
    }
    // Stored after the switch, because some of its cases still add flags.
    spec.Options = options;
    records.Fields.push_back(spec);
  }

  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
    const TIndexDef& def = FIndexDefs->Items(i);
    const bool primary = (def.Options() & platform::data::ixPrimary) != 0;
    // Only primary and unique indexes travel as keys of the table. CreateTable makes the plain
    // ones afterwards with calls of their own.
    if (!primary && (def.Options() & platform::data::ixUnique) == 0) continue;
    TQvlKeySpec key{};
    key.IsPrimaryKey = primary;
    PutText(key.Name, def.Name(), kMaxNameChars);
    // A cut key would be another key, so a description that is too long is refused, whereas the
    // name above may be cut.
    PutWhole(key.Fields, IndexDescription(def.Fields(), def.DescFields(), def.Options(), def.Expression()),
             kMaxTextChars, u"Key", def.Name());
    records.Keys.push_back(key);
  }

  for (int32_t i = 0; i < Constraints().Count(); ++i) {
    const auto& constraint = Constraints().Items(i);
    TQvlCheckSpec check{};
    check.ConstraintType = 0;
    PutText(check.Name, constraint.DisplayName(), kMaxNameChars);
    PutWhole(check.SearchCondition, constraint.ImportedConstraint(), kMaxTextChars, u"Check condition",
             constraint.DisplayName());
    records.Checks.push_back(check);
  }

  TQvlForeignKeyDefs& keys = ForeignKeyDefs();
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const TQvlForeignKeyDef& def = keys.Items(i);
    TQvlIntegrityRuleSpec rule{};
    PutText(rule.Name, def.Name(), kMaxNameChars);
    // Reverses the separators of ReadForeignKeyDefs: A;B goes to the engine as A,B.
    PutWhole(rule.IndexSpec, Replaced(def.ChildFields(), u';', u','), kMaxTextChars, u"Child fields", def.Name());
    PutWhole(rule.MasterIndexSpec, Replaced(def.ParentFields(), u';', u','), kMaxTextChars, u"Parent fields",
             def.Name());
    PutWhole(rule.MasterTable, def.ParentTableName(), kMaxMasterTableChars, u"Parent table name", def.Name());
    rule.InsertAction = 0;
    rule.UpdateAction = static_cast<int16_t>(def.UpdateAction());
    rule.DeleteAction = static_cast<int16_t>(def.DeleteAction());
    records.Rules.push_back(rule);
  }
  return records;
}

// Levels above 4 mark these expressions with a leading "@", lower ones do not. Going from 4 to 6
// turns $A+1 into @$A+1, and going from 6 to 4 removes the sign again. Only the records for the
// engine are changed, not the field definitions.
void TQvlTable::TranslateCalcFields(TSpecRecords& Records, int32_t CurrentLevel, int32_t NewLevel) {
  for (TQvlFieldSpec& spec : Records.Fields) {
    String calc = FieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256);
    // Also guards the look at the first character below, which an empty text does not have.
    if (calc.empty()) continue;
    const String name = FieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41);
    if (CurrentLevel > 4 && NewLevel <= 4) {
      // An expression without the marker cannot be carried to the lower level by dropping a
      // character, so the user is asked to translate it.
      if (calc.front() != u'@') {
        DatabaseErrorFmt(String(u"Altering table %s") +
                             u": Expression for calculated field \"%s\" can not be translated to QuorvelPL. " +
                             u"Translate it manually, prefix it with \"@\" and try again",
                         {FTableName, name});
      }
      calc.erase(0, 1);
    } else if (CurrentLevel <= 4 && NewLevel > 4) {
      // 254 characters and the marker make 255, the most the formula can hold.
      if (calc.size() > 254) {
        DatabaseErrorFmt(String(u"Altering table %s") +
                             u": Expression for calculated field \"%s\" is too long to add the necessary \"@\" marker. " +
                             u"Make it one character shorter",
                         {FTableName, name});
      }
      calc.insert(calc.begin(), u'@');
    } else {
      // Both levels lie on the same side of the boundary, so the expression stays as it is.
      continue;
    }
    SetFieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256, calc);
  }
}

// ---------------------------------------------------------------------------
// Creating and maintaining tables

void TQvlTable::CreateTable() {
  CheckInactive();
  TQvlDatabase& db = ResolveDatabase();
  CheckLevelRange(FTableLevel);
  // Built before the engine is called, so an invalid definition leaves no half-made table behind.
  const TSpecRecords records = BuildSpecRecords();
  const int16_t result = QvlSessCreateTable(
      db.Handle(), &records.Info, FPassword.c_str(), static_cast<int16_t>(records.Fields.size()),
      records.Fields.data(), static_cast<int16_t>(records.Keys.size()), records.Keys.data(),
      static_cast<int16_t>(records.Checks.size()), records.Checks.data(), static_cast<int16_t>(records.Rules.size()),
      records.Rules.data());
  if (result < 0) QvlResultErrorFmt(db.Handle(), u"Creating table \"%s\"", {FTableName}, result);
  // Plain and full-text indexes need an open relation; without any index definition the work is
  // done here.
  if (FIndexDefs->Count() == 0 && FFulltextIndexDefs->Count() == 0) return;
  OpenRelation();
  // The relation was opened for the indexes alone and is closed in any case. If making an index
  // fails, the table remains with the indexes made so far.
  TOnExit close([this] {
    QvlRltnClose(FRelation);
    FRelation = 0;
  });
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
    const TIndexDef& def = FIndexDefs->Items(i);
    // These were already created as keys with the table; making them again would duplicate them.
    if ((def.Options() & (platform::data::ixPrimary | platform::data::ixUnique)) != 0) continue;
    if (IsEngineOwnedIndexName(def.Name())) continue;
    CreateIndexFrom(def.Name(), IndexDescription(def.Fields(), def.DescFields(), def.Options(), def.Expression()),
                    false);
  }
  for (int32_t i = 0; i < FFulltextIndexDefs->Count(); ++i) {
    const TQvlFulltextIndexDef& def = FFulltextIndexDefs->Items(i);
    CreateNamedFulltextIndex(def.Name(), def.Fields(), def.Dictionary(), def.Separators());
  }
}

void TQvlTable::AlterTable() {
  CheckActive();
  CheckLevelRange(FTableLevel);
  TSpecRecords records = BuildSpecRecords();
  TQvlTableInfo current{};
  // The level the table has now must be read before the restructuring, because the translation of
  // expressions depends on both the old and the new level.
  Check(QvlRltnGetTableInfo(FRelation, &current), u"Altering table %s", {FTableName});
  TranslateCalcFields(records, current.Level, FTableLevel);
  int16_t result = 0;
  {
    TQvlProgressOwnerGuard owner(this);
    // The table handle is given up before the restructuring, which works on the relation. Setting
    // FHandle to 0 keeps the old number from being used meanwhile.
    QvlTableDelete(FHandle);
    FHandle = 0;
    result = QvlRltnRestructure(
        FRelation, &records.Info, FPassword.c_str(), static_cast<int16_t>(records.Fields.size()),
        records.Fields.data(), static_cast<int16_t>(records.Keys.size()), records.Keys.data(),
        static_cast<int16_t>(records.Checks.size()), records.Checks.data(),
        static_cast<int16_t>(records.Rules.size()), records.Rules.data(), QvlProgressRelay);
    // The data set comes back on the table as it now is, also after a
    // failure (whose error then stands).
    try {
      // Gives Close a valid handle to work on; opening again then rebuilds buffers and definitions
      // from the changed table.
      ObtainHandle();
      Close();
      Open();
    } catch (...) {
      // An error in reopening is passed on only if the restructuring itself went well. Otherwise
      // it would hide the reason for the failure.
      if (result >= 0) throw;
    }
  }
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Altering table %s", {FTableName}, result);
}

void TQvlTable::DeleteTable() {
  CheckInactive();
  TQvlDatabase& db = ResolveDatabase();
  // Tables that the database keeps open in its cache are let go first, so that they do not stand
  // in the way of the deletion.
  db.CloseCachedTables();
  const int16_t result = QvlSessDeleteTable(db.Handle(), FTableName.c_str(), FPassword.c_str());
  if (result < 0) QvlResultErrorFmt(db.Handle(), u"Deleting table \"%s\"", {FTableName}, result);
}

void TQvlTable::EmptyTable() {
  WhileOpen([this] {
    CheckBrowseMode();
    Check(QvlTableEmpty(FHandle), u"Emptying table %s", {FTableName});
    // The buffers still hold records that no longer exist, so they are cleared before the data set
    // moves and tells its controls.
    ClearBuffers();
    First();
    DataEvent(TDataEvent::deDataSetChange, 0);
  });
}

void TQvlTable::DeleteAll() {
  // Needs an open table, unlike EmptyTable, which opens a closed one for the time of the call.
  CheckBrowseMode();
  ApplyStaleFilter();
  int16_t result = 0;
  // The filter text decides here, not whether the filter is on: with a text set, the marked
  // records are deleted even while Filtered is false.
  if (!FilterW().empty()) {
    if (Filtered()) QvlTableActivateFilter(FHandle, false);
    result = QvlTableDeleteMarkedRecs(FHandle, nullptr, false);
    // Switched on again before the result is checked, so that a failed deletion does not leave the
    // filter off.
    if (Filtered()) QvlTableActivateFilter(FHandle, true);
  } else {
    result = QvlTableEmpty(FHandle);
  }
  Check(result, u"Emptying table %s", {FTableName});
  ClearBuffers();
  First();
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TQvlTable::RenameTable(StringView NewTableName) {
  CheckInactive();
  TQvlDatabase& db = ResolveDatabase();
  // Both kinds of separator are refused on any platform.
  if (NewTableName.find_first_of(u"/\\") != StringView::npos) {
    DatabaseError(u"Renaming a table cannot move it. Omit directory");
  }
  const String newName(NewTableName);
  const int16_t result = QvlSessRenameTable(db.Handle(), FTableName.c_str(), newName.c_str(), FPassword.c_str());
  if (result < 0) QvlResultErrorFmt(db.Handle(), u"Renaming table %s", {FTableName}, result);
  // Set once the engine has succeeded, so after a failure the component still names the existing
  // table.
  FTableName = newName;
}

void TQvlTable::LockTable(TQvlLockType LockType) {
  CheckActive();
  // Any lock type other than the total lock is treated as a read lock.
  const int16_t kind = LockType == TQvlLockType::tltTotalLock ? kLockKindTotal : kLockKindRead;
  Check(QvlTableLock(FHandle, kind, kLockTimeOut), u"Locking table %s", {FTableName});
}

void TQvlTable::UnlockTable(TQvlLockType LockType) {
  CheckActive();
  const int16_t kind = LockType == TQvlLockType::tltTotalLock ? kLockKindTotal : kLockKindRead;
  Check(QvlTableUnlock(FHandle, kind), u"Unlocking table %s", {FTableName});
}

void TQvlTable::GetUsage(TQvlTableUsage& TableUsage) {
  CheckActive();
  Check(QvlTableGetUsage(FHandle, &TableUsage), u"Retrieving table usage");
}

void TQvlTable::SetNextAutoIncValue(int16_t FieldNo, int32_t Value) {
  CheckActive();
  Check(QvlTableSetNextRecordId(FHandle, FieldNo, Value), u"Setting AutoInc value");
}

void TQvlTable::GotoCurrent(TQvlTable& Table) {
  CheckBrowseMode();
  Table.CheckBrowseMode();
  // Database names are compared without regard to case, table names without directory and the two
  // known extensions. Record numbers mean the same only within one table.
  if (!SameText(DatabaseName(), Table.DatabaseName()) || ShortName() != Table.ShortName()) {
    DatabaseError(u"Source and destination tables are incompatible", this);
  }
  // The other table's handle may stand elsewhere than its active record, so it is placed there
  // before its number is asked.
  Table.UpdateCursorPos();
  const int32_t recNo = QvlTableGetRecNo(Table.FHandle);
  // Brings this handle up to date before the jump, as the record may have been added through the
  // other one.
  QvlTableRefresh(FHandle, true);
  const int32_t result = QvlTableSetRecNo(FHandle, recNo);
  if (result < 0) QvlResultErrorFmt(SessionHandle(), u"Setting to record number %d", {recNo}, result);
  // The engine answers with the record it reached. If 12 was asked for and the answer is another
  // number, record 12 is not there for this handle.
  if (result != recNo) DatabaseErrorFmt(u"Record %d not found", {recNo}, this);
  FOutOfTable = TQvlOutOfTable::ootNone;
  DoBeforeScroll();
  Resync(platform::data::rmExact | platform::data::rmCenter);
  DoAfterScroll();
}

bool TQvlTable::Exists() {
  if (Active()) return true;
  if (FTableName.empty()) return false;
  TQvlDatabase& db = ResolveDatabase();
  // Only the answer 1 counts as existing; an error code gives false and is not raised.
  return QvlSessExistsTable(db.Handle(), FTableName.c_str()) == 1;
}

String TQvlTable::ShortName() const {
  String name = UpperCase(platform::os::ExtractFileName(platform::os::NormalizePath(FTableName)));
  const String ext = platform::os::ExtractFileExt(name);
  // The name is already in upper case, so two comparisons are enough: data/Orders.dat becomes
  // ORDERS. Any other extension stays part of the name.
  if (ext == u".DAT" || ext == u".QVLT") name.resize(name.size() - ext.size());
  return name;
}

String TQvlTable::TableFileName() {
  // An open table is asked for its real file. For a closed one the name is put together: directory
  // data, table orders and level 6 give orders.qvlt inside data, level 5 gives orders.dat.
  if (Active()) {
    TQvlTableInfo info{};
    Check(QvlRltnGetTableInfo(FRelation, &info), u"Opening table \"%s\"", {FTableName});
    return ArrayText(info.FileName);
  }
  String name = FTableName;
  const String dir = Directory();
  const bool absolute = !name.empty() && (name.front() == u'/' || name.front() == u'\\');
  if (!absolute && !dir.empty()) {
    // A delimiter is added only if the directory does not already end in one of either kind.
    const char16_t last = dir.back();
    name = (last == u'/' || last == u'\\' ? dir : dir + platform::os::kPathDelim) + name;
  }
  if (platform::os::ExtractFileExt(name).empty()) name += FTableLevel > 5 ? u".qvlt" : u".dat";
  return name;
}

String TQvlTable::PSGetKeyFields() {
  String result = TQvlDataSet::PSGetKeyFields();
  // A key known to the base class is taken first; without a table there are no indexes to look at.
  if (!result.empty() || !Exists()) return result;
  FIndexDefs->Update();
  for (int32_t i = 0; i < FIndexDefs->Count(); ++i) {
    const TIndexDef& def = FIndexDefs->Items(i);
    // Primary keys pass as well, since ReadIndexDefs marks them as unique too. Expression indexes
    // are left out by their empty field list.
    if ((def.Options() & platform::data::ixUnique) == 0 || def.Fields().empty()) continue;
    const std::vector<String> names = SplitGrouped(def.Fields(), u';', u'"', u'"');
    const bool allFields =
        std::all_of(names.begin(), names.end(), [this](const String& n) { return FindField(n) != nullptr; });
    // The first index whose columns are all present as fields of the data set wins; an index with
    // a missing field could not identify a record from the data set's values.
    if (allFields) return def.Fields();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Database check

void TQvlDatabase::Check(TQvlTable& CheckTable, TQvlTable& ResultTable) {
  // The result table must be closed, since SetTableName refuses a new name on an open one.
  ResultTable.Close();
  const int16_t relation = CheckTable.RelationHandle();
  int32_t result = 0;
  {
    TQvlProgressOwnerGuard owner(&CheckTable);
    result = QvlSessCheckTable(FHandle, relation, QvlProgressRelay);
  }
  // A positive result is the handle of a table that holds the findings, not a mere success code.
  if (result <= 0) QvlResultError(FHandle, u"Checking database", result);
  // The result relation lives while the handle on it does: the result
  // table opens its own handle before this one goes.
  struct THandleGuard {
    int32_t Handle;
    // Releases the handle on every way out, also when reading the table's info or opening the
    // result table raises an error.
    ~THandleGuard() { QvlTableDelete(Handle); }
  } guard{result};
  TQvlTableInfo info{};
  QvlCheckResult(QvlRltnGetTableInfo(QvlTableGetRltnHdl(result), &info), FHandle, u"Checking database");
  ResultTable.SetTableName(ArrayText(info.FileName));
  ResultTable.Open();
}

}  // namespace engine::components
