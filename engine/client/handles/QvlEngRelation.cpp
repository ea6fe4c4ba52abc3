// The handle interface's relation functions: a relation's name, record
// count, table information, constraints and parent links; its indexes
// (described, created, deleted, rebuilt); closing it.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/schema/QvlExpressions.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"

namespace engine {

namespace {

// Callers get these codes back unchanged, so the values belong to the interface. kQvlIndexMissing
// serves not only for indexes: a constraint position out of range answers it too.
constexpr int16_t kQvlIndexMissing = -16;
constexpr int16_t kQvlCannotCloseRelation = -51;
// Answered for a column name that does not resolve to a fitting relation column, and also for an
// integrity rule number out of range.
constexpr int16_t kQvlUnknownColumn = -10;
constexpr int16_t kQvlIndexNotCreated = -18;
constexpr int16_t kQvlIndexNotOpen = -32;
constexpr int16_t kQvlIndexNotDeleted = -48;
constexpr int16_t kQvlTextTooLong = -103;

// The interface's guard for the work of a relation function.
template <typename TResult, typename TBody>
TResult GuardedRelation(int16_t RltnHdl, TBody&& Body) {
  // The handle is not resolved to its session here: the guard gets a callable for that next to the
  // body.
  return QvlGuard<TResult>([RltnHdl] { return TRelationList::GetSessionHandle(RltnHdl); }, std::forward<TBody>(Body));
}

// The relation frame: Local(relation) for a relation of a local session,
// the remote session's answer (not offered yet) for a remote one, else
// InvalidResult; inside the guard.
template <typename TResult, typename TLocal>
TResult OnRelation(int16_t RltnHdl, TResult InvalidResult, TLocal&& Local) {
  // TResult is deduced from InvalidResult, so the type of that argument fixes the return type of
  // the whole call. The lambda spells out its return type because its branches may yield different
  // types that must all convert to TResult.
  return GuardedRelation<TResult>(RltnHdl, [&]() -> TResult {
    switch (ClassifyRltnHdl(RltnHdl)) {
      case kQvlHdlLocal: {
        // Classifying a handle as local does not prove that a relation stands behind it, so the
        // lookup is tested again. A handle without a relation gets the same answer as an invalid
        // one.
        TQvlRelation* relation = GlobalRelationList().GetRelation(RltnHdl);
        return relation != nullptr ? Local(*relation) : InvalidResult;
      }
      case kQvlHdlRemote:
        return GetRemoteSessionOfRltnHdl(RltnHdl)->NotYetImplemented();
      default:
        return InvalidResult;
    }
  });
}

// The relation frame for base tables only: any other relation answers
// InvalidResult like an invalid handle.
template <typename TResult, typename TLocal>
TResult OnBaseTable(int16_t RltnHdl, TResult InvalidResult, TLocal&& Local) {
  // The kind of table is tested on the relation object itself, after the inner frame has found it.
  // Local therefore receives a reference that exists and has the right type.
  return OnRelation(RltnHdl, InvalidResult, [&](TQvlRelation& Relation) -> TResult {
    auto* table = dynamic_cast<TQvlBaseTable*>(&Relation);
    return table != nullptr ? Local(*table) : InvalidResult;
  });
}

// The frames with the remote form: Remote(session) for a relation of a
// remote session, which sends the request of the same name.
template <typename TResult, typename TLocal, typename TRemote>
TResult OnRelation(int16_t RltnHdl, TResult InvalidResult, TLocal&& Local, TRemote&& Remote) {
  // Remote handles are answered here, so the shorter frame called below meets only local and
  // invalid ones and its NotYetImplemented branch is not reached this way. A function without a
  // remote form calls the shorter frame directly and does reach that branch.
  return GuardedRelation<TResult>(RltnHdl, [&]() -> TResult {
    if (ClassifyRltnHdl(RltnHdl) == kQvlHdlRemote) return Remote(*GetRemoteSessionOfRltnHdl(RltnHdl));
    return OnRelation(RltnHdl, InvalidResult, Local);
  });
}

// The remote test has to come before the table test: the cast to a base table needs a local
// relation object, which a remote handle does not offer. Whether a remote relation is a base table
// is thus left to the remote session.
template <typename TResult, typename TLocal, typename TRemote>
TResult OnBaseTable(int16_t RltnHdl, TResult InvalidResult, TLocal&& Local, TRemote&& Remote) {
  return GuardedRelation<TResult>(RltnHdl, [&]() -> TResult {
    if (ClassifyRltnHdl(RltnHdl) == kQvlHdlRemote) return Remote(*GetRemoteSessionOfRltnHdl(RltnHdl));
    return OnBaseTable(RltnHdl, InvalidResult, Local);
  });
}

// A null callback becomes an empty function object. Wrapping it in the lambda regardless would
// give a function that looks callable and then calls through a null pointer.
TQvlProgressFunc ToProgressFunc(TQvlEngProgressFunc ProgFun) {
  if (ProgFun == nullptr) return {};
  return [ProgFun](int32_t Done, int32_t Total) { return ProgFun(Done, Total); };
}

// Every index of the table anew, then those of the link tables of its
// relation columns; a failure does not stop the others.
int16_t RegenerateAllIndexes(TQvlBaseTable& Table, const TQvlProgressFunc& Progress) {
  // The table's own result only sets the starting value. The loop below can turn 0 into the
  // failure but never the failure back into 0, so one failed rebuild decides the answer although
  // the remaining link tables are still processed.
  int16_t result = Table.RegenIndex(Progress) < 0 ? kQvlEngineFailure : int16_t{0};
  const int16_t sessHdl = Table.Services().SessionHdl();
  for (int32_t no = 1; no <= Table.ColumnCount(); ++no) {
    const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&Table.GetColumnDef(no));
    // Columns that are not of type 12, the relation columns, or that have no linked relation are
    // passed over and do not count as failures.
    if (column == nullptr || column->ColumnType() != 12 || column->LinkedRltnIdx <= 0) continue;
    auto* link = dynamic_cast<TQvlBaseTable*>(GlobalRelationList().GetSessionRelation(sessHdl, column->LinkedRltnIdx));
    // A linked relation that the session list does not hold, or that is no base table, counts as a
    // failure, because its indexes could not be rebuilt.
    if (link == nullptr || link->RegenIndex(Progress) < 0) result = kQvlEngineFailure;
  }
  return result;
}

// A table file name without its table extension, for comparing link-table
// names of every level.
String WithoutTableExt(const String& Name) {
  // At most one extension is removed, and only when something stands before it: "orders.dat" gives
  // "orders", "a.dat.qvlt" gives "a.dat", and a name that is just ".dat" stays whole because its
  // length is not greater than that of the extension.
  for (const std::u16string_view ext : {std::u16string_view(u".qvlt"), std::u16string_view(u".dat")}) {
    if (Name.size() > ext.size() && platform::rtl::SameText(std::u16string_view(Name).substr(Name.size() - ext.size()), ext)) {
      return Name.substr(0, Name.size() - ext.size());
    }
  }
  return Name;
}

// The relation column of Relation whose link table is LinkTable; empty when
// there is none.
String RelationColumnTo(TQvlRelation& Relation, const TQvlRelation& LinkTable) {
  // Both sides of the comparison lose their extension: the link table's StdName here, and below
  // the file name that Relation calculates for each relation column. Without that, the same link
  // table under ".qvlt" and ".dat" would not match. The first matching column wins.
  const String linkName = WithoutTableExt(LinkTable.StdName());
  for (int32_t no = 1; no <= Relation.ColumnCount(); ++no) {
    const TQvlColumnDef& column = Relation.GetColumnDef(no);
    if (column.ColumnType() != 12) continue;
    if (platform::rtl::SameText(WithoutTableExt(Relation.CalcRelTableFileName(column.Name)), linkName)) {
      return column.Name;
    }
  }
  return String();
}

}  // namespace

