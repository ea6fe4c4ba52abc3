// Test helper: the structure of a statement tree as one line of text.
//
// Forms: a right-nested expression chain is "(t op rest)"; a term chain
// "(f op rest)"; columns "col:name", parameters ":name", literals
// "lit:text/type", functions "NAME(args)", a nested condition "{...}",
// OR and AND chains "(a OR b)" / "(a AND b)", queries "Q(...)".
#include "tests/engine/sql/scan/SqlTreePrinter.h"

#include <sstream>

#include "engine/sql/scan/SqlParser.h"
#include "engine/sql/tree/QvlSqlCaseOperation.h"
#include "engine/sql/tree/QvlSqlDataCommands.h"
#include "engine/sql/tree/QvlSqlDefinitionCommands.h"
#include "engine/sql/tree/QvlSqlFulltextPredicate.h"
#include "engine/sql/tree/QvlSqlQuery.h"
#include "engine/sql/tree/QvlSqlStdFunction.h"
#include "engine/sql/tree/QvlSqlSubQueryComparison.h"

namespace engine {

using platform::rtl::StringToUtf8;

namespace {

// Turns a tree into text by recursive descent over its node classes. Each PrintTree overload makes
// a fresh TPrinter, enters it at the method for the given node kind and returns what its single
// stream has gathered. The methods return nothing and append to that stream, so the order of calls
// is the order of the text. Chains add parentheses only where a rest follows, so the text shows
// the nesting the nodes really have. Subqueries lead back into Command, which makes the walk
// mutually recursive across statements, conditions and expressions.
std::string Narrow(const String& s) { return StringToUtf8(s); }

std::string Quoted(const String& s) { return "'" + Narrow(s) + "'"; }

// The EXTRACT and TRIM variants get fixed names here; other ids go through the parser's own name
// table. An id that table lacks still prints distinctly, as "F" and its number, so 250 would give
// "F250".
std::string FunctionName(TFunctionId Id) {
  using enum TFunctionId;
  switch (Id) {
    case sftExtractYear: return "EXTRACT_YEAR";
    case sftExtractMonth: return "EXTRACT_MONTH";
    case sftExtractDay: return "EXTRACT_DAY";
    case sftExtractWeekDay: return "EXTRACT_WEEKDAY";
    case sftExtractWeekDayName: return "EXTRACT_WEEKDAYNAME";
    case sftExtractHour: return "EXTRACT_HOUR";
    case sftExtractMinute: return "EXTRACT_MINUTE";
    case sftExtractSecond: return "EXTRACT_SECOND";
    case sftExtractMillisecond: return "EXTRACT_MILLISECOND";
    case sftExtractWeek: return "EXTRACT_WEEK";
    case sftTrimBoth: return "TRIM_BOTH";
    case sftTrimLeading: return "TRIM_LEADING";
    case sftTrimTrailing: return "TRIM_TRAILING";
    default: break;
  }
  // The sign is tested before the cast to size_t, which would turn a negative "not found" result
  // into a huge index.
  const int i = TSqlParser::FindFunction(Id);
  return i >= 0 ? Narrow(String(TSqlParser::FunctionNames()[static_cast<size_t>(i)].Name))
                : "F" + std::to_string(static_cast<int>(Id));
}

// There is no default label, so a compiler that checks enum switches can point out a newly added
// operator. The return after the switch covers values outside the list.
std::string OperatorText(TQvlComparisonOperator Op) {
  using enum TQvlComparisonOperator;
  switch (Op) {
    case tcoNone: return "?";
    case tcoIsNull: return "IS NULL";
    case tcoIsNotNull: return "IS NOT NULL";
    case tcoEqual: return "=";
    case tcoEqualNull: return "==";
    case tcoUnequal: return "<>";
    case tcoLess: return "<";
    case tcoLessOrEqual: return "<=";
    case tcoGreater: return ">";
    case tcoGreaterOrEqual: return ">=";
    case tcoIn: return "IN";
    case tcoBetween: return "BETWEEN";
    case tcoLike: return "LIKE";
    case tcoHas: return "HAS";
    case tcoContains: return "CONTAINS";
    case tcoFullTextRank: return "FULLTEXTRANK";
    case tcoExists: return "EXISTS";
  }
  return "?";
}

class TPrinter {
 public:
  // Shared by all methods and never cleared, so one printer serves one tree.
  std::ostringstream Out;

