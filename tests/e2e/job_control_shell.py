# job_control_shell.py - the least a job-control shell does, so that the
# terminal tests can stop and continue the tool: run it as the foreground
# process group of this terminal and log what becomes of it.
#
# Usage: job_control_shell.py LOG TOOL ARGS...
# Waits for one line on the terminal first (so the caller can read the
# untouched terminal settings), then runs TOOL. LOG gets "pid N", then
# "stopped" / "continued" as they happen, then "exit N" or "signal N".
#
# Relies on POSIX job control. The kernel throws away Ctrl-Z for a process
# group with no parent in another group of the session, which is what a
# program started straight on a pseudo-terminal is; this process is that
# parent.
import os
import signal
import sys


def log(path, line):
    with open(path, "a") as out:
        out.write(line + "\n")


def main():
    log_path, command = sys.argv[1], sys.argv[2:]
    sys.stdin.buffer.readline()
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # so tcsetpgrp works from here
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        # Python ignores these itself; the tool must start as a shell starts it.
        for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(number, signal.SIG_DFL)
        os.execv(command[0], command)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child got there first
    log(log_path, "pid %d" % pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED | os.WCONTINUED)
        if os.WIFSTOPPED(status):
            log(log_path, "stopped")
        elif os.WIFCONTINUED(status):
            log(log_path, "continued")
        elif os.WIFSIGNALED(status):
            log(log_path, "signal %d" % os.WTERMSIG(status))
            return 1
        else:
            log(log_path, "exit %d" % os.WEXITSTATUS(status))
            return 0


if __name__ == "__main__":
    sys.exit(main())
