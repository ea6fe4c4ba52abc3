// Definition changes beside transactions, with kills. A seeded generator
// runs steps over a database of two or three tables (a memo of up to 25 KB
// and a blob of up to 20 KB in every record, a full-text dictionary):
// transactions of inserts, updates and deletes that commit or roll back,
// with a definition change tried (and refused) inside some; definition
// changes between them (columns added and dropped by a restructure, indexes
// and full-text indexes made and dropped, tables made, dropped and
// renamed). Names are a class of their own: tables are made and renamed
// under names that begin with "~" or "~~", dotted names and names that
// begin like another table's, renamed to a name that existed, to their own
// name, to it in another case and back, and the name a rename freed is
// taken by a table made or renamed next. One
// process runs a step and is killed at one of its writes; the next opener,
// killed at one of its own writes in turn or not, must leave the state the
// model had before the step or after it (every table's columns, indexes and
// records with their memos and blobs), a clean table check, no file of a
// restructure or undo log behind, and take a transaction of its own.
// Power cuts at every sync of a step under secure flush must do the same.
// Two direct cases: a restructure killed at each of its writes, and the
// commit record of the restructuring session's next transaction.
//
// By default a few seeds run with a few kill points per step; QVL_LONG_TESTS
// runs more seeds, longer sequences and every kill point of the restructure.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/files/QvlCommitRecord.h"
#include "platform/os/Path.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/engine/tables/table/KillSweepSupport.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/support/PowerCut.h"

