// The in-process engine session: owns the session services, the catalog of
// the one database it has open and the procedural-language objects; creates,
// opens, closes and deletes directory and single-file databases, and makes
// the calculations and conditions that stored expressions need.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/storage/crypto/mkCrypt.h"
#include "engine/storage/schema/QvlLanguageServices.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/os/File.h"
#include "platform/rtl/String.h"

namespace engine {

// Extension of a single-file database (and of a directory's control file).
inline constexpr char16_t kQvlDatabaseExt[] = u".qvld";
// The control file's text (8-bit, no line end).
inline constexpr char kQvlControlFileText[] = "Quorvel database control file for directory-based database";
// Tile size of a new single-file database.
inline constexpr int32_t kQvlNewDatabasePageSize = 8192;

class TQvlLocalSession : public TQvlSession {
 public:
  // Flags only; nothing else exists until Initialize.
  TQvlLocalSession();
  ~TQvlLocalSession() override;

  // Between a successful OpenDb and CloseDb.
  bool GetIsOpen() override;
  // Services, station number, language objects and catalog; always 0.
  int16_t Initialize(int16_t SessionHdl) override;
  // CloseDb, then frees everything Initialize made.
  void Uninitialize() override;

  // What a session may do only while no database is open.
  enum class TQvlClosedOnly : uint8_t { coCreate, coOpen, coDelete };
  // Raises Exception while a database is open: the session's open relations
  // stand on its file systems, which must not be replaced under them.
  void CheckClosed(TQvlClosedOnly Action);

  // Opens the database at the catalog's Location (a directory, a file in
  // one, or a single-file database): 0, -37, -130 or the catalog's -code
  // (-130 too for a directory that a deletion holds). Raises while a
  // database is open.
  int16_t OpenDb();
  // Closes whatever fails on the way: 0, or the first failure's -code
  // (recorded as the last error).
  int16_t CloseDb();
  // Gives back the file systems the session took.
  void CloseServices();
  // 0 or -54 (nothing recorded); raises Exception while a database is open
  // and EQvlEngine 191 for a relative name.
  int16_t CreateDatabase(TQvlDatabaseType DatabaseType, const String& DatabaseName,
                         TQvlManagementLevel ManagementLevel, TQvlEncryptionMethod EncryptionMethod,
                         const String& Key);
  // Deletes every table of the database with the files its sessions keep
  // beside it, and the database's control file or container with the
  // container's own side files; other files and folders stay. Nothing is
  // deleted while another session of any process has the database open
  // (-130) or when a table does not open with the key (-38). 0 or -code;
  // raises Exception while a database is open and EQvlEngine 191 for a
  // relative path.
  int16_t DeleteDatabase(const String& DatabasePath, const String& Key);
  // Compiles UnitList into the session program with the catalog's open
  // relations available. Raises without a language layer; compile errors pass.
  void CompileProgram(const TQplUnitList& UnitList, const String& SearchPath, const String& OutputFile);
  // True once CtrlU is set. There is no keyboard queue per thread here: a
  // caller (another thread too) cancels by setting CtrlU.
  bool UserBreak();

  // Factories bound into the services; null for another kind or without a
  // language layer. The caller owns the result.
  std::unique_ptr<TQvlCalculation> CreateSessionCalculation(TQvlExpressionSyntax Kind, const String& Source);
  std::unique_ptr<TQvlCondition> CreateSessionCondition(TQvlExpressionSyntax Kind, const String& Source);

  int16_t Handle() const { return FHandle; }
  // Null before Initialize and after Uninitialize.
  TQvlServices* Services() const { return FServices.get(); }
  TQvlCatalog* Catalog() const { return FCatalog.get(); }
  // Exist while a database is open (and a language layer is installed).
  IQplContext* Context() const { return FDbContext.get(); }
  IQplDbEnvironment* DbEnvironment() const { return FDbEnvironment.get(); }
  // Exist from Initialize on when a language layer is installed.
  IQplCompiler* Compiler() const { return FCompiler.get(); }
  IQplInterpreter* Interpreter() const { return FInterpreter.get(); }
  IQplProgram* QplProgram() const { return FProgram.get(); }
  IQplMachine* Machine() const { return FMachine.get(); }

  std::atomic<bool> StopPrg{false};
  std::atomic<bool> CtrlU{false};
  bool MustBreak = true;

 private:
  // OpenDb's steps.
  int16_t TakeFileSystems(const String& Location, bool Single);
  // Creates the control file when it is missing and holds it open, shared
  // (exclusive for a deletion): -130 when another holder refuses that.
  int16_t HoldControlFile(const String& Location);
  // DeleteDatabase's steps once the database is open alone.
  int16_t OpenEveryTable(const String& Key);
  bool TableHeldElsewhere(const String& Name) const;
  int16_t DeleteOpenDatabase();
  // A station number no other session of this process has, from the
  // system's entropy source (never a seeded generator a forked process shares).
  int32_t DrawStationId() const;
  int16_t CreateCatalogTables(TQvlEncryptionMethod EncryptionMethod, const String& Key);

  int16_t FHandle = 0;
  std::unique_ptr<TQvlServices> FServices;
  std::unique_ptr<TQvlCatalog> FCatalog;
  std::unique_ptr<IQplContext> FDbContext;
  std::unique_ptr<IQplDbEnvironment> FDbEnvironment;
  std::unique_ptr<IQplCompiler> FCompiler;
  std::unique_ptr<IQplInterpreter> FInterpreter;
  std::unique_ptr<IQplProgram> FProgram;
  std::unique_ptr<IQplMachine> FMachine;
  // A directory database's control file, held while the database is open
  // so that a deletion (of any process) sees that it is in use.
  platform::os::TFileHandle FControlFile;
  // Set by DeleteDatabase: its open takes the control file alone.
  bool FDeleting = false;
};

// The local session of SessHdl: null for none; raises EInvalidCast for a
// session of another class.
TQvlLocalSession* GetLocalSessionByHdl(int16_t SessHdl);

}  // namespace engine
