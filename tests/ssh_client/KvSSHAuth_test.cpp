// The user-authentication driver against a scripted server: the station's
// road, the orders, attempt counting, partial success, keyboard-interactive
// prompts, the password-change request, banners, texts on the wire in both
// charsets, malformed messages and the methods that cannot run.
//
// Keys are "in force" from the service request on: packets go both ways
// under a transparent cipher (XOR 0x5A, no MAC), so the driver runs exactly
// as it does behind a real key exchange.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ssh_client/AuthScript.h"

namespace {

using Events = std::vector<std::string>;

// ---- Start ----

TEST(AuthStart, ServiceAcceptSendsNoneAndAServerThatTakesNoneGetsNothingElse) {
  // A default session; Accept() plays the server's acceptance of the authentication service, and
  // the driver answers with the "none" probe, which is read back here from the last packet sent.
  TSession t;
  t.Accept();
  TRequest none = ReadRequest(t.Last());
  EXPECT_EQ(StringOf(none.User), "alice");
  EXPECT_EQ(none.Service, "ssh-connection");
  EXPECT_EQ(none.Method, "none");
  // The "none" request carries no method-specific fields, so the reader must be at the end right
  // after the method name.
  EXPECT_TRUE(none.Rest.AtEnd());
  // While only the "none" probe is outstanding, no method counts as current, which the driver
  // reports as -1.
  EXPECT_EQ(t.C.CurrentAuthType(), -1);
  // The packet count is recorded so the checks below can show that a server accepting "none" makes
  // the driver send nothing more.
  size_t sent = t.SentCount();

  t.SendAndPump(TSession::Success());
  // Success yields exactly two events, "success" then "open", in that order.
  EXPECT_EQ(t.Events, (Events{"success", "open"}));
  EXPECT_TRUE(t.C.Authenticated());
  EXPECT_TRUE(t.C.Active());
  EXPECT_EQ(t.SentCount(), sent);
  // Late authentication messages are ignored once authenticated.
  t.SendAndPump(TSession::Failure("password", false));
  EXPECT_EQ(t.SentCount(), sent);
  EXPECT_TRUE(t.S.Errors.empty());
}

TEST(AuthStart, AcceptOfAnotherServiceStartsNothing) {
  TSession t;
  size_t sent = t.SentCount();
  // An accept that names any service other than the authentication one must be ignored: no request
  // goes out, no event fires and no error is raised.
  t.SendAndPump(TSession::ServiceAccept("ssh-connection"));
  EXPECT_EQ(t.SentCount(), sent);
  EXPECT_TRUE(t.S.Errors.empty());
  EXPECT_TRUE(t.Events.empty());
}

TEST(AuthStart, SupportedMaskIsTheServersListWhateverTheClientAllows) {
  // Each row pairs a server list with the mask in the "start" event. From the rows, publickey
  // contributes 2 + 128, password 4, keyboard-interactive 16, so the second row is 2 + 128 + 4 +
  // 16 = 150.
  struct Case {
    const char* Methods;
    int Mask;
  } cases[] = {
      {"publickey,password", 2 + 128 + 4},
      {"publickey,password,keyboard-interactive", 150},
      {"gssapi-with-mic,gssapi-keyex,hostbased", 32 + 64 + 8},
      {"", 0},
  };
  for (const auto& c : cases) {
    // The session allows only keyboard-interactive, yet the reported mask still carries every
    // method the server named.
    TSession t(SSH_AUTH_KEYBOARD);
    t.StartWith(c.Methods);
    // Even the empty list produces a "start" event (mask 0), so Events[0] exists in every row.
    ASSERT_FALSE(t.Events.empty()) << c.Methods;
    EXPECT_EQ(t.Events[0], "start " + std::to_string(c.Mask)) << c.Methods;
  }
}

// ---- The station's road ----

TEST(AuthRoad, KeyboardThenPasswordThenNoMoreMethods) {
  TSession t;  // AuthenticationTypes 20, AuthAttempts 1, aoDefault, no keyboard handler
  // The mask 150 includes publickey, but only keyboard-interactive (16) and password (4) are in
  // the allowed 20. Under aoDefault, keyboard-interactive is attempted first.
  t.StartWith("publickey,password,keyboard-interactive");
  EXPECT_EQ(t.Events, (Events{"start 150", "attempt 16"}));
  TRequest kbd = ReadRequest(t.Last());
  EXPECT_EQ(kbd.Method, "keyboard-interactive");
  // The keyboard request sends both the language and the submethods as empty strings.
  EXPECT_EQ(kbd.Rest.String(), ByteArray());  // language
  EXPECT_EQ(kbd.Rest.String(), ByteArray());  // submethods
  EXPECT_TRUE(kbd.Rest.AtEnd());

  // With no keyboard handler, a single prompt is answered with the stored password.
  t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
  EXPECT_EQ(ReadInfoResponse(t.Last()), std::vector<ByteArray>{Bytes("secret")});

  // A plain failure with one attempt allowed drops keyboard-interactive even though the server
  // still lists it. The attempt counter then restarts at 0 for password.
  t.SendAndPump(TSession::Failure("publickey,password,keyboard-interactive", false));
  EXPECT_EQ(t.C.RemainingAuthTypes() & SSH_AUTH_KEYBOARD, 0);
  EXPECT_EQ(t.C.AuthAttemptCount(), 0);
  TPasswordRequest pw = ReadPassword(t.Last());
  EXPECT_FALSE(pw.Change);
  EXPECT_EQ(pw.Password, Bytes("secret"));

  size_t sent = t.SentCount();
  t.SendAndPump(TSession::Failure("publickey,password,keyboard-interactive", false));
  // The second failure leaves nothing runnable. The events end with error 114, and exactly one
  // more packet goes out, a DISCONNECT carrying the application reason and the fixed text, before
  // the session closes.
  EXPECT_EQ(t.Events, (Events{"start 150", "attempt 16", "failed 16", "attempt 4", "failed 4", "error 114"}));
  auto all = t.Sent();
  ASSERT_EQ(all.size(), sent + 1);
  EXPECT_EQ(all.back()[0], SSH_MSG_DISCONNECT);
  auto [reason, text] = ReadDisconnect(all.back());
  EXPECT_EQ(reason, uint32_t(SSH_DISCONNECT_BY_APPLICATION));
  EXPECT_EQ(text, "No more authentication methods available");
  EXPECT_EQ(t.S.Closed, 1);
  EXPECT_EQ(t.C.LastError(), 114);
}

TEST(AuthRoad, SuccessAfterEitherMethodOpensTheConnection) {
  {
    // First path: success comes straight after the keyboard exchange.
    TSession t;
    t.StartWith("password,keyboard-interactive");
    t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
    t.SendAndPump(TSession::Success());
    EXPECT_EQ(t.Events, (Events{"start 20", "attempt 16", "success", "open"}));
    EXPECT_TRUE(t.C.Active());
  }
  {
    // Second path: keyboard-interactive fails and is dropped, password is attempted, and then the
    // server accepts.
    TSession t;
    t.StartWith("password,keyboard-interactive");
    t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
    t.SendAndPump(TSession::Failure("password,keyboard-interactive", false));
    t.SendAndPump(TSession::Success());
    EXPECT_EQ(t.Events, (Events{"start 20", "attempt 16", "failed 16", "attempt 4", "success", "open"}));
    EXPECT_TRUE(t.C.Authenticated());
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

// ---- Attempts and partial success ----

TEST(AuthAttempts, EachFailureIsReportedAndTheLastAllowedOneDropsTheMethod) {
  struct Case {
    int Attempts;
    int Requests;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    TSession t(SSH_AUTH_PASSWORD);
    t.C.SetAuthAttempts(c.Attempts);
    t.StartWith("password");
    Events expected{"start 4"};
    // Each request and failure adds an "attempt 4"/"failed 4" pair. After the last allowed request
    // the only method is gone, and error 114 closes the list.
    for (int i = 0; i < c.Requests; ++i) {
      EXPECT_FALSE(ReadPassword(t.Last()).Change);
      t.SendAndPump(TSession::Failure("password", false));
      expected.push_back("attempt 4");
      expected.push_back("failed 4");
    }
    expected.push_back("error 114");
    EXPECT_EQ(t.Events, expected) << "AuthAttempts " << c.Attempts;
  }
}

TEST(AuthAttempts, OneCounterServesPasswordAndKeyboard) {
  TSession t;
  // The one setting of 2 governs keyboard-interactive as it does password: two keyboard requests
  // fail, then password starts.
  t.C.SetAuthAttempts(2);
  t.StartWith("password,keyboard-interactive");
  t.SendAndPump(TSession::Failure("password,keyboard-interactive", false));  // keyboard 1
  t.SendAndPump(TSession::Failure("password,keyboard-interactive", false));  // keyboard 2: dropped
  EXPECT_EQ(ReadPassword(t.Last()).Password, Bytes("secret"));
  EXPECT_EQ(t.Events, (Events{"start 20", "attempt 16", "failed 16", "attempt 16", "failed 16", "attempt 4"}));
}

TEST(AuthPartial, PartialSuccessIsNoFailureAndTheNewListDecides) {
  TSession t;
  t.StartWith("keyboard-interactive");
  t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
  // A failure with partial success set produces no "failed" event. The next method is chosen from
  // the new list, here only password, which the client also keeps as LastAuthMethods.
  t.SendAndPump(TSession::Failure("password", true));
  EXPECT_EQ(t.C.LastAuthMethods(), "password");
  EXPECT_EQ(t.Events, (Events{"start 16", "attempt 16", "attempt 4"}));
  t.SendAndPump(TSession::Success());
  EXPECT_EQ(t.Events.back(), "open");
}

// ---- Orders ----

TEST(AuthOrder, DefaultKeyboardLastAndCustom) {
  struct Case {
    const char* Name;
    TKvSSHAuthOrder Order;
    // Under aoCustom the larger priority is tried first, a tie goes to keyboard-interactive, and a
    // negative priority keeps a method out. The priorities are set in every row but only matter
    // for aoCustom.
    int KbdPriority, PasswordPriority;
    int First;
  } cases[] = {
      {"default", aoDefault, 0, 0, SSH_AUTH_KEYBOARD},
      {"keyboard last", aoKbdIntLast, 0, 0, SSH_AUTH_PASSWORD},
      {"custom, equal priorities go to the row nearer the top", aoCustom, 5, 5, SSH_AUTH_KEYBOARD},
      {"custom, higher priority", aoCustom, 1, 5, SSH_AUTH_PASSWORD},
      {"custom, all zero", aoCustom, 0, 0, SSH_AUTH_KEYBOARD},
      {"custom, negative never chosen", aoCustom, -1, 0, SSH_AUTH_PASSWORD},
  };
  for (const auto& c : cases) {
    TSession t;
    t.C.SetSSHAuthOrder(c.Order);
    t.C.SetAuthTypePriority(SSH_AUTH_KEYBOARD, c.KbdPriority);
    t.C.SetAuthTypePriority(SSH_AUTH_PASSWORD, c.PasswordPriority);
    t.StartWith("password,keyboard-interactive");
    // Events.at(1) is the first attempt after the "start" event, so it names the method the order
    // chose first.
    EXPECT_EQ(t.Events.at(1), "attempt " + std::to_string(c.First)) << c.Name;
  }
}

TEST(AuthOrder, KeyboardLastComesAfterPasswordIsDropped) {
  TSession t;
  // With aoKbdIntLast, keyboard-interactive runs only after password has used its single attempt
  // and been dropped.
  t.C.SetSSHAuthOrder(aoKbdIntLast);
  t.StartWith("password,keyboard-interactive");
  t.SendAndPump(TSession::Failure("password,keyboard-interactive", false));
  EXPECT_EQ(t.Events, (Events{"start 20", "attempt 4", "failed 4", "attempt 16"}));
}

TEST(AuthOrder, NegativePriorityOnlyMethodEndsWith114) {
  TSession t;
  t.C.SetSSHAuthOrder(aoCustom);
  // The only listed method is barred by its negative priority. The driver therefore ends with 114
  // at once, with no attempt event.
  t.C.SetAuthTypePriority(SSH_AUTH_KEYBOARD, -1);
  t.StartWith("keyboard-interactive");
  EXPECT_EQ(t.Events, (Events{"start 16", "error 114"}));
}

TEST(AuthOrder, PriorityTableHasFiveEntries) {
  TKvSSHClient c;
  // Priorities are kept only for the bits 1, 2, 4, 8 and 16. Setting the agent or gssapi-with-mic
  // bit is ignored, both read back 0, and the defaults for all five stored bits are 0.
  c.SetAuthTypePriority(SSH_AUTH_PUBLICKEY_AGENT, 9);
  c.SetAuthTypePriority(SSH_AUTH_GSSAPI_WITH_MIC, 9);
  EXPECT_EQ(c.GetAuthTypePriority(SSH_AUTH_PUBLICKEY_AGENT), 0);
  EXPECT_EQ(c.GetAuthTypePriority(SSH_AUTH_GSSAPI_WITH_MIC), 0);
  for (int bit : {1, 2, 4, 8, 16}) EXPECT_EQ(c.GetAuthTypePriority(bit), 0);
  // Hostbased is inside the table, so its value sticks and leaves password's entry untouched.
  c.SetAuthTypePriority(SSH_AUTH_HOSTBASED, 7);
  EXPECT_EQ(c.GetAuthTypePriority(SSH_AUTH_HOSTBASED), 7);
  EXPECT_EQ(c.GetAuthTypePriority(SSH_AUTH_PASSWORD), 0);
}

// Methods that cannot run (the key methods with no key, the GSS-API methods
// with no mechanism) are skipped: no attempt, no request, never a success;
// the driver goes on to what it can do.
// Without a GSS-API mechanism the default order passes over both GSS-API
// methods; the custom order starts them and they fail at once, sending
// nothing.
TEST(AuthOrder, MethodsThatCannotRunAreSkipped) {
  struct Case {
    const char* Name;
    TKvSSHAuthOrder Order;
    Events Start;
  } cases[] = {{"default", aoDefault, {"start 238", "attempt 4"}},
               {"custom", aoCustom, {"start 238", "failed 64", "failed 32", "attempt 4"}}};
  // The session allows password and both GSS-API bits (4 | 32 | 64), while the server lists more.
  // The mask is 238 = 2 + 128 + 4 + 8 + 32 + 64.
  const int all = 4 | 32 | 64;
  for (const auto& c : cases) {
    TSession t(all);
    t.C.SetSSHAuthOrder(c.Order);
    t.StartWith("gssapi-keyex,gssapi-with-mic,publickey,hostbased,password");
    EXPECT_EQ(t.Events, c.Start) << c.Name;
    // Once password fails, nothing runnable is left, so both orders end with error 114 and no
    // authentication.
    t.SendAndPump(TSession::Failure("gssapi-keyex,gssapi-with-mic,publickey,hostbased,password", false));
    EXPECT_EQ(t.Events.back(), "error 114") << c.Name;
    EXPECT_FALSE(t.C.Authenticated());
    // The requests were "none" and one password request.
    int requests = 0;
    // Exactly two requests are counted: the "none" probe and the single password request. The
    // GSS-API methods and the key methods put nothing on the wire.
    for (const auto& p : t.Sent())
      if (p[0] == SSH_MSG_USERAUTH_REQUEST) ++requests;
    EXPECT_EQ(requests, 2) << c.Name;
  }
}

TEST(AuthOrder, OnlyMethodsTheClientAllows) {
  TSession t(SSH_AUTH_PASSWORD);
  // Keyboard-interactive is listed but not allowed, so it is skipped. The mask still reports both
  // listed methods (4 + 16).
  t.StartWith("keyboard-interactive,password");
  EXPECT_EQ(t.Events, (Events{"start 20", "attempt 4"}));
  TSession u(SSH_AUTH_KEYBOARD);
  // Here the one listed method is not allowed, so there is no attempt at all, only error 114.
  u.StartWith("password");
  EXPECT_EQ(u.Events, (Events{"start 4", "error 114"}));
}

// ---- Keyboard-interactive ----

TEST(AuthKeyboard, ResponsesFollowTheAnnouncedCount) {
  using Prompts = std::vector<TSession::TPrompt>;
  struct Case {
    const char* Name;
    Prompts Request;
    // The rows cover several answer sources. With no handler, a single prompt gets the password
    // and two prompts get empty answers. A handler's short answers are padded with empty strings,
    // and extra answers are cut to the announced count. An empty handler answer to one prompt
    // falls back to the password.
    std::vector<std::string> HandlerFills;  // "-" : no handler
    std::vector<std::string> Expected;
  } cases[] = {
      {"one prompt, no handler: the password", {{"Password: ", false}}, {"-"}, {"secret"}},
      {"two prompts, no handler: empty answers", {{"A: ", false}, {"B: ", true}}, {"-"}, {"", ""}},
      {"no prompt: count 0", {}, {"-"}, {}},
      {"a handler that fills one of three", {{"A", true}, {"B", false}, {"C", false}}, {"x"}, {"x", "", ""}},
      {"a handler that leaves one prompt empty: the password", {{"Code: ", true}}, {}, {"secret"}},
      {"a handler that answers more than asked", {{"A", false}}, {"a", "b"}, {"a"}},
  };
  for (const auto& c : cases) {
    TSession t(SSH_AUTH_KEYBOARD);
    std::vector<std::string> seenPrompts;
    std::vector<bool> seenEcho;
    // A handler is installed only when the row is not marked "-". It captures the row by
    // reference, so each iteration installs its own answers.
    if (c.HandlerFills != std::vector<std::string>{"-"}) {
      t.C.OnAuthenticationKeyboard = [&](TKvSSHClass*, const std::vector<std::string>& Prompts,
                                         const std::vector<bool>& Echo, std::vector<std::string>& Responses) {
        seenPrompts = Prompts;
        seenEcho = Echo;
        Responses = c.HandlerFills;
      };
    }
    t.StartWith("keyboard-interactive");
    // The request's name and instruction are stored on the client and checked below whatever the
    // row.
    t.SendAndPump(TSession::InfoRequest(c.Request, "PAM", "Type it"));
    std::vector<ByteArray> expected;
    for (const auto& e : c.Expected) expected.push_back(Bytes(e));
    EXPECT_EQ(ReadInfoResponse(t.Last()), expected) << c.Name;
    EXPECT_EQ(t.C.KeyboardName(), "PAM");
    EXPECT_EQ(t.C.KeyboardInstruction(), "Type it");
    // When a handler ran, it received every prompt text and echo flag in wire order.
    if (t.C.OnAuthenticationKeyboard) {
      ASSERT_EQ(seenPrompts.size(), c.Request.size()) << c.Name;
      for (size_t i = 0; i < c.Request.size(); ++i) {
        EXPECT_EQ(seenPrompts[i], c.Request[i].Text);
        EXPECT_EQ(seenEcho[i], c.Request[i].Echo);
      }
    }
    EXPECT_TRUE(t.S.Errors.empty()) << c.Name;
  }
}

TEST(AuthKeyboard, SeveralRoundsThenSuccess) {
  TSession t(SSH_AUTH_KEYBOARD);
  int rounds = 0;
  // The handler answers each prompt by prefixing it, so the response order can be checked against
  // the prompt order.
  t.C.OnAuthenticationKeyboard = [&](TKvSSHClass*, const std::vector<std::string>& Prompts, const std::vector<bool>&,
                                     std::vector<std::string>& Responses) {
    ++rounds;
    for (const auto& p : Prompts) Responses.push_back("answer to " + p);
  };
  t.StartWith("keyboard-interactive");
  t.SendAndPump(TSession::InfoRequest({{"one", false}, {"two", true}}));
  EXPECT_EQ(ReadInfoResponse(t.Last()), (std::vector<ByteArray>{Bytes("answer to one"), Bytes("answer to two")}));
  // An info request with no prompts still gets a response with zero answers, and it still invokes
  // the handler, which is why rounds reaches 2.
  t.SendAndPump(TSession::InfoRequest({}));
  EXPECT_EQ(ReadInfoResponse(t.Last()), std::vector<ByteArray>{});
  t.SendAndPump(TSession::Success());
  EXPECT_EQ(rounds, 2);
  EXPECT_TRUE(t.C.Authenticated());
}

// A server that asks again and again: a few rounds are answered, then the
// method fails and the next one runs; the password goes only to a round of
// one prompt with no handler answer.
TEST(AuthKeyboard, RoundsAreBounded) {
  // Both methods are allowed, so once the keyboard rounds are cut off, password follows.
  TSession t(SSH_AUTH_KEYBOARD | SSH_AUTH_PASSWORD);
  t.StartWith("keyboard-interactive,password");
  size_t before = t.SentCount();
  // Each round waits for the answer to the last one, as a server does.
  for (int i = 0; i < 1000 && (i == 0 || t.Last()[0] != SSH_MSG_USERAUTH_REQUEST); ++i)
    t.SendAndPump(TSession::InfoRequest({{i % 2 ? "A: " : "Password: ", false}}));
  auto sent = t.Sent();
  // Only packets sent after the keyboard request are kept for counting.
  sent.erase(sent.begin(), sent.begin() + ptrdiff_t(before));
  size_t responses = 0;
  for (const auto& p : sent) responses += p[0] == SSH_MSG_USERAUTH_INFO_RESPONSE;
  // The number of answered rounds must lie between 4 and 16, whatever the exact bound.
  EXPECT_LE(responses, 16u);
  EXPECT_GE(responses, 4u) << "a real conversation takes a few rounds";
  ASSERT_FALSE(sent.empty());
  // The round past the bound is not answered: the password request went out
  // once, after the last response.
  size_t requests = 0;
  for (const auto& p : sent) requests += p[0] == SSH_MSG_USERAUTH_REQUEST;
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(ReadPassword(sent.back()).Password, Bytes("secret"));
  // The cut-off is reported as a keyboard failure followed by a password attempt, not as an error.
  EXPECT_EQ(t.Events, (Events{"start 20", "attempt 16", "failed 16", "attempt 4"}));
  EXPECT_TRUE(t.S.Errors.empty());
}

// ---- Malformed messages ----

TEST(AuthMalformed, CountsAndFieldsThatDoNotFitAreInvalidPackets) {
  // Builds an info request with empty name, instruction and language, the given count, and
  // PromptsPresent prompts. A count above the prompts present runs past the payload.
  auto infoWithCount = [](uint32_t Count, int PromptsPresent) {
    TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_REQUEST);
    w.String("").String("").String("").UInt32(Count);
    for (int i = 0; i < PromptsPresent; ++i) w.String("p").Boolean(false);
    return w.Take();
  };
  ByteArray truncatedFailure = TSession::Failure("password", false);
  // Removing the last byte drops the partial-success boolean.
  truncatedFailure.pop_back();  // no partial-success byte
  ByteArray overlongName;
  {
    TKvSSHWriter w(SSH_MSG_USERAUTH_FAILURE);
    // The name-list claims 1000 bytes, but only the 8 bytes of "password" follow.
    w.UInt32(1000).Raw(Bytes("password"));
    overlongName = w.Take();
  }
  ByteArray debugTooLong;
  {
    TKvSSHWriter w(SSH_MSG_DEBUG);
    // The always-display flag comes first, then a text whose length field claims 500 bytes while
    // only five follow.
    w.Boolean(true).UInt32(500).Raw(Bytes("short"));
    debugTooLong = w.Take();
  }
  ByteArray shortBanner;
  {
    TKvSSHWriter w(SSH_MSG_USERAUTH_BANNER);
    // The banner text claims 40 bytes, but only the seven of "Welcome" follow.
    w.UInt32(40).Raw(Bytes("Welcome"));
    shortBanner = w.Take();
  }
  struct Case {
    const char* Name;
    ByteArray Message;
    bool AfterKeyboardRequest;
  } cases[] = {
      {"prompt count 2^32-1", infoWithCount(0xFFFFFFFFu, 1), true},
      {"prompt count larger than the prompts present", infoWithCount(3, 2), true},
      {"prompt without its echo flag", [] {
         TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_REQUEST);
         // The single prompt is written without its echo boolean.
         w.String("").String("").String("").UInt32(1).String("Password: ");
         return w.Take();
       }(), true},
      {"failure without partial-success flag", truncatedFailure, false},
      {"failure name-list past the payload", overlongName, false},
      {"debug text past the payload", debugTooLong, false},
      {"banner text past the payload", shortBanner, false},
  };
  for (const auto& c : cases) {
    TSession t(SSH_AUTH_KEYBOARD);
    t.Accept();
    // In a keyboard-only session, a failure after "none" makes the driver send its keyboard
    // request, so an info request is then expected. The other rows arrive while only "none" is
    // outstanding.
    if (c.AfterKeyboardRequest) t.SendAndPump(TSession::Failure("keyboard-interactive", false));
    size_t sent = t.SentCount();
    t.SendAndPump(c.Message);
    // Every malformed message raises exactly one invalid-packet error, a single DISCONNECT with
    // the text "Invalid packet", and one close.
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET}) << c.Name;
    auto all = t.Sent();
    ASSERT_EQ(all.size(), sent + 1) << c.Name;  // only the DISCONNECT
    EXPECT_EQ(ReadDisconnect(all.back()).second, "Invalid packet") << c.Name;
    EXPECT_EQ(t.S.Closed, 1) << c.Name;
  }
}

