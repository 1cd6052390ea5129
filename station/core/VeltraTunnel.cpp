/*
 * Drives an SSH local port forwarding for the station. It fixes design settings, logs the
 * component's events to the view, and connects with the chosen slot's credentials. Once the tunnel
 * is open, it writes the connection file with the sealed password and opens it, on the worker when
 * one is given. LoadHostKeys must run before connecting, because Open refuses when no trusted key
 * is loaded. FEnded silences event handlers while the object is being destroyed.
 */
#include "station/core/VeltraTunnel.h"

#include "platform/crypto/KvBase64.h"
#include "platform/os/KvWin1252.h"
#include "ssh_client/KvSSHErrors.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraPwseal.h"
#include "station/core/VeltraText.h"

namespace {

// Shown or logged where the component's failures are.
const char* const kProtocolError = "SSH protocol erreur ";
const char* const kConnectionError = "SSH connection erreur ";

// How long a download of the helper may stand still.
constexpr int kDownloadTimeoutMs = 5000;

// Drops C0 and C1 controls, DEL, the line and paragraph separators, and the bidirectional
// embedding, override and isolate marks, so that text from the server can neither break nor
// reorder a log line.
bool Hidden(char32_t C) {
  return C < 0x20 || (C >= 0x7F && C <= 0x9F) || C == 0x2028 || C == 0x2029 || (C >= 0x202A && C <= 0x202E) ||
         (C >= 0x2066 && C <= 0x2069);
}

// What the codes a user meets most mean, logged after the code itself.
std::string ErrorMeaning(int Code, const TKvSSHLocalPortForwarding& F) {
  // The address and port come from the component, which holds the values Open set.
  const std::string Server = F.Address() + ":" + std::to_string(F.Port());
  switch (Code) {
    case SSH_ERROR_TCP_CONNECTION_FAILED:
      return "Le serveur SSH " + Server + " est injoignable (connexion TCP refusée ou sans réponse)";
    case SSH_ERROR_LOGIN_TIMEOUT:
      return "Le serveur SSH " + Server + " n'a pas terminé la connexion dans le délai de " +
             std::to_string(F.LoginDeadline() / 1000) + " s";
    case SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE:
      return "Le serveur SSH a refusé le code utilisateur ou le mot de passe";
    case SSH_ERROR_HOST_KEY_NOT_VERIFIABLE:
      return "La clé du serveur SSH n'est pas une clé de confiance de " + std::string(VeltraHostKeyFileName);
    case SSH_ERROR_KEY_EXCHANGE_FAILED:
      return "Aucun échange de clés commun avec le serveur SSH";
  }
  // Other codes get no explanation; only the code itself is logged.
  return std::string();
}

std::string Fingerprint(const TKvSSHKey& Key) {
  std::string B = KvBase64Encode(Key.PublicKeyDigestSHA256());
  while (!B.empty() && B.back() == '=') B.pop_back();
  return "SHA256:" + B;
}

}  // namespace

int VeltraPortOr(const std::string& Text, int Default) {
  const std::optional<long> N = VeltraParseInt(Text);
  // Unparsable or out-of-range text gives Default: "0", "70000" or "22a" give Default, and " 2222
  // " gives 2222.
  return N && *N >= 1 && *N <= 65535 ? static_cast<int>(*N) : Default;
}

TVeltra_TunnelEndpoints VeltraTunnelEndpoints(const TVeltra_ConfigValues& V) {
  TVeltra_TunnelEndpoints E;
  // Trimmed only; an empty address is passed on as it is.
  E.Address = VeltraTrim(V.UrlServer.Text);
  E.Port = VeltraPortOr(V.UrlPort, VeltraDefaultSshPort);
  E.LocalPort = VeltraPortOr(V.LocalPort, VeltraDefaultLocalPort);
  E.DestHost = VeltraTrim(V.DestIp);
  E.DestPort = VeltraPortOr(V.DestPort, VeltraDefaultDestPort);
  return E;
}

