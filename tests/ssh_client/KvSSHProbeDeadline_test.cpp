// kvssh-probe against servers that stall it: its time-out bounds the whole
// handshake, however often the server sends a byte.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/peers/KvTestProcess.h"
#include "tests/peers/KvTestServers.h"

// Runs kvssh-probe with --timeout 1500 against a test server that is either silent or sends a
// version line slowly and never ends it. It checks that the probe gives up with exit 1 and error
// 24579, no sooner than 1.4 s and before 5 s.
TEST(KvSSHProbeDeadline, AStallingServerEndsTheProbeAtItsTimeOut) {
  for (const std::string text : {"", "SSH-2.0-OpenSSH_9.2p1 but never the end of the line"}) {
    SCOPED_TRACE(text.empty() ? "silent" : "a byte every 300 ms");
    TKvDripServer server(text, 300);
    server.Start();
    const auto start = std::chrono::steady_clock::now();
    TKvCommandResult r = KvRunCommand({std::string(KV_BINARY_DIR) + "/tools/kvssh-probe", "--host", server.Host(),
                                       "--port", std::to_string(server.Port()), "--timeout", "1500"},
                                      20000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_NE(r.Output.find("error 24579: "), std::string::npos) << r.Output;
    // The second text has 51 characters, or about 15 s at 300 ms each, so ending before 5 s shows
    // the drip does not stretch the limit.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}
