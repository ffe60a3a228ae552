// Ctrl-C and SIGTERM for the commands that run long: the first asks the
// running job to stop in order, a second ends the program at once.
#pragma once

namespace kestrun::cli {

void CatchInterrupts();
bool Interrupted();

}  // namespace kestrun::cli
