// The system library's registration and its procedures.

#include "engine/sql/pl/QplSystemLibrary.h"

#include <utility>
#include <vector>

#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplFileObject.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/sql/pl/QplPrintout.h"
#include "engine/sql/pl/QplValueStack.h"
#include "engine/sql/pl/QvlDataFuncRoutines.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/types/QvlEnumType.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"

namespace engine {

namespace {

namespace dr = data_routines;

// Fills a language library with built-in classes, enumerations and dot procedures, and carries out
// calls to them on the interpreter's value stack. At start-up a registrar compiles result and
// parameter declarations from source text, so the types they name must be registered first. At run
// time the numeric id given at registration selects a case in the matching dispatcher, and the two
// sides must agree on it. Static calls go through a helper that reads the arguments, writes the
// result into the slot below them and then pops them. Calls on objects find their object directly
// below the arguments.
const TQvlDataType* LibraryType(int16_t Code) { return TQvlDataType::GetQuorvelPLDataType(Code); }

// The top Count values of the stack as routine arguments, first argument
// lowest.
class TStackArgs {
 public:
  // Keeps pointers to the stack's values, not copies, so the arguments must stay on the stack for
  // as long as this object is read.
  TStackArgs(TQplValueStack& Stack, int32_t Count) {
    for (int32_t i = 0; i < Count; ++i) {
      // Offsets count back from the top: with Count 2, i = 0 gives -2 (the first argument) and i =
      // 1 gives -1 (the last). A Count of 0 collects nothing.
      const int32_t delta = i - Count;
      FValues.push_back(&Stack.GetStackDataValue(delta));
      FTypes.push_back(Stack.GetStackDataType(delta));
    }
  }
  TQvlRoutineArgs Args() const { return {FValues, FTypes}; }

 private:
  std::vector<const TQvlDataValue*> FValues;
  std::vector<const TQvlDataType*> FTypes;
};

// The object below Count arguments; "Invalid object reference" for a null
// reference or a value that is no object.
TQplObject* ObjectBelow(TQplValueStack& Stack, int32_t Count) {
  // With one argument the object lies at -2; with none it is the top value at -1.
  const int32_t delta = -(Count + 1);
  // The cast gives null both for a missing type and for a type that is no class. Together with the
  // empty test below, this keeps GetObject from being asked about a value that holds no object
  // reference.
  const auto* cls = dynamic_cast<const TQplClass*>(Stack.GetStackDataType(delta));
  const TQvlDataValue& value = Stack.GetStackDataValue(delta);
  TQplObject* object =
      cls != nullptr && !TQvlDataType::IsEmpty(value) ? static_cast<TQplObject*>(cls->GetObject(value)) : nullptr;
  if (object == nullptr) throw EQvlEngine(kMsgInvalidObject, platform::rtl::FormatArgs{});
  return object;
}

// The print-out of the job that is printing; none outside one.
TQplPrintout* PrintingPrintout(TQplInterpreter& Interpreter) {
  // Each link may be null, so each is tested before the next is followed. Callers then have a
  // single case to handle: a null print-out.
  TQplContext* context = Interpreter.Context();
  TQplLibrary* library = context != nullptr ? context->Library() : nullptr;
  return library != nullptr ? library->CurrentPrintout() : nullptr;
}

// The file kind of a FileType value (1 to 4); 43 for any other.
TQplFileKind FileKindOf(int64_t FileType) {
  // The test comes before the cast because the enumeration values start at 1 and the file kinds at
  // 0: Oem 1 becomes kind 0, Binary 4 becomes kind 3. A null argument reads as 0 and is therefore
  // refused.
  if (FileType < 1 || FileType > 4) throw EQvlEngine(kMsgValueOutOfRange, platform::rtl::IntToStr(FileType));
  return static_cast<TQplFileKind>(FileType - 1);
}

// The stream mode of a FileAccess value (0 to 2); 43 for any other.
uint16_t FileModeOf(int64_t Access) {
  // The value is passed on unshifted, 0 for reading up to 2 for both. A null argument reads as 0
  // and so means reading.
  if (Access < 0 || Access > 2) throw EQvlEngine(kMsgValueOutOfRange, platform::rtl::IntToStr(Access));
  return static_cast<uint16_t>(Access);
}

// The static call in progress: its arguments and its result slot.
class TStaticCall {
 public:
  TStaticCall(TQplValueStack& Stack, const TQplProcedure& Procedure)
      : FStack(Stack), FCount(Procedure.ParameterCount()), FResultType(Procedure.ResultType()),
        FArgs(Stack, FCount) {}

  const TQvlRoutineArgs Args() const { return FArgs.Args(); }
  bool IsNull(int32_t Index) const { return Args().IsNull(Index); }
  // Null reads as 0 here and as empty text in TextArg. Procedures that must tell null from 0 ask
  // IsNull first, as "Sqrt" and "Str" do.
  int64_t Int(int32_t Index) const { return IsNull(Index) ? 0 : Args().Int(Index); }
  String TextArg(int32_t Index) const { return IsNull(Index) ? String() : Args().Wide(Index); }

