#pragma once

// `tavix_load events ...`: rooms of actors raising events; see events_phase.cpp.
int run_events_phase(int argc, char** argv);
