#include <gtest/gtest.h>

#include <set>

#include "transfer/transfer.h"

namespace tovrin::transfer {
namespace {

using namespace std::string_literals;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kUpperID[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kIDBytes = "\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e"s;

TEST(BinaryChunkTest, FramesCarryMagicIdBigEndianIndexAndPayload) {
  auto frame = EncodeBinaryChunk(kID, 0x01020304, "abc");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "MAF1"s + kIDBytes + "\x01\x02\x03\x04"s + "abc");

  struct Case {
    const char* name;
    std::uint64_t index;
    std::string payload;
  } cases[] = {
      {"empty payload, index 0", 0, ""},
      {"largest index", 4294967295u, "x"},
      {"largest payload", 7, std::string(kLargestBinaryChunk, '\xff')},
      {"bytes with NUL", 1, "\0\1\2"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeBinaryChunk(kID, c.index, c.payload);
    ASSERT_TRUE(encoded);
    auto decoded = DecodeBinaryChunk(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ID, kUpperID);
    EXPECT_EQ(decoded->Index, c.index);
    EXPECT_EQ(decoded->Payload, c.payload);
  }
}

TEST(BinaryChunkTest, WhatCannotBeAFrameIsRefused) {
  EXPECT_FALSE(EncodeBinaryChunk("not-a-uuid", 0, ""));
  EXPECT_FALSE(EncodeBinaryChunk("0f8fad5bd9cb469fa16570867728950e", 0, ""));  // no hyphens
  EXPECT_FALSE(EncodeBinaryChunk(kID, 4294967296u, ""));
  EXPECT_FALSE(EncodeBinaryChunk(kID, 0, std::string(kLargestBinaryChunk + 1, 'a')));

  const std::string header = "MAF1"s + kIDBytes + "\0\0\0\0"s;
  struct Case {
    const char* name;
    std::string frame;
  } refused[] = {
      {"empty", ""},
      {"23 bytes", header.substr(0, 23)},
      {"other magic", "MAF2" + header.substr(4)},
      {"lower-case magic", "maf1" + header.substr(4)},
      {"payload one byte too long", header + std::string(kLargestBinaryChunk + 1, 'a')},
  };
  for (const auto& c : refused) EXPECT_FALSE(DecodeBinaryChunk(c.frame)) << c.name;
  // The header alone is a frame with an empty payload.
  auto empty = DecodeBinaryChunk(header);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Payload, "");
}

TEST(TransferIDTest, OnlyThirtySixCharacterUUIDTextsAreIds) {
  EXPECT_TRUE(ValidID(kID));
  EXPECT_TRUE(ValidID(kUpperID));
  for (const char* bad :
       {"", "abc", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
        "0f8fad5b_d9cb-469f-a165-70867728950e", "0f8fad5g-d9cb-469f-a165-70867728950e",
        "{f8fad5b-d9cb-469f-a165-70867728950}", "0f8fad5-bd9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  std::set<std::string> made;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    EXPECT_TRUE(ValidID(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                                         // random (version 4)
    EXPECT_EQ(id, DecodeBinaryChunk(*EncodeBinaryChunk(id, 0, ""))->ID);  // upper case
    made.insert(id);
  }
  EXPECT_EQ(made.size(), 100u);
}

TEST(SafeFilenameTest, NamesStayInTheFolderAndWithinTheLimits) {
  const std::string threeByte = "\xe2\x82\xac";  // the euro sign
  std::string hundredEuros;
  for (int i = 0; i < 100; ++i) hundredEuros += threeByte;
  std::string seventyEightEuros;
  for (int i = 0; i < 78; ++i) seventyEightEuros += threeByte;
  std::string twoHundredEuros;
  for (int i = 0; i < 200; ++i) twoHundredEuros += threeByte;

  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"/etc/passwd", "passwd"},
      {"../x", "x"},
      {"../", std::nullopt},
      {"..\\..\\evil.sh", "..-..-evil.sh"},
      {"a\\..\\b", "a-..-b"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"  notes.txt \t", "notes.txt"},
      {"na\0me.txt"s, "name.txt"},
      {"\0"s, std::nullopt},
      {".\0."s, std::nullopt},  // ".." once the NUL is gone
      {".bashrc", ".bashrc"},
      // 300 ASCII letters and .pdf: the first 180 characters, so the ending is lost.
      {std::string(300, 'a') + ".pdf", std::string(180, 'a')},
      // 100 three-byte characters and .pdf (304 bytes): .pdf kept, 78 characters (238 bytes).
      {hundredEuros + ".pdf", seventyEightEuros + ".pdf"},
      // An extension longer than 20 bytes is not kept apart: the name is cut as a whole, at a
      // character boundary (80 euros = 240 bytes).
      {hundredEuros + "." + std::string(25, 'x'), hundredEuros.substr(0, 240)},
      // An extension of exactly 20 bytes is kept; 73 whole characters fit before it.
      {hundredEuros + "." + std::string(19, 'x'),
       hundredEuros.substr(0, 73 * 3) + "." + std::string(19, 'x')},
      // 180 characters of three bytes: cut to 240 bytes, never inside a character.
      {twoHundredEuros, twoHundredEuros.substr(0, 240)},
  };
  for (const auto& c : cases) {
    auto got = SafeFilename(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (got) {
      EXPECT_EQ(got->find('/'), std::string::npos);
      EXPECT_EQ(got->find('\0'), std::string::npos);
      EXPECT_LE(got->size(), 240u);
    }
  }
}

}  // namespace
}  // namespace tovrin::transfer
