// The seal's digests against published test vectors (the SHA-256 standard's examples, RFC 4231) and against
// lengths that end next to a block's boundary, fed whole and in pieces.
#include "pkzip/updating/seal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pkzip {
namespace {

// Writes two lower-case digits a byte, the form of the published digests, so a 32-byte digest
// gives 64 characters.
std::string hex(const Digest& digest) {
  std::string out;
  char two[3];
  // The bytes are taken as unsigned: a negative char would widen to ffffffe3 for 0xe3, and the
  // buffer would keep only "ff".
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    out += two;
  }
  return out;
}

// The piece must not be zero, or the loop would never advance. substr cuts the last piece to what
// is left, and an empty message adds nothing before value().
Digest sha256_in_pieces(const std::string& message, size_t piece) {
  Sha256 hash;
  for (size_t at = 0; at < message.size(); at += piece) hash.add(message.substr(at, piece));
  return hash.value();
}

TEST(Seal, Sha256MatchesPublishedDigestsWholeOrInPieces) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // Padding takes at least nine bytes, a 0x80 and an eight-byte length: 55 bytes just fill one
  // block, 56 spill into a second, and 64 leave the padding a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    // Seven does not divide 64, so the tenth piece, bytes 63 to 69, straddles a block's boundary.
    // Size plus one feeds the message whole and stays above zero for the empty one.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, c.message.size() + 1}) {
      EXPECT_EQ(hex(sha256_in_pieces(c.message, piece)), c.digest);
    }
  }
}

TEST(Seal, HmacMatchesRfc4231) {
  struct Case {
    std::string key, message;
    const char* mac;
  };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first; the
  // shorter ones are padded with zeros.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.message)), c.mac);
}

TEST(Seal, DigestsCompareWholeAndOnlyWhole) {
  Digest a = hmac_sha256("key", "journal");
  std::string same(reinterpret_cast<const char*>(a.data()), a.size());
  EXPECT_TRUE(same_digest(a, same));
  std::string last_bit = same;
  // A difference in the very last bit shows that the comparison reaches the end.
  last_bit.back() ^= 1;
  EXPECT_FALSE(same_digest(a, last_bit));
  // These 31 bytes all agree, so only the length can refuse them.
  EXPECT_FALSE(same_digest(a, same.substr(0, 31)));
  EXPECT_FALSE(same_digest(a, ""));
}

}  // namespace
}  // namespace pkzip