  // Runs Routine into the result slot, then removes the arguments.
  void Routine(dr::TQvlDataRoutine Routine) {
    // The routine reads its arguments straight from the stack while it writes the slot below them,
    // so they may be popped only afterwards. Nulls are handed on as they are; what they yield is
    // the routine's decision.
    Routine(Args(), FResultType, Slot());
    Finish();
  }
  void Text(StringView Value) {
    FResultType->SetWideString(Slot(), Value);
    Finish();
  }
  void Boolean(bool Value) {
    FResultType->SetInteger(Slot(), Value ? 1 : 0);
    Finish();
  }
  void Date(TQvlPackedDate Value) {
    FResultType->SetDate(Slot(), Value);
    Finish();
  }
  void Time(int64_t Ticks) {
    FResultType->SetTime(Slot(), Ticks);
    Finish();
  }
  // Unlike a bare Finish, this gives the slot the declared result type before setting it to null
  // or that type's default.
  void Null() {
    FResultType->SetNullOrDefault(Slot());
    Finish();
  }
  // A null Value is allowed: "DB" and "CreateDirectory" both answer with a null reference.
  void Object(TQplObject* Value) {
    FResultType->SetObject(Slot(), Value);
    Finish();
  }
  // No result: the slot stays as it is.
  void Finish() { FStack.Pop(FCount); }

 private:
  TQvlDataValue& Slot() {
    // The slot lies just below the arguments: at -3 for two arguments, at -1 for none. The offset
    // holds only while the arguments are still on the stack, so Slot must run before Finish, and
    // only once per call because it clears what the slot holds.
    const int32_t delta = -(FCount + 1);
    // The item is emptied first, since the next step replaces an empty item with one of the result
    // type.
    FStack.ClearStackItem(delta);
    TQvlDataValue& slot = FStack.ReplaceEmptyStackItem(delta, FResultType);
    TQvlDataType::InitValue(slot);
    return slot;
  }

