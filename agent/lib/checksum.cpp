#include "checksum.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zsn::agent {

namespace {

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

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

constexpr uint32_t K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#if defined(__x86_64__)
bool cpu_has_sha()
{
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19)) || !(c & (1u << 9)))
		return false;   // SSE4.1 and SSSE3
	if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
		return false;
	return (b >> 29) & 1;
}

// Two rounds per instruction with the SHA extensions; the message schedule
// four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_ni(uint32_t h[8], const uint8_t *p, size_t n)
{
	const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
	__m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[0]));
	__m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&h[4]));
	tmp = _mm_shuffle_epi32(tmp, 0xB1);
	s1 = _mm_shuffle_epi32(s1, 0x1B);
	__m128i s0 = _mm_alignr_epi8(tmp, s1, 8);   // ABEF
	s1 = _mm_blend_epi16(s1, tmp, 0xF0);        // CDGH
	while (n--) {
		const __m128i abef = s0, cdgh = s1;
		__m128i m[4];
		for (int j = 0; j < 4; j++)
			m[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j)), mask);
		for (int i = 0; i < 16; i++) {
			__m128i msg = _mm_add_epi32(m[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(&K[4 * i])));
			s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
			if (i < 12) {
				__m128i w7 = _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4);
				__m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]), w7);
				m[i & 3] = _mm_sha256msg2_epu32(x, m[(i + 3) & 3]);
			}
			msg = _mm_shuffle_epi32(msg, 0x0E);
			s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
		}
		s0 = _mm_add_epi32(s0, abef);
		s1 = _mm_add_epi32(s1, cdgh);
		p += 64;
	}
	tmp = _mm_shuffle_epi32(s0, 0x1B);
	s1 = _mm_shuffle_epi32(s1, 0xB1);
	s0 = _mm_blend_epi16(tmp, s1, 0xF0);
	s1 = _mm_alignr_epi8(s1, tmp, 8);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(&h[0]), s0);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(&h[4]), s1);
}
#endif

std::atomic<bool> force_portable{false};

bool use_ni()
{
#if defined(__x86_64__)
	static const bool has = cpu_has_sha();
	return has && !force_portable.load(std::memory_order_relaxed);
#else
	return false;
#endif
}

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

Sha256::Sha256()
{
	static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
					     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	std::memcpy(h_, init, sizeof(h_));
}

void Sha256::block(const uint8_t *p)
{
	uint32_t w[64];
	for (int i = 0; i < 16; i++)
		w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
		       (uint32_t)p[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
		uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
	for (int i = 0; i < 64; i++) {
		uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
		uint32_t ch = (e & f) ^ (~e & g);
		uint32_t t1 = h + S1 + ch + K[i] + w[i];
		uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
		uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
		uint32_t t2 = S0 + maj;
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	h_[0] += a;
	h_[1] += b;
	h_[2] += c;
	h_[3] += d;
	h_[4] += e;
	h_[5] += f;
	h_[6] += g;
	h_[7] += h;
}

bool Sha256::accelerated() { return use_ni(); }
void Sha256::use_portable(bool on) { force_portable = on; }

void Sha256::blocks(const uint8_t *p, size_t n)
{
#if defined(__x86_64__)
	if (use_ni()) {
		sha256_ni(h_, p, n);
		return;
	}
#endif
	while (n--) {
		block(p);
		p += 64;
	}
}

void Sha256::update(const void *data, size_t len)
{
	auto *p = static_cast<const uint8_t *>(data);
	total_ += len;
	if (buf_len_) {
		size_t n = std::min(len, sizeof(buf_) - buf_len_);
		std::memcpy(buf_ + buf_len_, p, n);
		buf_len_ += n;
		p += n;
		len -= n;
		if (buf_len_ < sizeof(buf_))
			return;
		blocks(buf_, 1);
		buf_len_ = 0;
	}
	if (len >= 64) {
		blocks(p, len / 64);
		p += len & ~(size_t)63;
		len &= 63;
	}
	std::memcpy(buf_, p, len);
	buf_len_ = len;
}

Sha256::Digest Sha256::finish()
{
	uint64_t bits = total_ * 8;
	uint8_t pad[72] = {0x80};
	size_t padlen = (buf_len_ < 56) ? 56 - buf_len_ : 120 - buf_len_;
	update(pad, padlen);
	uint8_t len_be[8];
	for (int i = 0; i < 8; i++)
		len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
	update(len_be, 8);
	Digest d;
	for (int i = 0; i < 8; i++) {
		d[4 * i] = (uint8_t)(h_[i] >> 24);
		d[4 * i + 1] = (uint8_t)(h_[i] >> 16);
		d[4 * i + 2] = (uint8_t)(h_[i] >> 8);
		d[4 * i + 3] = (uint8_t)h_[i];
	}
	return d;
}

Sha256::Digest Sha256::of(const void *data, size_t len)
{
	Sha256 s;
	s.update(data, len);
	return s.finish();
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
