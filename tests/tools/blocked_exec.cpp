// blocked_exec PROGRAM ARGS...: runs PROGRAM with SIGRTMIN and SIGUSR1 blocked,
// as a parent's signal mask is inherited across execve.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: blocked_exec PROGRAM ARGS...\n", stderr);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