TEST(AuthMalformed, SuccessWithoutAnOutstandingRequestIsAProtocolError) {
  TSession t;
  // The success arrives before any service accept, so no request is outstanding, and the client
  // neither authenticates nor becomes active.
  t.SendAndPump(TSession::Success());
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
  EXPECT_FALSE(t.C.Authenticated());
  EXPECT_FALSE(t.C.Active());
}

// ---- Password change ----

TEST(AuthPasswordChange, WithoutHandlerTheChangeIsCancelledNeverSentEmpty) {
  TSession t;
  t.StartWith("password,keyboard-interactive");
  // One failure drops keyboard-interactive and leaves password as the current attempt, which the
  // change request then answers.
  t.SendAndPump(TSession::Failure("password,keyboard-interactive", false));  // keyboard dropped
  ASSERT_EQ(t.Events.back(), "attempt 4");
  // With no handler, the change request ends the password method. Nothing else is left, so the
  // session ends with 114.
  t.SendAndPump(TSession::ChangeRequest("Your password has expired"));
  EXPECT_EQ(t.Events.back(), "error 114");
  for (const auto& p : t.Sent()) {
    if (p[0] != SSH_MSG_USERAUTH_REQUEST) continue;
    TRequest q = ReadRequest(p);
    if (q.Method == "password") {
      // No password request that went out carries the change flag.
      EXPECT_FALSE(ReadPassword(p).Change);
    }
  }
}

