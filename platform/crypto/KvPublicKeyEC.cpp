/*
 * Holds EC key material as an OpenSSL EVP_PKEY and supports OpenSSL's named curves plus one
 * explicit curve that is built from its parameters. The curve name in FCurveName is chosen first:
 * SetCurve and SetCurveName make it canonical through GroupOf and NameOfGroup, and FieldBytes,
 * LoadPublic, SetPublicPoint, SetPrivate and Generate all read it. Keys are built by BuildEC from
 * an uncompressed point 0x04 || X || Y and an optional scalar. PushGroup supplies either the curve
 * name or the explicit curve's full field, coefficients, generator, order and cofactor. The
 * explicit group is built once, on first use, and each caller that needs to own one gets a
 * duplicate.
 */
#include <openssl/ec.h>
#include <openssl/objects.h>

#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

namespace {
// A deleter so that a group is freed when its GroupPtr goes out of scope.
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
// A deleter so that a point is freed when its PointPtr goes out of scope.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Curve25519 as the short Weierstrass curve y^2 = x^3 + a x + b over
// 2^255 - 19: the Montgomery curve v^2 = u^3 + 486662 u^2 + u with x = u +
// 486662 / 3, its base point u = 9 moved the same way. OpenSSL has no name
// for it, so the group is built from these parameters.
const char kCurve25519Name[] = "curve25519";
// Hex big-endian strings for the field prime, the coefficients, the generator coordinates and the
// order, plus a small integer cofactor.
struct TExplicitCurve {
  const char *P, *A, *B, *GX, *GY, *Order;
  unsigned Cofactor;
};
const TExplicitCurve kCurve25519 = {
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
    "2AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA984914A144",
    "7B425ED097B425ED097B425ED097B425ED097B425ED097B4260B5E9C7710C864",
    "2AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD245A",
    "20AE19A1B8A086B4E01EDD2C7748D14C923D4D7E6D7C61B229E9C5A27ECED3D9",
    "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED",
    8,
};

// BN_hex2bn returns the number of hex digits it parsed; zero means failure, which gives a null
// pointer here.
BNPtr HexBN(const char* Hex) {
  BIGNUM* b = nullptr;
  return BNPtr(BN_hex2bn(&b, Hex) > 0 ? b : nullptr);
}

// Builds a prime-field group from the parameters and sets its generator with order and cofactor;
// any failed step returns nullptr.
GroupPtr BuildGroup(const TExplicitCurve& C) {
  BNPtr p = HexBN(C.P), a = HexBN(C.A), b = HexBN(C.B), gx = HexBN(C.GX), gy = HexBN(C.GY), n = HexBN(C.Order),
        h(BN_new());
  if (!p || !a || !b || !gx || !gy || !n || !h || !BN_set_word(h.get(), C.Cofactor)) return nullptr;
  GroupPtr g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr));
  PointPtr gen(g ? EC_POINT_new(g.get()) : nullptr);
  // The generator's coordinates must lie on the curve, or setting them fails and no group is
  // returned.
  if (!gen || !EC_POINT_set_affine_coordinates(g.get(), gen.get(), gx.get(), gy.get(), nullptr) ||
      !EC_GROUP_set_generator(g.get(), gen.get(), n.get(), h.get()))
    return nullptr;
  return g;
}

// Built once, with its generator's encoding; every user gets a copy.
struct TExplicitGroup {
  EC_GROUP* Group = nullptr;
  ByteArray Generator;  // 0x04 || X || Y
};
// A function-local static is initialised once, on first call. The object is never freed, so the
// group and the generator bytes stay valid for the whole process.
const TExplicitGroup& Curve25519() {
  static const TExplicitGroup* e = [] {
    auto* r = new TExplicitGroup;
    GroupPtr g = BuildGroup(kCurve25519);
    size_t len = g ? EC_POINT_point2oct(g.get(), EC_GROUP_get0_generator(g.get()), POINT_CONVERSION_UNCOMPRESSED,
                                        nullptr, 0, nullptr)
                   : 0;
    // Group stays null unless the generator was encoded at its full length, so callers test Group
    // and not Generator.
    r->Generator.resize(len);
    if (len > 0 && EC_POINT_point2oct(g.get(), EC_GROUP_get0_generator(g.get()), POINT_CONVERSION_UNCOMPRESSED,
                                      r->Generator.data(), len, nullptr) == len)
      r->Group = g.release();
    // Errors left by a failed build are cleared so that later error checks do not see them.
    ERR_clear_error();
    return r;
  }();
  return *e;
}
// Null when the explicit group could not be built.
const EC_GROUP* Curve25519Group() { return Curve25519().Group; }

