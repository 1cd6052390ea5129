#!/usr/bin/python3
"""Curve25519 in short Weierstrass form, computed by python3-ecdsa from the
curve's own definition, independent of the client's code.

The Montgomery curve v^2 = u^3 + 486662 u^2 + u over 2^255 - 19 (RFC 7748)
becomes y^2 = x^3 + a x + b with x = u + 486662 / 3; its base point is u = 9.

  weierstrass25519.py kex V_C V_S I_C I_S Q_C
      The server side of "ecdh-sha2-curve25519" with an "ecdsa-sha2-curve25519"
      host key, both made here at random. Arguments in hexadecimal: the two
      identification lines, the two KEXINIT payloads and the client's point.
      Prints KS=, QS=, SIG= (the reply's three strings), K= and H=.
  weierstrass25519.py verify BLOB DATA SIGNATURE
      Checks an SSH signature blob over DATA with the key of an SSH public key
      blob (all hexadecimal); prints "verified" or why not, exit code 0 or 1.
  weierstrass25519.py vectors
      Fixed values for the unit tests (tests/Weierstrass25519Vectors.h): two
      scalars, their points, their shared secret, a signature and two points
      outside the prime-order subgroup.
"""
import hashlib
import secrets
import struct
import sys

from ecdsa import SigningKey, VerifyingKey
from ecdsa.curves import Curve
from ecdsa.ellipticcurve import INFINITY, CurveFp, PointJacobi

P = 2**255 - 19
A_MONTGOMERY = 486662
ORDER = 2**252 + 27742317777372353535851937790883648493
COFACTOR = 8


def _weierstrass():
    third = pow(3, -1, P)
    a = (3 - A_MONTGOMERY * A_MONTGOMERY) * third % P
    b = (2 * A_MONTGOMERY**3 - 9 * A_MONTGOMERY) * pow(27, -1, P) % P
    # The base point of RFC 7748, section 4.1.
    u = 9
    v = 14781619447589544791020593568409986887264606134616475288964881837755586237401
    assert (v * v - (u**3 + A_MONTGOMERY * u * u + u)) % P == 0
    return a, b, (u + A_MONTGOMERY * third) % P, v


A, B, GX, GY = _weierstrass()
CURVE_FP = CurveFp(P, A, B, COFACTOR)
G = PointJacobi(CURVE_FP, GX, GY, 1, ORDER, generator=True)
# The object identifier is never encoded here; python3-ecdsa wants one.
CURVE = Curve("curve25519", CURVE_FP, G, (1, 3, 9999, 25519))
FIELD = 32
NAME = b"ecdsa-sha2-curve25519"


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    if n == 0:
        return string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")  # one zero byte when the top bit is set
    return string(b)


def read_strings(b):
    out = []
    while b:
        n = struct.unpack(">I", b[:4])[0]
        if len(b) < 4 + n:
            raise ValueError("string runs past its blob")
        out.append(b[4 : 4 + n])
        b = b[4 + n :]
    return out


def encode_point(pt):
    pt = pt.to_affine() if isinstance(pt, PointJacobi) else pt
    return b"\x04" + pt.x().to_bytes(FIELD, "big") + pt.y().to_bytes(FIELD, "big")


def decode_point(q):
    if len(q) != 1 + 2 * FIELD or q[0] != 4:
        raise ValueError("not an uncompressed point")
    x, y = int.from_bytes(q[1 : 1 + FIELD], "big"), int.from_bytes(q[1 + FIELD :], "big")
    if not CURVE_FP.contains_point(x, y):
        raise ValueError("point off the curve")
    # No order given: the library would reduce the scalar by it. (It takes
    # y = 0 for infinity, so a point whose multiple has order 2 would pass;
    # the client's points are checked by the client's tests as well.)
    pt = PointJacobi(CURVE_FP, x, y, 1)
    if pt * ORDER != INFINITY:
        raise ValueError("point outside the prime-order subgroup")
    return pt


def key_blob(vk):
    return string(NAME) + string(b"curve25519") + string(encode_point(vk.pubkey.point))


def shared_secret(d, peer):
    # Cofactor Diffie-Hellman: the X coordinate of h * d * Q, field-sized.
    pt = peer * (COFACTOR * d)
    if pt == INFINITY:
        raise ValueError("shared point at infinity")
    return pt.x().to_bytes(FIELD, "big")


