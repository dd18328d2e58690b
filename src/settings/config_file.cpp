/*
 * Checks for and reads a small text file of two paths, closing every file of the given Files
 * object before it returns.
 */
#include "settings/config_file.h"

#include "host/system/code_page.h"

using io::ByteFile;
using io::Files;
using io::TextFile;

namespace settings {

bool ConfigFile::test(Files& files) {
  ByteFile file = files.open_byte_access(kName);
  int64_t size = file.size();
  files.close_all();
  if (size > 0) return true;
  files.remove(kName);
  return false;
}

ConfigEntries ConfigFile::read(Files& files) {
  TextFile file = files.open_for_reading(kName);
  ConfigEntries entries;
  // The order of these two reads is the file format: reference first, publicity second.
  entries.reference_path = file.read_item();
  entries.publicity_path = file.read_item();
  files.close_all();
  entries.reference_path = host::upper_case(entries.reference_path);
  entries.publicity_path = host::upper_case(entries.publicity_path);
  return entries;
}

}  // namespace settings
