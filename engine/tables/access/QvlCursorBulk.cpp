// The cursor's bulk operations: locating the first record of the view that
// satisfies a condition, search and replace by compiled statements, and
// export of the view into another relation.
#include <algorithm>

#include "engine/storage/types/QvlData.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/access/QvlCursorOps.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"

namespace engine {

namespace {

// The accessor answers this code when there is no further record. SearchAndReplace takes it as the
// normal end of its loop, also for an empty relation, while other negative codes raise.
constexpr int16_t kNoRecord = -19;
// Compared with the low four bits of Mode only, so option bits do not disturb it: 0x45 & 0x0F is
// 5, which moves the cursor, while bit 0x40 separately selects local formats.
constexpr int16_t kModeLocateAndMove = 5;
constexpr int32_t kReplaceProgressStep = 1000;
constexpr int32_t kReplaceProgressTotal = 10000;

[[noreturn]] void Fail() { throw EQvlEngine(kInternalEngineError, platform::rtl::FormatArgs{}); }

// Owns the condition lent to Accessor as its filter for the scope;
// afterwards the filter is taken back (before the condition is freed) and
// the accessor reset.
template <typename TCondition>
class TLentFilterOf {
 public:
  // Condition may be null, as in a replacement without a condition. The object then only resets
  // the accessor at the end of the scope.
  TLentFilterOf(TQvlAccessor& Accessor, std::unique_ptr<TCondition> Condition)
      : FAccessor(Accessor), FCondition(std::move(Condition)) {}
  ~TLentFilterOf() {
    FAccessor.SetFilter(nullptr);
    FAccessor.Reset();
  }
  TLentFilterOf(const TLentFilterOf&) = delete;
  TLentFilterOf& operator=(const TLentFilterOf&) = delete;
  TCondition* Condition() const { return FCondition.get(); }