  // Prints the first term, then recurses into the rest, so a chain of three columns comes out as
  // "(col:a - (col:b + col:c))". A lone term gets no parentheses.
  void Expression(const TQvlExpression& e) {
    if (!e.Expression()) {
      Term(*e.Term());
      return;
    }
    Out << "(";
    Term(*e.Term());
    // Only dboMinus is tested; any other operator prints as plus, while Term marks an unexpected
    // one with "?".
    Out << (e.BinaryOperator() == dboMinus ? " - " : " + ");
    Expression(*e.Expression());
    Out << ")";
  }

  // Has the same shape as Expression, one level down: "(col:a * (col:b / col:c))". The parentheses
  // show how the nodes hang together, not the order of calculation, as term chains are evaluated
  // from the left.
  void Term(const TQvlTerm& t) {
    if (!t.Term()) {
      Factor(*t.Factor());
      return;
    }
    Out << "(";
    Factor(*t.Factor());
    switch (t.Op()) {
      case dboMultiply: Out << " * "; break;
      case dboDivide: Out << " / "; break;
      case dboDiv: Out << " DIV "; break;
      case dboMod: Out << " MOD "; break;
      default: Out << " ? "; break;
    }
    Term(*t.Term());
    Out << ")";
  }

  void Factor(const TQvlFactor& f) {
    // The sign is written before the kind of factor is known, so it covers CASE as well. It also
    // keeps a negated literal, "-lit:3/...", apart from a literal whose own text is negative,
    // "lit:-3/...".
    if (f.Sign() == TSqlFactorSign::sfsMinus) Out << "-";
    if (f.Sign() == TSqlFactorSign::sfsPlus) Out << "+";
    if (const auto* c = dynamic_cast<const TQvlSqlCaseOperation*>(&f)) {
      Out << "CASE(";
      for (int32_t i = 0; i < c->WhenConditionCount(); ++i) {
        Out << (i ? "; " : "") << "WHEN ";
        Condition(*c->GetWhenCondition(i));
        Out << " THEN ";
        Expression(*c->GetThenExpression(i));
      }
      if (c->ElseExpression()) {
        Out << "; ELSE ";
        Expression(*c->ElseExpression());
      }
      Out << ")";
      return;
    }
    // A reference cast throws std::bad_cast on a mismatch, so a factor that is neither CASE nor
    // simple stops the test instead of printing something misleading.
    const auto& s = dynamic_cast<const TQvlSimpleFactor&>(f);
    using enum TQvlSimpleFactorType;
    switch (s.Type()) {
      // Columns and literals keep their text behind the same accessor, so only the prefix tells
      // them apart in the output.
      case sftColumn: Out << "col:" << Narrow(s.ColumnNameOrLiteral()); break;
      case sftParameter: Out << ":" << Narrow(s.ParameterName()); break;
      case sftLiteral:
        // The number after the slash is the column type code; -1 stands for a literal that has no
        // data type yet.
        Out << "lit:" << Narrow(s.ColumnNameOrLiteral()) << "/"
            << (s.DataType() ? s.DataType()->ColumnType() : -1);
        break;
      case sftExpression:
        // Square brackets mark parentheses that are a node of the tree, as opposed to the round
        // ones added for chains: a bracketed sum prints as "[(col:a + col:b)]".
        Out << "[";
        Expression(*s.Expression());
        Out << "]";
        break;
      case sftFunction: Function(*s.SqlFunction()); break;
      default: Out << "?"; break;
    }
  }

