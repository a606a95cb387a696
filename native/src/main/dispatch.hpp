#pragma once

// The pages' 21 commands: found by exact name, arguments read from the request, synchronous
// ones answered on the calling (main) thread, asynchronous ones as tasks of the runtime.

#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velk::app {

// Returns false for a name that is not one of the commands (the toolkit then answers
// "Command {} not found"); otherwise the request is answered through `reply`, now or later.
bool invoke_dispatch(platform::App& app, platform::InvokeRequest request, platform::Replier reply);

}  // namespace velk::app