namespace engine::table_test {
namespace {
namespace definition_kill {

using catalog_test::AddLongInt;
using catalog_test::AddWide;
using catalog_test::TFolder;
using catalog_test::TLocal;
using platform::rtl::IntToStr;

// Seconds a child may take before it counts as hung.
constexpr int kChildSeconds = 30;

// ---------------------------------------------------------------- the model

// Columns every table starts with; added ones follow.
constexpr int16_t kName = 1;
constexpr int16_t kMenge = 2;
constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;
const char16_t kDictionary[] = u"Words";
const char16_t kFullText[] = u"Text";

struct TRow {
  int32_t Menge = 0;
  int32_t MemoLength = 0;
  int32_t BlobLength = 0;
  uint32_t Seed = 0;
  // Values of the added columns (a column added later reads 0).
  std::map<String, int32_t> Extras;
};

struct TTableModel {
  std::vector<String> Extras;
  std::map<String, TRow> Rows;
  std::set<String> Indexes;
  bool FullText = false;
};
using TModel = std::map<String, TTableModel>;

std::string Utf8(const String& Text) { return StringToUtf8(Text); }

// One line per table's columns, per index and full-text index and per
// record, as the image of a database is taken (sorted).
std::vector<std::string> ImageOf(const TModel& Model) {
  std::vector<std::string> lines;
  for (const auto& [name, table] : Model) {
    std::string columns = Utf8(name) + " columns Name,Menge,Notiz,Bild";
    for (const String& extra : table.Extras) columns += "," + Utf8(extra);
    lines.push_back(columns);
    for (const String& index : table.Indexes) lines.push_back(Utf8(name) + " index " + Utf8(index));
    if (table.FullText) lines.push_back(Utf8(name) + " fulltext " + Utf8(kFullText));
    for (const auto& [key, row] : table.Rows) {
      std::string line = Utf8(name) + " row " + Utf8(key) + " " + std::to_string(row.Menge) + " memo " +
                         Digest(MemoOf(row.MemoLength, row.Seed)) + " blob " +
                         Digest(BlobOf(row.BlobLength, row.Seed));
      for (const String& extra : table.Extras) {
        const auto value = row.Extras.find(extra);
        line += " " + Utf8(extra) + "=" + std::to_string(value == row.Extras.end() ? 0 : value->second);
      }
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---------------------------------------------------------------- steps

enum class TKind {
  tkInsert,
  tkUpdate,
  tkDelete,
  tkAddColumn,
  tkDropColumn,
  tkCreateIndex,
  tkDropIndex,
  tkCreateTable,
  tkDropTable,
  tkCreateFullText,
  tkRenameTable,
};

struct TOp {
  TKind Kind;
  String Table;
  // The record's name, or the column's or index's, or the name the table
  // is renamed to.
  String Name;
  TRow Row;
};

enum class TEnd { teNone, teCommit, teRollback, teOutside };

struct TStep {
  // teNone: one definition change outside a transaction; teOutside: one
  // record change outside a transaction, its tables then written back.
  TEnd End = TEnd::teNone;
  std::vector<TOp> Ops;
  // A definition change tried after the first record change, refused.
  std::optional<TOp> Refused;

  std::string Describe() const {
    static const char* const kinds[] = {"insert",       "update",     "delete",      "add column",
                                        "drop column",  "make index", "drop index",  "make table",
                                        "drop table",   "make full-text index", "rename"};
    std::string text = End == TEnd::teNone       ? ""
                       : End == TEnd::teCommit   ? "committed: "
                       : End == TEnd::teOutside ? "outside a transaction: "
                                                 : "rolled back: ";
    for (const TOp& op : Ops) {
      text += op.Kind == TKind::tkRenameTable
                  ? "rename " + Utf8(op.Table) + " to " + Utf8(op.Name) + "; "
                  : std::string(kinds[static_cast<int>(op.Kind)]) + " " + Utf8(op.Table) + "." + Utf8(op.Name) + "; ";
    }
    if (Refused) text += "refused inside: " + std::string(kinds[static_cast<int>(Refused->Kind)]);
    return text;
  }
};

void Apply(const TOp& Op, TModel& Model) {
  TTableModel& table = Model[Op.Table];
  switch (Op.Kind) {
    case TKind::tkInsert:
    case TKind::tkUpdate: table.Rows[Op.Name] = Op.Row; break;
    case TKind::tkDelete: table.Rows.erase(Op.Name); break;
    case TKind::tkAddColumn: table.Extras.push_back(Op.Name); break;
    case TKind::tkDropColumn:
      table.Extras.erase(std::find(table.Extras.begin(), table.Extras.end(), Op.Name));
      for (auto& [key, row] : table.Rows) row.Extras.erase(Op.Name);
      break;
    case TKind::tkCreateIndex: table.Indexes.insert(Op.Name); break;
    case TKind::tkDropIndex: table.Indexes.erase(Op.Name); break;
    case TKind::tkCreateTable: break;
    case TKind::tkDropTable: Model.erase(Op.Table); break;
    case TKind::tkCreateFullText: table.FullText = true; break;
    case TKind::tkRenameTable:
      if (Op.Name == Op.Table) break;
      Model[Op.Name] = std::move(table);
      Model.erase(Op.Table);
      break;
  }
}

TModel After(const TStep& Step, TModel Model) {
  if (Step.End == TEnd::teRollback) return Model;
  for (const TOp& op : Step.Ops) Apply(op, Model);
  return Model;
}

// The steps of a seed from the model as created, each to be killed.
class TGenerator {
 public:
  explicit TGenerator(uint32_t Seed) : FRandom(Seed), FSeed(Seed) {}

  // The first steps of a seed give tables names of the names' class, by
  // the seed, and the third takes the name a rename freed; then
  // transactions and definition changes alike.
  TStep Next(const TModel& Model) {
    const int32_t step = FSteps++;
    if (step < 2) return Named(Model, (FSeed + 3 * static_cast<uint32_t>(step)) % NamedSteps().size());
    if (step == 2 && !FFreed.empty()) return TakeFreed(Model);
    return Pick(2) == 0 ? Transaction(Model) : Definition(Model);
  }

 private:
  int32_t Pick(int32_t Count) { return std::uniform_int_distribution<int32_t>(0, Count - 1)(FRandom); }
  // Lengths of 0, of a few bytes, and up to the most, each a third of the time.
  int32_t Length(int32_t Most) {
    const int32_t kind = Pick(3);
    return kind == 0 ? 0 : kind == 1 ? 1 + Pick(300) : Pick(Most + 1);
  }
  String AnyTable(const TModel& Model) {
    auto at = Model.begin();
    std::advance(at, Pick(static_cast<int32_t>(Model.size())));
    return at->first;
  }
  TRow NewValues(const TTableModel& Table) {
    TRow row;
    row.Menge = Pick(1000);
    row.MemoLength = Length(kMaxMemo);
    row.BlobLength = Length(kMaxBlob);
    row.Seed = static_cast<uint32_t>(FRandom());
    for (const String& extra : Table.Extras) row.Extras[extra] = Pick(100) + 1;
    return row;
  }

  TStep Transaction(const TModel& Model) {
    TStep step;
    const int32_t end = Pick(4);
    step.End = end == 0 ? TEnd::teRollback : end == 1 ? TEnd::teOutside : TEnd::teCommit;
    TModel model = Model;
    const int32_t count = step.End == TEnd::teOutside ? 1 : 1 + Pick(5);
    for (int32_t n = 0; n < count; ++n) {
      TOp op{TKind::tkInsert, AnyTable(model), String(), {}};
      const TTableModel& table = model[op.Table];
      const int32_t what = table.Rows.empty() ? 0 : Pick(table.Rows.size() > 10 ? 2 : 3);
      if (what == 0 || (what == 2 && table.Rows.size() > 10)) {
        op.Kind = what == 0 ? TKind::tkInsert : TKind::tkDelete;
      } else {
        op.Kind = what == 1 ? TKind::tkUpdate : TKind::tkDelete;
      }
      if (op.Kind == TKind::tkInsert) {
        op.Name = u"r" + IntToStr(++FRows);
      } else {
        auto at = table.Rows.begin();
        std::advance(at, Pick(static_cast<int32_t>(table.Rows.size())));
        op.Name = at->first;
      }
      if (op.Kind != TKind::tkDelete) op.Row = NewValues(table);
      Apply(op, model);
      step.Ops.push_back(op);
    }
    if (step.End != TEnd::teOutside && Pick(4) == 0) {
      static const TKind kRefused[] = {TKind::tkAddColumn, TKind::tkCreateIndex, TKind::tkCreateTable,
                                       TKind::tkDropTable, TKind::tkRenameTable};
      step.Refused = TOp{kRefused[Pick(5)], AnyTable(Model), u"y" + IntToStr(++FNames), {}};
      if (step.Refused->Kind == TKind::tkCreateTable) step.Refused->Table = u"t9";
      if (step.Refused->Kind == TKind::tkCreateIndex) step.Refused->Name = u"ByY";
      if (step.Refused->Kind == TKind::tkRenameTable) step.Refused->Name = u"t9";
    }
    return step;
  }

  TStep Definition(const TModel& Model) {
    std::vector<TOp> choices;
    for (const auto& [name, table] : Model) {
      if (table.Extras.size() < 3) choices.push_back({TKind::tkAddColumn, name, u"x" + IntToStr(FNames + 1), {}});
      if (!table.Extras.empty()) choices.push_back({TKind::tkDropColumn, name, table.Extras[static_cast<size_t>(Pick(static_cast<int32_t>(table.Extras.size())))], {}});
      choices.push_back({table.Indexes.empty() ? TKind::tkCreateIndex : TKind::tkDropIndex, name, u"ByMenge", {}});
      if (!table.FullText) choices.push_back({TKind::tkCreateFullText, name, kFullText, {}});
    }
    // Tables made, dropped (two stay) and renamed, each as often as all
    // the other changes together.
    std::vector<TOp> names;
    if (const String free = FreeName(Model); !free.empty()) names.push_back({TKind::tkCreateTable, free, String(), {}});
    if (Model.size() > 2) names.push_back({TKind::tkDropTable, AnyTable(Model), String(), {}});
    const String renamed = AnyTable(Model);
    names.push_back({TKind::tkRenameTable, renamed, RenameTarget(Model, renamed), {}});
    TStep step;
    step.Ops.push_back(Pick(2) == 0 ? names[static_cast<size_t>(Pick(static_cast<int32_t>(names.size())))]
                                    : choices[static_cast<size_t>(Pick(static_cast<int32_t>(choices.size())))]);
    const TOp& op = step.Ops.back();
    if (op.Kind == TKind::tkAddColumn) ++FNames;
    if (op.Kind == TKind::tkRenameTable && op.Name != op.Table) FFreed.push_back(op.Table);
    if (op.Kind == TKind::tkRenameTable) FRenamedTo = op.Name;
    if (op.Kind == TKind::tkDropTable) FFreed.push_back(op.Table);
    return step;
  }

  // The names a table may get: new ones of every kind a user may choose
  // (beginning with "~" or "~~", dotted, beginning like another table's),
  // and those of tables renamed away or dropped.
  static bool Taken(const TModel& Model, const String& Name) {
    for (const auto& [table, model] : Model)
      if (platform::rtl::SameText(table, Name)) return true;
    return platform::rtl::SameText(Name, kDictionary);
  }
  String FreeName(const TModel& Model) {
    static const char16_t* const kNames[] = {u"t3", u"~t1", u"~~t2", u"t1.x", u"t10", u"~t3", u"t2.y.z"};
    std::vector<String> free;
    for (const String& name : FFreed)
      if (!Taken(Model, name)) free.push_back(name);
    // A freed name is taken next half the time.
    if (!free.empty() && Pick(2) == 0) return free.back();
    for (const char16_t* name : kNames)
      if (!Taken(Model, name)) free.push_back(name);
    return free.empty() ? String() : free[static_cast<size_t>(Pick(static_cast<int32_t>(free.size())))];
  }
  // Where Table is renamed to: its own name, its name in another case, back
  // to the name it had, or a free name.
  String RenameTarget(const TModel& Model, const String& Table) {
    const int32_t kind = Pick(6);
    if (kind == 0) return Table;
    if (kind == 1) {
      String other = Table;
      for (char16_t& c : other) c = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
      if (other != Table) return other;
    }
    const String free = FreeName(Model);
    return free.empty() ? Table : free;
  }
  // A step that names a table by the names' class (NamedSteps()[Which]); a name
  // taken already gives way to a free one.
  static const std::vector<TOp>& NamedSteps() {
    static const std::vector<TOp> steps = {{TKind::tkCreateTable, u"~t1", String(), {}},
                                           {TKind::tkCreateTable, u"t1.x", String(), {}},
                                           {TKind::tkRenameTable, u"t2", u"~~t2", {}},
                                           {TKind::tkRenameTable, u"t1", u"T1", {}},
                                           {TKind::tkRenameTable, u"t1", u"t1.x", {}},
                                           {TKind::tkRenameTable, u"t2", u"t2", {}}};
    return steps;
  }
  TStep Named(const TModel& Model, size_t Which) {
    TOp op = NamedSteps()[Which];
    if (op.Kind == TKind::tkCreateTable && Taken(Model, op.Table)) op.Table = FreeName(Model);
    if (op.Kind == TKind::tkRenameTable) {
      if (!Model.count(op.Table)) op.Table = AnyTable(Model);
      if (op.Name != op.Table && !platform::rtl::SameText(op.Name, op.Table) && Taken(Model, op.Name))
        op.Name = FreeName(Model);
      if (op.Name.empty()) op.Name = op.Table;
      if (op.Name != op.Table) FFreed.push_back(op.Table);
      FRenamedTo = op.Name;
    }
    if (op.Table.empty()) return Transaction(Model);
    return TStep{TEnd::teNone, {op}, std::nullopt};
  }
  // The name the last rename or drop freed taken: by a table made under
  // it, by another table renamed to it, or by the renamed one back.
  TStep TakeFreed(const TModel& Model) {
    const String freed = FFreed.back();
    if (Taken(Model, freed)) return Transaction(Model);
    TOp op{TKind::tkCreateTable, freed, String(), {}};
    const String renamed = FRenamedTo.empty() || !Model.count(FRenamedTo) ? AnyTable(Model) : FRenamedTo;
    if (FSeed % 3 == 2) op = TOp{TKind::tkRenameTable, AnyTable(Model), freed, {}};
    if (FSeed % 3 == 0) op = TOp{TKind::tkRenameTable, renamed, freed, {}};
    if (op.Kind == TKind::tkRenameTable) FFreed.push_back(op.Table);
    return TStep{TEnd::teNone, {op}, std::nullopt};
  }

  std::mt19937 FRandom;
  int32_t FRows = 100;
  int32_t FNames = 0;
  uint32_t FSeed;
  int32_t FSteps = 0;
  // Names tables had before they were renamed away or dropped, and the
  // name the last rename gave.
  std::vector<String> FFreed;
  String FRenamedTo;
};

// The database as created: t1 (index ByMenge, full-text index Text) and t2,
// three records each.
TModel StartModel() {
  TModel model;
  for (const char16_t* name : {u"t1", u"t2"}) {
    TTableModel& table = model[name];
    for (int32_t r = 1; r <= 3; ++r)
      table.Rows[u"r" + IntToStr(r)] = TRow{r * 10, r * 7000, r * 5000, static_cast<uint32_t>(r), {}};
  }
  model[u"t1"].Indexes.insert(u"ByMenge");
  model[u"t1"].FullText = true;
  return model;
}

// ---------------------------------------------------------------- running steps in a database

String DbPath(const String& Dir, bool SingleFile) { return Dir + (SingleFile ? u"shop.qvld" : u"shop"); }

// Whether the database of the test's processes is managed: its catalog
// tables name the tables (set before the children fork).
bool GManaged = false;

void AddBasicColumns(TQvlColumnDefs& Columns) {
  AddWide(Columns, u"Name", 20);
  AddLongInt(Columns, u"Menge");
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, 6), 0));
  Columns.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, 6), 0));
}

