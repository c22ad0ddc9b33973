// zsnctl: the command line of the zsndriver backup agent.
#include "cli.h"

int main(int argc, char **argv) { return zsn::agent::run_cli(argc, argv); }
