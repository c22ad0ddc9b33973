// zsnctl-model: zsnctl with the embedded kernel model, for the demo and the
// tests: its daemon runs the driver core on the model in this process, and
// every client command is zsnctl's own.
#include "cli.h"
#include "model_home.h"

int main(int argc, char **argv) { return zsn::agent::run_cli(argc, argv, zsn::agent::model_support()); }
