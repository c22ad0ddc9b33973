// The options of `zsnctl-model demo`: the driver and the agent end to end on the
// embedded kernel model (agent/model/demo.cpp), with a proof that both
// backups hold exactly the snapshot-time contents.
#ifndef ZSN_AGENT_DEMO_H
#define ZSN_AGENT_DEMO_H

#include <cstdint>
#include <ostream>
#include <string>

namespace zsn::agent {

struct DemoOptions {
	int writers = 4;
	double run_seconds = 2.0;      // writers run this long between the snapshots
	uint64_t fill_bytes = 512ull << 20;
	std::string keep_dir;          // keep images and state here (default: a temporary directory, removed)
	bool json = false;             // the report as JSON
	bool quiet = false;            // nothing but a failure's reason (on stderr)
};

} // namespace zsn::agent

#endif