std::string VeltraConnectionStateText(int State) {
  switch (State) {
    case SSH_FWD_STATE_OPENING:
      return "Ouverture";
    case SSH_FWD_STATE_OPEN:
      return "Ouvert";
    case SSH_FWD_STATE_CLOSING:
      return "Fermeture";
    case SSH_FWD_STATE_CLOSED:
      return "Ferm\xC3\xA9";
  }
  // Unknown states show as empty text.
  return std::string();
}

std::vector<std::string> TVeltra_ConnectionRow::Columns() const {
  // The column order is what the view's connection rows receive.
  return {Host,
          std::to_string(ReceivedFromSocket),
          std::to_string(SentToSocket),
          std::to_string(ReceivedFromChannel),
          std::to_string(SentToChannel),
          SocketState,
          ChannelState};
}

TVeltra_ConnectionRow VeltraConnectionRow(const TKvSSHForwardedConnection& Conn) {
  TVeltra_ConnectionRow R;
  // A connection without a socket shows "N/A" as its host.
  R.Host = Conn.Socket() ? Conn.Socket()->Address() : "N/A";
  R.ReceivedFromSocket = Conn.ReceivedFromSocket();
  R.SentToSocket = Conn.SentToSocket();
  R.ReceivedFromChannel = Conn.ReceivedFromChannel();
  R.SentToChannel = Conn.SentToChannel();
  R.SocketState = VeltraConnectionStateText(Conn.SocketState());
  R.ChannelState = VeltraConnectionStateText(Conn.ChannelState());
  return R;
}

std::string VeltraShownServerText(const std::string& Raw) {
  std::u32string Out;
  // The server's software name is shown with hidden characters dropped and vertical bars turned
  // into U+00A6.
  for (char32_t C : KvUtf8ToCodePoints(Raw)) {
    if (Hidden(C)) continue;
    Out += C == U'|' ? char32_t(0xA6) : C;
  }
  return KvCodePointsToUtf8(Out);
}

// ---------------------------------------------------------------------------

TVeltra_Tunnel::TVeltra_Tunnel(TVeltra_TunnelServices Services)
    : FServices(std::move(Services)),
      FForwarding(std::make_unique<TKvSSHLocalPortForwarding>()),
      FPwsealTimeoutMs(VeltraPwsealTimeoutMs) {
  // The dispatcher is set before the design values and the event bindings.
  FForwarding->SetDispatcher(FServices.Dispatcher);
  // Addresses and ports are zero here; Open sets them from the settings before each connection.
  SetDesignValues();
  BindEvents();
}

TVeltra_Tunnel::~TVeltra_Tunnel() {
  // Set first so that events raised by the Close below log nothing and touch no view.
  FEnded = true;
  FForwarding->Close();
  FForwarding.reset();
  // The password is overwritten before its memory is released.
  FCurrentPassword.assign(FCurrentPassword.size(), '\0');
}

