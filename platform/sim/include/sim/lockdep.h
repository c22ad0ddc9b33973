// The model's lock validator, after the kernel's lockdep: every tracked lock
// belongs to a class, each task keeps the stack of locks it holds, and each
// time a lock is taken with others held the model records the order
// (held class -> new class) with the stack that first took it. Taking two
// classes in an order that closes a cycle, or that breaks a declared rank
// order, aborts the process with both stacks.
//
// Classes are keyed as the kernel keys them: a lock in static storage is its
// own class (named by its symbol), any other lock takes the class of the
// place that initialised it. Checking is off until enabled (the kernel runs
// without lockdep unless built with it), so benchmarks pay nothing.
#ifndef SIM_LOCKDEP_H
#define SIM_LOCKDEP_H

#include <string>

namespace sim::lockdep {

enum class Kind { spinlock, semaphore, mutex, rwsem, freeze };

struct Class;

void set_enabled(bool on);
bool enabled();

// Declared order: a class of lower rank may be held while one of higher
// rank is taken, never the reverse. A rank names a class by its name (the
// symbol of a static lock, or "freeze" for a block device's freeze), or a
// whole kind. Unranked classes are checked for cycles only.
void rank_class(const std::string &name, int rank);
void rank_kind(Kind kind, int rank);
// Two locks of this kind may never be held at once by one context.
void forbid_nesting(Kind kind);
// Drops every recorded class, order and rule (for the validator's own tests).
void reset();
// True once a lock of the class named `held` was held while one named
// `taken` was taken (names as in reports).
bool has_order(const std::string &held, const std::string &taken);

// The class of a lock being initialised by code at `site` (a return address).
Class *class_of(const void *lock, const void *site, Kind kind);
// The single class of block-device freezes.
Class *freeze_class();

// Where the tracked holder of a lock is kept, for locks that another task
// may release (semaphores, freezes).
struct HeldList;
HeldList *current_list();

// Called before a lock is waited for, so that an order that could deadlock
// is reported instead of hanging (a trylock is recorded once it succeeded,
// and orders nothing: it waited for nothing); and when the lock is given
// back, or the wait for it failed, by the holder or (semaphores) by another
// task on the holder's behalf.
void acquire(Class *c, const void *lock, const void *site, bool trylock);
void released(const void *lock);
void released_by(HeldList *holder, const void *lock);
// A thaw: ends the freeze of `bdev` that it matches, whoever holds it.
void freeze_released(const void *bdev);

} // namespace sim::lockdep

#endif
