// The client of the control socket: hws-sim ctl PATH add RULE|list|clear|counters.
#ifndef HWS_SIM_CTL_H
#define HWS_SIM_CTL_H

// Runs the command in args (PATH and the command's words, after "ctl"); prints the reply's
// object without "ok" on standard output. Returns 0 on success, 2 with the reason on standard
// error otherwise.
int runCtl(int argc, char** argv);

#endif  // HWS_SIM_CTL_H
