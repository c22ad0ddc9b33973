// Checksums of the agent: CRC-32C for journal entries (short, cheap, catches
// torn and flipped entries), SHA-256 for backup images, and a fast 64-bit
// block hash for comparing contents in memory (the demo's proof).
#ifndef ZSN_AGENT_CHECKSUM_H
#define ZSN_AGENT_CHECKSUM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zsn::agent {

uint32_t crc32c(const void *data, size_t len, uint32_t crc = 0);

class Sha256 {
public:
	using Digest = std::array<uint8_t, 32>;
	Sha256();
	void update(const void *data, size_t len);
	Digest finish();
	static Digest of(const void *data, size_t len);
	static std::string hex(const Digest &d);

	// True when the processor's SHA extensions are used.
	static bool accelerated();
	// Forces the portable code (tests compare the two).
	static void use_portable(bool on);

private:
	void blocks(const uint8_t *p, size_t n);
	void block(const uint8_t *p);
	uint32_t h_[8];
	uint8_t buf_[64];
	size_t buf_len_ = 0;
	uint64_t total_ = 0;
};

// Not a cryptographic hash: distinct contents give distinct values with
// overwhelming probability, which is all an in-memory comparison needs.
uint64_t block_hash64(const void *data, size_t len, uint64_t seed = 0);

// True when every byte is zero.
bool all_zero(const void *data, size_t len);

} // namespace zsn::agent

#endif