// FullName chooses between the relation's FullName and its Name. The local form answers 0 once the
// text is handed out, so the return value does not tell the length of the name.
int16_t QvlRltnGetName(int16_t RltnHdl, char16_t* Name, int16_t TextLen, bool FullName) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        OutText(FullName ? Relation.FullName() : Relation.Name(), Name, TextLen);
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetName(RltnHdl, Name, TextLen, FullName); });
}

int32_t QvlRltnRecordCount(int16_t RltnHdl) {
  // The braces make the invalid answer an int32_t, and with it the result type of the frame; an
  // int16_t constant here would narrow the record count. A negative count from a local relation is
  // raised to 0.
  return OnRelation(
      RltnHdl, int32_t{kQvlInvalidTableHdl},
      [](TQvlRelation& Relation) { return std::max(Relation.RecordCount(), int32_t{0}); },
      [RltnHdl](TQvlRemoteSession& Session) { return Session.QvlRltnRecordCount(RltnHdl); });
}

int16_t QvlRltnClose(int16_t RltnHdl) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [RltnHdl](TQvlRelation&) -> int16_t {
        TQvlLocalSession* session = GetLocalSessionByHdl(TRelationList::GetSessionHandle(RltnHdl));
        // The catalog works with the relation's index inside its session, not with the handle, so
        // the handle is split into session and index first. The negative codes of TryCloseRelation
        // are all folded into kQvlCannotCloseRelation.
        const int16_t rc = session->Catalog()->TryCloseRelation(TRelationList::GetRltnIdx(RltnHdl), false, true);
        return rc < 0 ? kQvlCannotCloseRelation : int16_t{0};
      },
      [RltnHdl](TQvlRemoteSession& Session) { return Session.QvlRltnClose(RltnHdl); });
}

