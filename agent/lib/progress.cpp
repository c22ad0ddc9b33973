#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace zsn::agent {

std::string human_bytes(uint64_t bytes)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	if (bytes < 1024)
		return std::to_string(bytes) + " B";
	double v = (double)bytes;
	int u = 0;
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
	if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 100 * 3600.0)
		return "--";
	long s = std::lround(seconds);
	char buf[32];
	if (s < 60)
		std::snprintf(buf, sizeof(buf), "%lds", s);
	else if (s < 3600)
		std::snprintf(buf, sizeof(buf), "%ldm%02lds", s / 60, s % 60);
	else
		std::snprintf(buf, sizeof(buf), "%ldh%02ldm", s / 3600, (s % 3600) / 60);
	return buf;
}

std::string format_progress(const ProgressSample &s, int width)
{
	double rate = s.elapsed > 0 ? (double)s.done / s.elapsed : 0;
	std::string tail;
	char pct[16] = "";
	if (s.total) {
		uint64_t done = s.done > s.total ? s.total : s.done;
		std::snprintf(pct, sizeof(pct), "%3d%%", (int)(done * 100 / s.total));
		tail = std::string(pct) + "  " + human_bytes(done) + " / " + human_bytes(s.total);
	} else {
		tail = human_bytes(s.done);
	}
	tail += "  " + human_bytes((uint64_t)rate) + "/s";
	if (s.total) {
		double left = rate > 0 ? (double)(s.total - std::min(s.done, s.total)) / rate : -1;
		tail += "  ETA " + human_duration(left);
	}
	int bar = width - (int)tail.size() - 4;
	if (bar < 10 || !s.total)
		return tail;
	int filled = (int)((double)std::min(s.done, s.total) / (double)s.total * bar);
	std::string out = "[";
	out.append((size_t)filled, '#');
	out.append((size_t)(bar - filled), '.');
	out += "]  ";
	return out + tail;
}

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled) {}

ProgressBar::~ProgressBar() { finish(); }

bool ProgressBar::stderr_is_terminal() { return ::isatty(2) == 1; }

void ProgressBar::update(const ProgressSample &s)
{
	if (!enabled_)
		return;
	if (last_ >= 0 && s.elapsed - last_ < 0.1 && s.done < s.total)
		return;
	last_ = s.elapsed;
	std::fprintf(stderr, "\r%s\033[K", format_progress(s).c_str());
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
