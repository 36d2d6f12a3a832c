// Runs one program with its standard input from a file and reports its wall time, peak resident
// memory and exit status on standard output as "seconds kib status". A small runner of its own,
// because a child forked from a large parent inherits the parent's resident pages into its peak.
//   measure_run STDIN_FILE STDERR_FILE PROGRAM [ARGUMENTS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

static double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: measure_run STDIN_FILE STDERR_FILE PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  int input = open(argv[1], O_RDONLY);
  int errors = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int output = open("/dev/null", O_WRONLY);
  if (input < 0 || errors < 0 || output < 0) {
    std::perror("measure_run");
    return 2;
  }
  double start = now();
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    dup2(input, 0);
    dup2(output, 1);
    dup2(errors, 2);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  double seconds = now() - start;
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, exitStatus);
  return 0;
}
