// Tunnels and requests against the scripted server: the tunnel list and its
// links, the open errors 701-705, the shell session start, the server's
// channel requests, global requests and channel opens, and the requests the
// client sends on open channels.
#include <gtest/gtest.h>

#include <memory>

#include "ssh_client/KvSSHTunnels.h"
#include "tests/ssh_client/ChannelScript.h"

namespace {

// Turns each sent message into its request type when it is a CHANNEL_REQUEST, and into "#" plus
// its message number otherwise, so a test can compare a whole sequence of sends in one assertion.
std::vector<std::string> RequestTypes(const std::vector<TSent>& Sent) {
  std::vector<std::string> r;
  for (const auto& m : Sent) r.push_back(m.Type() == SSH_MSG_CHANNEL_REQUEST ? m.RequestType() : "#" + std::to_string(m.Type()));
  return r;
}

// A shell tunnel in the session's list, with its events recorded.
struct TShell {
  TKvShellSSHTunnel Tunnel;
  // Connections handed to OnOpen, in order; the tests check that it stays empty until the shell
  // request succeeds.
  std::vector<TKvSSHTunnelConnection*> Opened;
  // Pairs of error code and the user data pointer that OnError received.
  std::vector<std::pair<int, void*>> Errors;
  // Joining the session's list is what lets the client auto-open this tunnel after authentication,
  // as AutoOpenOneAfterAnother shows.
  explicit TShell(TKvSSHTunnelList& List) {
    Tunnel.SetTunnelList(&List);
    Tunnel.OnOpen = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { Opened.push_back(c); };
    Tunnel.OnError = [this](TKvCustomSSHTunnel*, int e, void* d) { Errors.emplace_back(e, d); };
  }
};

// ---- Tunnel list ----

TEST(SSHTunnelList, MembershipAndLinks) {
  TKvSSHTunnelList list;
  TKvLocalPortForwardSSHTunnel a, b;
  // Add returns the new index, which is 0 for the first tunnel; adding the same tunnel again
  // returns -1 and the count stays at 1.
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&a), -1);
  EXPECT_EQ(list.Count(), 1);
  // Add also sets the tunnel's back link to the list.
  EXPECT_EQ(a.TunnelList(), &list);
  // Joining from the tunnel side appends to the list, so b lands at index 1.
  b.SetTunnelList(&list);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Tunnels(1), &b);
  // An index past the end or below zero gives nullptr.
  EXPECT_EQ(list.Tunnels(2), nullptr);
  EXPECT_EQ(list.Tunnels(-1), nullptr);
  // Remove clears the tunnel's back link as well as the entry.
  list.Remove(&a);
  EXPECT_EQ(a.TunnelList(), nullptr);
  EXPECT_EQ(list.Count(), 1);

  // A tunnel moves to another list; a freed tunnel leaves its list.
  TKvSSHTunnelList other;
  // Setting another list removes b from the first list, so that list drops to 0 and b becomes
  // index 0 in the other.
  b.SetTunnelList(&other);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(other.Tunnels(0), &b);
  {
    // This tunnel is destroyed at the end of the scope and removes itself, so the count goes from
    // 2 back to 1.
    TKvShellSSHTunnel s;
    s.SetTunnelList(&other);
    EXPECT_EQ(other.Count(), 2);
  }
  EXPECT_EQ(other.Count(), 1);

  // A freed list detaches its tunnels.
  auto gone = std::make_unique<TKvSSHTunnelList>();
  a.SetTunnelList(gone.get());
  // Destroying the list clears the link in each of its tunnels.
  gone.reset();
  EXPECT_EQ(a.TunnelList(), nullptr);
}