int16_t QvlRltnGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        String text;
        // Index numbers may have gaps, so a number without an index file is skipped. The comma is
        // put before a name once the text holds something, which keeps gaps from leaving empty
        // entries: files "A", none, "B" give "A,B". A relation without indexes gives an empty text
        // and still answers 0.
        for (int32_t no = Relation.FirstIndexNo(); no <= Relation.LastIndexNo(); ++no) {
          const TQvlIndexFile* file = Relation.GetIndexFile(static_cast<TQvlIndexNo>(no));
          if (file == nullptr) continue;
          if (!text.empty()) text += u',';
          text += file->Name();
        }
        OutText(text, Names, MaxLen);
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetIndexNames(RltnHdl, Names, MaxLen); });
}

int16_t QvlRltnGetRealIndexName(int16_t RltnHdl, const char16_t* IndexName, char16_t* RealIndexName,
                                int16_t MaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        // The text is handed out before the test for empty, so a name that is not found sets the
        // caller's buffer as well and then answers kQvlIndexMissing. A standard exception from the
        // lookup is turned into the engine failure right here and does not travel on to the
        // frame's guard.
        try {
          const String real = Relation.GetRealIndexName(InText(IndexName));
          OutText(real, RealIndexName, MaxLen);
          return real.empty() ? kQvlIndexMissing : int16_t{0};
        } catch (const std::exception&) {
          return kQvlEngineFailure;
        }
      },
      [](TQvlRemoteSession&) -> int16_t { return -1; });
}

int16_t QvlRltnGetCheckCount(int16_t RltnHdl) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [](TQvlRelation& Relation) {
        // The clamp keeps the narrowing cast from wrapping: 40000 constraints answer 32767, where
        // the bare cast would give -25536, which a caller would take for an error code.
        return static_cast<int16_t>(std::clamp<int32_t>(Relation.GetConstraintCount(), 0, INT16_MAX));
      },
      [RltnHdl](TQvlRemoteSession& Session) { return Session.QvlRltnGetCheckCount(RltnHdl); });
}

int16_t QvlRltnGetIntegrityRuleCount(int16_t RltnHdl) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [](TQvlRelation& Relation) {
        return static_cast<int16_t>(std::clamp<int32_t>(Relation.GetIntegrityRuleCount(), 0, INT16_MAX));
      },
      [RltnHdl](TQvlRemoteSession& Session) { return Session.QvlRltnGetIntegrityRuleCount(RltnHdl); });
}

int16_t QvlRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TQvlCheckSpec* CheckSpec) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        // Constraint positions count from 0, so with three constraints 0 to 2 are accepted. The
        // integrity rules below count from 1 instead.
        if (Index < 0 || Index >= Relation.GetConstraintCount()) return kQvlIndexMissing;
        const TQvlCheckDef* check = Relation.GetConstraint(Index);
        if (check == nullptr) return kQvlIndexMissing;
        // CheckSpec may be null; the call then only tells whether the constraint exists. A
        // constraint without a condition gives an empty search condition.
        if (CheckSpec != nullptr) {
          SetRecordText(CheckSpec->Name, check->Name());
          SetRecordText(CheckSpec->SearchCondition,
                        check->Condition() != nullptr ? check->Condition()->Source() : String());
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetCheckSpec(RltnHdl, Index, CheckSpec); });
}

int16_t QvlRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TQvlIntegrityRuleSpec* Spec) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        // Rule numbers count from 1 for the caller and from 0 inside the relation: with two rules,
        // 1 and 2 are accepted and read the rules at 0 and 1. Accepting 0 would ask the relation
        // for rule -1.
        if (Index < 1 || Index > Relation.GetIntegrityRuleCount()) return kQvlUnknownColumn;
        const TQvlForeignKeyDef* rule = Relation.GetIntegrityRule(Index - 1);
        if (rule == nullptr) return kQvlUnknownColumn;
        if (Spec != nullptr) {
          SetRecordText(Spec->Name, rule->Name());
          SetRecordText(Spec->MasterTable, rule->ParentTableName());
          SetRecordText(Spec->MasterIndexSpec, rule->ParentColumnNamesQvl());
          SetRecordText(Spec->IndexSpec, rule->ColumnNamesQvl());
          Spec->InsertAction = static_cast<int16_t>(rule->UpdateAction());
          Spec->UpdateAction = static_cast<int16_t>(rule->UpdateAction());
          Spec->DeleteAction = static_cast<int16_t>(rule->DeleteAction());
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetIntegrityRuleSpec(RltnHdl, Index, Spec); });
}

int16_t QvlRltnGetTableInfo(int16_t RltnHdl, TQvlTableInfo* TableInfo) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        // With a null TableInfo the call still answers 0 for a local base table, which makes it
        // usable as a plain test of the handle.
        if (TableInfo != nullptr) {
          SetRecordText(TableInfo->FileName, Table.FileName());
          TableInfo->Level = Table.Level();
          SetRecordText(TableInfo->Language, Table.GetCollationName());
          TableInfo->EncryptionMethod = Table.GetEncryptionMethod();
          TableInfo->Capacity = Table.GetCapacity();
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetTableInfo(RltnHdl, TableInfo); });
}

