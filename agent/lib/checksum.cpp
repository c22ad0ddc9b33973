/*
 * Turns byte ranges into checksums by three separate routes: a table-driven CRC that takes eight
 * bytes per step, a wrapper that owns one libcrypto digest context, and a 64-bit mixing hash that
 * runs four lanes side by side. A Sha256 object is fed by update() as often as needed and closed
 * by finish(); of() does the same in one call without an object. Libcrypto failures leave through
 * fail(), while the other functions report no errors. The CRC table is the only state the calls
 * share.
 */
#include "checksum.h"

#include "errors.h"

#include <cstring>

#include <openssl/evp.h>

namespace zsn::agent {

namespace {

// t[0] is the plain per-byte table; t[s][i] carries t[s-1][i] over one more zero byte. So t[7]
// serves the byte that has seven others behind it in a block of eight.
struct CrcTable {
	uint32_t t[8][256];
	CrcTable()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c >> 1) ^ (0x82F63B78U & (0U - (c & 1)));
			t[0][i] = c;
		}
		for (uint32_t i = 0; i < 256; i++)
			for (int s = 1; s < 8; s++)
				t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
	}
};

const CrcTable &crc_table()
{
	static const CrcTable table;
	return table;
}

inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline uint64_t load64(const uint8_t *p)
{
	uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}

} // namespace

uint32_t crc32c(const void *data, size_t len, uint32_t crc)
{
	const CrcTable &tb = crc_table();
	auto *p = static_cast<const uint8_t *>(data);
	// Inverted on entry and again on return, so the result of one call can be passed as `crc` to
	// continue: crc32c(b, nb, crc32c(a, na)) equals the CRC of a followed by b.
	crc = ~crc;
	while (len >= 8) {
		uint64_t v = load64(p) ^ crc;
		crc = tb.t[7][v & 0xFF] ^ tb.t[6][(v >> 8) & 0xFF] ^ tb.t[5][(v >> 16) & 0xFF] ^
		      tb.t[4][(v >> 24) & 0xFF] ^ tb.t[3][(v >> 32) & 0xFF] ^ tb.t[2][(v >> 40) & 0xFF] ^
		      tb.t[1][(v >> 48) & 0xFF] ^ tb.t[0][v >> 56];
		p += 8;
		len -= 8;
	}
	while (len--)
		crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xFF];
	return ~crc;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new())
{
	if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
		fail("SHA-256: libcrypto cannot start a digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void *data, size_t len)
{
	if (len && EVP_DigestUpdate(ctx_, data, len) != 1)
		fail("SHA-256: libcrypto failed");
}

Sha256::Digest Sha256::finish()
{
	Digest d{};
	unsigned n = 0;
	if (EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size())
		fail("SHA-256: libcrypto failed");
	return d;
}

Sha256::Digest Sha256::of(const void *data, size_t len)
{
	Digest d{};
	unsigned n = 0;
	if (EVP_Digest(data, len, d.data(), &n, EVP_sha256(), nullptr) != 1 || n != d.size())
		fail("SHA-256: libcrypto failed");
	return d;
}

std::string Sha256::hex(const Digest &d)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(64);
	for (uint8_t b : d) {
		out += digits[b >> 4];
		out += digits[b & 15];
	}
	return out;
}

uint64_t block_hash64(const void *data, size_t len, uint64_t seed)
{
	constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL, P3 = 0x165667B19E3779F9ULL;
	auto *p = static_cast<const uint8_t *>(data);
	uint64_t h[4] = {seed + P1 + P2, seed + P2, seed, seed - P1};
	size_t n = len;
	while (n >= 32) {
		for (int i = 0; i < 4; i++) {
			h[i] += load64(p + 8 * i) * P2;
			h[i] = rotl64(h[i], 31) * P1;
		}
		p += 32;
		n -= 32;
	}
	uint64_t x = rotl64(h[0], 1) + rotl64(h[1], 7) + rotl64(h[2], 12) + rotl64(h[3], 18);
	for (int i = 0; i < 4; i++)
		x = (x ^ (rotl64(h[i] * P2, 31) * P1)) * P1 + P3;
	x += len;
	while (n >= 8) {
		x ^= rotl64(load64(p) * P2, 31) * P1;
		x = rotl64(x, 27) * P1 + P3;
		p += 8;
		n -= 8;
	}
	while (n--) {
		x ^= (*p++) * P3;
		x = rotl64(x, 11) * P1;
	}
	x ^= x >> 33;
	x *= P2;
	x ^= x >> 29;
	x *= P3;
	x ^= x >> 32;
	return x;
}

bool all_zero(const void *data, size_t len)
{
	auto *p = static_cast<const uint8_t *>(data);
	// Single bytes until the address is a multiple of 8, for the word reads below: an address
	// ending in 5 takes three. An empty range skips every loop and counts as zero.
	while (len && ((uintptr_t)p & 7)) {
		if (*p++)
			return false;
		len--;
	}
	uint64_t acc = 0;
	while (len >= 64) {
		const uint64_t *w = reinterpret_cast<const uint64_t *>(p);
		acc |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
		if (acc)
			return false;
		p += 64;
		len -= 64;
	}
	while (len--)
		acc |= *p++;
	return acc == 0;
}

} // namespace zsn::agent