TEST(SSHTunnelList, ClientLinks) {
  TKvSSHTunnelList list;
  {
    TKvSSHClient c1;
    c1.SetTunnelList(&list);
    EXPECT_EQ(list.Client(), &c1);
    TKvSSHClient c2;
    // A second client that takes the list displaces the first: the list now points to c2, and c1's
    // link is cleared.
    c2.SetTunnelList(&list);
    EXPECT_EQ(list.Client(), &c2);
    EXPECT_EQ(c1.TunnelList(), nullptr) << "a list serves one client";
    // Setting nullptr clears both sides of the link.
    c2.SetTunnelList(nullptr);
    EXPECT_EQ(list.Client(), nullptr);
    // c1 takes the list again and is destroyed at the end of the scope, which must clear the
    // list's Client.
    c1.SetTunnelList(&list);
  }
  EXPECT_EQ(list.Client(), nullptr) << "a freed client detaches its list";
  auto gone = std::make_unique<TKvSSHTunnelList>();
  TKvSSHClient c;
  c.SetTunnelList(gone.get());
  gone.reset();
  EXPECT_EQ(c.TunnelList(), nullptr);
}

// ---- Open errors ----

TEST(SSHTunnelOpen, ErrorsWithoutAChannel) {
  int data = 0;
  std::vector<std::pair<int, void*>> errors;
  auto record = [&](TKvCustomSSHTunnel*, int e, void* d) { errors.emplace_back(e, d); };

  TKvLocalPortForwardSSHTunnel alone;
  alone.OnError = record;
  // A tunnel in no list and a tunnel in a list without a client both report 701, passing the
  // caller's data pointer through to OnError.
  alone.Open(&data);
  TKvSSHTunnelList clientless;
  alone.SetTunnelList(&clientless);
  // OpenWithOriginator goes through the same check as Open.
  alone.OpenWithOriginator(&data, "1.2.3.4", 5);
  EXPECT_EQ(errors, (std::vector<std::pair<int, void*>>{{701, &data}, {701, &data}}));

  // Before authentication.
  TChannelSession t("SSH-2.0-OpenSSH_9.2p1\r\n", false);
  errors.clear();
  t.Forward.OnError = record;
  // Open before authentication reports 702 and puts nothing on the wire.
  t.Forward.Open(&data);
  EXPECT_EQ(errors, (std::vector<std::pair<int, void*>>{{702, &data}}));
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_EQ(t.C.LastError(), 0) << "the client's own error code is not touched";

  // A tunnel kind that has no SSH-2 channel.
  class TOther : public TKvCustomSSHTunnel {};
  TChannelSession u;
  TOther other;
  other.SetTunnelList(&u.List);
  errors.clear();
  other.OnError = record;
  // A tunnel kind of its own gets 704 and sends nothing.
  other.Open(&data);
  EXPECT_EQ(errors, (std::vector<std::pair<int, void*>>{{704, &data}}));
  EXPECT_TRUE(u.Sent().empty());
}

// ---- Shell session start ----