int16_t QvlRltnGetIndexDesc(int16_t RltnHdl, const char16_t* Name, char16_t* Desc, int16_t MaxLen, bool Readable,
                            bool IncludeLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        const int16_t no = Relation.GetIndexNo(InText(Name));
        // Only a negative number means that the name is unknown; 0 is a valid index number here.
        // The full-text indexes differ: their numbers start at 1.
        if (no < 0) return kQvlIndexMissing;
        const auto indexNo = static_cast<TQvlIndexNo>(no);
        // The index has to be open before its specification is read, so a failed open ends the
        // call with the caller's buffer untouched.
        if (!Relation.CheckIndexOpen(indexNo, false)) return kQvlIndexNotOpen;
        OutText(Relation.GetIndexSpecification(indexNo, Readable, false, IncludeLen ? 1 : 0, false), Desc, MaxLen);
        const TQvlIndexFile* file = Relation.GetIndexFile(indexNo);
        if (file == nullptr) return kQvlIndexNotOpen;
        // The result carries the kind of index: 2 for the primary key, 1 for another unique index,
        // 0 for one that allows duplicates. The primary key is tested first so that it does not
        // answer 1 when it is marked unique as well.
        if (file->IsPrimaryKey()) return 2;
        return file->MustBeUnique() ? int16_t{1} : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnGetIndexDesc(RltnHdl, Name, Desc, MaxLen, Readable, IncludeLen);
      });
}

int16_t QvlRltnCreateIndex(int16_t RltnHdl, const char16_t* Name, const char16_t* Desc, bool MustBeUnique,
                           int32_t Capacity, TQvlEngProgressFunc ProgFun) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        // kQvlIndexNotCreated is given to GuardedCall as its failure code and is also what a
        // negative return code becomes, so the caller sees the same answer for both ways of
        // failing. Any other return code becomes 0.
        return GuardedCall(Table.Services(), kQvlIndexNotCreated, [&]() -> int16_t {
          const int16_t rc =
              Table.CreateUserIndex(InText(Name), InText(Desc), MustBeUnique, Capacity, ToProgressFunc(ProgFun));
          return rc < 0 ? kQvlIndexNotCreated : int16_t{0};
        });
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnCreateIndex(RltnHdl, Name, Desc, MustBeUnique); });
}

int16_t QvlRltnDeleteIndex(int16_t RltnHdl, const char16_t* Name) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        const int16_t no = Table.GetIndexNo(InText(Name));
        if (no < 0) return kQvlIndexMissing;
        // Any value other than 0 from DeleteIndex counts as a failure here, whereas creating an
        // index fails only on a negative one.
        return Table.DeleteIndex(static_cast<TQvlIndexNo>(no)) != 0 ? kQvlIndexNotDeleted : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnDeleteIndex(RltnHdl, Name); });
}

int16_t QvlRltnRefreshIndex(int16_t RltnHdl, const char16_t* IndexName, TQvlEngProgressFunc ProgFun) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        const TQvlProgressFunc progress = ToProgressFunc(ProgFun);
        const String name = InText(IndexName);
        // An empty index name asks for everything: all indexes of the table and those of its link
        // tables. A given name rebuilds that single index and leaves the link tables alone.
        if (name.empty()) return RegenerateAllIndexes(Table, progress);
        const int16_t no = Table.GetIndexNo(name);
        if (no < 0) return kQvlIndexMissing;
        return Table.ErzeugeIndexFile(static_cast<TQvlIndexNo>(no), 0, true, progress) < 0 ? kQvlEngineFailure
                                                                                           : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnRefreshIndex(RltnHdl, IndexName); });
}

// The counter follows the highest record id in use; a table that cannot
// be written or read answers the engine failure (its reason stays the last
// error) rather than a success.
int16_t QvlRltnRecalcAutoInc(int16_t RltnHdl) {
  // This call uses the frame without a remote form, so a handle of a remote session gets that
  // session's NotYetImplemented answer.
  return OnBaseTable(RltnHdl, kQvlInvalidRltnHdl, [&](TQvlBaseTable& Table) -> int16_t {
    return GuardedCall(Table.Services(), kQvlEngineFailure, [&]() -> int16_t {
      return Table.RecalcAutoInc() < 0 ? kQvlEngineFailure : int16_t{0};
    });
  });
}

int16_t QvlRltnActivateEditLocks(int16_t RltnHdl, bool Value) {
  // An invalid handle answers kQvlInvalidSessionHdl here, not kQvlInvalidRltnHdl as in most
  // neighbouring functions; callers that compare codes depend on the difference.
  return OnRelation(
      RltnHdl, kQvlInvalidSessionHdl,
      [Value](TQvlRelation& Relation) -> int16_t {
        return Relation.ActivateEditLocks(Value) != 0 ? kQvlUnexpectedFailure : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnActivateEditLocks(RltnHdl, Value); });
}

int16_t QvlRltnGetRelationTableName(int16_t RltnHdl, const char16_t* FieldName, char16_t* TableName,
                                    int16_t MaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        // The name is calculated from the field name alone; this function does not check that such
        // a column exists or that it is a relation column. RelationColumnTo relies on the same
        // calculation to match a column to its link table.
        OutText(Relation.CalcRelTableFileName(InText(FieldName)), TableName, MaxLen);
        return 0;
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnGetRelationTableName(RltnHdl, FieldName, TableName, MaxLen);
      });
}

