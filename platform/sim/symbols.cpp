// The model's kernel symbol table (what kallsyms is to %ps), and a host
// symboliser for diagnostics: dladdr, then the object's own ELF symbol
// table, so call sites in a non-exported executable still get names.
#include <sim/symbols.h>
#include <sim/task.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace sim::symbols {
namespace {

struct Entry {
	std::string name;
	size_t size;
};

// The two maps mirror each other one to one, so anything that changes one has to change the other
// under the same hold of the lock.
struct Table {
	std::mutex lock;
	std::map<uintptr_t, Entry> by_addr;
	std::map<std::string, uintptr_t> by_name;
};

Table &table()
{
	static Table *t = new Table; // registrations run from static initialisers
	return *t;
}

// ---- host symbols ----

struct HostSym {
	// In the object's own terms: an offset from the load base when ElfSyms::relative is set, an
	// absolute address otherwise.
	uintptr_t value;
	size_t size;
	std::string name;
};

struct ElfSyms {
	bool relative = false;   // ET_DYN: values are offsets from the load base
	std::vector<HostSym> syms; // sorted by value
};

// Any failure gives an empty symbol list. describe() caches that result too, so an unreadable
// object is not tried again.
ElfSyms load_elf(const char *path)
{
	ElfSyms out;
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return out;
	struct stat st;
	if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(Elf64_Ehdr)) {
		::close(fd);
		return out;
	}
	size_t len = (size_t)st.st_size;
	void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
	::close(fd);
	if (map == MAP_FAILED)
		return out;
	auto *base = static_cast<const unsigned char *>(map);
	auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh->e_shoff + (size_t)eh->e_shnum * sizeof(Elf64_Shdr) > len) {
		munmap(map, len);
		return out;
	}
	out.relative = eh->e_type == ET_DYN;
	auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
	for (int i = 0; i < eh->e_shnum; i++) {
		// For a symbol table, sh_link is the index of the section that holds its names.
		if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
			continue;
		const Elf64_Shdr &strs = sh[sh[i].sh_link];
		if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len)
			continue;
		auto *sym = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
		size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
		const char *str = reinterpret_cast<const char *>(base + strs.sh_offset);
		for (size_t k = 0; k < n; k++) {
			// Functions name call sites; objects name static data (locks).
			const unsigned type = ELF64_ST_TYPE(sym[k].st_info);
			// A zero value marks a symbol this object only imports, which has no address here.
			if ((type != STT_FUNC && type != STT_OBJECT) || !sym[k].st_value || sym[k].st_name >= strs.sh_size)
				continue;
			// The name is copied into the HostSym because the mapping it points into goes away
			// below.
			out.syms.push_back(HostSym{sym[k].st_value, sym[k].st_size, str + sym[k].st_name});
		}
	}
	munmap(map, len);
	std::sort(out.syms.begin(), out.syms.end(), [](auto &a, auto &b) { return a.value < b.value; });
	return out;
}

// A name that is not a mangled C++ one, such as a plain C function, fails to demangle and comes
// back unchanged.
std::string demangle(const char *name)
{
	int status = 0;
	char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
	if (status != 0 || !d)
		return name;
	std::string s(d);
	free(d);
	return s;
}

std::string with_offset(const std::string &name, uintptr_t off)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "+0x%lx", (unsigned long)off);
	return name + buf;
}

std::string describe(const void *addr, uintptr_t bias);

} // namespace

// Evicts whatever held either key, so the maps stay in step. After add("a", 0x10, 8) and add("b",
// 0x10, 8) only "b" is left; adding "b" again at 0x20 frees 0x10.
void add(const std::string &name, uintptr_t addr, size_t size)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	auto old = t.by_name.find(name);
	if (old != t.by_name.end())
		t.by_addr.erase(old->second);
	auto at = t.by_addr.find(addr);
	if (at != t.by_addr.end())
		t.by_name.erase(at->second.name);
	t.by_addr[addr] = Entry{name, size};
	t.by_name[name] = addr;
}

void remove(const std::string &name)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	auto it = t.by_name.find(name);
	if (it == t.by_name.end())
		return;
	t.by_addr.erase(it->second);
	t.by_name.erase(it);
}

