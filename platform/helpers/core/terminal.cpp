/*
 * Asks whether the standard streams are terminals and changes the terminal's echo flag.
 */
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

bool SetEnableVirtualTerminalProcessing(bool enable)
{
    return enable && ::isatty(STDOUT_FILENO);
}

bool SetStdinEcho(bool enable)
{
    if (!::isatty(STDIN_FILENO))
        return true;
    struct termios tty;
    if (::tcgetattr(STDIN_FILENO, &tty) != 0)
        return false;
    // Only the ECHO bit changes; the other settings go back as tcgetattr gave them.
    if (enable)
        tty.c_lflag |= ECHO;
    else
        tty.c_lflag &= ~tcflag_t(ECHO);
    return ::tcsetattr(STDIN_FILENO, TCSANOW, &tty) == 0;
}
