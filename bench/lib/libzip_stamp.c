/* One stamp through libzip, the library way of doing it: libzip_stamp ARCHIVE COPY COMMENT-FILE
   adds COPY under its own name, sets the archive comment from COMMENT-FILE and keeps the
   archive's date. libzip writes a new archive beside the old one and renames it over it.
   libzip refuses a comment that it takes for code page 437 (any byte above 127, and control
   characters such as the ESC of ANSI colours): its status is then 3. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <zip.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: libzip_stamp ARCHIVE COPY COMMENT-FILE\n");
    return 2;
  }
  static char comment[65536];
  FILE *f = fopen(argv[3], "rb");
  if (!f) {
    perror(argv[3]);
    return 1;
  }
  size_t length = fread(comment, 1, sizeof comment, f);
  fclose(f);
  if (length > 65535) {
    fprintf(stderr, "comment too long\n");
    return 1;
  }
  struct stat before;
  if (stat(argv[1], &before) != 0) {
    perror(argv[1]);
    return 1;
  }
  int error = 0;
  zip_t *archive = zip_open(argv[1], 0, &error);
  if (!archive) {
    fprintf(stderr, "zip_open: error %d\n", error);
    return 1;
  }
  zip_source_t *source = zip_source_file(archive, argv[2], 0, -1);
  if (!source || zip_file_add(archive, argv[2], source, ZIP_FL_ENC_CP437) < 0) {
    fprintf(stderr, "zip_file_add: %s\n", zip_strerror(archive));
    return 1;
  }
  if (zip_set_archive_comment(archive, comment, (zip_uint16_t)length) < 0) {
    fprintf(stderr, "zip_set_archive_comment: %s\n", zip_strerror(archive));
    zip_discard(archive);
    return 3;
  }
  if (zip_close(archive) < 0) {
    fprintf(stderr, "zip_close: %s\n", zip_strerror(archive));
    return 1;
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (utimensat(AT_FDCWD, argv[1], times, 0) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