  TQplValueStack& FStack;
  int32_t FCount;
  const TQvlDataType* FResultType;
  // Must stay declared after FCount: members are initialised in declaration order, and the
  // constructor passes FCount on to build this one.
  TStackArgs FArgs;
};

// "Round" takes -20 to 20 places; beyond, the run-time library's plain
// invalid-argument error.
void CheckRoundDigits(const TStaticCall& Call) {
  // Both limits are included: 20 passes, 21 raises. Null digits read as 0 and pass.
  const int64_t digits = Call.Int(1);
  if (digits < -20 || digits > 20) throw platform::rtl::EArgumentException(u"Ungültiges Argument");
}

// Runs the procedures of "System" by id. Each case ends in exactly one call that pops the
// arguments; a second one would remove values that belong to the caller.
void ExecuteSystemProcedure(uint16_t Id, TQplInterpreter& Interpreter, TQplClass* QplClass,
                            TStaticCall& Call) {
  // Uses the class's own clock, so a replaced clock reaches all the date and time procedures
  // alike. When the class is null or of another type, the system clock is read instead.
  const auto clock = [QplClass] {
    const auto* system = dynamic_cast<const TQplSystemClass*>(QplClass);
    return system != nullptr ? system->ReadClock() : SystemClockReading();
  };
  switch (Id) {
    case 1: return Call.Routine(dr::CalcAbs);
    case 2: return Call.Routine(dr::CalcSin);
    case 3: return Call.Routine(dr::CalcCos);
    case 4: return Call.Routine(dr::CalcArcTan);
    case 5: return Call.Routine(dr::CalcLog);
    case 6: {
      // Null is answered before the value is read as a number, so it gives a null result and not a
      // range error.
      if (Call.IsNull(0)) return Call.Null();
      const double value = Call.Args().Float(0);
      // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, whereas a
      // test for value < 0 would let it through. Zero passes.
      if (!(value >= 0)) throw EQvlEngine(kMsgValueOutOfRange, StringView(u"Sqrt"));
      return Call.Routine(dr::CalcSqrt);
    }
    case 7: return Call.Routine(dr::CalcInt);
    case 8: return Call.Routine(dr::CalcFrac);
    case 9: return Call.Routine(dr::CalcFloor);
    case 10: return Call.Routine(dr::CalcCeiling);
    case 11: return Call.Text(PackedDateToStr(clock().Date));
    case 12: return Call.Text(TimeMsToStr(static_cast<int32_t>(TicksToMs(clock().Ticks)), 2));
    case 15: return Call.Time(clock().Ticks);
    case 17:
    case 20: {
      // Page and line number share this case. Outside a print job both answer the text "0" instead
      // of failing.
      const TQplPrintout* printout = PrintingPrintout(Interpreter);
      const int64_t number =
          printout == nullptr ? 0 : (Id == 17 ? printout->CurrentPageNo() : printout->CurrentLineNo());
      return Call.Text(platform::rtl::IntToStr(number));
    }
    case 18: {
      if (Call.IsNull(0)) return Call.Null();
      // The integer part, as every routine reads a real as an integer.
      return Call.Text(platform::rtl::IntToStr(Call.Int(0)));
    }
    case 19: return Call.Date(clock().Date);
    case 21: return Call.Routine(dr::CalcExtractMonth);
    case 22:
      // Checked before the routine touches the result slot, so an error leaves the stack as it
      // was.
      CheckRoundDigits(Call);
      return Call.Routine(dr::CalcRound);
    case 23: return Call.Routine(dr::CalcCombineDateTime);
    case 50: return Call.Object(nullptr);
    // An id without a case takes its arguments and leaves the slot as the caller prepared it,
    // which keeps the stack balanced.
    default: return Call.Finish();
  }
}

// Runs the procedures of "String" by id. Apart from the length check on "FillStr", each goes
// straight to its data routine, which also deals with null arguments.
void ExecuteStringProcedure(uint16_t Id, TStaticCall& Call) {
  switch (Id) {
    case 201: return Call.Routine(dr::CalcLength);
    case 202: return Call.Routine(dr::CalcUpper);
    case 203: return Call.Routine(dr::CalcExchange);
    case 204:
      // Bounds the requested length before any text is built: 16382 passes, 16383 raises with the
      // number in the message. A null length skips the check and is left to the routine.
      if (!Call.IsNull(2) && Call.Int(2) > kQplMaxFillLength)
        throw EQvlEngine(kMsgValueOutOfRange, platform::rtl::IntToStr(Call.Int(2)));
      return Call.Routine(dr::CalcFillStr);
    case 205: return Call.Routine(dr::CalcHexStr);
    case 206: return Call.Routine(dr::CalcLower);
    case 207: return Call.Routine(dr::CalcTrimLeading);
    case 208: return Call.Routine(dr::CalcRightStr);
    default: return Call.Finish();
  }
}

// Runs the procedures of "IO" by id. Opening and creating give a file object; the erase procedures
// return nothing and leave the slot untouched.
void ExecuteIOProcedure(uint16_t Id, TQplInterpreter& Interpreter, TQplClass* QplClass,
                        TStaticCall& Call) {
  // Looked up only when a file object is about to be made, so tests such as "FileExists" work
  // without an IO class. A class of another type raises the invalid-object error.
  const auto fileClass = [QplClass]() -> const TQplClass* {
    const auto* io = dynamic_cast<const TQplIOClass*>(QplClass);
    if (io == nullptr) throw EQvlEngine(kMsgInvalidObject, platform::rtl::FormatArgs{});
    return io->FileClass();
  };
  // Ownership of the new file object moves to the interpreter's run objects, registered with the
  // current evaluation depth. The result slot only gets a reference to it.
  const auto adopt = [&Interpreter](std::unique_ptr<TQplFileObject> File) {
    return Interpreter.RunObjects().Adopt(std::move(File), Interpreter.EvaluationDepth());
  };
  switch (Id) {
    case 101: {
      // Type and access are both validated before the file is opened, so a bad value has no effect
      // on the disk.
      const TQplFileKind kind = FileKindOf(Call.Int(1));
      const uint16_t mode = FileModeOf(Call.Int(2));
      return Call.Object(adopt(TQplFileObject::OpenFile(fileClass(), Call.TextArg(0), kind, mode)));
    }
    case 102: {
      const TQplFileKind kind = FileKindOf(Call.Int(1));
      return Call.Object(adopt(TQplFileObject::CreateFile(fileClass(), Call.TextArg(0), kind)));
    }
    case 105: return Call.Boolean(TQplFileObject::FileExists(Call.TextArg(0)));
    case 106: return Call.Boolean(TQplFileObject::DirectoryExists(Call.TextArg(0)));
    case 107:
      TQplFileObject::EraseFile(Call.TextArg(0));
      return Call.Finish();
    case 108:
      // A null WithContent reads as 0 and therefore counts as false.
      TQplFileObject::EraseDirectory(Call.TextArg(0), Call.Int(1) != 0);
      return Call.Finish();
    case 109: {
      // Held in a local because the path is needed twice, for the creation and for the error
      // message. Success is answered with a null file reference, since there is no file object to
      // return.
      const String path = Call.TextArg(0);
      if (!TQplFileObject::CreateDirectory(path))
        throw platform::rtl::EFCreateError(
            platform::rtl::Format(u"Cannot create directory \"%s\".", {path}));
      return Call.Object(nullptr);
    }
    default: return Call.Finish();
  }
}

// "Clear" of a string array: every element back to its type's default.
class TQplArrayClearProcedure final : public TQplBuiltInProcedure {
 public:
  using TQplBuiltInProcedure::TQplBuiltInProcedure;
  // Finds the array below the arguments, writes one default value to each element in turn and
  // replaces the array on the stack with the empty value.
  void ExecuteNonStatic(TQplInterpreter&, TQplValueStack& Arguments) override {
    auto* array = dynamic_cast<TQplArrayObject*>(ObjectBelow(Arguments, ParameterCount()));
    if (array == nullptr) throw EQvlEngine(kMsgInvalidObject, platform::rtl::FormatArgs{});
    const TQvlDataType* elementType = array->MyArrayClass()->ElementType();
    TQvlDataValue value;
    // Initialised before GetDefault fills it, so that DoneValue later works on a value in a
    // defined state.
    TQvlDataType::InitValue(value);
    elementType->GetDefault(value);
    const int64_t count = array->ElementCount();
    try {
      // Each element by its linear position.
      for (int64_t i = 0; i < count; ++i) {
        // SetElement takes the index from the stack. Pushing and popping it within each round
        // keeps the stack level the same for the next one; an array of 0 elements never enters the
        // loop.
        Arguments.PushInteger(i);
        array->SetElement(Arguments, 0, elementType, value, 1);
        Arguments.Pop(1);
      }
    } catch (...) {
      // The default value is released by hand on both paths, here and after the loop, because
      // nothing else does it when an element fails to be set.
      elementType->DoneValue(value);
      throw;
    }
    elementType->DoneValue(value);
    // "Clear" is registered without parameters, so this pops just the array; the empty value
    // pushed next takes its place.
    Arguments.Pop(ParameterCount() + 1);
    Arguments.PushEmpty();
  }
};

// "ReadRec": no database object reads records; its arguments are taken.
class TQplReadRecProcedure final : public TQplBuiltInProcedure {
 public:
  using TQplBuiltInProcedure::TQplBuiltInProcedure;
  void ExecuteStatic(TQplInterpreter&, TQplClass*, TQplValueStack& Arguments) override {
    // Removes the cursor and the record number, the two parameters given at registration. There is
    // no declared result, so the slot below stays as it is.
    Arguments.Pop(ParameterCount());
  }
};

// ---------------------------------------------------------------------------
// Registration

class TRegistrar {
 public:
  // Both languages are enabled because the declarations compiled here are partly English
  // ("FileType") and partly German ("DateiTyp").
  explicit TRegistrar(TQplLibrary& Library) : FLibrary(Library), FEnvironment(&Library, nullptr) {
    FEnvironment.SetLanguages({tlnGerman, tlnEnglish});
  }

