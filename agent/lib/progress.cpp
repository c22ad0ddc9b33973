/*
 * Turns byte counts and durations into short text and keeps one status line current on stderr. An
 * update hands its sample to format_progress, which builds a line padded or cut to the given
 * width, and a carriage return makes each line overwrite the one before. The SIGWINCH handler only
 * sets a shared atomic flag; the next update takes the flag and measures the terminal again. The
 * constructor installs that handler, and the destructor clears the line before it puts the old
 * handler back.
 */
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zsn::agent {

std::string human_bytes(uint64_t bytes)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	if (bytes < 1024)
		return std::to_string(bytes) + " B";
	double v = (double)bytes;
	int u = 0;
	// The bound on u keeps the index inside units, so 2^60 bytes print as "1024.0 PiB".
	while (v >= 1024 && u < 5) {
		v /= 1024;
		u++;
	}
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
	return buf;
}

std::string human_duration(double seconds)
{
	// The negated comparison also catches NaN, which compares false with everything.
	if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 100 * 3600.0)
		return "--";
	char buf[32];
	// Below a second a whole number would say "0s" of work that took time.
	if (seconds < 0.95) {
		// The limits sit where rounding would add a digit: 0.096 prints as "0.1s", not "0.10s".
		std::snprintf(buf, sizeof(buf), seconds < 0.095 ? "%.2fs" : "%.1fs", seconds);
		return buf;
	}
	// Rounding comes before the choice of a form, so 59.6 becomes 60 and prints as "1m00s", not
	// "60s".
	long s = std::lround(seconds);
	if (s < 60)
		std::snprintf(buf, sizeof(buf), "%lds", s);
	else if (s < 3600)
		std::snprintf(buf, sizeof(buf), "%ldm%02lds", s / 60, s % 60);
	else
		std::snprintf(buf, sizeof(buf), "%ldh%02ldm", s / 3600, (s % 3600) / 60);
	return buf;
}

std::string plural(uint64_t n, const std::string &one, const std::string &many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

namespace {

std::string padded(std::string s, size_t w, bool left = false)
{
	if (s.size() >= w)
		return s;
	return left ? s + std::string(w - s.size(), ' ') : std::string(w - s.size(), ' ') + s;
}

} // namespace

std::string format_progress(const ProgressSample &s, int width)
{
	double rate = s.elapsed > 0 ? (double)s.done / s.elapsed : 0;
	std::string tail;
	if (!s.total && !s.done) {
		// A phase without a byte count (the commit: sync and rename):
		// its name alone, not "0 B / 1 B".
		std::string out = s.phase;
		if ((int)out.size() > width)
			out.resize(width > 0 ? (size_t)width : 0);
		return out + std::string(width > (int)out.size() ? (size_t)(width - (int)out.size()) : 0, ' ');
	}
	if (s.total) {
		uint64_t done = s.done > s.total ? s.total : s.done;
		char pct[16];
		std::snprintf(pct, sizeof(pct), "%3d%%", (int)(done * 100 / s.total));
		tail = std::string(pct) + "  " + padded(human_bytes(done), 10) + " / " + padded(human_bytes(s.total), 10);
	} else {
		tail = padded(human_bytes(s.done), 10);
	}
	tail += "  " + padded(human_bytes((uint64_t)rate) + "/s", 12);
	if (s.total) {
		// The min keeps the unsigned subtraction from wrapping when done runs past total. Without
		// a rate the -1 makes human_duration print "--".
		double left = rate > 0 ? (double)(s.total - std::min(s.done, s.total)) / rate : -1;
		tail += "  ETA " + padded(human_duration(left), 6, true);
	}
	std::string head = s.phase.empty() ? "" : padded(s.phase, 20, true) + "  ";
	// The 4 columns are the two brackets and two spaces. A phase of up to 20 characters makes the
	// head 22 columns and the tail is 55, so the shortest bar, 10, needs a width of 91.
	int bar = width - (int)head.size() - (int)tail.size() - 4;
	std::string out;
	if (bar < 10 || !s.total) {
		out = head + tail;
	} else {
		int filled = (int)((double)std::min(s.done, s.total) / (double)s.total * bar);
		out = head + "[" + std::string((size_t)filled, '#') + std::string((size_t)(bar - filled), '.') + "]  " + tail;
	}
	if ((int)out.size() > width)
		out.resize(width > 0 ? (size_t)width : 0);
	else
		out.append((size_t)(width - (int)out.size()), ' ');
	return out;
}

namespace {

std::atomic<bool> g_resized{false};
struct sigaction g_old_winch;

void on_winch(int) { g_resized = true; }

// The terminal's width, less the last column, so the line never wraps.
int terminal_width()
{
	winsize ws{};
	if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
		return ws.ws_col - 1;
	return 80;
}

} // namespace

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled)
{
	if (!enabled_)
		return;
	struct sigaction sa {};
	sa.sa_handler = on_winch;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	handler_ = ::sigaction(SIGWINCH, &sa, &g_old_winch) == 0;
	width_ = terminal_width();
}

ProgressBar::~ProgressBar()
{
	finish();
	if (handler_)
		::sigaction(SIGWINCH, &g_old_winch, nullptr);
}

bool ProgressBar::stderr_is_terminal() { return ::isatty(2) == 1; }

void ProgressBar::update(const ProgressSample &s)
{
	if (!enabled_)
		return;
	double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	bool new_phase = s.phase != phase_;
	// Without the handler a resize would go unnoticed, so each update then measures the width
	// itself, and the time limit below does not hold it back.
	bool resized = g_resized.exchange(false) || !handler_;
	// A sample with done at or past total, which includes an unknown total of 0, is drawn however
	// soon it comes.
	if (last_ >= 0 && now - last_ < 0.1 && s.done < s.total && !new_phase && !resized)
		return;
	last_ = now;
	phase_ = s.phase;
	const char *clear = "";
	if (resized) {
		int w = terminal_width();
		// What was drawn at the old width may not fit the new one.
		if (w != width_)
			clear = "\033[K";
		width_ = w;
	}
	std::fprintf(stderr, "\r%s%s", clear, format_progress(s, width_).c_str());
	std::fflush(stderr);
	drawn_ = true;
}

void ProgressBar::finish()
{
	if (drawn_) {
		std::fprintf(stderr, "\r\033[K");
		std::fflush(stderr);
	}
	drawn_ = false;
}

} // namespace zsn::agent
