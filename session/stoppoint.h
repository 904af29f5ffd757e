#ifndef QUV_STOPPOINT_H
#define QUV_STOPPOINT_H

// A named point of a long run (a backup between two tables, a restore between two batches) at
// which the process stops itself with SIGSTOP when QUV_STOP_AT names that point. A test that
// must end a run at an exact place (kill -9 while a file is half written) waits for the stop
// and kills the stopped process, instead of guessing a moment. Unset, it costs one look-up of
// the environment per process.
namespace StopPoint {

void reach(const char *name);

} // namespace StopPoint

#endif