TEST(SSHShellTunnel, TerminalEnvironmentShellInOrder) {
  TChannelSession t("SSH-2.0-OpenSSH_9.2p1\r\n", false);
  TShell shell(t.List);
  shell.Tunnel.Environment() = {"A=1", "B=2"};
  // Authentication auto-opens the shell: a single "session" CHANNEL_OPEN with the local channel
  // number, an initial window of 32768, and the server's maximum packet size.
  t.C.Authenticate();  // auto-open
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  TKvSSHReader r = sent[0].Fields();
  EXPECT_EQ(r.Text(), "session");
  // The local number is kept because the server's replies are addressed to it.
  uint32_t local = r.UInt32();
  EXPECT_EQ(r.UInt32(), 32768u);
  EXPECT_EQ(r.UInt32(), uint32_t(t.C.ServerMaxPacket()));

  // The server gives its side the number 3, so the pty-req that follows is addressed to recipient
  // 3.
  t.Server(srv::Confirm(local, 3, 65536, 32768));
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u) << "nothing but the terminal request until its reply";
  r = sent[0].Fields();
  EXPECT_EQ(r.UInt32(), 3u);
  EXPECT_EQ(r.Text(), "pty-req");
  // The pty-req wants a reply; with no terminal info set, the client sends vt100 at 80 columns by
  // 24 rows, both pixel sizes 0, and the modes of EncodeTerminalModes(nullptr).
  EXPECT_TRUE(r.Boolean());
  EXPECT_EQ(r.Text(), "vt100");
  EXPECT_EQ(r.UInt32(), 80u);
  EXPECT_EQ(r.UInt32(), 24u);
  EXPECT_EQ(r.UInt32(), 0u);
  EXPECT_EQ(r.UInt32(), 0u);
  EXPECT_EQ(r.String(), EncodeTerminalModes(nullptr));
  EXPECT_TRUE(r.AtEnd());
  TKvSSHTunnelConnection* c = t.C.Channels()[0];
  EXPECT_EQ(c->RequestState(), 2);
  // The window stays at the 32768 sent in the open, since no data has flowed.
  EXPECT_EQ(c->LocalWindow(), 32768);

  // Only after the pty-req succeeds do the env pairs follow, in list order, with each "A=1" split
  // at '=' into name and value, and then the shell request.
  t.Server(srv::Reply(true, local));
  sent = t.Sent();
  EXPECT_EQ(RequestTypes(sent), (std::vector<std::string>{"env", "env", "shell"}));
  r = sent[0].Fields();
  // Skips the recipient, the request type and the want-reply flag to reach the name.
  r.UInt32(), r.String(), r.Boolean();
  EXPECT_EQ(r.Text(), "A");
  EXPECT_EQ(r.Text(), "1");
  r = sent[1].Fields();
  r.UInt32(), r.String();
  EXPECT_FALSE(r.Boolean()) << "env wants no reply";
  EXPECT_EQ(r.Text(), "B");
  EXPECT_EQ(r.Text(), "2");
  r = sent[2].Fields();
  r.UInt32(), r.String();
  // The shell request wants a reply, and OnOpen waits for it.
  EXPECT_TRUE(r.Boolean());
  EXPECT_TRUE(shell.Opened.empty());

  // Success of the shell request fires OnOpen once, with the channel's connection.
  t.Server(srv::Reply(true, local));
  ASSERT_EQ(shell.Opened.size(), 1u);
  EXPECT_EQ(shell.Opened[0], c);
}

TEST(SSHShellTunnel, RefusedTerminalAndNoTerminal) {
  {
    TChannelSession t("SSH-2.0-OpenSSH_9.2p1\r\n", false);
    TShell shell(t.List);
    shell.Tunnel.Environment() = {"A=1"};
    t.C.Authenticate();
    t.Server(srv::Confirm(1, 3, 65536, 32768));
    // Drops the pty-req so that only what follows the reply is checked.
    t.Sent();
    // A refused pty-req still leads to the shell request, but the env requests are skipped.
    t.Server(srv::Reply(false, 1));
    EXPECT_EQ(RequestTypes(t.Sent()), std::vector<std::string>{"shell"}) << "the shell anyway, without env";
  }
  {
    TChannelSession t("SSH-2.0-OpenSSH_9.2p1\r\n", false);
    TShell shell(t.List);
    // With no terminal requested, env and shell go out right after the channel is confirmed.
    shell.Tunnel.SetRequestTerminal(false);
    shell.Tunnel.Environment() = {"A=1", "B=2"};
    t.C.Authenticate();
    t.Sent();
    t.Server(srv::Confirm(1, 3, 65536, 32768));
    EXPECT_EQ(RequestTypes(t.Sent()), (std::vector<std::string>{"env", "env", "shell"}));
  }
}

