#include <openssl/ec.h>
#include <openssl/objects.h>

#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

namespace {
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

GroupPtr GroupOf(const std::string& Name) {
  if (Name.empty()) return nullptr;
  int nid = OBJ_txt2nid(Name.c_str());
  if (nid == NID_undef) nid = EC_curve_nist2nid(Name.c_str());
  GroupPtr g(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
  ERR_clear_error();
  return g;
}
}  // namespace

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
    case TKvCurve::Curve25519: return nullptr;
  }
  return nullptr;
}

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

std::unique_ptr<TKvPublicKeyMaterial> TKvECKeyMaterial::Clone() const {
  auto r = std::make_unique<TKvECKeyMaterial>(FManager);
  r->FCurveName = FCurveName;
  CopyKeyTo(*r);
  return r;
}

void TKvECKeyMaterial::KeyAssigned() {
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(FKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) > 0)
    FCurveName.assign(name, len);
  ERR_clear_error();
}

bool TKvECKeyMaterial::SetCurve(TKvCurve Curve) {
  const char* name = KvECCurveName(Curve);
  return name && SetCurveName(name);
}

bool TKvECKeyMaterial::SetCurveName(const std::string& Name) {
  GroupPtr g = GroupOf(Name);
  if (!g) return false;
  if (FKey && FCurveName != OBJ_nid2sn(EC_GROUP_get_curve_name(g.get()))) Clear();
  FCurveName = OBJ_nid2sn(EC_GROUP_get_curve_name(g.get()));
  return true;
}

int TKvECKeyMaterial::FieldBytes() const {
  GroupPtr g = GroupOf(FCurveName);
  return g ? int((EC_GROUP_get_degree(g.get()) + 7) / 8) : 0;
}

// Builds the key from the encoded public point and an optional scalar.
static EVP_PKEY* BuildEC(const std::string& Curve, const ByteArray& Point, const std::span<const uint8_t>* D) {
  BldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BNPtr> keep;
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, Curve.c_str(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, Point.data(), Point.size()) ||
      (D && !PushBN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, *D, keep)))
    return nullptr;
  EVP_PKEY* key = FromData("EC", bld.get(), D != nullptr);
  if (!key) return nullptr;
  // fromdata does not check that the point lies on the curve.
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) <= 0) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool TKvECKeyMaterial::LoadPublic(const uint8_t* Data, size_t Size) {
  int fb = FieldBytes();
  if (fb == 0 || !Data || Size != size_t(1 + 2 * fb) || Data[0] != 0x04) return false;
  EVP_PKEY* key = BuildEC(FCurveName, ByteArray(Data, Data + Size), nullptr);
  return key && Assign(key);
}

ByteArray TKvECKeyMaterial::SavePublic() const {
  ByteArray x, y;
  if (!GetPublicPoint(x, y)) return {};
  ByteArray r{0x04};
  r.insert(r.end(), x.begin(), x.end());
  r.insert(r.end(), y.begin(), y.end());
  return r;
}

// Left-pads a coordinate to the field size; false when it is longer (beyond
// leading zeros) or empty.
static bool PadCoordinate(const ByteArray& V, int Size, ByteArray& Out) {
  if (V.empty() || Size <= 0) return false;
  size_t i = 0;
  while (i + 1 < V.size() && V[i] == 0 && V.size() - i > size_t(Size)) ++i;
  if (V.size() - i > size_t(Size)) return false;
  Out.assign(size_t(Size) - (V.size() - i), 0);
  Out.insert(Out.end(), V.begin() + ptrdiff_t(i), V.end());
  return true;
}

bool TKvECKeyMaterial::SetPublicPoint(const ByteArray& X, const ByteArray& Y) {
  int fb = FieldBytes();
  ByteArray px, py;
  if (!PadCoordinate(X, fb, px) || !PadCoordinate(Y, fb, py)) return false;
  ByteArray point{0x04};
  point.insert(point.end(), px.begin(), px.end());
  point.insert(point.end(), py.begin(), py.end());
  EVP_PKEY* key = BuildEC(FCurveName, point, nullptr);
  return key && Assign(key);
}

bool TKvECKeyMaterial::SetPrivate(std::span<const uint8_t> D, const ByteArray& X, const ByteArray& Y) {
  GroupPtr g = GroupOf(FCurveName);
  if (!g || D.empty()) return false;
  ByteArray point;
  if (!X.empty() || !Y.empty()) {
    int fb = FieldBytes();
    ByteArray px, py;
    if (!PadCoordinate(X, fb, px) || !PadCoordinate(Y, fb, py)) return false;
    point.push_back(0x04);
    point.insert(point.end(), px.begin(), px.end());
    point.insert(point.end(), py.begin(), py.end());
  } else {
    BNPtr d = ToBN(D);
    PointPtr q(EC_POINT_new(g.get()));
    if (!d || !q || !EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr)) {
      ERR_clear_error();
      return false;
    }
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
  if (x.empty()) x.push_back(0);
  if (y.empty()) y.push_back(0);
  return PadCoordinate(x, fb, X) && PadCoordinate(y, fb, Y);
}

bool TKvECKeyMaterial::GetPrivate(TKvSecretBytes& D) const { return FSecret && GetBN(FKey, OSSL_PKEY_PARAM_PRIV_KEY, D); }

void TKvECKeyMaterial::Generate() {
  if (FCurveName.empty()) throw EKvCryptoError("EC key generation without a curve");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", FCurveName.c_str());
  if (!key) {
    ERR_clear_error();
    throw EKvCryptoError("EC key generation failed");
  }
  Assign(key);
}

bool TKvECKeyMaterial::VerifyRS(TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& R,
                                const ByteArray& S) const {
  return KvVerifyRS(*this, Hash, Data, R, S);
}