// Returns a group the caller owns: the explicit curve is duplicated so that freeing it leaves the
// shared group intact.
GroupPtr GroupOf(const std::string& Name) {
  if (Name.empty()) return nullptr;
  if (Name == kCurve25519Name) {
    const EC_GROUP* c = Curve25519Group();
    return GroupPtr(c ? EC_GROUP_dup(c) : nullptr);
  }
  int nid = OBJ_txt2nid(Name.c_str());
  // A NIST name such as "P-256" is tried when the text is not an OpenSSL object name.
  if (nid == NID_undef) nid = EC_curve_nist2nid(Name.c_str());
  GroupPtr g(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
  // Clears the error queue after a lookup of an unknown name.
  ERR_clear_error();
  return g;
}

// The name this layer keeps for a group: OpenSSL's short name, the one of
// the explicit curve, or empty for a group it does not know.
std::string NameOfGroup(const EC_GROUP* G) {
  // A named group has a NID and maps to its short name; a group built from parameters has none and
  // is compared with the explicit curve instead.
  int nid = EC_GROUP_get_curve_name(G);
  if (nid != NID_undef) {
    const char* sn = OBJ_nid2sn(nid);
    return sn ? sn : "";
  }
  const EC_GROUP* c = Curve25519Group();
  bool same = c && EC_GROUP_cmp(G, c, nullptr) == 0;
  ERR_clear_error();
  return same ? kCurve25519Name : "";
}

// The curve's part of a key's parameters: its name, or for the explicit
// curve the field, the coefficients, the generator, its order and the
// cofactor.
bool PushGroup(OSSL_PARAM_BLD* Bld, const std::string& Curve, std::vector<BNPtr>& Keep) {
  // Any curve other than the explicit one is passed by name alone.
  if (Curve != kCurve25519Name)
    return OSSL_PARAM_BLD_push_utf8_string(Bld, OSSL_PKEY_PARAM_GROUP_NAME, Curve.c_str(), 0) > 0;
  const TExplicitGroup& c = Curve25519();
  const EC_GROUP* g = c.Group;
  if (!g) return false;
  // The order and cofactor are duplicated because the get0 calls return numbers owned by the
  // group.
  BNPtr p(BN_new()), a(BN_new()), b(BN_new()), n(BN_dup(EC_GROUP_get0_order(g))),
      h(BN_dup(EC_GROUP_get0_cofactor(g)));
  bool ok = p && a && b && n && h && EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), nullptr) &&
            OSSL_PARAM_BLD_push_utf8_string(Bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0) &&
            OSSL_PARAM_BLD_push_BN(Bld, OSSL_PKEY_PARAM_EC_P, p.get()) &&
            OSSL_PARAM_BLD_push_BN(Bld, OSSL_PKEY_PARAM_EC_A, a.get()) &&
            OSSL_PARAM_BLD_push_BN(Bld, OSSL_PKEY_PARAM_EC_B, b.get()) &&
            OSSL_PARAM_BLD_push_octet_string(Bld, OSSL_PKEY_PARAM_EC_GENERATOR, c.Generator.data(),
                                             c.Generator.size()) &&
            OSSL_PARAM_BLD_push_BN(Bld, OSSL_PKEY_PARAM_EC_ORDER, n.get()) &&
            OSSL_PARAM_BLD_push_BN(Bld, OSSL_PKEY_PARAM_EC_COFACTOR, h.get());
  // The builder reads the numbers (and the generator's bytes, which live
  // for the process) only when the parameters are built.
  for (BNPtr* bn : {&p, &a, &b, &n, &h}) Keep.push_back(std::move(*bn));
  // Builder errors are cleared here and reported only through the return value.
  ERR_clear_error();
  return ok;
}
}  // namespace

// Maps each curve value to the name this layer keeps; values outside the switch give nullptr.
const char* KvECCurveName(TKvCurve Curve) {
  switch (Curve) {
    case TKvCurve::NistP256: return "prime256v1";
    case TKvCurve::NistP384: return "secp384r1";
    case TKvCurve::NistP521: return "secp521r1";
    case TKvCurve::NistK163: return "sect163k1";
    case TKvCurve::NistP192: return "prime192v1";
    case TKvCurve::NistP224: return "secp224r1";
    case TKvCurve::NistK233: return "sect233k1";
    case TKvCurve::NistB233: return "sect233r1";
    case TKvCurve::NistK283: return "sect283k1";
    case TKvCurve::NistK409: return "sect409k1";
    case TKvCurve::NistB409: return "sect409r1";
    case TKvCurve::NistK571: return "sect571k1";
    // The explicit curve uses this layer's own name, which OpenSSL does not know.
    case TKvCurve::Curve25519: return kCurve25519Name;
  }
  return nullptr;
}

