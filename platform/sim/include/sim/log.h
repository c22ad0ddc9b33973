// The model's kernel log: every printk is captured as one entry with its
// level and its text exactly as formatted (trailing newline included).
// Echo to stderr is off unless ZSN_SIM_LOG=1 or set_echo(true).
#ifndef SIM_LOG_H
#define SIM_LOG_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim::log {

constexpr int ERR = 3;
constexpr int WARNING = 4;
constexpr int INFO = 6;
constexpr int DEFAULT = 4;   // a message without a level prefix

struct Entry {
	int level;
	std::string text;
};

std::vector<Entry> entries();
void clear();
// Exact line matches (text includes its newline).
bool contains(int level, std::string_view text);
bool contains(std::string_view text);            // at any level
size_t count(std::string_view text);             // at any level
// Substring matches, for lines with variable parts.
size_t count_containing(std::string_view fragment);
std::vector<Entry> matching(std::string_view fragment);
// The whole log, one "<level>text" per entry, for failure messages.
std::string dump();
void set_echo(bool on);

// Appends one entry (printk's back end).
void append(int level, std::string text);

} // namespace sim::log

#endif
