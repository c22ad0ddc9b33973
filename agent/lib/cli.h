// zsnctl's command line: parsing (kept apart so it can be tested) and the
// commands.
#ifndef ZSN_AGENT_CLI_H
#define ZSN_AGENT_CLI_H

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zsn::agent {

struct OptionDef {
	std::string name;       // without the dashes
	bool takes_value;
	std::string help;
	bool model = false;     // only in zsnctl-model
};

struct CommandDef {
	std::string name;       // "backup full"
	std::string args;       // "DEVICE IMAGE"
	std::string summary;
	std::vector<OptionDef> opts;
	size_t min_pos, max_pos;
	bool model = false;     // only in zsnctl-model
};

struct ParsedArgs {
	const CommandDef *cmd = nullptr;   // null: no command (general help)
	std::map<std::string, std::string> opts;
	std::vector<std::string> pos;
	bool help = false;
	bool json = false;
	bool quiet = false;
	bool version = false;
	std::string socket;
	bool has(const std::string &o) const { return opts.count(o) != 0; }
	std::string get(const std::string &o, const std::string &def = "") const
	{
		auto it = opts.find(o);
		return it == opts.end() ? def : it->second;
	}
};

const std::vector<CommandDef> &command_table();
// Throws AgentError (usage) with a one-line reason.
ParsedArgs parse_args(const std::vector<std::string> &argv);
// The help of zsnctl, or (with_model) of zsnctl-model: the installed
// program lists nothing of the model but where it is.
std::string general_help(bool with_model);
std::string command_help(const CommandDef &c, bool with_model);

// Parses numbers with an optional K/M/G/T suffix (powers of 1024).
uint64_t parse_size(const std::string &s);

// Socket of the daemon when none is given: $ZSNCTL_SOCKET, /run/zsnctl/zsnctl.sock
// for root, else one in the user's runtime directory.
std::string cli_socket_path();

class Channel;

// What `daemon --model` needs of the embedded kernel model, which lives
// apart from the agent (agent/model/): the agent proper speaks only the
// ABI of <zsndriver.h>.
class ModelHome {
public:
	virtual ~ModelHome() = default;
	// Builds the model machine (sda, sda1 mounted and half full, sda2)
	// and the channel to its driver; backing_space 0: unlimited.
	virtual std::unique_ptr<Channel> open(uint64_t backing_space) = 0;
	virtual void start_writers(int writers) = 0;
	virtual void stop_writers() = 0;
	// Unloads the model's driver (after the daemon let go of it).
	virtual void unload() = 0;
};

struct DemoOptions;
struct ModelSupport {
	std::function<std::unique_ptr<ModelHome>()> home;
	std::function<int(const DemoOptions &, std::ostream &)> demo;
};

// zsnctl and zsnctl-model: returns the exit status. Without model support
// (the installed zsnctl), --model and demo are refused, naming zsnctl-model;
// with it, daemon runs on the model.
int run_cli(int argc, char **argv, const ModelSupport &model = {});

} // namespace zsn::agent

#endif