TEST(AuthPasswordChange, HandlerAnswersCancelsOrLeavesItEmpty) {
  struct Case {
    const char* Name;
    bool Cancel;
    std::string NewPassword;
    bool ChangeSent;
  } cases[] = {
      {"new password given", false, "n3w", true},
      {"cancelled", true, "n3w", false},
      {"left empty", false, "", false},
  };
  for (const auto& c : cases) {
    TSession t;
    std::string prompt;
    t.C.OnPasswordChangeRequest = [&](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword, bool& Cancel) {
      prompt = Prompt;
      NewPassword = c.NewPassword;
      Cancel = c.Cancel;
    };
    // aoKbdIntLast puts password first, so the change request answers a password attempt.
    t.C.SetSSHAuthOrder(aoKbdIntLast);
    t.StartWith("password,keyboard-interactive");
    t.SendAndPump(TSession::ChangeRequest("Expired, choose another"));
    EXPECT_EQ(prompt, "Expired, choose another") << c.Name;
    if (c.ChangeSent) {
      TPasswordRequest p = ReadPassword(t.Last());
      EXPECT_TRUE(p.Change);
      EXPECT_EQ(p.Password, Bytes("secret"));
      EXPECT_EQ(p.NewPassword, Bytes("n3w"));
      // The stored password stays the old one even after the change request goes out.
      EXPECT_EQ(t.C.Password(), "secret");
      // The change request shows up as a second "attempt 4" event.
      EXPECT_EQ(t.Events, (Events{"start 20", "attempt 4", "attempt 4"})) << c.Name;
    } else {
      // Password is dropped; keyboard-interactive is next.
      EXPECT_EQ(t.Events, (Events{"start 20", "attempt 4", "attempt 16"})) << c.Name;
      EXPECT_EQ(t.C.RemainingAuthTypes() & SSH_AUTH_PASSWORD, 0);
    }
  }
}