// Takes the nearest start at or below addr, then checks the size. With a start of 0x1000 and size
// 64, 0x103f matches at offset 63 and 0x1040 does not; an entry of size 0 never matches.
std::optional<Symbol> lookup(uintptr_t addr)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	auto it = t.by_addr.upper_bound(addr);
	if (it == t.by_addr.begin())
		return std::nullopt;
	--it;
	if (addr - it->first >= it->second.size)
		return std::nullopt;
	return Symbol{it->second.name, it->first, addr - it->first, it->second.size};
}

// Returns 0 for an unknown name.
uintptr_t address_of(const std::string &name)
{
	Table &t = table();
	std::lock_guard g(t.lock);
	auto it = t.by_name.find(name);
	return it == t.by_name.end() ? 0 : it->second;
}

std::string host_name(const void *addr) { return describe(addr, 0); }

// A return address points past the call, which may be past the end of the function if the call
// comes last. Looking up one byte earlier stays inside the caller, and the bias of 1 puts the byte
// back: for a function at 0x1000 of size 0x20, return address 0x1020 is looked up as 0x101f and
// printed as +0x20.
std::string caller_name(const void *return_addr)
{
	if (!return_addr)
		return "?";
	return describe(static_cast<const char *>(return_addr) - 1, 1);
}

namespace {
// Names `addr`, printing its offset plus `bias`.
std::string describe(const void *addr, uintptr_t bias)
{
	// The model's own table wins over host symbols for the same address.
	if (auto s = lookup(reinterpret_cast<uintptr_t>(addr)))
		return with_offset(s->name, s->offset + bias);
	Dl_info info{};
	if (!dladdr(addr, &info) || !info.dli_fname) {
		char buf[32];
		snprintf(buf, sizeof(buf), "0x%lx", (unsigned long)addr);
		return buf;
	}
	if (info.dli_sname && info.dli_saddr)
		return with_offset(demangle(info.dli_sname),
				   reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr) + bias);

	static std::mutex cache_lock;
	static auto *cache = new std::map<std::string, ElfSyms>;
	// Held through the load and the search, so threads asking about the same object parse it once.
	std::lock_guard g(cache_lock);
	auto it = cache->find(info.dli_fname);
	if (it == cache->end())
		it = cache->emplace(info.dli_fname, load_elf(info.dli_fname)).first;
	const ElfSyms &e = it->second;
	// For an object loaded at 0x5000, address 0x5120 becomes key 0x120, comparable with the file's
	// values.
	uintptr_t key = reinterpret_cast<uintptr_t>(addr) -
			(e.relative ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0);
	auto pos = std::upper_bound(e.syms.begin(), e.syms.end(), key,
				    [](uintptr_t k, const HostSym &s) { return k < s.value; });
	if (pos != e.syms.begin()) {
		--pos;
		// A symbol without a size counts as one byte, so it matches exactly its own address.
		if (key - pos->value < std::max<size_t>(pos->size, 1))
			return with_offset(demangle(pos->name.c_str()), key - pos->value + bias);
	}
	const char *base = strrchr(info.dli_fname, '/');
	// With no symbol found, the file name and the offset from its load base still locate the code.
	return with_offset(base ? base + 1 : info.dli_fname,
			   reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase) + bias);
}
} // namespace

} // namespace sim::symbols

// IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4): the priority of a task that set none.
static constexpr int IOPRIO_CLASS_SHIFT = 13;
static constexpr int IOPRIO_DEFAULT_VALUE = (2 << IOPRIO_CLASS_SHIFT) | 4;

extern "C" int sim_get_task_ioprio(struct task_struct *task)
{
	int prio = sim::task_of(task)->ioprio;
	// A negative ioprio means none was set; 0 is returned as it is.
	return prio >= 0 ? prio : IOPRIO_DEFAULT_VALUE;
}

namespace {
struct RegisterModelSymbols {
	RegisterModelSymbols() { sim::symbols::add_function("__get_task_ioprio", &sim_get_task_ioprio, 64); }
} register_model_symbols;
} // namespace