  void Function(const TQvlFunction& fn) {
    if (const auto* std = dynamic_cast<const TSqlStdFunction*>(&fn)) {
      Out << FunctionName(std->SqlFunction());
      // A cast shows its target type between the name and the arguments, in the form
      // "NAME<type>(args)". Without a target type the angle brackets are left out.
      if (const auto* cast = dynamic_cast<const TSqlCastFunction*>(std); cast && cast->TargetType())
        Out << "<" << Narrow(String(SqlTypeName(cast->TargetType()->SqlType()))) << ">";
    } else {
      Out << "DATAFUNC";
    }
    Out << "(";
    for (int32_t i = 0; i < fn.ArgumentCount(); ++i) {
      if (i) Out << ", ";
      Expression(*fn.GetArgument(i));
    }
    Out << ")";
  }

  // A chain of three prints as "(a OR (b OR c))". The operands are AND chains, so the tighter
  // binding of AND is visible: a AND b OR c gives "((a AND b) OR c)".
  void Condition(const TQvlSearchCondition& c) {
    if (!c.SearchCondition()) {
      BooleanTerm(*c.BooleanTerm());
      return;
    }
    Out << "(";
    BooleanTerm(*c.BooleanTerm());
    Out << " OR ";
    Condition(*c.SearchCondition());
    Out << ")";
  }

  void BooleanTerm(const TQvlBooleanTerm& t) {
    if (!t.BooleanTerm()) {
      BooleanFactor(*t.BooleanFactor());
      return;
    }
    Out << "(";
    BooleanFactor(*t.BooleanFactor());
    Out << " AND ";
    BooleanTerm(*t.BooleanTerm());
    Out << ")";
  }

  void BooleanFactor(const TQvlBooleanFactor& f) {
    // NOT comes before the branches below, so it applies equally to nested conditions, special
    // predicates and plain comparisons.
    if (f.IsNot()) Out << "NOT ";
    // A nested condition replaces the comparison, so none of the comparison's operands are read on
    // this path.
    if (f.SearchCondition()) {
      Out << "{";
      Condition(*f.SearchCondition());
      Out << "}";
      return;
    }
    // The special predicates are boolean factors too, so they must be recognised before the plain
    // comparison code below, which would drop their extra parts.
    if (const auto* ft = dynamic_cast<const TQvlSqlFulltextPredicate*>(&f)) {
      Out << "CONTAINS(";
      Expression(*ft->ExpressionLeft());
      Out << " IN " << Narrow(ft->FullTextTableName()) << ":";
      for (size_t i = 0; i < ft->SearchColumnNames().Count(); ++i)
        Out << (i ? "," : "") << Quoted(ft->SearchColumnNames()[i]);
      Out << ")";
      return;
    }
    if (const auto* sq = dynamic_cast<const TQvlSqlSubQueryComparison*>(&f)) {
      // The left side may be absent, as with EXISTS; the text then starts with the operator.
      if (sq->ExpressionLeft()) {
        Expression(*sq->ExpressionLeft());
        Out << " ";
      }
      Out << OperatorText(sq->ComparisonOperator());
      // EXISTS and IN take no quantifier. Every other comparison shows one, for example "col:a >
      // ANY Q(...)", so a tree with the wrong quantifier does not match the expected text.
      if (sq->ComparisonOperator() != TQvlComparisonOperator::tcoExists &&
          sq->ComparisonOperator() != TQvlComparisonOperator::tcoIn)
        Out << (sq->IsAll() ? " ALL" : " ANY");
      Out << " ";
      Command(*sq->SubQuery());
      return;
    }
    // Plain comparisons need a left operand, which is dereferenced without a check; the parts
    // after the operator are each optional.
    Expression(*f.ExpressionLeft());
    Out << " " << OperatorText(f.ComparisonOperator());
    // When this second right operand is set it is printed ahead of ExpressionRight, joined by AND,
    // which gives the "x BETWEEN low AND high" form.
    if (f.ExpressionRightEx()) {
      Out << " ";
      Expression(*f.ExpressionRightEx());
      Out << " AND";
    }
    // Operators without a right side, such as IS NULL, end the text after their name, with no
    // trailing blank.
    if (f.ExpressionRight()) {
      Out << " ";
      Expression(*f.ExpressionRight());
    }
    // A zero character means that no ESCAPE was given.
    if (f.LikeEscapeChar()) Out << " ESCAPE " << Quoted(String(1, f.LikeEscapeChar()));
    // The list form of IN keeps its operands in a value set, not in ExpressionRight, and prints as
    // "col:a IN (x, y)".
    if (f.ValueSet()) {
      Out << " (";
      for (int32_t i = 0; i < f.ValueSet()->ExpressionCount(); ++i) {
        if (i) Out << ", ";
        Expression(*f.ValueSet()->GetExpressions(i));
      }
      Out << ")";
    }
  }