TEST(SSHShellTunnel, RefusedShellClosesWith705) {
  TChannelSession t;
  TShell shell(t.List);
  shell.Tunnel.SetRequestTerminal(false);
  int data = 0;
  // The default session is already authenticated, so Open sends the channel open at once.
  shell.Tunnel.Open(&data);
  t.Server(srv::Confirm(1, 3, 65536, 32768));
  t.Sent();
  // A refused shell makes the client send EOF then CLOSE and report 705 with the caller's data;
  // OnOpen never fires.
  t.Server(srv::Reply(false, 1));
  EXPECT_EQ(t.SentTypes(), (std::vector<uint8_t>{SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE}));
  EXPECT_EQ(shell.Errors, (std::vector<std::pair<int, void*>>{{705, &data}}));
  EXPECT_TRUE(shell.Opened.empty());
  // The channel is done: further replies change nothing.
  t.Server(srv::Reply(true, 1));
  EXPECT_TRUE(shell.Opened.empty());
  // The server's CLOSE completes the exchange, and the channel leaves the client's list.
  t.Server(srv::Close(1));
  EXPECT_TRUE(t.C.Channels().empty());
}

TEST(SSHShellTunnel, GivenTerminalAndItsChanges) {
  TChannelSession t;
  TKvTerminalInfo info;
  info.SetTerminalType("xterm");
  info.SetCols(132);
  info.SetRows(43);
  info.SetMode(53, 0);  // ECHO off
  TShell shell(t.List);
  shell.Tunnel.SetTerminalInfo(&info);
  // Two opens give two channels, which the server numbers 10 and 20.
  shell.Tunnel.Open();
  shell.Tunnel.Open();
  t.Server(srv::Confirm(1, 10, 65536, 32768));
  t.Server(srv::Confirm(2, 20, 65536, 32768));
  auto sent = t.Sent();
  // The two CHANNEL_OPENs come first, so sent[2] is the pty-req of the first channel.
  ASSERT_EQ(sent.size(), 4u);
  TKvSSHReader r = sent[2].Fields();
  r.UInt32(), r.String(), r.Boolean();
  EXPECT_EQ(r.Text(), "xterm");
  EXPECT_EQ(r.UInt32(), 132u);
  EXPECT_EQ(r.UInt32(), 43u);
  // Skips the two pixel sizes.
  r.UInt32(), r.UInt32();
  EXPECT_EQ(r.String(), EncodeTerminalModes(&info));

  // Changing the info notifies the tunnel, which sends a window-change that wants no reply to each
  // of its channels; the rows stay at 43.
  info.SetCols(100);
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 2u) << "one window change per channel";
  std::vector<uint32_t> recipients;
  for (auto& m : sent) {
    EXPECT_EQ(m.RequestType(), "window-change");
    recipients.push_back(m.Recipient());
    TKvSSHReader f = m.Fields();
    f.UInt32(), f.String();
    EXPECT_FALSE(f.Boolean());
    EXPECT_EQ(f.UInt32(), 100u);
    EXPECT_EQ(f.UInt32(), 43u);
  }
  EXPECT_EQ(recipients, (std::vector<uint32_t>{10, 20}));
  // After the info is detached, changes to it send nothing.
  shell.Tunnel.SetTerminalInfo(nullptr);
  info.SetCols(90);
  EXPECT_TRUE(t.Sent().empty());
}

// A terminal info destroyed before its tunnel: the tunnel forgets it, and
// a change reaches no channel; a tunnel destroyed first leaves no handler
// behind in the info.
TEST(SSHShellTunnel, ADestroyedTerminalInfoIsForgotten) {
  TChannelSession t;
  TShell shell(t.List);
  auto info = std::make_unique<TKvTerminalInfo>();
  shell.Tunnel.SetTerminalInfo(info.get());
  shell.Tunnel.Open();
  t.Server(srv::Confirm(1, 10, 65536, 32768));
  t.Sent();
  // Destroying the info clears the tunnel's pointer to it.
  info.reset();
  EXPECT_EQ(shell.Tunnel.TerminalInfo(), nullptr);
  // A change call with no info reaches no channel.
  shell.Tunnel.TerminalChanged(nullptr);
  EXPECT_TRUE(t.Sent().empty());
  TKvTerminalInfo kept;
  {
    // This tunnel is destroyed before the info, so it must unhook its handler, or the SetCols
    // below would call into a freed tunnel.
    TKvShellSSHTunnel gone;
    gone.SetTerminalInfo(&kept);
  }
  kept.SetCols(100);  // no handler of the destroyed tunnel runs
  EXPECT_EQ(kept.Cols(), 100);
}