void TVeltra_Tunnel::SetDesignValues() {
  TKvSSHLocalPortForwarding& F = *FForwarding;
  F.SetVersions({kvSSH2});
  // Public-key authentication is listed here, but Open removes it before each connection.
  F.SetAuthenticationTypes(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
  F.SetSoftwareName("Kovra.SSHKit.7");
  F.SetPort(0);
  F.SetSocketTimeout(10000);
  F.SetSessionTimeout(0);
  F.SetKeepAlivePeriod(0);
  F.SetGlobalKeepAlivePeriod(0);
  F.SetInactivityPeriod(0);
  F.SetCompressionLevel(0);
  F.SetForceCompression(false);
  F.SetAutoAdjustCiphers(false);
  F.SetAutoAdjustPriority(true);
  F.SetSynchronizeGUI(true);
  F.SetCloseIfNoActiveTunnels(true);
  F.SetUseUTF8(false);
  F.SetRequestPasswordChange(false);
  // A single authentication attempt.
  F.SetAuthAttempts(1);
  F.SetSSHAuthOrder(aoDefault);
  F.SetCertAuthMode(camAuto);
  F.SetDefaultWindowSize(2048000);
  F.SetMinWindowSize(2048);
  F.SetMaxSSHPacketSize(262144);
  F.SetSocketReadBufSize(524288);
  F.SetSocketWriteBufSize(524288);
  F.SetMaxCacheSize(1048576);
  F.SetFlushCachedDataOnClose(true);
  F.SetIncomingSpeedLimit(0);
  F.SetOutgoingSpeedLimit(0);
  F.SetEstablishShellChannel(false);
  F.SetObfuscateHandshake(false);
  F.SetPriority(sfpNormal);
  F.SetGSSDelegateCredentials(false);
  F.SetUseDynamicForwarding(false);
  F.SetReportRealClientLocationToServer(false);
  F.SetUseSocks(false);
  F.SetSocksPort(0);
  F.SetSocksVersion(kvSocks4);
  F.SetUseWebTunneling(false);
  F.SetWebTunnelPort(0);
  F.SetForwardedPort(0);
  F.SetDestPort(0);
}

void TVeltra_Tunnel::BindEvents() {
  TKvSSHLocalPortForwarding& F = *FForwarding;
  F.OnAuthenticationFailed = [this](TKvSSHCustomForwarding*, int Type) {
    if (FEnded) return;
    Log("Authentification type " + std::to_string(Type) + " manqu\xC3\xA9" "e", true);
  };
  F.OnAuthenticationSuccess = [this](TKvSSHCustomForwarding*) {
    if (FEnded) return;
    Log("Authentication accept\xC3\xA9");
  };
  F.OnKeyValidate = [this](TKvSSHCustomForwarding*, const TKvSSHKey& Key, bool& Validate) {
    // The result is set before the FEnded check, so a key is accepted only when FKeyStorage trusts
    // it, even during shutdown.
    Validate = VeltraHostKeyTrusted(FKeyStorage, Key);
    if (FEnded) return;
    Log("Cl\xC3\xA9 serveur re\xC3\xA7u");
    if (!Validate)
      Log("Cl\xC3\xA9 serveur refus\xC3\xA9" "e: " + Key.KeyTypeName() + " " + Fingerprint(Key) + " n'est pas dans " +
              FHostKeyFile.Name,
          true);
  };
  F.OnError = [this](TKvSSHCustomForwarding*, int Code) {
    if (FEnded) return;
    const std::string Text = kProtocolError + std::to_string(Code);
    Log(Text, true);
    // The error line shows the code; opening a channel or the forwarding clears it.
    FServices.View.SetErrorLine(Text);
    if (const std::string Meaning = ErrorMeaning(Code, *FForwarding); !Meaning.empty()) Log(Meaning, true);
    // A local port that cannot be bound marks the session, and connecterClick then drops it on the
    // next press.
    if (Code == SSH_ERROR_TCP_BIND_FAILED) {
      FListenFailed = true;
      Log("Le port local " + std::to_string(FForwarding->ForwardedPort()) +
              " est d\xC3\xA9j\xC3\xA0 pris: le tunnel n'est pas ouvert",
          true);
    }
  };
  F.OnConnectionError = [this](TKvSSHForwardingSession*, TKvSSHForwardedConnection*, int Code) {
    if (FEnded) return;
    const std::string Text = kConnectionError + std::to_string(Code);
    Log(Text, true);
    FServices.View.SetErrorLine(Text);
  };
  F.OnConnectionOpen = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* Conn) {
    if (FEnded) return;
    Log("Nouveau canal s\xC3\xA9" "curis\xC3\xA9 ouvert");
    Log(VeltraShownServerText(FForwarding->ServerSoftwareName()));
    FServices.View.SetErrorLine(std::string());
    // Counts open channels; OnConnectionClose never lets the count go below zero.
    ++FConnections;
    FServices.View.AddConnection(Conn, VeltraConnectionRow(*Conn));
  };
  F.OnConnectionChange = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* Conn) {
    if (FEnded) return;
    FServices.View.RefreshConnection(Conn, VeltraConnectionRow(*Conn));
  };
  F.OnConnectionClose = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* Conn) {
    if (FConnections > 0) --FConnections;
    if (FEnded) return;
    Log("Canal s\xC3\xA9" "curis\xC3\xA9 ferm\xC3\xA9");
    FServices.View.RemoveConnection(Conn);
  };
  F.OnOpen = [this](TKvSSHCustomForwarding*) {
    if (FEnded) return;
    // Set before ForwardingOpen, so anything it triggers sees the tunnel as open.
    FTunnelOpen = true;
    ForwardingOpen();
  };
  F.OnClose = [this](TKvSSHCustomForwarding*) {
    // State is reset before the FEnded check, so it is also reset during destruction.
    FTunnelOpen = false;
    FConnections = 0;
    FListenFailed = false;
    if (FEnded) return;
    Log("Connection SSH ferm\xC3\xA9" "e");
    // Icon 1 stays until ForwardingOpen sets icon 0 again.
    FServices.View.SetTrayIcon(1);
  };
}