  void Names(const platform::rtl::TStringList* list) {
    // Null and empty differ: null prints nothing, while an empty list prints "CORRESPONDING()".
    if (!list) return;
    Out << " CORRESPONDING(";
    for (size_t i = 0; i < list->Count(); ++i) Out << (i ? "," : "") << Narrow((*list)[i]);
    Out << ")";
  }

  // Right-nested like the expression chains. The column list belongs to the operator, so it is
  // written between the operator and the remaining operand.
  void TableExpression(const TQvlSqlTableExpression& e) {
    if (!e.TableExpression()) {
      TableTerm(*e.TableTerm());
      return;
    }
    Out << "(";
    TableTerm(*e.TableTerm());
    Out << (e.IsUnion() ? " UNION" : " EXCEPT") << (e.WithDuplicates() ? " ALL" : "");
    Names(e.CorrespondingFields());
    Out << " ";
    TableExpression(*e.TableExpression());
    Out << ")";
  }

  // INTERSECT lives one level below UNION and EXCEPT, so its tighter binding shows in the text:
  // "(a UNION (b INTERSECT c))".
  void TableTerm(const TQvlSqlTableTerm& t) {
    if (!t.TableTerm()) {
      Primitive(*t.TablePrimitive());
      return;
    }
    Out << "(";
    Primitive(*t.TablePrimitive());
    Out << " INTERSECT" << (t.WithDuplicates() ? " ALL" : "");
    Names(t.CorrespondingFields());
    Out << " ";
    TableTerm(*t.TableTerm());
    Out << ")";
  }

  void Primitive(const TQvlSqlTablePrimitive& p) {
    if (const auto* s = dynamic_cast<const TQvlSqlSelectExpression*>(&p)) {
      Select(*s);
      return;
    }
    const auto& simple = dynamic_cast<const TQvlSqlTableSimplePrimitive&>(p);
    // These parentheses stand for a node, in addition to those TableExpression writes for a chain,
    // so a bracketed union has two pairs: "((a UNION b))".
    if (simple.TableExpression()) {
      Out << "(";
      TableExpression(*simple.TableExpression());
      Out << ")";
    } else {
      Out << "TABLE " << Narrow(simple.TableName());
    }
  }