// The catalog takes a dotted name with its extension.
String PathOf(const String& Name) { return Name.find(u'.') != String::npos ? Name + u".qvlt" : Name; }

int16_t CreateTable(TQvlCatalog& Catalog, const String& Name, const TQvlColumnDefs& Columns) {
  return Catalog.CreateTable(PathOf(Name), String(), TQvlEncryptionMethod::temNone, String(), 6, 1000, Columns,
                             nullptr, nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
}

// The slot of table Name, opened when it is not open; 0 or less when it cannot be.
int16_t Open(TLocal& S, const String& Name) {
  return S.Catalog().TryOpenTable(PathOf(Name), String(), kQvlRightsAccess, true, false);
}
TQvlBaseTable* TableOf(TLocal& S, const String& Name) {
  const int16_t idx = Open(S, Name);
  return idx > 0 ? dynamic_cast<TQvlBaseTable*>(S.Catalog().GetRelation(idx)) : nullptr;
}

// The user tables of the database (without the dictionary), sorted.
std::vector<String> UserTables(TLocal& S) {
  platform::rtl::TStringList names;
  S.Catalog().GetTableNames(names);
  std::vector<String> tables;
  for (size_t i = 0; i < names.Count(); ++i)
    if (names[i] != kDictionary) tables.push_back(names[i]);
  std::sort(tables.begin(), tables.end());
  return tables;
}

// Restructures table RltnIdx into Columns, carrying over the columns of the same name.
int16_t Alter(TLocal& S, TQvlRltnIdx RltnIdx, const TQvlColumnDefs& Columns) {
  TQvlRelation& old = *S.Catalog().GetRelation(RltnIdx);
  TQvlTransferVector transfer{};
  for (int32_t c = 0; c < Columns.Count(); ++c) {
    const int16_t from = old.FindColumn(Columns.GetColumnDef(c)->Name, false);
    if (from <= 0) continue;
    transfer.FieldNos[transfer.Size] = from;
    transfer.FieldNos[TQvlTransferVector::kPairs + transfer.Size] = static_cast<int16_t>(c + 1);
    ++transfer.Size;
  }
  return S.Catalog().AlterTable(RltnIdx, String(), TQvlEncryptionMethod::temNone, String(), 6, 1000, Columns, nullptr,
                                nullptr, nullptr, transfer, nullptr);
}

// The table's columns with column Add added or column Drop left out.
int16_t ChangeColumns(TLocal& S, const String& Table, const String& Add, const String& Drop) {
  const int16_t idx = Open(S, Table);
  if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
  TQvlRelation& relation = *S.Catalog().GetRelation(idx);
  TQvlColumnDefs columns;
  for (int32_t c = 1; c <= relation.ColumnCount(); ++c) {
    if (relation.GetFieldName(c) != Drop) columns.Add(relation.GetColumnDef(c).Clone());
  }
  if (!Add.empty()) AddLongInt(columns, Add);
  return Alter(S, idx, columns);
}

// Moves the table's accessor to the record of that name; 0 or the failure.
int16_t Find(TQvlAccessor& Acc, const String& Name) {
  for (int16_t rc = Acc.First(); rc == 0; rc = Acc.Next()) {
    String name;
    Acc.GetAsString(kName, name);
    if (name == Name) return 0;
  }
  return -19;
}

int16_t WriteValues(TQvlAccessor& Acc, TQvlRelation& Table, const TOp& Op) {
  Acc.SetAsStringW(kName, Op.Name, false);
  Acc.WriteInt32(kMenge, Op.Row.Menge, false);
  if (const int16_t rc = Acc.SetMemo(kNotiz, MemoOf(Op.Row.MemoLength, Op.Row.Seed)); rc < 0) return rc;
  if (const int16_t rc = Acc.SetBlob(kBild, BlobOf(Op.Row.BlobLength, Op.Row.Seed)); rc < 0) return rc;
  for (const auto& [extra, value] : Op.Row.Extras) {
    const int16_t column = Table.FindColumn(extra, false);
    if (column <= 0) return -50;
    Acc.WriteInt32(column, value, false);
  }
  return Acc.Post();
}

// Runs one change; 0 or its failure.
int16_t RunOp(TLocal& S, const TOp& Op) {
  TQvlCatalog& catalog = S.Catalog();
  if (Op.Kind == TKind::tkCreateTable) {
    TQvlColumnDefs columns;
    AddBasicColumns(columns);
    const int16_t rc = CreateTable(catalog, Op.Table, columns);
    // A managed database's catalog names the new table, as CREATE TABLE has it.
    if (rc != 0 || !GManaged) return rc;
    return catalog.AddTable(PathOf(Op.Table), String(), kQvlRightsAccess, false) > 0 ? int16_t{0} : int16_t{-1};
  }
  if (Op.Kind == TKind::tkRenameTable) return catalog.RenameTable(PathOf(Op.Table), PathOf(Op.Name), String());
  const int16_t idx = Open(S, Op.Table);
  if (idx <= 0) return idx < 0 ? idx : int16_t{-1};
  auto& table = dynamic_cast<TQvlBaseTable&>(*catalog.GetRelation(idx));
  TQvlAccessor& acc = *catalog.GetAccessor(idx);
  switch (Op.Kind) {
    case TKind::tkInsert:
      if (const int16_t rc = acc.Append(); rc != 0) return rc;
      return WriteValues(acc, table, Op);
    case TKind::tkUpdate:
      if (const int16_t rc = Find(acc, Op.Name); rc != 0) return rc;
      if (const int16_t rc = acc.Edit(); rc != 0) return rc;
      return WriteValues(acc, table, Op);
    case TKind::tkDelete:
      if (const int16_t rc = Find(acc, Op.Name); rc != 0) return rc;
      return acc.DeleteRecord();
    case TKind::tkAddColumn: return ChangeColumns(S, Op.Table, Op.Name, String());
    case TKind::tkDropColumn: return ChangeColumns(S, Op.Table, String(), Op.Name);
    case TKind::tkCreateIndex: {
      const int16_t rc = table.CreateUserIndex(Op.Name, u"Menge", false, 0, TQvlProgressFunc());
      return rc < 0 ? rc : int16_t{0};
    }
    case TKind::tkDropIndex: return table.DeleteIndex(static_cast<TQvlIndexNo>(table.DecodeAccessName(Op.Name)));
    case TKind::tkDropTable: return catalog.DeleteTable(idx, TRelFieldsMode::rfmAll, {}, true);
    case TKind::tkCreateFullText:
      return table.CreateFullTextIndex(Op.Name, u"Name,Notiz", kDictionary, String(), TQvlProgressFunc2(), nullptr);
    case TKind::tkCreateTable:
    case TKind::tkRenameTable: break;
  }
  return -1;
}

// Runs a step; 0 or a positive exit code.
int RunStep(TLocal& S, const TStep& Step) {
  if (Step.End == TEnd::teNone) return RunOp(S, Step.Ops.front()) == 0 ? 0 : 40;
  // The tables are open before the transaction, as an application has them.
  for (const String& table : UserTables(S))
    if (Open(S, table) <= 0) return 41;
  if (Step.End == TEnd::teOutside) {
    if (RunOp(S, Step.Ops.front()) != 0) return 46;
    // Written back now, while the step's writes are counted.
    std::vector<String> tables = UserTables(S);
    tables.push_back(kDictionary);
    for (const String& table : tables)
      if (TQvlBaseTable* written = TableOf(S, table); written == nullptr || written->Flush(false) < 0) return 47;
    return 0;
  }
  if (S.Catalog().BeginTransaction() != 0) return 42;
  for (size_t n = 0; n < Step.Ops.size(); ++n) {
    if (RunOp(S, Step.Ops[n]) != 0) return 43;
    if (n == 0 && Step.Refused && RunOp(S, *Step.Refused) >= 0) return 44;
  }
  return S.Catalog().EndTransaction(Step.End == TEnd::teCommit) == 0 ? 0 : 45;
}

// Creates the database of StartModel; 0 or a positive exit code.
int CreateDatabase(const String& Db, bool SingleFile) {
  TQvlEngineScope engine;
  TLocal s;
  const TQvlDatabaseType kind = SingleFile ? TQvlDatabaseType::dbtSingleFile : TQvlDatabaseType::dbtDbDirectory;
  if (s.Session->CreateDatabase(kind, Db, GManaged ? TQvlManagementLevel::tmlManaged : TQvlManagementLevel::tmlUnmanaged,
                                TQvlEncryptionMethod::temNone, String()) != 0 ||
      s.Open(Db) != 0) {
    return 1;
  }
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  catalog_test::AddRecordId(words, u"Id");
  if (CreateTable(s.Catalog(), kDictionary, words) != 0) return 2;
  TQvlBaseTable* dictionary = TableOf(s, kDictionary);
  if (dictionary == nullptr || dictionary->CreateUserIndex(u"ByWord", u"Word", false, 0, TQvlProgressFunc()) < 0) return 3;
  const TModel model = StartModel();
  for (const auto& [name, table] : model) {
    if (RunOp(s, {TKind::tkCreateTable, name, String(), {}}) != 0) return 4;
    for (const String& index : table.Indexes)
      if (RunOp(s, {TKind::tkCreateIndex, name, index, {}}) != 0) return 5;
    if (table.FullText && RunOp(s, {TKind::tkCreateFullText, name, kFullText, {}}) != 0) return 6;
    for (const auto& [key, row] : table.Rows)
      if (RunOp(s, {TKind::tkInsert, name, key, row}) != 0) return 7;
  }
  return 0;
}

// ---------------------------------------------------------------- what a process sees

std::string ColumnText(TQvlAccessor& Acc, int16_t Column) {
  String text;
  Acc.GetAsString(Column, text);
  return Utf8(text);
}

// The image of table Name as ImageOf(TModel) has it; problems of reading go to Problems.
void ImageOf(TLocal& S, const String& Name, std::vector<std::string>& Lines, std::vector<std::string>& Problems) {
  const int16_t idx = Open(S, Name);
  if (idx <= 0) {
    Problems.push_back("table " + Utf8(Name) + " does not open: " + S.LastError());
    return;
  }
  auto& table = dynamic_cast<TQvlBaseTable&>(*S.Catalog().GetRelation(idx));
  const std::string name = Utf8(Name);
  std::string columns = name + " columns ";
  for (int32_t c = 1; c <= table.ColumnCount(); ++c) columns += (c > 1 ? "," : "") + Utf8(table.GetFieldName(c));
  Lines.push_back(columns);
  for (int32_t n = 0; n < kQvlIndexSlots; ++n) {
    const TQvlIndexFile* file = table.GetIndexFile(static_cast<TQvlIndexNo>(n));
    if (file != nullptr && file->Kind() == TQvlIndexKind::tikUser)
      Lines.push_back(name + " index " + Utf8(platform::os::ChangeFileExt(file->Name(), u"")));
  }
  for (int16_t n = 1; n <= table.GetFullTextIndexCount(); ++n) {
    if (const TQvlFulltextIndex* index = table.GetFullTextIndex(n)) Lines.push_back(name + " fulltext " + Utf8(index->Name()));
  }
  TQvlAccessor& acc = *S.Catalog().GetAccessor(idx);
  int16_t rc = acc.First();
  for (; rc == 0; rc = acc.Next()) {
    AnsiString memo, blob;
    if (acc.GetMemo(kNotiz, memo, -1) < 0 || acc.GetBlob(kBild, blob, -1) < 0)
      Problems.push_back(name + " " + ColumnText(acc, kName) + ": memo or blob unreadable: " + S.LastError());
    std::string line = name + " row " + ColumnText(acc, kName) + " " + ColumnText(acc, kMenge) + " memo " +
                       Digest(memo) + " blob " + Digest(blob);
    for (int16_t c = kBild + 1; c <= table.ColumnCount(); ++c)
      line += " " + Utf8(table.GetFieldName(c)) + "=" + ColumnText(acc, c);
    Lines.push_back(line);
  }
  if (rc != kQvlNoRecord) Problems.push_back(name + ": reading the records fails with " + std::to_string(rc));
}

// Files a step must not leave behind: a file of no table the database
// lists (in a database without catalog tables; a dead session's lock files
// go when the next session of the table comes), a hidden data file, a
// change's record, and undo logs; with
// Records commit records too (a list without its mark decides nothing: the
// next writer of its table removes it).
void LeftFiles(TLocal& S, const std::vector<String>& Tables, bool Records, const std::string& When,
               std::vector<std::string>& Problems) {
  TmkFileSystem& fs = *S.Services().DataFileSystem();
  TmkFindFileRec rec;
  for (bool found = fs.FindFirstFile(u"*.*", 0, rec); found; found = fs.FindNextFile(rec)) {
    const String ext = platform::os::ExtractFileExt(rec.Name);
    const bool tableFile = ext == u".qvlt" || ext == u".qvlm" || ext == u".qvlb" || ext == u".qvli" || ext == u".qvlf";
    const String table = rec.Name.find(u'!') != String::npos ? rec.Name.substr(0, rec.Name.find(u'!'))
                                                              : rec.Name.substr(0, rec.Name.size() - ext.size());
    // The dictionary and a managed database's catalog tables are not
    // listed; there a table is one its catalog names, and files of a name
    // without a row (of a dropped table) go when the name is taken again.
    const bool listed = GManaged || table == kDictionary || table.starts_with(u"sys_") ||
                        std::find(Tables.begin(), Tables.end(), table) != Tables.end();
    if ((tableFile && !listed) || ext.find(u'~') != String::npos || ext == u".qvlr" ||
        (Records && (ext == u".qvlc" || ext == u".qvlk")))
      Problems.push_back(When + "left behind: " + Utf8(rec.Name));
  }
  fs.FindFileClose(rec);
}

// A transaction that appends a record to every table and deletes it again,
// committed; 0 or the failure.
int16_t WriteAndTakeBack(TLocal& S, const std::vector<String>& Tables) {
  if (const int16_t rc = S.Catalog().BeginTransaction(); rc != 0) return rc;
  for (const String& table : Tables) {
    TOp op{TKind::tkInsert, table, u"probe", TRow{1, 3000, 2000, 9, {}}};
    int16_t rc = RunOp(S, op);
    if (rc == 0) rc = RunOp(S, {TKind::tkDelete, table, u"probe", {}});
    if (rc != 0) {
      S.Catalog().EndTransaction(false);
      return rc;
    }
  }
  return S.Catalog().EndTransaction(true);
}

// A fresh process: opens the database, takes its image, checks every table,
// looks for files left behind, then runs a transaction of its own and
// checks again. What it saw goes to SeenFile; 0 or a positive exit code.
int LookFresh(const String& Db, const String& SeenFile) {
  TQvlEngineScope engine;
  TLocal s;
  TSeen seen;
  if (!OpenToLook(s, Db, seen, SeenFile)) return 10;
  const std::vector<String> tables = UserTables(s);
  for (const String& table : tables) ImageOf(s, table, seen.Image, seen.Problems);
  std::sort(seen.Image.begin(), seen.Image.end());
  std::vector<TQvlBaseTable*> checked;
  for (const String& table : tables) checked.push_back(TableOf(s, table));
  checked.push_back(TableOf(s, kDictionary));
  if (std::find(checked.begin(), checked.end(), nullptr) == checked.end()) {
    CheckFindings(s, checked, "", seen.Problems);
    LeftFiles(s, tables, false, "", seen.Problems);
    if (const int16_t rc = WriteAndTakeBack(s, tables); rc != 0) {
      seen.Problems.push_back("the next transaction fails: " + std::to_string(rc) + " " + s.LastError());
    } else {
      CheckFindings(s, checked, "after the next transaction: ", seen.Problems);
      LeftFiles(s, tables, true, "after the next transaction: ", seen.Problems);
    }
  }
  Save(seen, SeenFile);
  return 0;
}

void WriteCount(const String& CountFile, int32_t Writes) { std::ofstream(StringToUtf8(CountFile)) << Writes; }

// The victim: runs Step, killed at its KillAt-th write (0: never; then its
// count of writes goes to CountFile) or at the first write KillWhen names.
int RunVictim(const String& Db, bool SingleFile, const TStep& Step, int32_t KillAt, const String& CountFile,
              const std::function<bool(const String&, int64_t)>& KillWhen = nullptr) {
  TWriteCounter counter(KillAt);
  counter.KillWhen = KillWhen;
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, SingleFile, counter);
  if (s.Open(Db) != 0) return 10;
  CountContainerWrites(s.Services(), counter);
  for (const String& table : UserTables(s))
    if (Open(s, table) <= 0) return 11;
  counter.Start();
  if (const int rc = RunStep(s, Step); rc != 0) return rc;
  counter.Stop();
  if (KillAt == 0) WriteCount(CountFile, counter.Writes());
  return 0;
}

