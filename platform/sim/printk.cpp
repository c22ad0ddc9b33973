// printk and scnprintf with the kernel's format rules, and the captured
// kernel log behind them.
#include <sim/clock.h>
#include <sim/context.h>
#include <sim/log.h>
#include <sim/symbols.h>
#include <zsnplat/printk.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

enum : unsigned { ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64 };

struct Spec {
	unsigned flags = 0;
	int width = -1;
	int precision = -1;
	int base = 10;
};

void pad(std::string &out, int n, char c)
{
	if (n > 0)
		out.append((size_t)n, c);
}

// An integer as the kernel's number() lays it out: a '0' flag still pads
// when a precision is given, '#' gives "0x"/"0X" even for zero and "0" for
// non-zero octal, and a zero value always shows one digit.
void number(std::string &out, unsigned long long num, bool negative, Spec s)
{
	if (s.flags & LEFT)
		s.flags &= ~ZEROPAD;
	char sign = 0;
	if (s.flags & SIGN) {
		if (negative)
			sign = '-';
		else if (s.flags & PLUS)
			sign = '+';
		else if (s.flags & SPACE)
			sign = ' ';
	}
	int width = s.width;
	if (sign)
		width--;
	const bool is_zero = num == 0;
	bool prefix = (s.flags & SPECIAL) && s.base != 10;
	if (prefix)
		width -= s.base == 16 ? 2 : (is_zero ? 0 : 1);
	const char *digits = (s.flags & SMALL) ? "0123456789abcdef" : "0123456789ABCDEF";
	char tmp[24];
	int n = 0;
	do {
		tmp[n++] = digits[num % (unsigned)s.base];
		num /= (unsigned)s.base;
	} while (num);
	int precision = s.precision > n ? s.precision : n;
	width -= precision;
	if (!(s.flags & (ZEROPAD | LEFT)))
		pad(out, width, ' '), width = 0;
	if (sign)
		out += sign;
	if (prefix) {
		if (s.base == 16 || !is_zero)
			out += '0';
		if (s.base == 16)
			out += (s.flags & SMALL) ? 'x' : 'X';
	}
	if (!(s.flags & LEFT))
		pad(out, width, (s.flags & ZEROPAD) ? '0' : ' '), width = 0;
	pad(out, precision - n, '0');
	while (n)
		out += tmp[--n];
	pad(out, width, ' ');
}

void string(std::string &out, const char *str, const Spec &s)
{
	// The kernel prints these instead of faulting on a bad string pointer.
	if (!str)
		str = "(null)";
	else if ((unsigned long)str < 4096 || (unsigned long)str >= (unsigned long)-4095)
		str = "(efault)";
	size_t len = s.precision >= 0 ? strnlen(str, (size_t)s.precision) : strlen(str);
	int fill = s.width - (int)len;
	if (!(s.flags & LEFT))
		pad(out, fill, ' ');
	out.append(str, len);
	if (s.flags & LEFT)
		pad(out, fill, ' ');
}

void hex_address(char *buf, size_t size, unsigned long addr) { snprintf(buf, size, "0x%lx", addr); }

// %p and its extensions. Returns after the extension letters, which the
// kernel always skips (every alphanumeric after "%p").
const char *pointer(std::string &out, const char *fmt, void *ptr, Spec s)
{
	unsigned long addr = (unsigned long)ptr;
	char buf[320];
	switch (*fmt) {
	case 's':
	case 'S': {
		auto sym = sim::symbols::lookup(addr);
		if (!sym)
			hex_address(buf, sizeof(buf), addr);
		else if (*fmt == 's')
			snprintf(buf, sizeof(buf), "%s", sym->name.c_str());
		else
			snprintf(buf, sizeof(buf), "%s+0x%lx/0x%lx", sym->name.c_str(), (unsigned long)sym->offset,
				 (unsigned long)sym->size);
		s.precision = -1;
		string(out, buf, s);
		break;
	}
	case 'x': {
		// Raw value: 16 zero-padded hex digits unless a width is given.
		s.base = 16;
		s.flags |= SMALL;
		if (s.width == -1) {
			s.width = 16;
			s.flags |= ZEROPAD;
		}
		number(out, addr, false, s);
		break;
	}
	default:
		// The kernel prints a hashed value; the model prints the address
		// itself, so logs stay deterministic and traceable.
		hex_address(buf, sizeof(buf), addr);
		s.precision = -1;
		string(out, buf, s);
		break;
	}
	while (isalnum((unsigned char)*fmt))
		fmt++;
	return fmt;
}

