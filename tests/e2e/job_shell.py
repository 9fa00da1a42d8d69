"""A shell's job control, just enough for the tests: runs a command as the
foreground job of a terminal and reports what becomes of it.

    python3 job_shell.py TTY_FD COMMAND [ARG ...]

Run as the leader of a new session (start_new_session=True), with the
terminal's descriptor TTY_FD, which becomes the session's controlling
terminal.  The command runs in a process group of its own in the
foreground, with the terminal as its standard input and output, as an
interactive shell runs it.  On standard output the shell reports
"stopped SIGNAL" when the job stops, and "exited STATUS" or
"killed SIGNAL" when it ends; a line "fg" on standard input resumes a
stopped job in the foreground.  The job's process group has its parent in
the same session, so the terminal's stop signals reach it."""

import fcntl
import os
import signal
import sys
import termios

tty = int(sys.argv[1])
command = sys.argv[2:]

termios.tcgetattr(tty)  # fails unless it is a terminal
fcntl.ioctl(tty, termios.TIOCSCTTY, 0)
# A shell in the background may still hand the terminal on.
signal.signal(signal.SIGTTOU, signal.SIG_IGN)

pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(tty, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.dup2(tty, 0)
    os.dup2(tty, 1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.execv(command[0], command)

try:
    os.setpgid(pid, pid)
except OSError:
    pass  # the child did it first
os.tcsetpgrp(tty, pid)


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(tty, os.getpgrp())
        report("stopped %d" % os.WSTOPSIG(status))
        if sys.stdin.readline().strip() != "fg":
            os.killpg(pid, signal.SIGKILL)
            continue
        os.tcsetpgrp(tty, pid)
        os.killpg(pid, signal.SIGCONT)
    elif os.WIFSIGNALED(status):
        report("killed %d" % os.WTERMSIG(status))
        break
    else:
        report("exited %d" % os.WEXITSTATUS(status))
        break