// The next opener: opens the database and every table (finishing what the
// victim left), killed at its KillAt-th write (0: never; then its count of
// writes goes to CountFile).
int RunOpener(const String& Db, bool SingleFile, int32_t KillAt, const String& CountFile) {
  TWriteCounter counter(KillAt);
  TQvlEngineScope engine;
  TLocal s;
  CountFolderWrites(Db, SingleFile, counter);
  counter.Start();
  if (s.Open(Db) != 0) return 10;
  CountContainerWrites(s.Services(), counter);
  for (const String& table : UserTables(s))
    if (Open(s, table) <= 0) return 11;
  if (Open(s, kDictionary) <= 0) return 12;
  counter.Stop();
  if (KillAt == 0) WriteCount(CountFile, counter.Writes());
  return 0;
}

// The lines in which A and B differ, the first of each side.
std::string Difference(const std::vector<std::string>& A, const std::vector<std::string>& B) {
  std::vector<std::string> onlyA, onlyB;
  std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(onlyA));
  std::set_difference(B.begin(), B.end(), A.begin(), A.end(), std::back_inserter(onlyB));
  return std::to_string(std::max(onlyA.size(), onlyB.size())) + " lines differ: \"" +
         (onlyA.empty() ? std::string() : onlyA.front()) + "\" for \"" + (onlyB.empty() ? std::string() : onlyB.front()) +
         "\"";
}

