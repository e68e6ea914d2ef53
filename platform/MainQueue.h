#pragma once

#include "platform/AsioEventLoop.h"

namespace velmora::platform {

// The process's main queue, where the platform would use the main dispatch queue or
// the main thread: an AsioEventLoop that main() creates and then runs on the main
// thread with run(). Any thread may post to it or schedule cancellable delayed tasks;
// stop() (from a signal watcher, say) lets run() return once posted work is done.
//
//   auto mainQueue = velmora::platform::MainQueue::create();
//   ... hand mainQueue to whatever must run on the main thread ...
//   mainQueue->run();
using MainQueue = AsioEventLoop;

} // namespace velmora::platform
