// Replays fuzz inputs through the control-device target: every file named,
// or every file of every directory named. `--seeds DIR` writes the seed
// corpus instead.
#include "control_fuzz.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

static int replay(const fs::path &p)
{
	std::ifstream f(p, std::ios::binary);
	std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	control_fuzz_one(data.data(), data.size());
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 3 && std::string(argv[1]) == "--seeds") {
		fs::create_directories(argv[2]);
		for (auto &[name, bytes] : control_fuzz_seeds()) {
			std::ofstream f(fs::path(argv[2]) / name, std::ios::binary);
			f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
		}
		return 0;
	}
	int n = 0;
	for (int i = 1; i < argc; i++) {
		fs::path p(argv[i]);
		if (!fs::exists(p))
			continue;   // no kept inputs yet
		if (fs::is_directory(p)) {
			for (auto &e : fs::directory_iterator(p))
				if (e.is_regular_file() && e.path().filename().string()[0] != '.')
					n += replay(e.path());
		} else {
			n += replay(p);
		}
	}
	printf("replayed %d inputs\n", n);
	return n ? 0 : 1;
}