// Answers the handle of the parent relation, 0 when there is none, or a negative code, and
// describes the link in the two texts. An ordinary parent is described by the index descriptions
// of both sides. When the parent is a link table, the call steps over it to the relation beyond
// and names the relation column instead, which fills only one of the two texts.
int16_t QvlRltnGetParentRltn(int16_t RltnHdl, char16_t* ParentFields, char16_t* ChildFields, int16_t ParentMaxLen,
                             int16_t ChildMaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        const int16_t sessHdl = TRelationList::GetSessionHandle(RltnHdl);
        TQvlAdlModel& model = *GetLocalSessionByHdl(sessHdl)->Catalog()->AdlModel();
        const TQvlRltnIdx own = TRelationList::GetRltnIdx(RltnHdl);
        TQvlRltnIdx parent = model.ParentRltnIdx(own);
        // Without a parent the call ends before either buffer is written, so their contents mean
        // nothing after an answer of 0 from here.
        if (parent < 1) return 0;
        String parentText;
        String childText;
        TQvlRelation* parentRelation = GlobalRelationList().GetSessionRelation(sessHdl, parent);
        // A link table that is itself the primary relation is not stepped over but treated as an
        // ordinary parent.
        if (parentRelation != nullptr && parentRelation->IsRelFile && parent != model.PrimaryRltnIdx() &&
            parentRelation->ColumnCount() >= 1) {
          // A link table between this relation and the link table's own parent:
          // the relation column on the side that owns the link table.
          const auto* first = dynamic_cast<const TQvlAdlColumnDef*>(&parentRelation->GetColumnDef(1));
          // The first column of the link table tells which side owns it. Example: relation 5 has
          // link table 7 as its parent, and the parent of 7 is 3. If the first column of 7 links
          // to 5, ChildFields gets the relation column of 5 and ParentFields stays empty; if it
          // links to 3, ParentFields gets the column of 3. Both cases answer the handle of 3.
          const TQvlRltnIdx owner = first != nullptr ? first->LinkedRltnIdx : TQvlRltnIdx{0};
          const TQvlRltnIdx linkParent = model.ParentRltnIdx(parent);
          if (own == owner) {
            childText = RelationColumnTo(Relation, *parentRelation);
          } else if (TQvlRelation* grand = GlobalRelationList().GetSessionRelation(sessHdl, linkParent)) {
            parentText = RelationColumnTo(*grand, *parentRelation);
          }
          // From here on parent means the relation behind the link table. It can be 0 when the
          // link table has no parent of its own, which the last return turns into the answer 0.
          parent = linkParent;
        } else {
          model.GetChildIndexDesc(own, parent, childText);
          model.GetParentIndexDesc(own, parent, parentText);
        }
        // Both lengths are checked before either text is written, so the caller never receives one
        // half of the link without the other. A text of exactly the maximum length passes: with a
        // limit of 20, 20 characters are accepted and 21 answer kQvlTextTooLong. A negative limit
        // counts as 0, which admits only an empty text.
        if (childText.size() > static_cast<size_t>(std::max<int16_t>(ChildMaxLen, 0)) ||
            parentText.size() > static_cast<size_t>(std::max<int16_t>(ParentMaxLen, 0))) {
          return kQvlTextTooLong;
        }
        OutText(childText, ChildFields, ChildMaxLen);
        OutText(parentText, ParentFields, ParentMaxLen);
        return parent > 0 ? TRelationList::CalcRltnHdl(sessHdl, parent) : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnGetParentRltn(RltnHdl, ParentFields, ChildFields, ParentMaxLen, ChildMaxLen);
      });
}

// Answers how the relation hangs on the given master: 2 when the master is its direct parent, 1
// when it has a different parent, and 0 or a negative code as QvlRltnGetParentRltn gave it. To
// find out, the master is made the primary relation of the session's model for the length of the
// call.
int16_t QvlRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, char16_t* ParentIndexDesc,
                             char16_t* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidSessionHdl,
      [&](TQvlRelation&) -> int16_t {
        const int16_t sessHdl = TRelationList::GetSessionHandle(RltnHdl);
        // The master must belong to the same local session, because only its index is used from
        // here on and an index has a meaning only within one session. Index 4 of another session
        // would silently name a different relation in this model.
        if (ClassifyRltnHdl(MasterRltnHdl) != kQvlHdlLocal ||
            TRelationList::GetSessionHandle(MasterRltnHdl) != sessHdl) {
          return kQvlInvalidRltnHdl;
        }
        TQvlAdlModel& model = *GetLocalSessionByHdl(sessHdl)->Catalog()->AdlModel();
        // The primary relation comes back on every path, an exception included.
        struct TRestorePrimary {
          TQvlAdlModel& Model;
          TQvlRltnIdx Saved;
          ~TRestorePrimary() {
            // The destructor sets the primary relation back only when it differs from the saved
            // one, so nothing is set when the master was the primary relation already.
            if (Model.PrimaryRltnIdx() != Saved) Model.SetPrimaryRltnIdx(Saved);
          }
        } restore{model, model.PrimaryRltnIdx()};
        // The restoring object is built before this switch, so even a refused change leaves
        // through its destructor. The model's own code goes back to the caller.
        if (const int16_t rc = model.SetPrimaryRltnIdx(TRelationList::GetRltnIdx(MasterRltnHdl)); rc < 0) return rc;
        // The parent has to be asked for while the master is still primary, since the model's
        // parent links are read under that setting. The result is held in a local value, and the
        // old primary relation returns only when the lambda ends.
        const int16_t parent =
            QvlRltnGetParentRltn(RltnHdl, ParentIndexDesc, ChildIndexDesc, ParentMaxLen, ChildMaxLen);
        if (parent == MasterRltnHdl) return 2;
        return parent <= 0 ? parent : int16_t{1};
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnGetMasterLink(RltnHdl, MasterRltnHdl, ParentIndexDesc, ChildIndexDesc, ParentMaxLen,
                                            ChildMaxLen);
      });
}

