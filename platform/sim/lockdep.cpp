// The lock validator: classes, per-thread held stacks, and the graph of
// orders seen so far. The fast path (a pair of classes this thread has
// already checked) touches only the thread's own held list; a new pair takes
// the graph lock once, records the first stack that took it, and is checked
// against the declared ranks and for a cycle.
#include <sim/context.h>
#include <sim/lockdep.h>
#include <sim/symbols.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace sim::lockdep {

namespace {

constexpr int MAX_FRAMES = 16;
constexpr int KINDS = 5;

struct Stack {
	void *frames[MAX_FRAMES];
	int depth = 0;

	void capture() { depth = backtrace(frames, MAX_FRAMES); }
	void print(const char *title) const
	{
		fprintf(stderr, "%s\n", title);
		// Frame 0 is the capture itself, frame 1 the validator.
		for (int i = 2; i < depth; i++)
			fprintf(stderr, "  %s\n", symbols::caller_name(frames[i]).c_str());
	}
};

struct Edge;

} // namespace

struct Class {
	std::string name;
	Kind kind;
	int rank = -1;
	uint32_t id;
	std::vector<Edge *> after; // classes taken while this one was held
};

namespace {

struct Edge {
	Class *from, *to;
	Stack stack; // where `to` was first taken with `from` held
};

struct Held {
	Class *cls;
	const void *lock;
	const void *site; // the call that took it
	bool irq;         // taken in interrupt context
	bool trylock;
};

const char *kind_name(Kind k)
{
	switch (k) {
	case Kind::spinlock: return "spinlock";
	case Kind::semaphore: return "semaphore";
	case Kind::mutex: return "mutex";
	case Kind::rwsem: return "rw_semaphore";
	case Kind::freeze: return "freeze";
	}
	return "lock";
}

struct Graph {
	std::mutex lock;
	std::map<const void *, Class *> classes; // by key: a static lock, or an init site
	std::map<std::pair<uint32_t, uint32_t>, Edge *> edges;
	std::map<std::string, int> class_ranks;
	int kind_ranks[KINDS] = {-1, -1, -1, -1, -1};
	std::atomic<bool> no_nesting[KINDS] = {};
	std::atomic<uint32_t> generation{1};
	uint32_t next_id = 1;
	std::vector<HeldList *> lists; // every thread's, kept reachable
	std::map<const void *, std::vector<HeldList *>> freeze_holders; // a device may be frozen twice
	Class *freeze = nullptr;
};

Graph &graph()
{
	static Graph *g = new Graph; // used from static initialisers and exiting threads
	return *g;
}

std::atomic<bool> on{false};

int rank_for(const Graph &g, const Class &c)
{
	auto it = g.class_ranks.find(c.name);
	return it != g.class_ranks.end() ? it->second : g.kind_ranks[(int)c.kind];
}

} // namespace

struct HeldList {
	std::mutex lock;
	std::vector<Held> held;
};

namespace {

thread_local HeldList *tl_list;
thread_local std::unordered_set<uint64_t> tl_checked;
thread_local uint32_t tl_generation;

bool is_static(const void *addr)
{
	Dl_info info{};
	return dladdr(addr, &info) && info.dli_fname;
}

std::string static_name(const void *lock)
{
	std::string n = symbols::host_name(lock);
	const std::string anonymous = "(anonymous namespace)::";
	if (n.compare(0, anonymous.size(), anonymous) == 0)
		n.erase(0, anonymous.size());
	const size_t plus = n.rfind("+0x0");
	if (plus != std::string::npos && plus + 4 == n.size())
		n.resize(plus);
	return n;
}

// A path after -> ... -> before in the graph, or empty.
bool find_path(Class *from, Class *to, std::vector<Edge *> &path, std::unordered_set<uint32_t> &seen)
{
	if (from == to)
		return true;
	if (!seen.insert(from->id).second)
		return false;
	for (Edge *e : from->after) {
		path.push_back(e);
		if (find_path(e->to, to, path, seen))
			return true;
		path.pop_back();
	}
	return false;
}

[[noreturn]] void report(const char *what, const Held &held, Class *next, const std::vector<Edge *> &earlier)
{
	fprintf(stderr, "======================================================\n");
	fprintf(stderr, "WARNING: %s\n", what);
	fprintf(stderr, "taking %s (%s) while holding %s (%s), taken at %s\n", next->name.c_str(),
		kind_name(next->kind), held.cls->name.c_str(), kind_name(held.cls->kind),
		symbols::caller_name(held.site).c_str());
	for (const Edge *e : earlier) {
		char title[512];
		snprintf(title, sizeof(title), "the other order, %s taken while holding %s, was first seen at:",
			 e->to->name.c_str(), e->from->name.c_str());
		e->stack.print(title);
	}
	bug("%s: %s after %s", what, next->name.c_str(), held.cls->name.c_str());
}

// Records and checks held -> next, once per pair and thread.
void check_order(const Held &held, Class *next)
{
	Graph &g = graph();
	if (held.cls == next)
		return; // one class twice: only the nesting rule below judges it
	const uint32_t gen = g.generation.load();
	if (tl_generation != gen) {
		tl_checked.clear();
		tl_generation = gen;
	}
	const uint64_t pair = (uint64_t)held.cls->id << 32 | next->id;
	if (tl_checked.count(pair))
		return;
	std::lock_guard guard(g.lock);
	auto key = std::make_pair(held.cls->id, next->id);
	if (!g.edges.count(key)) {
		const int held_rank = rank_for(g, *held.cls), next_rank = rank_for(g, *next);
		if (held_rank >= 0 && next_rank >= 0 && next_rank < held_rank)
			report("lock order violated", held, next, {});
		std::vector<Edge *> path;
		std::unordered_set<uint32_t> seen;
		if (find_path(next, held.cls, path, seen))
			report("possible circular locking dependency detected", held, next, path);
		auto *e = new Edge{held.cls, next, {}};
		e->stack.capture();
		g.edges.emplace(key, e);
		held.cls->after.push_back(e);
	}
	tl_checked.insert(pair);
}

void remove_held(HeldList *list, const void *lock)
{
	std::lock_guard guard(list->lock);
	for (size_t i = list->held.size(); i-- > 0;) {
		if (list->held[i].lock == lock) {
			list->held.erase(list->held.begin() + (long)i);
			return;
		}
	}
}

} // namespace

