// Checksums of the agent: CRC-32C for journal entries (short, cheap, catches
// torn and flipped entries), SHA-256 for backup images (OpenSSL's libcrypto,
// which uses the processor's SHA instructions where it has them), and a fast 64-bit
// block hash for comparing contents in memory (the demo's proof).
#ifndef ZSN_AGENT_CHECKSUM_H
#define ZSN_AGENT_CHECKSUM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;   // OpenSSL's EVP_MD_CTX

namespace zsn::agent {

uint32_t crc32c(const void *data, size_t len, uint32_t crc = 0);

class Sha256 {
public:
	using Digest = std::array<uint8_t, 32>;
	Sha256();
	~Sha256();
	Sha256(const Sha256 &) = delete;
	Sha256 &operator=(const Sha256 &) = delete;
	void update(const void *data, size_t len);
	Digest finish();
	static Digest of(const void *data, size_t len);
	static std::string hex(const Digest &d);

private:
	::evp_md_ctx_st *ctx_;
};

// Not a cryptographic hash: distinct contents give distinct values with
// overwhelming probability, which is all an in-memory comparison needs.
uint64_t block_hash64(const void *data, size_t len, uint64_t seed = 0);

// True when every byte is zero.
bool all_zero(const void *data, size_t len);

} // namespace zsn::agent

#endif
