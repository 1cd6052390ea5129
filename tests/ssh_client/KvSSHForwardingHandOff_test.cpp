// The hand-off of the forwarding component's events and the worker's
// lifecycle, driven by a scripted worker that raises events from its own
// threads in place of the protocol.
#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"
#include "ssh_client/forwarding/KvSSHLocalTunnelState.h"
#include "tests/TestGSSMechanism.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace kvfwdtest;

namespace {

// Counts objects gone, and lets a test wait for them.
struct TGone {
  std::mutex M;
  std::condition_variable C;
  int Count = 0;
  void Add() {
    std::lock_guard<std::mutex> L(M);
    ++Count;
    C.notify_all();
  }
  bool WaitFor(int N, std::chrono::milliseconds T = 10s) {
    std::unique_lock<std::mutex> L(M);
    return C.wait_for(L, T, [&] { return Count >= N; });
  }
};

class TScriptedSession;

struct TScript {
  // Runs as the session loop, on the worker thread; default: wait for the
  // terminate request.
  std::function<void(TScriptedSession&)> Run;
  // Threads that stand in for listening threads: each raises events through
  // the hand-off until the closing sequence stops it.
  int HelperThreads = 0;
  std::shared_ptr<TGone> Destroyed = std::make_shared<TGone>();
};

class TScriptedSession : public TKvSSHLocalPortForwardingSession {
 public:
  TScriptedSession(TKvSSHCustomForwarding* AOwner, const TScript& S)
      : TKvSSHLocalPortForwardingSession(AOwner), FScript(S) {}
  ~TScriptedSession() override { FScript.Destroyed->Add(); }

  using TKvSSHForwardingSession::FTunnelStates;
  std::atomic<int> TunnelsClosed{0};

  // The worker's wait for work: its one wake-up event, which a stop, a
  // close and a queued event signal too.
  void WaitForWakeup(int TimeoutMs) {
    DeliverDeferred();
    FWakeEvent.WaitFor(TimeoutMs);
    DeliverDeferred();
  }

 protected:
  // The body without a server: the helpers start in place of the connect,
  // the script runs as the session loop.
  void Execute() override {
    for (int i = 0; i < FScript.HelperThreads; ++i)
      FHelpers.emplace_back([this, i] {
        while (!FStopHelpers.load()) DoTunnelOpen(nullptr), DoError(1000 + i);
      });
    KvGuard([&] {
      OpenSession();
      RunScript();
    });
    ClosingSequence();
  }
  void RunScript() {
    if (FScript.Run) {
      FScript.Run(*this);
      return;
    }
    // No server: the session stays up until it is asked to stop.
    while (!Stopped() && !Terminated()) WaitForWakeup(-1);
  }
  // The tests keep their own tunnel states: nothing listens.
  bool OpenTunnels() override { return true; }
  void CloseAll() override {
    // Like stopping the listening threads: the worker waits for them while
    // they may be handing events over.
    FStopHelpers = true;
    for (std::thread& t : FHelpers) t.join();
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
    FTunnelStates.clear();
  }
  void TunnelClosed(TKvSSHTunnelState*) override { ++TunnelsClosed; }

 private:
  TScript FScript;
  std::vector<std::thread> FHelpers;
  std::atomic<bool> FStopHelpers{false};
};

class TScriptedForwarding : public TKvSSHLocalPortForwarding {
 public:
  TScript Script;
  std::weak_ptr<TScriptedSession> LastSession;