void set_enabled(bool enable) { on.store(enable); }
bool enabled() { return on.load(); }

void rank_class(const std::string &name, int rank)
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	g.class_ranks[name] = rank;
	g.generation++;
}

void rank_kind(Kind kind, int rank)
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	g.kind_ranks[(int)kind] = rank;
	g.generation++;
}

void forbid_nesting(Kind kind)
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	g.no_nesting[(int)kind].store(true);
}

void reset()
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	for (auto &[key, e] : g.edges)
		delete e;
	g.edges.clear();
	for (auto &[key, c] : g.classes)
		c->after.clear();
	g.class_ranks.clear();
	for (int k = 0; k < KINDS; k++) {
		g.kind_ranks[k] = -1;
		g.no_nesting[k].store(false);
	}
	g.generation++;
}

bool has_order(const std::string &held, const std::string &taken)
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	for (auto &[key, e] : g.edges)
		if (e->from->name == held && e->to->name == taken)
			return true;
	return false;
}

Class *class_of(const void *lock, const void *site, Kind kind)
{
	Graph &g = graph();
	const bool fixed = is_static(lock);
	const void *key = fixed ? lock : site;
	std::lock_guard guard(g.lock);
	auto it = g.classes.find(key);
	if (it != g.classes.end())
		return it->second;
	auto *c = new Class;
	c->kind = kind;
	c->id = g.next_id++;
	c->name = fixed ? static_name(lock) : std::string(kind_name(kind)) + " at " + symbols::caller_name(site);
	g.classes.emplace(key, c);
	return c;
}

Class *freeze_class()
{
	Graph &g = graph();
	std::lock_guard guard(g.lock);
	if (!g.freeze) {
		g.freeze = new Class;
		g.freeze->kind = Kind::freeze;
		g.freeze->id = g.next_id++;
		g.freeze->name = "freeze";
	}
	return g.freeze;
}

HeldList *current_list()
{
	if (!tl_list) {
		tl_list = new HeldList;
		Graph &g = graph();
		std::lock_guard guard(g.lock);
		g.lists.push_back(tl_list);
	}
	return tl_list;
}

void acquire(Class *c, const void *lock, const void *site, bool trylock)
{
	if (!c || !on.load(std::memory_order_relaxed))
		return;
	HeldList *list = current_list();
	const bool irq = in_interrupt();
	Graph &g = graph();
	std::lock_guard guard(list->lock);
	// As the kernel's validator: the locks of one context only, and nothing
	// below a trylock, which waited for nothing.
	for (size_t i = list->held.size(); !trylock && i-- > 0;) {
		const Held &h = list->held[i];
		if (h.irq != irq)
			break;
		if (h.cls->kind == c->kind && g.no_nesting[(int)c->kind].load())
			report("nested locks of a kind that never nests", h, c, {});
		check_order(h, c);
		if (h.trylock)
			break;
	}
	list->held.push_back(Held{c, lock, site, irq, trylock});
	if (c->kind == Kind::freeze) {
		std::lock_guard gg(g.lock);
		g.freeze_holders[lock].push_back(list);
	}
}

void released(const void *lock)
{
	if (!tl_list)
		return;
	remove_held(tl_list, lock);
}

void released_by(HeldList *holder, const void *lock)
{
	if (holder)
		remove_held(holder, lock);
}

// A thaw ends the freeze it matches: the caller's own when it holds one,
// else the latest (a device frozen by one task may be thawed by another).
void freeze_released(const void *lock)
{
	Graph &g = graph();
	HeldList *holder = nullptr;
	{
		std::lock_guard guard(g.lock);
		auto it = g.freeze_holders.find(lock);
		if (it == g.freeze_holders.end())
			return;
		std::vector<HeldList *> &holders = it->second;
		auto mine = std::find(holders.begin(), holders.end(), tl_list);
		if (mine == holders.end())
			mine = holders.end() - 1;
		holder = *mine;
		holders.erase(mine);
		if (holders.empty())
			g.freeze_holders.erase(it);
	}
	remove_held(holder, lock);
}

} // namespace sim::lockdep
