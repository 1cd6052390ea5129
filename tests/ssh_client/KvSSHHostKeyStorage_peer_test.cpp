// The host keys of a real sshd, loaded into a key storage from their .pub
// files, match the keys the server sends (as ssh-keyscan receives them);
// a key the server does not hold is not found.
#include <gtest/gtest.h>

#include <sstream>

#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/platform/KvToolRunner.h"

TEST(KvSSHHostKeyStoragePeer, ServerHostKeysAreFoundInTheStorage) {
  TKvToolDir dir;
  dir.Run("ssh-keygen -q -t ecdsa -b 256 -N '' -C stranger -f stranger");
  TKvSshdPeer sshd;
  sshd.SetHostKeys({TKvHostKeyType::RSA, TKvHostKeyType::ECDSA384}).SetLogLevel("INFO");
  sshd.Start();
  int port = sshd.Port();
  const std::string rsaPub = KvReadFile(sshd.HostKeyFile(TKvHostKeyType::RSA) + ".pub");
  const std::string ecdsaPub = KvReadFile(sshd.HostKeyFile(TKvHostKeyType::ECDSA384) + ".pub");

  // The trust file as an administrator would make it from the server's .pub files.
  dir.Write("trusted", rsaPub + ecdsaPub);
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(trusted.LoadFromFile(dir.File("trusted")), 0);
  ASSERT_EQ(trusted.Count(), 2);

  // What the server sends: "127.0.0.1 <type> <base64>" per host key.
  std::string scanned = dir.Run("ssh-keyscan -T 10 -p " + std::to_string(port) + " -t rsa,ecdsa 127.0.0.1");
  std::istringstream lines(scanned);
  std::string line;
  int matched = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string keyText = line.substr(line.find(' ') + 1);
    TKvSSHKey serverKey;
    ASSERT_EQ(serverKey.ImportPublicKey(keyText), 0) << keyText;
    // The host-key path builds the key from the bare blob, as the key
    // exchange hands it over.
    TKvSSHKey fromBlob;
    ASSERT_EQ(fromBlob.ImportPublicKeyBlob(serverKey.KeyTypeName(), serverKey.PublicKeyBlob()), 0);
    int idx = trusted.IndexOf(fromBlob);
    EXPECT_GE(idx, 0) << keyText;
    EXPECT_EQ(trusted.IndexOf(serverKey), idx);
    ++matched;
  }
  EXPECT_EQ(matched, 2) << scanned;

  TKvSSHKey stranger;
  ASSERT_EQ(stranger.ImportPublicKey(dir.Read("stranger.pub")), 0);
  EXPECT_EQ(trusted.IndexOf(stranger), -1);

  // Saved again, the trust file keeps both keys, each on its own line.
  ASSERT_EQ(trusted.SaveToFile(dir.File("trusted")), 0);
  EXPECT_EQ(dir.Read("trusted"), rsaPub + ecdsaPub);
}