int16_t QvlRltnGetFullTextIndexCount(int16_t RltnHdl) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [](TQvlBaseTable& Table) {
        // Limited to the int16_t range for the same reason as the constraint count.
        return static_cast<int16_t>(std::clamp<int32_t>(Table.GetFullTextIndexCount(), 0, INT16_MAX));
      },
      [RltnHdl](TQvlRemoteSession& Session) { return Session.QvlRltnGetFullTextIndexCount(RltnHdl); });
}

int16_t QvlRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TQvlFullTextIndexSpec* Spec) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        // Full-text index numbers run from 1 up to and including the count, and the number is
        // passed on unchanged, unlike that of an integrity rule.
        if (IndexNo < 1 || IndexNo > Table.GetFullTextIndexCount()) return kQvlIndexMissing;
        const TQvlFulltextIndex* index = Table.GetFullTextIndex(IndexNo);
        if (index == nullptr) return kQvlIndexMissing;
        // The name is filled in before the index is opened. After kQvlIndexNotOpen the caller can
        // thus still tell which index failed, while Fields, Dictionary and Separators have not
        // been written.
        if (Spec != nullptr) SetRecordText(Spec->Name, index->Name());
        if (!Table.CheckFullTextIndexOpen(IndexNo)) return kQvlIndexNotOpen;
        if (Spec != nullptr) {
          SetRecordText(Spec->Fields, index->FieldNames());
          SetRecordText(Spec->Dictionary, index->DictionaryName());
          SetRecordText(Spec->Separators, index->Separators());
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnGetFulltextIndexSpec(RltnHdl, IndexNo, Spec); });
}

namespace {

// The counterpart of ToProgressFunc for callbacks with a caller's parameter. The parameter is not
// stored in the function object but arrives with each call, so it has to be passed along
// separately wherever this is used.
TQvlProgressFunc2 ToProgressFunc2(TQvlEngProgressFunc2 ProgFun) {
  if (ProgFun == nullptr) return {};
  return [ProgFun](int32_t Done, int32_t Total, void* Param) { return ProgFun(Done, Total, Param); };
}

}  // namespace

int16_t QvlRltnCreateFullTextIndex2(int16_t RltnHdl, const char16_t* Name, const char16_t* Fields,
                                    const char16_t* Dictionary, const char16_t* Separators,
                                    TQvlEngProgressFunc2 ProgressFunc, void* ProgressParam) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        // The table's return code goes back unchanged here, while refreshing and deleting a
        // full-text index map theirs to the codes of this interface.
        return Table.CreateFullTextIndex(InText(Name), InText(Fields), InText(Dictionary), InText(Separators),
                                         ToProgressFunc2(ProgressFunc), ProgressParam);
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnCreateFullTextIndex2(RltnHdl, Name, Fields, Dictionary, Separators,
                                                   ToProgressFunc2(ProgressFunc), ProgressParam);
      });
}

int16_t QvlRltnRefreshFullTextIndex(int16_t RltnHdl, const char16_t* IndexName, TQvlEngProgressFunc2 ProgressFunc,
                                    void* ProgressParam) {
  return OnBaseTable(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlBaseTable& Table) -> int16_t {
        const int16_t no = Table.GetFullTextIndexNo(InText(IndexName));
        // Numbers of full-text indexes start at 1, so 0 also means that the name is unknown.
        if (no < 1) return kQvlIndexMissing;
        // A failed rebuild is reported, not taken for success.
        return Table.RefreshFullTextIndex(no, ToProgressFunc2(ProgressFunc), ProgressParam) < 0 ? kQvlEngineFailure
                                                                                                : int16_t{0};
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnRefreshFullTextIndex(RltnHdl, IndexName, ToProgressFunc2(ProgressFunc), ProgressParam);
      });
}

