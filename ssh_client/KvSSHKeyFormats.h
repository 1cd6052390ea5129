#pragma once
// Routines of the key file formats, each with a single job: the passphrase
// keys and the MAC of the private forms, the SSH2 header lines, and the
// assembly of a provider DER key from its values. Values are big-endian
// magnitudes (leading zeros allowed). Keys and key DER come back in storage
// that is wiped.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

// Curve table index of an OpenSSL curve name; -1 when the table lacks it.
int SSHCurveIndexOfOpenSSLName(const std::string& Name);

// A byte below 0x20 (tab excepted) or 0x7F: text that could break a line or
// a header of a key file.
bool SSHHasControlCharacter(const ByteArray& Text);

// DES-EDE3 key of an SSH2 private block: MD5(P) followed by the first 8
// bytes of MD5(P, MD5(P)) (24 bytes).
TKvSecretBytes SSH2PassphraseKey(std::string_view Passphrase);
// AES-256 key of a PuTTY key file: SHA-1(00000000, P) followed by the first
// 12 bytes of SHA-1(00000001, P) (32 bytes).
TKvSecretBytes PuTTYPassphraseKey(std::string_view Passphrase);
// HMAC-SHA1 of a PuTTY key file's MAC data under
// SHA-1("putty-private-key-file-mac-key", P) (20 bytes).
ByteArray PuTTYPrivateMAC(std::span<const uint8_t> MacData, std::string_view Passphrase);

// One header line of an SSH2 private block, CR LF ended: nothing for an
// empty Value; Name Value when the value is short and does not end in '\';
// otherwise Name followed by the value in double quotes (none added when it
// already stands in quotes), cut into lines of at most 70 characters joined
// by a trailing '\'. Nothing in the value is escaped. False (and Out empty)
// for a value with a control character.
bool FormatSSH2Header(const std::string& Name, const ByteArray& Value, std::string& Out);

// PKCS#1 RSAPrivateKey DER of the values; p and q are exchanged when u is not
// q^-1 mod p (u is then the inverse of the new q modulo the new p). Empty
// when the values do not make a key.
using TKvKeyValue = std::span<const uint8_t>;
TKvSecretBytes AssembleRSAPrivateKey(TKvKeyValue N, TKvKeyValue E, TKvKeyValue D, TKvKeyValue P, TKvKeyValue Q,
                                     TKvKeyValue U);
// The provider's DSA private key DER (SEQUENCE 0, p, q, g, y, x); empty when
// the values do not make a key.
TKvSecretBytes AssembleDSAPrivateKey(TKvKeyValue P, TKvKeyValue Q, TKvKeyValue G, TKvKeyValue Y, TKvKeyValue X);

// Both calls of the size protocol: Export is asked for the size, then writes
// into a buffer of that size, which becomes Out on success (wiped
// otherwise, as it may hold a secret).
int SSHExportToArray(ByteArray& Out, const std::function<int(uint8_t* Buffer, int& Size)>& Export);
int SSHExportToArray(TKvSecretBytes& Out, const std::function<int(uint8_t* Buffer, int& Size)>& Export);
