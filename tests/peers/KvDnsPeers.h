#pragma once
// A DNS server for the resolver's tests: nsd on 127.0.0.1 (UDP and TCP on one
// free port), authoritative for a zone signed when it starts and for an
// unsigned child zone delegated from it.
//
//   TKvNsdPeer nsd;
//   nsd.AddRecord("ssh", "A", "127.0.0.1");       // ssh.kvdns.example., signed
//   nsd.AddRecord("bad", "A", "127.0.0.3").TamperRecord("bad", "A", "127.0.0.1");
//   nsd.AddPlainRecord("ssh", "A", "127.0.0.1");  // ssh.plain.kvdns.example., unsigned
//   nsd.Start();
//   settings.Servers = {nsd.ServerAddress()};
//   settings.TrustAnchors = {nsd.TrustAnchor()};
//
// The keys (ECDSA P-256: one key-signing, one zone-signing) are made at each
// start; the trust anchor is the DS record of the key-signing key.
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "tests/peers/KvPeerServer.h"

class TKvNsdPeer : public TKvPeerServer {
 public:
  static constexpr const char* Zone = "kvdns.example.";
  static constexpr const char* PlainZone = "plain.kvdns.example.";

  TKvNsdPeer();
  // A record of the signed zone; Name is relative to it ("@" for the apex).
  TKvNsdPeer& AddRecord(const std::string& Name, const std::string& Type, const std::string& Data);
  // After signing, this record's data is replaced: its signature no longer
  // matches.
  TKvNsdPeer& TamperRecord(const std::string& Name, const std::string& Type, const std::string& Data);
  // After signing, the signatures of this name are removed.
  TKvNsdPeer& StripSignatures(const std::string& Name);
  // A record of the unsigned child zone.
  TKvNsdPeer& AddPlainRecord(const std::string& Name, const std::string& Type, const std::string& Data);
  // The records the tests share: ssh (A 127.0.0.1, AAAA ::1), alias (CNAME
  // ssh), other (A 127.0.0.3), bad (signed as 127.0.0.3, then tampered to
  // 127.0.0.1), nosig (A 127.0.0.1 without signatures), and ssh of the
  // unsigned zone (A 127.0.0.1).
  TKvNsdPeer& AddTestRecords();
  void Start(int TimeoutMs = 15000);

  // Full names: Name("ssh") is "ssh.kvdns.example", PlainName("ssh") is
  // "ssh.plain.kvdns.example" (no final dot, as an application writes them).
  static std::string Name(const std::string& Relative);
  static std::string PlainName(const std::string& Relative);
  // "127.0.0.1@port", as the resolver settings name a server.
  std::string ServerAddress() const { return Host() + "@" + std::to_string(Port()); }
  const std::string& TrustAnchor() const { return FTrustAnchor; }
  int KeySigningKeyTag() const { return FKskTag; }
  int ZoneSigningKeyTag() const { return FZskTag; }
  // The zone-signing key's public key bytes (DNSKEY record data after the
  // flags, protocol and algorithm).
  const ByteArray& ZoneSigningKey() const { return FZskKey; }

 private:
  struct TRecord {
    std::string Name, Type, Data;
  };
  std::string ZoneText(const std::string& Origin, const std::vector<TRecord>& Records, bool Delegation) const;
  void MakeKeys();
  void SignZone();

  std::vector<TRecord> FRecords, FPlainRecords, FTampered;
  std::vector<std::string> FStripped;
  std::string FKsk, FZsk;  // key file base names
  int FKskTag = 0, FZskTag = 0;
  ByteArray FZskKey;
  std::string FTrustAnchor;
};