def sign(sk, data):
    r, s = sk.sign_deterministic(data, hashfunc=hashlib.sha256, sigencode=lambda r, s, order: (r, s))
    return string(NAME) + string(mpint(r) + mpint(s))


def kex(vc, vs, ic, i_s, qc):
    host = SigningKey.generate(curve=CURVE, entropy=secrets.token_bytes)
    d = secrets.randbelow(ORDER - 1) + 1
    qs = encode_point(G * d)
    k = shared_secret(d, decode_point(qc))
    ks = key_blob(host.get_verifying_key())
    h = hashlib.sha256(
        string(vc) + string(vs) + string(ic) + string(i_s) + string(ks) + string(qc) + string(qs)
        + mpint(int.from_bytes(k, "big"))
    ).digest()
    for name, value in (("KS", ks), ("QS", qs), ("SIG", sign(host, h)), ("K", k), ("H", h)):
        print(f"{name}={value.hex()}")


def verify(blob, data, signature):
    name, curve, q = read_strings(blob)
    if name != NAME or curve != b"curve25519":
        print("refused: key blob names", name, curve)
        return 1
    vk = VerifyingKey.from_public_point(decode_point(q).to_affine(), curve=CURVE, hashfunc=hashlib.sha256)
    sig_name, inner = read_strings(signature)
    rs = read_strings(inner)
    if sig_name != NAME or len(rs) != 2:
        print("refused: signature blob", sig_name)
        return 1
    r, s = (int.from_bytes(v, "big") for v in rs)
    try:
        vk.verify(signature=(r, s), data=data, sigdecode=lambda sig, order: sig)
    except Exception as e:  # BadSignatureError
        print("refused:", e)
        return 1
    print("verified")
    return 0


def vectors():
    d1 = int.from_bytes(hashlib.sha256(b"first scalar").digest(), "big") % ORDER
    d2 = int.from_bytes(hashlib.sha256(b"second scalar").digest(), "big") % ORDER
    q1, q2 = G * d1, G * d2
    sk = SigningKey.from_secret_exponent(d1, curve=CURVE, hashfunc=hashlib.sha256)
    r, s = sk.sign_deterministic(b"abc", hashfunc=hashlib.sha256, sigencode=lambda r, s, order: (r, s))
    # python3-ecdsa takes y = 0 for the point at infinity, so these two are
    # made by hand: T = (486662 / 3, 0) is a root of the cubic, and G + T by
    # the chord through both.
    tx = A_MONTGOMERY * pow(3, -1, P) % P
    assert CURVE_FP.contains_point(tx, 0)
    slope = -GY * pow(tx - GX, -1, P) % P
    ox = (slope * slope - GX - tx) % P
    oy = (slope * (GX - ox) - GY) % P
    assert CURVE_FP.contains_point(ox, oy)
    order2, outside = b"\x04" + tx.to_bytes(FIELD, "big") + bytes(FIELD), b"\x04" + ox.to_bytes(FIELD, "big") + oy.to_bytes(FIELD, "big")
    for name, value in (
        ("D1", d1.to_bytes(FIELD, "big")), ("Q1", encode_point(q1)),
        ("D2", d2.to_bytes(FIELD, "big")), ("Q2", encode_point(q2)),
        ("K", shared_secret(d1, q2)), ("SHA256_ABC_R", r.to_bytes(FIELD, "big")),
        ("SHA256_ABC_S", s.to_bytes(FIELD, "big")),
        # u = 0 of the Montgomery curve: a point of order 2; and G moved by it,
        # on the curve but outside the prime-order subgroup.
        ("ORDER2", order2), ("OUTSIDE", outside),
    ):
        print(f"{name}={value.hex()}")
    assert shared_secret(d1, q2) == shared_secret(d2, q1)


def main(argv):
    if len(argv) == 7 and argv[1] == "kex":
        kex(*(bytes.fromhex(a) for a in argv[2:]))
        return 0
    if len(argv) == 5 and argv[1] == "verify":
        return verify(*(bytes.fromhex(a) for a in argv[2:]))
    if len(argv) == 2 and argv[1] == "vectors":
        vectors()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