void TVeltra_Tunnel::Log(const std::string& Text, bool IsError) {
  // Without an AddLog service, messages are dropped.
  if (FServices.AddLog) FServices.AddLog(Text, IsError);
}

void TVeltra_Tunnel::LoadHostKeys() {
  FHostKeyFile =
      VeltraLoadHostKeyFile(FServices.Folder.FileSystem(), FServices.Folder.Path(VeltraHostKeyFileName), FKeyStorage);
  for (const std::string& Line : FHostKeyFile.Skipped) Log(Line, true);
}

void TVeltra_Tunnel::connecterClick(int Slot) {
  const TVeltra_Slots& Slots = FServices.Settings.Slots();
  // An unusable slot stops here and keeps the earlier user and password untouched.
  if (Slot < 1 || Slot > kVeltraSlotCount || !VeltraIsSlotSet(Slots[Slot - 1])) {
    // Nothing of an earlier account is used in its place.
    FServices.View.SetStatusLine("Veuillez choisir un compte");
    return;
  }
  const std::string User = VeltraTrim(Slots[Slot - 1].o);
  // The user code names the connection file.
  if (const std::string Why = VeltraCheckUserCode(User); !Why.empty()) {
    Log(Why, true);
    return;
  }
  FCurrentUser = User;
  // The password is trimmed as well.
  FCurrentPassword = VeltraTrim(Slots[Slot - 1].p);
  // Active but not open, with a failed bind: the session is closed, so the branch below opens a
  // fresh one.
  if (FForwarding->Active() && !FTunnelOpen && FListenFailed) {
    // A session whose local port could not listen is of no use: it goes,
    // and a new one is tried.
    FForwarding->Close();
  }
  if (!FForwarding->Active()) {
    Open();
  } else if (!FTunnelOpen) {
    // Its opening will write and open the file.
    Log("Connection SSH en cours...");
  } else {
    // Already open: only the connection file is made again, with the new account, over the
    // existing session.
    ForwardingOpen();
  }
}

void TVeltra_Tunnel::Open() {
  try {
    // Without a usable trusted key, no connection is tried.
    const std::string NoKey = VeltraHostKeyConnectError(FHostKeyFile, FKeyStorage);
    if (!NoKey.empty()) {
      Log(NoKey, true);
      return;
    }
    const TVeltra_TunnelEndpoints E = VeltraTunnelEndpoints(FServices.Settings.Values());
    TKvSSHLocalPortForwarding& F = *FForwarding;
    F.SetAddress(E.Address);
    F.SetPort(E.Port);
    F.SetForwardedPort(E.LocalPort);
    F.SetForwardedHost(VeltraTunnelListenHost);
    F.SetDestHost(E.DestHost);
    F.SetDestPort(E.DestPort);
    F.SetUsername(FCurrentUser);
    F.SetPassword(FCurrentPassword);
    // Public-key authentication is removed on each open, leaving password and
    // keyboard-interactive.
    F.SetAuthenticationTypes(F.AuthenticationTypes() & ~SSH_AUTH_PUBLICKEY);
    AskForTrustedKeyKinds();
    // Cleared before Open, so only a bind failure of this attempt counts.
    FListenFailed = false;
    F.Open();
    // Until the session opens or ends, the status line says it is under way
    // (an open that raised, or whose session ended already, started nothing).
    if (F.Active() && !FTunnelOpen)
      Log("Connection SSH en cours vers " + E.Address + ":" + std::to_string(E.Port) + "...");
  } catch (const std::exception& X) {
    // Anything Open raises is logged; no exception leaves this method.
    Log(std::string("Connection SSH impossible: ") + X.what(), true);
  }
}

