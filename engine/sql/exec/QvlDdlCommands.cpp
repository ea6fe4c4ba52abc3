// Stand-in for the data-definition executors until they are built: every statement of
// this kind fails its preparation with "This feature is not supported".
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/tree/QvlSqlCommand.h"

namespace engine {

namespace {

// "This feature is not supported: %s"
constexpr int16_t kMsgNotSupported = 187;

class TQvlUnsupportedDdlCommand final : public TQvlDdlCommand {
 public:
  using TQvlDdlCommand::TQvlDdlCommand;
  int16_t OpenTables() override {
    return RecordError(kMsgNotSupported, {SqlCommand()->SqlText()});
  }
};

}  // namespace

std::unique_ptr<TQvlCommand> CreateDdlCommand(TQvlCatalog* Catalog,
                                              std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  return std::make_unique<TQvlUnsupportedDdlCommand>(Catalog, std::move(SqlCommand));
}

}  // namespace engine
