// The model's kernel symbol table, behind "%ps" and "%pS". Model stand-ins
// for kernel functions (blk_mq_submit_bio, __get_task_ioprio) register here
// under the kernel's names, so the driver's symbolic checks see them.
#ifndef SIM_SYMBOLS_H
#define SIM_SYMBOLS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct task_struct;

namespace sim::symbols {

struct Symbol {
	std::string name;
	uintptr_t addr;     // start
	uintptr_t offset;   // of the looked-up address from the start
	size_t size;
};

// Adds (or replaces) a symbol covering [addr, addr + size).
void add(const std::string &name, uintptr_t addr, size_t size);
void remove(const std::string &name);
std::optional<Symbol> lookup(uintptr_t addr);
// Start address of a symbol, 0 if none has that name.
uintptr_t address_of(const std::string &name);

// Registers a C function under a kernel name.
template <class F> inline void add_function(const std::string &name, F *fn, size_t size = 64)
{
	add(name, reinterpret_cast<uintptr_t>(fn), size);
}

// Best host name for a code address ("function+0xoff", else
// "object+0xoff", else "0x..."); for leak reports, not for %ps.
std::string host_name(const void *addr);
// The same for a return address (a call site): looked up one byte back, as
// the kernel's %pB does, so a call at the end of a function keeps its name.
std::string caller_name(const void *return_addr);

} // namespace sim::symbols

// The model's __get_task_ioprio, registered under that name at start-up:
// the task's I/O priority, or IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4) when it
// set none.
extern "C" int sim_get_task_ioprio(struct task_struct *task);

#endif