  void Select(const TQvlSqlSelectExpression& s) {
    Out << "SELECT";
    // A count of zero means no TOP clause.
    if (s.TopCount()) Out << " TOP " << s.TopCount();
    if (s.IsDistinct()) Out << " DISTINCT";
    Out << " ";
    for (int32_t i = 0; i < s.SelectElementCount(); ++i) {
      if (i) Out << ", ";
      const TQvlSqlSelectElement& e = *s.GetSelectElement(i);
      if (e.IsScalarExpression())
        Expression(*e.ScalarExpression());
      else if (e.IsQualifiedAsterisk())
        Out << Narrow(e.TableName()) << ".*";
      else
        Out << "*";
      // The labels run parallel to the select elements, so the list needs an entry for every
      // index; an empty entry means the element has no label.
      if (!s.LabelList()[static_cast<size_t>(i)].empty())
        Out << " AS " << Narrow(s.LabelList()[static_cast<size_t>(i)]);
    }
    Out << " FROM ";
    for (int32_t i = 0; i < s.TableReferenceList().Count(); ++i) {
      if (i) Out << ", ";
      Reference(*s.TableReferenceList().GetItem(i));
    }
    if (s.SearchCondition()) {
      Out << " WHERE ";
      Condition(*s.SearchCondition());
    }
    if (s.GroupByExpressionCount()) {
      Out << " GROUP BY ";
      for (int32_t i = 0; i < s.GroupByExpressionCount(); ++i) {
        if (i) Out << ", ";
        Expression(*s.GetGroupByExpression(i));
      }
    }
    if (s.HavingCondition()) {
      Out << " HAVING ";
      Condition(*s.HavingCondition());
    }
  }

  void Reference(const TQvlSqlTableReference& r) {
    using enum TQvlJoinType;
    if (!r.IsJoinedTable()) {
      Out << Narrow(r.TableName());
      // An alias equal to the table name is left out, so "t" and "t t" give the same text.
      if (r.TableAlias() != r.TableName()) Out << " " << Narrow(r.TableAlias());
      return;
    }
    // Each join gets its own parentheses, so the grouping of several joins can be read off: "((a
    // INNER b ON ...) LEFT c ON ...)".
    Out << "(";
    Reference(*r.SqlTableReferenceLeft());
    switch (r.JoinType()) {
      case tjtCrossJoin: Out << " CROSS "; break;
      case tjtInnerJoin: Out << " INNER "; break;
      case tjtLeftOuterJoin: Out << " LEFT "; break;
      case tjtRightOuterJoin: Out << " RIGHT "; break;
      case tjtFullOuterJoin: Out << " FULL "; break;
      case tjtNone: Out << " ? "; break;
    }
    Reference(*r.SqlTableReferenceRight());
    if (r.JoinCondition()) {
      Out << " ON ";
      Condition(*r.JoinCondition());
    }
    Out << ")";
  }

  void Sort(const TQvlSqlSortSpecification& s) {
    // Only the descending direction is written; ascending is the silent case.
    Out << Narrow(s.ColumnNameOrIdx()) << (s.Asc() ? "" : " DESC");
  }

  void ColumnDefinition(const TQvlSqlColumnDefinition* d) {
    // ALTER TABLE may pass a null definition; the entry then reads "; 'a' -> -".
    if (!d) {
      Out << "-";
      return;
    }
    Out << Narrow(d->ColumnName()) << " " << Narrow(String(SqlTypeName(d->SqlType())));
    if (d->SqlType() == TQvlSqlType::sqlNone) Out << "NONE";
    if (d->Size()) Out << "(" << d->Size() << ")";
    // Precision is printed even when it is zero, as " p0", whereas a zero size is omitted.
    Out << " p" << d->Precision();
    if (!d->StringParam().empty()) Out << " '" << Narrow(d->StringParam()) << "'";
    if (!d->MayBeNull()) Out << " NOT NULL";
    if (d->Expression()) {
      // One expression field serves two purposes, and only the flag tells a default value from a
      // SET expression.
      Out << (d->ExpressionIsDefault() ? " DEFAULT " : " SET ");
      Expression(*d->Expression());
    }
  }