// The first call returns the count and the second fills the array. Only OpenSSL's built-in curves
// are listed, so the explicit curve is not among them.
std::vector<std::string> KvECCurveNames() {
  std::vector<std::string> r;
  size_t n = EC_get_builtin_curves(nullptr, 0);
  std::vector<EC_builtin_curve> curves(n);
  EC_get_builtin_curves(curves.data(), n);
  for (const auto& c : curves) {
    const char* sn = OBJ_nid2sn(c.nid);
    if (sn) r.emplace_back(sn);
  }
  return r;
}

int TKvECKeyMaterial::KeyType() const { return EVP_PKEY_EC; }

// The curve name is copied alongside the key, since the other methods rely on it.
std::unique_ptr<TKvPublicKeyMaterial> TKvECKeyMaterial::Clone() const {
  auto r = std::make_unique<TKvECKeyMaterial>(FManager);
  r->FCurveName = FCurveName;
  CopyKeyTo(*r);
  return r;
}

// Takes the curve name from the assigned key; a key whose group cannot be recognised leaves
// FCurveName unchanged.
void TKvECKeyMaterial::KeyAssigned() {
  char name[80];
  size_t len = 0;
  // len is the name's length, so the name is copied without needing its terminator.
  if (EVP_PKEY_get_utf8_string_param(FKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) > 0) {
    FCurveName.assign(name, len);
  } else {
    // A key with explicit parameters (a key of the explicit curve, or a named
    // curve written out in full): the group says which curve it is.
    OSSL_PARAM* params = nullptr;
    // The key's domain parameters are exported and rebuilt into a group, so that NameOfGroup can
    // tell whether it is the explicit curve or a named curve written out in full.
    if (EVP_PKEY_todata(FKey, EVP_PKEY_KEY_PARAMETERS, &params) > 0) {
      GroupPtr g(EC_GROUP_new_from_params(params, nullptr, nullptr));
      std::string n = g ? NameOfGroup(g.get()) : "";
      if (!n.empty()) FCurveName = n;
    }
    // params is freed whether or not the export succeeded.
    OSSL_PARAM_free(params);
  }
  ERR_clear_error();
}

bool TKvECKeyMaterial::SetCurve(TKvCurve Curve) {
  const char* name = KvECCurveName(Curve);
  // A curve value with no name gives false without touching the state.
  return name && SetCurveName(name);
}

bool TKvECKeyMaterial::SetCurveName(const std::string& Name) {
  GroupPtr g = GroupOf(Name);
  if (!g) return false;
  // The stored name is canonical: "P-256" resolves through its NIST name to the same group, and
  // its short name "prime256v1" is kept.
  std::string canonical = NameOfGroup(g.get());
  if (canonical.empty()) return false;
  // Changing to a different curve clears any existing key, because a key on the old curve no
  // longer matches; choosing the same curve again keeps it.
  if (FKey && FCurveName != canonical) Clear();
  FCurveName = canonical;
  return true;
}

int TKvECKeyMaterial::FieldBytes() const {
  GroupPtr g = GroupOf(FCurveName);
  // Field size in bytes, rounded up from the degree in bits: 521 bits give (521 + 7) / 8 = 66.
  // With no curve set the result is 0.
  return g ? int((EC_GROUP_get_degree(g.get()) + 7) / 8) : 0;
}

// Builds the key from the encoded public point and an optional scalar.
static EVP_PKEY* BuildEC(const std::string& Curve, const ByteArray& Point, const std::span<const uint8_t>* D) {
  BldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BNPtr> keep;
  // The group parameters come first, then the encoded public point, then the scalar if one was
  // given.
  if (!bld || !PushGroup(bld.get(), Curve, keep) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, Point.data(), Point.size()) ||
      (D && !PushBN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, *D, keep)))
    return nullptr;
  EVP_PKEY* key = FromData("EC", bld.get(), D != nullptr);
  if (!key) return nullptr;
  // fromdata does not check that the point lies on the curve.
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // A key whose point fails the public check is freed and rejected.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) <= 0) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool TKvECKeyMaterial::LoadPublic(const uint8_t* Data, size_t Size) {
  int fb = FieldBytes();
  // Only the uncompressed form is accepted: for a 32-byte field, 65 bytes starting with 0x04. With
  // no curve set, fb is 0 and the call fails.
  if (fb == 0 || !Data || Size != size_t(1 + 2 * fb) || Data[0] != 0x04) return false;
  EVP_PKEY* key = BuildEC(FCurveName, ByteArray(Data, Data + Size), nullptr);
  return key && Assign(key);
}

ByteArray TKvECKeyMaterial::SavePublic() const {
  ByteArray x, y;
  // An empty result means there is no key or its point could not be read.
  if (!GetPublicPoint(x, y)) return {};
  ByteArray r{0x04};
  r.insert(r.end(), x.begin(), x.end());
  r.insert(r.end(), y.begin(), y.end());
  return r;
}