TEST(AuthPasswordChange, UpFrontRequest) {
  {
    // No handler: nothing is asked, the ordinary choice follows.
    TSession t;
    // Asking for a change up front does nothing without a handler: the first password request is
    // an ordinary one.
    t.C.SetRequestPasswordChange(true);
    t.StartWith("password");
    EXPECT_FALSE(ReadPassword(t.Last()).Change);
  }
  {
    TSession t;
    t.C.SetRequestPasswordChange(true);
    std::vector<std::string> prompts;
    // The handler records each prompt it receives and always supplies "fresh" as the new password.
    t.C.OnPasswordChangeRequest = [&](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword, bool&) {
      prompts.push_back(Prompt);
      NewPassword = "fresh";
    };
    // Sent whatever the server lists: keyboard-interactive only here.
    t.StartWith("keyboard-interactive");
    TPasswordRequest p = ReadPassword(t.Last());
    EXPECT_TRUE(p.Change);
    EXPECT_EQ(p.NewPassword, Bytes("fresh"));
    // For the up-front request, the driver supplies its own prompt text to the handler.
    EXPECT_EQ(prompts, std::vector<std::string>{"New password needed"});
    // Offered once: the next choice is the ordinary one.
    t.SendAndPump(TSession::Failure("keyboard-interactive", false));
    // After the one up-front offer, keyboard-interactive is chosen normally, and the handler is
    // not called again.
    EXPECT_EQ(t.Events.back(), "attempt 16");
    EXPECT_EQ(prompts.size(), 1u);
  }
  {
    TSession t;
    t.C.SetRequestPasswordChange(true);
    // A handler that cancels also leaves the first request as an ordinary password request.
    t.C.OnPasswordChangeRequest = [&](TKvSSHClass*, const std::string&, std::string&, bool& Cancel) { Cancel = true; };
    t.StartWith("password");
    EXPECT_FALSE(ReadPassword(t.Last()).Change);
  }
}