  // Shared by CREATE TABLE and ALTER TABLE. Constraints come out grouped as candidate keys,
  // foreign keys and checks, so their order across these groups in the statement is not shown.
  void Keys(const TQvlSqlTableDefinitionCommand& c) {
    for (int32_t i = 0; i < c.GetCandidateKeyCount(); ++i) {
      // The static_cast has no run-time check and relies on this list holding nothing but
      // candidate key definitions; the foreign key loop makes the same assumption about its list.
      const auto& k = static_cast<const TQvlCandidateKeyDef&>(*c.CandidateKeys().GetItem(i));
      Out << "; " << (k.IsPrimaryKey() ? "PRIMARY" : "UNIQUE") << " " << Narrow(k.Name()) << "("
          << Narrow(k.ColumnNamesStr()) << ")";
    }
    for (int32_t i = 0; i < c.GetForeignKeyCount(); ++i) {
      const auto& k = static_cast<const TQvlForeignKeyDef&>(*c.ForeignKeys().GetItem(i));
      // The two actions appear as enum numbers after "del" and "upd", so renumbering that enum
      // changes the expected texts.
      Out << "; FOREIGN " << Narrow(k.Name()) << "(" << Narrow(k.ColumnNamesStr()) << ") -> "
          << Narrow(k.ParentTableName()) << "(" << Narrow(k.ParentColumnNamesStr()) << ") del"
          << static_cast<int>(k.DeleteAction()) << " upd" << static_cast<int>(k.UpdateAction());
    }
    for (int32_t i = 0; i < c.GetCheckCount(); ++i) {
      Out << "; CHECK " << Narrow(c.GetCheck(i)->Name()) << " ";
      Condition(*c.GetCheck(i)->SearchCondition());
    }
  }

