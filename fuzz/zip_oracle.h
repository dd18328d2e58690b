#pragma once
// What the fuzz targets hold pkzip's results against, written from the ZIP format (APPNOTE) and
// from what commands/pkzip/README.md says pkzip does, never from pkzip's own code: a rule copied
// from the code under test would agree with its faults.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace oracle {

inline uint64_t le(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

inline uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// DOS compares names after upper-casing them: a-z to A-Z and, in code page 850, each accented
// small letter to its capital (ÿ, ª and º to Y, A and O). The pairs, small then capital:
inline constexpr std::string_view kCapitals =
    "\x81\x9A\x82\x90\x83\xB6\x84\x8E\x85\xB7\x86\x8F\x87\x80\x88\xD2\x89\xD3\x8A\xD4\x8B\xD8"
    "\x8C\xD7\x8D\xDE\x91\x92\x93\xE2\x94\x99\x95\xE3\x96\xEA\x97\xEB\x98\x59\x9B\x9D\xA0\xB5"
    "\xA1\xD6\xA2\xE0\xA3\xE9\xA4\xA5\xA6\x41\xA7\x4F\xC6\xC7\xE4\xE5\xE7\xE8\xEC\xED";

inline char dos_upper(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  for (size_t i = 0; i + 1 < kCapitals.size(); i += 2) {
    if (kCapitals[i] == c) return kCapitals[i + 1];
  }
  return c;
}

inline std::string dos_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = dos_upper(c);
  return out;
}

// Two member names are one name for pkzip when DOS would take them for one.
inline bool same_dos_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && dos_upper(a) == dos_upper(b);
}

// The DOS date and time of a file's time, as a member records it (local time, two-second steps,
// 1980 to 2107).
inline std::pair<uint16_t, uint16_t> dos_date_time(time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) return {0, (0 << 9) | (1 << 5) | 1};
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  uint16_t time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  uint16_t date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return {time, date};
}

// Raw deflate data that gives exactly `expected` and ends exactly where `data` ends.
inline bool inflates_to(std::string_view data, std::string_view expected) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::string out(expected.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&z, Z_FINISH);
  bool good = result == Z_STREAM_END && z.avail_in == 0 && z.total_out == expected.size() &&
              std::string_view(out.data(), expected.size()) == expected;
  inflateEnd(&z);
  return good;
}

// Why a new member's central header and local record (`record`: the local header up to the next
// record) are not what README says pkzip adds for a file `data` dated `modified`, named `name`,
// with DOS attributes `attributes`, at `offset`; nothing when they are.
inline std::optional<std::string> new_member_fault(std::string_view central, std::string_view record,
                                                   std::string_view name, std::string_view data,
                                                   time_t modified, uint32_t attributes, uint64_t offset) {
  constexpr size_t kCentral = 46, kLocal = 30;
  if (central.size() < kCentral || le(central, 0, 4) != 0x02014b50) return "no central header";
  if (record.size() < kLocal || le(record, 0, 4) != 0x04034b50) return "no local header";
  auto [time, date] = dos_date_time(modified);
  uint32_t crc = crc_of(data);
  // Made by MS-DOS (high byte 0), for a reader of 2.0 or later (deflate).
  if (le(central, 5, 1) != 0 || le(central, 4, 1) < 20 || le(central, 6, 2) < 20) return "its versions";
  if (le(central, 8, 2) != 0 || le(record, 6, 2) != 0) return "flags (no descriptor, no encryption, no UTF-8)";
  if (le(central, 10, 2) != 8 || le(record, 8, 2) != 8) return "deflated";
  if (le(central, 12, 2) != time || le(central, 14, 2) != date || le(record, 10, 2) != time ||
      le(record, 12, 2) != date) {
    return "dated with its file's date";
  }
  if (le(central, 16, 4) != crc || le(record, 14, 4) != crc) return "the CRC-32 of its data";
  size_t name_length = le(central, 28, 2), extra_length = le(central, 30, 2);
  if (name_length != name.size() || central.substr(kCentral, name_length) != name ||
      le(record, 26, 2) != name.size() || record.substr(kLocal, name.size()) != name) {
    return "its name";
  }
  if (central.size() != kCentral + name_length + extra_length) return "no comment";
  if (le(central, 34, 2) != 0 || le(central, 36, 2) != 0) return "disk 0, no internal attributes";
  if (le(central, 38, 4) != attributes) return "its DOS attributes";
  uint64_t compressed = le(central, 20, 4), size = le(central, 24, 4);
  // A small file needs no ZIP64 field; the offset may (past 4 GiB).
  if (offset < 0xFFFFFFFF) {
    if (extra_length != 0 || le(central, 42, 4) != offset) return "its offset";
  } else if (extra_length != 12 || le(central, 42, 4) != 0xFFFFFFFF || le(central, kCentral + name_length, 2) != 1 ||
             le(central, kCentral + name_length + 2, 2) != 8 || le(central, kCentral + name_length + 4, 8) != offset) {
    return "its offset in a ZIP64 field";
  }
  if (size != data.size() || le(record, 22, 4) != size || le(record, 18, 4) != compressed) return "its sizes";
  size_t local_extra = le(record, 28, 2);
  if (local_extra != 0) return "no extra field in its local header";
  if (record.size() != kLocal + name.size() + compressed) return "its data ends where the next record begins";
  if (!inflates_to(record.substr(kLocal + name.size()), data)) return "its data inflates to the file";
  return std::nullopt;
}

// Whether two central headers are the same but for where their local record lies: the offset
// field, and its value in the ZIP64 field where that holds one (the values whose fields are all
// ones, in the order size, compressed size, offset; or, as some writers make it, all three).
inline bool same_header_but_offset(std::string_view a, std::string_view b) {
  constexpr size_t kCentral = 46;
  if (a.size() != b.size() || a.size() < kCentral) return false;
  std::string x(a), y(b);
  for (std::string* h : {&x, &y}) {
    bool wide = le(*h, 42, 4) == 0xFFFFFFFF;
    for (size_t i = 42; i < 46; ++i) (*h)[i] = 0;
    size_t skip = (le(*h, 24, 4) == 0xFFFFFFFF ? 8 : 0) + (le(*h, 20, 4) == 0xFFFFFFFF ? 8 : 0);
    size_t at = kCentral + le(*h, 28, 2), end = at + le(*h, 30, 2);
    while (at + 4 <= end && end <= h->size()) {
      size_t id = le(*h, at, 2), length = le(*h, at + 2, 2);
      if (id == 1 && at + 4 + length <= end) {
        for (size_t place : {wide ? skip : SIZE_MAX, length >= 24 ? size_t{16} : SIZE_MAX}) {
          if (place == SIZE_MAX || place + 8 > length) continue;
          for (size_t i = 0; i < 8; ++i) (*h)[at + 4 + place + i] = 0;
        }
        break;
      }
      at += 4 + length;
    }
  }
  return x == y;
}

}  // namespace oracle