int16_t QvlRltnDeleteFulltextIndex(int16_t RltnHdl, const char16_t* IndexName) {
  return GuardedRelation<int16_t>(RltnHdl, [&]() -> int16_t {
    // An invalid handle is caught before the frame because it answers kQvlInvalidSessionHdl here.
    // A valid local handle whose relation is no base table still gets kQvlInvalidRltnHdl from the
    // frame.
    if (ClassifyRltnHdl(RltnHdl) == kQvlHdlInvalid) return kQvlInvalidSessionHdl;
    return OnBaseTable(
        RltnHdl, kQvlInvalidRltnHdl,
        [&](TQvlBaseTable& Table) -> int16_t {
          const int16_t no = Table.GetFullTextIndexNo(InText(IndexName));
          if (no < 1) return kQvlIndexMissing;
          return Table.DeleteFulltextIndex(no) < 0 ? kQvlIndexNotDeleted : int16_t{0};
        },
        [&](TQvlRemoteSession& Session) { return Session.QvlRltnDeleteFulltextIndex(RltnHdl, IndexName); });
  });
}

namespace {

// Names each followed by a zero character into Buffer: at most MaxLen
// units, the last of them zero when the list had to be cut.
void OutZeroList(const String& List, char16_t* Buffer, int16_t MaxLen) {
  if (Buffer == nullptr || MaxLen <= 0) return;
  // Example: the names "ab" and "cd" make a list of 7 units, two of them closing zeros at the end.
  // With room for 7 it is copied whole. With room for 5 the copy would end in "d", which is
  // overwritten by zero, so the caller reads "ab" and "c". An empty list copies nothing, and the
  // cut below cannot then reach before the buffer.
  const size_t count = std::min(List.size(), static_cast<size_t>(MaxLen));
  std::copy_n(List.begin(), count, Buffer);
  if (count < List.size()) Buffer[count - 1] = 0;
}

}  // namespace

int16_t QvlRltnFullTextIndexGetIndexNames(int16_t RltnHdl, char16_t* Names, int16_t MaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        const int16_t sessHdl = TRelationList::GetSessionHandle(RltnHdl);
        String list;
        for (int32_t no = 1; no <= Relation.ColumnCount(); ++no) {
          const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&Relation.GetColumnDef(no));
          // The names come from the relations that the relation columns point to through
          // RelatedRltnIdx. Two columns pointing to the same relation put its name into the list
          // twice.
          if (column == nullptr || column->ColumnType() != 12 || column->RelatedRltnIdx <= 0) continue;
          TQvlRelation* related = GlobalRelationList().GetSessionRelation(sessHdl, column->RelatedRltnIdx);
          if (related == nullptr) continue;
          const String name = related->Name();
          const size_t dot = name.find_last_of(u'.');
          // Only a dot in the last part of the path starts an extension: "dir/words.dat" gives
          // "dir/words", while "a.b/words" stays whole because a slash follows its last dot. The
          // test for a missing dot comes first, so no search starts from npos.
          list += dot == String::npos || name.find_first_of(u"/\\", dot) != String::npos ? name : name.substr(0, dot);
          list += char16_t{0};
        }
        // This extra zero makes an empty name that marks the end of the list. A relation without
        // matching columns gives a list of just this one character.
        list += char16_t{0};
        OutZeroList(list, Names, MaxLen);
        return 0;
      },
      [&](TQvlRemoteSession& Session) { return Session.QvlRltnFullTextIndexGetIndexNames(RltnHdl, Names, MaxLen); });
}

int16_t QvlRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, char16_t* Names, int16_t MaxLen) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        // Relation indexes are numbered per session, so the index handle must come from the same
        // session as the relation before its index is compared with those in the columns.
        if (TRelationList::GetSessionHandle(IndexHdl) != TRelationList::GetSessionHandle(RltnHdl))
          return kQvlInvalidRltnHdl;
        const TQvlRltnIdx indexIdx = TRelationList::GetRltnIdx(IndexHdl);
        // Without this test an index of 0 would match every relation column that has no related
        // relation.
        if (indexIdx <= 0) return kQvlInvalidRltnHdl;
        String list;
        for (int32_t no = 1; no <= Relation.ColumnCount(); ++no) {
          const auto* column = dynamic_cast<const TQvlAdlColumnDef*>(&Relation.GetColumnDef(no));
          if (column == nullptr || column->ColumnType() != 12 || column->RelatedRltnIdx != indexIdx) continue;
          list += column->Name;
          list += char16_t{0};
        }
        if (Names != nullptr && MaxLen > 0) {
          const size_t count = std::min(list.size(), static_cast<size_t>(MaxLen));
          std::copy_n(list.begin(), count, Names);
          Names[count] = 0;
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) {
        return Session.QvlRltnFullTextIndexGetRelationNames(RltnHdl, IndexHdl, Names, MaxLen);
      });
}

