#ifndef QUV_TERMINAL_H
#define QUV_TERMINAL_H

// Console helpers of the command-line programs. Both are harmless when the stream is no
// terminal (a pipe, a file, a service's standard streams).

// Whether colour escape sequences may be written to standard output. Terminals on this system
// interpret them without being switched; the answer is whether standard output is a terminal.
bool SetEnableVirtualTerminalProcessing(bool enable);

// Switches the echo of typed characters on standard input on or off (for a password prompt).
// True when the echo is as asked afterwards, also when standard input is no terminal and so
// has no echo to change.
bool SetStdinEcho(bool enable);

#endif
