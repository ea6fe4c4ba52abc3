// The application's exception hook: failures that must not propagate (in
// destructors, in notices sent from stream destruction) are handed to one
// process-wide handler, which the user-interface layer may replace.
#pragma once

#include <exception>
#include <functional>

namespace platform::data {

using TExceptionHandler = std::function<void(const std::exception_ptr&)>;

// Installs the handler; an empty one restores the default, which drops the
// exception (silent EAbort included).
void SetApplicationExceptionHandler(TExceptionHandler handler);
// Hands the exception being handled (std::current_exception) to the handler;
// never throws.
void ApplicationHandleException() noexcept;

}  // namespace platform::data
