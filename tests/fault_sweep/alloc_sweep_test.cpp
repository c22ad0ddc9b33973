// Allocation failures over the whole agent scenario (fault_sweep.h). One
// run counts the allocations of each call site; then, for every site, runs
// fail its 1st, 2nd, 3rd and a spread of later allocations up to its last
// (ZSN_SWEEP_SAMPLES sets how many later ones; 0 tries every one). Every
// run must keep the promises of the scenario, and a run whose fault made
// anything fail must say so to the agent: a failed command with the
// driver's error in the kernel log, or the session's error state.
#include "fault_sweep.h"

#include "sim_fixture.h"

#include <sim/clock.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace {

class AllocSweep : public SimTest {};

std::vector<uint64_t> nths(uint64_t count, unsigned samples)
{
	std::set<uint64_t> n;
	if (samples == 0) {
		for (uint64_t i = 1; i <= count; i++)
			n.insert(i);
	} else {
		for (uint64_t i = 1; i <= std::min<uint64_t>(3, count); i++)
			n.insert(i);
		for (unsigned k = 1; k <= samples; k++)
			n.insert(std::max<uint64_t>(1, count * k / samples));
	}
	return {n.begin(), n.end()};
}

TEST_F(AllocSweep, EveryFailedAllocationIsSurvivedAndReported)
{
	sim::clock::set_scale(1000);
	const char *env = getenv("ZSN_SWEEP_SAMPLES");
	const unsigned samples = env ? (unsigned)atoi(env) : 3;
	const bool verbose = getenv("ZSN_SWEEP_VERBOSE") != nullptr;
	const char *from = getenv("ZSN_SWEEP_FROM");   // skip to this run, to look at one
	const unsigned first_run = from ? (unsigned)atoi(from) : 0;
	const char *only = getenv("ZSN_SWEEP_ONLY");   // just this run
	const unsigned only_run = only ? (unsigned)atoi(only) : ~0u;

	// The counting run: what each site allocates in one scenario.
	std::map<std::pair<const void *, sim::mem::Kind>, uint64_t> before;
	for (const auto &s : sim::mem::sites())
		before[{s.addr, s.kind}] = s.count;
	sweep::Outcome clean = sweep::run({});
	ASSERT_EQ(clean.start_rc, 0) << clean.log;
	ASSERT_TRUE(clean.wrong.empty()) << sweep::describe(clean);
	ASSERT_EQ(clean.session_error, "") << clean.log;
	struct Site {
		sim::mem::SiteCount s;
		uint64_t count;
	};
	std::vector<Site> sites;
	// The driver's own sites: an allocation the model or this test makes
	// for itself (a test's request, its open of the snapshot device) is no
	// allocation of the driver's.
	auto foreign = [](const std::string &name) {
		for (const char *prefix : {"sim::", "sweep::", "e2e::", "std::", "testing::"})
			if (name.rfind(prefix, 0) == 0)
				return true;
		return false;
	};
	for (const auto &s : sim::mem::sites()) {
		uint64_t n = s.count - before[{s.addr, s.kind}];
		if (n && !foreign(s.site))
			sites.push_back({s, n});
	}
	ASSERT_FALSE(sites.empty());

	unsigned runs = 0, hit = 0, absorbed = 0, reported = 0;
	std::string table;
	for (const Site &site : sites) {
		unsigned site_hit = 0, site_reported = 0, site_tried = 0;
		// Each n once, and the first allocation a second time with the
		// attempt after it failing too (the retry of a site that retries).
		std::vector<std::pair<uint64_t, uint64_t>> tries;
		for (uint64_t n : nths(site.count, samples))
			tries.emplace_back(n, 1);
		tries.emplace_back(1, 2);
		for (auto [n, times] : tries) {
			SCOPED_TRACE(std::string(sim::mem::kind_name(site.s.kind)) + " from " + site.s.site + ", allocation " +
				     std::to_string(n) + " of " + std::to_string(site.count) + (times > 1 ? " and its retry" : ""));
			if (runs < first_run || (only && runs != only_run)) {
				runs++;
				continue;
			}
			if (verbose)
				fprintf(stderr, "sweep %u: %s from %s, allocation %lu of %lu%s\n", runs,
					sim::mem::kind_name(site.s.kind), site.s.site.c_str(), (unsigned long)n,
					(unsigned long)site.count, times > 1 ? " and its retry" : "");
			const uint64_t injected = sim::mem::failures_injected();
			sweep::Hooks h;
			h.armed = [&, n = n, times = times] { sim::mem::fail_site(site.s.addr, site.s.kind, n, times); };
			sweep::Outcome o = sweep::run(h);
			runs++;
			ASSERT_FALSE(o.stuck) << "the unload could not stop the session: " << sweep::describe(o) << "\n"
					      << o.log;
			const bool failed = sim::mem::failures_injected() > injected;
			hit += failed;

			EXPECT_TRUE(o.leaks.empty()) << "left after unload:\n" << o.leaks << o.log;
			EXPECT_TRUE(o.wrong.empty()) << sweep::describe(o) << "\n" << o.log;
			EXPECT_EQ(o.source_write_errors, 0u) << "a source write failed: " << sweep::describe(o);
			EXPECT_EQ(o.unload_rc, 0) << o.log;
			if (o.start_rc == 0) {
				EXPECT_EQ(o.stop_retry_rc, 0) << o.log;
				EXPECT_TRUE(o.records_cover_writes || o.tracking != 1)
					<< "a write is missing from records that claim to be complete\n" << o.log;
			}
			const bool command_failed = o.bind_rc || o.start_rc || o.wait_rc || o.fetch_rc || o.stop_rc;
			const bool session_failed = !o.session_error.empty();
			const bool io_failed = o.snapshot_read_errors || o.snapshot_write_errors;
			if (command_failed) {
				EXPECT_TRUE(o.logged_error) << "a command failed with nothing in the log: " << sweep::describe(o)
							    << "\n" << o.log;
			}
			if (io_failed && !command_failed) {
				EXPECT_TRUE(session_failed || o.tracking != 1 || o.logged_error)
					<< "snapshot I/O failed while the session looks healthy: " << sweep::describe(o) << "\n"
					<< o.log;
			}
			site_tried++;
			site_hit += failed;
			if (failed && !command_failed && !session_failed && !io_failed && o.tracking == 1) {
				absorbed++;
			} else if (failed) {
				reported++;
				site_reported++;
			}
			if (HasFailure())
				return;
		}
		char line[512];
		snprintf(line, sizeof(line), "  %-8s %-60.60s %5lu allocations, %u runs, %u hit, %u reported\n",
			 sim::mem::kind_name(site.s.kind), site.s.site.c_str(), (unsigned long)site.count, site_tried,
			 site_hit, site_reported);
		table += line;
	}
	if (verbose)
		fprintf(stderr, "%s", table.c_str());
	printf("alloc sweep: %zu sites, %u runs, %u hit their fault (%u reported, %u absorbed)\n", sites.size(), runs,
	       hit, reported, absorbed);
}

} // namespace