  template <class C, class... A>
  C* AddClass(A&&... Args) {
    // The library takes ownership; the returned pointer is for adding procedures and does not own
    // the class. The order of these calls decides the class ids, so it must match the constants in
    // the header.
    auto cls = std::make_unique<C>(std::forward<A>(Args)...);
    C* raw = cls.get();
    FLibrary.AddClass(std::move(cls));
    return raw;
  }

  // Result and parameters as source text; levels 1 to 9999.
  template <class P = TQplSystemProcedure>
  std::unique_ptr<P> Make(uint16_t Id, const char16_t* Name, const char16_t* Result,
                          TQplProcedureAttributes Attributes, const char16_t* Description,
                          const char16_t* Parameters, TQplLanguages Languages) {
    // An empty result text means a procedure without a result. Any other text is resolved by name,
    // so the class or enumeration it names must already be in the library.
    const TQvlDataType* result = *Result != 0 ? FCompiler.ParseDataType(Result) : nullptr;
    auto procedure = std::make_unique<P>(Id, Name, result, Attributes, Description);
    procedure->SetParameters(FCompiler.ParseParameterList(Parameters));
    procedure->SetLanguages(Languages);
    procedure->SetLevels(1, 9999);
    return procedure;
  }

  // One name for both languages, or (German non-empty) an English and a
  // German procedure of the same id.
  template <class P = TQplSystemProcedure>
  void Add(TQplClass* Class, uint16_t Id, const char16_t* English, const char16_t* German,
           const char16_t* Result, TQplProcedureAttributes Attributes, const char16_t* Description,
           const char16_t* Parameters = u"", const char16_t* GermanResult = nullptr,
           const char16_t* GermanParameters = nullptr) {
    // An empty German name means the same word serves both languages, so a single procedure is
    // registered for the two.
    if (*German == 0) {
      Class->AddProcedure(Make<P>(Id, English, Result, Attributes, Description, Parameters,
                                  {tlnGerman, tlnEnglish}));
      return;
    }
    // Both procedures carry the same id and so reach the same case at run time. The German one
    // falls back to the English result and parameter texts where none are given: "Länge" returns
    // "Integer" like "Length", while "DateiÖffnen" names its own "Datei".
    Class->AddProcedure(Make<P>(Id, English, Result, Attributes, Description, Parameters, {tlnEnglish}));
    Class->AddProcedure(Make<P>(Id, German, GermanResult != nullptr ? GermanResult : Result,
                                Attributes, Description,
                                GermanParameters != nullptr ? GermanParameters : Parameters,
                                {tlnGerman}));
  }

  // A name in one language only.
  void AddOne(TQplClass* Class, uint16_t Id, const char16_t* Name, TQplLanguage Language,
              const char16_t* Result, TQplProcedureAttributes Attributes, const char16_t* Description,
              const char16_t* Parameters = u"") {
    // Makes a TQplSystemProcedure, Make's default type, so it suits only classes whose procedures
    // are dispatched by the ranges in TQplSystemProcedure.
    Class->AddProcedure(Make(Id, Name, Result, Attributes, Description, Parameters, {Language}));
  }

