// Preloaded (LD_PRELOAD) into a program to measure it without its syncs: fsync, fdatasync,
// sync_file_range and syncfs return at once, as they do on a file system that keeps nothing.
// Only for benchmarks: a program run with it gives no durability at all.
#include <sys/types.h>

extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
int sync_file_range(int, off64_t, off64_t, unsigned int) { return 0; }
int syncfs(int) { return 0; }
}
