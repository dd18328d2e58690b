/* peak OUT PROGRAM [ARG...]: runs PROGRAM, then writes to OUT the peak resident memory (KiB) of
   the largest single process among PROGRAM and the children it waited for, and this launcher's
   own (VmHWM, of its own image only), which is the floor of the figure: a process's peak counts
   the memory of the one that started it until it takes its own image. A small static launcher
   keeps that floor low. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* VmHWM of this process in KiB, or -1 */
static long own_peak(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) sscanf(line + 6, "%ld", &kib);
  if (f) fclose(f);
  return kib;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak OUT PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  long floor = own_peak();
  struct rusage child;
  if (wait4(pid, &status, 0, &child) < 0) {
    perror("wait4");
    return 2;
  }
  FILE *out = fopen(argv[1], "w");
  if (!out) {
    perror(argv[1]);
    return 2;
  }
  fprintf(out, "%ld %ld\n", child.ru_maxrss, floor);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
