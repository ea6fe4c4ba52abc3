// Raising the framework's database errors.
#include "platform/data/DbErrors.h"

#include "platform/data/Component.h"

namespace platform::data {

// Throws EDatabaseError, putting the component's name in front when it has one; the formatting
// variant fills the placeholders first and then takes the same path, so both share one prefix
// rule.
void DatabaseError(StringView message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty())
    throw EDatabaseError(component->Name() + u": " + String(message));
  throw EDatabaseError(String(message));
}

void DatabaseErrorFmt(StringView format, platform::rtl::FormatArgs args,
                      const TComponent* component) {
  DatabaseError(platform::rtl::Format(format, args), component);
}

}  // namespace platform::data