  void AddEnumeration(const char16_t* Name, std::initializer_list<TQvlEnumItem> Items) {
    FLibrary.AddEnumeration(std::make_unique<TQvlEnumType>(
        Name, false, false, std::span<const TQvlEnumItem>(Items.begin(), Items.size()), 6));
  }

  // Dot procedures belong to the library itself and not to a class. Each takes one integer and has
  // no result.
  void AddDot(const char16_t* Name, uint16_t Id, TQplLanguages Languages, const char16_t* Description) {
    auto procedure = Make<TQplDotProcedure>(Id, Name, u"", {}, Description, u"Value: Integer", Languages);
    FLibrary.AddDotProcedure(std::move(procedure));
  }

 private:
  TQplLibrary& FLibrary;
  TQplDbEnvironment FEnvironment;
  // Keeps a pointer to FEnvironment and must stay declared after it, so that the environment
  // exists before the compiler and is destroyed after it.
  TQplCompiler FCompiler{&FEnvironment};
};

// Ids here must stay below 101, where the range of the IO procedures begins, and must match the
// cases of ExecuteSystemProcedure. An id without a case would compile and then do nothing at run
// time.
void RegisterSystemProcedures(TRegistrar& R, TQplClass* System) {
  const TQplProcedureAttributes st{cmaStatic};
  R.Add(System, 1, u"Abs", u"", u"Real", st, u"Removes the sign from a number.", u"Value: Real");
  R.Add(System, 2, u"Sin", u"", u"Real", st, u"Returns the sine of the argument in radians", u"Value: Real");
  R.Add(System, 3, u"Cos", u"", u"Real", st, u"Returns the cosine of a number.", u"Value: Real");
  R.Add(System, 4, u"ArcTan", u"", u"Real", st, u"Returns the arc tangent of the number.", u"Value: Real");
  R.Add(System, 5, u"Log", u"", u"Real", st, u"Returns the natural log of the value.", u"Value: Real");
  R.Add(System, 6, u"Sqrt", u"", u"Real", st, u"Returns the square root of the argument", u"Value: Real");
  R.Add(System, 7, u"Int", u"", u"Real", st, u"Returns the integral part of the value.", u"Value: Real");
  R.Add(System, 8, u"Frac", u"", u"Real", st, u"Returns the fractional part of X.", u"Value: Real");
  R.Add(System, 9, u"Floor", u"", u"Real", st,
        u"Returns the greatest integral number less or equal to the argument.", u"Value: Real");
  R.Add(System, 10, u"Ceil", u"", u"Real", st,
        u"Returns the least integral number greater or equal to the argument.", u"Value: Real");
  // The German names "Heute" and "Jetzt" give text, while "Today" and "Now", valid in both
  // languages, give a date and a time. They are separate ids, not translations of each other.
  R.AddOne(System, 11, u"Heute", tlnGerman, u"String", st, u"Indicates the current date as a string.");
  R.AddOne(System, 12, u"Jetzt", tlnGerman, u"String", st,
           u"Indicates the current time of day as a string.");
  R.Add(System, 15, u"Now", u"", u"Time", st, u"Indicates the current time of day.");
  R.AddOne(System, 17, u"Seite", tlnGerman, u"String", st,
           u"Indicates the current document page as a string.");
  R.Add(System, 18, u"Str", u"", u"String", st, u"Converts the number to a string.", u"Value: Real");
  R.Add(System, 19, u"Today", u"", u"Date", st, u"Indicates the current date.");
  R.AddOne(System, 20, u"Zeile", tlnGerman, u"String", st,
           u"Indicates the current document line as a string.");
  R.AddOne(System, 21, u"Month", tlnEnglish, u"Integer", st, u"Extracts the month out of a date.",
           u"ADate: Date");
  R.Add(System, 22, u"Round", u"", u"Real", st, u"Rounds the value to the indicated number of digits.",
        u"Value: Real; Digits: Integer");
  R.AddOne(System, 23, u"CombineDateTime", tlnEnglish, u"DateTime", st,
           u"Calculates the time stamp defined by a date and a time.", u"ADate: Date; ATime: Time");
  R.Add(System, 50, u"DB", u"", u"Database", st, u"Returns a reference to the default database.");
}

// Ids start at 201, the lower limit of the string range in TQplSystemProcedure::ExecuteStatic.
void RegisterStringProcedures(TRegistrar& R, TQplClass* Strings) {
  const TQplProcedureAttributes st{cmaStatic};
  R.Add(Strings, 201, u"Length", u"Länge", u"Integer", st,
        u"Returns the number of characters in the string.", u"Str: String");
  R.Add(Strings, 202, u"Upper", u"Groß", u"String", st, u"Returns the string in upper case.",
        u"Str: String");
  R.AddOne(Strings, 203, u"Exchange", tlnEnglish, u"String", st,
           u"Replaces all occurences of Old in S by New.", u"S, Old, New: String");
  // The order of parameters matters: Length is the third one, and the dispatcher checks its limit
  // at index 2.
  R.AddOne(Strings, 204, u"FillStr", tlnEnglish, u"String", st,
           u"Returns S filled up to length Length with Fill.",
           u"Str, FillStr: String; Length: Integer");
  R.AddOne(Strings, 205, u"HexStr", tlnEnglish, u"String", st,
           u"Returns the hexadecimal representation of a number.", u"Value: Integer; Digits: Integer");
  R.Add(Strings, 206, u"Lower", u"Klein", u"String", st, u"Returns the string in lowercase.",
        u"Str: String");
  R.AddOne(Strings, 207, u"LTrim", tlnEnglish, u"String", st,
           u"Returns the string without leading blanks.", u"Str: String");
  R.AddOne(Strings, 208, u"RightStr", tlnEnglish, u"String", st,
           u"Returns the right part of the string.", u"Str: String; Count: Integer");
}

// Ids run from 101 and must stay below 201. All are marked as having a side effect, even the tests
// for existence, whose answer depends on the file system.
void RegisterIOProcedures(TRegistrar& R, TQplClass* IO) {
  const TQplProcedureAttributes io{cmaStatic, cmaSideEffect};
  // The German version needs its own texts for the result and for the enumeration types. DateiTyp
  // and DateiZugriff carry the same numbers as their English twins, so one case can serve both.
  R.Add(IO, 101, u"OpenFile", u"DateiÖffnen", u"File", io, u"Opens a file and returns the file object.",
        u"FilePath: String; Type: FileType; Access: FileAccess", u"Datei",
        u"DateiPfad: String; Typ: DateiTyp; Zugriff: DateiZugriff");
  R.Add(IO, 102, u"CreateFile", u"DateiErstellen", u"File", io,
        u"Create a file and returns the file object.", u"FilePath: String; Type: FileType", u"Datei",
        u"DateiPfad: String; Typ: DateiTyp");
  R.Add(IO, 105, u"FileExists", u"ExistiertDatei", u"Boolean", io,
        u"Returns true if a file with the given name exists.", u"FilePath: String", nullptr,
        u"DateiPfad: String");
  R.Add(IO, 106, u"DirectoryExists", u"ExistiertVerzeichnis", u"Boolean", io,
        u"Returns true if a directory with the given name exists.", u"FilePath: String", nullptr,
        u"DateiPfad: String");
  R.Add(IO, 107, u"EraseFile", u"DateiLöschen", u"", io, u"Deletes a file.", u"FilePath: String",
        nullptr, u"DateiPfad: String");
  R.Add(IO, 108, u"EraseDirectory", u"VerzeichnisLöschen", u"", io,
        u"Deletes a directory including all its content.", u"DirPath: String; WithContent: Boolean",
        nullptr, u"VerzeichnisPfad: String; MitInhalt: Boolean");
  R.Add(IO, 109, u"CreateDirectory", u"VerzeichnisErstellen", u"File", io,
        u"Creates a new directory including parent directories.", u"FilePath: String", nullptr,
        u"DateiPfad: String");
}

// These ids start at 1 again without clashing with "System", because TQplFileProcedure has its own
// dispatch. Lacking cmaStatic, they are called on a file object.
void RegisterFileProcedures(TRegistrar& R, TQplClass* File) {
  const TQplProcedureAttributes io{cmaSideEffect};
  R.Add<TQplFileProcedure>(File, 1, u"IsEndOfFile", u"IstDateiEnde", u"Boolean", io,
                           u"Returns true when the current file position is at its end.");
  R.Add<TQplFileProcedure>(File, 2, u"ReadLine", u"ZeileLesen", u"String", io,
                           u"Reads a text line from the file.");
  R.Add<TQplFileProcedure>(File, 3, u"ReadChar", u"ZeichenLesen", u"String", io,
                           u"Reads a character from the file.");
  R.Add<TQplFileProcedure>(File, 4, u"WriteString", u"StringSchreiben", u"", io,
                           u"Writes a string to the file.", u"Str: String");
  R.Add<TQplFileProcedure>(File, 5, u"WriteLine", u"ZeileSchreiben", u"", io,
                           u"Writes a text line to the file.", u"Line: String", nullptr,
                           u"Zeile: String");
  R.Add<TQplFileProcedure>(File, 6, u"Close", u"Schließen", u"", io, u"Closes the file.");
}

}  // namespace

// ---------------------------------------------------------------------------
// TQplBuiltInProcedure

void TQplBuiltInProcedure::ExecuteStatic(TQplInterpreter&, TQplClass* QplClass,
                                         TQplValueStack& Arguments) {
  if (QplClass != nullptr) QplClass->ExecuteProcedure(this, Arguments);
}

void TQplBuiltInProcedure::ExecuteNonStatic(TQplInterpreter&, TQplValueStack& Arguments) {
  // Hands the call to the object itself, identified by this procedure; the members of "Cursor"
  // take this way. A null reference has already failed in ObjectBelow.
  ObjectBelow(Arguments, ParameterCount())->ExecuteProcedure(this, Arguments);
  if (Arguments.StackTop() > 0) Arguments.Pop(1);
}

void TQplBuiltInProcedure::ExecuteSetProperty(TQplInterpreter&, TQplValueStack& Arguments) {
  // One value is assigned, so the object lies at -2 and the value at -1. Popping one removes the
  // value and leaves the object on the stack.
  ObjectBelow(Arguments, 1)->SetObjectProperty(this, Arguments);
  Arguments.Pop(1);
}

void TQplSystemProcedure::ExecuteStatic(TQplInterpreter& Interpreter, TQplClass* QplClass,
                                        TQplValueStack& Arguments) {
  // Captures the arguments before dispatch, so each case sees them at their original places.
  TStaticCall call(Arguments, *this);
  // The ranges are tested from the top down, so the order matters: 204 is a string procedure, 109
  // falls to IO and 22 to "System". Were the test for 101 first, it would catch the string ids
  // too.
  if (Id() >= 201)
    ExecuteStringProcedure(Id(), call);
  else if (Id() >= 101)
    ExecuteIOProcedure(Id(), Interpreter, QplClass, call);
  else
    ExecuteSystemProcedure(Id(), Interpreter, QplClass, call);
}

void TQplDotProcedure::ExecuteStatic(TQplInterpreter& Interpreter, TQplClass*,
                                     TQplValueStack& Arguments) {
  const int32_t count = ParameterCount();
  if (count >= 1) {
    const TQvlDataType* type = Arguments.GetStackDataType(-1);
    const TQvlDataValue& value = Arguments.GetStackDataValue(-1);
    // A missing type is tested first because the last test calls through it. A missing, empty or
    // null argument sets the margin to 0.
    const bool empty = type == nullptr || TQvlDataType::IsEmpty(value) || type->IsNull(value);
    const auto margin = static_cast<int32_t>(empty ? 0 : type->GetInteger(value));
    // Without a running print job the margin is dropped silently, but the argument is still popped
    // below.
    if (TQplPrintout* printout = PrintingPrintout(Interpreter)) {
      switch (Id()) {
        case 1: printout->SetLeftMargin(margin); break;
        case 2: printout->SetTopMargin(margin); break;
        case 3: printout->SetRightMargin(margin); break;
        case 4: printout->SetBottomMargin(margin); break;
        default: break;
      }
    }
  }
  Arguments.Pop(count);
}

void TQplFileProcedure::ExecuteNonStatic(TQplInterpreter&, TQplValueStack& Arguments) {
  const int32_t count = ParameterCount();
  // A valid object that is not a file fails with the same error as a null reference.
  auto* file = dynamic_cast<TQplFileObject*>(ObjectBelow(Arguments, count));
  if (file == nullptr) throw EQvlEngine(kMsgInvalidObject, platform::rtl::FormatArgs{});
  // Reads the top value, which is the only argument of the writing procedures; null becomes empty
  // text. It must run before done removes that value.
  const auto text = [&Arguments]() {
    const TQvlDataType* type = Arguments.GetStackDataType(-1);
    const TQvlDataValue& value = Arguments.GetStackDataValue(-1);
    return type == nullptr || TQvlDataType::IsEmpty(value) || type->IsNull(value)
               ? String()
               : type->GetWideString(value);
  };
  // Removes the arguments and the file reference, then pushes the one value that replaces them.
  // Anything still needed from the stack must be read before this.
  const auto done = [&Arguments, count](const TQvlDataType* Type) -> TQvlDataValue& {
    Arguments.Pop(count + 1);
    return Type != nullptr ? Arguments.Push(Type) : Arguments.PushEmpty();
  };
  switch (Id()) {
    case 1: {
      // The file is asked first and the stack changed afterwards, so an error in the file access
      // leaves the stack as it was.
      const bool end = file->IsEndOfFile();
      ResultType()->SetInteger(done(ResultType()), end ? 1 : 0);
      return;
    }
    case 2:
    case 3: {
      // Reading is finished before done pops the file reference. Id 2 reads a line, id 3 a
      // character, and both are delivered as text.
      const String read = Id() == 2 ? file->ReadLine() : file->ReadChar();
      ResultType()->SetWideString(done(ResultType()), read);
      return;
    }
    case 4: file->WriteString(count >= 1 ? text() : String()); break;
    case 5: file->WriteLine(count >= 1 ? text() : String()); break;
    case 6: file->Close(); break;
    default: break;
  }
  // Reached by the procedures without a result and by unknown ids: the empty value stands in for
  // the object, so exactly one value is left.
  done(nullptr);
}

// ---------------------------------------------------------------------------
// Classes

TQplClockReading SystemClockReading() { return {TodayPackedDate(), NowTimeTicks()}; }

TQplSystemClass::TQplSystemClass() : TQplClass(u"System", true, nullptr, u"System") {}

// Passing an empty function restores the system clock, because ReadClock tests for one.
void TQplSystemClass::SetClock(TQplClock Clock) { FClock = std::move(Clock); }

TQplClockReading TQplSystemClass::ReadClock() const {
  // An empty std::function would throw when called, hence the test before the call.
  return FClock ? FClock() : SystemClockReading();
}

// The file class is only referenced, not owned, and must live as long as this class does. Both
// belong to the same library.
TQplIOClass::TQplIOClass(const TQplFileClass* FileClass)
    : TQplClass(u"IO", true, nullptr, u"IO"), FFileClass(FileClass) {}

TQplCursorClass::TQplCursorClass() : TQplClass(u"Cursor", false, nullptr, u"Kursor") {}

TQplDatabaseClass::TQplDatabaseClass() : TQplClass(u"Database", true, nullptr, u"Datenbank") {}

// ---------------------------------------------------------------------------
// Registration

void RegisterSystemLibrary(TQplLibrary& Library) {
  // Needed only while registering: it lends its compiler to every declaration below, while the
  // finished classes and procedures belong to the library.
  TRegistrar r(Library);
  // The enumerations first: the IO procedures' parameters name them.
  r.AddEnumeration(u"FileType", {{u"Oem", 1}, {u"Ansi", 2}, {u"Unicode", 3}, {u"Binary", 4}});
  // The German twins repeat the numbers of the English enumerations. FileKindOf and FileModeOf
  // rely on that, as they see only the number and not the language.
  r.AddEnumeration(u"DateiTyp", {{u"Oem", 1}, {u"Ansi", 2}, {u"Unicode", 3}, {u"Binär", 4}});
  r.AddEnumeration(u"FileAccess", {{u"Read", 0}, {u"Write", 1}, {u"ReadWrite", 2}});
  r.AddEnumeration(u"DateiZugriff", {{u"Lesen", 0}, {u"Schreiben", 1}, {u"LesenSchreiben", 2}});

  // The classes are added in the order of the header's ids: "Object" is 1, "Cursor" 2, and so on
  // to "IO" 7 and the arrays 8 to 13. Inserting one in between would shift all later ids away from
  // their constants.
  r.AddClass<TQplClass>(u"Object", false, nullptr, u"Objekt");
  auto* cursor = r.AddClass<TQplCursorClass>();
  // Plain TQplBuiltInProcedure members: their ids 100 and 101 go to the object's own
  // ExecuteProcedure and have nothing to do with the IO procedure of id 101.
  cursor->AddProcedure(r.Make<TQplBuiltInProcedure>(100, u"Begin", u"", {}, u"", u"", {tlnGerman, tlnEnglish}));
  cursor->AddProcedure(r.Make<TQplBuiltInProcedure>(101, u"Next", u"Boolean", {}, u"", u"", {tlnGerman, tlnEnglish}));
  auto* database = r.AddClass<TQplDatabaseClass>();
  // Names the type Cursor in its parameters, so it can be made only after the cursor class has
  // been added.
  database->AddProcedure(r.Make<TQplReadRecProcedure>(1, u"ReadRec", u"", {cmaStatic},
                                                      u"Reads the given record",
                                                      u"Cur: Cursor; RecNo: Integer", {tlnEnglish}));
  // Must precede "IO", whose constructor takes this pointer to make file objects with.
  auto* file = r.AddClass<TQplFileClass>(u"File", u"Datei");
  auto* system = r.AddClass<TQplSystemClass>();
  auto* strings = r.AddClass<TQplClass>(u"String", true, nullptr, u"String");
  auto* io = r.AddClass<TQplIOClass>(file);
  r.AddClass<TQplArrayClass>(u"__IntegerArray", LibraryType(kQvlTypeInt64));
  // The second array class, so it gets id 9. Its pointer is kept because it alone receives "Clear"
  // below.
  auto* stringArray = r.AddClass<TQplArrayClass>(u"__StringArray", LibraryType(kQvlTypeWideString));
  r.AddClass<TQplArrayClass>(u"__RealArray", LibraryType(kQvlTypeFloat));
  r.AddClass<TQplArrayClass>(u"__TimeArray", LibraryType(kQvlTypeTime));
  r.AddClass<TQplArrayClass>(u"__DateArray", LibraryType(kQvlTypeDate));
  r.AddClass<TQplArrayClass>(u"__DateTimeArray", LibraryType(kQvlTypeDateTime));

  // Procedures follow once all classes exist, since their declarations name some of them: "DB"
  // returns Database, and "OpenFile" returns File.
  RegisterFileProcedures(r, file);
  RegisterSystemProcedures(r, system);
  RegisterStringProcedures(r, strings);
  RegisterIOProcedures(r, io);
  stringArray->AddProcedure(r.Make<TQplArrayClearProcedure>(
      1, u"Clear", u"", {}, u"Sets all elements of the array to their default value.", u"",
      {tlnGerman, tlnEnglish}));

  // The left margin has a name for each language, "PO" and "ML", both with id 1 and hence the same
  // effect. The other three names serve both languages.
  r.AddDot(u"PO", 1, {tlnGerman}, u"Defines the size of the left margin.");
  r.AddDot(u"ML", 1, {tlnEnglish}, u"Defines the size of the left margin.");
  r.AddDot(u"MT", 2, {tlnGerman, tlnEnglish}, u"Defines the size of the top margin.");
  r.AddDot(u"MR", 3, {tlnGerman, tlnEnglish}, u"Defines the size of the right margin.");
  r.AddDot(u"MB", 4, {tlnGerman, tlnEnglish}, u"Defines the size of the bottom margin.");
}

}  // namespace engine
