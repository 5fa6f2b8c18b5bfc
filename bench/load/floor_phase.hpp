#pragma once

// `tavix_load floor ...`: the cost of the bare system calls under the server's figures; see
// floor_phase.cpp.
int run_floor_phase(int argc, char** argv);
