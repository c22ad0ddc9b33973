// The agent on the embedded kernel model: what `zsnctl-model daemon` and
// `zsnctl-model demo` run on. Only this folder of the agent reaches into the
// driver core and the model; agent/lib speaks the ABI alone.
#ifndef ZSN_AGENT_MODEL_HOME_H
#define ZSN_AGENT_MODEL_HOME_H

#include "cli.h"
#include "demo.h"

#include <ostream>

namespace zsn::agent {

// Returns the exit status: 0 when both images match.
int run_demo(const DemoOptions &opts, std::ostream &out);

// The model for run_cli.
ModelSupport model_support();

} // namespace zsn::agent

#endif