// Left-pads a coordinate to the field size; false when it is longer (beyond
// leading zeros) or empty.
static bool PadCoordinate(const ByteArray& V, int Size, ByteArray& Out) {
  // Works on the big-endian magnitude of a coordinate. Leading zeros are dropped only while the
  // value is still longer than Size. A 33-byte value starting with 0x00 and a Size of 32 loses
  // that byte, while a 3-byte value with a Size of 32 gets 29 zero bytes in front.
  if (V.empty() || Size <= 0) return false;
  size_t i = 0;
  while (i + 1 < V.size() && V[i] == 0 && V.size() - i > size_t(Size)) ++i;
  // After the zeros are dropped, a value still longer than the field means the coordinate does not
  // fit, so the call fails.
  if (V.size() - i > size_t(Size)) return false;
  Out.assign(size_t(Size) - (V.size() - i), 0);
  Out.insert(Out.end(), V.begin() + ptrdiff_t(i), V.end());
  return true;
}

bool TKvECKeyMaterial::SetPublicPoint(const ByteArray& X, const ByteArray& Y) {
  int fb = FieldBytes();
  ByteArray px, py;
  // With no curve set, FieldBytes is 0 and padding fails, so a point cannot be set before the
  // curve is.
  if (!PadCoordinate(X, fb, px) || !PadCoordinate(Y, fb, py)) return false;
  ByteArray point{0x04};
  point.insert(point.end(), px.begin(), px.end());
  point.insert(point.end(), py.begin(), py.end());
  EVP_PKEY* key = BuildEC(FCurveName, point, nullptr);
  return key && Assign(key);
}

bool TKvECKeyMaterial::SetPrivate(std::span<const uint8_t> D, const ByteArray& X, const ByteArray& Y) {
  GroupPtr g = GroupOf(FCurveName);
  // A curve and a non-empty scalar are required.
  if (!g || D.empty()) return false;
  ByteArray point;
  // If either coordinate is given, both must be; an empty one fails padding.
  if (!X.empty() || !Y.empty()) {
    int fb = FieldBytes();
    ByteArray px, py;
    // BuildEC runs a public check, so a point that is not on the curve is rejected.
    if (!PadCoordinate(X, fb, px) || !PadCoordinate(Y, fb, py)) return false;
    point.push_back(0x04);
    point.insert(point.end(), px.begin(), px.end());
    point.insert(point.end(), py.begin(), py.end());
  } else {
    BNPtr d = ToBN(D);
    PointPtr q(EC_POINT_new(g.get()));
    // With no point given, the public point is derived as D times the generator.
    if (!d || !q || !EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) {
      ERR_clear_error();
      return false;
    }
    // The same two-call pattern as above: ask for the length, then write the encoding into a
    // buffer of that size.
    size_t len = EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    point.resize(len);
    if (len == 0 ||
        EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), len, nullptr) != len) {
      ERR_clear_error();
      return false;
    }
  }
  EVP_PKEY* key = BuildEC(FCurveName, point, &D);
  return key && Assign(key);
}

bool TKvECKeyMaterial::GetPublicPoint(ByteArray& X, ByteArray& Y) const {
  ByteArray x, y;
  if (!GetBN(FKey, OSSL_PKEY_PARAM_EC_PUB_X, x) || !GetBN(FKey, OSSL_PKEY_PARAM_EC_PUB_Y, y)) return false;
  int fb = FieldBytes();
  // GetBN returns a zero coordinate as an empty array, which PadCoordinate would reject; a single
  // zero byte makes it pad to the field width instead.
  if (x.empty()) x.push_back(0);
  if (y.empty()) y.push_back(0);
  return PadCoordinate(x, fb, X) && PadCoordinate(y, fb, Y);
}

// Only a key holding its secret part can return D.
bool TKvECKeyMaterial::GetPrivate(TKvSecretBytes& D) const { return FSecret && GetBN(FKey, OSSL_PKEY_PARAM_PRIV_KEY, D); }

void TKvECKeyMaterial::Generate() {
  if (FCurveName.empty()) throw EKvCryptoError("EC key generation without a curve");
  BldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BNPtr> keep;
  // The group goes through PushGroup, so the explicit curve can be generated as well as named
  // curves.
  ParamPtr params(bld && PushGroup(bld.get(), FCurveName, keep) ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), params.get()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    ERR_clear_error();
    // key may be null here; freeing a null key is harmless.
    EVP_PKEY_free(key);
    throw EKvCryptoError("EC key generation failed");
  }
  Assign(key);
}

bool TKvECKeyMaterial::VerifyRS(TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& R,
                                const ByteArray& S) const {
  // Delegates to KvVerifyRS, passing this key together with the hash, data, r and s.
  return KvVerifyRS(*this, Hash, Data, R, S);
}
