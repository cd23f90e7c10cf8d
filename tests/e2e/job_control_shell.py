# job_control_shell.py - the least a job-control shell does, so that the
# terminal tests can stop and continue the tool: run it as the foreground
# process group of this terminal and log what becomes of it.
#
# Usage: job_control_shell.py [--outlive-hangup] LOG TOOL ARGS...
# Waits for one line on the terminal first (so the caller can read the
# untouched terminal settings), then runs TOOL. LOG gets "pid N", then
# "stopped" / "continued" as they happen, then "exit N" or "signal N".
# With --outlive-hangup this shell ignores the hang-up of its terminal and
# passes nothing on, so the tool learns of it only from its own reads.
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
    args = sys.argv[1:]
    outlive_hangup = args[0] == "--outlive-hangup"
    if outlive_hangup:
        args = args[1:]
    log_path, command = args[0], args[1:]
    sys.stdin.buffer.readline()
    if outlive_hangup:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # so tcsetpgrp works from here
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        # Python ignores these itself; the tool must start as a shell starts it.
        for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGHUP):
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