  TScriptedForwarding() {
    OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
  }

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override {
    auto s = std::make_shared<TScriptedSession>(this, Script);
    LastSession = s;
    return s;
  }
};

TEST(SSHForwardingHandOff, EventsArriveInOrderOnTheUIThread) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  f.SetDispatcher(&ui);
  f.Script.Run = [](TScriptedSession& s) {
    for (int i = 0; i < 200; ++i) s.Client()->DoAuthenticationStart(i);
    s.WaitForWakeup(-1);
  };
  std::vector<int> got;
  bool opened = false;
  const auto me = std::this_thread::get_id();
  f.OnOpen = [&](TKvSSHCustomForwarding* s) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    EXPECT_TRUE(s->Active());
    EXPECT_TRUE(got.empty());
    opened = true;
  };
  f.OnAuthenticationStart = [&](TKvSSHCustomForwarding* s, int i) {
    EXPECT_EQ(s, &f);
    EXPECT_EQ(std::this_thread::get_id(), me);
    got.push_back(i);
  };
  int closes = 0;
  f.OnClose = [&](TKvSSHCustomForwarding* s) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    EXPECT_FALSE(s->Active());
    ++closes;
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return got.size() == 200; }));
  EXPECT_TRUE(opened);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[size_t(i)], i);
  f.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(f.Active());
  EXPECT_TRUE(f.Script.Destroyed->WaitFor(1));
}

TEST(SSHForwardingHandOff, RaiserWaitsForItsHandlerAndGetsVarParametersBack) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  f.SetDispatcher(&ui);
  std::atomic<bool> validated{false}, answered{false};
  std::atomic<bool> handlerRunning{false}, raiserPassedEarly{false};
  f.Script.Run = [&](TScriptedSession& s) {
    TKvSSHKey key;
    bool validate = false;
    s.Client()->OnKeyValidate(s.Client(), key, validate);
    if (handlerRunning) raiserPassedEarly = true;
    validated = validate;
    std::string newPassword = "old";
    answered = s.Client()->DoPasswordChangeRequest("Change it", newPassword) && newPassword == "new";
    s.WaitForWakeup(-1);
  };
  f.OnKeyValidate = [&](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) {
    handlerRunning = true;
    std::this_thread::sleep_for(50ms);  // the raiser must still be waiting
    Validate = true;
    handlerRunning = false;
  };
  f.OnPasswordChangeRequest = [&](TKvSSHCustomForwarding*, const std::string& Prompt, std::string& NewPassword,
                                  bool& Cancel) {
    EXPECT_EQ(Prompt, "Change it");
    NewPassword = "new";
    Cancel = false;
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return answered.load(); }));
  EXPECT_TRUE(validated);
  EXPECT_FALSE(raiserPassedEarly);
  f.Close();
}

TEST(SSHForwardingHandOff, KeyIsRejectedWithoutAHandler) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  TKvSSHMemoryKeyStorage trusted;  // empty: holds no key of the server
  f.SetTrustedKeys(&trusted);
  f.OnKeyValidate = nullptr;
  f.SetDispatcher(&ui);
  std::atomic<int> result{-1};
  f.Script.Run = [&](TScriptedSession& s) {
    TKvSSHKey key;
    bool validate = true;
    s.Client()->OnKeyValidate(s.Client(), key, validate);
    result = validate ? 1 : 0;
    s.WaitForWakeup(-1);
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return result.load() >= 0; }));
  EXPECT_EQ(result.load(), 0);
  f.Close();
}

