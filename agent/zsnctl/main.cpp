// zsnctl: the command line of the zsndriver backup agent, with the
// embedded kernel model for `daemon --model` and `demo`.
#include "cli.h"
#include "model_home.h"

int main(int argc, char **argv) { return zsn::agent::run_cli(argc, argv, zsn::agent::model_support()); }