// ---------------------------------------------------------------- the fixture

// A database in db/, its files at the start of the step under test kept in
// spare/start, and the runs that kill a step there.
// The kinds of database: a folder, a single file, each unmanaged or managed.
enum class TDbKind { dkFolder, dkSingleFile, dkManaged, dkManagedSingleFile };

class DefinitionKillBase : public ::testing::TestWithParam<TDbKind> {
 protected:
  void SetUp() override {
    GManaged = GetParam() == TDbKind::dkManaged || GetParam() == TDbKind::dkManagedSingleFile;
  }
  void TearDown() override { GManaged = false; }
  bool SingleFile() const {
    return GetParam() == TDbKind::dkSingleFile || GetParam() == TDbKind::dkManagedSingleFile;
  }
  String Db() const { return DbPath(Folder.Dir + u"db/", SingleFile()); }
  String Spare(const String& Name) const { return Folder.Dir + u"spare/" + Name; }
  std::filesystem::path Files() const { return StringToUtf8(Folder.Dir + u"db"); }
  void CopyFiles(const std::filesystem::path& From, const std::filesystem::path& To) {
    std::filesystem::remove_all(To);
    std::filesystem::copy(From, To, std::filesystem::copy_options::recursive);
  }
  std::filesystem::path Kept(const String& Name) const { return StringToUtf8(Spare(Name)); }