// Close at every stage while the worker and two more threads keep raising
// events: it must always come back, after OnClose, with nothing after it.
void CloseWhileRaising(bool WithDispatcher) {
  TWatchdog dog(300s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  if (WithDispatcher) f.SetDispatcher(&ui);
  f.Script.HelperThreads = 2;
  f.Script.Run = [](TScriptedSession& s) {
    for (int i = 0; !s.Terminated(); ++i) s.Client()->DoAuthenticationStart(i);
  };
  std::atomic<int> events{0};
  bool closed = false;
  bool afterClose = false;
  f.OnAuthenticationStart = [&](TKvSSHCustomForwarding*, int) {
    EXPECT_FALSE(afterClose);
    ++events;
  };
  f.OnTunnelOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel*) {
    EXPECT_FALSE(afterClose);
    ++events;
  };
  f.OnError = [&](TKvSSHCustomForwarding*, int) {
    EXPECT_FALSE(afterClose);
    ++events;
  };
  f.OnClose = [&](TKvSSHCustomForwarding*) {
    EXPECT_FALSE(afterClose);
    closed = true;
  };
  for (int round = 0; round < 150; ++round) {
    closed = false;
    afterClose = false;
    f.Open();
    // Let a varying number of events through before closing.
    for (int k = 0; k < round % 7; ++k) {
      if (WithDispatcher) {
        ui.WaitForWork(1ms);
        ui.RunPending();
      } else {
        f.ProcessPendingSync();
        std::this_thread::yield();
      }
    }
    f.Close();
    ASSERT_TRUE(closed) << "round " << round;
    ASSERT_FALSE(f.Active());
    afterClose = true;
    ui.RunPending();
    f.ProcessPendingSync();
  }
  EXPECT_TRUE(f.Script.Destroyed->WaitFor(150));
  EXPECT_GT(events.load(), 0);
}

TEST(SSHForwardingHandOff, CloseWhileEventsAreRaisedNeverDeadlocks) { CloseWhileRaising(true); }

TEST(SSHForwardingHandOff, CloseWhileEventsAreRaisedNeverDeadlocksWithoutDispatcher) { CloseWhileRaising(false); }

// A connection thread that goes on after Close, raising changes until told
// to stop.
class TLingeringConnection : public TKvSSHForwardedConnection {
 public:
  TLingeringConnection(TKvSSHForwardingSession* W, std::atomic<bool>* Stop, std::shared_ptr<TGone> Gone)
      : TKvSSHForwardedConnection(W), FStop(Stop), FGone(std::move(Gone)) {}
  ~TLingeringConnection() override { FGone->Add(); }

 protected:
  void Execute() override {
    while (!FStop->load()) {
      Worker()->DoConnectionChange(this);
      Worker()->DoConnectionWork(this);
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::atomic<bool>* FStop;
  std::shared_ptr<TGone> FGone;
};

void LingeringConnections(bool Synchronize) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  f.SetDispatcher(&ui);
  f.SetSynchronizeGUI(Synchronize);
  std::atomic<bool> stopConnections{false};
  auto connsGone = std::make_shared<TGone>();
  std::atomic<int> started{0};
  f.Script.Run = [&](TScriptedSession& s) {
    for (int i = 0; i < 3; ++i) {
      auto* c = new TLingeringConnection(&s, &stopConnections, connsGone);
      s.DoConnectionOpen(c);
      c->Resume();
    }
    started = 3;
    s.WaitForWakeup(-1);
  };
  std::mutex m;
  std::vector<std::string> log;
  std::atomic<bool> closeReturned{false};
  std::atomic<int> violations{0}, changes{0}, work{0};
  auto note = [&](const std::string& s) {
    if (closeReturned) ++violations;
    std::lock_guard<std::mutex> L(m);
    log.push_back(s);
  };
  f.OnConnectionOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) { note("open"); };
  f.OnConnectionChange = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) {
    if (closeReturned) ++violations;
    ++changes;
  };
  f.OnConnectionWork = [&](TKvSSHForwardingSession*, TKvSSHForwardedConnection*) {
    if (closeReturned) ++violations;
    ++work;
  };
  f.OnConnectionClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) { note("conn-close"); };
  f.OnClose = [&](TKvSSHCustomForwarding*) { note("close"); };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return started.load() == 3 && changes.load() > 10; }));
  f.Close();
  closeReturned = true;
  // The connections are still running: nothing of theirs may arrive now.
  auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) {
    ui.WaitForWork(5ms);
    ui.RunPending();
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(work.load(), 0);
  {
    std::lock_guard<std::mutex> L(m);
    EXPECT_EQ(log, (std::vector<std::string>{"open", "open", "open", "conn-close", "conn-close", "conn-close",
                                             "close"}));
  }
  // The worker outlives Close until its last connection has gone.
  EXPECT_FALSE(f.Script.Destroyed->WaitFor(1, 50ms));
  stopConnections = true;
  EXPECT_TRUE(connsGone->WaitFor(3));
  EXPECT_TRUE(f.Script.Destroyed->WaitFor(1));
  EXPECT_EQ(violations.load(), 0);
}

