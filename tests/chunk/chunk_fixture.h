// Shared by the block-map tests: the model's clean start and leak check,
// plus a count of what the test itself still holds, by kind.
#ifndef ZSN_TESTS_CHUNK_FIXTURE_H
#define ZSN_TESTS_CHUNK_FIXTURE_H

#include "sim_fixture.h"

#include <sim/context.h>
#include <sim/log.h>
#include <sim/mem.h>

#include <string>

#include "chunk.h"

class LeakCheckedTest : public SimTest {
protected:
	void SetUp() override
	{
		SimTest::SetUp();
		mark_ = sim::mem::mark();
	}

	// Live allocations of one kind made by this test so far.
	size_t live_of(sim::mem::Kind kind) const
	{
		size_t n = 0;
		for (const auto &a : sim::mem::live_since(mark_))
			n += a.kind == kind;
		return n;
	}

	static std::string err(const std::string &body) { return "zsn: ERROR: " + body + "\n"; }

	uint64_t mark_ = 0;
};

#endif
