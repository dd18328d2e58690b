#pragma once
// The ZIP records that pkzip reads and writes (PKWARE APPNOTE 6.3), and little-endian access to
// them over bounded buffers. Nothing here casts a struct onto bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "host/system/zip_tail.h"

namespace pkzip {

// Record signatures, as the 32-bit little-endian numbers that open each record.
inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kDescriptorSignature = 0x08074b50;
// The end record's and a central header's signatures as the bytes that a search looks for.
using host::kEndRecordSignature;
inline constexpr std::string_view kCentralHeaderSignatureBytes{"PK\x01\x02", 4};
// What a split archive that fits in one part starts with: the marker of a spanned set (PK 7 8)
// or of a set that needs none after all (PK 0 0).
inline constexpr std::string_view kSpanningMarker{"PK\x07\x08", 4};
inline constexpr std::string_view kOnePartMarker{"PK00", 4};
// What ends the signing block that an Android package holds right before its central directory.
inline constexpr std::string_view kApkSigningBlockMagic{"APK Sig Block 42", 16};

// Fixed sizes of the records, without their variable parts.
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndSize = host::kEndRecordSize;
inline constexpr size_t kZip64EndSize = 56;  // with a record size field of 44: no extensible data
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr uint64_t kZip64EndRecordSizeField = 44;

inline constexpr size_t kMaxComment = host::kMostCommentBytes;
// Readers look for the end record within this many bytes of the end of the file.
inline constexpr size_t kEndSearch = host::kEndRecordSearch;
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;  // "see the ZIP64 field" in a 32-bit field
inline constexpr uint16_t kMax16 = 0xFFFF;

// Extra field ids.
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kUnicodeCommentExtraId = 0x6375;  // Info-ZIP "uc"
inline constexpr uint16_t kUnicodePathExtraId = 0x7075;     // Info-ZIP "up"
inline constexpr uint16_t kTimestampExtraId = 0x5455;       // Info-ZIP "UT", extended timestamp

// General purpose flags.
inline constexpr uint16_t kFlagEncrypted = 1u << 0;
inline constexpr uint16_t kFlagDescriptor = 1u << 3;
inline constexpr uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr uint16_t kFlagUtf8 = 1u << 11;
inline constexpr uint16_t kFlagMaskedHeaders = 1u << 13;
// The flags that change where a member's bytes are or what they mean; local and central
// headers must agree on them. The others (compression options) may differ between writers.
inline constexpr uint16_t kFlagsThatMustAgree =
    kFlagEncrypted | kFlagDescriptor | kFlagStrongEncryption | kFlagUtf8 | kFlagMaskedHeaders;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

// Version fields: "made by" MS-DOS (high byte 0), format 2.0; 4.5 when ZIP64 fields are used.
inline constexpr uint16_t kVersionDeflate = 20;
inline constexpr uint16_t kVersionZip64 = 45;

// Reads little-endian numbers from a bounded buffer. A read past the end yields 0 and marks the
// reader failed, so a caller can read a whole record and test ok() once.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  uint16_t u16() { return take<uint16_t>(); }
  uint32_t u32() { return take<uint32_t>(); }
  uint64_t u64() { return take<uint64_t>(); }
  std::string_view bytes(size_t count) {
    if (!ok_ || count > remaining()) {
      ok_ = false;
      return {};
    }
    std::string_view out = bytes_.substr(position_, count);
    position_ += count;
    return out;
  }
  void skip(size_t count) { bytes(count); }

  bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }

 private:
  template <class T>
  T take() {
    if (!ok_ || sizeof(T) > remaining()) {
      ok_ = false;
      return 0;
    }
    const char* at = bytes_.data() + position_;
    position_ += sizeof(T);
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, at, sizeof value);  // one load instead of one per byte
    } else {
      for (size_t i = 0; i < sizeof value; ++i) {
        value |= static_cast<T>(T{static_cast<unsigned char>(at[i])} << (8 * i));
      }
    }
    return value;
  }

  std::string_view bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

// Appends little-endian numbers and bytes to a string.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}
  void u16(uint16_t value) { put(value, 2); }
  void u32(uint32_t value) { put(value, 4); }
  void u64(uint64_t value) { put(value, 8); }
  void bytes(std::string_view data) { out_.append(data); }

 private:
  void put(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  std::string& out_;
};

// Overwrites a little-endian number inside a buffer that is known to hold it.
inline void store_le(std::string& buffer, size_t position, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    buffer[position + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// a + b, or nothing (false) when the sum would not fit in 64 bits.
inline bool add_checked(uint64_t a, uint64_t b, uint64_t& sum) {
  if (a > UINT64_MAX - b) return false;
  sum = a + b;
  return true;
}

}  // namespace pkzip
