// The control-device fuzz target, shared by the libFuzzer build and the
// replay of kept inputs.
#ifndef ZSN_TEST_CONTROL_FUZZ_H
#define ZSN_TEST_CONTROL_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input against a freshly loaded driver; aborts on a broken
// invariant.
int control_fuzz_one(const uint8_t *data, size_t size);

// The seed programs: valid records and the agent's usual sequences, by name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> control_fuzz_seeds();

#endif