  void CreateStart() {
    std::filesystem::create_directories(Files());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + u"spare"));
    const String db = Db();
    ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, SingleFile()); }), 0);
    Model = StartModel();
    ASSERT_EQ(Look(), std::vector<std::string>{}) << "as created";
  }

  // A fresh process's look at a copy of the database: the problems, with
  // the image not the model's Expected (either of them) among them.
  std::vector<std::string> Look(const std::vector<TModel>& Expected = {}) {
    CopyFiles(Files(), Kept(u"look"));
    const String seenFile = Spare(u"seen.txt");
    std::filesystem::remove(StringToUtf8(seenFile));
    const String db = DbPath(Spare(u"look/"), SingleFile());
    const int code = RunChildWithin(kChildSeconds, [&] { return LookFresh(db, seenFile); });
    TSeen seen = Load(seenFile);
    if (code != 0) seen.Problems.push_back("the look " + DescribeChild(code));
    const std::vector<TModel> states = Expected.empty() ? std::vector<TModel>{Model} : Expected;
    std::vector<std::vector<std::string>> images;
    for (const TModel& model : states) images.push_back(ImageOf(model));
    if (std::find(images.begin(), images.end(), seen.Image) == images.end()) {
      std::string text = "sees neither state: against the old " + Difference(seen.Image, images.front());
      if (images.size() > 1) text += "; against the new " + Difference(seen.Image, images.back());
      seen.Problems.push_back(text);
    }
    return seen.Problems;
  }

  // Runs Step without a kill from the files in db/: its writes, the files
  // it leaves in db/ and the model after it.
  int32_t RunUnkilled(const TStep& Step) {
    const String db = Db();
    const String countFile = Spare(u"count.txt");
    const int code = RunChildWithin(kChildSeconds, [&] { return RunVictim(db, SingleFile(), Step, 0, countFile); });
    EXPECT_EQ(code, 0) << "without a kill: " << DescribeChild(code) << " in " << Step.Describe();
    int32_t writes = 0;
    std::ifstream(StringToUtf8(countFile)) >> writes;
    return writes;
  }

  // From the files at the step's start (kept in spare/start): Step killed at
  // KillAt (or at KillWhen), the next opener killed at OpenerAt (0: not),
  // then one not killed, then a fresh look. The problems, each with where.
  std::vector<std::string> KillRun(const TStep& Step, const TModel& Before, const TModel& After, int32_t KillAt,
                                   int32_t OpenerAt,
                                   const std::function<bool(const String&, int64_t)>& KillWhen = nullptr) {
    CopyFiles(Kept(u"start"), Files());
    const String db = Db();
    const String countFile = Spare(u"count.txt");
    std::vector<std::string> problems;
    const int victim =
        RunChildWithin(kChildSeconds, [&] { return RunVictim(db, SingleFile(), Step, KillAt, countFile, KillWhen); });
    if (victim != kChildKilled && victim != 0) problems.push_back("the victim " + DescribeChild(victim));
    for (const int32_t at : {OpenerAt, 0}) {
      if (at == 0 && OpenerAt != 0 && problems.empty()) continue;
      const int opener = RunChildWithin(kChildSeconds, [&] { return RunOpener(db, SingleFile(), at, countFile); });
      if (opener != 0 && !(opener == kChildKilled && at > 0)) problems.push_back("the opener " + DescribeChild(opener));
    }
    for (const std::string& problem : Look({Before, After})) problems.push_back(problem);
    const std::string where = "killed at write " + std::to_string(KillAt) +
                              (OpenerAt > 0 ? ", the opener at " + std::to_string(OpenerAt) : std::string()) + ": ";
    for (std::string& problem : problems) problem = where + problem;
    return problems;
  }

  // The writes of the opener after Step was killed at KillAt.
  int32_t OpenerWrites(const TStep& Step, int32_t KillAt) {
    CopyFiles(Kept(u"start"), Files());
    const String db = Db();
    const String countFile = Spare(u"count.txt");
    RunChildWithin(kChildSeconds, [&] { return RunVictim(db, SingleFile(), Step, KillAt, countFile); });
    std::filesystem::remove(StringToUtf8(countFile));
    RunChildWithin(kChildSeconds, [&] { return RunOpener(db, SingleFile(), 0, countFile); });
    int32_t writes = 0;
    std::ifstream(StringToUtf8(countFile)) >> writes;
    return writes;
  }

  TQvlEngineScope Engine;
  TFolder Folder;
  TModel Model;
};

std::string KindName(const ::testing::TestParamInfo<TDbKind>& Info) {
  static const char* const kNames[] = {"Folder", "SingleFile", "Managed", "ManagedSingleFile"};
  return kNames[static_cast<int>(Info.param)];
}
const auto kAllKinds = ::testing::Values(TDbKind::dkFolder, TDbKind::dkSingleFile, TDbKind::dkManaged,
                                         TDbKind::dkManagedSingleFile);
const auto kAlterKinds = ::testing::Values(TDbKind::dkFolder, TDbKind::dkSingleFile, TDbKind::dkManaged);
const auto kFileKinds = ::testing::Values(TDbKind::dkFolder, TDbKind::dkSingleFile);

// ---------------------------------------------------------------- a restructure killed at each write

class AlterKillTest : public DefinitionKillBase {};

// Adding a column to t2 outside a transaction, killed at each of its
// writes (by default a spread of them and, in a folder, the first move of
// each kind: the old files aside, the new ones in place, the aside ones
// deleted): the table is there as it was or as altered, with all records.
TEST_P(AlterKillTest, EveryKillLeavesTheTableAsItWasOrAsAltered) {
  ASSERT_NO_FATAL_FAILURE(CreateStart());
  CopyFiles(Files(), Kept(u"start"));
  const TStep step{TEnd::teNone, {{TKind::tkAddColumn, u"t2", u"x1", {}}}, std::nullopt};
  const TModel after = After(step, Model);
  const int32_t writes = RunUnkilled(step);
  ASSERT_GT(writes, 10);
  EXPECT_EQ(Look({after}), std::vector<std::string>{}) << "without a kill";
  std::vector<int32_t> points;
  const int32_t every = LongSweep() ? 1 : std::max(1, writes / qvl_test::SweepCount(8, 2));
  for (int32_t at = 1; at <= writes; ++at)
    if (at % every == 0 || at == writes) points.push_back(at);
  for (const int32_t at : points) {
    for (const std::string& problem : KillRun(step, Model, after, at, 0)) ADD_FAILURE() << problem;
  }
  if (LongSweep()) std::cout << points.size() << " kill points of " << writes << " writes\n";
  if (SingleFile()) return;
  // The first write of each move of the files, by its file's name.
  const std::vector<std::pair<const char*, std::function<bool(const String&, int64_t)>>> moves = {
      {"old files aside", [](const String& File, int64_t Pos) { return Pos < 0 && File.ends_with(u"/t2.qvlt"); }},
      {"new files in place", [](const String& File, int64_t Pos) { return Pos < 0 && File.ends_with(u"/~t2.qvlt"); }},
      {"a new file in place",
       [](const String& File, int64_t Pos) { return Pos < 0 && File.ends_with(u"/~t2.qvlm"); }},
      {"aside files deleted", [](const String& File, int64_t Pos) { return Pos < 0 && File.ends_with(u"/~~t2.qvlb"); }},
  };
  for (const auto& [what, when] : moves) {
    SCOPED_TRACE(what);
    for (const std::string& problem : KillRun(step, Model, after, 0, 0, when)) ADD_FAILURE() << problem;
  }
}