TEST(SSHShellTunnel, AutoOpenOneAfterAnother) {
  TChannelSession t("SSH-2.0-OpenSSH_9.2p1\r\n", false);
  // Three shells in list order; the middle one has auto-open switched off.
  TShell first(t.List), off(t.List), second(t.List);
  off.Tunnel.SetAutoOpen(false);
  first.Tunnel.SetRequestTerminal(false);
  second.Tunnel.SetRequestTerminal(false);
  t.C.Authenticate();
  // Authentication opens only the first shell; the next waits for it to finish.
  EXPECT_EQ(t.SentTypes(), std::vector<uint8_t>{SSH_MSG_CHANNEL_OPEN}) << "one at a time";
  t.Server(srv::Confirm(1, 10, 65536, 32768));
  t.Sent();
  // The first shell's success fires OnOpen and starts the next auto-open tunnel.
  t.Server(srv::Reply(true, 1));
  EXPECT_EQ(first.Opened.size(), 1u);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_OPEN) << "the next auto-open shell, the one switched off skipped";
  EXPECT_EQ(off.Tunnel.ConnectionCount(), 0);
  // The connection counts as soon as its open is sent, before any confirmation.
  EXPECT_EQ(second.Tunnel.ConnectionCount(), 1);
}

// ---- The server's requests ----

TEST(SSHServerRequests, ExitStatusAndSignal) {
  TChannelSession t;
  // A confirmed channel whose server number is 7; the server addresses it by the client's number
  // 1.
  TKvSSHTunnelConnection* c = t.OpenChannel(7);
  // exit-status stores the value and leaves the close type at 0; no reply is sent because none is
  // wanted.
  t.Server(srv::Request(1, "exit-status", false, TKvSSHWriter().UInt32(3).Take()));
  EXPECT_EQ(c->ExitStatus(), 3);
  EXPECT_EQ(c->CloseType(), 0);
  EXPECT_TRUE(t.Sent().empty());

  // exit-signal carries the signal name, a flag, the message and a language tag; it sets the close
  // type to 1 and resets the exit status to 0.
  t.Server(srv::Request(1, "exit-signal", false,
                        TKvSSHWriter().String("TERM").Boolean(true).String("killed").String("en").Take()));
  EXPECT_EQ(c->ExitStatus(), 0);
  EXPECT_EQ(c->ExitSignal(), "TERM");
  EXPECT_EQ(c->ExitMessage(), "killed");
  EXPECT_EQ(c->CloseType(), 1);
  // Without the message: taken as empty.
  t.Server(srv::Request(1, "exit-signal", false, TKvSSHWriter().String("KILL").Boolean(false).Take()));
  EXPECT_EQ(c->ExitSignal(), "KILL");
  EXPECT_EQ(c->ExitMessage(), "");
  uint8_t closeType = 99;
  // OnClose receives the recorded close type when the server's CLOSE arrives.
  c->OnClose = [&](TKvSSHTunnelConnection*, uint8_t type) { closeType = type; };
  t.Server(srv::Close(1));
  EXPECT_EQ(closeType, 1) << "the close notice tells of the signal";
  EXPECT_TRUE(t.S.Errors.empty());
}