  // The first matching class wins, so a class derived from one tested here needs its test placed
  // before its base. An unknown command prints "?" instead of failing.
  void Command(const TQvlSqlCommand& c) {
    if (const auto* q = dynamic_cast<const TQvlSqlQuery*>(&c)) {
      Out << "Q(";
      TableExpression(*q->TableExpression());
      // The sort order belongs to the query and not to its last SELECT, so it follows the complete
      // table expression inside "Q(...)".
      if (q->SortOrder().Count()) {
        Out << " ORDER BY ";
        for (int32_t i = 0; i < q->SortOrder().Count(); ++i) {
          if (i) Out << ", ";
          Sort(*q->SortOrder().GetItem(i));
        }
      }
      Out << ")";
    } else if (const auto* ins = dynamic_cast<const TQvlSqlInsertCommand*>(&c)) {
      Out << "INSERT " << Narrow(c.TableName()) << " (";
      for (int32_t i = 0; i < ins->ColumnCount(); ++i) {
        if (i) Out << ", ";
        Expression(*ins->GetColumn(i));
      }
      Out << ")";
      // A source query takes the place of the VALUES list; when it is present, the values are not
      // looked at.
      if (ins->SourceQuery()) {
        Out << " ";
        Command(*ins->SourceQuery());
      } else {
        Out << " VALUES (";
        for (int32_t i = 0; i < ins->ValueCount(); ++i) {
          if (i) Out << ", ";
          Expression(*ins->GetValue(i));
        }
        Out << ")";
      }
    } else if (const auto* up = dynamic_cast<const TQvlSqlUpdateCommand*>(&c)) {
      Out << "UPDATE " << Narrow(c.TableName()) << " SET ";
      for (int32_t i = 0; i < up->ColumnCount(); ++i) {
        if (i) Out << ", ";
        Expression(*up->GetColumn(i));
        Out << " = ";
        // Each assignment has either an expression or a subquery. The subquery is dereferenced
        // unchecked, so one of the two must be set.
        if (up->GetExpression(i))
          Expression(*up->GetExpression(i));
        else
          Command(*up->GetSubQuery(i));
      }
      if (up->SearchCondition()) {
        Out << " WHERE ";
        Condition(*up->SearchCondition());
      }
    } else if (const auto* del = dynamic_cast<const TQvlSqlDeleteCommand*>(&c)) {
      Out << "DELETE " << Narrow(c.TableName());
      if (del->SearchCondition()) {
        Out << " WHERE ";
        Condition(*del->SearchCondition());
      }
    } else if (const auto* ct = dynamic_cast<const TQvlSqlCreateTableCommand*>(&c)) {
      Out << "CREATE TABLE " << Narrow(c.TableName()) << " level" << ct->Level() << " enc"
          << static_cast<int>(ct->SecurityLevel());
      if (!ct->Key().empty()) Out << " key" << Quoted(ct->Key());
      if (!ct->Language().empty()) Out << " collate " << Narrow(ct->Language());
      Out << " (";
      for (int32_t i = 0; i < ct->ColumnCount(); ++i) {
        if (i) Out << ", ";
        ColumnDefinition(ct->GetColumnDefinition(i));
      }
      Out << ")";
      Keys(*ct);
    } else if (const auto* at = dynamic_cast<const TQvlSqlAlterTableCommand*>(&c)) {
      // The "!" tells an encryption method given in the statement from one that merely holds its
      // initial value.
      Out << "ALTER TABLE " << Narrow(c.TableName()) << " level" << at->Level() << " enc"
          << static_cast<int>(at->EncryptionMethod()) << (at->EncryptionGiven() ? "!" : "");
      for (int32_t i = 0; i < at->ColumnDefinitionCount(); ++i) {
        // The old name is quoted so that an empty one stays visible as ''.
        Out << "; " << Quoted(at->GetOldColumnName(i)) << " -> ";
        ColumnDefinition(at->GetColumnDefinition(i));
      }
      for (int32_t i = 0; i < at->DeletedConstraintCount(); ++i)
        Out << "; DROP CONSTRAINT " << Narrow(at->GetDeletedConstraintName(i));
      Keys(*at);
    } else if (const auto* ci = dynamic_cast<const TQvlSqlCreateIndexCommand*>(&c)) {
      Out << "CREATE " << (ci->Unique() ? "UNIQUE " : "") << "INDEX " << Narrow(ci->IndexName())
          << " ON " << Narrow(c.TableName()) << " (";
      for (int32_t i = 0; i < ci->SortSpecificationCount(); ++i) {
        if (i) Out << ", ";
        Sort(*ci->GetSortSpecification(i));
      }
      Out << ")";
    } else if (const auto* cf = dynamic_cast<const TQvlSqlCreateFulltextIndexCommand*>(&c)) {
      // The field names go through CommaText, so a name that needs quoting appears quoted inside
      // the parentheses.
      Out << "CREATE FULLTEXTINDEX " << Narrow(cf->IndexName()) << " ON " << Narrow(c.TableName())
          << " (" << Narrow(cf->FieldNames().CommaText()) << ") DICTIONARY "
          << Narrow(cf->DictionaryName()) << (cf->CreateDictionary() ? " CREATE" : "")
          << (cf->UpdateDictionary() ? " UPDATE" : "");
      if (!cf->Separators().empty()) Out << " separators " << Quoted(cf->Separators());
    } else if (const auto* ui = dynamic_cast<const TQvlSqlUpdateIndexCommand*>(&c)) {
      Out << "UPDATE " << (ui->IsFulltext() ? "FULLTEXTINDEX " : "INDEX ") << Narrow(c.TableName())
          << "." << Narrow(ui->IndexName());
    } else if (const auto* dr = dynamic_cast<const TQvlSqlDropCommand*>(&c)) {
      Out << "DROP " << Narrow(c.TableName());
      // An index is shown behind its table, as "DROP t.idx"; without one the whole table is meant.
      if (dr->ForIndex()) Out << "." << Narrow(dr->IndexName());
    } else {
      Out << "?";
    }
  }
};

}  // namespace

std::string PrintTree(const TQvlSqlCommand& Command) {
  TPrinter p;
  p.Command(Command);
  return p.Out.str();
}

std::string PrintTree(const TQvlExpression& Expression) {
  TPrinter p;
  p.Expression(Expression);
  return p.Out.str();
}

std::string PrintTree(const TQvlSearchCondition& Condition) {
  TPrinter p;
  p.Condition(Condition);
  return p.Out.str();
}

// Starts below the chain levels, so the text holds just the sign and the factor itself.
std::string PrintTree(const TQvlFactor& Factor) {
  TPrinter p;
  p.Factor(Factor);
  return p.Out.str();
}

}  // namespace engine
