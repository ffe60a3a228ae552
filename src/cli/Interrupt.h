// Ctrl-C and SIGTERM for the commands that run long: the first asks the
// running job to stop in order; a second ends the program at once, or, for
// a command that must clean up first, is counted for it to act on.
#pragma once

namespace kestrun::cli {

// secondEndsAtOnce: a second interrupt ends the program with status 130
// from the signal handler; otherwise the command polls InterruptCount().
void CatchInterrupts(bool secondEndsAtOnce = true);
bool Interrupted();
int InterruptCount();

}  // namespace kestrun::cli
