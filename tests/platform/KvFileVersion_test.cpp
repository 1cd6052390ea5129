// Program versions: the note our build writes, read back from real program
// files (this test program carries one) and from made-up ELF images that a
// downloaded file could be, however broken.
#include "platform/os/KvFileVersion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/crypto/KvAppendedSignature.h"
#include "tests/TestBytes.h"
#include "tests/peers/KvTestProcess.h"

namespace {

// This program's own stamp (tests/CMakeLists.txt).
const TKvFileVersion kOwn{{7, 8, 9, 65535}};

ByteArray ReadBytes(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return ByteArray(std::istreambuf_iterator<char>(F), {});
}

void Put32(ByteArray& B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}

// The name size counts the terminating zero, and the name is padded to four bytes. A six-character
// owner therefore gives a size of 7 and takes 8 bytes. Each description value adds 4 bytes.
ByteArray Note(const std::string& Owner, uint32_t Type, const std::vector<uint32_t>& Desc) {
  ByteArray N;
  Put32(N, static_cast<uint32_t>(Owner.size() + 1));
  Put32(N, static_cast<uint32_t>(Desc.size() * 4));
  Put32(N, Type);
  N.insert(N.end(), Owner.begin(), Owner.end());
  N.push_back(0);
  while (N.size() % 4) N.push_back(0);
  for (uint32_t D : Desc) Put32(N, D);
  return N;
}

// A minimal 64-bit little-endian ELF image: header, one PT_NOTE program
// header, then the notes.
ByteArray Elf(const ByteArray& Notes) {
  // A 64-byte ELF header followed by one 56-byte program header, so the notes start at offset 120.
  // That matches p_offset below.
  ByteArray B(64 + 56, 0);
  std::memcpy(B.data(), "\x7f" "ELF\x02\x01\x01", 7);
  auto Set = [&](size_t At, uint64_t V, int Bytes) {
    for (int I = 0; I < Bytes; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
  };
  Set(16, 2, 2);     // e_type: executable
  Set(32, 64, 8);    // e_phoff
  Set(52, 64, 2);    // e_ehsize
  Set(54, 56, 2);    // e_phentsize
  Set(56, 1, 2);     // e_phnum
  Set(64, 4, 4);     // p_type PT_NOTE
  Set(64 + 8, 120, 8);                 // p_offset
  Set(64 + 32, Notes.size(), 8);       // p_filesz
  Set(64 + 48, 4, 8);                  // p_align
  B.insert(B.end(), Notes.begin(), Notes.end());
  return B;
}

std::optional<TKvFileVersion> Read(const ByteArray& B) { return KvReadFileVersion(B.data(), B.size()); }

TEST(FileVersion, OurBuildStampsTheProgramFile) {
  // The stamp is read both by path and from the file's bytes, and both must give the build's own
  // version.
  EXPECT_EQ(KvReadFileVersion("/proc/self/exe"), kOwn);
  EXPECT_EQ(Read(ReadBytes("/proc/self/exe")), kOwn);
}

TEST(FileVersion, StampSurvivesSigningAndStripping) {
  TKvTempDir Dir("kvversion");
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  // The signature is appended after the ELF content, and the stamp must still be found in the
  // signed file.
  const ByteArray Signed = KvAppendSignature(ReadBytes("/proc/self/exe"), Pem);
  KvWriteFile(Dir.File("signed"), StringOf(Signed));
  EXPECT_EQ(KvReadFileVersion(Dir.File("signed")), kOwn);

  // The symlink is resolved so that strip gets the real file. It writes a stripped copy, from
  // which the stamp must still be read.
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto R = KvRunCommand({"/usr/bin/strip", "--strip-all", "-o", Dir.File("stripped"), Self});
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(KvReadFileVersion(Dir.File("stripped")), kOwn);
}

TEST(FileVersion, FilesWithoutAStampHaveNone) {
  TKvTempDir Dir("kvversion");
  KvWriteFile(Dir.File("text"), "<html><body>404</body></html>\n");
  KvWriteFile(Dir.File("empty"), "");
  // A program without this stamp, an HTML page, an empty file, a missing file and a folder all
  // give no version.
  for (const std::string& P : {std::string("/bin/true"), Dir.File("text"), Dir.File("empty"), Dir.File("missing"),
                               Dir.Path()})
    EXPECT_FALSE(KvReadFileVersion(P)) << P;
}

// The patched offsets follow the ELF layout. Byte 4 is the class and byte 5 the byte order. Byte
// 33 raises e_phoff by 0x7f00. 64+8+6 sets a high byte of p_offset. 64+32+7 sets the top byte of
// p_filesz. 120+3 and 124+3 set the top byte of the note's name size and description size. The
// version must also have four parts, each within 16 bits.
TEST(FileVersion, MadeUpImages) {
  const ByteArray Ours = Note("Tavoro", 1, {1, 2, 3, 4});
  const ByteArray BuildId = Note("GNU", 3, {0xdeadbeef, 0x12345678});
  auto Cut = [](ByteArray B, size_t N) {
    B.resize(N);
    return B;
  };
  auto Patch = [](ByteArray B, size_t At, uint8_t V) {
    B.at(At) = V;
    return B;
  };
  const ByteArray Good = Elf(Ours);
  struct TCase {
    const char* Name;
    ByteArray Image;
    std::optional<TKvFileVersion> Want;
  } Cases[] = {
      {"our note", Good, TKvFileVersion{{1, 2, 3, 4}}},
      {"after another note", Elf(Cat({BuildId, Ours})), TKvFileVersion{{1, 2, 3, 4}}},
      {"another owner", Elf(Note("Tavorx", 1, {1, 2, 3, 4})), std::nullopt},
      {"another type", Elf(Note("Tavoro", 2, {1, 2, 3, 4})), std::nullopt},
      {"three numbers", Elf(Note("Tavoro", 1, {1, 2, 3})), std::nullopt},
      {"a number above 16 bits", Elf(Note("Tavoro", 1, {1, 2, 65536, 4})), std::nullopt},
      {"note cut short", Cut(Good, Good.size() - 1), std::nullopt},
      {"header only", Cut(Good, 64), std::nullopt},
      {"32-bit class", Patch(Good, 4, 1), std::nullopt},
      {"big-endian", Patch(Good, 5, 2), std::nullopt},
      {"program headers beyond the end", Patch(Good, 33, 0x7f), std::nullopt},
      {"note area beyond the end", Patch(Good, 64 + 8 + 6, 0x10), std::nullopt},
      {"huge note area", Patch(Good, 64 + 32 + 7, 0x80), std::nullopt},
      {"huge name size", Patch(Good, 120 + 3, 0xff), std::nullopt},
      {"huge description size", Patch(Good, 124 + 3, 0xff), std::nullopt},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Read(C.Image), C.Want);
  }
}

TEST(FileVersion, Format) {
  // Each %d takes the next part in turn. In the third format, %% gives a literal "%", %u is left
  // as written, and a fifth %d finds no part and stays as is.
  EXPECT_EQ(KvFormatFileVersion("%d.%d.%d.%d", kOwn), "7.8.9.65535");
  EXPECT_EQ(KvFormatFileVersion("v%d.%d", kOwn), "v7.8");
  EXPECT_EQ(KvFormatFileVersion("%%d %u %d %d %d %d", kOwn), "%d 7 8 9 65535 %d");
}

}  // namespace