namespace {

// The keyword-table options: bit 0 reuse the index table, bit 1 do not add
// new words, bit 2 minimal mode, bit 3 scan HTML, bit 4 scan RTF.
uint16_t KeywordOptions(const TQvlFullTextDefinition& Definition) {
  // Bit 1 is the inverse of its field: it is set when IncludeNewWords is false. Example: an
  // existing index table, no new words and HTML scanning give 1 + 2 + 8 = 11.
  uint16_t mode = 0;
  if (Definition.UseExistingIndexTable) mode |= 1;
  if (!Definition.IncludeNewWords) mode |= 2;
  if (Definition.MinimalMode) mode |= 4;
  if (Definition.ScanHtml) mode |= 8;
  if (Definition.ScanRTF) mode |= 16;
  return mode;
}

}  // namespace

// Builds the full-text index of one relation column in three steps: it finds the index table by
// name and checks that the column relates to it and has a link table, lets the catalog do the
// build, then writes the counts into the definition and resets open cursors. FullTextDefinition is
// therefore both input and output.
int16_t QvlRltnCreateFullTextIndex(int16_t RltnHdl, TQvlFullTextDefinition* FullTextDefinition,
                                   TQvlEngProgressFunc Progress) {
  return OnRelation(
      RltnHdl, kQvlInvalidRltnHdl,
      [&](TQvlRelation& Relation) -> int16_t {
        if (FullTextDefinition == nullptr) return kQvlInvalidRltnHdl;
        TQvlFullTextDefinition& def = *FullTextDefinition;
        const int16_t sessHdl = TRelationList::GetSessionHandle(RltnHdl);
        TQvlLocalSession& session = *GetLocalSessionByHdl(sessHdl);
        const int16_t indexHdl = QvlSessFindRltnHdl(sessHdl, TextOf(def.IndexTable).c_str());
        // The search goes by name and may answer no handle at all. The index table must be a local
        // one of the same session, since its index is compared with the column's and used again
        // for the cursors below.
        if (indexHdl <= 0 || ClassifyRltnHdl(indexHdl) != kQvlHdlLocal ||
            TRelationList::GetSessionHandle(indexHdl) != sessHdl) {
          return kQvlInvalidRltnHdl;
        }
        const TQvlRltnIdx indexIdx = TRelationList::GetRltnIdx(indexHdl);
        const String columnName = TextOf(def.Relation);
        const int16_t columnNo = Relation.FindColumn(columnName, false);
        // A column number below 1 means the name was not found, and the column definition is then
        // not asked for.
        const auto* column =
            columnNo > 0 ? dynamic_cast<const TQvlAdlColumnDef*>(&Relation.GetColumnDef(columnNo)) : nullptr;
        // An unknown column, one that is no relation column and one that relates to a different
        // table all answer alike; the last error names the column the caller gave.
        if (column == nullptr || column->ColumnType() != 12 || column->RelatedRltnIdx != indexIdx) {
          session.Services()->SetLastError(kMsgUnknownIdentifier, {columnName});
          return kQvlUnknownColumn;
        }
        // The build needs the link table as well, so the column must name one and the session must
        // hold it.
        if (column->LinkedRltnIdx <= 0 ||
            GlobalRelationList().GetSessionRelation(sessHdl, column->LinkedRltnIdx) == nullptr) {
          return kQvlInvalidRltnHdl;
        }
        const String maskName = TextOf(def.MaskField);
        // The mask field is optional. No name and a name that is not found both become 0, so a
        // misspelt mask field does not stop the build.
        const int16_t maskNo =
            maskName.empty() ? int16_t{0} : std::max<int16_t>(Relation.FindColumn(maskName, false), 0);
        int32_t sizeRel = 0;
        int32_t sizeIndex = 0;
        int32_t recordsRead = 0;
        const int16_t rc = session.Catalog()->CreateFullTextIndex(
            TRelationList::GetRltnIdx(RltnHdl), columnName, FullTextFieldListText(def), TextOf(def.ExtendedCharSet),
            maskNo, def.MaxReference, TextOf(def.ContraIndex), KeywordOptions(def), def.WorkStep,
            ToProgressFunc(Progress), sizeRel, sizeIndex, recordsRead);
        // The counts are written before the return code is tested, so they reach the caller after
        // a failed build too. They start at 0 and keep that value if the catalog does not set
        // them.
        def.RecordsRead = recordsRead;
        def.SizeOfIndexTable = sizeIndex;
        def.SizeOfRelTable = sizeRel;
        // A failed build is reported, not taken for success.
        if (rc < 0) return rc;
        // Open handles on the index table see its new rows from the first one.
        for (int32_t hdl = 1; hdl <= kQvlMaxLocalTableHdl; ++hdl) {
          TQvlCursor* cursor = GetCursorOfTableHdl(hdl);
          if (cursor != nullptr && GetSessionHdlOfTableHdl(hdl) == sessHdl && cursor->RltnIdx() == indexIdx) {
            cursor->First();
          }
        }
        return 0;
      },
      [&](TQvlRemoteSession& Session) -> int16_t {
        // The local branch tests for a null definition itself, so the remote branch needs its own
        // test before the request is sent.
        if (FullTextDefinition == nullptr) return kQvlInvalidRltnHdl;
        return Session.QvlRltnCreateFullTextIndex(RltnHdl, FullTextDefinition);
      });
}

}  // namespace engine