TEST(SSHForwardingLifetime, NothingIsRaisedAfterCloseByLingeringConnections) { LingeringConnections(true); }

TEST(SSHForwardingLifetime, NothingIsRaisedAfterCloseWithoutSynchronizeGUI) { LingeringConnections(false); }

TEST(SSHForwardingHandOff, WithoutSynchronizeGUIEventsRunOnTheRaisingThread) {
  TWatchdog dog(60s);
  TScriptedForwarding f;
  f.SetSynchronizeGUI(false);
  std::mutex m;
  std::vector<std::thread::id> threads;
  std::atomic<bool> raised{false};
  TGone raisedSignal;
  f.Script.Run = [&](TScriptedSession& s) {
    s.Client()->DoAuthenticationStart(20);
    s.Client()->DoAuthenticationSuccess();
    raised = true;
    raisedSignal.Add();
    s.WaitForWakeup(-1);
  };
  auto record = [&] {
    std::lock_guard<std::mutex> L(m);
    threads.push_back(std::this_thread::get_id());
  };
  f.OnOpen = [&](TKvSSHCustomForwarding*) { record(); };
  f.OnAuthenticationStart = [&](TKvSSHCustomForwarding*, int) { record(); };
  f.OnAuthenticationSuccess = [&](TKvSSHCustomForwarding*) { record(); };
  std::atomic<bool> closed{false};
  f.OnClose = [&](TKvSSHCustomForwarding* s) {
    EXPECT_FALSE(s->Active());
    record();
    std::this_thread::sleep_for(30ms);  // Close must wait for this
    closed = true;
  };
  f.Open();
  // No one pumps anything on this thread: the events do not need it.
  EXPECT_TRUE(raisedSignal.WaitFor(1));
  EXPECT_TRUE(raised);
  f.Close();
  EXPECT_TRUE(closed);
  std::lock_guard<std::mutex> L(m);
  ASSERT_EQ(threads.size(), 4u);
  for (std::thread::id t : threads) {
    EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(t, threads.front());
  }
}

TEST(SSHForwardingLifetime, DestructionWhileOpenIsSafe) {
  TWatchdog dog(120s);
  for (bool dispatcher : {true, false}) {
    for (int round = 0; round < 30; ++round) {
      TKvManualDispatcher ui;
      auto f = std::make_unique<TScriptedForwarding>();
      if (dispatcher) f->SetDispatcher(&ui);
      f->Script.HelperThreads = 1;
      f->Script.Run = [](TScriptedSession& s) {
        for (int i = 0; !s.Terminated(); ++i) s.Client()->DoAuthenticationStart(i);
      };
      bool closed = false;
      f->OnAuthenticationStart = [](TKvSSHCustomForwarding*, int) {};
      f->OnClose = [&](TKvSSHCustomForwarding*) { closed = true; };
      auto gone = f->Script.Destroyed;
      f->Open();
      for (int k = 0; k < round % 4; ++k) ui.RunPending();
      f.reset();
      EXPECT_TRUE(closed);
      ui.RunPending();  // drains posted after the component went: harmless
      EXPECT_TRUE(gone->WaitFor(1));
    }
  }
}

TEST(SSHForwardingMisuse, OpenTwiceKeepsTheFirstSession) {
  TWatchdog dog(60s);
  TScriptedForwarding f;
  f.Open();
  auto first = f.LastSession.lock();
  ASSERT_TRUE(first);
  try {
    f.Open();
    FAIL() << "second Open";
  } catch (const EKvSSHForwardingError& e) {
    EXPECT_STREQ(e.what(), "Component is already connected");
  }
  EXPECT_TRUE(f.Active());
  EXPECT_EQ(f.LastSession.lock(), first);
  EXPECT_FALSE(first->Terminated());
  first.reset();
  f.Close();
  EXPECT_FALSE(f.Active());
  // Opened again after it closed, with the same tunnels and settings.
  f.SetForwardedPort(5001);
  f.Open();
  EXPECT_TRUE(f.Active());
  f.Close();
  EXPECT_EQ(f.TunnelCount(), 1);
}

