#include "platform/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/SystemInfo.h"

extern char** environ;

namespace kestrun::platform {

std::string HelperProgram(const std::string& name) {
  const std::filesystem::path dir = ExecutableDir();
  for (const auto& p : {dir / name, dir.parent_path() / "lib" / "kestrun" / name}) {
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

bool RunFilter(const std::string& program, const uint8_t* input, size_t inputBytes, std::string& output,
               size_t outputLimit, int timeoutMs) {
  output.clear();
  if (program.empty()) return false;
  // The input goes through a socket, so that a helper that ends before it
  // has read everything gives a failed send, never a SIGPIPE to the program.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  // The helper gets nothing else of the program's: no device, no output
  // file. Without every one of these actions it is not started.
  const bool prepared = posix_spawn_file_actions_init(&actions) == 0;
  int spawned = -1;
  pid_t pid = -1;
  if (prepared && posix_spawn_file_actions_adddup2(&actions, in[0], 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out[1], 1) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  }
  if (prepared) posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t written = 0;
  int toChild = in[1];
  if (inputBytes == 0) {
    close(toChild);
    toChild = -1;
  }
  bool open = true, killed = false;
  char buf[65536];
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
    const int n = poll(fds, toChild >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (toChild >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = send(toChild, input + written, inputBytes - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      // A helper that stops reading early (it has seen enough) is no failure.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == inputBytes) {
        shutdown(toChild, SHUT_WR);  // the helper sees the end of its input
        close(toChild);
        toChild = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, std::min(static_cast<size_t>(r), outputLimit - std::min(outputLimit, output.size())));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    }
  }
  if (toChild >= 0) close(toChild);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrun::platform