void TVeltra_Tunnel::AskForTrustedKeyKinds() {
  // A server with keys of several kinds proves itself with the kind the
  // client asks for first: only kinds that a trusted key has are asked for.
  for (int I = 0; I < SSH_HOSTKEY_COUNT; ++I) {
    // A kind is enabled only if some trusted key has that type name; for example, when every
    // trusted key has one type name, only that entry of SSHHostKeys is enabled.
    bool Held = false;
    for (int K = 0; K < FKeyStorage.Count() && !Held; ++K)
      Held = FKeyStorage.Keys(K)->KeyTypeName() == SSHHostKeys[I].Name;
    FForwarding->SetPublicKeyAlgorithms(I, Held);
  }
}

// What the making of one connection file needs, copied on the
// user-interface thread; the password is wiped with it.
struct TVeltra_RdpRequest {
  // Folder and Shell point into the tunnel's services, which must still exist when a worker job
  // uses them.
  const TKvProgramFolder* Folder = nullptr;
  TKvShell* Shell = nullptr;
  TVeltra_ProgramVerifier Verifier;
  int PwsealTimeoutMs = VeltraPwsealTimeoutMs;
  std::string User, Password, UpdateHost;
  int Port = 0;
  std::function<void(TKvHTTPSClient&)> PrepareDownload;
  // The password is wiped when the last shared owner, the job or ForwardingOpen, releases the
  // request.
  ~TVeltra_RdpRequest() { Password.assign(Password.size(), '\0'); }
};

namespace {

using TLogFn = std::function<void(const std::string& Text, bool IsError)>;

// The password helper from the update host, saved only once it passes the check.
void DownloadPwseal(const TVeltra_RdpRequest& R, const std::string& LocalPath, const TLogFn& Log,
                    const std::atomic<bool>* Cancel) {
  // A fresh client for each download, with its timeout and the job's cancel flag; PrepareDownload
  // may adjust it further.
  TKvHTTPSClient Client;
  Client.SetSocketTimeout(kDownloadTimeoutMs);
  Client.SetCancelFlag(Cancel);
  if (R.PrepareDownload) R.PrepareDownload(Client);
  try {
    TVeltra_DownloadOptions O;
    O.Verifier = &R.Verifier;
    VeltraDownloadProviderFile(Client, R.UpdateHost, VeltraProviderFiles::Pwseal, LocalPath, O);
  } catch (const std::exception& X) {
    // Logged without the error flag, then rethrown so the sealing step sees the failure.
    Log(std::string(VeltraProviderFiles::Pwseal) + ": " + X.what(), false);
    throw;
  }
}

TVeltra_RdpFile MakeRdp(const TVeltra_RdpRequest& R, const TLogFn& Log, const std::atomic<bool>* Cancel) {
  const TVeltra_PwsealSource Source{
      *R.Folder, R.Verifier, [&](const std::string& Local) { DownloadPwseal(R, Local, Log, Cancel); },
      R.PwsealTimeoutMs};
  return VeltraMakeRdp(*R.Folder, R.User, R.Password, R.Port,
                       [&](const std::string& Password) { return VeltraSealPassword(Source, Password); });
}

// The template (there for the administrator to edit even when the file
// cannot be made: a failure to write it shows in the file's result), the
// file, and its opening with the desktop's handler.
void MakeAndOpenRdp(const TVeltra_RdpRequest& R, const TLogFn& Log, const std::atomic<bool>* Cancel) {
  try {
    // A failed template load is ignored here.
    VeltraLoadRdpTemplate(*R.Folder);
  } catch (const std::exception&) {
  }
  const TVeltra_RdpFile F = MakeRdp(R, Log, Cancel);
  // A failed file logs its own message, flagged as error only when the file says so.
  if (!F) {
    Log(F.Message, F.LogAsError);
  } else if (!R.Shell->OpenDocument(F.Path)) {
    Log("Impossible d'ouvrir " + F.Path, true);
  }
}

}  // namespace