// An event raised while the worker holds the client lock (as it does inside
// the receive loop) is handed over only once the lock is free again: its
// handler, and a setting that reaches the client, never wait for a holder
// that waits for them.
TEST(SSHForwardingHandOff, EventsRaisedUnderTheClientLockArriveOnceItIsFree) {
  TWatchdog dog(60s);
  TScriptedForwarding f;  // no dispatcher: only the waits serve
  std::atomic<bool> raised{false};
  f.Script.Run = [&](TScriptedSession& s) {
    {
      std::lock_guard<TKvServedLock> L(s.ClientLock());
      s.Client()->DoAuthenticationFailed(4);  // queued
      raised = true;
      std::this_thread::sleep_for(20ms);
    }
    // The event does not hold the worker: the session stays up until Close.
    while (!s.Terminated()) s.WaitForWakeup(-1);
  };
  int failed = 0;
  bool lockFree = false;
  f.OnAuthenticationFailed = [&](TKvSSHCustomForwarding* F, int t) {
    EXPECT_EQ(t, 4);
    auto w = F->Worker();
    lockFree = w && w->ClientLock().TryLock();
    if (lockFree) w->ClientLock().Unlock();
    // A setting that reaches the running client, from the handler.
    EXPECT_EQ(F->DefaultWindowSize(), 2048000);
    ++failed;
  };
  f.Open();
  while (!raised) std::this_thread::yield();
  f.SetAuthAttempts(5);  // waits for the lock, not for the event
  auto w = f.Worker();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Client()->AuthAttempts(), 5);
  EXPECT_EQ(f.MaxSSHPacketSize(), 262144);
  f.SetMaxSSHPacketSize(65536);
  EXPECT_EQ(w->Client()->MaxSSHPacketSize(), 65536);
  for (int i = 0; failed == 0 && i < 5000; ++i) {
    f.ProcessPendingSync();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(lockFree) << "the event was handed over while the client lock was held";
  w.reset();
  f.Close();
}

// The GSS-API settings reach the running client as the other live settings
// do (an empty host name names the server, as at the start), and read while
// the session runs they are the client's.
TEST(SSHForwardingHandOff, GSSSettingsReachTheRunningClient) {
  TWatchdog dog(60s);
  TKvListedGSSMechanism mechanism({{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}});
  TScriptedForwarding f;
  f.SetAddress("server.test");
  f.Open();
  auto w = f.Worker();
  ASSERT_TRUE(w);
  TKvSSHClient& c = *w->Client();
  EXPECT_EQ(c.GSSHostName(), "server.test");
  f.SetGSSMechanism(&mechanism);
  f.SetGSSHostName("kdc.test");
  f.SetGSSDelegateCredentials(true);
  EXPECT_EQ(c.GSSMechanism(), &mechanism);
  EXPECT_EQ(c.GSSHostName(), "kdc.test");
  EXPECT_TRUE(c.GSSDelegateCredentials());
  f.SetGSSHostName("");
  EXPECT_EQ(c.GSSHostName(), "server.test");
  w->WithClient([](TKvSSHClient& C) { C.SetGSSDelegateCredentials(false); });
  EXPECT_EQ(f.GSSHostName(), "server.test");
  EXPECT_FALSE(f.GSSDelegateCredentials());
  EXPECT_EQ(f.GSSMechanism(), &mechanism);
  f.SetGSSMechanism(nullptr);
  EXPECT_EQ(c.GSSMechanism(), nullptr);
  w.reset();
  f.Close();
  // Closed: what the component holds.
  EXPECT_EQ(f.GSSHostName(), "");
  EXPECT_TRUE(f.GSSDelegateCredentials());
}