// ---- Texts on the wire ----

TEST(AuthCharset, StationCharsetOrUTF8) {
  const std::string user = "jos\xC3\xA9";             // "josé"
  const std::string password = "m\xC3\xB6t\xE2\x82\xAC";  // "röt€" -like: o-umlaut and the euro sign
  struct Case {
    bool UseUTF8;
    ByteArray User, Password;
  } cases[] = {
      {false, {'j', 'o', 's', 0xE9}, {'m', 0xF6, 't', 0x80}},
      {true, Bytes(user), Bytes(password)},
  };
  for (const auto& c : cases) {
    // Mask 20 with this password. Keyboard-interactive goes first, so the same password is encoded
    // once in the info response and again in the password request.
    TSession t(20, password);
    t.C.SetUseUTF8(c.UseUTF8);
    t.C.SetUserName(user);
    t.StartWith("keyboard-interactive,password");
    EXPECT_EQ(ReadRequest(t.Last()).User, c.User);
    t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
    EXPECT_EQ(ReadInfoResponse(t.Last()), std::vector<ByteArray>{c.Password});
    t.SendAndPump(TSession::Failure("keyboard-interactive,password", false));
    TPasswordRequest p = ReadPassword(t.Last());
    EXPECT_EQ(p.Password, c.Password) << c.UseUTF8;
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

TEST(AuthCharset, PromptsAndBannersComeInTheSameCharset) {
  struct Case {
    bool UseUTF8;
    // Wire holds the prompt and banner bytes as the server sends them. In station-charset mode, E9
    // decodes to é (C3 A9 in the prompt string), while the banner keeps the raw byte.
    ByteArray Wire;
    std::string Prompt;
    ByteArray Banner;
  } cases[] = {
      // Station charset: prompt decoded, banner bytes passed as they came.
      {false, {'M', 'o', 't', ' ', 'd', 'e', ' ', 'p', 'a', 's', 's', 'e', ' ', 0xE9}, "Mot de passe \xC3\xA9",
       {'M', 'o', 't', ' ', 'd', 'e', ' ', 'p', 'a', 's', 's', 'e', ' ', 0xE9}},
      {true, Bytes("Mot de passe \xC3\xA9"), "Mot de passe \xC3\xA9", Bytes("Mot de passe \xC3\xA9")},
  };
  for (const auto& c : cases) {
    TSession t(SSH_AUTH_KEYBOARD);
    t.C.SetUseUTF8(c.UseUTF8);
    std::vector<std::string> prompts;
    ByteArray banner, language;
    t.C.OnAuthenticationKeyboard = [&](TKvSSHClass*, const std::vector<std::string>& Prompts, const std::vector<bool>&,
                                       std::vector<std::string>&) { prompts = Prompts; };
    t.C.OnBanner = [&](TKvSSHClass*, const ByteArray& Text, const ByteArray& Language) {
      banner = Text;
      language = Language;
    };
    // The banner arrives before any failure, right after the service accept, and is handed over
    // together with its language tag.
    t.Accept();
    TKvSSHWriter b(SSH_MSG_USERAUTH_BANNER);
    b.String(c.Wire).String("fr");
    t.SendAndPump(b.Take());
    EXPECT_EQ(banner, c.Banner);
    EXPECT_EQ(language, Bytes("fr"));
    // This failure makes the driver send its keyboard request, so the hand-built info request
    // below is expected.
    t.SendAndPump(TSession::Failure("keyboard-interactive", false));
    TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_REQUEST);
    // The request is built by hand so that the prompt carries the raw wire bytes of the row.
    w.String("").String("").String("").UInt32(1).String(c.Wire).Boolean(false);
    t.SendAndPump(w.Take());
    EXPECT_EQ(prompts, std::vector<std::string>{c.Prompt}) << c.UseUTF8;
  }
}

// A password the wire charset cannot hold is never sent altered: the
// connection ends with error 200, and no text carries the password.
TEST(AuthCharset, UnrepresentablePasswordIsAnInternalErrorAndNeverSent) {
  const std::string password = "pa\xD0\xB6ss";  // Cyrillic zhe: not in Windows-1252
  for (bool keyboard : {true, false}) {
    // In keyboard mode the password would go out in an info response. In password mode it would go
    // out in the password request.
    TSession t(keyboard ? SSH_AUTH_KEYBOARD : SSH_AUTH_PASSWORD, password);
    t.C.SetUseUTF8(false);
    t.StartWith("keyboard-interactive,password");
    if (keyboard) t.SendAndPump(TSession::InfoRequest({{"Password: ", false}}));
    // Exactly one internal error is raised, and the last packet is a DISCONNECT with the text
    // "Internal error".
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INTERNAL_ERROR}) << keyboard;
    auto all = t.Sent();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(ReadDisconnect(all.back()).second, "Internal error");
    for (const auto& p : all) {
      EXPECT_NE(p[0], SSH_MSG_USERAUTH_INFO_RESPONSE);
      // "pa" begins the password in any station-charset form, so no packet may contain it.
      EXPECT_FALSE(Contains(p, "pa")) << "message " << int(p[0]);
      if (p[0] == SSH_MSG_USERAUTH_REQUEST) {
        EXPECT_NE(ReadRequest(p).Method, "password");
      }
    }
    // The password request was never reported as an attempt.
    for (const auto& e : t.Events) EXPECT_NE(e, "attempt 4");
  }
}

