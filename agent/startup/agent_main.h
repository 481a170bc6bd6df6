#pragma once

namespace vesk {

// The whole life of the agent on the calling (UI) thread: start-up, the
// message loop, the drain and the shutdown. Returns the process exit code.
int RunAgent();

}  // namespace vesk
