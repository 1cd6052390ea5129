/*
 * Checks the error module's pure lookups: how a peer's disconnect reason becomes an error code,
 * which codes carry a disconnect text, a few fixed strings and constants, and which codes have a
 * description. Each case table runs in a loop that tags a failure with its input.
 */
#include "ssh_client/KvSSHErrors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SSHErrors, DisconnectReasonToError) {
  // Reasons 1 to 15 map to 100 plus the reason, except 4, which gives 110 like every reason
  // outside that range (0, 16, 99, 104, the top of the 32-bit range).
  const std::pair<uint32_t, int> cases[] = {
      {1, 101},  {2, 102},  {3, 103},  {4, 110},  {5, 105},   {6, 106},   {7, 107},        {8, 108},
      {9, 109},  {10, 110}, {11, 111}, {12, 112}, {13, 113},  {14, 114},  {15, 115},       {0, 110},
      {16, 110}, {99, 110}, {104, 110}, {0x80000000u, 110}, {0xFFFFFFFFu, 110},
  };
  for (auto [reason, code] : cases) EXPECT_EQ(DisconnectReasonToError(reason), code) << "reason " << reason;
}

TEST(SSHErrors, DisconnectTexts) {
  // An empty string means the code sends no text; codes absent from the table, such as 12345, give
  // empty too.
  const std::pair<int, const char*> cases[] = {
      {1, ""},
      {2, ""},
      {3, "Invalid packet"},
      {4, "Invalid CRC checksum"},
      {5, "Invalid packet type"},
      {6, "Invalid packet"},
      {7, "Unsupported cipher"},
      {8, "Unsupported AUTH type"},
      {9, "Invalid RSA challenge"},
      {10, "Authentication failed"},
      {11, "Invalid packet size"},
      {101, ""},  // the server's own codes send nothing
      {102, ""},  // two texts: the sender picks its constant
      {103, "Key exchange failed"},
      {105, "Invalid MAC"},
      {106, ""},  // the exception's own message
      {109, "Host key not verifiable"},
      {110, ""},
      {114, "No more authentication methods available"},
      {200, "Internal error"},
      {222, ""},
      {601, ""},
      {603, ""},
      {24577, ""},
      {12345, ""},
  };
  for (auto [code, text] : cases) EXPECT_STREQ(SSHDisconnectText(code), text) << "code " << code;
  EXPECT_STREQ(SSHErrorText::CannotInitializeObfuscation, "Cannot initialize obfuscation");
  EXPECT_STREQ(SSHErrorText::GSSKexInitFailed, "GSSKEX: initialisation failed");
  EXPECT_EQ(SSH_ERROR_TCP_CONNECTION_FAILED, 24577);
  EXPECT_EQ(SSH_ERROR_TCP_BIND_FAILED, 24578);
  // Every code of the table has a description; others say so.
  for (int code : {1, 2, 3, 6, 11, 101, 102, 103, 105, 106, 109, 110, 114, 115, 200, 222, 601, 603, 24577, 24578})
    EXPECT_STRNE(SSHErrorDescription(code), "Unknown error") << code;
  // 104 has no entry, so it gets the fallback text.
  EXPECT_STREQ(SSHErrorDescription(104), "Unknown error");
}

}  // namespace
