#include "identity/point.h"

#include <array>

#include <gmp.h>

namespace quorvane {
namespace {

// RAII for GMP integers, so every path frees them.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> y_le;
  for (int i = 0; i < 32; ++i) y_le[i] = bytes[i];
  const bool x_sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;

  Mpz p, d, y, u, v, t;
  // p = 2^255 - 19
  mpz_ui_pow_ui(p.v, 2, 255);
  mpz_sub_ui(p.v, p.v, 19);
  // y from its little-endian encoding
  mpz_import(y.v, 32, -1, 1, 0, 0, y_le.data());
  if (mpz_cmp(y.v, p.v) >= 0) return false;

  // d = -121665 / 121666 mod p
  mpz_set_ui(t.v, 121666);
  mpz_invert(t.v, t.v, p.v);
  mpz_mul_si(d.v, t.v, -121665);
  mpz_mod(d.v, d.v, p.v);

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  mpz_mul(t.v, y.v, y.v);
  mpz_mod(t.v, t.v, p.v);
  mpz_sub_ui(u.v, t.v, 1);
  mpz_mod(u.v, u.v, p.v);
  mpz_mul(v.v, d.v, t.v);
  mpz_add_ui(v.v, v.v, 1);
  mpz_mod(v.v, v.v, p.v);  // never 0: -1/d is not a square
  mpz_invert(v.v, v.v, p.v);
  mpz_mul(t.v, u.v, v.v);
  mpz_mod(t.v, t.v, p.v);

  if (mpz_sgn(t.v) == 0) return !x_sign;  // x = 0 has no negative form
  return mpz_legendre(t.v, p.v) == 1;
}

}  // namespace quorvane
