#pragma once
// Curve25519 in short Weierstrass form: values computed by python3-ecdsa
// from the curve's definition ("tests/peers/weierstrass25519.py vectors").
// Points are 0x04 || X || Y, numbers big-endian.
#include "tests/TestBytes.h"

namespace w25519 {
// Two scalars and their points.
inline const ByteArray D1 = Hex("00631b93507579f4b9a30615d0c95974765b33028383c5ee772169b3fb314bea");
inline const ByteArray Q1 = Hex(
    "043ccb45a556a51f0e53ce2a0898643b5a8483b0403d10e459643a8a061309437a"
    "3ffa7602acf861128ce87593125251f406e01224c83bf9bd9b365947b680df60");
inline const ByteArray D2 = Hex("03009a4f72be84e0fbf8d19a1c2695c5d141b085614e438be8a16ccf69f64400");
inline const ByteArray Q2 = Hex(
    "0406bcce2238a34a002ccd306a4e099427e4e504772cb0ecd667acc84d0704667d"
    "01a910f20f36f52a786b7609fbdebbfaaec8a7e64bfd5fada383e7054ff68c6d");
// Their shared secret: the X of 8 * D1 * Q2, the cofactor included.
inline const ByteArray K = Hex("540452b55a6d0cacb10fa0e84e02f073ee90eaa36f3a8b57c9cdaf39d22ae634");
// ECDSA with D1 over "abc", SHA-256.
inline const ByteArray AbcR = Hex("0f0e1ed8f0deea50dc7a521f95db5e7c193ef9248d8226618eb2354b3ac620bf");
inline const ByteArray AbcS = Hex("012eee058d4c2d1aff35495195a8f966234747e65745f3e2248ab80d58caf2d9");
// (486662 / 3, 0), of order 2, and G moved by it: on the curve, outside the
// prime-order subgroup.
inline const ByteArray Order2 = Hex(
    "042aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad2451"
    "0000000000000000000000000000000000000000000000000000000000000000");
inline const ByteArray Outside = Hex(
    "0471c71c71c71c71c71c71c71c71c71c71c71c71c71c71c71c71c71c71c71eeb633"
    "87c4536e46fcbc4e0c9e3fc4a61138a1dccacded58fd8de320cea98dbab460b");
}  // namespace w25519
