// zsnctl: the command line of the zsndriver backup agent, as installed. It
// speaks to a real /dev/zsndriver only; the kernel model and the user-space
// build of the driver core are in zsnctl-model, never linked in here.
#include "cli.h"

int main(int argc, char **argv) { return zsn::agent::run_cli(argc, argv); }