TEST(SSHForwardingTunnels, ClosingTheLastActiveTunnelStopsTheSession) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(5001);
  f.SetDestHost("127.0.0.1");
  f.SetDestPort(3389);
  f.AddTunnel()->ForwardedPort = 5002;
  f.AddTunnel()->ForwardedPort = 5003;  // never listens
  std::atomic<bool> ready{false};
  f.Script.Run = [&](TScriptedSession& s) {
    {
      std::lock_guard<TKvServedLock> L(s.TunnelStateLock());
      for (int i = 0; i < 3; ++i) {
        auto st = std::make_unique<TKvSSHLocalTunnelState>();
        st->Assign(s.Owner()->Tunnels(i));
        st->Active = i < 2;
        if (i < 2) s.Owner()->Tunnels(i)->SetListening(5001 + i);
        s.FTunnelStates.push_back(std::move(st));
      }
    }
    ready = true;
    // Events raised while holding the tunnel-state lock are queued and
    // handed over when the worker waits.
    while (!s.Terminated() && !s.Stopped()) {
      {
        std::lock_guard<TKvServedLock> L(s.TunnelStateLock());
        s.DoTunnelClose(nullptr);
      }
      s.WaitForWakeup(1);
    }
  };
  int closes = 0;
  f.OnTunnelClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel*) { ++closes; };
  bool sessionClosed = false;
  f.OnClose = [&](TKvSSHCustomForwarding*) { sessionClosed = true; };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return ready.load() && closes > 3; }));
  auto w = std::static_pointer_cast<TScriptedSession>(f.Worker());
  ASSERT_TRUE(w);
  f.Tunnels(0)->Close();
  EXPECT_EQ(w->TunnelsClosed.load(), 1);
  EXPECT_FALSE(w->Stopped());  // tunnel 1 still listens
  f.RemoveTunnel(2);           // not listening: its state forgets it
  EXPECT_EQ(w->TunnelsClosed.load(), 1);
  {
    // A closed state stays listed, without its tunnel, until the session ends.
    std::lock_guard<TKvServedLock> L(w->TunnelStateLock());
    ASSERT_EQ(w->FTunnelStates.size(), 3u);
    EXPECT_EQ(w->FTunnelStates[0]->Stage, TKvSSHTunnelState::tsClosed);
    EXPECT_EQ(w->FTunnelStates[0]->Tunnel, nullptr);
    EXPECT_NE(w->FTunnelStates[1]->Tunnel, nullptr);
    EXPECT_EQ(w->FTunnelStates[2]->Tunnel, nullptr);
  }
  f.RemoveTunnel(1);  // listening: closed, and no active tunnel remains
  EXPECT_EQ(w->TunnelsClosed.load(), 2);
  EXPECT_TRUE(w->Stopped());
  EXPECT_EQ(f.TunnelCount(), 1);
  EXPECT_TRUE(PumpUntil(ui, [&] { return sessionClosed; }));
  w.reset();
  f.Close();
  EXPECT_FALSE(f.Active());
}

TEST(SSHForwardingMisuse, CloseFromAHandlerDoesNotWait) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TScriptedForwarding f;
  f.SetDispatcher(&ui);
  f.Script.Run = [](TScriptedSession& s) {
    s.Client()->DoAuthenticationSuccess();
    s.WaitForWakeup(-1);
  };
  bool closed = false;
  f.OnAuthenticationSuccess = [&](TKvSSHCustomForwarding* s) { s->Close(); };
  f.OnClose = [&](TKvSSHCustomForwarding*) { closed = true; };
  f.Open();
  EXPECT_TRUE(PumpUntil(ui, [&] { return closed; }));
  EXPECT_FALSE(f.Active());
}

}  // namespace