// Copies everything the file needs, so a job never reads the tunnel or the settings.
std::shared_ptr<TVeltra_RdpRequest> TVeltra_Tunnel::RdpRequest() const {
  auto R = std::make_shared<TVeltra_RdpRequest>();
  R->Folder = &FServices.Folder;
  R->Shell = &FServices.Shell;
  R->Verifier = FVerifier;
  R->PwsealTimeoutMs = FPwsealTimeoutMs;
  R->User = FCurrentUser;
  R->Password = FCurrentPassword;
  // The update host's text is taken untrimmed.
  R->UpdateHost = FServices.Settings.Values().urlmaj.Text;
  // The local port that the component forwards.
  R->Port = FForwarding->ForwardedPort();
  R->PrepareDownload = OnPrepareDownload;
  return R;
}

void TVeltra_Tunnel::ForwardingOpen() {
  Log("Connection SSH \xC3\xA9tablie");
  FServices.View.SetErrorLine(std::string());
  if (FForwarding->Active()) {
    // The snapshot is taken here, before any worker runs.
    const std::shared_ptr<TVeltra_RdpRequest> R = RdpRequest();
    // The log service is copied so that the job captures neither this nor FServices.
    const TLogFn AddLog = FServices.AddLog;
    if (!FServices.Worker) {
      // Without a worker, the file is made and opened right here, with no cancel flag.
      MakeAndOpenRdp(*R, [this](const std::string& T, bool E) { Log(T, E); }, nullptr);
    } else {
      // Only the newest account's file counts when the button is pressed again meanwhile.
      FServices.Worker->StartOrReplace(VeltraTunnelLanes::ConnectionFile,
                                       [R, AddLog](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
                                         MakeAndOpenRdp(
                                             *R,
                                             [&Job, AddLog](const std::string& T, bool E) {
                                               // Each log line is handed to Job.Post instead of
                                               // calling AddLog directly from the job.
                                               Job.Post([AddLog, T, E] {
                                                 if (AddLog) AddLog(T, E);
                                               });
                                             },
                                             &Job.CancelFlag());
                                         // No landing step after the job.
                                         return nullptr;
                                       });
    }
  }
  // Icon 0 is set even when the session is not active and no file is made.
  FServices.View.SetTrayIcon(0);
}

TVeltra_RdpFile TVeltra_Tunnel::makerdp() {
  // Makes the file with the current account directly: no worker, no cancel, no template load and
  // no opening.
  return MakeRdp(*RdpRequest(), [this](const std::string& T, bool E) { Log(T, E); }, nullptr);
}

// A change of p16 deletes the connection files.
void TVeltra_Tunnel::p16Change() { DeleteConnectionFiles(); }

void TVeltra_Tunnel::DeleteConnectionFiles() {
  std::vector<std::string> Codes;
  // The user code of every slot, untrimmed, including empty ones.
  for (const TVeltra_Slot& S : FServices.Settings.Slots()) Codes.push_back(S.o);
  VeltraDeleteRdpFiles(FServices.Folder, Codes);
}

// Events still run unless the object is being destroyed.
void TVeltra_Tunnel::Close() { FForwarding->Close(); }
