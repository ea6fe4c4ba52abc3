// Stand-in for the write executors until they are built: every statement of
// this kind fails its preparation with "This feature is not supported".
#include "engine/sql/exec/QvlStatement.h"
#include "engine/sql/tree/QvlSqlCommand.h"

namespace engine {

namespace {

// "This feature is not supported: %s"
constexpr int16_t kMsgNotSupported = 187;

class TQvlUnsupportedWriteCommand final : public TQvlWriteCommand {
 public:
  using TQvlWriteCommand::TQvlWriteCommand;
  int16_t OpenTables() override {
    return RecordError(kMsgNotSupported, {SqlCommand()->SqlText()});
  }
};

}  // namespace

std::unique_ptr<TQvlCommand> CreateWriteCommand(TQvlCatalog* Catalog,
                                              std::unique_ptr<TQvlSqlCommand> SqlCommand) {
  return std::make_unique<TQvlUnsupportedWriteCommand>(Catalog, std::move(SqlCommand));
}

}  // namespace engine