// Formats like the kernel's vsnprintf. An invalid conversion ends the
// output there, as the kernel does, since the arguments can no longer be
// matched.
void format(std::string &out, const char *fmt, va_list ap)
{
	while (*fmt) {
		if (*fmt != '%') {
			const char *end = strchr(fmt, '%');
			size_t n = end ? (size_t)(end - fmt) : strlen(fmt);
			out.append(fmt, n);
			fmt += n;
			continue;
		}
		fmt++;
		Spec s;
		for (;; fmt++) {
			if (*fmt == '-')
				s.flags |= LEFT;
			else if (*fmt == '+')
				s.flags |= PLUS;
			else if (*fmt == ' ')
				s.flags |= SPACE;
			else if (*fmt == '#')
				s.flags |= SPECIAL;
			else if (*fmt == '0')
				s.flags |= ZEROPAD;
			else
				break;
		}
		if (*fmt == '*') {
			s.width = va_arg(ap, int);
			if (s.width < 0) {
				s.width = -s.width;
				s.flags |= LEFT;
			}
			fmt++;
		} else if (isdigit((unsigned char)*fmt)) {
			s.width = 0;
			while (isdigit((unsigned char)*fmt))
				s.width = s.width * 10 + (*fmt++ - '0');
		}
		if (*fmt == '.') {
			fmt++;
			if (*fmt == '*') {
				s.precision = va_arg(ap, int);
				fmt++;
			} else {
				s.precision = 0;
				while (isdigit((unsigned char)*fmt))
					s.precision = s.precision * 10 + (*fmt++ - '0');
			}
			if (s.precision < 0)
				s.precision = 0;
		}
		// Length: 'H' hh, 'h', 'l', 'L' ll, 'z' size_t, 't' ptrdiff_t.
		char qual = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't' ||
		    *fmt == 'j') {
			qual = *fmt++;
			if (qual == 'h' && *fmt == 'h') {
				qual = 'H';
				fmt++;
			} else if (qual == 'l' && *fmt == 'l') {
				qual = 'L';
				fmt++;
			} else if (qual == 'j') {
				qual = 'L';
			}
		}
		char conv = *fmt;
		if (!conv)
			return;
		fmt++;
		switch (conv) {
		case '%':
			out += '%';
			continue;
		case 'c': {
			char c = (char)va_arg(ap, int);
			int fill = s.width - 1;
			if (!(s.flags & LEFT))
				pad(out, fill, ' ');
			out += c;
			if (s.flags & LEFT)
				pad(out, fill, ' ');
			continue;
		}
		case 's':
			string(out, va_arg(ap, const char *), s);
			continue;
		case 'p':
			fmt = pointer(out, fmt, va_arg(ap, void *), s);
			continue;
		case 'd':
		case 'i':
			s.flags |= SIGN;
			break;
		case 'u':
			break;
		case 'x':
			s.flags |= SMALL;
			s.base = 16;
			break;
		case 'X':
			s.base = 16;
			break;
		case 'o':
			s.base = 8;
			break;
		default:
			return;
		}
		unsigned long long u;
		bool negative = false;
		if (s.flags & SIGN) {
			long long v;
			switch (qual) {
			case 'H': v = (signed char)va_arg(ap, int); break;
			case 'h': v = (short)va_arg(ap, int); break;
			case 'l': v = va_arg(ap, long); break;
			case 'L': v = va_arg(ap, long long); break;
			case 'z': case 'Z': v = va_arg(ap, ssize_t); break;
			case 't': v = va_arg(ap, long); break;
			default: v = va_arg(ap, int); break;
			}
			negative = v < 0;
			u = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
		} else {
			switch (qual) {
			case 'H': u = (unsigned char)va_arg(ap, unsigned int); break;
			case 'h': u = (unsigned short)va_arg(ap, unsigned int); break;
			case 'l': u = va_arg(ap, unsigned long); break;
			case 'L': u = va_arg(ap, unsigned long long); break;
			case 'z': case 'Z': u = va_arg(ap, size_t); break;
			case 't': u = (unsigned long)va_arg(ap, long); break;
			default: u = va_arg(ap, unsigned int); break;
			}
		}
		number(out, u, negative, s);
	}
}

// The kernel's record limit: longer messages are cut.
constexpr size_t LOG_LINE_MAX = 1024 - 32;

struct Log {
	std::mutex lock;
	std::vector<sim::log::Entry> entries;
	bool echo;
	Log()
	{
		const char *e = getenv("ZSN_SIM_LOG");
		echo = e && e[0] == '1';
	}
};