TEST(SSHServerRequests, RepliesAndErrors) {
  // A nonzero Error means that code is recorded and the client stops; a nonzero Reply is the one
  // message expected, addressed to the server's number 7.
  struct Case {
    const char* Name;
    ByteArray Payload;
    int Error;           // 0: the connection goes on
    uint8_t Reply;       // 0: nothing sent
  };
  const ByteArray status = TKvSSHWriter().UInt32(3).Take();
  // Unknown requests and keepalives that want a reply get CHANNEL_FAILURE; exit-status and
  // exit-signal that want a reply, malformed data, and replies for an unknown channel end the
  // connection with 6; any request for the unknown channel 9 ends it with 102; an unasked reply on
  // a known channel is ignored.
  const Case cases[] = {
      {"keep-alive wanting a reply", srv::Request(1, "keepalive@openssh.com", true), 0, SSH_MSG_CHANNEL_FAILURE},
      {"keep-alive without reply", srv::Request(1, "keepalive@openssh.com", false), 0, 0},
      {"unknown request wanting a reply", srv::Request(1, "auth-agent-req@openssh.com", true), 0,
       SSH_MSG_CHANNEL_FAILURE},
      {"exit-status wanting a reply", srv::Request(1, "exit-status", true, status), 6, 0},
      {"exit-signal wanting a reply", srv::Request(1, "exit-signal", true), 6, 0},
      {"reply wanted for an unknown channel", srv::Request(9, "keepalive@openssh.com", true), 102, 0},
      {"no reply wanted, unknown channel", srv::Request(9, "exit-status", false, status), 102, 0},
      {"exit-status without its value", srv::Request(1, "exit-status", false), 6, 0},
      {"success for an unknown channel", srv::Reply(true, 9), 6, 0},
      {"failure for an unknown channel", srv::Reply(false, 9), 6, 0},
      {"unasked reply on a channel", srv::Reply(true, 1), 0, 0},
  };
  // Each case gets a fresh session, so one error cannot leak into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TChannelSession t;
    t.OpenChannel(7);
    t.Server(tc.Payload);
    if (tc.Error) {
      EXPECT_EQ(t.S.Errors, std::vector<int>{tc.Error});
      EXPECT_FALSE(t.C.Active());
      continue;
    }
    EXPECT_TRUE(t.S.Errors.empty());
    auto sent = t.Sent();
    if (!tc.Reply) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type(), tc.Reply);
    EXPECT_EQ(sent[0].Recipient(), 7u);
  }
}

