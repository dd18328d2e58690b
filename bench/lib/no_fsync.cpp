// Linked into the benchmarks' no-sync build (bench/run makes it in build-bench-nosync) together
// with -Wl,--wrap=fsync,--wrap=fdatasync: every call that the programs make to fsync or fdatasync
// comes here and returns at once, as on a file system that keeps nothing, so that a figure can
// show what the syncs cost. The programs are static, so a preloaded library could not do this.
// Only for benchmarks: a program linked with it gives no durability at all.
extern "C" {
int __wrap_fsync(int) { return 0; }
int __wrap_fdatasync(int) { return 0; }
}