Log &the_log()
{
	static Log *l = new Log;
	return *l;
}

} // namespace

namespace sim::log {

void append(int level, std::string text)
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	if (l.echo) {
		fprintf(stderr, "<%d>%s", level, text.c_str());
		if (text.empty() || text.back() != '\n')
			fputc('\n', stderr);
	}
	l.entries.push_back(Entry{level, std::move(text)});
}

std::vector<Entry> entries()
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	return l.entries;
}

void clear()
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	l.entries.clear();
}

bool contains(int level, std::string_view text)
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	for (auto &e : l.entries)
		if (e.level == level && e.text == text)
			return true;
	return false;
}

bool contains(std::string_view text) { return count(text) > 0; }

size_t count(std::string_view text)
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	size_t n = 0;
	for (auto &e : l.entries)
		n += e.text == text;
	return n;
}

size_t count_containing(std::string_view fragment) { return matching(fragment).size(); }

std::vector<Entry> matching(std::string_view fragment)
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	std::vector<Entry> out;
	for (auto &e : l.entries)
		if (e.text.find(fragment) != std::string::npos)
			out.push_back(e);
	return out;
}

std::string dump()
{
	std::string s;
	for (auto &e : entries()) {
		s += "<" + std::to_string(e.level) + ">" + e.text;
		if (e.text.empty() || e.text.back() != '\n')
			s += '\n';
	}
	return s;
}

void set_echo(bool on)
{
	Log &l = the_log();
	std::lock_guard g(l.lock);
	l.echo = on;
}

} // namespace sim::log

extern "C" {

int _printk(const char *fmt, ...)
{
	// Level prefixes: SOH + '0'..'7', 'd' (default) or 'c' (continuation),
	// possibly several; anything else after SOH is text.
	int level = sim::log::DEFAULT;
	while (fmt[0] == KERN_SOH[0]) {
		char c = fmt[1];
		if (c >= '0' && c <= '7')
			level = c - '0';
		else if (c != 'd' && c != 'c')
			break;
		fmt += 2;
	}
	std::string text;
	va_list ap;
	va_start(ap, fmt);
	format(text, fmt, ap);
	va_end(ap);
	if (text.size() > LOG_LINE_MAX)
		text.resize(LOG_LINE_MAX);
	int n = (int)text.size();
	sim::log::append(level, std::move(text));
	return n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	if (size == 0)
		return 0;
	std::string text;
	va_list ap;
	va_start(ap, fmt);
	format(text, fmt, ap);
	va_end(ap);
	size_t n = text.size() < size - 1 ? text.size() : size - 1;
	memcpy(buf, text.data(), n);
	buf[n] = '\0';
	return (int)n;
}

namespace {

constexpr uint32_t RATELIMIT_MAGIC = 0x524c4d54;

struct RatelimitModel {
	uint32_t magic;
	std::mutex lock;     // the kernel's raw spinlock, only ever tried
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
};
static_assert(sizeof(RatelimitModel) <= sizeof(struct ratelimit_state) &&
		      alignof(RatelimitModel) <= alignof(struct ratelimit_state),
	      "ratelimit_state storage too small");

} // namespace

void zsn_ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	std::memset(rs, 0, sizeof(*rs));
	auto *m = new (rs) RatelimitModel;
	m->magic = RATELIMIT_MAGIC;
	m->interval = interval;
	m->burst = burst;
	m->printed = m->missed = 0;
	m->begin = 0;
}

// lib/ratelimit.c of 6.1: a contended state says no; the first call starts
// the interval; a call after it logs what was held back and starts anew.
int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	auto *m = reinterpret_cast<RatelimitModel *>(rs);
	if (m->magic != RATELIMIT_MAGIC)
		sim::bug("___ratelimit on an uninitialised ratelimit_state (%p)", (void *)rs);
	if (!m->interval)
		return 1;
	std::unique_lock<std::mutex> g(m->lock, std::try_to_lock);
	if (!g.owns_lock())
		return 0;
	const unsigned long now = sim::clock::jiffies();
	if (!m->begin)
		m->begin = now;
	if ((long)(m->begin + (unsigned long)m->interval - now) < 0) {
		if (m->missed) {
			_printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, m->missed);
			m->missed = 0;
		}
		m->begin = now;
		m->printed = 0;
	}
	if (m->burst && m->burst > m->printed) {
		m->printed++;
		return 1;
	}
	m->missed++;
	return 0;
}

} // extern "C"
