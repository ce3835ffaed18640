// SHA-256 against the standard's test vectors (FIPS 180-4 examples, NIST's
// CAVP short messages), whole and fed in pieces across block boundaries.
#include "report/sha256.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tavo {
namespace {

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Vector {
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "q"
     "rsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, TheStandardsVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(hexText(sha256(bytesOf(v.message))), v.digest) << v.message.substr(0, 20);
  }
}

// Every split of messages around the block's 64 bytes and the padding's 56
// gives the digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    std::string message(length, '\0');
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<char>(i * 31 + 7);
    const auto whole = sha256(bytesOf(message));
    for (size_t cut = 0; cut <= length; ++cut) {
      Sha256 digest;
      digest.update(bytesOf(message.substr(0, cut)));
      digest.update(bytesOf(message.substr(cut)));
      ASSERT_EQ(digest.finish(), whole) << "length " << length << " cut at " << cut;
    }
  }
}

TEST(Sha256, HexIsTwoLowercaseDigitsPerByte) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hexText(bytes), "000fa0ff");
}

}  // namespace
}  // namespace tavo
