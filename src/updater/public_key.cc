/*
 * Turns the text of an Ed25519 public key into its 32 raw bytes and refuses bytes that are no
 * usable curve point. ParsePublicKey decodes and measures, then CheckPublicPoint recovers x from
 * the encoded y and multiplies the point by 8. Field supplies the arithmetic, with a new owned
 * number for each result. The curve constants are built on first use and only read afterwards.
 */
#include "updater/public_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"

namespace dovrik::updater {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn NewBn() { return Bn(BN_new()); }
Bn Word(BN_ULONG w) {
  Bn b = NewBn();
  BN_set_word(b.get(), w);
  return b;
}

// The field prime p = 2^255 - 19 and the curve constant d = -121665/121666 mod p, made once.
struct Curve {
  Bn p;
  Bn d;
};

const Curve& Edwards25519() {
  static const Curve curve = [] {
    BnCtx ctx(BN_CTX_new());
    Curve c{NewBn(), NewBn()};
    BN_set_bit(c.p.get(), 255);
    BN_sub_word(c.p.get(), 19);
    Bn inv(BN_mod_inverse(nullptr, Word(121666).get(), c.p.get(), ctx.get()));
    Bn minus = NewBn();
    // p takes the place of zero: p - 121665 is -121665 modulo p, already in range.
    BN_mod_sub(minus.get(), c.p.get(), Word(121665).get(), c.p.get(), ctx.get());
    BN_mod_mul(c.d.get(), minus.get(), inv.get(), c.p.get(), ctx.get());
    return c;
  }();
  return curve;
}

// Arithmetic modulo p over owned numbers; a failed inverse or root is an empty result.
class Field {
 public:
  // The context is scratch space that threads must not share, so each Field owns one; p_ is
  // borrowed from the static curve.
  Field() : ctx_(BN_CTX_new()), p_(Edwards25519().p.get()) {}

  Bn Mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = NewBn();
    BN_mod_mul(r.get(), a, b, p_, ctx_.get());
    return r;
  }
  Bn Add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = NewBn();
    BN_mod_add(r.get(), a, b, p_, ctx_.get());
    return r;
  }
  Bn Sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = NewBn();
    BN_mod_sub(r.get(), a, b, p_, ctx_.get());
    return r;
  }
  Bn Reduce(const BIGNUM* a) {
    Bn r = NewBn();
    BN_nnmod(r.get(), a, p_, ctx_.get());
    return r;
  }
  Bn Inverse(const BIGNUM* a) {
    Bn r(BN_mod_inverse(nullptr, a, p_, ctx_.get()));
    // A failure here is an ordinary answer about the input, so its entry is removed from OpenSSL's
    // error queue before later calls can mistake it for theirs.
    if (!r) ERR_clear_error();
    return r;
  }
  Bn Sqrt(const BIGNUM* a) {
    Bn r(BN_mod_sqrt(nullptr, a, p_, ctx_.get()));
    if (!r) ERR_clear_error();
    return r;
  }

 private:
  BnCtx ctx_;
  const BIGNUM* p_;
};

const core::Error& NotOnCurve() {
  static const core::Error err = core::Error::New("not a point of the curve");
  return err;
}

}  // namespace

core::Result<void> CheckPublicPoint(std::string_view key) {
  if (key.size() != 32) return core::Fail(core::Error::New("not a 32-byte key"));
  std::array<unsigned char, 32> le;
  std::copy(key.begin(), key.end(), le.begin());
  // The top bit holds the sign of x and is no part of y: a last byte of 0x81 gives sign true and
  // leaves 0x01.
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Field f;
  const BIGNUM* d = Edwards25519().d.get();
  Bn one = Word(1);
  // A y of p or more is reduced, not refused: p + 1 counts as 1.
  Bn y = f.Reduce(Bn(BN_lebin2bn(le.data(), le.size(), nullptr)).get());
  Bn yy = f.Mul(y.get(), y.get());
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2, solved for x, gives x^2 = u / v with u = y^2 -
  // 1 and v = d y^2 + 1. Without a square root no point has this y.
  Bn u = f.Sub(yy.get(), one.get());
  Bn v = f.Add(f.Mul(d, yy.get()).get(), one.get());
  Bn v_inv = f.Inverse(v.get());
  if (!v_inv) return core::Fail(NotOnCurve());
  // Either root will do, because a point and its negative have the same order; the sign is
  // therefore not applied to x.
  Bn x = f.Sqrt(f.Mul(u.get(), v_inv.get()).get());
  if (!x) return core::Fail(NotOnCurve());
  // Zero has no negative, so a set sign bit contradicts x = 0.
  if (BN_is_zero(x.get()) && sign) return core::Fail(core::Error::New("invalid point encoding"));
  // Times the cofactor 8: a point of small order becomes the neutral point.
  for (int i = 0; i < 3; ++i) {
    // One doubling: with t = d x^2 y^2, the new x is 2xy / (1 + t) and the new y is (x^2 + y^2) /
    // (1 - t). The point (0, -1) has t = 0 and becomes (0, 1), the neutral point, which further
    // doublings leave alone.
    Bn xx = f.Mul(x.get(), x.get());
    Bn yy2 = f.Mul(y.get(), y.get());
    Bn t = f.Mul(d, f.Mul(xx.get(), yy2.get()).get());
    Bn den_x = f.Inverse(f.Add(one.get(), t.get()).get());
    Bn den_y = f.Inverse(f.Sub(one.get(), t.get()).get());
    if (!den_x || !den_y) return core::Fail(NotOnCurve());
    Bn xy = f.Mul(x.get(), y.get());
    Bn nx = f.Mul(f.Add(xy.get(), xy.get()).get(), den_x.get());
    Bn ny = f.Mul(f.Add(xx.get(), yy2.get()).get(), den_y.get());
    // Replaced only now, since both new coordinates are computed from the old pair.
    x = std::move(nx);
    y = std::move(ny);
  }
  if (BN_is_zero(x.get()) && BN_is_one(y.get())) {
    return core::Fail(core::Error::New("weak key: point of small order"));
  }
  return {};
}

core::Result<std::string> ParsePublicKey(std::string_view text) {
  auto bytes = core::Base64Decode(core::TrimUnicodeSpace(text));
  if (!bytes) return core::Fail(core::Wrap(bytes.error(), "public key: invalid base64"));
  // Checked here as well as in CheckPublicPoint so that the message can give the actual length.
  if (bytes->size() != 32) {
    return core::Fail(core::Errorf("public key: want 32 bytes, got {}", bytes->size()));
  }
  if (auto r = CheckPublicPoint(*bytes); !r) return core::Fail(core::Wrap(r.error(), "public key"));
  return bytes;
}

}  // namespace dovrik::updater