TEST(SSHServerRequests, GlobalRequests) {
  struct Case {
    const char* Name;
    ByteArray Payload;
    uint8_t Reply;
  };
  // Keepalives get REQUEST_FAILURE and ping gets REQUEST_SUCCESS when a reply is wanted; the
  // variants without a reply, and unasked success or failure, send nothing.
  const Case cases[] = {
      {"keep-alive", srv::Global("keepalive@openssh.com", true), SSH_MSG_REQUEST_FAILURE},
      {"keep-alive, no reply", srv::Global("keepalive@openssh.com", false), 0},
      {"ping", srv::Global("ping-mocana-com", true), SSH_MSG_REQUEST_SUCCESS},
      {"ping, no reply", srv::Global("ping-mocana-com", false), 0},
      // Data the client does not know the shape of: answered, not an error.
      {"host keys with a key list", srv::Global("hostkeys-00@openssh.com", true, Concat({WriteString(Bytes("k1")), WriteString(Bytes("k2"))})),
       SSH_MSG_REQUEST_FAILURE},
      {"odd data", srv::Global("x@example.com", true, ByteArray{0xFF, 0xFF, 0xFF, 0xFF, 1}), SSH_MSG_REQUEST_FAILURE},
      {"unasked success", TKvSSHWriter(SSH_MSG_REQUEST_SUCCESS).Take(), 0},
      {"unasked failure", TKvSSHWriter(SSH_MSG_REQUEST_FAILURE).Take(), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TChannelSession t;
    t.Server(tc.Payload);
    EXPECT_TRUE(t.S.Errors.empty());
    EXPECT_TRUE(t.C.Active());
    auto sent = t.Sent();
    if (!tc.Reply) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The reply is the bare one-byte message, with no fields.
    EXPECT_EQ(sent[0].Payload, ByteArray{tc.Reply});
  }
  // A request that does not even hold its flag is malformed.
  TChannelSession t;
  // Missing the want-reply boolean ends the connection with 6.
  t.Server(TKvSSHWriter(SSH_MSG_GLOBAL_REQUEST).String("x").Take());
  EXPECT_EQ(t.S.Errors, std::vector<int>{6});
}

TEST(SSHServerRequests, ChannelsTheServerOpens) {
  // Builds a server open with sender channel 55, window 65536 and maximum packet 32768, followed
  // by the fields of the given type.
  auto open = [](const std::string& Type, const ByteArray& Rest) {
    return TKvSSHWriter(SSH_MSG_CHANNEL_OPEN).String(Type).UInt32(55).UInt32(65536).UInt32(32768).Raw(Rest).Take();
  };
  for (const char* type : {"forwarded-tcpip", "session", "auth-agent@openssh.com"}) {
    SCOPED_TRACE(type);
    TChannelSession t;
    ByteArray rest = std::string(type) == "forwarded-tcpip"
                         ? TKvSSHWriter().String("127.0.0.1").UInt32(80).String("10.0.0.1").UInt32(999).Take()
                         : ByteArray();
    t.Server(open(type, rest));
    auto sent = t.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Each of these types is refused with an OPEN_FAILURE to 55, reason code 1, the text
    // "Forbidden" and an empty language tag; the connection goes on and no channel is created.
    EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_OPEN_FAILURE);
    TKvSSHReader r = sent[0].Fields();
    EXPECT_EQ(r.UInt32(), 55u);
    EXPECT_EQ(r.UInt32(), 1u);
    EXPECT_EQ(r.Text(), "Forbidden");
    EXPECT_EQ(r.Text(), "");
    EXPECT_TRUE(t.C.Channels().empty());
    EXPECT_TRUE(t.S.Errors.empty());
  }
  TChannelSession t;
  // An x11 open is not refused but ends the connection with 200.
  t.Server(open("x11", TKvSSHWriter().String("127.0.0.1").UInt32(6000).Take()));
  EXPECT_EQ(t.S.Errors, std::vector<int>{200});
  EXPECT_FALSE(t.C.Active());
}

// ---- Requests the client sends ----

TEST(SSHClientRequests, KeepAliveAndSignal) {
  TChannelSession t;
  t.Forward.Open();
  t.Sent();
  // The forward channel is still waiting for confirmation and has no server number, so a keepalive
  // with nullptr sends nothing.
  t.C.SendChannelKeepAlive(nullptr);
  EXPECT_TRUE(t.Sent().empty()) << "no channel with both numbers yet";
  t.Server(srv::Confirm(1, 30, 65536, 32768));
  TKvSSHTunnelConnection* second = t.OpenChannel(31);
  // With two channels ready, nullptr sends one keepalive, here to 30, not one to every channel.
  t.C.SendChannelKeepAlive(nullptr);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Recipient(), 30u);
  EXPECT_EQ(sent[0].RequestType(), "keepalive@openssh.com");
  TKvSSHReader r = sent[0].Fields();
  r.UInt32(), r.String();
  // The keepalive wants no reply.
  EXPECT_FALSE(r.Boolean());
  t.C.SendChannelKeepAlive(second);
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Recipient(), 31u);

  // SendSignal addresses the channel by its server number, and the signal wants no reply.
  t.C.SendSignal(31, "INT");
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  r = sent[0].Fields();
  EXPECT_EQ(r.UInt32(), 31u);
  EXPECT_EQ(r.Text(), "signal");
  EXPECT_FALSE(r.Boolean());
  EXPECT_EQ(r.Text(), "INT");
  // Nothing on a closed channel.
  second->Close(false);
  // Discards whatever Close sent, so only the sends below are checked.
  t.Sent();
  t.C.SendChannelKeepAlive(second);
  t.C.SendSignal(31, "INT");
  t.C.SendWindowChange(31, 1, 2, 3, 4);
  EXPECT_TRUE(t.Sent().empty());
}

}  // namespace