// Steps with few writes, killed at each of them: a table dropped, and
// record changes outside a transaction written back (t1 carries an index
// and a full-text index, so the write-back spans data, memo, blob, index,
// full-text and dictionary files). Each kill leaves the state before the
// step or after it, checked clean and writable.
TEST_P(AlterKillTest, EveryWriteOfADropOrAWriteBackKilledLeavesTheStateBeforeOrAfter) {
  ASSERT_NO_FATAL_FAILURE(CreateStart());
  CopyFiles(Files(), Kept(u"start"));
  const TRow grown{77, 23000, 17000, 9, {}};
  const std::vector<TStep> steps = {
      {TEnd::teNone, {{TKind::tkDropTable, u"t2", String(), {}}}, std::nullopt},
      {TEnd::teOutside, {{TKind::tkUpdate, u"t1", u"r2", grown}}, std::nullopt},
      {TEnd::teOutside, {{TKind::tkInsert, u"t1", u"r9", grown}}, std::nullopt},
      {TEnd::teOutside, {{TKind::tkDelete, u"t1", u"r1", {}}}, std::nullopt},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Describe());
    CopyFiles(Kept(u"start"), Files());
    const TModel after = After(step, Model);
    const int32_t writes = RunUnkilled(step);
    ASSERT_GT(writes, 1);
    EXPECT_EQ(Look({after}), std::vector<std::string>{}) << "without a kill";
    // By default about twelve of them, spread (a share in a sanitizer
    // build); every one in the long form.
    const int32_t every = LongSweep() ? 1 : std::max(1, writes / qvl_test::SweepCount(12, 2));
    for (int32_t at = 1; at <= writes; ++at) {
      if (at % every != 0 && at != 1 && at != writes) continue;
      for (const std::string& problem : KillRun(step, Model, after, at, 0)) ADD_FAILURE() << problem;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlterKillTest, kAlterKinds, KindName);

// ---------------------------------------------------------------- a write-back on another thread

// The unlock thread writes a table back while its owner's thread goes on:
// the write-back's undo log is its own, and the table shows none to the
// owner, whose commit would otherwise take it for a transaction's log and
// erase it. The other thread (this test's, or the unlock thread when it
// comes first) is held inside the write-back, at the first write of the
// table's data file, while the owner looks.
TEST(WriteBackLogTest, ATableWrittenBackByAnotherThreadShowsTheOwnerNoUndoLog) {
  TQvlEngineScope engine;
  TFolder folder;
  const String db = DbPath(folder.Dir, false);
  ASSERT_EQ(RunChildWithin(kChildSeconds, [&] { return CreateDatabase(db, false); }), 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool go = false;
  const std::thread::id owner = std::this_thread::get_id();
  TWriteCounter counter(0);
  counter.KillWhen = [&](const String& File, int64_t) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() == owner || inside || !File.ends_with(u"t1.qvlt")) return false;
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
    return false;
  };
  CountFolderWrites(db, false, counter);
  TLocal s;
  ASSERT_EQ(s.Open(db), 0);
  TQvlBaseTable* table = TableOf(s, u"t1");
  ASSERT_NE(table, nullptr);
  // Counting from before the change: the unlock thread may write it back
  // before this test's thread does.
  counter.Start();
  ASSERT_EQ(RunOp(s, {TKind::tkInsert, u"t1", u"r9", TRow{9, 3000, 2000, 9, {}}}), 0);
  int16_t written = 1;
  std::thread thread([&] { written = table->Flush(false); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  EXPECT_EQ(table->RedoLog(), nullptr) << "the write-back's log shows as the table's own";
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  thread.join();
  counter.Stop();
  EXPECT_EQ(written, 0);
}

// ---------------------------------------------------------------- the commit record after a restructure

class CommitAfterAlterTest : public ::testing::TestWithParam<bool> {
 protected:
  TQvlEngineScope Engine;
  TFolder Folder;
};

// Each table altered in turn, in a folder and in a single file: the
// session's next transaction over both tables has both logs decided by
// its commit record while it erases them.
TEST_P(CommitAfterAlterTest, TheNextTransactionsRecordNamesEveryTableItChanged) {
  for (const char16_t* altered : {u"t1", u"t2"}) {
    SCOPED_TRACE(StringToUtf8(altered));
    const String db = DbPath(Folder.Dir + altered + u"/", GetParam());
    std::filesystem::create_directories(StringToUtf8(Folder.Dir + altered));
    TLocal s;
    ASSERT_EQ(catalog_test::CreateAndOpenDatabase(s, db, GetParam()), 0) << s.LastError();
    ASSERT_EQ(RunOp(s, {TKind::tkCreateTable, u"t1", String(), {}}), 0) << s.LastError();
    ASSERT_EQ(RunOp(s, {TKind::tkCreateTable, u"t2", String(), {}}), 0) << s.LastError();
    ASSERT_GT(Open(s, u"t1"), 0);
    ASSERT_GT(Open(s, u"t2"), 0);
    ASSERT_EQ(RunOp(s, {TKind::tkAddColumn, altered, u"x1", {}}), 0) << s.LastError();
    ASSERT_EQ(s.Catalog().BeginTransaction(), 0) << s.LastError();
    ASSERT_EQ(RunOp(s, {TKind::tkInsert, u"t1", u"a", TRow{1, 10, 10, 1, {}}}), 0) << s.LastError();
    ASSERT_EQ(RunOp(s, {TKind::tkInsert, u"t2", u"b", TRow{2, 10, 10, 2, {}}}), 0) << s.LastError();
    std::vector<TQvlCommitState> states;
    TmkFileSystem& fs = *s.Services().DataFileSystem();
    s.Catalog().SetCommitStepHook([&] {
      for (const char16_t* log : {u"t1.qvlr", u"t2.qvlr"}) {
        if (fs.FileExists(log)) states.push_back(TQvlCommitRecord::StateOf(fs, log));
      }
    });
    ASSERT_EQ(s.Catalog().EndTransaction(true), 0) << s.LastError();
    s.Catalog().SetCommitStepHook(nullptr);
    EXPECT_EQ(states, std::vector<TQvlCommitState>{TQvlCommitState::csDecided})
        << "the log left after the first one's erasing is decided";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitAfterAlterTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& Info) {
  return Info.param ? "SingleFile" : "Folder";
});

// ---------------------------------------------------------------- the generator

class GeneratedKillTest : public DefinitionKillBase {};

// Seeds of the default run, and of the long one; QVL_GENERATOR_SEEDS
// ("105,109") runs the seeds it names instead, to look into one of them.
std::vector<uint32_t> Seeds() {
  if (const char* named = std::getenv("QVL_GENERATOR_SEEDS")) {
    std::vector<uint32_t> seeds;
    std::istringstream list(named);
    for (std::string seed; std::getline(list, seed, ',');)
      if (!seed.empty()) seeds.push_back(static_cast<uint32_t>(std::stoul(seed)));
    return seeds;
  }
  std::vector<uint32_t> seeds{7, 11, 3};
  if (LongSweep())
    for (uint32_t seed = 100; seed < 112; ++seed) seeds.push_back(seed);
  return seeds;
}

// Steps of a seed's default run: more than the names' class begins with;
// where the sanitizers slow every process down, the names' steps alone,
// and each kind runs one seed of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kDefaultSteps = 3;
constexpr bool kSeedAKind = true;
#else
constexpr int32_t kDefaultSteps = 5;
constexpr bool kSeedAKind = false;
#endif

TEST_P(GeneratedKillTest, EveryStepKilledLeavesTheStateBeforeOrAfterItWholeAndWritable) {
  const int32_t steps = LongSweep() ? 14 : kDefaultSteps;
  // By default the managed databases run one seed.
  const std::vector<uint32_t> seeds = Seeds();
  const bool one = !LongSweep() && std::getenv("QVL_GENERATOR_SEEDS") == nullptr && (GManaged || kSeedAKind);
  const uint32_t own = seeds.empty() ? 0 : seeds[static_cast<size_t>(GetParam()) % seeds.size()];
  for (const uint32_t seed : one ? std::vector<uint32_t>{kSeedAKind ? own : seeds.front()} : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove_all(Files());
    ASSERT_NO_FATAL_FAILURE(CreateStart());
    TGenerator generator(seed);
    std::mt19937 random(seed * 31 + (SingleFile() ? 1 : 0));
    for (int32_t n = 0; n < steps; ++n) {
      const TStep step = generator.Next(Model);
      SCOPED_TRACE("step " + std::to_string(n) + ": " + step.Describe());
      // Seeds looked into, and the long form, tell the steps they run.
      if (LongSweep() || std::getenv("QVL_GENERATOR_SEEDS") != nullptr)
        std::cout << "seed " << seed << " step " << n << ": " << step.Describe() << "\n";
      const TModel after = After(step, Model);
      CopyFiles(Files(), Kept(u"start"));
      const int32_t writes = RunUnkilled(step);
      ASSERT_EQ(Look({after}), std::vector<std::string>{}) << "without a kill";
      CopyFiles(Files(), Kept(u"next"));
      if (writes > 0) {
        const int32_t kills = LongSweep() ? 4 : 1;
        for (int32_t k = 0; k < kills; ++k) {
          const int32_t at = std::uniform_int_distribution<int32_t>(1, writes)(random);
          for (const std::string& problem : KillRun(step, Model, after, at, 0)) ADD_FAILURE() << problem;
          // The opener killed in turn at one of its writes (by default after
          // every other step).
          if (!LongSweep() && n % 2 == 1) continue;
          const int32_t openerWrites = OpenerWrites(step, at);
          if (openerWrites <= 0) continue;
          const int32_t openerAt = std::uniform_int_distribution<int32_t>(1, openerWrites)(random);
          for (const std::string& problem : KillRun(step, Model, after, at, openerAt)) ADD_FAILURE() << problem;
        }
      }
      CopyFiles(Kept(u"next"), Files());
      Model = after;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedKillTest, kAllKinds, KindName);

// ---------------------------------------------------------------- power cuts

using test_support::TPowerCutChoice;
using test_support::TPowerCutKeep;
using test_support::TPowerCutOp;
using test_support::TPowerCutRecorder;
using test_support::TPowerCutState;

// The process whose changes the cuts are built from: Step under secure
// flush, its database's files below Root recorded from a copy taken as the
// step begins (Snapshot) to its end (OpsFile). 0 or an exit code.
int RunRecorded(const String& Db, bool SingleFile, const TStep& Step, const String& Root, const String& Snapshot,
                const String& OpsFile) {
  TQvlEngineScope engine;
  TLocal s;
  TPowerCutRecorder* recorder = OpenRecordedDb(s, Db, SingleFile, Root);
  if (recorder == nullptr) return 10;
  for (const String& table : UserTables(s))
    if (Open(s, table) <= 0) return 11;
  recorder->Start(StringToUtf8(Snapshot));
  if (const int rc = RunStep(s, Step); rc != 0) return rc;
  recorder->Stop(StringToUtf8(OpsFile));
  return 0;
}

class GeneratedPowerCutTest : public DefinitionKillBase {};

// Each generated step under secure flush, cut at a spread of its syncs (all
// of them in the long form), with what was synced alone and with a torn
// part of the rest: the state before or after the step, once the step has
// answered the state after it, clean and writable.
TEST_P(GeneratedPowerCutTest, EveryCutAtASyncPointLeavesTheStateBeforeOrAfterTheStep) {
  const int32_t steps = LongSweep() ? 14 : 4;
  for (const uint32_t seed : LongSweep() ? Seeds() : std::vector<uint32_t>{Seeds().front()}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove_all(Files());
    ASSERT_NO_FATAL_FAILURE(CreateStart());
    TGenerator generator(seed);
    for (int32_t n = 0; n < steps; ++n) {
      const TStep step = generator.Next(Model);
      SCOPED_TRACE("step " + std::to_string(n) + ": " + step.Describe());
      const TModel after = After(step, Model);
      CopyFiles(Files(), Kept(u"start"));
      const String db = Db();
      const String root = Folder.Dir + u"db/";
      const String snapshot = Spare(u"cut-snapshot");
      const String opsFile = Spare(u"cut-ops");
      ASSERT_EQ(RunChildWithin(kChildSeconds,
                               [&] { return RunRecorded(db, SingleFile(), step, root, snapshot, opsFile); }),
                0);
      const std::vector<TPowerCutOp> ops = test_support::LoadPowerCutOps(StringToUtf8(opsFile));
      std::vector<size_t> cuts;
      for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].IsSync()) cuts.push_back(i);
      const size_t every = LongSweep() ? 1 : std::max<size_t>(1, cuts.size() / 2);
      std::vector<size_t> chosen;
      for (size_t i = 0; i < cuts.size(); i += every) chosen.push_back(cuts[i]);
      chosen.push_back(ops.size());
      for (const size_t at : chosen) {
        const std::vector<TPowerCutChoice> choices = {{TPowerCutKeep::pkNone, 0},
                                                      {TPowerCutKeep::pkTorn, static_cast<uint32_t>(at * 7919 + seed)}};
        for (const TPowerCutChoice& choice : choices) {
          TPowerCutState::Build(StringToUtf8(snapshot), ops, at, choice, Files());
          const std::vector<TModel> states =
              at == ops.size() ? std::vector<TModel>{after} : std::vector<TModel>{Model, after};
          for (const std::string& problem : Look(states))
            ADD_FAILURE() << "cut before change " << at << " of " << ops.size() << " (" << choice.Name()
                          << "): " << problem;
        }
      }
      CopyFiles(Kept(u"start"), Files());
      ASSERT_GE(RunUnkilled(step), 0);
      Model = after;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedPowerCutTest, kAllKinds, KindName);

}  // namespace definition_kill
}  // namespace
}  // namespace engine::table_test
