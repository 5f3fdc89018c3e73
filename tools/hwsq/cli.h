// The command line of hwsq, from the words given to the exit status.
#ifndef HWSQ_CLI_H
#define HWSQ_CLI_H

namespace hwsq {

// Parses the words and runs the subcommand they name; returns hwsq's exit status. With
// `dry_run` everything runs up to the call of the library, which is left out: the request is
// read and checked, nothing is sent and no connection is made.
int runCommandLine(int argc, char** argv, bool dry_run = false);

}  // namespace hwsq

#endif  // HWSQ_CLI_H