// ---- Banner, debug and disconnect ----

TEST(AuthTransportMessages, BannerAnyTimeDebugAsRawBytesDisconnectMapped) {
  TSession t;
  std::vector<ByteArray> banners;
  ByteArray debug;
  // Every banner is appended, whenever it arrives.
  t.C.OnBanner = [&](TKvSSHClass*, const ByteArray& Text, const ByteArray&) { banners.push_back(Text); };
  t.C.OnDebugData = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) { debug.assign(Buffer, Buffer + Size); };
  t.Accept();
  TKvSSHWriter b(SSH_MSG_USERAUTH_BANNER);
  b.String("Authorised use only\r\n").String("");
  t.SendAndPump(b.Take());
  // Password alone is listed, so it becomes the current method. The second banner comes in while
  // that request is outstanding.
  t.SendAndPump(TSession::Failure("password", false));
  TKvSSHWriter b2(SSH_MSG_USERAUTH_BANNER);
  b2.String("second").String("");
  t.SendAndPump(b2.Take());
  EXPECT_EQ(banners, (std::vector<ByteArray>{Bytes("Authorised use only\r\n"), Bytes("second")}));
  EXPECT_EQ(t.C.CurrentAuthType(), SSH_AUTH_PASSWORD);  // the banner changed nothing

  TKvSSHWriter d(SSH_MSG_DEBUG);
  // The debug text holds 0xFF and a NUL, and the handler receives exactly these three bytes with
  // the length given.
  d.Boolean(false).String(ByteArray{'d', 0xFF, 0}).String("");
  t.SendAndPump(d.Take());
  EXPECT_EQ(debug, (ByteArray{'d', 0xFF, 0}));

  size_t sent = t.SentCount();
  TKvSSHWriter x(SSH_MSG_DISCONNECT);
  // A server DISCONNECT with the no-more-methods reason maps to error 114, and its text is stored.
  // The client sends nothing back and closes once.
  x.UInt32(SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE).String("Too many authentication failures").String("");
  t.SendAndPump(x.Take());
  EXPECT_EQ(t.S.Errors, std::vector<int>{114});
  EXPECT_EQ(t.C.ServerDisconnectText(), "Too many authentication failures");
  EXPECT_EQ(t.SentCount(), sent);  // no DISCONNECT back
  EXPECT_EQ(t.S.Closed, 1);
}

}  // namespace
