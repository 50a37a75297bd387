// stop_signals.h: the seam between the run context's signal watch
// (os/run_context.cc) and the system's stop signals (os/linux, os/windows).
// For os/ only.
#pragma once

namespace kestrune::os::stop_signals {

// The system's side: Install makes the system's stop requests call CancelAll
// (never from inside a signal handler); Uninstall undoes it. The watch calls
// them under its set-up lock, one at a time.
void Install();
void Uninstall();

// The watch's side: ends every live run context.
void CancelAll();

}  // namespace kestrune::os::stop_signals