 private:
  TQvlAccessor& FAccessor;
  std::unique_ptr<TCondition> FCondition;
};

}  // namespace

// ---------------------------------------------------------------- locate

int16_t TQvlCursor::Locate(const String& FilterExpression, TQvlExpressionSyntax Syntax, int16_t Mode) {
  // EQvlEngine is caught first because it alone is recorded as the session's last error; both
  // handlers answer the same code.
  try {
    TQvlAccessor& helper = CatalogAccessor();
    std::unique_ptr<TQvlCursorCondition> condition = MakeCursorCondition(*FSession, helper, Syntax, FilterExpression);
    TQvlPrepareOptions options;
    if ((Mode & 0x40) != 0) options.Include(TQvlPrepareOption::tpoLocalFormats);
    condition->Condition->Prepare(options);
    // The reference is taken before the pointer is moved into lent. Moving changes only the owner,
    // so test stays valid as long as lent lives, whereas condition is null from there on.
    IQvlContextCondition& test = *condition->Condition;
    const TLentFilterOf<TQvlCursorCondition> lent(helper, std::move(condition));
    helper.SetBestAccess(test);
    helper.SetFilter(MakeFilterStandIn(test));
    // The condition filters the catalog's accessor, not the cursor's own, so the filter of the
    // view stays in place. The result is computed before lent takes the filter back.
    return FAccessor->FindFirstCommonRecord(helper, (Mode & 0x0F) == kModeLocateAndMove) ? kCurFound : kCurOk;
  } catch (const EQvlEngine& e) {
    FSession->Services()->SetLastError(e);
    return kCurInvalidCondition;
  } catch (const platform::rtl::Exception&) {
    return kCurInvalidCondition;
  }
}

// ---------------------------------------------------------------- search and replace

int32_t TQvlCursor::SearchAndReplace(const String& ConditionText, const String& ReplacementText,
                                     const TQvlProgressFunc& ProgressFunc, bool /*Transaction*/) {
  TQvlLocalSession& session = *FSession;
  IQplCompiler* compiler = session.Compiler();
  IQplInterpreter* interpreter = session.Interpreter();
  // Checked before anything is compiled or locked, because all three are used without a further
  // test below. The database environment, in contrast, may be null.
  if (compiler == nullptr || interpreter == nullptr || session.Context() == nullptr)
    throw EQvlEngine(kMsgUnknownError, u"no language layer for statements");
  if (IQplDbEnvironment* environment = session.DbEnvironment())
    environment->SetAvailableRltnIdxs(RltnIdxSetOf(FRltnIdx));
  TQvlAccessor& helper = CatalogAccessor();
  // The session's own condition: it runs in the session's context, on the
  // catalog's accessor for this relation.
  std::unique_ptr<TQvlCondition> condition;
  if (!ConditionText.empty()) {
    condition = session.Services()->CreateCondition(TQvlExpressionSyntax::tesQuorvelPL, ConditionText);
    if (condition == nullptr) throw EQvlEngine(kMsgUnknownError, u"no language layer for conditions");
    condition->Prepare(RltnIdxSetOf(FRltnIdx), FRltnIdx, TQvlPrepareOptions());
  }
  AnsiString statements;
  // Compiled once, before the write lock is taken, so an error in the text leaves the relation
  // untouched and needs no clean-up. The loop evaluates the compiled block for each record.
  compiler->CompileBlock(0, ReplacementText, RltnIdxSetOf(FRltnIdx), statements, session.QplProgram(),
                         session.DbEnvironment());
  const TLentFilterOf<TQvlCondition> lent(helper, std::move(condition));
  if (lent.Condition() != nullptr) {
    helper.SetBestAccess(*lent.Condition());
    helper.SetFilter(MakeFilterStandIn(*lent.Condition()));
  }
  TQvlRelation& relation = Relation();
  int32_t visited = 0;
  // The clean-up runs whatever happens inside.
  const auto cleanUp = [&](bool Locked) {
    // The flush precedes EndWrite so that it happens while the lock is still held. Locked is false
    // only when WaitWrite failed and there is nothing to release. The dirty flag makes a later
    // Refresh bring the view up to date.
    relation.Flush(false);
    FDirtyFlag = true;
    if (Locked) relation.EndWrite();
    session.CtrlU = false;
    if (ProgressFunc) ProgressFunc(kReplaceProgressTotal, kReplaceProgressTotal);
  };
  if (relation.WaitWrite() < 0) {
    cleanUp(false);
    Fail();
  }
  try {
    int16_t rc = helper.First();
    while (rc == 0 && !session.CtrlU) {
      // The record must be in edit state before the statements run and posted before Next leaves
      // it. It counts as visited even when the statements changed nothing in it.
      if (helper.Edit() < 0) Fail();
      interpreter->EvaluateStatements(0, statements, *session.Context());
      if (helper.Post() < 0) Fail();
      ++visited;
      // Reports every 1000 records, and the position wraps: record 3000 reports 3000 of 10000,
      // record 10000 reports 0, record 12000 reports 2000. A nonzero answer requests a stop.
      if (visited % kReplaceProgressStep == 0 && ProgressFunc &&
          ProgressFunc(visited % kReplaceProgressTotal, kReplaceProgressTotal) != 0)
        session.CtrlU = true;
      // Leaving before Next keeps rc at 0, so a stop is not taken for an error and the count so
      // far is returned.
      if (session.CtrlU) break;
      rc = helper.Next();
    }
    if (rc < 0 && rc != kNoRecord) Fail();
  } catch (...) {
    // A record left half edited is cancelled while the write lock is still held. Records posted
    // before the failure are not taken back here.
    if (helper.EditState() != TQvlEditState::esBrowse) helper.Cancel();
    cleanUp(true);
    throw;
  }
  cleanUp(true);
  return visited;
}

// ---------------------------------------------------------------- export

int32_t TQvlCursor::ExportInto(TQvlAccessor& Destination, const String& /*Selection*/,
                               const std::vector<int32_t>& SourceColumns, int32_t Mode, bool /*Transaction*/,
                               const TQvlProgressFunc& ProgressFunc) {
  TQvlLocalSession& session = *FSession;
  // A stop request left over from earlier work would otherwise end the loop before the first
  // record.
  session.CtrlU = false;
  if (ProgressFunc) ProgressFunc(0, RecordCount());
  TQvlRelation& target = *Destination.Relation();
  TQvlRelation& source = Relation();
  // The target is locked for writing before the source is locked for reading; when the second lock
  // fails, the first must be released before returning.
  if (const int16_t rc = target.WaitWrite(); rc < 0) return rc;
  if (const int16_t rc = source.WaitRead(); rc < 0) {
    target.EndWrite();
    return rc;
  }
  int32_t exported = 0;
  int16_t result = 0;
  // Target columns beyond the end of the list are left alone: with 5 columns and a list of 3
  // entries, only columns 1 to 3 are considered.
  const int32_t columns = std::min<int32_t>(target.ColumnCount(), static_cast<int32_t>(SourceColumns.size()));
  try {
    // Walks the cursor's own accessor, so the view's filter and order apply and the cursor's
    // position moves along. With a Mode other than 1 nothing is appended and the count stays 0.
    for (int16_t rc = FAccessor->First(); rc == 0 && !session.CtrlU; rc = FAccessor->Next()) {
      if (Mode != 1) continue;
      result = Destination.Append();
      if (result < 0) break;
      for (int32_t i = 1; i <= columns; ++i) {
        const int32_t from = SourceColumns[static_cast<size_t>(i - 1)];
        // With SourceColumns {2, 0, 1}, target column 1 takes source column 2, column 2 is skipped
        // and column 3 takes source column 1. Record id columns of the target are never copied
        // into.
        if (from <= 0 || from > source.ColumnCount() || target.GetDataType(i) == kQvlTypeRecordId) continue;
        CopyColumnValue(Destination, static_cast<int16_t>(i), static_cast<int16_t>(from));
      }
      // Formulas are calculated only after all columns are copied, since they may depend on them,
      // and before Post stores the record.
      target.BerechneFormeln(Destination.RecordPtr(), TQvlCalculationPurposes{TQvlCalculationPurpose::clpAppending,
                                                                              TQvlCalculationPurpose::clpUpdating});
      result = Destination.Post();
      if (result < 0) break;
      ++exported;
    }
  } catch (...) {
    if (Destination.EditState() != TQvlEditState::esBrowse) Destination.Cancel();
    source.EndRead();
    target.Flush(true);
    target.EndWrite();
    session.CtrlU = false;
    throw;
  }
  // A failed Append or Post can leave the new record open; it is dropped before the target is
  // flushed and unlocked.
  if (result < 0 && Destination.EditState() != TQvlEditState::esBrowse) Destination.Cancel();
  source.EndRead();
  target.Flush(true);
  target.EndWrite();
  // Saved before the flag is cleared, because it still decides the result below.
  const bool canceled = session.CtrlU;
  session.CtrlU = false;
  if (result < 0 || canceled) {
    if (canceled) {
      FSession->Services()->SetLastError(kMsgOperationCanceled, platform::rtl::FormatArgs{});
      // A cancel after successful posts still is a failure for the caller.
      return result < 0 ? result : -kMsgOperationCanceled;
    }
    return result;
  }
  if (ProgressFunc) ProgressFunc(100, 100);
  return exported;
}

// Copies from the current record of the cursor's accessor into the record being appended in
// Destination. Wide text targets are tested first, so they receive a String whatever the source
// type is.
void TQvlCursor::CopyColumnValue(TQvlAccessor& Destination, int16_t ToColumn, int16_t FromColumn) {
  TQvlRelation& target = *Destination.Relation();
  const int16_t toType = target.GetDataType(ToColumn);
  if (toType == kQvlTypeWideString || toType == kQvlTypeWideMemo) {
    String text;
    FAccessor->GetAsString(FromColumn, text);
    Destination.SetAsStringW(ToColumn, text, false);
  } else if (toType == Relation().GetDataType(FromColumn)) {
    const TQvlDataType& type = *Destination.GetDataType(ToColumn);
    TQvlDataValue value;
    // When the value cannot be read, the target column keeps what Append gave it.
    if (FAccessor->GetValue(FromColumn, value, type) >= 0) Destination.SetValue(ToColumn, value, type);
  } else {
    // Differing types meet in text form: the source column is read as text and the target column
    // converts it to its own type.
    AnsiString text;
    FAccessor->GetAsString(FromColumn, text);
    Destination.SetAsStringA(ToColumn, text, false);
  }
}

}  // namespace engine
