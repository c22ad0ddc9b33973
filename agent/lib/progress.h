// Progress of a backup as the user sees it: a bar with bytes, rate and time
// left on a terminal, nothing otherwise.
#ifndef ZSN_AGENT_PROGRESS_H
#define ZSN_AGENT_PROGRESS_H

#include <cstdint>
#include <string>

namespace zsn::agent {

// "1.5 GiB", "812.0 MiB", "4.0 KiB", "17 B".
std::string human_bytes(uint64_t bytes);
// "0.04s", "0.4s", "3s", "1m05s", "2h03m"; "--" for an unknown time.
std::string human_duration(double seconds);
// "1 break", "2 breaks", "3 entries" (with many = "entries").
std::string plural(uint64_t n, const std::string &one, const std::string &many = "");

struct ProgressSample {
	uint64_t done = 0;        // bytes handled so far
	uint64_t total = 0;       // bytes to handle (0: unknown; with done 0 too: the phase has no bytes)
	double elapsed = 0;       // seconds since the start
	std::string phase;        // what is being done ("reading", "base copy and verify", ...)
};

// One line of exactly `width` columns (no newline), its fields of fixed
// widths so the line does not jump as the numbers grow:
// "reading  [#####.....]  42%   1.2 GiB /   3.0 GiB  210.5 MiB/s  ETA 9s"
// The bar takes what the fields leave; on a narrow line it goes first.
std::string format_progress(const ProgressSample &s, int width = 80);

// Draws a progress line on stderr when stderr is a terminal, at most every
// 100 ms, as wide as the terminal; clears it at the end. A resized window
// (SIGWINCH) has the next update clear the line and draw it at the new
// width at once.
class ProgressBar {
public:
	explicit ProgressBar(bool enabled);
	~ProgressBar();
	void update(const ProgressSample &s);
	void finish();
	static bool stderr_is_terminal();

private:
	bool enabled_;
	bool drawn_ = false;
	bool handler_ = false;
	double last_ = -1;
	int width_ = 0;
	std::string phase_;
};

} // namespace zsn::agent

#endif
