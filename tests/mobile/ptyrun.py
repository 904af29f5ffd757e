#!/usr/bin/env python3
# Runs a program on a pseudo-terminal, as an operator at a terminal would: once the text of
# PTY_PROMPT has appeared in its output, types the bytes of PTY_TYPED_HEX (hex), then reads
# until the program ends. Writes everything the terminal showed to standard output and exits
# with the program's exit status.
import os
import pty
import select
import sys

prompt = os.environ.get("PTY_PROMPT", "").encode()
typed = bytes.fromhex(os.environ.get("PTY_TYPED_HEX", ""))
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
shown = b""
sent = not prompt
while True:
    ready, _, _ = select.select([fd], [], [], 30)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    shown += data
    if not sent and prompt in shown:
        os.write(fd, typed)
        sent = True
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
